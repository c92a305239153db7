// The folder lock: the registry that gives every store of a folder the one
// lock, the lock files and who may create them, the two file-sync sides, a
// second process holding the lock files (and dying with them), and the
// lock-database row on MariaDB that stays locked.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "imap/MailboxLock.h"
#include "imap/tests/MailboxStoreTestFixture.h"
#include "platform/LockFile.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

using namespace std::chrono_literals;
using test::TTestStore;

using MailboxLockTest = test::MailboxStoreTest;

// LockBox and UnlockBox on another thread: whether the lock was had.
std::future<bool> LockInBackground(TTestStore& store) {
  // std::launch::async forces a real thread; a deferred call would not start until get(), and
  // wait_for could not tell whether LockBox is blocked. The store is captured by reference, so it
  // has to outlive the future. The callers declare the store first, so the future, whose
  // destructor waits for the thread, goes before it.
  return std::async(std::launch::async, [&store] {
    auto info = store.LockBox(false);
    // Noted before UnlockBox, which leaves the caller's pointer null.
    const bool held = info != nullptr;
    store.UnlockBox(info, false);
    return held;
  });
}

TEST_F(MailboxLockTest, StoresOfOneFolderShareOneLockUntilTheLastDetaches) {
  TTestStore a(Folder), b(Folder), other(MailRoot);
  a.AttachMailboxLock(true);
  b.AttachMailboxLock(true);
  other.AttachMailboxLock(true);
  ASSERT_NE(a.LockObject, nullptr);
  EXPECT_EQ(a.LockObject, b.LockObject);
  // The registry goes by folder path, so the store on MailRoot has an entry and a count of its
  // own.
  EXPECT_NE(a.LockObject, other.LockObject);
  EXPECT_EQ(a.LockObject, FindMailboxLock(Folder));
  // Counts just the two attached stores: the lookup on the line before leaves no reference behind.
  EXPECT_EQ(a.LockObject->RefCount, 2);
  a.AttachMailboxLock(true);  // attached already: no second reference
  EXPECT_EQ(b.LockObject->RefCount, 2);
  a.AttachMailboxLock(false);
  EXPECT_EQ(a.LockObject, nullptr);
  // One detach takes the count from 2 to 1, so the entry stays for b; the second detach below
  // removes it.
  EXPECT_EQ(FindMailboxLock(Folder), b.LockObject);
  b.AttachMailboxLock(false);
  EXPECT_EQ(FindMailboxLock(Folder), nullptr);
  EXPECT_NE(FindMailboxLock(MailRoot), nullptr);
}

TEST_F(MailboxLockTest, ManyThreadsAttachDetachAndLockWithoutLosingAnEntryOrOverlapping) {
  // The count is compared as a difference, so entries that were there before do not matter.
  const int before = MailboxLockCount();
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 1, 3, 5 and 7 use Folder, the other four MailRoot. The store lives for one
        // round, so the registry entry keeps being dropped and made anew while other threads look
        // for it.
        TTestStore store(t % 2 ? Folder : MailRoot);
        auto info = store.LockBox(false);
        if (!info) continue;
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // is between lock and unlock. Holders of MailRoot have a different lock and may rightly be
        // inside at the same time, so they are not counted.
        if (store.Path == Folder && inside.fetch_add(1) != 0) ++overlaps;
        // Must come before UnlockBox; otherwise the next holder could still see 1 and count an
        // overlap that never was.
        if (store.Path == Folder) inside.fetch_sub(1);
        store.UnlockBox(info, false);
      }
    });
  }
  // The threads use the counters by reference, and the totals are final only after the join.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(MailboxLockCount(), before);
  EXPECT_EQ(FindMailboxLock(Folder), nullptr);
}

TEST_F(MailboxLockTest, LockFilesOnlyWithTheSwitchOnAndNoLockDatabase) {
  // The ASSERT inside leaves the lambda only; the test itself goes on to its next check.
  auto lockOnce = [&] {
    TTestStore store(Folder);
    auto info = store.LockBox(true);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->ImapFiles) << "without a lock database the info carries no contents";
    EXPECT_TRUE(store.BeginFileSyncRead(false));
    store.EndFileSyncRead();
    store.UnlockBox(info, true);
    EXPECT_EQ(info, nullptr);
  };
  // The run that makes the files has to be the last of the three, because they stay on disk after
  // the unlock and would fail the earlier checks.
  lockOnce();
  EXPECT_FALSE(Exists(Folder + "dir.lock"));
  EXPECT_FALSE(Exists(Folder + "xordir.lock"));

  FolderLockFiles(true);
  // The store in lockOnce gets no database item, so it is the registered service alone that keeps
  // the lock files away.
  TIMAPDBCacheService database("", "", "none");
  SetIMAPLockDatabase(&database);
  lockOnce();
  // Taken back before the last run, which expects files, and before the local service is
  // destroyed, so that the global pointer does not dangle.
  SetIMAPLockDatabase(nullptr);
  EXPECT_FALSE(Exists(Folder + "dir.lock"));
  EXPECT_FALSE(Exists(Folder + "xordir.lock"));

  lockOnce();
  EXPECT_TRUE(Exists(Folder + "dir.lock"));
  EXPECT_TRUE(Exists(Folder + "xordir.lock"));
}

TEST_F(MailboxLockTest, ReadersShareTheirSideAndShutOutWriters) {
  TTestStore reader(Folder), second(Folder), writer(Folder);
  // Three stores take part but there is one lock: the sides belong to the folder, so one store's
  // read side shuts out another store's writer.
  ASSERT_TRUE(reader.BeginFileSyncRead(false));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.BeginFileSyncWrite(false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_FALSE(writer.WriteLocked);
  // Also shows that the writer's failed try left nothing behind that would block a new reader.
  EXPECT_TRUE(second.BeginFileSyncRead(false));
  // A waiting writer gets in once both readers are gone.
  auto waiting = std::async(std::launch::async, [&] { return writer.BeginFileSyncWrite(true); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  reader.EndFileSyncRead();
  // One of the two readers is still in, so the writer must go on waiting; a side that opened at
  // the first leave would be caught here.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  second.EndFileSyncRead();
  ASSERT_TRUE(waiting.get());
  EXPECT_TRUE(writer.WriteLocked);
  EXPECT_FALSE(reader.BeginFileSyncRead(false));
  // The write side was taken on the async thread and is left on this one, so the lock must not be
  // bound to the thread that entered it.
  writer.EndFileSyncWrite();
  EXPECT_FALSE(writer.WriteLocked);
  EXPECT_TRUE(reader.BeginFileSyncRead(false));
  reader.EndFileSyncRead();
}

TEST_F(MailboxLockTest, AFailedLockFileGivesTheSideBack) {
  FolderLockFiles(true);
  TTestStore store(Folder);
  store.AttachMailboxLock(true);
  // Another open file holding "xordir.lock", as another process would.
  TLockFile other;
  // Both holders are in one process, so the refusal below needs a lock that belongs to the open
  // file and not to the process.
  ASSERT_TRUE(other.Acquire(Folder + "xordir.lock", false));
  EXPECT_FALSE(store.BeginFileSyncWrite(false));
  EXPECT_FALSE(store.WriteLocked);
  // The write side was given back: the read side is free in this process.
  EXPECT_TRUE(store.LockObject->FileSyncLocker.Enter(txFirst, false));
  // Left again at once, as a held read side would shut out the write at the end of the test.
  store.LockObject->FileSyncLocker.Leave(txFirst);
  other.Close();
  EXPECT_TRUE(store.BeginFileSyncWrite(false));
  store.EndFileSyncWrite();
}

TEST_F(MailboxLockTest, DiagnosticLinesOnlyUnderTheIMAPLogGate) {
  TTestStore store(Folder);
  // The lines are counted over all three rounds, so a count of 1 means that exactly one mode wrote
  // the line and the other two were silent.
  for (const uint8_t mode : {0, 2, 1}) {
    PublishStore(mode);
    auto info = store.LockBox(true);
    ASSERT_TRUE(info);
    store.UnlockBox(info, true);
    EXPECT_TRUE(store.BeginFileSyncRead(false));
    store.EndFileSyncRead();
  }
  EXPECT_EQ(LogLines(ltIMAP, "FileSyncReadLock(" + Folder + ",0)=1").size(), 1u);
  EXPECT_EQ(LogLines(ltIMAP, "FileSyncReadUnLock(" + Folder + ")").size(), 1u);
  // "UnLocked Directory" holds "Locked Directory" too.
  EXPECT_EQ(LogLines(ltIMAP, "Locked Directory " + Folder).size(), 2u);
  // With one unlock line here, the two matches above are one lock and one unlock.
  EXPECT_EQ(LogLines(ltIMAP, "UnLocked Directory " + Folder).size(), 1u);
}

// The child of the test below: holds both lock files of the folder named in
// its environment, says so with a marker file, then waits to be killed.
TEST(MailboxLockChild, DISABLED_HoldFolderLockFiles) {
  const char* folder = std::getenv("GS_MAILBOX_FOLDER");
  ASSERT_NE(folder, nullptr);
  // The locks are locals that stay in scope through the sleep loop, so they are held until the
  // process ends.
  TDirectoryLock dirLock(folder, kFolderLockFile, "child");
  TDirectoryLock syncLock(folder, kFileSyncLockFile, "child");
  ASSERT_TRUE(dirLock.Enter(false));
  ASSERT_TRUE(syncLock.Enter(false));
  // Written only after both Enter calls succeeded: a parent that sees the marker knows that both
  // files are locked.
  std::ofstream(std::string(folder) + "held") << "1";
  // At most 600 × 100 ms, one minute, so a child that nobody kills still ends by itself.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
}

TEST_F(MailboxLockTest, AnotherProcesssLockFilesAreWaitedForAndDieWithIt) {
  FolderLockFiles(true);
  test::TChildProcess child;
  TSpawnOptions options;
  options.OutputFile = "/dev/null";
  options.Environment = {"GS_MAILBOX_FOLDER=" + Folder};
  ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=MailboxLockChild.DISABLED_HoldFolderLockFiles"},
                          options));
  // Polls for up to 300 × 20 ms, six seconds, for the child to start and take its locks.
  for (int i = 0; i < 300 && !Exists(Folder + "held"); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(Exists(Folder + "held"));

  TTestStore store(Folder);
  // Asked without waiting, the read side is refused; LockBox below waits for the other file
  // instead.
  EXPECT_FALSE(store.BeginFileSyncRead(false));
  auto locking = LockInBackground(store);
  EXPECT_EQ(locking.wait_for(300ms), std::future_status::timeout);
  // SIGKILL cannot be caught, so no destructor runs in the child: the locks go because the system
  // closes its files.
  child.Signal(SIGKILL);
  ASSERT_TRUE(child.Wait(10000));
  ASSERT_EQ(locking.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(locking.get());
  EXPECT_TRUE(store.BeginFileSyncRead(false));
  store.EndFileSyncRead();
}

TEST_F(MailboxLockTest, ARemovedFolderDoesNotHangItsLock) {
  FolderLockFiles(true);
  TTestStore store(Folder);
  store.AttachMailboxLock(true);
  // Done after the attach, so the store has its lock object but no directory left in which a lock
  // file could be made.
  std::filesystem::remove_all(Folder);
  auto locking = LockInBackground(store);
  ASSERT_EQ(locking.wait_for(5s), std::future_status::ready);
  // The lock is still had, not merely given up in time: LockBox returns an info although the
  // folder is gone.
  EXPECT_TRUE(locking.get());
}

// ---- with the lock database on MariaDB ----

using MailboxLockDatabaseTest = test::WithLockDatabase<test::MailboxStoreTest>;

TEST_F(MailboxLockDatabaseTest, AStuckRowGivesNilAfterTheWaitAndFreesTheFolderLock) {
  TIMAPDBCacheService mine(Conn, "", "mine"), theirs(Conn, "", "theirs");
  ASSERT_TRUE(mine.Initialized());
  ASSERT_TRUE(theirs.Initialized());
  auto stuck = theirs.CreateDBCacheItem(Folder);
  // Holds the folder's row through the second service for the whole test, as another server would.
  auto held = stuck->LockAndGetInfo(5, false);
  ASSERT_TRUE(held);

  TTestStore store(Folder), other(Folder);
  // Only this store gets a database item. The other one takes just the lock within the process,
  // which is why it can succeed below while the row is still held.
  store.FIMAPDBLock = mine.CreateDBCacheItem(Folder);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(store.LockBox(false), nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  // The fixture sets the wait for a row to one second; the upper bound leaves room for a slow
  // server.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(LogLines(ltError, std::string("IMAP:Locking problem: ") + Folder).size(), 1u);
  // Nothing stayed held: another store of the folder locks it at once.
  const auto again = std::chrono::steady_clock::now();
  auto info = other.LockBox(false);
  ASSERT_TRUE(info);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
  other.UnlockBox(info, false);
  // The holder still owns its row after the other side's failed wait.
  EXPECT_TRUE(stuck->UnlockAndSave(*held));
}

// Two services share a folder: what one saves under its database lock
// reaches the other through the row, even with the files gone from disk.
TEST_F(MailboxLockDatabaseTest, SavedContentsTravelThroughTheRow) {
  TIMAPDBCacheService first(Conn, "", "first"), second(Conn, "", "second");
  ASSERT_TRUE(first.Initialized());
  ASSERT_TRUE(second.Initialized());
  TTestStore writer(Folder);
  writer.FIMAPDBLock = first.CreateDBCacheItem(writer.GetBasePath(false));
  auto info = writer.LockBox(false);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->ImapFiles);
  ASSERT_TRUE(writer.LoadBox(false, info->ImapFiles.get()));
  ASSERT_TRUE(writer.AddIndexLine(false, test::IndexLine("m1", 1, 1)));
  // Set by hand to the UID of the line just added, as the test store's AddIndexLine does not touch
  // it.
  writer.MailboxUID = 1;
  ASSERT_TRUE(writer.SaveBox(info.get()));
  writer.UnlockBox(info, false);
  EXPECT_EQ(info, nullptr);

  // With the three files gone, the contents the reader loads can only come from the row.
  for (const char* name : {"imapindex.dat", "flags.dat", "imapexpunged.dat"}) std::filesystem::remove(Folder + name);
  TTestStore reader(Folder);
  reader.FIMAPDBLock = second.CreateDBCacheItem(reader.GetBasePath(false));
  auto held = reader.LockBox(false);
  ASSERT_TRUE(held);
  ASSERT_TRUE(reader.LoadBox(false, held->ImapFiles.get()));
  EXPECT_EQ(reader.UIDs(), (std::vector<uint32_t>{1}));
  // A changed UIDVALIDITY would make IMAP clients discard what they have cached for the folder.
  EXPECT_EQ(reader.MailboxUIDValidity, writer.MailboxUIDValidity);
  EXPECT_FALSE(reader.FullResyncNeeded);
  EXPECT_TRUE(reader.IndexIsActual(true, held->ImapFiles.get()));
  reader.UnlockBox(held, false);
  // Loading from the row does not write the index file back.
  EXPECT_FALSE(Exists(Folder + "imapindex.dat"));
}

TEST_F(MailboxLockDatabaseTest, FileSyncSidesTakeTheDatabaseRowAndNoLockFiles) {
  FolderLockFiles(true);
  TIMAPDBCacheService service(Conn, "", "svc");
  ASSERT_TRUE(service.Initialized());
  SetIMAPLockDatabase(&service);
  {
    // The block ends the stores, and with them the items made by the service, before the service
    // is taken back.
    TTestStore reader(Folder), writer(Folder);
    // Both stores use the row named with the file-sync prefix, which is apart from the row of the
    // folder lock itself.
    for (TTestStore* s : {&reader, &writer})
      s->FIMAPDBFileSyncLock = service.CreateDBCacheItem(kFileSyncPrefix + Folder);
    ASSERT_TRUE(reader.BeginFileSyncRead(false));
    EXPECT_TRUE(reader.FFileSyncReadLockinfo);
    EXPECT_TRUE(reader.FIMAPDBFileSyncLock->Holding());
    reader.EndFileSyncRead();
    EXPECT_FALSE(reader.FFileSyncReadLockinfo);
    ASSERT_TRUE(writer.BeginFileSyncWrite(true));
    EXPECT_TRUE(writer.FFileSyncWriteLockinfo);
    writer.EndFileSyncWrite();
    EXPECT_FALSE(writer.FIMAPDBFileSyncLock->Holding());
  }
  SetIMAPLockDatabase(nullptr);
  // The switch for lock files is on, so their absence is due to the registered service.
  EXPECT_FALSE(Exists(Folder + "dir.lock"));
  EXPECT_FALSE(Exists(Folder + "xordir.lock"));
}

}  // namespace
}  // namespace gs
