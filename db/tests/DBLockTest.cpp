// The accounts database lock: within one thread, between threads and between
// two real processes.
#include "db/DBLockUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "db/DBInterface.h"
#include "testsupport/DBTestSupport.h"
#include "platform/RuntimeFolder.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

// The parent passes its own run folder to the child under this environment name, so that both
// processes use the same runtime folder.
constexpr const char* kChildRunFolder = "GS_DBLOCK_CHILD_RUN";
// The child prints this only after its lock call has returned, so seeing it in the output means
// the lock is held.
constexpr const char* kChildLocked = "CHILD-HOLDS-LOCK";

using namespace std::chrono_literals;

// A second thread that takes the accounts lock as soon as it can.
class TContender {
public:
  // The thread starts inside the constructor, so a contender competes for the lock from the moment
  // it is declared.
  TContender()
      : FThread([this] {
          // This call blocks while another thread or process holds the lock. FGot is set only
          // after it returns, so a true FGot means the lock was really obtained.
          LockAccountsDB();
          FGot = true;
          while (!FRelease) std::this_thread::sleep_for(1ms);
          UnlockAccountsDB();
        }) {}
  // The join waits until the thread has obtained and released the lock. A test must therefore give
  // up its own hold before the contender goes out of scope, or the destructor never returns.
  ~TContender() {
    FRelease = true;
    FThread.join();
  }
  // True when it holds the lock within the time given.
  bool GotWithin(std::chrono::milliseconds wait) const {
    // A successful wait ends within about a millisecond of the lock being taken; only a wait that
    // fails uses the whole time. Tests can thus allow seconds where they expect success and keep
    // the waits for failure short.
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!FGot && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return FGot;
  }

private:
  // The flags are declared before FThread because members are initialised in declaration order,
  // and the thread reads and writes both as soon as it starts.
  std::atomic<bool> FGot{false}, FRelease{false};
  std::thread FThread;
};

class DBLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetRuntimeFolder(tmp / "run");
    ASSERT_TRUE(EnsureRuntimeFolder());
    // Dropping the shared lock object after the folder switch makes each test begin with a new one
    // whose mutex is not yet opened.
    TDBLock::FreeAccountsDBLock();
  }
  void TearDown() override {
    TDBLock::FreeAccountsDBLock();
    SetRuntimeFolder(test::SuiteRuntimeFolder());
  }
  test::TempDir tmp;
};

TEST_F(DBLockTest, NamesTheMutexAndStartsWithoutOne) {
  TDBLock* lock = TDBLock::GetAccountsDBLock();
  EXPECT_EQ(lock, TDBLock::GetAccountsDBLock());
  EXPECT_EQ(lock->MutexName(), "Global\\TarnvekDbLockMutexAccounts");
  EXPECT_FALSE(lock->MutexOpened());
  // The mutex is opened by the first Lock, not by GetAccountsDBLock, which is why MutexOpened was
  // still false above.
  lock->Lock();
  EXPECT_TRUE(lock->MutexOpened());
  lock->Unlock();
  TDBLock::FreeAccountsDBLock();
  EXPECT_FALSE(TDBLock::GetAccountsDBLock()->MutexOpened());
  TDBLock other("Logs");
  other.Unlock();  // before any Lock: nothing to release
  EXPECT_FALSE(other.MutexOpened());
}

TEST_F(DBLockTest, NestsOnOneThreadAndExcludesOthers) {
  LockAccountsDB();
  LockAccountsDB();
  UnlockAccountsDB();
  {
    TContender other;
    EXPECT_FALSE(other.GotWithin(150ms));  // still held once
    // The depth goes from 2 to 1 with the unlock before this block and to 0 here. It must happen
    // inside the block, because the contender's destructor joins a thread that needs the lock.
    UnlockAccountsDB();
    EXPECT_TRUE(other.GotWithin(5000ms));
  }
}

TEST_F(DBLockTest, LocksOnlySQLiteQueriesOutsideTransactions) {
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
          // exception and can check its type.
          LockAccountsQuery(nullptr);
        } catch (const EDBLockError& e) {
          EXPECT_STREQ(e.what(), "TDBLock.LockQuery: Query=nil!");
          throw;
        }
      },
      EDBLockError);
  TDBQuery bare;
  try {
    UnlockAccountsQuery(&bare);
    ADD_FAILURE();
  } catch (const EDBLockError& e) {
    EXPECT_STREQ(e.what(), "TDBLock.UnlockQuery: Query.Connection=nil!");
  }

  struct Case {
    const char* text;
    bool inTransaction;
    bool locks;
  };
  const Case cases[] = {
      {"a.db;;;;7;3", false, true},
      {"a.db;;;;7;3", true, false},
      {"mail;u;;;3;2", false, false},  // MySQL
      {"pg;u;;;8;7", false, false},    // PostgreSQL
  };
  for (const Case& c : cases) {
    TDBConnection connection(tmp.Path(), dbtDefault);
    connection.SetConnectionString(c.text);
    TDBQuery query;
    query.Connection = &connection;
    query.InTransaction = c.inTransaction;
    LockAccountsQuery(&query);
    {
      TContender other;
      // With locks true the contender must still be waiting after 150 ms, so false is compared
      // with false. With locks false it must get the lock although LockAccountsQuery has been
      // called, so true is compared with true.
      EXPECT_EQ(other.GotWithin(c.locks ? 150ms : 5000ms), !c.locks) << c.text << " " << c.inTransaction;
      UnlockAccountsQuery(&query);
      EXPECT_TRUE(other.GotWithin(5000ms)) << c.text;
    }
  }
}

// Run only as the second process of the test below: holds the accounts lock
// until its standard input closes.
TEST(DBLockChild, DISABLED_HoldsAccountsLock) {
  const char* folder = std::getenv(kChildRunFolder);
  // Without the variable the test stops here, before it takes any lock.
  ASSERT_NE(folder, nullptr);
  SetRuntimeFolder(folder);
  LockAccountsDB();
  std::printf("%s\n", kChildLocked);
  // Output to a pipe is normally buffered in blocks. Without the flush the parent would not see
  // the marker while the child sits in the read loop.
  std::fflush(stdout);
  char c;
  // Any bytes that arrive are ignored; the loop ends at end of file, which comes when the parent
  // closes its end of the pipe.
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  UnlockAccountsDB();
  TDBLock::FreeAccountsDBLock();
}

TEST_F(DBLockTest, SecondProcessWaitsForTheFirst) {
  test::TChildProcess child;
  TSpawnOptions options;
  options.PipeStdin = true;
  options.CaptureOutput = true;
  options.Environment = {std::string(kChildRunFolder) + "=" + (tmp / "run")};
  // The test program starts itself again. The filter selects the one child test, and the second
  // switch is needed because GoogleTest skips names beginning with DISABLED_.
  ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_filter=DBLockChild.DISABLED_HoldsAccountsLock",
                           "--gtest_also_run_disabled_tests"},
                          options))
      << child.LastError();
  std::string output;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The output accumulates, so a marker split over two reads is still found. The loop also ends
  // when ReadSome returns false or after 30 seconds, and the assertion below then shows what was
  // read.
  while (output.find(kChildLocked) == std::string::npos && std::chrono::steady_clock::now() < end)
    if (!child.ReadSome(output, 100)) break;
  ASSERT_NE(output.find(kChildLocked), std::string::npos) << output;

  // The contender is created only once the child has reported its lock; started earlier, it could
  // win the race and the child would be the one waiting.
  TContender waiting;
  EXPECT_FALSE(waiting.GotWithin(300ms));
  child.CloseInput();  // the child unlocks and ends
  EXPECT_TRUE(waiting.GotWithin(10000ms));
  ASSERT_TRUE(child.Wait(30000));
  EXPECT_EQ(child.ExitCode(), 0);
}

}  // namespace
}  // namespace gs
