// The waves' database side: the rescan schedule, the rows a counted folder
// and its sub-folders get, and the journal of waves with its CSV export.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Components/Lib/Numbers.h"
#include "accounts/dircache/DirectoryCacheScan.h"
#include "accounts/tests/DirCacheTestSupport.h"

namespace gs {
namespace {

// Each test gets its own cache and waves object over an empty set of tables. The waves object
// writes the rows, and the tests read most of them back through the fixture's separate query
// connection, so what they compare is what reached the database.
class DirCacheScheduleTest : public DirCacheTablesTest {
protected:
  void SetUp() override {
    DirCacheTablesTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so without this
    // check the lines below would run with no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // These folders must be on disk because InsertScheduleRow refuses a missing one. "outside"
    // exists too, so its refusal can only come from lying under no root.
    std::filesystem::create_directories(Mail("a/b"));
    std::filesystem::create_directories(tmp / "outside");
    ASSERT_TRUE(cache.DBCacheInit(false));
  }
  std::vector<std::string> Scheduled() {
    std::vector<TScheduledPath> list;
    EXPECT_TRUE(waves.GetScheduledPaths(list));
    std::vector<std::string> out;
    for (const TScheduledPath& p : list) out.push_back(p.Path);
    // Sorted so that the expectations don't depend on the order the rows are read in; the empty
    // path comes first.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<TDirectoryNode> Node(const std::string& name, int64_t size, int64_t count, bool skipped = false) {
    auto node = std::make_unique<TDirectoryNode>(name);
    node->OwnSize = size;
    node->OwnCount = count;
    // Marks a folder the wave passed over: UpdateList must keep its stored counters and ignore the
    // sizes given here.
    node->Flag = skipped;
    return node;
  }
  size_t RowCount() { return static_cast<size_t>(AnsiToInt(Scalar("SELECT COUNT(*) FROM DirectoryCache"))); }
  TWaveProgress Wave(int64_t start, const std::string& path) {
    TWaveProgress p;
    p.StartTimeStamp = start;
    p.Path = path;
    p.WaveSafeCount = 20;
    p.WaveSleep = 5;
    return p;
  }

  test::TDirCacheClockFake clock;
  // Declared before waves, which is built on it and so must be destroyed first.
  TDirectoryCache cache;
  TDiskCacheWaves waves{cache};
};

TEST_P(DirCacheScheduleTest, ScheduleKeepsEachExistingFolderUnderARootOnce) {
  EXPECT_FALSE(waves.InsertScheduleRow(Mail("missing/")));
  EXPECT_FALSE(waves.InsertScheduleRow(tmp / "outside/"));
  EXPECT_TRUE(waves.InsertScheduleRow(Mail("a/b")));
  EXPECT_TRUE(waves.InsertScheduleRow(Mail("a\\b\\")));  // the same folder
  EXPECT_TRUE(waves.InsertScheduleRow(""));               // every root
  // Both spellings of a/b end up as one row, with forward slashes and a closing slash.
  const std::vector<std::string> expected{"", Mail("a/b/")};
  EXPECT_EQ(Scheduled(), expected);

  // Deleted by their stored text or by the plain path.
  EXPECT_TRUE(waves.DeleteScheduledPaths({{Mail("a/b/"), ""}}));
  EXPECT_EQ(Scheduled(), std::vector<std::string>{""});
  std::vector<TScheduledPath> list;
  ASSERT_TRUE(waves.GetScheduledPaths(list));
  // The one entry left is the empty path, which must be deleted like any other and not taken for a
  // missing value.
  EXPECT_TRUE(waves.DeleteScheduledPaths(list));
  EXPECT_TRUE(Scheduled().empty());
}

TEST_P(DirCacheScheduleTest, ChildrenTotalsSumTheDirectSubfoldersRows) {
  AddRow(kMailRootId, "", "");
  AddRow(kMailRootId, "a\\", "a", 1, 1, 999, 99);  // stale totals
  AddRow(kMailRootId, "a\\b\\", "b", 10, 1);
  AddRow(kMailRootId, "a\\c\\", "c", 20, 2, 5, 1);
  AddRow(kMailRootId, "a\\c\\d\\", "d", 5, 1);
  AddRow(kMailRootId, "ab\\", "ab", 1000, 100);  // a neighbour, not a child
  TDirectoryNode a("a");
  ASSERT_TRUE(waves.RecalcChildrenTotals(*query, a, kMailRootId, ""));
  // Only b and c are added: sizes 10 + (20 + 5) = 35, counts 1 + (2 + 1) = 4. The row of d is
  // already inside c's children totals, so adding it again would give 40/5. The stale 999/99 is
  // replaced and a's own 1/1 stays.
  EXPECT_EQ(Counters("a\\"), "1/1 35/4");
  // A folder without sub-folders gets 0, not NULL.
  TDirectoryNode d("d");
  ASSERT_TRUE(waves.RecalcChildrenTotals(*query, d, kMailRootId, "a\\c\\"));
  EXPECT_EQ(Counters("a\\c\\d\\"), "5/1 0/0");
}

TEST_P(DirCacheScheduleTest, UpdateListAddsUpdatesAndRemovesMissingSubfolders) {
  AddRow(kMailRootId, "", "");
  AddRow(kMailRootId, "a\\", "a");
  AddRow(kMailRootId, "a\\old\\", "old", 7, 1);
  AddRow(kMailRootId, "a\\old\\deep\\", "deep", 3, 1);
  AddRow(kMailRootId, "a\\keep\\", "keep", 1, 1);
  AddRow(kMailRootId, "a\\skipped\\", "skipped", 40, 4);

  // Nothing listed and nothing to delete: no change.
  EXPECT_TRUE(waves.UpdateList(Mail("a/"), {}, false));
  // The six rows added above, the root's and a's included.
  EXPECT_EQ(RowCount(), 6u);

  std::vector<std::unique_ptr<TDirectoryNode>> list;
  list.push_back(Node("keep", 50, 5));
  list.push_back(Node("new", 60, 6));
  list.push_back(Node("skipped", 0, 0, true));  // passed over by a resumed wave
  // With delete-missing on, "old" goes because the list lacks it, and its whole subtree goes
  // along. "skipped" is listed, which saves its row although its node carries zeros.
  ASSERT_TRUE(waves.UpdateList(Mail("a/"), list, true));
  EXPECT_EQ(Counters("a\\keep\\"), "50/5 0/0");
  EXPECT_EQ(Counters("a\\new\\"), "60/6 0/0");
  EXPECT_EQ(Counters("a\\skipped\\"), "40/4 0/0");
  EXPECT_EQ(Counters("a\\old\\"), "<none>");
  EXPECT_EQ(Counters("a\\old\\deep\\"), "<none>");

  // An empty list with delete-missing takes every stored sub-folder.
  ASSERT_TRUE(waves.UpdateList(Mail("a/"), {}, true));
  // Only the root's row and a's own are left.
  EXPECT_EQ(RowCount(), 2u);
  EXPECT_EQ(Counters("a\\"), "0/0 0/0");
}

TEST_P(DirCacheScheduleTest, JournalActionsListAndCSV) {
  TWaveProgress p = Wave(1000, Mail(""));
  ASSERT_TRUE(waves.UpdateWaveJournal(&p, TDiskCacheWaves::jaStarted));
  p.TotalFiles = 12;
  p.TotalDirs = 3;
  p.Percentage = 333;
  p.LastPath = Mail("a=b/");  // stored encoded, read back decoded
  ASSERT_TRUE(waves.UpdateWaveJournal(&p, TDiskCacheWaves::jaProgress));
  TWaveProgress found;
  // Filled from the journal into an empty record; the wave started at 1000 is the only one so far
  // and has not ended.
  ASSERT_TRUE(waves.UpdateWaveJournal(&found, TDiskCacheWaves::jaFindUnfinished));
  EXPECT_EQ(found.Path, Mail(""));
  EXPECT_EQ(found.LastPath, Mail("a=b/"));
  EXPECT_EQ(found.TotalFiles, 12);
  EXPECT_EQ(found.Percentage, 333);

  // Four more waves, finished; then the first is forgotten as unfinished.
  for (int64_t start : {1001, 1002, 1003, 1004}) {
    TWaveProgress w = Wave(start, Mail("a/"));
    ASSERT_TRUE(waves.UpdateWaveJournal(&w, TDiskCacheWaves::jaStarted));
    w.Percentage = 1000;
    ASSERT_TRUE(waves.UpdateWaveJournal(&w, TDiskCacheWaves::jaEnded));
  }
  std::vector<TWaveProgress> list;
  ASSERT_TRUE(waves.GetJournalList(list, 2));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].StartTimeStamp, 1004);
  EXPECT_EQ(list[1].StartTimeStamp, 1003);
  // The test never sets an end time, so jaEnded must have supplied it.
  EXPECT_GT(list[0].EndTimeStamp, 0);

  // The export limits rows in each kind's own dialect, newest first.
  const auto lines = [](const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const std::string two = waves.GetJournalCSVfile(2);
  ASSERT_FALSE(two.empty());
  std::vector<std::string> rows = lines(two);
  // The header line and two waves.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].find("start_timestamp;"), std::string::npos);
  EXPECT_EQ(rows[1].rfind("1004;", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("1003;", 0), 0u) << rows[2];
  std::filesystem::remove(two);
  const std::string all = waves.GetJournalCSVfile(0);
  // A limit of 0 means no limit: the header and all five waves. The caller removes the exported
  // file.
  EXPECT_EQ(lines(all).size(), 6u);
  std::filesystem::remove(all);

  ASSERT_TRUE(waves.UpdateWaveJournal(nullptr, TDiskCacheWaves::jaForgetUnfinished));
  // With nothing unfinished left the search reports False.
  EXPECT_FALSE(waves.UpdateWaveJournal(&found, TDiskCacheWaves::jaFindUnfinished));
  list.clear();
  ASSERT_TRUE(waves.GetJournalList(list, 0));
  // Forgetting removed the row of wave 1000 itself; the four ended waves stay.
  EXPECT_EQ(list.size(), 4u);
}

// Firebird is not among the kinds here, unlike in GS_DIRCACHE_KINDS, so a pass says nothing about
// it.
INSTANTIATE_TEST_SUITE_P(Kinds, DirCacheScheduleTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
