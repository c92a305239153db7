// The mobile-sync schema on SQLite files and on MariaDB (default sql_mode,
// where "||" is a logical OR): creation, partial groups, upgrades from the
// databases older versions left (tests/data/easdb-*.sql) and from each
// support version, failing statements, an unreachable database. PostgreSQL
// shows the path of a driver without a catalogue query of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "sync/ActiveSyncDatabase.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using D = TActiveSyncDatabase;

// Runs the static functions of TActiveSyncDatabase on a connection text, then judges the result
// through a separate connection of the fixture. Preparation goes the same way: that second
// connection builds old layouts, changes version numbers or drops tables before a function under
// test is called. The parameterised tests run once per database kind and begin with both table
// groups dropped, since rows and tables would otherwise leak between them. The plain tests at the
// end work without the fixture, for connection texts that are unreachable, taken from the settings
// or only inspected.
constexpr char kMigratedSettings[] = "Folders=48&Mails=0;2&Events=0;1&Tasks=0&Notes=0";

class ActiveSyncDatabaseTest : public ::testing::TestWithParam<TDBKindSetup> {
protected:
  // The text has to be set before anything else here, because the connection, the query and each
  // function under test are all reached through it.
  void SetUp() override {
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    text = GetParam().ConnectionText(tmp, "eas");
    conn = test::OpenConnection(text);
    query = test::NewQuery(*conn);
    // A server keeps its tables from test to test.
    ASSERT_TRUE(D::DropEASTables(text));
  }
  // The query was made from the connection, so it is released first.
  void TearDown() override {
    query.reset();
    conn.reset();
  }

  bool MySQL() const { return GetParam().Kind == dbtMySQL; }
  void Exec(const std::string& sql) { test::RunSQL(*query, sql); }
  // Returns the first column of each row as text, in row order. The query object is shared by all
  // helpers of the fixture, so it is closed here before the next statement uses it.
  std::vector<std::string> Column(const std::string& sql) {
    test::RunSQL(*query, sql, true);
    std::vector<std::string> values;
    for (; !query->Eof(); query->Next()) values.push_back(query->FieldByIndex(0)->AsString());
    query->Close();
    return values;
  }
  std::string Scalar(const std::string& sql) {
    const std::vector<std::string> values = Column(sql);
    return values.empty() ? "<none>" : values[0];
  }
  // The tables of the database, or its indexes among the four of the schema.
  std::vector<std::string> Tables() {
    // SQLite keeps a table named sqlite_sequence for AUTOINCREMENT columns, so names starting with
    // sqlite_ are left out. The list is sorted because neither query asks for an order.
    std::vector<std::string> names =
        MySQL() ? Column("SHOW TABLES")
                : Column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Indexes() {
    // A bare "_" in LIKE matches any one character, so it is escaped. MariaDB takes the backslash
    // as its default escape, SQLite needs the ESCAPE clause. DISTINCT is needed because the
    // statistics view has one row per indexed column, which would repeat an index over several
    // columns.
    std::vector<std::string> names =
        MySQL() ? Column("SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                         "table_schema=DATABASE() AND index_name LIKE '%\\_index'")
                : Column("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE '%\\_index' ESCAPE '\\'");
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs a fixture script, one statement per ";" at a line's end.
  void RunScript(const std::string& name) {
    // Lines are joined with nothing between them, so a statement that runs over several lines must
    // carry its own spaces. The ";" has to be the very last character of a line to end a
    // statement, and text after the last such ";" is not run.
    std::ifstream in(std::string(test::kTestDataDir) + "/" + name);
    ASSERT_TRUE(in) << name;
    std::string line, statement;
    while (std::getline(in, line)) {
      if (line.rfind("--", 0) == 0) continue;
      statement += line;
      if (!statement.empty() && statement.back() == ';') {
        statement.pop_back();
        // The mark is 15 characters long, and the keyword of the current driver replaces it, so
        // one script serves both kinds. Only the first mark of a statement is replaced.
        const size_t mark = statement.find("@AUTOINCREMENT@");
        if (mark != std::string::npos) statement.replace(mark, 15, D::GetAutoIncrement(text));
        Exec(statement);
        statement.clear();
      }
    }
  }
  // A sync group as an older version left it.
  void MakeSyncGroupAt(int version) {
    // The scripts build on each other: 19 runs all three, 11 the first two, 5 just the first. The
    // number is written last and on its own, so a version between two scripts gets the layout of
    // the lower one under the higher number.
    RunScript("easdb-v5.sql");
    if (version >= 11) RunScript("easdb-to-v11.sql");
    if (version >= 19) RunScript("easdb-to-v19.sql");
    Exec("UPDATE p_internals SET version='" + std::to_string(version) + "'");
  }

  // Declared first and so destroyed last, after the connection and query that may use a file in
  // it.
  test::TempDir tmp;
  std::string text;
  std::unique_ptr<TDBConnection> conn;
  std::unique_ptr<TDBQuery> query;
};

// Compared with the sorted result of Tables(), so it must stay in byte order: "_" comes before the
// small letters, which puts d_internals ahead of devices.
const std::vector<std::string> kAllTables = {"d_internals", "devices", "dummy_folders", "folders", "items",
                                             "p_internals", "provisions", "push",          "rules", "sms_gateways"};

// An empty but reachable database counts 0 tables, unlike the -1 of one that cannot be asked. Each
// group is forced on its own and has its own version number, 20 for sync and 7 for support.
TEST_P(ActiveSyncDatabaseTest, NewDatabaseGetsBothGroups) {
  EXPECT_EQ(D::CountEASSyncTables(text), 0);
  EXPECT_EQ(D::CountEASSupportTables(text), 0);
  EXPECT_FALSE(D::CheckEASTablesCount(text));
  ASSERT_TRUE(D::ForceConsistenceEASSyncTables(text));
  ASSERT_TRUE(D::ForceConsistenceEASSupportTables(text));
  EXPECT_TRUE(D::CheckEASTablesCount(text));
  EXPECT_EQ(Tables(), kAllTables);
  EXPECT_EQ(Indexes(), (std::vector<std::string>{"dummy_folders_index", "folders_index", "items_index", "push_index"}));
  EXPECT_EQ(Scalar("SELECT version FROM p_internals"), "20");
  EXPECT_EQ(Scalar("SELECT version FROM d_internals"), "7");

  // Generated keys, the full column sets, and the rule uniqueness.
  Exec("INSERT INTO devices (user_id,uri,settings,synckey,timezone,outbox_sync) VALUES ('a@x','D1','s',1,'z',2)");
  // Gives no more than the user and the uri, so the other columns must accept being left out.
  Exec("INSERT INTO devices (user_id,uri) VALUES ('a@x','D2')");
  EXPECT_EQ(Column("SELECT device_id FROM devices ORDER BY device_id"), (std::vector<std::string>{"1", "2"}));
  Exec("INSERT INTO rules (active,characteristic,query,access_level,description,settings) VALUES "
       "('T',1,'m','B','d','Folders=1')");
  EXPECT_EQ(Scalar("SELECT rule_id FROM rules"), "1");
  // Characteristic 1 with query 'm' is taken by the rule above. The different active and
  // access_level values do not help, as uniqueness covers just that pair.
  EXPECT_THROW(Exec("INSERT INTO rules (active,characteristic,query,access_level) VALUES ('F',1,'m','A')"),
               std::exception);

  // Forcing again upgrades nothing and keeps the rows.
  EXPECT_TRUE(D::UpgradeEASTables(text));
  // Both devices are still there, so the tables were not dropped and made anew.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM devices"), "2");
}

TEST_P(ActiveSyncDatabaseTest, PartialSyncGroupIsMadeAgain) {
  ASSERT_TRUE(D::CreateEASTables(text));
  Exec("INSERT INTO devices (user_id,uri) VALUES ('a@x','D1')");
  // Leaves devices, dummy_folders and p_internals of the sync group.
  for (const char* table : {"folders", "items", "push"}) Exec(std::string("DROP TABLE ") + table);
  // Three sync tables remain but the count is 2, so one of them does not take part in it. A group
  // can therefore pass as complete without a table that an upgrade step adds later.
  EXPECT_EQ(D::CountEASSyncTables(text), 2);
  EXPECT_TRUE(D::ForceConsistenceEASSyncTables(text));
  EXPECT_EQ(Tables(), kAllTables);
  // The device is gone: a partial group is dropped and created as a whole, and its surviving
  // tables are not kept.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM devices"), "0");
  EXPECT_EQ(Scalar("SELECT version FROM p_internals"), "20");

  // The support group likewise, by its own count.
  Exec("INSERT INTO provisions (domain,user,device,provision) VALUES ('*','*','*','Push=1')");
  Exec("DROP TABLE d_internals");
  // provisions and rules both remain, yet the count is 1. That lets a group from before the rules
  // table go to the upgrade instead of being made again, which would lose its provisions.
  EXPECT_EQ(D::CountEASSupportTables(text), 1);
  EXPECT_TRUE(D::ForceConsistenceEASSupportTables(text));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM provisions"), "0");
  EXPECT_EQ(Scalar("SELECT version FROM d_internals"), "7");
}

TEST_P(ActiveSyncDatabaseTest, VersionsLeftAlone) {
  ASSERT_TRUE(D::CreateEASTables(text));
  Exec("INSERT INTO devices (user_id,uri) VALUES ('a@x','D1')");
  // The group is already at the current version, so this is a successful call with nothing to do.
  EXPECT_TRUE(D::UpgradeEASSyncTables(text));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM devices"), "1");

  // Below 5: nothing changes and every forcing fails.
  Exec("UPDATE p_internals SET version='4'");
  {
    // Watches both refusals: the empty log shows that they come from the version number and not
    // from a statement that failed.
    test::TErrorLogCapture log;
    EXPECT_FALSE(D::UpgradeEASSyncTables(text));
    // Forcing must not answer a refused upgrade by making the group again; the device counted
    // below would be lost.
    EXPECT_FALSE(D::ForceConsistenceEASSyncTables(text));
    EXPECT_TRUE(log.Lines().empty());
  }
  EXPECT_EQ(Scalar("SELECT version FROM p_internals"), "4");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM devices"), "1");

  // Newer than this code knows: no step, the same number written back, False.
  Exec("UPDATE p_internals SET version='21'");
  EXPECT_FALSE(D::UpgradeEASSyncTables(text));
  EXPECT_EQ(Scalar("SELECT version FROM p_internals"), "21");
  Exec("UPDATE d_internals SET version='8'");
  // The support group follows the same rule with its own number, one above its current 7.
  EXPECT_FALSE(D::UpgradeEASSupportTables(text));
  EXPECT_EQ(Scalar("SELECT version FROM d_internals"), "8");
}

TEST_P(ActiveSyncDatabaseTest, SyncUpgradesFromOlderVersions) {
  // One layout before dummy_folders and the settings column, one later but still without them, and
  // one close to the current version. The passes share a database, so each starts by dropping both
  // groups.
  for (const int version : {5, 11, 19}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(D::DropEASTables(text));
    MakeSyncGroupAt(version);
    // Values that need escaping reach the settings migration.
    Exec("INSERT INTO devices (user_id,uri,type) VALUES ('o''brien@x','D''1','phone')");
    Exec("INSERT INTO devices (user_id,uri,type) VALUES ('b@x','D2','tablet')");
    // Device 1 is the first row inserted above, whose user and uri contain quotes.
    Exec("INSERT INTO items (device_id,folder_id,item_id) VALUES (1,'f','i')");
    Exec("INSERT INTO push (device_id,folder_id) VALUES (1,'f')");
    // Layout 19 has these columns already, so they get values that differ from what a migration
    // would write; the checks below then tell kept values from overwritten ones.
    if (version >= 19) Exec("UPDATE devices SET settings='Folders=1',access_level='A',outbound_sms='G'");
    // The sync group goes first, so its settings migration runs while no provisions table exists.
    // The migrated text expected below depends on that order.
    ASSERT_TRUE(D::ForceConsistenceEASSyncTables(text) && D::ForceConsistenceEASSupportTables(text));
    EXPECT_EQ(Scalar("SELECT version FROM p_internals"), "20");
    EXPECT_EQ(Tables(), kAllTables);
    // Every column of the current layout is there.
    EXPECT_NO_THROW(Column("SELECT device_id,user_id,uri,type,model,friendly_name,os,phone_number,outbound_sms,"
                           "outbox_sync,provision_key,provision,access_level,settings,provision_expire,new_provision,"
                           "remote_wipe,protocol_version,version_enforcement,timezone,registered,last_sync,synckey "
                           "FROM devices"));
    EXPECT_NO_THROW(Column("SELECT device_id,folder_id,item_id,client_id,edit_counter,categories_hash,type,"
                           "internal_date,last_sync,sync_flag,prev_flag,smart_sync FROM items"));
    EXPECT_NO_THROW(Column("SELECT from_filter,uid_validity,mod_sequence FROM folders"));
    EXPECT_NO_THROW(Column("SELECT device_id,folder_id,sync_flag,prev_flag FROM dummy_folders"));
    EXPECT_NO_THROW(Column("SELECT push_id FROM push"));
    EXPECT_NO_THROW(Column("SELECT vacuum FROM p_internals"));
    // Devices and items are kept; push subscriptions are dropped.
    EXPECT_EQ(Column("SELECT type FROM devices ORDER BY device_id"),
              (std::vector<std::string>{"phone", "tablet"}));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM items"), "1");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM push"), "0");
    // From 5 and 11 the upgrade itself supplies "A"; from 19 it is the value set above.
    EXPECT_EQ(Column("SELECT access_level FROM devices"), (std::vector<std::string>{"A", "A"}));
    const std::string settings = version < 12 ? kMigratedSettings : "Folders=1";
    EXPECT_EQ(Column("SELECT settings FROM devices ORDER BY device_id"),
              (std::vector<std::string>{settings, settings}));
    // Older layouts end with "F", while "G" survives from 19. Being neither "F" nor "T", it cannot
    // be mistaken for a default.
    EXPECT_EQ(Column("SELECT outbound_sms FROM devices"),
              (std::vector<std::string>{version < 19 ? "F" : "G", version < 19 ? "F" : "G"}));
  }
}

TEST_P(ActiveSyncDatabaseTest, SupportUpgradesFromEachVersion) {
  // Holds a Protocol item from the start, so no upgrade may add a second one.
  const std::string withItem = "Security=1&Protocol=0;1";
  for (const char* version : {"1", "2", "3", "5", "6"}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(D::DropEASSupportTables(text));
    // The old tables are made by hand, with just the columns the upgrade steps need to find.
    Exec("CREATE TABLE d_internals(version CHAR(2) DEFAULT NULL)");
    Exec(std::string("INSERT INTO d_internals (version) VALUES ('") + version + "')");
    Exec("CREATE TABLE provisions(domain VARCHAR(128) DEFAULT NULL,user VARCHAR(128) DEFAULT NULL,"
         "device VARCHAR(256) DEFAULT NULL,provision VARCHAR(512) DEFAULT NULL)");
    Exec("INSERT INTO provisions (domain,user,device,provision) VALUES ('*','*','*','Security=1&PWSimple=0')");
    Exec("INSERT INTO provisions (domain,user,device,provision) VALUES ('x.org','*','*','" + withItem + "')");
    const int n = std::stoi(version);
    // Version 6 has a rules table without the description column, so the upgrade must add that
    // column. For the lower versions the table itself is missing and must be created.
    if (n == 6)
      Exec("CREATE TABLE rules(rule_id INTEGER NOT NULL PRIMARY KEY " + D::GetAutoIncrement(text) +
           ",active CHAR(1) NOT NULL,characteristic INTEGER NOT NULL,query VARCHAR(255) NOT NULL,access_level CHAR(1) "
           "NOT NULL,settings VARCHAR(255) DEFAULT NULL,UNIQUE(characteristic,query))");

    EXPECT_TRUE(D::ForceConsistenceEASSupportTables(text));
    EXPECT_EQ(Scalar("SELECT version FROM d_internals"), "7");
    // The item once, only where it was missing and only from version 2 down.
    const std::string first = n <= 2 ? "Security=1&PWSimple=0&Protocol=3" : "Security=1&PWSimple=0";
    // "*" sorts before "x.org", so the provision without the item comes first. From 1 and 2 it
    // gains "&Protocol=3"; from 3, 5 and 6 it stays as inserted.
    EXPECT_EQ(Column("SELECT provision FROM provisions ORDER BY domain"), (std::vector<std::string>{first, withItem}));
    EXPECT_NO_THROW(Column("SELECT rule_id,active,characteristic,query,access_level,description,settings FROM rules"));

    // A version table that lost its row reads as version 0: a provision
    // gets the item once however often that happens, and the row comes back.
    for (int run = 0; run < 2; ++run) {
      Exec("DELETE FROM d_internals");
      EXPECT_TRUE(D::UpgradeEASSupportTables(text));
      // For 3, 5 and 6 the item arrives in the first of these runs. In the second run it is
      // present for all versions and must not be appended again.
      EXPECT_EQ(Column("SELECT provision FROM provisions ORDER BY domain"),
                (std::vector<std::string>{"Security=1&PWSimple=0&Protocol=3", withItem}));
      // Compares the whole column and not one value, so a second version row would fail too.
      EXPECT_EQ(Column("SELECT version FROM d_internals"), (std::vector<std::string>{"7"}));
    }
  }
}

TEST_P(ActiveSyncDatabaseTest, FailingStatementIsLoggedAndTheStepsGoOn) {
  MakeSyncGroupAt(11);
  // Version 12's table is there already: its CREATE fails, the rest runs.
  Exec("CREATE TABLE dummy_folders(device_id INTEGER NULL)");
  Exec("INSERT INTO devices (user_id,uri) VALUES ('a@x','D1')");
  Exec("UPDATE p_internals SET version='12'");
  // Starting at 12 passes over the step that adds the settings column, so the column is supplied
  // here for the later steps.
  Exec("ALTER TABLE devices ADD COLUMN settings VARCHAR(256) DEFAULT NULL");
  // Starts after the preparation, so the lines captured are those of the upgrade.
  test::TErrorLogCapture log;
  EXPECT_TRUE(D::UpgradeEASSyncTables(text));
  EXPECT_EQ(Scalar("SELECT version FROM p_internals"), "20");
  const std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  bool named = false;
  // The folder_id after the first column tells the upgrade's CREATE from the shorter one run by
  // this test, which closes its bracket there. The leading space means that other text comes
  // before the statement in the log line.
  for (const std::string& line : lines)
    named |= line.find(" CREATE TABLE dummy_folders(device_id INTEGER NULL,folder_id") != std::string::npos;
  EXPECT_TRUE(named) << lines[0];
  // The hand-made table had device_id alone, so prev_flag can have come just from a step after the
  // failed CREATE.
  EXPECT_NO_THROW(Column("SELECT prev_flag FROM dummy_folders"));
  EXPECT_EQ(Scalar("SELECT access_level FROM devices"), "A");
}

// The settings migration gives each device the folders, tasks and notes of
// the provision that governs it in the database being upgraded.
TEST_P(ActiveSyncDatabaseTest, SettingsMigrationReadsInheritedProvisions) {
  // Must come before the sync upgrade: the migration looks for provisions at the moment it runs.
  ASSERT_TRUE(D::CreateEASSupportTables(text));
  Exec("INSERT INTO provisions (domain,user,device,provision) VALUES ('*','*','*','Folders=1&Tasks=0&Notes=0')");
  Exec("INSERT INTO provisions (domain,user,device,provision) VALUES ('x','*','*','Folders=3&Tasks=6&Notes=4')");
  Exec("INSERT INTO provisions (domain,user,device,provision) VALUES ('x','b','D2','Folders=17&Tasks=7&Notes=12')");
  MakeSyncGroupAt(11);
  Exec("INSERT INTO devices (user_id,uri) VALUES ('a@x','D1')");
  Exec("INSERT INTO devices (user_id,uri) VALUES ('b@x','D2')");
  Exec("INSERT INTO devices (user_id,uri) VALUES ('b@x','D3')");
  Exec("INSERT INTO devices (user_id,uri) VALUES ('c@y','D4')");
  ASSERT_TRUE(D::ForceConsistenceEASSyncTables(text));
  // D1 and D3 have no row of their own and take that of domain x, Folders=3. D2 has a row for its
  // user and device, which wins with Folders=17. D4 is in y, which has no row, so the one for "*"
  // gives Folders=1. Mails and Events are the same for all four, as they do not come from the
  // provision.
  EXPECT_EQ(Column("SELECT settings FROM devices ORDER BY device_id"),
            (std::vector<std::string>{"Folders=3&Mails=0;2&Events=0;1&Tasks=6&Notes=4",
                                      "Folders=17&Mails=0;2&Events=0;1&Tasks=7&Notes=12",
                                      "Folders=3&Mails=0;2&Events=0;1&Tasks=6&Notes=4",
                                      "Folders=1&Mails=0;2&Events=0;1&Tasks=0&Notes=0"}));
}

// The kind's name becomes part of the test name, where googletest accepts just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ActiveSyncDatabaseTest, ::testing::Values(kSQLite, kMariaDB),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ActiveSyncDatabaseReachTest, UnreachableDatabase) {
  test::TempDir tmp;
  // A folder that cannot be made: its parent is a plain file.
  std::ofstream(tmp / "file") << "x";
  const std::string text = tmp / "file/sync.db;;;;7;3";
  // -1 means that the count could not be taken. It must stay distinct from 0, which would read as
  // an empty database to be filled.
  EXPECT_EQ(D::CountEASSyncTables(text), -1);
  EXPECT_EQ(D::CountEASSupportTables(text), -1);
  EXPECT_FALSE(D::CreateEASTables(text));
  EXPECT_FALSE(D::DropEASTables(text));
  EXPECT_FALSE(D::UpgradeEASTables(text));
  EXPECT_FALSE(D::CheckEASTablesCount(text));
  EXPECT_FALSE(D::ForceConsistenceEASSyncTables(text));
  EXPECT_FALSE(D::ForceConsistenceEASSupportTables(text));
}

// The configured database: its name from the server settings, made whole.
TEST(ActiveSyncDatabaseReachTest, ConfiguredDatabase) {
  test::TempDir tmp;
  test::TScopedSettings settings;
  settings->ActiveSyncDBConnection = "sqlite:" + (tmp / "sync.db");
  const std::string text = D::ConfiguredConnectionString();
  ASSERT_FALSE(text.empty());
  // The first call creates both groups; the one after the check finds them complete and must
  // succeed as well.
  EXPECT_TRUE(D::ForceConsistenceEASTables());
  EXPECT_TRUE(D::CheckEASTablesCount(text));
  EXPECT_TRUE(D::ForceConsistenceEASTables());
  // A name the connection text cannot hold gives no text, and no tables.
  settings->ActiveSyncDBConnection = "sqlite:" + (tmp / "a;b.db");
  // ";" separates the fields of a connection text, so this file name would be split in two. An
  // empty text then makes the forcing below fail.
  EXPECT_EQ(D::ConfiguredConnectionString(), "");
  EXPECT_FALSE(D::ForceConsistenceEASTables());
}

TEST(ActiveSyncDatabaseReachTest, AutoIncrementKeywordByDriver) {
  test::TempDir tmp;
  EXPECT_EQ(D::GetAutoIncrement(kSQLite.ConnectionText(tmp, "x")), "AUTOINCREMENT");
  // The driver is told from the text alone; no server is required for this test. MariaDB is the
  // one spelled with an underscore, and even an empty text gets the SQLite spelling.
  EXPECT_EQ(D::GetAutoIncrement("sync;user;pw;127.0.0.1:3306;3;2"), "AUTO_INCREMENT");
  EXPECT_EQ(D::GetAutoIncrement("sync;user;pw;127.0.0.1:5432;8;7"), "AUTOINCREMENT");
  EXPECT_EQ(D::GetAutoIncrement(""), "AUTOINCREMENT");
}

// A driver with no catalogue query of its own gets SQLite's, which fails:
// nothing is counted, created or dropped.
TEST(ActiveSyncDatabaseReachTest, PostgreSQLHasNoCatalogueQuery) {
  GS_REQUIRE_DB_SERVER(test::PostgreSQLServer());
  test::TempDir tmp;
  const std::string text = kPostgreSQL.ConnectionText(tmp, "eas");
  // The server does answer here; -1 comes from the catalogue query failing, and forcing stops at
  // it.
  EXPECT_EQ(D::CountEASSyncTables(text), -1);
  EXPECT_EQ(D::CountEASSupportTables(text), -1);
  EXPECT_FALSE(D::ForceConsistenceEASSyncTables(text));
  EXPECT_FALSE(D::ForceConsistenceEASSupportTables(text));
  auto conn = test::OpenConnection(text);
  auto query = test::NewQuery(*conn);
  // Asks the server's own catalogue, since the counting functions cannot tell whether a table was
  // left behind.
  test::RunSQL(*query, "SELECT COUNT(*) FROM information_schema.tables WHERE table_name='p_internals'", true);
  EXPECT_EQ(query->FieldByIndex(0)->AsString(), "0");
}

}  // namespace
}  // namespace gs
