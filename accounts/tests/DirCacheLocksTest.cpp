// The directory cache's cross-process mutex: which work takes it, between
// threads and between two real processes, around transactions, and the
// opening of the database while another thread holds it.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "accounts/tests/DirCacheTestSupport.h"
#include "platform/RuntimeFolder.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

// Environment variable that carries the parent's runtime folder to the child, so both processes
// work on the same mutex.
constexpr const char* kChildRunFolder = "GS_DIRCACHE_CHILD_RUN";
// Line the child prints once it holds the mutex; StartHolder searches the child's output for it.
constexpr const char* kChildHolds = "CHILD-HOLDS-CACHE-MUTEX";

// Polls every millisecond and returns the flag as read after the loop, so one set right at the
// deadline still counts as seen. A long wait costs time only when the flag stays false.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return flag;
}

// A thread that takes the cache mutex (through a cache object of its own)
// as soon as it can, and holds it until it goes.
class TContender {
public:
  TContender()
      : FThread([this] {
          TDirectoryCache cache;
          cache.AcquireCacheMutex();
          FGot = true;
          while (!FRelease) std::this_thread::sleep_for(1ms);
          cache.ReleaseCacheMutex();
        }) {}
  // The join ends only after the thread has had the mutex, so whoever holds it must give it back
  // before a contender goes out of scope, or this blocks.
  ~TContender() {
    FRelease = true;
    FThread.join();
  }
  bool GotWithin(std::chrono::milliseconds wait) const { return WaitFor(FGot, wait); }

private:
  // The flags stand before FThread because members are initialised in order and the thread uses
  // both at once.
  std::atomic<bool> FGot{false}, FRelease{false};
  std::thread FThread;
};

class DirCacheLocksTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetRuntimeFolder(tmp / "run");
    ASSERT_TRUE(EnsureRuntimeFolder());
  }
  void TearDown() override { SetRuntimeFolder(test::SuiteRuntimeFolder()); }
  test::TempDir tmp;
  test::TDirCacheSettingsScope scope{TDirCacheSettings{}};
};

TEST_F(DirCacheLocksTest, MutexGuardsSQLiteOrEveryKindOutsideTransactions) {
  struct Case {
    const char* connection;
    bool alwaysLock, inTransaction, force, locks;
  };
  // A row expects a lock when force is set, or when no transaction is open and the kind is SQLite
  // or alwaysLock is on. Row two is SQLite inside a transaction without force, so the contender
  // must get the mutex at once.
  const Case cases[] = {
      {"a.db;;;;7;3", false, false, false, true},
      {"a.db;;;;7;3", false, true, false, false},  // the transaction holds it already
      {"a.db;;;;7;3", false, true, true, true},
      {"pg;u;;;8;7", false, false, false, false},
      {"pg;u;;;8;7", true, false, false, true},
      {"pg;u;;;8;7", true, true, false, false},
      {"pg;u;;;8;7", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connection) + (c.alwaysLock ? " always" : "") + (c.inTransaction ? " in" : "") +
                 (c.force ? " forced" : ""));
    TDirCacheSettings s;
    s.DirectoryCacheAlwaysLock = c.alwaysLock;
    SetDirCacheSettings(s);
    TDirectoryCache cache;
    TDBConnection connection(tmp.Path(), dbtDefault);
    connection.SetConnectionString(c.connection);
    TDBQuery query;
    query.Connection = &connection;
    // Set by hand: no transaction is begun here, only the state that the lock decision looks at.
    query.InTransaction = c.inTransaction;
    cache.EnterTransactionLock(query, c.force);
    cache.EnterTransactionLock(query, c.force);  // nested on one thread
    cache.LeaveTransactionLock(query, c.force);
    TContender other;
    // After two enters and one leave a real lock is still held once. A contender that should be
    // blocked costs the full 200 ms; one that should succeed returns as soon as it has the mutex,
    // so its 5 s is only an upper limit.
    EXPECT_EQ(other.GotWithin(c.locks ? 200ms : 5000ms), !c.locks);
    cache.LeaveTransactionLock(query, c.force);
    EXPECT_TRUE(other.GotWithin(5000ms));
  }
}

// Run only as the second process of the tests below: takes the cache mutex
// twice, gives it back once (so it still holds it) and waits for its input
// to close before giving it back again.
TEST(DirCacheLocksChild, DISABLED_HoldsCacheMutex) {
  const char* folder = std::getenv(kChildRunFolder);
  ASSERT_NE(folder, nullptr);
  SetRuntimeFolder(folder);
  TDirectoryCache cache;
  cache.AcquireCacheMutex();
  cache.AcquireCacheMutex();
  cache.ReleaseCacheMutex();
  std::printf("%s\n", kChildHolds);
  // Output to a pipe is buffered in full, so without the flush the parent would not see the marker
  // while this process waits below.
  std::fflush(stdout);
  char c;
  // Reads and drops input until end of file, which comes when the parent closes its end of the
  // pipe.
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  cache.ReleaseCacheMutex();
  SetRuntimeFolder(test::SuiteRuntimeFolder());
}

class DirCacheTwoProcessesTest : public DirCacheLocksTest {
protected:
  // Starts the child and waits until it holds the mutex.
  void StartHolder() {
    TSpawnOptions options;
    options.PipeStdin = true;
    options.CaptureOutput = true;
    options.Environment = {std::string(kChildRunFolder) + "=" + (tmp / "run")};
    // Runs this same test program again, with the filter narrowed to the one holder test; the last
    // flag is needed because gtest skips names that begin with DISABLED_.
    ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_filter=DirCacheLocksChild.DISABLED_HoldsCacheMutex",
                             "--gtest_also_run_disabled_tests"},
                            options))
        << child.LastError();
    std::string output;
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The marker comes among gtest's own lines and perhaps in pieces, so the whole text gathered
    // so far is searched, until it is found, reading ends or 30 seconds pass.
    while (output.find(kChildHolds) == std::string::npos && std::chrono::steady_clock::now() < end)
      if (!child.ReadSome(output, 100)) break;
    ASSERT_NE(output.find(kChildHolds), std::string::npos) << output;
  }
  test::TChildProcess child;
};

TEST_F(DirCacheTwoProcessesTest, SecondProcessWaitsForTheNestedHolder) {
  // An ASSERT inside StartHolder only leaves that helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(StartHolder());
  TContender waiting;
  EXPECT_FALSE(waiting.GotWithin(300ms));  // taken twice, given back once
  child.CloseInput();
  EXPECT_TRUE(waiting.GotWithin(10000ms));
  ASSERT_TRUE(child.Wait(30000));
  EXPECT_EQ(child.ExitCode(), 0);
}

TEST_F(DirCacheTwoProcessesTest, AHolderThatDiesGivesItUp) {
  ASSERT_NO_FATAL_FAILURE(StartHolder());
  TContender waiting;
  EXPECT_FALSE(waiting.GotWithin(300ms));
  // SIGKILL cannot be handled, so the child never reaches its own ReleaseCacheMutex.
  child.Signal(SIGKILL);
  EXPECT_TRUE(waiting.GotWithin(10000ms));
  ASSERT_TRUE(child.Wait(30000));
  EXPECT_EQ(child.ExitCode(), kSpawnKilledBase + SIGKILL);
}

// ---- transactions on a real database -------------------------------------------------

class DirCacheTransactionTest : public DirCacheLocksTest {
protected:
  void SetUp() override {
    DirCacheLocksTest::SetUp();
    TDirCacheSettings s;
    s.MailRoot = tmp / "mail/";
    s.DirectoryCacheConnectionString = kSQLite.ConnectionText(tmp, "cache");
    SetDirCacheSettings(s);
    ASSERT_TRUE(cache.DBCacheInit(false));
  }
  std::string RootPath(int32_t id) {
    TDBQuery* q = cache.GetQuery();
    std::string path = "<none>";
    cache.ExecuteSelect("SELECT root_path FROM DirectoryCacheRoots WHERE root_id=%s", {id}, *q);
    if (!q->Eof()) path = q->FieldUTF8ByIndex(0);
    q->Close();
    cache.CloseQuery(q);
    return path;
  }
  TDirectoryCache cache;
};

TEST_F(DirCacheTransactionTest, TransactionsHoldTheMutexToTheirEnd) {
  TDBQuery* query = cache.GetQuery();
  ASSERT_NE(query, nullptr);
  for (const bool commit : {false, true}) {
    ASSERT_TRUE(cache.BeginDBTransaction(*query));
    EXPECT_TRUE(cache.ExecuteStatement("INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)",
                                       {20, "/x/"}, *query, true));
    {
      // The block ends the contender, and with it its hold on the mutex, before RootPath uses the
      // cache on this thread.
      TContender other;
      EXPECT_FALSE(other.GotWithin(200ms));
      if (commit) {
        cache.CommitDBTransaction(*query);
      } else {
        cache.RollbackDBTransaction(*query);
      }
      EXPECT_TRUE(other.GotWithin(5000ms));
    }
    EXPECT_FALSE(query->InTransaction);
    EXPECT_EQ(RootPath(20), commit ? "/x/" : "<none>");
  }
  cache.CloseQuery(query);

  // A transaction that cannot begin gives the mutex back at once.
  TDBConnection broken(tmp.Path(), dbtDefault);
  // SQLite creates a missing file but not missing folders, so this connection cannot open.
  broken.SetConnectionString(tmp / "mail/no/such/folder/x.db;;;;7;3");
  TDBQuery orphan;
  orphan.Connection = &broken;
  EXPECT_FALSE(cache.BeginDBTransaction(orphan));
  TContender other;
  EXPECT_TRUE(other.GotWithin(5000ms));
}

TEST_F(DirCacheTransactionTest, OpeningWaitsForTheMutexWithoutBlockingItsOwner) {
  std::atomic<bool> holding{false}, go{false}, done{false}, opened{false};
  // A plain bool is enough, as it is read only after the owner thread is joined.
  bool statementRan = false;
  std::thread owner([&] {
    TDBQuery* query = cache.GetQuery();
    cache.BeginDBTransaction(*query);
    holding = true;
    WaitFor(go, 10000ms);
    // Runs queued statements first, which needs the cache's own lock.
    statementRan = cache.ExecuteStatement("UPDATE DirectoryCacheRoots SET root_path=%s WHERE root_id=%s",
                                          {"Mail", 1}, *query, true);
    cache.CommitDBTransaction(*query);
    cache.CloseQuery(query);
    done = true;
  });
  ASSERT_TRUE(WaitFor(holding, 10000ms));
  std::thread opener([&] { opened = cache.DBCacheInit(true); });
  std::this_thread::sleep_for(300ms);  // the opening now waits for the mutex
  go = true;
  // If the two threads block each other, neither can be joined, and destroying a joinable
  // std::thread ends the program without a useful message. So the failure is recorded and the
  // process leaves through _Exit, which need not flush stdio; hence the fflush before it.
  if (!WaitFor(done, 20000ms)) {
    ADD_FAILURE() << "the mutex's owner could not go on while the cache was being opened";
    std::fflush(stdout);
    std::_Exit(1);
  }
  owner.join();
  opener.join();
  EXPECT_TRUE(statementRan);
  EXPECT_TRUE(opened);
  EXPECT_EQ(RootPath(1), "Mail");
}

}  // namespace
}  // namespace gs
