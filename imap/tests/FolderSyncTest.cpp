// A folder's store catching up with its directory: the pending-change list
// ("flagsext.dat") handed over by rename, the listing of a folder without an
// index, a listing that fails, expunging held back, the next periodic scan,
// the background comparison queue and its worker, another process queueing
// changes while this one refreshes, and the file-sync row of the MariaDB
// lock database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "Components/Lib/StringUnitTrim.h"
#include "imap/IMAPIndexCacheUnit.h"
#include "imap/IMAPSyncFilesQueue.h"
#include "imap/MessageStoreObject.h"
#include "imap/tests/MailboxStoreTestFixture.h"
#include "platform/DateTimeCore.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAlice = "alice@example.org";

TMailboxInfo InfoFor(const std::string& Folder) {
  TMailboxInfo info;
  info.Specific.FullFolderPath = Folder;
  info.General.OwnerEmail = kAlice;
  return info;
}

class FolderSyncTest : public test::MailboxStoreTest {
protected:
  void SetUp() override {
    test::MailboxStoreTest::SetUp();
    PublishStore(1);  // the store's diagnostic lines on
  }
  void Message(const std::string& Name) { Write(Folder + Name, "Subject: " + Name + "\r\n\r\nbody\r\n"); }
  // The items' file names in sequence order.
  static std::vector<std::string> Names(TMessageStoreObject& Store) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < Store.GetItemCount(); ++i) names.push_back(Store.GetItem(i)->Full());
    return names;
  }
  // Waits until the background comparison and the journal writer have put
  // a pending list into the folder.
  bool WaitForPendingList() {
    for (int i = 0; i < 1000; ++i) {
      if (Exists(Folder + "flagsext.dat")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(FolderSyncTest, AFolderWithoutIndexIsListedAtOnceAndPendingNamesFollow) {
  Message("m1.imap");
  Message("m2-00000002.imap");
  Message("notes.txt");
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(kAlice, InfoFor(Folder), nullptr, false, nullptr));
  // Both message files, each with a UID of its own; the seen flag comes
  // from the name, the other is new and so recent.
  std::vector<std::string> names = Names(store);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"m1.imap", "m2-00000002.imap"}));
  EXPECT_NE(store.GetItem(0)->UID(), store.GetItem(1)->UID());
  EXPECT_EQ(store.GetRecentCount(), 1u);
  EXPECT_EQ(store.GetUnseenCount(), 1u);
  EXPECT_EQ(LogLines(ltIMAP, "IMAP - done File Synchronization of " + Folder + " - listed 2 files, total count=2").size(),
            1u);
  EXPECT_GT(store.MailboxNextFileSync, NowLocal());

  // m1 deleted and m3 delivered behind the store's back, both named in the
  // pending list: m1 is expunged at the end of the refresh, m3 is new.
  const TMessageStoreItem* m1 = store.Find("m1", true);
  ASSERT_TRUE(m1);
  const size_t m1At = static_cast<size_t>(m1->TempSeqNum());
  const uint32_t m1UID = m1->UID();
  fs::remove(Folder + "m1.imap");
  Message("m3.imap");
  Write(Folder + "flagsext.dat", "m1.imap\r\n  m3.imap  \r\n\r\n");
  const std::string text = store.CheckBox(false);
  EXPECT_NE(text.find(ExpungeLine(m1At) + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("* 2 EXISTS\r\n"), std::string::npos) << text;
  EXPECT_EQ(store.Find("m1", true), nullptr);
  ASSERT_TRUE(store.Find("m3", true));
  EXPECT_GT(store.Find("m3", true)->UID(), m1UID);
  EXPECT_EQ(store.GetExpungedSince(0), std::to_string(m1UID));
  EXPECT_FALSE(Exists(Folder + "flagsext.dat"));
  EXPECT_FALSE(Exists(Folder + "tempflagsext.dat"));
  EXPECT_EQ(LogLines(ltIMAP, "New Files synchronization performed " + Folder + " (1 files added,1 files deleted)").size(),
            1u);
  // The next store reads the same from the saved index.
  TMessageStoreObject again(false);
  ASSERT_TRUE(again.OpenBox(kAlice, InfoFor(Folder), nullptr, false, nullptr));
  EXPECT_EQ(Names(again), Names(store));
}

TEST_F(FolderSyncTest, AStarQueuesTheFullComparisonInsteadOfRunningIt) {
  Message("a.imap");
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(kAlice, InfoFor(Folder), nullptr, false, nullptr));
  ASSERT_EQ(store.GetItemCount(), 1);
  // b is named, c is only on disk: the refresh takes b, and c waits for
  // the comparison in the background.
  Message("b.imap");
  Message("c.imap");
  Write(Folder + "flagsext.dat", "b.imap\r\n*\r\na.imap\r\n");
  store.MailboxNextFileSync = 0;
  const std::string text = store.CheckBox(false);
  EXPECT_EQ(Names(store), (std::vector<std::string>{"a.imap", "b.imap"})) << text;
  EXPECT_EQ(LogLines(ltIMAP, "New Files synchronization performed " + Folder + " (Full resync is needed)").size(), 1u);
  EXPECT_TRUE(LogLines(ltIMAP, "IMAP - doing File Synchronization of " + Folder).size() == 1u)
      << "only the first open lists the folder";
  EXPECT_GT(store.MailboxNextFileSync, NowLocal() + 23.0 / 24);
  // The comparison reports c through the journal writer; the next check
  // takes it.
  ASSERT_TRUE(WaitForPendingList());
  for (int i = 0; i < 100 && store.GetItemCount() < 3; ++i) {
    store.CheckBox(false);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Names(store), (std::vector<std::string>{"a.imap", "b.imap", "c.imap"}));
}

// Names read from the pending list come from other processes: each must
// be one plain file of the folder; "*" is the only line with a meaning.
TEST_F(FolderSyncTest, PendingNamesThatAreNoPlainFileNameAreRefused) {
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(kAlice, InfoFor(Folder), nullptr, false, nullptr));
  Write(Folder + "../outside.imap", "x");
  fs::create_directories(Folder + "sub");
  Write(Folder + "sub/inner.imap", "x");
  Message("a1.imap");
  Message("a2.imap");
  const std::string refused[] = {"../outside.imap", "sub/inner.imap", "a*.imap", "a?.imap",
                                 std::string("a1\0.imap", 8), "a1\x01x.imap", "..", "sub\\..\\..\\outside.imap"};
  std::string list;
  for (const std::string& name : refused) list += name + "\n";
  list += "sub\r\n";  // a folder is no message
  Write(Folder + "flagsext.dat", list);
  store.CheckBox(false);
  EXPECT_EQ(store.GetItemCount(), 0) << Names(store).size();
  EXPECT_EQ(LogLines(ltError, "IMAP: pending change refused, no plain file name: ").size(), std::size(refused));
  EXPECT_TRUE(Exists(Folder + "../outside.imap"));
}

// A file whose name the index line cannot carry would come back from the
// saved index as another file: the scan and the pending list leave it out.
TEST_F(FolderSyncTest, MessageFilesTheIndexCannotNameAreLeftOut) {
  for (const char* name : {"ok.imap", " lead.imap", "a,b.imap", "dot..imap", "UPPER.IMAP", ".imap"}) Message(name);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(kAlice, InfoFor(Folder), nullptr, false, nullptr));
  EXPECT_EQ(Names(store), std::vector<std::string>{"ok.imap"});
  const std::string refused = "IMAP: message file left out, its name cannot be indexed: " + Folder;
  EXPECT_EQ(LogLines(ltError, refused).size(), 4u);
  // ".imap" is no message file for the listing, but a pending name.
  Write(Folder + "flagsext.dat", ".imap\r\na,b.imap\r\n");
  store.CheckBox(false);
  EXPECT_EQ(Names(store), std::vector<std::string>{"ok.imap"});
  EXPECT_EQ(LogLines(ltError, refused).size(), 6u);
  TMessageStoreObject again(false);
  ASSERT_TRUE(again.OpenBox(kAlice, InfoFor(Folder), nullptr, false, nullptr));
  EXPECT_EQ(Names(again), Names(store));
}

TEST_F(FolderSyncTest, DenyExpungeKeepsUnseenItemsAndCountsThem) {
  Message("keep-00000002.imap");
  Message("gone.imap");
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(kAlice, InfoFor(Folder), nullptr, false, nullptr));
  ASSERT_EQ(store.GetItemCount(), 2);
  store.MarkFileGone("gone.imap");
  store.CheckItems(true);
  EXPECT_EQ(store.GetItemCount(), 2);
  EXPECT_TRUE(store.UpdateList.empty());
  EXPECT_EQ(store.GetRecentCount(), 1u);
  EXPECT_EQ(store.GetUnseenCount(), 1u);
  EXPECT_EQ(store.GetLastUnSeen(), static_cast<uint32_t>(store.Find("gone", true)->TempSeqNum()));
  EXPECT_EQ(LogLines(ltIMAP, "Original count=2, newCount=2, would expunge=1").size(), 1u);
  store.CheckItems(false);
  EXPECT_EQ(Names(store), (std::vector<std::string>{"keep-00000002.imap"}));
  EXPECT_EQ(store.GetRecentCount(), 0u);
  EXPECT_EQ(store.UpdateList.size(), 1u);
}

// The folder is moved away while the store holds its lock and lists it:
// the listing fails, so nothing is taken for vanished; the scan is due
// again at once.
TEST_F(FolderSyncTest, AListingThatFailsExpungesNothingAndIsDueAgain) {
  Message("x.imap");
  Message("y.imap");
  TMessageStoreObject store(true);
  std::unique_ptr<TIMAPLockInfo> lock;
  ASSERT_TRUE(store.OpenBox(kAlice, InfoFor(Folder), &lock, false, nullptr));
  ASSERT_EQ(store.GetItemCount(), 2);
  const std::vector<std::string> before = Names(store);
  const std::string away = MailRoot + "moved/";
  fs::rename(Folder, away);
  store.FullResyncNeeded = true;
  EXPECT_TRUE(store.SyncFiles(*lock, false));
  fs::rename(away, Folder);
  store.CheckItems(false);
  EXPECT_EQ(Names(store), before);
  EXPECT_TRUE(store.UpdateList.empty());
  EXPECT_EQ(store.MailboxNextFileSync, 0);
  EXPECT_EQ(LogLines(ltError, "IMAP: Exception in file synchronization of " + Folder + "(").size(), 1u);
  store.UnlockBox(lock, false);
  // The background comparison of a folder that is not there says nothing.
  std::vector<std::string> reports;
  EXPECT_FALSE(DelayedFileSync(away, {{"x.imap", 1}}, [&](const std::string& f) { reports.push_back(f); }));
  EXPECT_TRUE(reports.empty());
}

TEST(FolderSyncTimeTest, TheNextScanIsBetweenNAnd2NMinus1HoursAhead) {
  const TIMAPStoreSettings saved = IMAPStoreSettings();
  const struct {
    int32_t Extra;
    int32_t N;
  } cases[] = {{-1, 24}, {0, 24}, {24, 48}};
  for (const auto& c : cases) {
    TIMAPStoreSettings settings = saved;
    settings.IMAPFileSyncHours = c.Extra;
    PublishIMAPStoreSettings(MailServer(), settings);
    // The record's field is what reaches the snapshot.
    TMailServer record = MailServer();
    record.Set(TMailServer::IMAPFileSyncHours, c.Extra);
    PublishIMAPStoreSettings(record, settings);
    std::set<int64_t> seen;
    for (int i = 0; i < 400; ++i) {
      const TDateTime now = NowLocal();
      const double hours = (TMessageStoreObject::NextFileSyncTime() - now) * 24;
      EXPECT_GE(hours, c.N - 1e-3) << c.Extra;
      EXPECT_LE(hours, 2 * c.N - 1 + 1e-3) << c.Extra;
      seen.insert(std::llround(hours));
    }
    // Spread over the window, not one fixed time.
    EXPECT_GT(seen.size(), static_cast<size_t>(c.N / 2)) << c.Extra;
  }
  PublishIMAPStoreSettings(MailServer(), saved);
}

// ---- the file-sync row of the lock database ----

class FolderSyncDatabaseTest : public test::WithLockDatabase<FolderSyncTest> {
protected:
  void TearDown() override {
    SetIMAPLockDatabase(nullptr);
    FolderSyncTest::TearDown();
  }
};

// Another service holds the folder's file-sync row (it is adding files):
// the listing a missing index asks for is not waited for but made due at
// once; with the row free it runs and lets the row go again.
TEST_F(FolderSyncDatabaseTest, AScanTakesTheFileSyncRowWithoutWaitingOrIsPostponed) {
  TIMAPDBCacheService mine(Conn, "", "mine"), theirs(Conn, "", "theirs");
  ASSERT_TRUE(mine.Initialized());
  ASSERT_TRUE(theirs.Initialized());
  Message("a.imap");
  Message("b.imap");
  std::unique_ptr<TIMAPDbCacheItem> row = theirs.CreateDBCacheItem(kFileSyncPrefix + Folder);
  std::unique_ptr<TIMAPLockInfo> held = row->FileSyncLock(false);
  ASSERT_TRUE(held);
  SetIMAPLockDatabase(&mine);
  TMessageStoreObject store(true);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(store.OpenBox(kAlice, InfoFor(Folder), nullptr, false, nullptr));
  // A waiting take would last kFileSyncLockSeconds at least; a loaded
  // machine may take some seconds for the rest.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kFileSyncLockSeconds - 2));
  EXPECT_EQ(store.GetItemCount(), 0);
  EXPECT_EQ(store.MailboxNextFileSync, 0);
  EXPECT_TRUE(LogLines(ltIMAP, "IMAP - doing File Synchronization of " + Folder).empty());

  row->FileSyncUnlock(held);
  std::unique_ptr<TIMAPLockInfo> lock = store.LockBox(false);
  ASSERT_TRUE(lock);
  store.FullResyncNeeded = true;
  store.SyncFiles(*lock, false);
  store.CheckItems(false);
  store.UnlockBox(lock, false);
  EXPECT_EQ(store.GetItemCount(), 2);
  EXPECT_GT(store.MailboxNextFileSync, NowLocal());
  // The store let the row go: the other service takes it at once.
  held = row->FileSyncLock(false);
  EXPECT_TRUE(held);
  row->FileSyncUnlock(held);
}

// ---- the comparison and the queue ----

TEST_F(FolderSyncTest, TheComparisonReportsEachDifferenceOnce) {
  // One file time for all, so that no second boundary between two writes
  // makes "Same.imap" look changed.
  const auto written = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const char* name : {"same.imap", "changed.imap", "new.imap", "Same.imap", "UPPER.IMAP", "notes.txt"}) {
    Message(name);
    std::filesystem::last_write_time(Folder + name, written);
  }
  std::vector<TMessageFileEntry> listed;
  ASSERT_TRUE(ListMessageFiles(Folder, listed));
  ASSERT_EQ(listed.size(), 5u);
  int32_t time = 0;
  for (const auto& entry : listed)
    if (entry.Name == "same.imap") time = entry.Time;
  const std::vector<TExistFile> known = {
      {"changed.imap", time - 2}, {"same.imap", time}, {"vanished.imap", time}, {"Same.imap", time}};
  std::vector<std::string> reports;
  ASSERT_TRUE(DelayedFileSync(Folder, known, [&](const std::string& f) { reports.push_back(f); }));
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], Folder + "changed.imap");
  EXPECT_EQ(reports[1], Folder + "vanished.imap");
  std::sort(reports.begin() + 2, reports.end());
  EXPECT_EQ(reports[2], Folder + "UPPER.IMAP");
  EXPECT_EQ(reports[3], Folder + "new.imap");
}

// The listing takes what FindFirstUtf8 would give of each message file
// (name, time, size; a link with its target's), and passes over folders,
// other files and a link to a folder; an empty folder is listed, a missing
// one is not.
TEST_F(FolderSyncTest, TheListingGivesWhatFindFirstGives) {
  Message("a.imap");
  Write(Folder + "B.IMAP", std::string(70000, 'x'));
  Message("notes.txt");
  fs::create_directories(Folder + "sub.imap");
  fs::create_symlink(Folder + "B.IMAP", Folder + "link.imap");
  fs::create_symlink(Folder + "sub.imap", Folder + "dirlink.imap");
  fs::create_symlink(Folder + "gone", Folder + "dangling.imap");
  std::filesystem::last_write_time(Folder + "a.imap", fs::file_time_type::clock::now() - 200h);
  using TRow = std::tuple<std::string, int32_t, int64_t>;
  std::set<TRow> expected;
  TSearchRecUTF8 rec;
  for (uint32_t r = FindFirstUtf8(Folder + "*", faAnyFile & ~faDirectory, rec); r == 0; r = FindNextUtf8(rec))
    if (rec.Name.size() > 5 && LowerCaseAscii(rec.Name.substr(rec.Name.size() - 5)) == ".imap")
      expected.insert({rec.Name, SearchRecTime(rec), SearchRecSize(rec)});
  FindCloseUtf8(rec);
  std::vector<TMessageFileEntry> listed;
  ASSERT_TRUE(ListMessageFiles(Folder, listed));
  std::set<TRow> got;
  for (const TMessageFileEntry& entry : listed) got.insert({entry.Name, entry.Time, entry.Size});
  EXPECT_EQ(got.size(), listed.size());
  EXPECT_EQ(got, expected);
  std::set<std::string> names;
  for (const TRow& row : got) names.insert(std::get<0>(row));
  EXPECT_EQ(names, (std::set<std::string>{"B.IMAP", "a.imap", "dangling.imap", "link.imap"}));
  for (const TRow& row : got)
    if (std::get<0>(row) == "link.imap") {
      EXPECT_EQ(std::get<2>(row), 70000);
    }

  fs::create_directories(Folder + "empty/");
  listed.clear();
  EXPECT_TRUE(ListMessageFiles(Folder + "empty/", listed));
  EXPECT_TRUE(listed.empty());
  EXPECT_FALSE(ListMessageFiles(Folder + "missing/", listed));
}

// Records what the worker compares, under a lock (the worker is another
// thread).
struct TComparisons {
  std::mutex Lock;
  std::vector<std::pair<std::string, size_t>> Done;
  void Add(const TSyncFilesQueueItem& Item) {
    std::lock_guard<std::mutex> guard(Lock);
    Done.emplace_back(Item.Path, Item.Files.size());
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(Lock);
    return Done.size();
  }
};

TEST(SyncFilesQueueTest, AFolderWaitsOnceWhateverTheCaseOfItsPath) {
  // Held: no worker takes anything, the test does.
  TThreadPtr<TIMAPSyncFilesQueue> queue = MakeThread<TIMAPSyncFilesQueue>(false, nullptr);
  queue->Enque("/m/alice/INBOX/", {{"a.imap", 1}});
  queue->Enque("/m/ALICE/inbox/", {{"a.imap", 1}, {"b.imap", 2}});
  queue->Enque("/m/alice/Sent/", {});
  EXPECT_EQ(queue->Waiting(), 2);
  std::unique_ptr<TSyncFilesQueueItem> first = queue->DeQueu(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Path, "/m/alice/INBOX/");
  EXPECT_EQ(first->Files.size(), 1u);
  // Taken off the queue, the folder may be queued anew.
  queue->Enque("/m/alice/inbox/", {});
  EXPECT_EQ(queue->DeQueu(false)->Path, "/m/alice/Sent/");
  EXPECT_EQ(queue->DeQueu(false)->Path, "/m/alice/inbox/");
  EXPECT_EQ(queue->DeQueu(false), nullptr);
  // One left waiting goes with the queue.
  queue->Enque("/m/bob/INBOX/", {{"x.imap", 1}});
}

TEST_F(FolderSyncTest, TheQueueWorkerComparesLogsAFailureGoesOnAndEndsWhenTold) {
  TComparisons comparisons;
  TThreadPtr<TIMAPSyncFilesQueue> queue =
      MakeThread<TIMAPSyncFilesQueue>(true, [&](const TSyncFilesQueueItem& Item) {
        if (Item.Path == "/bad/") throw std::runtime_error("listing broke");
        comparisons.Add(Item);
      });
  queue->Enque("/bad/", {});
  queue->Enque("/good/", {{"a.imap", 1}});
  for (int i = 0; i < 500 && comparisons.Count() < 1; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(comparisons.Count(), 1u);
  EXPECT_EQ(comparisons.Done[0], std::make_pair(std::string("/good/"), size_t{1}));
  EXPECT_EQ(LogLines(ltError, "Exception in IMAP Sync Files Queue /bad/").size(), 1u);
  // Waiting for work: TerminateIt ends the worker at once.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  queue->TerminateIt();
  for (int i = 0; i < 1000 && !queue->Finished(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(queue->Finished());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  queue->Enque("/late/", {});
  EXPECT_EQ(comparisons.Count(), 1u);
}

TEST(SyncFilesQueueTest, TheProcessQueueIsMadeByTheFirstAddAndStoppedByItsUnit) {
  test::TempDir dir;
  TIMAPSyncFilesQueue::Add(dir / "", {});
  ASSERT_NE(IMAPSyncFilesQueue(), nullptr);
  FinalizeIMAPSyncFilesQueue();
  EXPECT_EQ(IMAPSyncFilesQueue(), nullptr);
  InitializeIMAPSyncFilesQueue();
  EXPECT_EQ(IMAPSyncFilesQueue(), nullptr);
}

// ---- another process queues changes while this one refreshes ----

// The child: delivers 30 message files, each announced through the IMAP
// update queue, then leaves a marker once the queue has written them.
TEST(FolderSyncChild, DISABLED_DeliverAndAnnounce) {
  const char* folder = std::getenv("GS_STORE_FOLDER");
  ASSERT_NE(folder, nullptr);
  for (int i = 0; i < 30; ++i) {
    const std::string name = "d" + std::to_string(i) + ".imap";
    std::ofstream(std::string(folder) + name) << "Subject: " << name << "\r\n\r\n";
    ASSERT_TRUE(QueueIMAPUpdate(std::string(folder) + name, false));
    std::this_thread::sleep_for(3ms);
  }
  TIMAPUpdateQueue* queue = IMAPUpdateQueue();
  ASSERT_NE(queue, nullptr);
  for (int i = 0; i < 1000 && queue->PendingFolders() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(queue->PendingFolders(), 0);
  std::ofstream(std::string(folder) + "../done") << "1";
}

TEST_F(FolderSyncTest, AnotherProcessAnnouncesFilesWhileThisOneRefreshes) {
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(kAlice, InfoFor(Folder), nullptr, false, nullptr));
  test::TChildProcess child;
  TSpawnOptions options;
  options.OutputFile = Dir / "child.log";
  options.Environment = {"GS_STORE_FOLDER=" + Folder};
  ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=FolderSyncChild.DISABLED_DeliverAndAnnounce"},
                          options));
  const std::string done = Folder + "../done";
  std::string all;
  for (int i = 0; i < 3000 && !Exists(done); ++i) {
    all += store.CheckBox(false);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(child.Wait(30000));
  EXPECT_EQ(child.ExitCode(), 0) << Read(Dir / "child.log");
  all += store.CheckBox(false);
  EXPECT_EQ(all.find("EXPUNGE"), std::string::npos) << all;
  std::vector<std::string> names = Names(store);
  std::sort(names.begin(), names.end());
  std::vector<std::string> wanted;
  for (int i = 0; i < 30; ++i) wanted.push_back("d" + std::to_string(i) + ".imap");
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(names, wanted) << all;
  std::set<uint32_t> uids;
  for (int32_t i = 0; i < store.GetItemCount(); ++i) uids.insert(store.GetItem(i)->UID());
  EXPECT_EQ(uids.size(), 30u);
  EXPECT_EQ(store.GetRecentCount(), 30u);
}

}  // namespace
}  // namespace gs
