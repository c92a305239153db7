// The database level of the directory cache: the path encoding of the rows,
// subtrees, counter deltas up the ancestors (at once and through the write
// cache) and the statements that met a locked database.
#include <gtest/gtest.h>

#include "accounts/tests/DirCacheTestSupport.h"
#include "db/FBLSimple.h"
#include "db/sqlitedb.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

// ---- encoding and keys (no database) --------------------------------------------------

TEST(DirCacheEncoding, PathsNeedingItAreQuotedPrintable) {
  // Escapes use two lower-case hex digits. The equals sign has to be escaped because it introduces
  // an escape, while backslash, underscore, blank and bracket pass through, so an ordinary path is
  // stored unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"Inbox=Old", "Inbox=3dOld"},
      {"parent\\inbox=old\\", "parent\\inbox=3dold\\"},
      {"plain\\a_b c]\\", "plain\\a_b c]\\"},  // nothing to escape: stored as it is
      {"caf\xE9", "caf=e9"},
      {"why?", "why=3f"},
      {"tab\there", "tab=09here"},
      {"", ""},
  };
  // Both directions are checked on the same pair, so a change to the encoder alone that would make
  // stored rows unreadable fails here.
  for (const auto& [plain, stored] : cases) {
    EXPECT_EQ(EncodeDBPath(plain), stored) << plain;
    EXPECT_EQ(DecodeDBPath(stored), plain) << stored;
  }
  EXPECT_EQ(DecodeDBPath("a=3db \r\n"), "a=b");  // decoded values are trimmed
  // Without an escape in it the value comes back untouched, outer blanks included; the trimming
  // above applies to a value that really was decoded.
  EXPECT_EQ(DecodeDBPath("  kept as stored "), "  kept as stored ");
  EXPECT_FALSE(PathNeedsEncoding("a\\b_c\\"));
  EXPECT_TRUE(PathNeedsEncoding("\x7F\x80"));
}

TEST(DirCacheKeys, AncestorListsAndCommonBases) {
  // Without a builder the result is a text key: the ancestors from the root down, URL-encoded,
  // each followed by an ampersand. The root is the empty path, so it shows up as the leading
  // ampersand. The folder a\b\c itself is not in its own list.
  EXPECT_EQ(TDirectoryCache::BuildAncestorList(nullptr, "a\\b\\", "c", false, false, ""), "&a%5c&a%5cb%5c&");
  // A folder directly below the root still has one ancestor, the empty root path, so the key is a
  // lone ampersand and stays distinct from the empty key of a root.
  EXPECT_EQ(TDirectoryCache::BuildAncestorList(nullptr, "", "a", false, false, ""), "&");
  EXPECT_EQ(TDirectoryCache::BuildAncestorList(nullptr, "", "", false, false, ""), "");  // a root has none
  // The path is lower-cased before it is escaped, so two spellings of the same folder share one
  // key.
  EXPECT_EQ(TDirectoryCache::BuildAncestorList(nullptr, "A B\\", "c", false, false, ""), "&a%20b%5c&");
  // Only ancestors longer than the limit path.
  EXPECT_EQ(TDirectoryCache::BuildAncestorList(nullptr, "a\\b\\", "c", false, true, "a\\"), "a%5cb%5c&");
  // With a builder the ancestors become bound values and the pattern gets one placeholder for each
  // of them. The root is bound as an empty string, which makes three values for two path levels.
  TDBQueryBuilder builder;
  TDirectoryCache::BuildAncestorList(&builder, "A=\\b\\", "c", true, false, "");
  ASSERT_EQ(builder.GetVarList().size(), 3u);
  EXPECT_EQ(builder.GetVarList()[0].Str, "");
  EXPECT_EQ(builder.GetVarList()[1].Str, "a=3d\\");  // lower-cased, then encoded as stored
  EXPECT_EQ(builder.GetVarList()[2].Str, "a=3d\\b\\");
  EXPECT_EQ(builder.GetQueryPattern(), "%s,%s,%s");

  struct Case {
    const char *base1, *name1, *base2, *name2, *common;
    bool shared;
  };
  // What is compared is the chain of ancestors, without regard to case. An empty common path is
  // ambiguous: it means the root when the flag is true and nothing at all when it is false, so
  // callers have to look at the flag.
  const Case cases[] = {
      {"a\\", "b", "A\\", "c", "a\\", true},
      {"a\\b\\", "x", "a\\c\\", "y", "a\\", true},
      {"", "b", "", "c", "", true},  // only the root in common
      {"x\\", "b", "y\\", "c", "", true},
      {"", "", "a\\", "c", "", false},  // a root folder
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a call that forgets to set the flag fails
    // the check below.
    bool shared = !c.shared;
    EXPECT_EQ(TDirectoryCache::CommonBasePath(c.base1, c.name1, c.base2, c.name2, shared), c.common) << c.base1;
    EXPECT_EQ(shared, c.shared) << c.base1;
  }
}

// ---- file-level changes through the write cache ------------------------------------------

class TDeltaRecorder : public IDirCacheDeltaSink {
public:
  void AddItem(int64_t sizeDelta, int64_t countDelta, int32_t rootId, const std::string& key, bool own,
               bool localOnly) override {
    Items.push_back(std::to_string(rootId) + ";" + key + (own ? " own " : " children ") + std::to_string(sizeDelta) +
                    " " + std::to_string(countDelta) + (localOnly ? " local" : ""));
  }
  // Adds one only when both flags are false, so a forced flush or one from the pipe would leave
  // the count at zero and fail the tests that expect one.
  void ProcessWriteCache(bool force, bool fromPipe) override { Flushes += !force && !fromPipe; }
  std::vector<std::string> Items;
  int Flushes = 0;
};

// Runs the cache against a recorder instead of tables. Paths below /m/ belong to root 1 and paths
// below /ext/ to root 11; anything else lies under no root.
class DirCacheFilesTest : public ::testing::Test {
protected:
  static TDirCacheSettings Settings() {
    TDirCacheSettings s;
    s.MailRoot = "/m/";
    return s;
  }
  void SetUp() override {
    test::TDirCacheSettingsScope::SetExternal({{"/ext/", 11}});
    auto owned = std::make_unique<TDeltaRecorder>();
    // The raw pointer is taken before ownership moves into the cache. It is valid only as long as
    // the cache keeps this sink.
    recorder = owned.get();
    cache.SetWriteCache(std::move(owned));
  }
  static std::vector<TDirCacheFileInfo> Files(std::initializer_list<TDirCacheFileInfo> files) { return files; }

  // Declared before the cache, so the settings are in force when the cache is constructed and
  // until it is destroyed.
  test::TDirCacheSettingsScope scope{Settings()};
  TDirectoryCache cache;
  TDeltaRecorder* recorder = nullptr;
};

// A change to files is split in two: an own delta for the folder that holds them and a children
// delta for its list of ancestors.
TEST_F(DirCacheFilesTest, DeltasOfEachChange) {
  struct Case {
    const char* what;
    const char* source;
    const char* destination;
    TDirCacheFilesOperation kind;
    std::vector<TDirCacheFileInfo> files;
    std::vector<std::string> items;
  };
  // Moving 100 bytes over an existing file of 40 shows the sums. The source loses 100 and one
  // file; the destination gains 100 - 40 = 60 and no file, since one replaces the other. The
  // shared ancestors see -100 + 60 = -40 and one file less. For a replacing add, the size is the
  // growth and the count stays 0.
  const std::vector<Case> cases = {
      {"add", "/m/a/b/c/", "", dfoAdd, Files({{"f", 1000}}),
       {"1;a\\b\\c\\ own 1000 1", "1;&a%5c&a%5cb%5c& children 1000 1"}},
      {"add a replacement that grew", "/m/a/", "", dfoAdd, Files({{"f", 300, true}}),
       {"1;a\\ own 300 0", "1;& children 300 0"}},
      {"remove", "/m/a/", "", dfoRemove, Files({{"f", 100}, {"g", 200}}),
       {"1;a\\ own -300 -2", "1;& children -300 -2"}},
      // The shared ancestors (the root, a\) see nothing of a move below them.
      {"move between siblings", "/m/a/b/", "/m/a/c/", dfoMove, Files({{"f", 100}}),
       {"1;a\\b\\ own -100 -1", "1;a\\c\\ own 100 1"}},
      {"move onto a smaller file", "/m/a/b/", "/m/a/c/", dfoMove, Files({{"f", 100, true, 40}}),
       {"1;&a%5c& children -40 -1", "1;a\\b\\ own -100 -1", "1;a\\c\\ own 60 0"}},
      {"move to another root", "/m/a/", "/ext/x/", dfoMove, Files({{"f", 5}}),
       {"1;a\\ own -5 -1", "1;& children -5 -1", "11;x\\ own 5 1", "11;& children 5 1"}},
      {"move in from outside", "/elsewhere/", "/m/a/", dfoMove, Files({{"f", 5}}),
       {"1;a\\ own 5 1", "1;& children 5 1"}},
      {"move out", "/m/a/", "/elsewhere/", dfoMove, Files({{"f", 5}}), {"1;a\\ own -5 -1", "1;& children -5 -1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder lives as long as the fixture, so what the previous case left has to go first.
    recorder->Items.clear();
    recorder->Flushes = 0;
    EXPECT_TRUE(cache.DBFilesUpdateOperation(c.source, &c.files, c.destination, c.kind, nullptr, true));
    EXPECT_EQ(recorder->Items, c.items);
    EXPECT_EQ(recorder->Flushes, 1);
  }
}

TEST_F(DirCacheFilesTest, IgnoredChangesAndFolderDeltas) {
  // Ignoring a change counts as success: the calls return true, yet they record nothing and ask
  // for no flush.
  const std::vector<TDirCacheFileInfo> files = {{"f", 100}};
  // The destination differs in case and lacks the final slash, but still names the source folder.
  // Without that comparison the move would be booked as two deltas.
  EXPECT_TRUE(cache.DBFilesUpdateOperation("/m/a/", &files, "/m/A", dfoMove, nullptr, true));  // onto itself
  EXPECT_TRUE(cache.DBFilesUpdateOperation("/elsewhere/", &files, "", dfoAdd, nullptr, true));
  EXPECT_TRUE(cache.DBFilesUpdateOperation("/elsewhere/", &files, "/other/", dfoMove, nullptr, true));
  // This folder lies below the mail root and is left out of the totals all the same.
  EXPECT_TRUE(cache.DBFilesUpdateOperation("/m/~webmail/~upload/x/", &files, "", dfoAdd, nullptr, true));
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(recorder->Items.empty()) << recorder->Items.front();
  EXPECT_EQ(recorder->Flushes, 0);

  // The node carries the amounts in its own counters. They go to the ancestors of /m/a/b/ as
  // children totals, and the folder's own row gets no delta.
  TDirectoryNode delta("x");
  delta.OwnSize = 50;
  delta.OwnCount = 2;
  EXPECT_TRUE(cache.DBFilesUpdateOperation("/m/a/b/", nullptr, "", dfoFolderDelta, &delta, false));
  EXPECT_EQ(recorder->Items, (std::vector<std::string>{"1;&a%5c& children 50 2"}));

  TDirectoryCache withoutWriteCache;
  // With neither a write cache nor a query to work on, the delta cannot be booked, and the caller
  // learns it from the result.
  EXPECT_FALSE(withoutWriteCache.DBFilesUpdateOperation("/m/a/", &files, "", dfoAdd, nullptr, true));
}

// No statement is run here. The native error is set by hand and the failures are handed straight
// to the handler.
TEST_F(DirCacheFilesTest, FailedStatementQueueIsBounded) {
  TDBConnection connection("", dbtDefault);
  connection.SetConnectionString("a.db;;;;7;3");
  TDBQuery query;
  query.Connection = &connection;
  query.LastNativeError = SQLITE_BUSY;  // as the driver reports a locked database
  TDBQueryBuilder statement;
  statement.Append("UPDATE DirectoryCache SET ownsize=ownsize+(%s) WHERE root_id=%s", {int64_t{1000}, 1});
  test::TErrorLogCapture errors;
  // Up to the limit a locked statement is queued without a word in the log; the call after the
  // loop is the first one over it.
  for (size_t i = 0; i < kDirCacheFailedSQLLimit; ++i) cache.HandleSQLFailure(statement, query, "locked", false);
  EXPECT_EQ(cache.FailedSQLCount(), kDirCacheFailedSQLLimit);
  EXPECT_TRUE(errors.Lines().empty());
  cache.HandleSQLFailure(statement, query, "locked", false);
  EXPECT_EQ(cache.FailedSQLCount(), kDirCacheFailedSQLLimit);
  ASSERT_EQ(errors.Lines().size(), 1u);  // dropped, and logged with its deltas
  // The values are filled into the logged text, so the size of the lost delta, 1000 here, can be
  // read from the log.
  EXPECT_EQ(errors.Lines()[0],
            "Directory cache statement dropped, totals drift until the next wave: locked UPDATE DirectoryCache SET "
            "ownsize=ownsize+(1000) WHERE root_id=1");
}

// ---- rows and subtrees on every kind ------------------------------------------------------

class DirCacheDBTest : public DirCacheTablesTest {
protected:
  // The search paths the statement selects, in its order.
  std::vector<std::string> Selected(const TDBQueryBuilder& builder) {
    std::vector<std::string> paths;
    std::string err;
    // EXPECT is needed here because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(builder.ProcessQuery(*query, err, true, nullptr, false, true)) << err;
    for (; !query->Eof(); query->Next()) paths.push_back(DecodeDBPath(query->FieldUTF8ByName("search_path")));
    query->Close();
    return paths;
  }
};

// The name column keeps its case and the search path is lower-cased; both are encoded. Lookups
// take the plain path and hand back decoded names.
TEST_P(DirCacheDBTest, InboxEqualsOldIsStoredEncodedAndReadBack) {
  AddRow(kMailRootId, "parent\\", "Parent");
  AddRow(kMailRootId, "parent\\inbox=old\\", "Inbox=Old", 700, 7);
  EXPECT_EQ(Scalar("SELECT dirname FROM DirectoryCache WHERE depth=2"), "Inbox=3dOld");
  EXPECT_EQ(Scalar("SELECT search_path FROM DirectoryCache WHERE depth=2"), "parent\\inbox=3dold\\");
  TDirectoryCache cache;
  TDirectoryNode node("scratch");
  ASSERT_TRUE(cache.GetDirectoryRow(Mail("Parent/Inbox=Old/"), &node));
  EXPECT_EQ(node.OwnSize, 700);
  EXPECT_EQ(node.OwnCount, 7);
  TDirectoryTreeRef tree;
  ASSERT_TRUE(cache.GetTree(nullptr, Mail("Parent/"), tree, 0));
  // Keys inside a tree are relative to its base folder and already decoded, so "parent\" is not
  // part of them.
  const TDirectoryNode* child = tree->GetNode("inbox=old\\", "inbox=old");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Name, "Inbox=Old");
  // The text form starts with the root id and then lists full search paths, unlike the relative
  // keys used by GetNode.
  EXPECT_EQ(tree->ConvertToString(), "1\r\nparent\\\r\nparent\\inbox=old\\\r\n");
}

TEST_P(DirCacheDBTest, SubtreesSelectTheFolderAndWhatLiesBelow) {
  ASSERT_TRUE(Bound("INSERT INTO DirectoryCacheRoots(root_id,root_path) values(11, %s)", {"/ext/"}));
  for (const char* path : {"", "a\\", "a\\b\\", "a\\b\\c\\", "ab\\", "a_b\\", "axb\\", "axb\\c\\", "a%\\", "a%\\d\\"})
    AddRow(kMailRootId, path, std::string(LastPathName(path)));
  AddRow(11, "a\\", "a");
  struct Case {
    const char* base;
    const char* name;
    int32_t depth;
    bool excludeSelf;
    std::vector<std::string> rows;
  };
  // Depth 0 means no limit and depth 1 the folder plus its direct sub-folders. For a, depth 1
  // therefore leaves out a\b\c\, and excluding the folder itself leaves just a\b\.
  const Case cases[] = {
      {"", "a", 0, false, {"a\\", "a\\b\\", "a\\b\\c\\"}},
      {"", "a", 1, false, {"a\\", "a\\b\\"}},
      {"", "a", 1, true, {"a\\b\\"}},  // the direct sub-folders
      {"", "a", 0, true, {"a\\b\\", "a\\b\\c\\"}},
      {"", "a_b", 0, false, {"a_b\\"}},  // wildcards in the path match themselves only
      {"", "a%", 0, false, {"a%\\", "a%\\d\\"}},
      {"a\\", "b", 0, false, {"a\\b\\", "a\\b\\c\\"}},
      {"", "", 1, false, {"", "a%\\", "a\\", "a_b\\", "ab\\", "axb\\"}},  // the root: its whole root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + c.name + " " + std::to_string(c.depth) + (c.excludeSelf ? " exclude" : ""));
    TDBQueryBuilder builder;
    builder.Append("SELECT search_path FROM DirectoryCache WHERE ");
    std::string searchPath;
    TDirectoryCache::AppendSubtreeCondition(builder, kMailRootId, c.base, c.name, c.depth, searchPath, c.excludeSelf,
                                            Kind());
    builder.Append(" ORDER BY search_path");
    EXPECT_EQ(searchPath, TDirectoryNode::ComposePath(c.base, c.name));
    std::vector<std::string> rows = Selected(builder), expected = c.rows;
    // Databases may collate backslash, percent and underscore differently, so both lists are
    // sorted by byte value before they are compared.
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
    // A range of the indexed pair on SQLite, a prefix LIKE elsewhere.
    if (!searchPath.empty()) {
      EXPECT_NE(builder.GetQueryPattern().find(Kind() == dbtSQLite ? "search_path<" : "search_path LIKE"),
                std::string::npos);
    }
  }
}

TEST_P(DirCacheDBTest, TreesAndRowsFromTheTables) {
  // The totals add up from the bottom: c holds 30/3, b 20/2 over children of 30/3, a 10/1 over
  // 50/5, and the root 1/1 over 60/6.
  AddRow(kMailRootId, "", "", 1, 1, 60, 6);
  AddRow(kMailRootId, "a\\", "A", 10, 1, 50, 5, 1);
  AddRow(kMailRootId, "a\\b\\", "B", 20, 2, 30, 3, 3);
  AddRow(kMailRootId, "a\\b\\c\\", "", 30, 3);  // a name the column lost: taken from the path
  TDirectoryCache cache;
  TDirectoryTreeRef tree;
  ASSERT_TRUE(cache.GetTree(nullptr, Mail("A/"), tree, 0));
  EXPECT_TRUE(tree->BaseNode->Real);
  EXPECT_EQ(tree->BaseNode->Name, "A");
  EXPECT_EQ(tree->BaseNode->CHildCount, 5);
  const TDirectoryNode* b = tree->GetNode("b\\", "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Name, "B");
  EXPECT_EQ(b->FolderFlags, 3);
  const TDirectoryNode* c = tree->GetNode("b\\c\\", "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name, "c");
  EXPECT_EQ(c->OwnSize, 30);
  ASSERT_TRUE(cache.GetTree(nullptr, Mail("A/"), tree, 1));  // the folder and one level
  EXPECT_NE(tree->GetNode("b\\", "b"), nullptr);
  EXPECT_EQ(tree->GetNode("b\\c\\", "c"), nullptr);
  // A folder without its own row: a tree whose base is not Real.
  ASSERT_TRUE(cache.GetTree(nullptr, Mail("A/x/"), tree, 0));
  EXPECT_FALSE(tree->BaseNode->Real);
  // A path under no root fails and also empties the reference, so the tree of the call before
  // cannot be mistaken for an answer.
  EXPECT_FALSE(cache.GetTree(nullptr, "/outside/", tree, 0));
  EXPECT_FALSE(tree);

  TDirectoryNode node("scratch");
  EXPECT_TRUE(cache.GetDirectoryRow(Mail(""), &node));  // the root folder's own row
  EXPECT_EQ(node.ChildSize, 60);
  // With a null node the call merely answers whether the row exists.
  EXPECT_TRUE(cache.GetDirectoryRow("a\\", kMailRootId, "b", nullptr));
  EXPECT_FALSE(cache.GetDirectoryRow(Mail("A/x/"), &node));
  EXPECT_FALSE(cache.GetDirectoryRow("/outside/", &node));
}

TEST_P(DirCacheDBTest, CounterDeltasReachTheFolderAndEveryAncestor) {
  for (const char* path : {"", "a\\", "a\\b\\", "a\\b\\c\\", "x\\"}) AddRow(kMailRootId, path, "");
  TDirectoryCache cache;
  // The count comes before the size in this call, while AddItem takes the size first and Counters
  // prints size/count. Mixing them up would book 1000 files of one byte.
  EXPECT_TRUE(cache.InternalUpdateDirStats(query.get(), 1, 1000, kMailRootId, "a\\b\\", "c", "test", false, "", true));
  EXPECT_EQ(Counters("a\\b\\c\\"), "1000/1 0/0");
  for (const char* ancestor : {"", "a\\", "a\\b\\"}) EXPECT_EQ(Counters(ancestor), "0/0 1000/1") << ancestor;
  EXPECT_EQ(Counters("x\\"), "0/0 0/0");
  // Children totals only, and only below the limit path.
  EXPECT_TRUE(cache.InternalUpdateDirStats(query.get(), -1, -400, kMailRootId, "a\\b\\", "c", "test", true, "a\\", false));
  EXPECT_EQ(Counters("a\\b\\c\\"), "1000/1 0/0");
  EXPECT_EQ(Counters("a\\b\\"), "0/0 600/0");
  EXPECT_EQ(Counters("a\\"), "0/0 1000/1");
  // A delta of zero is a success that leaves the counters as they are.
  EXPECT_TRUE(cache.InternalUpdateDirStats(query.get(), 0, 0, kMailRootId, "a\\", "b", "test", false, "", true));
  EXPECT_EQ(Counters("a\\b\\"), "0/0 600/0");
}

TEST_P(DirCacheDBTest, DuplicateKeysAreExpectedOtherFailuresLogged) {
  TDirectoryCache cache;
  // In mode 0 the duplicate key stays quiet and the bad statement gives the first line. In mode 1
  // both are logged, one line and then two.
  for (uint8_t mode : {0, 1}) {
    TDirCacheSettings s = DirCacheSettings();
    s.DirectoryCacheLogMode = mode;
    SetDirCacheSettings(s);
    test::TErrorLogCapture errors;
    // The root's row is already in the table, so this insert is bound to hit the unique key.
    EXPECT_FALSE(cache.ExecuteStatement("INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)",
                                        {kMailRootId, kMailRootLabel}, *query, true));
    EXPECT_TRUE(TDirectoryCache::IsDuplicateKeyError(*query));
    EXPECT_FALSE(TDirectoryCache::IsDatabaseLockedError(*query));
    EXPECT_EQ(errors.Lines().size(), mode == 1 ? 1u : 0u);
    EXPECT_FALSE(cache.ExecuteStatement("UPDATE NoSuchTable SET x=%s", {1}, *query, true));
    EXPECT_FALSE(TDirectoryCache::IsDuplicateKeyError(*query));
    EXPECT_EQ(errors.Lines().size(), mode == 1 ? 2u : 1u);
    // Neither failure is queued: repeating a duplicate insert or a broken statement would fail
    // again, unlike one that met a lock.
    EXPECT_EQ(cache.FailedSQLCount(), 0u);
  }
}

GS_DIRCACHE_KINDS(DirCacheDBTest);

// ---- a locked database ----------------------------------------------------------------------

// A second connection holds a write lock and the cache's statement gives
// up after a short wait.
class DirCacheLockedTest : public DirCacheDBTest {
protected:
  // Makes the query give up on a lock quickly.
  void ShortLockWait(TDBQuery& q) {
    // The wait is set on the connection of this query, so the statement expected to fail has to
    // run on the same one. PostgreSQL reads the bare 100 as milliseconds; InnoDB counts in whole
    // seconds, and 1 is its smallest value.
    switch (Kind()) {
      case dbtSQLite: static_cast<TSQLiteDatabase&>(*q.Connection->ConnectionInstance).SetTimeout(50); break;
      case dbtPostgre: test::RunSQL(q, "SET lock_timeout = 100"); break;
      case dbtFireBird: static_cast<TFireBirdDatabase&>(*q.Connection->ConnectionInstance).SetLockTimeout(1); break;
      default: test::RunSQL(q, "SET SESSION innodb_lock_wait_timeout = 1"); break;
    }
  }
  // A second connection that locks the cache's rows until Release.
  void Lock() {
    // A transaction does not block its own connection, hence the separate one. Where locks are
    // taken by row, root 1 must already have a row, or the update locks nothing; add rows before
    // calling this.
    blocker = test::OpenConnection(text);
    blockerQuery = test::NewQuery(*blocker);
    ASSERT_TRUE(blockerQuery->BeginTransaction());
    test::RunSQL(*blockerQuery, "UPDATE DirectoryCache SET flags=0 WHERE root_id=1");
  }
  void Release() {
    ASSERT_TRUE(blockerQuery->Commit());
    // The query refers to the connection and has to go before it.
    blockerQuery.reset();
    blocker.reset();
  }
  std::unique_ptr<TDBConnection> blocker;
  // Declared after the connection, so it is destroyed first even when a test ends before Release.
  std::unique_ptr<TDBQuery> blockerQuery;
};

TEST_P(DirCacheLockedTest, LockedStatementsAreReplayedAMinuteLater) {
  test::TDirCacheClockFake clock;
  // A reference into the fake clock: adding to it moves the time the cache sees, with no real
  // waiting.
  int64_t& now = test::TDirCacheClockFake::Now();
  AddRow(kMailRootId, "a\\", "a");
  TDirectoryCache cache;
  ShortLockWait(*query);
  const char* update = "UPDATE DirectoryCache SET ownsize=ownsize+(%s) WHERE root_id=%s AND search_path=%s";
  // A fatal failure inside Lock only leaves Lock. This wrapper ends the test too, which would
  // otherwise go on without a lock.
  ASSERT_NO_FATAL_FAILURE(Lock());
  {
    test::TErrorLogCapture errors;
    EXPECT_FALSE(cache.ExecuteStatement(update, {100, kMailRootId, "a\\"}, *query, true));
    EXPECT_TRUE(TDirectoryCache::IsDatabaseLockedError(*query));
    EXPECT_TRUE(errors.Lines().empty());  // expected, and quiet in log mode 0
  }
  EXPECT_EQ(cache.FailedSQLCount(), 1u);
  ASSERT_NO_FATAL_FAILURE(Release());
  // Within the minute the next statement runs alone.
  EXPECT_TRUE(cache.ExecuteStatement(update, {1, kMailRootId, "a\\"}, *query, true));
  EXPECT_EQ(cache.FailedSQLCount(), 1u);
  EXPECT_EQ(Counters("a\\"), "1/0 0/0");
  // One millisecond past the interval makes the queue due. The next statement then brings the
  // replay along, and the counter reads 1 + 10 + 100 = 111.
  now += kDirCacheReplayIntervalMs + 1;
  EXPECT_TRUE(cache.ExecuteStatement(update, {10, kMailRootId, "a\\"}, *query, true));
  EXPECT_EQ(cache.FailedSQLCount(), 0u);
  EXPECT_EQ(Counters("a\\"), "111/0 0/0");

  // A forced replay runs at once, on a pooled query in a transaction; one
  // that fails for another reason is dropped and logged with its text.
  ASSERT_NO_FATAL_FAILURE(Lock());
  EXPECT_FALSE(cache.ExecuteStatement(update, {1000, kMailRootId, "a\\"}, *query, true));
  TDBQueryBuilder broken;
  // The table does not exist, so this statement fails on replay for a reason that waiting cannot
  // cure.
  broken.Append("UPDATE NoSuchTable SET x=%s", {5});
  cache.HandleSQLFailure(broken, *query, "locked", true);  // the query still reports the lock
  EXPECT_EQ(cache.FailedSQLCount(), 2u);
  ASSERT_NO_FATAL_FAILURE(Release());
  test::TErrorLogCapture errors;
  cache.ProcessFailedSQL(nullptr, true);
  EXPECT_EQ(cache.FailedSQLCount(), 0u);
  // 111 + 1000 = 1111: the failure of the broken statement does not take the good one down with
  // it.
  EXPECT_EQ(Counters("a\\"), "1111/0 0/0");
  ASSERT_EQ(errors.Lines().size(), 1u);
  EXPECT_NE(errors.Lines()[0].find("UPDATE NoSuchTable SET x=5"), std::string::npos) << errors.Lines()[0];
}

// Runs the tests declared under this fixture's name; those of the base fixture are not repeated,
// although the class inherits from it.
GS_DIRCACHE_KINDS(DirCacheLockedTest);

}  // namespace
}  // namespace gs
