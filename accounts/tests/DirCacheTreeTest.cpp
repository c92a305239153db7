// The directory cache's path rules, folder trees and memory level.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "accounts/dircache/DirectoryCacheTree.h"
#include "accounts/tests/DirCacheTestSupport.h"

namespace gs {
namespace {

class DirCachePathsTest : public ::testing::Test {
protected:
  static TDirCacheSettings Settings() {
    TDirCacheSettings s;
    s.MailRoot = "/srv/Mail/";
    s.ArchiveEnabled = true;
    s.ArchivePath = "/srv/archive";
    return s;
  }
  void SetUp() override { test::TDirCacheSettingsScope::SetExternal({{"/ext/one/", 11}, {"/srv/Mail/shared/", 12}}); }
  test::TDirCacheSettingsScope scope{Settings()};
};

TEST_F(DirCachePathsTest, NormalizeCachePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/a/b", "/a/b/"},
      {"\\a\\\\b\\", "/a/b/"},
      {"//srv//share///x", "//srv/share/x/"},  // a leading pair stays, runs inside collapse
      {"/a/./b/../c", "/a/c/"},
      {"/srv/Mail/../Mail/X/", "/srv/Mail/X/"},
      {"/a/b/..", "/a/"},
      {"/..", "/"},
      {"//srv/../x", "//x/"},
      {"a/../../x", "a/../../x/"},  // a relative path climbing above its start stays
      {"/a..b/", "/a..b/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeCachePath(in), out) << in;
}

TEST_F(DirCachePathsTest, AnalyzeFolderFindsRootBasePathAndName) {
  struct Case {
    const char* path;
    bool found;
    int32_t root;
    const char* base;
    const char* name;
  };
  const Case cases[] = {
      {"/srv/Mail/Example/Inbox/", true, kMailRootId, "Example\\", "Inbox"},
      {"\\srv\\Mail\\Example\\Inbox", true, kMailRootId, "Example\\", "Inbox"},
      {"/SRV/mail/", true, kMailRootId, "", ""},  // the root itself, any letter case
      {"/srv/Mail/../Mail/X/", true, kMailRootId, "", "X"},
      {"/srv/Mail//a///b/", true, kMailRootId, "a\\", "b"},
      {"/srv/Mail/shared/x/", true, kMailRootId, "shared\\", "x"},  // the mail root is tried first
      {"/srv/archive/2020/06/", true, kArchiveRootId, "2020\\", "06"},
      {"/ext/one/u/inbox/", true, 11, "u\\", "inbox"},
      {"/srv/Mailbox/x/", false, kNoRootId, "", ""},
      {"//srv/Mail/x/", false, kNoRootId, "", ""},  // a leading pair is another path
      {"", false, kNoRootId, "", ""},
  };
  for (const Case& c : cases) {
    std::string base = "junk", name = "junk";
    int32_t root = -1;
    EXPECT_EQ(TDirectoryCache::AnalyzeFolder(c.path, base, root, name), c.found) << c.path;
    EXPECT_EQ(root, c.root) << c.path;
    EXPECT_EQ(base, c.base) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  TDirCacheSettings noArchive = Settings();
  noArchive.ArchiveEnabled = false;
  SetDirCacheSettings(noArchive);
  std::string base, name;
  int32_t root = 0;
  EXPECT_FALSE(TDirectoryCache::AnalyzeFolder("/srv/archive/2020/", base, root, name));
}

// Roots shorter than a word, of a word and longer, matched with ASCII case
// ignored and no other byte taken for another.
TEST_F(DirCachePathsTest, FindRootIgnoresOnlyTheCaseOfLetters) {
  test::TDirCacheSettingsScope::SetExternal({{"/x/", 21}, {"/Ab@[/", 22}, {"/ext/on/", 23}, {"/ext/two/Q@/z{/", 24}});
  const std::tuple<const char*, int32_t, size_t> cases[] = {
      {"/X/a/", 21, 3},
      {"/xa/", kNoRootId, 0},
      {"/aB@[/z/", 22, 6},
      {"/ab@[z/", kNoRootId, 0},
      {"/ab`{/z/", kNoRootId, 0},
      {"/EXT/ON/", 23, 8},
      {"/ext/om/", kNoRootId, 0},
      {"/ext/two/q@/Z{/m/", 24, 15},
      {"/ext/two/q`/z{/m/", kNoRootId, 0},
      {"/ext/two/q@/z[/m/", kNoRootId, 0},
      {"/ext/two/q\xc0/z{/", kNoRootId, 0},
  };
  for (const auto& [path, id, length] : cases) {
    int32_t rootId = -1;
    size_t rootLength = 99;
    EXPECT_EQ(TDirectoryCache::FindRoot(path, rootId, rootLength), id != kNoRootId) << path;
    EXPECT_EQ(rootId, id) << path;
    EXPECT_EQ(rootLength, length) << path;
  }
}

TEST_F(DirCachePathsTest, ComposeFolderComposePathAndDepth) {
  EXPECT_EQ(TDirectoryCache::ComposeFolder("Example\\", kMailRootId, "Inbox"), "/srv/Mail/Example/Inbox");
  EXPECT_EQ(TDirectoryCache::ComposeFolder("", kMailRootId, ""), "/srv/Mail/");
  EXPECT_EQ(TDirectoryCache::ComposeFolder("", kArchiveRootId, "x"), "/srv/archive/x");
  EXPECT_EQ(TDirectoryCache::ComposeFolder("a\\", 11, "b"), "/ext/one/a/b");
  EXPECT_EQ(TDirectoryCache::ComposeFolder("a\\", 99, "b"), "a/b");
  EXPECT_EQ(TDirectoryNode::ComposePath("Example\\", "Inbox"), "example\\inbox\\");
  EXPECT_EQ(TDirectoryNode::ComposePath("A\\", ""), "a\\");
  EXPECT_EQ(TDirectoryNode::ComposePath("", ""), "");
  EXPECT_EQ(TDirectoryCache::GetDepth("a\\b\\"), 2);
  EXPECT_EQ(TDirectoryCache::GetDepth(""), 0);
}

TEST_F(DirCachePathsTest, StoredNamesAreRepaired) {
  struct Case {
    const char* searchPath;
    const char* stored;
    const char* aligned;
    const char* filled;
  };
  const Case cases[] = {
      {"a\\old  \\", "old", "old  ", "old"},  // blanks the column dropped come back
      {"a\\old\\", "old  ", "old", "old  "},  // surplus ones go
      {"a\\b\\", "", "", "b"},                // an empty name is the path's last
      {"\\", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string aligned = c.stored, filled = c.stored;
    AlignTrailingSpaces(c.searchPath, aligned);
    FillMissingDirName(c.searchPath, filled);
    EXPECT_EQ(aligned, c.aligned) << c.searchPath;
    EXPECT_EQ(filled, c.filled) << c.searchPath;
  }
}

// ---- trees -------------------------------------------------------------------------------

TEST_F(DirCachePathsTest, NodeNamesFromAbsolutePaths) {
  EXPECT_EQ(TDirectoryNode("Inbox").Name, "Inbox");
  EXPECT_EQ(TDirectoryNode("/srv/Mail/Example/Inbox/").Name, "Inbox");
  EXPECT_EQ(TDirectoryNode("/srv/Mail/").Name, "");
  EXPECT_EQ(TDirectoryNode("/outside/of/roots/").Name, "roots");
}

TEST(DirCacheTree, AddAndGetChildNodeWalkRelativePaths) {
  TDirectoryNode root("");
  EXPECT_TRUE(root.Add("A\\X\\", "X", 10, 1, 0, 0, 3));
  EXPECT_TRUE(root.Add("x\\", "x", 20, 2, 0, 0, 1));
  EXPECT_FALSE(root.Add("a", "a", 1, 1, 1, 1, 0));  // no "\": nothing to reach

  // A parent made on the way is not Real and has no counters.
  TDirectoryNode* a = root.FindChild("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name, "A");
  EXPECT_FALSE(a->Real);
  EXPECT_EQ(a->OwnSize, 0);
  TDirectoryNode* ax = root.GetChildNode("a\\x\\", "x");
  ASSERT_NE(ax, nullptr);
  EXPECT_TRUE(ax->Real);
  EXPECT_EQ(ax->OwnSize, 10);
  EXPECT_EQ(ax->FolderFlags, 3);

  // The last step looks the target up by the name given, not by the path.
  EXPECT_EQ(root.GetChildNode("a\\", "x"), root.FindChild("x"));
  EXPECT_EQ(root.GetChildNode("", "x"), nullptr);
  EXPECT_EQ(root.GetChildNode("a", "x"), nullptr);
  EXPECT_EQ(root.GetChildNode("a\\missing\\", "missing"), nullptr);
  EXPECT_EQ(root.GetChildNode(".\\", "."), &root);

  // An existing target keeps its values.
  EXPECT_TRUE(root.Add("a\\x\\", "x", 99, 9, 9, 9, 0));
  EXPECT_EQ(ax->OwnSize, 10);
  EXPECT_TRUE(root.HasSubdirs());
  EXPECT_FALSE(ax->HasSubdirs());
  EXPECT_TRUE(root.NodeExist("A"));
}

TEST(DirCacheTree, TreeBaseNodeTakesItsRowAlways) {
  TDirectoryTree tree("Example\\", kMailRootId, "Inbox");
  EXPECT_EQ(tree.RefCount.load(), 1);
  EXPECT_TRUE(tree.Add("", "INBOX", 5, 1, 7, 2, 1));
  EXPECT_TRUE(tree.Add("", "inbox", 6, 2, 8, 3, 3));  // overwritten, unlike a child
  EXPECT_EQ(tree.GetNode("", "Inbox"), tree.BaseNode.get());
  EXPECT_TRUE(tree.BaseNode->Real);
  EXPECT_EQ(tree.BaseNode->OwnSize, 6);
  EXPECT_EQ(tree.BaseNode->CHildCount, 3);
  EXPECT_EQ(tree.BaseNode->FolderFlags, 3);
  EXPECT_TRUE(tree.Add("Sub\\", "Sub", 1, 1, 0, 0, 0));
  EXPECT_EQ(tree.GetNode("sub\\", "sub"), tree.BaseNode->FindChild("sub"));
  EXPECT_EQ(tree.GetNode("", "Other"), nullptr);
  EXPECT_EQ(tree.ConvertToString(), "1\r\nexample\\inbox\\\r\nexample\\inbox\\sub\\\r\n");
  EXPECT_EQ(tree.FindLowerPath("sub/"), tree.BaseNode->FindChild("Sub"));
  EXPECT_EQ(tree.FindLowerPath(""), tree.BaseNode.get());

  std::unique_ptr<TDirectoryNode> copy = tree.BaseNode->Duplicate();
  EXPECT_EQ(copy->Name, "Inbox");
  EXPECT_TRUE(copy->Real);
  EXPECT_EQ(copy->ChildSize, 8);
  EXPECT_FALSE(copy->HasSubdirs());
}

// The index of a tree is built by the first lookup; threads that ask a
// fresh tree at once all get their answers from the finished index.
TEST(DirCacheTree, FreshTreeAskedFromManyThreads) {
  TDirectoryTree tree("", kMailRootId, "A");
  for (int i = 0; i < 200; ++i) tree.Add("F" + std::to_string(i) + "\\", "F" + std::to_string(i), 0, 0, 0, 0, i + 1);
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&tree, &right, t] {
      for (int i = t; i < 200; i += 3) {
        int32_t flags = 0;
        bool subfolders = true;
        if (tree.FolderInfo("f" + std::to_string(i) + "/", flags, subfolders) && flags == i + 1 && !subfolders) ++right;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int expected = 0;
  for (int t = 0; t < 8; ++t) expected += (200 - t + 2) / 3;
  EXPECT_EQ(right.load(), expected);
}

TEST(DirCacheTree, ReleaseFreesWithTheLastReference) {
  auto* tree = new TDirectoryTree("", kMailRootId, "");
  TDirectoryTree* other = tree;
  TDirectoryCache::RetainDirectoryTree(tree);
  TDirectoryCache::ReleaseDirectoryTree(other);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(tree->RefCount.load(), 1);
  TDirectoryCache::ReleaseDirectoryTree(tree);  // freed here (the leak check would tell)
  EXPECT_EQ(tree, nullptr);
  TDirectoryCache::ReleaseDirectoryTree(tree);  // nil is ignored
}

TEST(DirCacheTree, DetectWrapperAsksTheImapStore) {
  TDirectoryNode node("x");
  node.DetectWrapper("/srv/Mail/x/");
  EXPECT_EQ(node.FolderFlags, 0);  // nobody to ask: unknown
  static std::vector<std::string> asked;
  asked.clear();
  const TWrapperFolderTest previous = SetWrapperFolderTest([](const std::string& path) {
    asked.push_back(path);
    return path == "/srv/Mail/w/";
  });
  node.DetectWrapper("/srv/Mail/w/");
  EXPECT_EQ(node.FolderFlags, kFolderWrapperKnown | kFolderIsWrapper);
  node.DetectWrapper("/srv/Mail/x/");
  EXPECT_EQ(node.FolderFlags, kFolderWrapperKnown);
  SetWrapperFolderTest(previous);
  EXPECT_EQ(asked, (std::vector<std::string>{"/srv/Mail/w/", "/srv/Mail/x/"}));
}

// ---- memory level ------------------------------------------------------------------------------

class DirCacheMemoryTest : public DirCachePathsTest {
protected:
  // A tree of /srv/Mail/A/ holding B, B/C and C's sub-folder D.
  static TDirectoryTreeRef TreeOfA() {
    TDirectoryTreeRef tree(new TDirectoryTree("", kMailRootId, "A"));
    tree->Add("", "A", 0, 0, 0, 0, 1);
    tree->Add("B\\", "B", 0, 0, 0, 0, 1);
    tree->Add("B\\C\\", "C", 0, 0, 0, 0, 3);
    tree->Add("B\\C\\D\\", "D", 0, 0, 0, 0, 1);
    return tree;
  }
  int64_t& now = test::TDirCacheClockFake::Now();
  test::TDirCacheClockFake clock;
};

TEST_F(DirCacheMemoryTest, EntriesLiveOneMinute) {
  TMemoryCache cache;
  TDirectoryTreeRef tree = TreeOfA();
  cache.SetItem("/srv/Mail/A", tree.Get());
  EXPECT_EQ(tree->RefCount.load(), 2);
  now += kMemoryCacheLifetimeMs - 1;
  {
    TDirectoryTreeRef got = cache.GetItem("/SRV/mail/a/");
    EXPECT_EQ(got.Get(), tree.Get());
    EXPECT_EQ(tree->RefCount.load(), 3);
  }
  now += 1;  // stored exactly one minute ago: expired, and dropped
  EXPECT_FALSE(cache.GetItem("/srv/Mail/A/"));
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(tree->RefCount.load(), 1);
}

TEST_F(DirCacheMemoryTest, GetItemPurgesExpiredEntriesOnceAMinute) {
  TMemoryCache cache;
  TDirectoryTreeRef a = TreeOfA(), b = TreeOfA();
  cache.SetItem("/srv/Mail/A/", a.Get());
  now += 30000;
  cache.SetItem("/srv/Mail/B/", b.Get());
  now += 30001;  // A is expired, B is not; the last purge was at creation
  EXPECT_FALSE(cache.GetItem("/srv/Mail/none/"));
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(a->RefCount.load(), 1);
  EXPECT_TRUE(cache.GetItem("/srv/Mail/B/"));
  // Storing again replaces the entry and gives the old tree back.
  cache.SetItem("/srv/Mail/B/", a.Get());
  EXPECT_EQ(b->RefCount.load(), 1);
  cache.PurgeItems(true);
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(a->RefCount.load(), 1);
}

TEST_F(DirCacheMemoryTest, GetFolderInfoWalksUpToACachedAncestor) {
  TMemoryCache cache;
  TDirectoryTreeRef tree = TreeOfA();
  cache.SetItem("/srv/Mail/A/", tree.Get());
  struct Case {
    const char* path;
    bool answered, exists;
    int32_t flags;
    bool subfolders;
  };
  const Case cases[] = {
      {"/srv/Mail/A/B/C/", true, true, 3, true},  // relative path B\C\ below A
      {"/srv/mail/a/b/c/d", true, true, 1, false},
      {"/srv/Mail/A/", true, true, 1, true},
      {"/srv/Mail/A/B/zz/", true, false, 0, false},  // in no node of the tree
      {"/srv/Mail/", false, false, -1, false},       // above the tree: nothing answers
      {"/srv/Mail/Other/", false, false, -1, false},
      {"/outside/A/", false, false, -1, false},
  };
  for (const Case& c : cases) {
    bool exists = false, subfolders = false;
    int32_t flags = -1;
    EXPECT_EQ(cache.GetFolderInfo(c.path, exists, flags, subfolders), c.answered) << c.path;
    EXPECT_EQ(exists, c.exists) << c.path;
    EXPECT_EQ(flags, c.flags) << c.path;
    EXPECT_EQ(subfolders, c.subfolders) << c.path;
  }
  // The nearest stored folder answers: a tree of the root without A's
  // folders does not hide A's tree.
  TDirectoryTreeRef rootTree(new TDirectoryTree("", kMailRootId, ""));
  cache.SetItem("/srv/Mail/", rootTree.Get());
  bool exists = false, subfolders = false;
  int32_t flags = 0;
  EXPECT_TRUE(cache.GetFolderInfo("/srv/Mail/A/B/", exists, flags, subfolders));
  EXPECT_TRUE(exists);
  EXPECT_TRUE(cache.GetFolderInfo("/srv/Mail/Other/", exists, flags, subfolders));
  EXPECT_FALSE(exists);
  // An expired tree answers nothing.
  now += kMemoryCacheLifetimeMs;
  EXPECT_FALSE(cache.GetFolderInfo("/srv/Mail/A/B/", exists, flags, subfolders));
}

// A path asked as it is answers as its normalised, lower-cased key does:
// letters next to "A".."Z", bytes above 127, and "//", "/./", "/../" and "\"
// at every offset of the first words of the path.
TEST_F(DirCacheMemoryTest, GetFolderInfoAnswersAsTheKeyDoes) {
  TMemoryCache cache;
  TDirectoryTreeRef tree(new TDirectoryTree("", kMailRootId, "A"));
  tree->Add("", "A", 0, 0, 0, 0, 1);
  tree->Add("Bcd\\", "Bcd", 0, 0, 0, 0, 1);
  tree->Add("Bcd\\E\\", "E", 0, 0, 0, 0, 5);
  tree->Add("X@[`{Z\\", "X@[`{Z", 0, 0, 0, 0, 6);
  tree->Add("\xC1\xDA\\", "\xC1\xDA", 0, 0, 0, 0, 7);
  tree->Add("v1.2..3\\", "v1.2..3", 0, 0, 0, 0, 8);
  cache.SetItem("/srv/Mail/A/", tree.Get());
  std::string longer;  // a path longer than the key buffer on the stack
  for (int i = 0; i < 300; ++i) longer += "./";
  const std::pair<std::string, int32_t> cases[] = {
      {"/srv/Mail/A/Bcd/E/", 5},
      {"/SRV/MAIL/A/BCD/E/", 5},
      {"/srv/Mail/A/x@[`{z/", 6},
      {"/srv/Mail/A/X@[`{Z/", 6},
      {"/srv/Mail/A/x`{`{z/", 0},  // "@[" lower-cased by mistake would find this
      {"/srv/Mail/A/\xC1\xDA/", 7},
      {"/srv/Mail/A/\xE1\xFA/", 0},
      {"/srv/Mail/A/V1.2..3/", 8},
      {"/srv/Mail/A/Bcd//E/", 5},
      {"/srv/Mail/A/Bcd/E//", 5},
      {"/srv/Mail/A//Bcd/E/", 5},
      {"/srv/Mail//A/Bcd/E/", 5},
      {"/srv/Mail/A/Bcd/./E/", 5},
      {"/srv/Mail/A/./Bcd/E/", 5},
      {"/srv/Mail/A/Bcd/../Bcd/E/", 5},
      {"/srv/Mail/A/Bcd/E/../../X@[`{Z/", 6},
      {"/srv/Mail/A/Bcd\\E/", 5},
      {"/srv/Mail\\A/Bcd/E/", 5},
      {"/srv/Mail/A/Bcd/E", 5},
      {"/srv/Mail/A/" + longer + "Bcd/E/", 5},
  };
  for (const auto& [path, flags] : cases) {
    bool exists = false, subfolders = false, keyExists = false, keySubfolders = false;
    int32_t got = -1, keyGot = -1;
    ASSERT_TRUE(cache.GetFolderInfo(path, exists, got, subfolders)) << path;
    ASSERT_TRUE(cache.GetFolderInfo(TMemoryCache::Key(path), keyExists, keyGot, keySubfolders)) << path;
    EXPECT_EQ(exists, flags != 0) << path;
    EXPECT_EQ(got, flags) << path;
    EXPECT_EQ(keyExists, exists) << path;
    EXPECT_EQ(keyGot, got) << path;
    EXPECT_EQ(keySubfolders, subfolders) << path;
  }
}

TEST_F(DirCacheMemoryTest, InvalidateDropsTheFolderAndItsAncestors) {
  TMemoryCache cache;
  TDirectoryTreeRef tree = TreeOfA();
  for (const char* path : {"/srv/Mail/A/B/", "/srv/Mail/A/", "/srv/Mail/", "/srv/", "/", "/srv/Mail/A/B/C/"})
    cache.SetItem(path, tree.Get());
  cache.Invalidate("/srv/Mail/A/B");
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_TRUE(cache.GetItem("/srv/mail/a/b/c/"));
  EXPECT_EQ(tree->RefCount.load(), 2);
}

}  // namespace
}  // namespace gs
