// Folder-level changes: rows added, deleted, moved and marked, with the
// totals of the ancestors moved along.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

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
  // From here on every write to DirectoryCache of the given events fails;
  // reads still work.
  void RefuseWrites(const std::vector<std::string>& events = {"INSERT", "UPDATE", "DELETE"}) {
    // Firebird changes no table that another connection has prepared.
    cache.ClearConnections();
    Reconnect();
    std::vector<std::string> statements;
    switch (Kind()) {
      case dbtSQLite:
      case dbtMySQL:
        // One trigger for each event.
        for (const std::string& event : events)
          statements.push_back(
              std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event + " ON DirectoryCache " +
              (Kind() == dbtSQLite ? "BEGIN SELECT RAISE(ABORT, 'refused'); END"
                                   : "FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'"));
        break;
      case dbtPostgre:
        statements = {
            "CREATE OR REPLACE FUNCTION refuse_write() RETURNS trigger AS "
            "'BEGIN RAISE EXCEPTION ''refused''; END' LANGUAGE plpgsql",
            "CREATE TRIGGER refuse_write BEFORE " + Joined(events) +
                " ON DirectoryCache FOR EACH ROW EXECUTE PROCEDURE refuse_write()"};
        break;
      case dbtFireBird:
        statements = {"CREATE TRIGGER refuse_write FOR DirectoryCache ACTIVE BEFORE " + Joined(events) +
                      " AS DECLARE VARIABLE x INTEGER; BEGIN x = 1 / 0; END"};
        break;
      default:
        FAIL() << "no trigger for this kind";
    }
    for (const std::string& sql : statements) ASSERT_NO_THROW(test::RunSQL(*query, sql)) << sql;
  }
  static std::string Joined(const std::vector<std::string>& events) {
    std::string text;
    for (const std::string& event : events) text += (text.empty() ? "" : " OR ") + event;
    return text;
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
  EXPECT_TRUE(errors.Lines().empty()) << errors.Lines().front();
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
  EXPECT_FALSE(cache.DBUpdateOperation(tmp / "elsewhere/", "", TDirectoryCache::dopDelete, nullptr));
  // A copy needs a destination under a root.
  EXPECT_FALSE(cache.DBUpdateOperation(Mail("a/"), tmp / "elsewhere/", TDirectoryCache::dopCopyTree, nullptr));
  EXPECT_FALSE(cache.DBUpdateOperation(Mail("a/"), tmp / "elsewhere/", TDirectoryCache::dopCopyOwn, nullptr));
}

// Every folder change, each on folders that have rows.
struct TFolderChange {
  uint8_t Operation;
  const char *Source, *Dest;
};
constexpr TFolderChange kEveryChange[] = {
    {TDirectoryCache::dopAdd, "a/new/", ""},         {TDirectoryCache::dopCopyOwn, "a/c/", "a/b/"},
    {TDirectoryCache::dopCopyTree, "a/b/", "a/e/"},  {TDirectoryCache::dopMove, "a/b/", "a/c/b/"},
    {TDirectoryCache::dopDelete, "a/b/", ""},        {TDirectoryCache::dopMarkWrapper, "a/c/", ""},
    {TDirectoryCache::dopUnmarkWrapper, "a/c/", ""},
};

TEST_P(DirCacheFoldersTest, ChangesThatCannotBeWrittenReportFailure) {
  Tree();
  const std::vector<std::string> before = Rows();
  auto change = [&](const TFolderChange& c) {
    return cache.DBUpdateOperation(Mail(c.Source), *c.Dest ? Mail(c.Dest) : "", c.Operation, nullptr);
  };
  test::TErrorLogCapture errors;
  // No query to be had: the database cannot be reached.
  const TDirCacheSettings reachable = DirCacheSettings();
  TDirCacheSettings unreachable = reachable;
  { std::ofstream blocker(tmp / "file"); }  // a file where the database's folder would be
  unreachable.DirectoryCacheConnectionString = tmp / "file/x.db;;;;7;3";
  SetDirCacheSettings(unreachable);
  for (const TFolderChange& c : kEveryChange) EXPECT_FALSE(change(c)) << int(c.Operation);
  EXPECT_FALSE(cache.CopyDirectory(Mail("a/b/"), Mail("a/c/b/"), true, true));
  SetDirCacheSettings(reachable);

  // Every statement fails: each change, and the copies and the move of the
  // facade, say so.
  RefuseWrites();
  for (const TFolderChange& c : kEveryChange) EXPECT_FALSE(change(c)) << int(c.Operation);
  EXPECT_FALSE(cache.CopyDirectory(Mail("a/b/"), Mail("a/c/b/"), true, true));
  EXPECT_FALSE(cache.CopyDirectory(Mail("a/b/"), Mail("a/e/"), true, false));
  EXPECT_FALSE(cache.CopyDirectory(Mail("a/c/"), Mail("a/b/"), false, false));
  EXPECT_FALSE(cache.SetDirectoryWrapper(Mail("a/c/"), true, false));
  EXPECT_FALSE(cache.DeleteDirectory(Mail("a/b/")));
  EXPECT_EQ(Rows(), before);
}

// The error log throws at its first line, part way through whatever
// wrote it; later lines are taken.
class TThrowingErrorLog {
public:
  TThrowingErrorLog() {
    Lines() = 0;
    ErrorLogCallback = [](const char*) -> bool {
      if (Lines()++ == 0) throw std::runtime_error("error log broke");
      return true;
    };
  }
  ~TThrowingErrorLog() { ErrorLogCallback = nullptr; }
  static int& Lines() {
    static int lines = 0;
    return lines;
  }
};

TEST_P(DirCacheFoldersTest, AnExceptionPartWayRollsTheMoveBack) {
  Tree();
  // The move renames a\b\d\ first, then meets the row in its way at
  // a\c\b\: a duplicate, which log mode 1 writes to the error log.
  AddRow(kMailRootId, "a\\c\\b\\", "b");
  const std::vector<std::string> before = Rows();
  TDirCacheSettings s = DirCacheSettings();
  s.DirectoryCacheLogMode = 1;
  SetDirCacheSettings(s);
  TThrowingErrorLog log;
  EXPECT_FALSE(cache.DBUpdateOperation(Mail("a/b/"), Mail("a/c/b/"), TDirectoryCache::dopMove, nullptr));
  EXPECT_GE(TThrowingErrorLog::Lines(), 2);  // the duplicate, then the exception
  EXPECT_EQ(Rows(), before);
}

// A move, copy or delete is kept whole: when one of its statements fails,
// rows and totals stay as they were.
TEST_P(DirCacheFoldersTest, AFailedStatementRollsTheWholeChangeBack) {
  Tree();
  // The move renames a\b\d\ first, then its top row meets the row in its
  // way at a\c\b\ (a duplicate key).
  AddRow(kMailRootId, "a\\c\\b\\", "b");
  std::vector<std::string> before = Rows();
  EXPECT_FALSE(cache.DBUpdateOperation(Mail("a/b/"), Mail("a/c/b/"), TDirectoryCache::dopMove, nullptr));
  EXPECT_EQ(Rows(), before);
  EXPECT_FALSE(cache.CopyDirectory(Mail("a/b/"), Mail("a/c/b/"), true, true));
  EXPECT_EQ(Rows(), before);
  // Rows written or removed, then the ancestors' totals refused.
  RefuseWrites({"UPDATE"});
  before = Rows();
  EXPECT_FALSE(cache.DBUpdateOperation(Mail("a/b/"), Mail("a/e/"), TDirectoryCache::dopCopyTree, nullptr));
  EXPECT_EQ(Rows(), before);
  EXPECT_FALSE(cache.DBUpdateOperation(Mail("a/c/"), Mail("a/f/"), TDirectoryCache::dopCopyOwn, nullptr));
  EXPECT_EQ(Rows(), before);
  EXPECT_FALSE(cache.DeleteDirectory(Mail("a/b/")));
  EXPECT_EQ(Rows(), before);
}

TEST_P(DirCacheFoldersTest, CopiesOfOwnCountersAndOfWholeFolders) {
  Tree();
  // Own counters onto a stored folder: its own grow, and its ancestors'.
  EXPECT_TRUE(cache.CopyDirectory(Mail("a/c/"), Mail("a/b/"), false, false));
  EXPECT_EQ(Counters("a\\b\\"), "110/2 400/4");
  EXPECT_EQ(Counters("a\\"), "0/0 520/7");
  // Onto a folder without a row: a new row, counted into its ancestors.
  EXPECT_TRUE(cache.CopyDirectory(Mail("a/c/"), Mail("a/e/"), false, false));
  EXPECT_EQ(Counters("a\\e\\"), "10/1 0/0");
  EXPECT_EQ(Counters(""), "0/0 530/8");
  // The whole folder into another root: every row below it comes along
  // with its totals, and the new ancestors gain them.
  EXPECT_TRUE(cache.CopyDirectory(Mail("a/b/"), tmp / "ext/B2/", true, false));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1: 0 0/0 530/8", "1:a\\ 1 0/0 530/8", "1:a\\b\\ 2 110/2 400/4",
                                              "1:a\\b\\d\\ 3 400/4 0/0", "1:a\\c\\ 2 10/1 0/0",
                                              "1:a\\e\\ 2 10/1 0/0", "11: 0 0/0 510/6", "11:b2\\ 1 110/2 400/4",
                                              "11:b2\\d\\ 2 400/4 0/0"}));
  EXPECT_EQ(Scalar("SELECT dirname FROM DirectoryCache WHERE root_id=11 AND depth=1"), "B2");
  // A copy to a folder under no root is nothing the cache keeps.
  EXPECT_TRUE(cache.CopyDirectory(Mail("a/"), tmp / "elsewhere/", true, false));
  // A source without a row copies no rows; its "size.dat" still counts
  // for the destination's ancestors.
  std::filesystem::create_directories(Mail("new"));
  std::ofstream(Mail("new/size.dat")) << "70\n7\n";
  EXPECT_FALSE(cache.DBUpdateOperation(Mail("new/"), Mail("a/c/new/"), TDirectoryCache::dopCopyTree, nullptr));
  EXPECT_EQ(Counters("a\\c\\"), "10/1 70/7");
  EXPECT_EQ(Counters("a\\c\\new\\"), "<none>");
}

TEST_P(DirCacheFoldersTest, StoringATreeAddsOnlyMissingFolders) {
  Tree();
  TDirectoryTree tree("a\\", kMailRootId, "b");
  tree.BaseNode->OwnSize = 1;
  tree.BaseNode->ChildSize = 16;
  TDirectoryNode& d = tree.BaseNode->AddPlain("d");
  d.OwnSize = 9;
  TDirectoryNode& fresh = tree.BaseNode->AddPlain("Fresh");
  fresh.OwnSize = 7;
  fresh.OwnCount = 1;
  fresh.AddPlain("Deeper").OwnCount = 2;
  test::TErrorLogCapture errors;
  EXPECT_TRUE(cache.StoreDirectoryTree(nullptr, tree, true));
  EXPECT_TRUE(errors.Lines().empty()) << errors.Lines().front();
  EXPECT_EQ(Counters("a\\b\\"), "100/1 400/4");
  EXPECT_EQ(Counters("a\\b\\d\\"), "400/4 0/0");
  EXPECT_EQ(Counters("a\\b\\fresh\\"), "7/1 0/0");
  EXPECT_EQ(Counters("a\\b\\fresh\\deeper\\"), "0/2 0/0");
  EXPECT_EQ(Scalar("SELECT depth FROM DirectoryCache WHERE dirname='Deeper'"), "4");

  // A folder's own counters, and its flags when given.
  TDBQuery* q = cache.GetQuery();
  ASSERT_NE(q, nullptr);
  TDirectoryNode update("C");
  update.OwnSize = 77;
  update.OwnCount = 7;
  EXPECT_TRUE(cache.InternalUpdateDirectory(*q, update, kMailRootId, "a\\"));
  EXPECT_EQ(Counters("a\\c\\"), "77/7 0/0");
  EXPECT_EQ(Scalar("SELECT flags FROM DirectoryCache WHERE dirname='c'"), "0");
  update.FolderFlags = kFolderWrapperKnown | kFolderIsWrapper;
  EXPECT_TRUE(cache.InternalUpdateDirectory(*q, update, kMailRootId, "a\\"));
  EXPECT_EQ(Scalar("SELECT flags FROM DirectoryCache WHERE dirname='c'"), "3");
  cache.CloseQuery(q);
}

GS_DIRCACHE_KINDS(DirCacheFoldersTest);

}  // namespace
}  // namespace gs
