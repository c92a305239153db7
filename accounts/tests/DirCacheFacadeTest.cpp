// The facade's folder questions in their level order (memory, database,
// disk), the waves it schedules and asks for, its shutdown and the external
// directory helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Components/Lib/Numbers.h"
#include "accounts/dircache/DirectoryCacheWriteCache.h"
#include "accounts/tests/DirCacheTestSupport.h"

namespace gs {
namespace {

void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// What the cache asked of the waves.
struct TWaveCalls {
  std::vector<std::string> Lines;
  bool Running = false;
  std::function<void(const std::string&)> OnWave;
};

class TRecordedWaves : public IDirCacheWaves {
public:
  explicit TRecordedWaves(TWaveCalls& calls) : C(calls) {}
  bool InsertScheduleRow(const std::string& path) override {
    C.Lines.push_back("schedule " + path);
    return true;
  }
  bool DoWave(const std::string& path, int32_t safeCount, int32_t sleepMs, const std::string& lastPath,
              bool fromBackground) override {
    C.Lines.push_back("wave " + path + " " + std::to_string(safeCount) + " " + std::to_string(sleepMs) + " [" +
                      lastPath + "] " + (fromBackground ? "background" : "now"));
    if (C.OnWave) C.OnWave(path);
    return true;
  }
  bool WaveRunning() override { return C.Running; }
  void StopWave() override { C.Lines.push_back("stop"); }
  void WaitForWave() override {
    C.Lines.push_back("wait");
    C.Running = false;
  }

private:
  TWaveCalls& C;
};

class DirCacheFacadeTest : public DirCacheTablesTest {
protected:
  void SetUp() override {
    DirCacheTablesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseFlushingWriteCache(cache);
    cache.SetWaves(std::make_unique<TRecordedWaves>(waves));
    ASSERT_TRUE(cache.DBCacheInit(false));
  }
  // Writes what the write cache holds.
  void Flush() {
    test::TDirCacheClockFake::Now() += 1001;
    cache.WriteCache()->ProcessWriteCache(true, false);
  }
  std::string Info(const std::string& rel, bool memoryOnly) {
    bool exists = true, sub = true;
    int32_t flags = -1;
    const bool answered = cache.GetFolderInfo(Mail(rel), memoryOnly, exists, flags, sub);
    return std::string(answered ? "answered " : "none ") + (exists ? "exists " : "missing ") +
           std::to_string(flags) + (sub ? " sub" : " leaf");
  }
  size_t RowCount() { return static_cast<size_t>(AnsiToInt(Scalar("SELECT COUNT(*) FROM DirectoryCache"))); }

  test::TDirCacheClockFake clock;
  TWaveCalls waves;
  TDirectoryCache cache;
};

TEST_P(DirCacheFacadeTest, FolderInfoFromTheDatabaseAndFromMemory) {
  // Nothing stored, not even the root: the cache cannot answer.
  EXPECT_EQ(Info("a/", false), "none exists -1 sub");
  AddRow(kMailRootId, "", "");
  AddRow(kMailRootId, "a\\", "a");
  AddRow(kMailRootId, "a\\b\\", "b", 0, 0, 0, 0, kFolderWrapperKnown | kFolderIsWrapper);
  EXPECT_EQ(Info("a/", true), "none exists -1 sub");  // nothing in memory yet
  EXPECT_EQ(Info("a/", false), "answered exists 0 sub");
  EXPECT_EQ(Info("a/b/", false), "answered exists 3 leaf");
  // Under a stored root, without a row of its own: not known yet.
  EXPECT_EQ(Info("a/new/", false), "answered missing 0 leaf");
  bool exists = false, sub = false;
  int32_t flags = 0;
  EXPECT_FALSE(cache.GetFolderInfo(tmp / "elsewhere/", false, exists, flags, sub));

  // Once a tree is in memory it answers, even for rows gone since.
  ASSERT_TRUE(cache.GetDirectoryTree(Mail("a/")));
  test::RunSQL(*query, "DELETE FROM DirectoryCache");
  EXPECT_EQ(Info("a/b/", true), "answered exists 3 leaf");
}

TEST_P(DirCacheFacadeTest, TreesFromMemoryDatabaseAndDisk) {
  AddRow(kMailRootId, "", "");
  AddRow(kMailRootId, "a\\", "A", 5, 1, 7, 2);
  AddRow(kMailRootId, "a\\b\\", "b", 7, 2);
  TDirectoryTreeRef stored = cache.GetDirectoryTree(Mail("a/"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->BaseNode->Real);
  EXPECT_EQ(stored->BaseNode->OwnSize, 5);
  ASSERT_NE(stored->BaseNode->FindChild("b"), nullptr);
  // The second answer comes from memory: the same tree.
  test::RunSQL(*query, "DELETE FROM DirectoryCache WHERE depth=2");
  EXPECT_EQ(cache.GetDirectoryTree(Mail("a/")).Get(), stored.Get());
  EXPECT_TRUE(waves.Lines.empty());

  // A folder the database does not know: built from the disk level,
  // stored with its totals, and a wave scheduled for it.
  Write(Mail("d/size.dat"), "30\n3\n");
  Write(Mail("d/X/size.dat"), "10\n1\n");
  TDirectoryTreeRef disk = cache.GetDirectoryTree(Mail("d/"));
  ASSERT_TRUE(disk);
  EXPECT_FALSE(disk->BaseNode->Real);
  EXPECT_EQ(disk->BaseNode->OwnSize, 20);
  EXPECT_EQ(Counters("d\\"), "20/2 10/1");
  EXPECT_EQ(Counters("d\\x\\"), "10/1 0/0");
  EXPECT_EQ(waves.Lines, std::vector<std::string>{"schedule " + Mail("d/")});

  // Outside every root: built, but neither stored nor scheduled.
  std::filesystem::create_directories(tmp / "out/Y");
  const size_t rows = RowCount();
  TDirectoryTreeRef outside = cache.GetDirectoryTree(tmp / "out/");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->RootId, kNoRootId);
  EXPECT_NE(outside->BaseNode->FindChild("y"), nullptr);
  EXPECT_EQ(RowCount(), rows);
  EXPECT_EQ(waves.Lines.size(), 1u);
  // Nowhere at all.
  EXPECT_FALSE(cache.GetDirectoryTree(Mail("none/")));
}

TEST_P(DirCacheFacadeTest, OneThreadBuildsAFolderTheOthersReadItsRows) {
  AddRow(kMailRootId, "", "");
  Write(Mail("e/size.dat"), "99\n9\n");
  ASSERT_TRUE(cache.ClaimFolderScan(Mail("E/")));
  EXPECT_FALSE(cache.ClaimFolderScan(Mail("e/")));
  TDirectoryTreeRef got;
  std::thread reader([&] { got = cache.GetDirectoryTree(Mail("e/")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The claim's holder stores the folder, then lets go.
  AddRow(kMailRootId, "e\\", "e", 5, 5);
  cache.ReleaseFolderScan(Mail("e/"));
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->BaseNode->Real);
  EXPECT_EQ(got->BaseNode->OwnSize, 5);
  EXPECT_TRUE(waves.Lines.empty());
  EXPECT_FALSE(cache.IsFolderScanClaimed(Mail("e/")));
}

TEST_P(DirCacheFacadeTest, SchedulingAndRecountingThroughTheWaves) {
  AddRow(kMailRootId, "", "");
  AddRow(kMailRootId, "a\\", "a");
  EXPECT_TRUE(cache.ScheduleWave(""));               // every root
  EXPECT_TRUE(cache.ScheduleWave(tmp / "elsewhere/"));  // under no root: nothing to do
  int64_t size = 0, count = 0;
  EXPECT_TRUE(cache.GetDirectoryStats(Mail("unknown/"), size, count, true));
  EXPECT_TRUE(cache.GetDirectoryStats(Mail("unknown/"), size, count, false));
  EXPECT_TRUE(cache.GetDirectoryStats(Mail("a/"), size, count, false));  // a row: no wave needed
  EXPECT_EQ(waves.Lines, (std::vector<std::string>{"schedule ", "schedule " + Mail("unknown/")}));

  // A folder brought in from outside every root is counted at once and
  // its ancestors gain its totals.
  waves.Lines.clear();
  waves.OnWave = [&](const std::string&) { AddRow(kMailRootId, "a\\in\\", "in", 300, 3); };
  EXPECT_TRUE(cache.CopyDirectory(tmp / "outside/in/", Mail("a/in/"), true, false));
  Flush();
  EXPECT_EQ(waves.Lines, std::vector<std::string>{"wave " + Mail("a/in/") + " 1000 0 [] now"});
  EXPECT_EQ(Counters("a\\in\\"), "300/3 0/0");
  EXPECT_EQ(Counters("a\\"), "0/0 300/3");
  EXPECT_EQ(Counters(""), "0/0 300/3");
  // Between two folders under no root nothing is counted.
  EXPECT_TRUE(cache.CopyDirectory(tmp / "outside/in/", tmp / "other/in/", true, true));
  EXPECT_EQ(waves.Lines.size(), 1u);

  // Without waves the recount reads what the disk level says.
  cache.SetWaves(nullptr);
  Write(Mail("a/in2/size.dat"), "50\n5\n");
  EXPECT_TRUE(cache.CopyDirectory(tmp / "outside/in2/", Mail("a/in2/"), false, true));
  Flush();
  EXPECT_EQ(Counters("a\\"), "0/0 350/8");
  EXPECT_FALSE(cache.ScheduleWave(Mail("a/")));
}

TEST_P(DirCacheFacadeTest, ProgressOfTheNewestUnfinishedWave) {
  TWaveProgress progress;
  EXPECT_FALSE(cache.GetCurrentProgress(progress));
  ASSERT_TRUE(Bound("INSERT INTO DirectoryCacheJournal (start_timestamp, full_path, end_timestamp, totalcount, "
                    "totaldirs, permiles, last_path) VALUES (100, %s, NULL, 5, 1, 250, %s)",
                    {EncodeDBPath("/m/old/"), EncodeDBPath("/m/old/x/")}));
  ASSERT_TRUE(Bound("INSERT INTO DirectoryCacheJournal (start_timestamp, full_path, end_timestamp, totalcount, "
                    "totaldirs, permiles, last_path) VALUES (200, %s, 0, 70, 6, 333, %s)",
                    {EncodeDBPath("/m/new=/"), EncodeDBPath("/m/new=/b/")}));
  ASSERT_TRUE(Bound("INSERT INTO DirectoryCacheJournal (start_timestamp, full_path, end_timestamp, totalcount, "
                    "totaldirs, permiles) VALUES (300, %s, 301, 9, 9, 1000)",
                    {EncodeDBPath("/m/done/")}));
  EXPECT_TRUE(cache.GetCurrentProgress(progress));
  EXPECT_EQ(progress.Path, "/m/new=/");
  EXPECT_EQ(progress.LastPath, "/m/new=/b/");
  EXPECT_EQ(progress.TotalFiles, 70);
  EXPECT_EQ(progress.TotalDirs, 6);
  EXPECT_EQ(progress.Percentage, 333);
}

TEST_P(DirCacheFacadeTest, FlushQueuesWritesWhatWaitsAndStopsTheWave) {
  AddRow(kMailRootId, "", "");
  AddRow(kMailRootId, "a\\", "a");
  ASSERT_TRUE(cache.AddFile(Mail("a/1.imap"), 40, false));
  EXPECT_EQ(Counters("a\\"), "0/0 0/0");
  test::TDirCacheClockFake::Now() += 1001;
  cache.WriteCache()->ProcessWriteCache(true, false);
  EXPECT_EQ(Counters("a\\"), "40/1 0/0");
  // A delta within a second of that forced flush: the shut-down writes it
  // all the same, or it would be lost with the process.
  ASSERT_TRUE(cache.AddFile(Mail("a/2.imap"), 2, false));
  waves.Running = true;
  cache.FlushQueues();
  EXPECT_EQ(Counters("a\\"), "42/2 0/0");
  EXPECT_EQ(waves.Lines, (std::vector<std::string>{"stop", "wait"}));
  // The cache stays closed: nothing after the shutdown reaches the rows.
  EXPECT_TRUE(cache.OperationsSuspended());
  EXPECT_FALSE(cache.AddFile(Mail("a/3.imap"), 1, false));

  // A cache whose database level never opened has nothing to flush.
  TDirectoryCache idle;
  TWaveCalls idleCalls;
  idleCalls.Running = true;
  idle.SetWaves(std::make_unique<TRecordedWaves>(idleCalls));
  idle.FlushQueues();
  EXPECT_TRUE(idleCalls.Lines.empty());
}

GS_DIRCACHE_KINDS(DirCacheFacadeTest);

TEST(DirCacheExternalDirs, SuggestionsAndFilter) {
  std::vector<std::string> suggested = {"stale"};
  TDirectoryCache::SuggestExternalDirs(
      {"/x/Other/Example/User/", "/x/Other/Example/Two/", "/x/Else/d/u", "/u/", "top"}, suggested);
  EXPECT_EQ(suggested, (std::vector<std::string>{"/x/Else/", "/x/Other/"}));

  std::vector<std::string> paths = {"/x/Other/Example/User/", "/y/a/", "/x/OtherMail/b/", "/X/other/c/d"};
  TDirectoryCache::FilterUserPaths(paths, {"/x/Other", ""});
  EXPECT_EQ(paths, (std::vector<std::string>{"/y/a/", "/x/OtherMail/b/"}));
}

}  // namespace
}  // namespace gs
