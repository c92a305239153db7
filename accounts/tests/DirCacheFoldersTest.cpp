// Folder-level changes: rows added, deleted, moved and marked, with the
// totals of the ancestors moved along.
#include <gtest/gtest.h>

#include "accounts/tests/DirCacheTestSupport.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

class DirCacheFoldersTest : public DirCacheTablesTest {
protected:
  void SetUp() override {
    DirCacheTablesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Numbered (11) and given its roots row by the opening.
    test::TDirCacheSettingsScope::SetExternal({{tmp / "ext/", 0}});
    ASSERT_TRUE(cache.DBCacheInit(false));
    ASSERT_EQ(test::TDirCacheSettingsScope::ExternalIds(), std::vector<int32_t>{11});
  }
  // Every row as "root:path depth own/count children/count", in path order.
  std::vector<std::string> Rows() {
    test::RunSQL(*query,
                 "SELECT root_id, search_path, depth, ownsize, owncount, childrensize, childrencount FROM "
                 "DirectoryCache ORDER BY root_id, search_path",
                 true);
    std::vector<std::string> rows;
    for (; !query->Eof(); query->Next())
      rows.push_back(query->FieldUTF8ByIndex(0) + ":" + DecodeDBPath(query->FieldUTF8ByIndex(1)) + " " +
                     query->FieldUTF8ByIndex(2) + " " + query->FieldUTF8ByIndex(3) + "/" + query->FieldUTF8ByIndex(4) +
                     " " + query->FieldUTF8ByIndex(5) + "/" + query->FieldUTF8ByIndex(6));
    query->Close();
    return rows;
  }
  // A small mail tree: a\b\ holds 500 bytes in 5 files (400/4 in a\b\d\).
  void Tree() {
    AddRow(kMailRootId, "", "", 0, 0, 510, 6);
    AddRow(kMailRootId, "a\\", "a", 0, 0, 510, 6);
    AddRow(kMailRootId, "a\\b\\", "b", 100, 1, 400, 4);
    AddRow(kMailRootId, "a\\b\\d\\", "d", 400, 4);
    AddRow(kMailRootId, "a\\c\\", "c", 10, 1);
    AddRow(11, "", "", 0, 0, 0, 0);
  }
  TDirectoryCache cache;
};

TEST_P(DirCacheFoldersTest, AddingARowAndAddingItAgain) {
  test::TErrorLogCapture errors;
  EXPECT_TRUE(cache.AddDirectory(Mail("a/"), 0));
  EXPECT_TRUE(cache.AddDirectory(Mail("a/New/"), kFolderWrapperKnown));
  EXPECT_EQ(Scalar("SELECT flags FROM DirectoryCache WHERE depth=2"), "1");
  AddRow(kMailRootId, "a\\old\\", "Old", 5, 5, 7, 7);
  // A duplicate key becomes an update of the own counters; the children
  // totals start again at 0. Nothing is logged.
  TDirectoryNode counters("Old");
  counters.OwnSize = 40;
  counters.OwnCount = 2;
  EXPECT_TRUE(cache.DBUpdateOperation(Mail("a/Old/"), "", TDirectoryCache::dopAdd, &counters));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:a\\ 1 0/0 0/0", "1:a\\new\\ 2 0/0 0/0", "1:a\\old\\ 2 40/2 0/0"}));
  EXPECT_TRUE(errors.Lines.empty()) << errors.Lines.front();
  // Outside every root nothing is stored.
  EXPECT_FALSE(cache.AddDirectory(tmp / "elsewhere/", 0));
}

TEST_P(DirCacheFoldersTest, DeletingTakesTheTotalsFromEveryAncestor) {
  Tree();
  EXPECT_TRUE(cache.DeleteDirectory(Mail("a/b/")));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1: 0 0/0 10/1", "1:a\\ 1 0/0 10/1", "1:a\\c\\ 2 10/1 0/0",
                                              "11: 0 0/0 0/0"}));
  EXPECT_TRUE(cache.DeleteDirectory(Mail("unknown/")));  // no row: nothing to do
  // The root folder takes every row of its root, and no other.
  EXPECT_TRUE(cache.DeleteDirectory(Mail("")));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"11: 0 0/0 0/0"}));
}

TEST_P(DirCacheFoldersTest, MovingWithinARootAndToAnother) {
  Tree();
  EXPECT_TRUE(cache.CopyDirectory(Mail("a/b/"), Mail("a/c/b/"), true, true));
  // The root and a\ keep their totals; a\c\ gains the moved folder's.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1: 0 0/0 510/6", "1:a\\ 1 0/0 510/6", "1:a\\c\\ 2 10/1 500/5",
                                              "1:a\\c\\b\\ 3 100/1 400/4", "1:a\\c\\b\\d\\ 4 400/4 0/0",
                                              "11: 0 0/0 0/0"}));
  EXPECT_TRUE(cache.CopyDirectory(Mail("a/c/b/"), tmp / "ext/b/", true, true));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1: 0 0/0 10/1", "1:a\\ 1 0/0 10/1", "1:a\\c\\ 2 10/1 0/0",
                                              "11: 0 0/0 500/5", "11:b\\ 1 100/1 400/4", "11:b\\d\\ 2 400/4 0/0"}));
  // Out of every root: the rows go, and the totals with them.
  EXPECT_TRUE(cache.CopyDirectory(tmp / "ext/b/", tmp / "elsewhere/b/", true, true));
  EXPECT_EQ(Rows().back(), "11: 0 0/0 0/0");
}

TEST_P(DirCacheFoldersTest, WrapperMarksAndFailures) {
  AddRow(kMailRootId, "a\\", "a");
  EXPECT_TRUE(cache.SetDirectoryWrapper(Mail("a/"), true, true));
  EXPECT_EQ(Scalar("SELECT flags FROM DirectoryCache"), "3");
  EXPECT_TRUE(cache.SetDirectoryWrapper(Mail("a/"), false, false));
  EXPECT_EQ(Scalar("SELECT flags FROM DirectoryCache"), "1");
  EXPECT_TRUE(cache.SetDirectoryWrapper(Mail("none/"), true, false));  // no row: nothing to mark
  // Copies are not handled by this level yet: reported, not pretended.
  EXPECT_FALSE(cache.DBUpdateOperation(Mail("a/"), Mail("b/"), TDirectoryCache::dopCopyTree, nullptr));
  EXPECT_FALSE(cache.DBUpdateOperation(tmp / "elsewhere/", "", TDirectoryCache::dopDelete, nullptr));
}

GS_DIRCACHE_KINDS(DirCacheFoldersTest);

}  // namespace
}  // namespace gs
