// The disk level ("size.dat", "subdirs.dat", trees from disk) and the file
// operations and totals the rest of the server asks of the cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "accounts/dircache/DirectoryCacheWriteCache.h"
#include "accounts/tests/DirCacheTestSupport.h"

namespace gs {
namespace {

void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(DirCacheDisk, SizeFileValues) {
  test::TempDir tmp;
  const std::string folder = tmp / "f/";
  struct Case {
    std::string data;
    int64_t size, count;
  } const cases[] = {
      {"1000\r\n7\r\n", 1000, 7}, {"", 0, 0},           {"  42 \t\n -3\nignored", 42, -3},
      {"12abc\nx", 12, 0},        {"9999999999\n", 9999999999LL, 0}, {"\n5", 0, 5},
  };
  for (const Case& c : cases) {
    Write(folder + "size.dat", c.data);
    int64_t size = -1, count = -1;
    EXPECT_TRUE(TDirectoryCache::ReadSizeFile(folder, size, count));
    EXPECT_EQ(size, c.size) << c.data;
    EXPECT_EQ(count, c.count) << c.data;
  }
  int64_t size = -1, count = -1;
  EXPECT_TRUE(TDirectoryCache::ReadSizeFile(tmp / "missing/", size, count));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(count, 0);
}

TEST(DirCacheDisk, SubdirsFileLines) {
  test::TempDir tmp;
  static const char kData[] = "a\r\nb\nc\rd\0e \n\nf";
  Write(tmp / "f/subdirs.dat", std::string(kData, sizeof kData - 1));
  std::vector<std::string> names = {"stale"};
  EXPECT_TRUE(TDirectoryCache::ReadSubdirsFile(tmp / "f/", names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e ", "", "f"}));
}

// "n0" to "n<count-1>", one a line.
std::string Names(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "n" + std::to_string(i) + "\n";
  return out;
}

TEST(DirCacheDisk, SubdirsFileIsReadUpToTheEntryBound) {
  test::TempDir tmp;
  Write(tmp / "f/subdirs.dat", Names(kDiskTreeMaxEntries + 5));
  std::vector<std::string> names;
  EXPECT_TRUE(TDirectoryCache::ReadSubdirsFile(tmp / "f/", names));
  ASSERT_EQ(names.size(), kDiskTreeMaxEntries);
  EXPECT_EQ(names.back(), "n" + std::to_string(kDiskTreeMaxEntries - 1));
}

class DirCacheDiskTreeTest : public ::testing::Test {
protected:
  void SetUp() override {
    TDirCacheSettings s;
    s.MailRoot = tmp / "mail/";
    scope = std::make_unique<test::TDirCacheSettingsScope>(s);
  }
  std::string Mail(const std::string& rel) { return tmp / ("mail/" + rel); }
  test::TempDir tmp;
  std::unique_ptr<test::TDirCacheSettingsScope> scope;
};

// Values out of range in "size.dat" are clamped to what a counter holds,
// and the totals of a tree built from them stop there instead of
// overflowing.
TEST_F(DirCacheDiskTreeTest, ExtremeSizeFileValuesAreClamped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Write(Mail("x/size.dat"), "-9223372036854775808\n-99999999999999999999\n");
  Write(Mail("x/subdirs.dat"), "a\nb\n");
  Write(Mail("x/a/size.dat"), "9223372036854775807\n99999999999999999999\n");
  Write(Mail("x/b/size.dat"), "9223372036854775807\n1\n");
  int64_t size = 0, count = 0;
  TDirectoryCache::ReadSizeFile(Mail("x/"), size, count);
  EXPECT_EQ(size, -kMax);
  EXPECT_EQ(count, -kMax);
  TDirectoryCache::ReadSizeFile(Mail("x/a/"), size, count);
  EXPECT_EQ(count, kMax);
  TDirectoryNode node("x");
  EXPECT_TRUE(TDirectoryCache::BuildTreeFromDisk(node, Mail("x/")));
  EXPECT_EQ(node.ChildSize, kMax);
  EXPECT_EQ(node.CHildCount, kMax);
  EXPECT_EQ(node.OwnSize, -kMax);
  EXPECT_EQ(node.OwnCount, -kMax);
}

TEST_F(DirCacheDiskTreeTest, SubdirsFileInsideARootListingOutside) {
  // The names of "subdirs.dat" that could only lead back up or sideways
  // are skipped; a named folder that is missing still gets its node; a
  // folder named twice counts once.
  Write(Mail("d/subdirs.dat"), "Inbox\n\n.\n..\nx/y\nx\\y\nGone\nINBOX\nInbox\n");
  Write(Mail("d/size.dat"), "100\n3\n");
  Write(Mail("d/Inbox/size.dat"), "300\n4\n");
  std::filesystem::create_directories(Mail("d/NotListed"));
  TDirectoryNode node("d");
  EXPECT_TRUE(TDirectoryCache::BuildTreeFromDisk(node, Mail("d/")));
  ASSERT_EQ(node.SubDirs.size(), 2u);
  ASSERT_NE(node.FindChild("inbox"), nullptr);
  EXPECT_EQ(node.FindChild("inbox")->OwnSize, 300);
  ASSERT_NE(node.FindChild("gone"), nullptr);
  EXPECT_EQ(node.FindChild("gone")->OwnCount, 0);
  // Totals smaller than the children's: negative own counters, unclamped.
  EXPECT_EQ(node.ChildSize, 300);
  EXPECT_EQ(node.OwnSize, -200);
  EXPECT_EQ(node.OwnCount, -1);
  EXPECT_FALSE(node.Real);

  // Outside every root the file is ignored and the folder listed.
  Write(tmp / "out/subdirs.dat", "Named\n");
  std::filesystem::create_directories(tmp / "out/Listed/Deeper");
  std::filesystem::create_symlink(tmp / "out", tmp / "out/Loop");
  TDirectoryNode outside("out");
  EXPECT_TRUE(TDirectoryCache::BuildTreeFromDisk(outside, tmp / "out/"));
  ASSERT_EQ(outside.SubDirs.size(), 1u);
  ASSERT_NE(outside.FindChild("listed"), nullptr);
  EXPECT_NE(outside.FindChild("listed")->FindChild("deeper"), nullptr);
}

int32_t Depth(const TDirectoryNode& node) {
  int32_t depth = 0;
  for (const TDirectoryNode* n = &node; n->HasSubdirs(); n = n->SubDirs.begin()->second.get()) ++depth;
  return depth;
}

TEST_F(DirCacheDiskTreeTest, DeepAndLoopingTreesAreBounded) {
  std::string deep = Mail("deep/");
  for (int i = 0; i < kDiskTreeMaxDepth + 6; ++i) deep += "n/";
  std::filesystem::create_directories(deep);
  TDirectoryNode node("deep");
  EXPECT_TRUE(TDirectoryCache::BuildTreeFromDisk(node, Mail("deep/")));
  EXPECT_EQ(Depth(node), kDiskTreeMaxDepth);

  // "subdirs.dat" names a link back to its own folder: the walk ends.
  Write(Mail("d/subdirs.dat"), "Loop\n");
  std::filesystem::create_symlink(Mail("d"), Mail("d/Loop"));
  TDirectoryNode looped("d");
  EXPECT_TRUE(TDirectoryCache::BuildTreeFromDisk(looped, Mail("d/")));
  EXPECT_GT(Depth(looped), 1);
  EXPECT_LE(Depth(looped), kDiskTreeMaxDepth);
}

size_t Nodes(const TDirectoryNode& node) {
  size_t n = 0;
  for (const auto& [key, child] : node.SubDirs) n += 1 + Nodes(*child);
  return n;
}

TEST_F(DirCacheDiskTreeTest, AWideTreeStopsAtTheEntryBound) {
  // 400 names that all lead to one folder naming 400 more: 160,400 folders
  // to walk, from two files and the links. Named folders need not exist.
  Write(Mail("inner/subdirs.dat"), Names(400));
  Write(Mail("wide/subdirs.dat"), Names(400));
  for (int i = 0; i < 400; ++i)
    std::filesystem::create_directory_symlink(Mail("inner"), Mail("wide/n" + std::to_string(i)));
  TDirectoryNode node("wide");
  EXPECT_TRUE(TDirectoryCache::BuildTreeFromDisk(node, Mail("wide/")));
  EXPECT_EQ(Nodes(node), kDiskTreeMaxEntries);
}

// ---- operations on every kind ----------------------------------------------------------------

class DirCacheOpsTest : public DirCacheTablesTest {
protected:
  void SetUp() override {
    DirCacheTablesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* path : {"", "a\\", "a\\b\\", "a\\c\\"}) AddRow(kMailRootId, path, "");
    UseFlushingWriteCache(cache);
  }
  // What the cache answers after its write cache was flushed.
  std::string Stats(const std::string& rel, bool expect = true) {
    test::TDirCacheClockFake::Now() += 1001;
    int64_t size = -1, count = -1;
    EXPECT_EQ(cache.GetDirectoryStats(Mail(rel), size, count, true), expect) << rel;
    return std::to_string(size) + "/" + std::to_string(count);
  }
  test::TDirCacheClockFake clock;
  TDirectoryCache cache;
};

TEST_P(DirCacheOpsTest, FileChangesAndTotals) {
  EXPECT_TRUE(cache.AddFile(Mail("a/b/1.imap"), 100, false));
  EXPECT_TRUE(cache.AddFile(Mail("a/b/1.imap"), 0, true));  // same size again: nothing
  EXPECT_TRUE(cache.AddFile(Mail("a/b/2.imap"), 0, false));  // an empty file still counts
  EXPECT_TRUE(cache.AddFile(Mail("a/b/1.imap"), 20, true));  // replaced by a larger one
  EXPECT_EQ(Stats("a/b/"), "120/2");
  EXPECT_EQ(Counters("a\\"), "0/0 120/2");

  EXPECT_TRUE(cache.MoveFile(Mail("a/b/1.imap"), Mail("A/B/1.IMAP"), 120, false, 0));  // onto itself
  EXPECT_TRUE(cache.MoveFile(Mail("a/b/1.imap"), Mail("a/c/1.imap"), 120, false, 0));
  EXPECT_EQ(Stats("a/b/"), "0/1");
  EXPECT_EQ(Stats("a/c/"), "120/1");
  EXPECT_EQ(Stats("a/"), "120/2");

  EXPECT_FALSE(cache.MoveFiles({Mail("a/c/1.imap")}, Mail("a/b/"), {}));
  EXPECT_TRUE(cache.MoveFiles({Mail("a/c/1.imap"), Mail("a/b/2.imap"), Mail("A/C/3.imap")}, Mail("a/"),
                              {{"", 120}, {"", 0}, {"", 5}}));
  EXPECT_EQ(Stats("a/c/"), "0/0");  // its row says -5/-1: 3.imap was never counted there
  EXPECT_EQ(Counters("a\\c\\"), "-5/-1 0/0");
  EXPECT_EQ(Stats("a/b/"), "0/0");
  EXPECT_EQ(Counters("a\\"), "125/3 -5/-1");

  EXPECT_TRUE(cache.DeleteFile(Mail("a/1.imap"), 120));
  EXPECT_TRUE(cache.AddFolderDelta(Mail("a/b/"), 10, 1, false));  // ancestors only
  EXPECT_EQ(Counters("a\\b\\"), "0/0 0/0");
  EXPECT_EQ(Stats(""), "10/2");
}

TEST_P(DirCacheOpsTest, UnknownFoldersReadTheSizeFile) {
  Write(Mail("new/size.dat"), "2048\n3\n");
  EXPECT_EQ(Stats("new/"), "2048/3");
  EXPECT_EQ(Stats("none/"), "0/0");
  Write(Mail("bad/size.dat"), "-5\n-1\n");
  EXPECT_EQ(Stats("bad/"), "0/0");
  // A suspended cache answers nothing, not even from disk.
  cache.ManageSuspendStatus(true);
  EXPECT_EQ(Stats("new/", false), "0/0");
  EXPECT_FALSE(cache.AddFile(Mail("a/1.imap"), 1, false));
}

GS_DIRCACHE_KINDS(DirCacheOpsTest);

}  // namespace
}  // namespace gs
