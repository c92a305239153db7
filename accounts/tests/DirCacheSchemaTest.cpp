// The directory cache's tables on every kind of database: creation, the
// upgrades from older layouts, the copy to another database and the
// one-time opening by a process with the roots table.
#include <gtest/gtest.h>

#include "accounts/tests/DirCacheTestSupport.h"
#include "db/DBMainUnit.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

constexpr const char* kTables[] = {"DirectoryCacheRoots", "DirectoryCache", "DirectoryCacheSchedule",
                                   "DirectoryCacheJournal", "AccountCacheJournals"};

class DirCacheSchemaTest : public DirCacheKindTest {
protected:
  bool HasTable(const std::string& table) { return Runs("SELECT * FROM " + table + " WHERE 1=0"); }
  bool HasColumn(const std::string& table, const std::string& column) {
    return Runs("SELECT " + column + " FROM " + table + " WHERE 1=0");
  }
  // Whether a 400-character path fits the schedule's column whole.
  bool PathColumnsWide() {
    const std::string path(400, 'p');
    if (!Bound("INSERT INTO DirectoryCacheSchedule (full_path) VALUES (%s)", {path})) return false;
    const bool whole = Scalar("SELECT full_path FROM DirectoryCacheSchedule") == path;
    test::RunSQL(*query, "DELETE FROM DirectoryCacheSchedule");
    return whole;
  }
  std::vector<std::string> Roots() {
    std::vector<std::string> rows;
    test::RunSQL(*query, "SELECT root_id, root_path FROM DirectoryCacheRoots ORDER BY root_id", true);
    for (; !query->Eof(); query->Next())
      rows.push_back(query->FieldUTF8ByIndex(0) + ":" + DecodeDBPath(query->FieldUTF8ByIndex(1)));
    query->Close();
    return rows;
  }
};

TEST_P(DirCacheSchemaTest, EmptyDatabaseIsCreatedOnceAndStamped) {
  test::TErrorLogCapture errors;
  ASSERT_TRUE(TDirectoryCache::UpdateDB(text));
  for (const char* table : kTables) EXPECT_TRUE(HasTable(table)) << table;
  EXPECT_TRUE(HasColumn("DirectoryCache", "flags"));
  EXPECT_TRUE(HasColumn("DirectoryCacheJournal", "last_path"));
  EXPECT_TRUE(PathColumnsWide());
  EXPECT_EQ(Roots(), (std::vector<std::string>{"1:Mail Dir", "2:Archive Dir"}));
  EXPECT_EQ(Version(), kDirCacheVersion);
  // The unique pair holds.
  AddRow(kMailRootId, "a\\", "a");
  EXPECT_FALSE(Bound("INSERT INTO DirectoryCache (root_id, search_path) VALUES (1, %s)", {"a\\"}));
  ASSERT_TRUE(TDirectoryCache::UpdateDB(text));  // the current layout: nothing to do
  EXPECT_EQ(Roots().size(), 2u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM DirectoryCache"), "1");
  EXPECT_TRUE(errors.Lines().empty()) << errors.Lines().front();
  EXPECT_FALSE(TDirectoryCache::UpdateDB(""));
  EXPECT_FALSE(TDirectoryCache::CreateTables(text));  // the tables exist: every CREATE fails
}

TEST_P(DirCacheSchemaTest, UpgradesEachOlderLayout) {
  // The old layout lacks the flags column and the account journal whatever
  // the version says, so a step that does not apply leaves them missing;
  // it has last_path where the version has it (widening needs it).
  struct Case {
    const char* version;
    bool lastPathInLayout, flagsAdded, accountJournalAdded, widened, rowKept, stamped;
  };
  const Case cases[] = {
      {"10.3.9", false, true, true, true, false, true},  // too old: made anew
      {"10.4.0 (2012-01-06)", false, true, true, true, true, true},
      {"10.4.0 (2012-03-10)", false, false, true, true, true, true},
      {"10.4.0 RC5", false, false, true, true, true, true},  // a candidate is not below a dated 10.4.0
      {"10.4.0 RC8", false, false, false, true, true, true},
      {"10.5.0 (2012-03-01)", false, false, false, true, true, true},
      {"10.4.5 (2012-09-01)", true, false, false, true, true, true},
      {"10.5.0 (2012-07-01)", true, false, false, true, true, true},
      {"10.9.0", true, false, false, true, true, true},
      {"11.0.0 (2013-07-26)", true, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Reconnect();
    TDirectoryCache::DropTables(text);
    RunFixture("dircache-10.4.0.sql");
    if (c.lastPathInLayout) {
      query->SQLTypesProcessing = true;
      test::RunSQL(*query, "ALTER TABLE DirectoryCacheJournal ADD last_path %VARCHAR%(255)");
      query->SQLTypesProcessing = false;
    }
    ASSERT_TRUE(Bound("INSERT INTO DirectoryCache (root_id, search_path, dirname, depth) VALUES (1, %s, 'a', 1)",
                      {"a\\"}));
    ASSERT_TRUE(TDBQueryCache::GeneralDBSetMetaValue(kDirCacheVersionKey, c.version, *query));
    Reconnect();
    EXPECT_TRUE(TDirectoryCache::UpdateDB(text));
    EXPECT_EQ(HasColumn("DirectoryCache", "flags"), c.flagsAdded);
    EXPECT_EQ(HasTable("AccountCacheJournals"), c.accountJournalAdded);
    EXPECT_TRUE(HasColumn("DirectoryCacheJournal", "last_path"));
    EXPECT_EQ(PathColumnsWide(), c.widened || Kind() == dbtSQLite);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM DirectoryCache"), c.rowKept ? "1" : "0");
    EXPECT_EQ(Version(), c.stamped ? kDirCacheVersion : c.version);
  }
}

TEST_P(DirCacheSchemaTest, FailedUpgradeIsNotStampedAndRunsAgain) {
  RunFixture("dircache-10.4.0.sql");
  test::RunSQL(*query, "DROP TABLE DirectoryCacheJournal");
  ASSERT_TRUE(TDBQueryCache::GeneralDBSetMetaValue(kDirCacheVersionKey, "10.4.0 (2012-01-06)", *query));
  Reconnect();
  {
    test::TErrorLogCapture errors;
    EXPECT_FALSE(TDirectoryCache::UpdateDB(text));  // last_path has no table to go to
    EXPECT_FALSE(errors.Lines().empty());
  }
  EXPECT_EQ(Version(), "10.4.0 (2012-01-06)");
  EXPECT_TRUE(HasColumn("DirectoryCache", "flags"));
  // Mended by hand, the next start completes the upgrade; the steps that
  // went through the first time do not fail now.
  RunFixture("dircache-10.4.0-journal.sql");
  Reconnect();
  test::TErrorLogCapture errors;
  EXPECT_TRUE(TDirectoryCache::UpdateDB(text));
  EXPECT_TRUE(errors.Lines().empty()) << errors.Lines().front();
  EXPECT_TRUE(HasColumn("DirectoryCacheJournal", "last_path"));
  EXPECT_EQ(Version(), kDirCacheVersion);
}

// Firebird's index keys hold at most about a quarter of a page.
class DirCacheFirebirdSchemaTest : public DirCacheSchemaTest {};

TEST_P(DirCacheFirebirdSchemaTest, MultiByteKeyColumnsKeepTheirWidthAndKeys) {
  RunFixture("dircache-10.4.0.sql", false);  // key columns in the database's UTF-8
  test::RunSQL(*query, "ALTER TABLE DirectoryCacheJournal ADD last_path VARCHAR(255)");
  ASSERT_TRUE(TDBQueryCache::GeneralDBSetMetaValue(kDirCacheVersionKey, "10.9.0", *query));
  Reconnect();
  EXPECT_TRUE(TDirectoryCache::UpdateDB(text));
  EXPECT_EQ(Version(), kDirCacheVersion);
  // The unique key is still there.
  EXPECT_TRUE(Bound("INSERT INTO DirectoryCache (root_id, search_path) VALUES (1, %s)", {"a\\"}));
  EXPECT_FALSE(Bound("INSERT INTO DirectoryCache (root_id, search_path) VALUES (1, %s)", {"a\\"}));
}

TEST_P(DirCacheSchemaTest, NewExternalDirectoriesAreNumberedFromTheHighest) {
  test::TDirCacheSettingsScope::SetExternal({{"/ext/a/", 0}, {"/ext/b/", 15}, {"/ext/c=1/", 0}});
  ASSERT_TRUE(TDirectoryCache::CreateTables(text));
  EXPECT_EQ(test::TDirCacheSettingsScope::ExternalIds(), (std::vector<int32_t>{16, 15, 17}));
  EXPECT_EQ(Roots(), (std::vector<std::string>{"1:Mail Dir", "2:Archive Dir", "15:/ext/b/", "16:/ext/a/",
                                               "17:/ext/c=1/"}));
  EXPECT_EQ(Scalar("SELECT root_path FROM DirectoryCacheRoots WHERE root_id=17"), "/ext/c=3d1/");
  // Without a numbered one the first new one gets 11.
  Reconnect();
  ASSERT_TRUE(TDirectoryCache::DropTables(text));
  test::TDirCacheSettingsScope::SetExternal({{"/ext/a/", 0}});
  ASSERT_TRUE(TDirectoryCache::CreateTables(text));
  EXPECT_EQ(test::TDirCacheSettingsScope::ExternalIds(), (std::vector<int32_t>{11}));
}

TEST_P(DirCacheSchemaTest, MigrateDatabaseCopiesRowsAndVersion) {
  ASSERT_TRUE(TDirectoryCache::UpdateDB(text));
  AddRow(kMailRootId, "a\\", "a", 100, 2);
  const std::string target = kSQLite.ConnectionText(tmp, "copy");
  EXPECT_TRUE(TDirectoryCache::MigrateDatabase(text, target, tmp / "directorycache.log", nullptr));
  auto copy = test::OpenConnection(target);
  auto copyQuery = test::NewQuery(*copy);
  test::RunSQL(*copyQuery, "SELECT search_path, ownsize FROM DirectoryCache", true);
  ASSERT_FALSE(copyQuery->Eof());
  EXPECT_EQ(copyQuery->FieldUTF8ByIndex(0), "a\\");
  EXPECT_EQ(copyQuery->FieldUTF8ByIndex(1), "100");
  copyQuery->Close();
  std::string version;
  EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue(kDirCacheVersionKey, version, *copyQuery));
  EXPECT_EQ(version, kDirCacheVersion);
  // Onto itself nothing is copied, but the key still is.
  EXPECT_FALSE(TDirectoryCache::MigrateDatabase(text, text, tmp / "directorycache.log", nullptr));
  EXPECT_EQ(Version(), kDirCacheVersion);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM DirectoryCache"), "1");
}

TEST_P(DirCacheSchemaTest, DBCacheInitOpensOncePerProcess) {
  TDirectoryCache cache;
  ASSERT_TRUE(cache.DBCacheInit(false));
  EXPECT_TRUE(cache.DBInitialized());
  EXPECT_EQ(Version(), kDirCacheVersion);
  test::RunSQL(*query, "DELETE FROM DirectoryCacheRoots");
  EXPECT_TRUE(cache.DBCacheInit(false));  // open already: the roots are not looked at
  EXPECT_TRUE(Roots().empty());
  EXPECT_TRUE(cache.DBCacheInit(true));
  EXPECT_EQ(Roots(), (std::vector<std::string>{"1:Mail Dir", "2:Archive Dir"}));
  cache.ManageSuspendStatus(true);
  EXPECT_FALSE(cache.DBCacheInit(false));
  EXPECT_FALSE(cache.DBCacheInit(true));
  cache.ManageSuspendStatus(false);
  EXPECT_TRUE(cache.DBCacheInit(false));
  // A database that cannot be reached: False, and a fresh cache stays closed.
  TDirCacheSettings s = DirCacheSettings();
  { std::ofstream blocker(tmp / "file"); }  // a file where the database's folder would be
  s.DirectoryCacheConnectionString = tmp / "file/x.db;;;;7;3";
  SetDirCacheSettings(s);
  TDirectoryCache closed;
  test::TErrorLogCapture errors;
  EXPECT_FALSE(closed.DBCacheInit(false));
  EXPECT_FALSE(closed.DBInitialized());
}

TEST_P(DirCacheSchemaTest, RootsFollowTheExternalDirectories) {
  ASSERT_TRUE(TDirectoryCache::UpdateDB(text));
  ASSERT_TRUE(Bound("INSERT INTO DirectoryCacheRoots (root_id, root_path) VALUES (15, %s)", {"/ext/kept/"}));
  ASSERT_TRUE(Bound("INSERT INTO DirectoryCacheRoots (root_id, root_path) VALUES (16, %s)", {"/ext/gone/"}));
  AddRow(16, "x\\", "x");
  AddRow(15, "y\\", "y");
  test::RunSQL(*query, "DELETE FROM DirectoryCacheRoots WHERE root_id=2");
  test::TDirCacheSettingsScope::SetExternal({{"/ext/new/", 0}, {"/EXT/Kept/", 0}});
  TDirectoryCache cache;
  ASSERT_TRUE(cache.DBCacheInit(false));
  // The kept one takes its stored id, the new one counts on from the
  // highest stored (16, gone now with its folders).
  EXPECT_EQ(test::TDirCacheSettingsScope::ExternalIds(), (std::vector<int32_t>{17, 15}));
  EXPECT_EQ(Roots(), (std::vector<std::string>{"1:Mail Dir", "2:Archive Dir", "15:/ext/kept/", "17:/ext/new/"}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM DirectoryCache WHERE root_id=16"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM DirectoryCache WHERE root_id=15"), "1");
}

// The accounts database layer upgrades the cache's database through the
// hook the unit serves at start-up.
TEST(DirCacheUnit, AccountsLayerUpgradesTheCacheDatabase) {
  ASSERT_NE(TDirectoryCache::Instance(), nullptr);
  test::TempDir tmp;
  const std::string text = kSQLite.ConnectionText(tmp, "cache");
  ASSERT_TRUE(UpdateDatabaseSchema(text, kSchemaDirectoryCache));
  auto conn = test::OpenConnection(text);
  auto query = test::NewQuery(*conn);
  std::string version;
  EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue(kDirCacheVersionKey, version, *query));
  EXPECT_EQ(version, kDirCacheVersion);
}

GS_DIRCACHE_KINDS(DirCacheSchemaTest);
INSTANTIATE_TEST_SUITE_P(Kinds, DirCacheFirebirdSchemaTest, ::testing::Values(kFirebird),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
