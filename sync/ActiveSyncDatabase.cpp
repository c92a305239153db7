/*
 * Keeps the mobile-sync tables usable and supplies the query wrapper through which other code
 * reaches them. The tables form two groups, sync and support, each with its own version table. A
 * consistency check counts a group's tables and then creates them, replaces a partial set, or runs
 * the upgrade steps from the stored version, which is written back at the end. Work goes through
 * uncached queries, and one that could not be opened tests as false. The sync upgrade also looks
 * up provisions, which brings the support group up to date on the way.
 */
#include "sync/ActiveSyncDatabase.h"

#include <span>
#include <utility>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "sync/ActiveSyncManagement.h"
#include "sync/SyncSettings.h"

namespace gs {

namespace {

// The configured connection string and the one a query opens are cut to the same length, so both
// name the same database.
constexpr size_t kShortString = 255;

// ---- statements --------------------------------------------------------------------

constexpr const char* kCreatePInternals =
    "CREATE TABLE p_internals(version CHAR(2) DEFAULT NULL,vacuum INTEGER DEFAULT NULL)";
// A new database starts at the version that the last upgrade step reaches, so no step runs on it.
// A new step has to raise this number with it.
constexpr const char* kFillPInternals = "INSERT INTO p_internals (version,vacuum) VALUES ('20',NULL)";
// The devices columns after the key, each "name type" (" DEFAULT NULL" follows).
constexpr const char* kDeviceColumns[] = {
    "user_id VARCHAR(128)",     "uri VARCHAR(256)",           "type VARCHAR(64)",
    "model VARCHAR(256)",       "friendly_name VARCHAR(256)", "os VARCHAR(256)",
    "phone_number VARCHAR(256)", "outbound_sms CHAR(1)",      "outbox_sync INTEGER",
    "provision_key VARCHAR(64)", "provision VARCHAR(512)",    "access_level CHAR(1)",
    "settings VARCHAR(256)",    "provision_expire INTEGER",   "new_provision CHAR(1)",
    "remote_wipe CHAR(1)",      "protocol_version CHAR(4)",   "version_enforcement CHAR(1)",
    "timezone VARCHAR(512)",    "registered INTEGER",         "last_sync INTEGER",
};
// These statements describe the newest layout. A column added here needs an upgrade step as well,
// or databases created before it will lack the column.
constexpr const char* kCreateFolders =
    "CREATE TABLE folders(device_id INTEGER NULL,folder_id VARCHAR(64) DEFAULT NULL,parent_id VARCHAR(64) DEFAULT "
    "NULL,kravu_id VARCHAR(512) DEFAULT NULL,name VARCHAR(512) DEFAULT NULL,type CHAR(2) DEFAULT NULL,gw_id "
    "VARCHAR(64) DEFAULT NULL,sync_flag CHAR(1) DEFAULT NULL,visibility CHAR(1) DEFAULT NULL,options VARCHAR(512) "
    "DEFAULT NULL,from_filter CHAR(4) DEFAULT NULL,uid_validity VARCHAR(32) DEFAULT NULL,mod_sequence VARCHAR(32) "
    "DEFAULT NULL,synckey INTEGER DEFAULT NULL)";
constexpr const char* kCreateDummyFolders =
    "CREATE TABLE dummy_folders(device_id INTEGER NULL,folder_id VARCHAR(64) DEFAULT NULL,sync_flag CHAR(1) "
    "DEFAULT NULL,prev_flag CHAR(1) DEFAULT NULL)";
constexpr const char* kCreateItems =
    "CREATE TABLE items(device_id INTEGER NULL,folder_id VARCHAR(64) DEFAULT NULL,item_id VARCHAR(64) DEFAULT "
    "NULL,client_id VARCHAR(256) DEFAULT NULL,edit_counter INTEGER DEFAULT NULL,categories_hash VARCHAR(64) "
    "DEFAULT NULL,type CHAR(2) DEFAULT NULL,internal_date INTEGER DEFAULT NULL,last_sync INTEGER DEFAULT "
    "NULL,sync_flag CHAR(1) DEFAULT NULL,prev_flag CHAR(1) DEFAULT NULL,smart_sync CHAR(1) DEFAULT NULL)";
constexpr const char* kCreatePush =
    "CREATE TABLE push(device_id INTEGER NULL,folder_id VARCHAR(64) DEFAULT NULL,kravu_id VARCHAR(512) DEFAULT "
    "NULL,push_id VARCHAR(512) DEFAULT NULL)";
// The user is the key, so a user has at most one gateway device. The step from version 17 to 18
// runs this same statement.
constexpr const char* kCreateSMSGateways =
    "CREATE TABLE sms_gateways(user_id VARCHAR(128) NOT NULL PRIMARY KEY,device_id INTEGER NOT NULL)";
// Run only when the tables are created; the upgrade steps add no indexes.
constexpr const char* kSyncIndexes[] = {
    "CREATE INDEX folders_index ON folders(device_id)",
    "CREATE INDEX dummy_folders_index ON dummy_folders(device_id)",
    "CREATE INDEX items_index ON items(device_id,folder_id)",
    "CREATE INDEX push_index ON push(device_id)",
};
// Lists all seven tables of the group, also the two that the count below leaves out, so that a
// partial set is cleared completely.
constexpr const char* kSyncDrops[] = {
    "DROP TABLE p_internals", "DROP TABLE devices", "DROP TABLE folders",     "DROP TABLE dummy_folders",
    "DROP TABLE items",       "DROP TABLE push",    "DROP TABLE sms_gateways",
};

constexpr const char* kCreateDInternals = "CREATE TABLE d_internals(version CHAR(2) DEFAULT NULL)";
// Must equal the version at which UpgradeEASSupportTables ends, or new tables would be sent
// through the upgrade.
constexpr const char* kFillDInternals = "INSERT INTO d_internals (version) VALUES ('7')";
constexpr const char* kCreateProvisions =
    "CREATE TABLE provisions(domain VARCHAR(128) DEFAULT NULL,user VARCHAR(128) DEFAULT NULL,device VARCHAR(256) "
    "DEFAULT NULL,provision VARCHAR(512) DEFAULT NULL)";
constexpr const char* kSupportDrops[] = {"DROP TABLE d_internals", "DROP TABLE provisions", "DROP TABLE rules"};

// dummy_folders and sms_gateways are not counted because they first appear in the upgrade steps
// from 12 and 17. If they were, an older but complete database would count as partial and be
// dropped instead of upgraded.
constexpr const char* kCountedSyncTables[] = {"p_internals", "devices", "folders", "items", "push"};
// Must name the same tables as the list above: MySQL uses the list, the other drivers this
// statement.
constexpr const char* kCountSyncSQLite =
    "SELECT name FROM sqlite_master WHERE type='table' AND (name='p_internals' OR name='devices' OR "
    "name='folders' OR name='items' OR name='push')";
// The rules table is left out because support versions up to 5 are upgraded by creating it.
constexpr const char* kCountedSupportTables[] = {"d_internals", "provisions"};
constexpr const char* kCountSupportSQLite =
    "SELECT name FROM sqlite_master WHERE type='table' AND (name='d_internals' OR name='provisions')";

// The upgrade steps of the sync group: the version a step runs at, and its
// statements; the step raises the version to the next one listed (6 and 7
// share one step). Version 11's step also migrates the device settings.
struct TUpgradeStep {
  int32_t From, To;
  std::vector<const char*> Statements;
};

// The steps are walked once from front to back, so they must stay in rising order, each beginning
// where the one before ended. The list is allocated once and not destroyed, so it stays valid
// while the program shuts down.
const std::vector<TUpgradeStep>& SyncUpgradeSteps() {
  static const std::vector<TUpgradeStep>* const steps = new std::vector<TUpgradeStep>{
      {5, 6, {"ALTER TABLE push ADD COLUMN push_id VARCHAR(512) DEFAULT NULL", "DELETE FROM push"}},
      {7, 8,
       {"ALTER TABLE devices ADD COLUMN timezone VARCHAR(512) DEFAULT NULL",
        "ALTER TABLE items ADD COLUMN last_sync INTEGER DEFAULT NULL"}},
      {8, 9, {"ALTER TABLE items ADD COLUMN type CHAR(2) DEFAULT NULL"}},
      {9, 10, {"ALTER TABLE p_internals ADD COLUMN vacuum INTEGER DEFAULT NULL"}},
      {10, 11,
       {"ALTER TABLE devices ADD COLUMN model VARCHAR(256) DEFAULT NULL",
        "ALTER TABLE devices ADD COLUMN friendly_name VARCHAR(256) DEFAULT NULL",
        "ALTER TABLE devices ADD COLUMN os VARCHAR(256) DEFAULT NULL",
        "ALTER TABLE devices ADD COLUMN registered INTEGER DEFAULT NULL"}},
      {11, 12, {"ALTER TABLE devices ADD COLUMN settings VARCHAR(256) DEFAULT NULL"}},
      {12, 13,
       {"CREATE TABLE dummy_folders(device_id INTEGER NULL,folder_id VARCHAR(64) DEFAULT NULL,sync_flag CHAR(1) "
        "DEFAULT NULL)"}},
      {13, 14, {"ALTER TABLE dummy_folders ADD COLUMN prev_flag CHAR(1) DEFAULT NULL"}},
      {14, 15, {"ALTER TABLE items ADD COLUMN smart_sync CHAR(1) DEFAULT NULL"}},
      {15, 16, {"ALTER TABLE devices ADD COLUMN access_level CHAR(1) DEFAULT NULL", "UPDATE devices SET access_level='A'"}},
      {16, 17,
       {"ALTER TABLE devices ADD COLUMN phone_number VARCHAR(256) DEFAULT NULL",
        "ALTER TABLE devices ADD COLUMN outbound_sms CHAR(1) DEFAULT NULL", "UPDATE devices SET outbound_sms='F'"}},
      {17, 18,
       {"ALTER TABLE devices ADD COLUMN outbox_sync INTEGER DEFAULT NULL",
        "ALTER TABLE folders ADD COLUMN from_filter CHAR(4) DEFAULT NULL",
        "ALTER TABLE folders ADD COLUMN uid_validity VARCHAR(32) DEFAULT NULL",
        "ALTER TABLE folders ADD COLUMN mod_sequence VARCHAR(32) DEFAULT NULL",
        "ALTER TABLE items ADD COLUMN internal_date INTEGER DEFAULT NULL", kCreateSMSGateways,
        "UPDATE devices SET outbound_sms='T' WHERE outbound_sms='G'"}},
      {18, 19, {"ALTER TABLE items ADD COLUMN categories_hash VARCHAR(64) DEFAULT NULL"}},
      {19, 20, {"DELETE FROM push"}},
  };
  return *steps;
}

// ---- queries -------------------------------------------------------------------------

// Runs a statement without rows; a failure goes to the error log with the
// statement and the sequence goes on.
bool Run(TDBQuery& query, const std::string& sql) { return TDBQueryCache::GeneralProcessQuery(sql, query, true); }

// Replaces the query's text and opens it. Nothing is caught here; the callers hold the try blocks.
void OpenRows(TDBQuery& query, const std::string& sql) {
  query.SQL().Clear();
  query.SQL().Add(sql);
  query.Open();
}

// A value escaped for the query's own connection.
std::string Escaped(TDBQuery& query, const std::string& value) {
  // The connection's details are passed in because quoting rules differ between database kinds.
  return EscapeSQLString(value, query.Connection->DBDetails, false);
}

bool IsMySQLDriver(const std::string& conn) {
  // Decided from the connection string alone, so no connection has to be open.
  TDBConnectionString parsed;
  ParseConnectionString(conn, parsed);
  return parsed.Driver == dbdMySQL;
}

// The version row of a group: its text, and whether there is a row at all.
struct TVersion {
  // The text is compared with the current version, the number selects the steps, and the row flag
  // decides between UPDATE and INSERT.
  std::string Text;
  int32_t Number = 0;
  bool HasRow = false;
};

// An empty version table is no error: it gives number 0 and no row. A table that cannot be read
// throws.
TVersion ReadVersion(TDBQuery& query, const char* table) {
  TVersion v;
  OpenRows(query, std::string("SELECT version FROM ") + table);
  if (!query.Eof()) {
    v.HasRow = true;
    v.Text = query.FieldByIndex(0)->AsString();
  }
  query.Close();
  // The leading decimal digits; 0 when there are none.
  size_t digits = 0;
  while (digits < v.Text.size() && v.Text[digits] >= '0' && v.Text[digits] <= '9') ++digits;
  // "19" gives 19, "7a" gives 7, and an empty text gives 0.
  v.Number = digits ? AnsiToInt(v.Text.substr(0, digits)) : 0;
  return v;
}

// Writes the version reached; a table that lost its row gets one again, so
// the steps already made are not repeated on the next run.
void WriteVersion(TDBQuery& query, const char* table, const TVersion& was, const std::string& text) {
  // The text is put in unescaped, which holds as long as callers pass a number turned into text,
  // as both upgrades do.
  if (was.HasRow) Run(query, std::string("UPDATE ") + table + " SET version='" + text + "'");
  else Run(query, std::string("INSERT INTO ") + table + " (version) VALUES ('" + text + "')");
}

// Returns -1 when the tables could not be listed. That must stay distinct from 0, which makes the
// caller create the tables.
int32_t CountTables(const std::string& conn, std::span<const char* const> names, const char* otherDriversSQL) {
  TActiveSyncQuery query(conn);
  if (!query) return -1;
  try {
    int32_t count = 0;
    const bool mySQL = IsMySQLDriver(conn);
    // MySQL lists all tables of the database, so the names are matched in the loop. The other
    // statement has already filtered them, and each of its rows counts.
    OpenRows(*query, mySQL ? "SHOW TABLES" : otherDriversSQL);
    while (!query->Eof()) {
      if (!mySQL) ++count;
      else {
        const std::string name = query->FieldByIndex(0)->AsString();
        // The comparison adds 1 for a match and 0 otherwise; upper and lower case must agree.
        for (const char* wanted : names) count += name == wanted;
      }
      query->Next();
    }
    query->Close();
    return count;
  } catch (const std::exception&) {
    return -1;
  }
}


// Gives every device a settings string made from its provision's folders,
// tasks and notes. The rows are read in full first: a write on the second
// connection while the first still reads would wait for its lock (SQLite).
void MigrateDeviceSettings(const std::string& conn, TDBQuery& reader, TDBQuery& writer) {
  std::vector<std::pair<std::string, std::string>> devices;
  OpenRows(reader, "SELECT user_id,uri FROM devices");
  while (!reader.Eof()) {
    devices.emplace_back(reader.FieldByIndex(0)->AsString(), reader.FieldByIndex(1)->AsString());
    reader.Next();
  }
  // Ends the read before the first update, for the reason given above.
  reader.Close();
  for (const auto& [user, device] : devices) {
    // The provisions of the database being upgraded govern its devices.
    const TActiveSyncProvision provision = TActiveSyncManagement::ProvisionXMLToStructure(
        TActiveSyncManagement::GetProvisionXMLOn(conn, user, device));
    // Starting from the defaults means that only the three values below come from the provision.
    TActiveSyncSettings settings = DefaultSettings;
    settings.SelectedFolders = provision.SelectedFolders;
    settings.TasksSync = provision.TasksSync;
    settings.NotesSync = provision.NotesSync;
    Run(writer, "UPDATE devices SET settings='" +
                    Escaped(writer, TActiveSyncManagement::SettingsStructureToString(settings)) +
                    "' WHERE user_id='" + Escaped(writer, user) + "' AND uri='" + Escaped(writer, device) + "'");
  }
}

// Chooses by the number of tables found out of those expected. With 5 expected, -1 changes nothing
// and fails, 0 creates, 3 drops and creates, and 5 upgrades. A failed count must not lead to a
// drop, so it is tested first.
template <class Create, class Drop, class Upgrade>
bool ForceConsistence(int32_t count, int32_t all, Create create, Drop drop, Upgrade upgrade) {
  if (count < 0) return false;
  if (count >= all) return upgrade();
  // CREATE TABLE fails on a table that exists, so the remains go first, together with the rows
  // they hold.
  if (count > 0 && !drop()) return false;
  return create();
}

}  // namespace

// An exception while opening is turned into a null query. Callers must therefore test the object
// before using it, since the methods below dereference it unchecked.
TActiveSyncQuery::TActiveSyncQuery(const std::string& dbConnectionString) {
  try {
    FQuery = TDBQueryCache::GetQueryWithoutCache(ConfigPath(), dbConnectionString.substr(0, kShortString));
  } catch (const std::exception&) {
    FQuery = nullptr;
  }
}

// The query was taken outside the cache, so it belongs to this object and is closed with it.
TActiveSyncQuery::~TActiveSyncQuery() {
  if (FQuery) TDBQueryCache::CloseQueryWithoutCache(FQuery);
}

// The gs:: prefix picks the free function; without it the name would find this member itself.
void TActiveSyncQuery::OpenRows(const std::string& sql) { gs::OpenRows(*FQuery, sql); }

bool TActiveSyncQuery::Run(const std::string& sql) { return gs::Run(*FQuery, sql); }

std::string TActiveSyncQuery::Escape(const std::string& value) const { return Escaped(*FQuery, value); }

// Makes a complete LIKE operand in which the value matches only itself. Wildcards are escaped
// first and the SQL quoting comes after, so the added backslashes are quoted too. For "a_b.com"
// the pattern holds a\_b.com, and the underscore does not match other characters. The texts before
// and after go in as they are, so they must be fixed patterns such as "%@".
std::string TActiveSyncQuery::Like(const std::string& before, const std::string& value,
                                   const std::string& after) const {
  // The pattern escapes with a backslash; the ESCAPE clause names it on
  // every kind (MySQL reads it as a string escape too, so it is escaped).
  return "'" + before + Escape(EscapeLikePattern(value, FQuery->Connection->DBType)) + after + "' ESCAPE '" +
         Escape("\\") + "'";
}

// Every driver other than MySQL gets the SQLite spelling.
std::string TActiveSyncDatabase::GetAutoIncrement(const std::string& dbConnectionString) {
  return IsMySQLDriver(dbConnectionString) ? "AUTO_INCREMENT" : "AUTOINCREMENT";
}

// The result tells only whether a connection was opened; a statement that fails is logged by Run
// and the next one follows.
bool TActiveSyncDatabase::CreateEASSyncTables(const std::string& dbConnectionString) {
  TActiveSyncQuery query(dbConnectionString);
  if (!query) return false;
  // Put together at run time because the auto-increment keyword depends on the driver.
  std::string devices = "CREATE TABLE devices(device_id INTEGER NOT NULL PRIMARY KEY " +
                        GetAutoIncrement(dbConnectionString) + ",";
  for (const char* column : kDeviceColumns) devices += std::string(column) + " DEFAULT NULL,";
  devices += "synckey INTEGER DEFAULT NULL)";
  for (const std::string& sql : {std::string(kCreatePInternals), devices, std::string(kCreateFolders),
                                std::string(kCreateDummyFolders), std::string(kCreateItems),
                                std::string(kCreatePush), std::string(kCreateSMSGateways)})
    Run(*query, sql);
  // The indexes refer to the tables, so they come after them.
  for (const char* sql : kSyncIndexes) Run(*query, sql);
  // Without this row the upgrade would read version 0 and return false.
  Run(*query, kFillPInternals);
  return true;
}

// The rules table; the oldest support schema had no description column.
static std::string RulesStatement(const std::string& conn, bool withDescription) {
  // A new table has description before settings, while an upgraded one gets it added at the end.
  // Statements on this table must therefore name their columns and not rely on their order. The
  // unique pair keeps one rule for each characteristic and query.
  return "CREATE TABLE rules(rule_id INTEGER NOT NULL PRIMARY KEY " + TActiveSyncDatabase::GetAutoIncrement(conn) +
         ",active CHAR(1) NOT NULL,characteristic INTEGER NOT NULL,query VARCHAR(255) NOT NULL,access_level CHAR(1) "
         "NOT NULL," +
         (withDescription ? "description VARCHAR(255) DEFAULT NULL," : "") +
         "settings VARCHAR(255) DEFAULT NULL,UNIQUE(characteristic,query))";
}

bool TActiveSyncDatabase::CreateEASSupportTables(const std::string& dbConnectionString) {
  TActiveSyncQuery query(dbConnectionString);
  if (!query) return false;
  Run(*query, kCreateDInternals);
  Run(*query, kCreateProvisions);
  Run(*query, RulesStatement(dbConnectionString, true));
  // The version row lets the next check see current tables; without it the upgrade would start at
  // 0 and run all its steps.
  Run(*query, kFillDInternals);
  return true;
}

bool TActiveSyncDatabase::CreateEASTables(const std::string& dbConnectionString) {
  // The support group is created only if the sync group's connection could be opened.
  return CreateEASSyncTables(dbConnectionString) && CreateEASSupportTables(dbConnectionString);
}

// Drops each table on its own; a table that is not there is no failure.
static bool DropAll(const std::string& conn, std::span<const char* const> drops) {
  TActiveSyncQuery query(conn);
  if (!query) return false;
  for (const char* sql : drops) {
    try {
      TDBQueryCache::GeneralProcessQuery(sql, *query, false);
    } catch (const std::exception&) {
    }
  }
  return true;
}

bool TActiveSyncDatabase::DropEASSyncTables(const std::string& dbConnectionString) {
  return DropAll(dbConnectionString, kSyncDrops);
}

bool TActiveSyncDatabase::DropEASSupportTables(const std::string& dbConnectionString) {
  return DropAll(dbConnectionString, kSupportDrops);
}

bool TActiveSyncDatabase::DropEASTables(const std::string& dbConnectionString) {
  return DropEASSyncTables(dbConnectionString) && DropEASSupportTables(dbConnectionString);
}

// Runs the steps from the stored version onwards and records how far it got, so an interrupted
// upgrade resumes there on the next call. True means that the current version is reached.
bool TActiveSyncDatabase::UpgradeEASSyncTables(const std::string& dbConnectionString) {
  TActiveSyncQuery p(dbConnectionString);
  if (!p) return false;
  // The second query writes the migrated device settings that the first one reads the devices for.
  TActiveSyncQuery q(dbConnectionString);
  if (!q) return false;
  TVersion version;
  try {
    version = ReadVersion(*p, "p_internals");
  } catch (const std::exception&) {
    return false;
  }
  // No step starts below 5. A missing row or a text without leading digits reads as 0 and ends
  // here too, with the tables untouched.
  if (version.Number < 5) return false;
  if (version.Text == kEASSyncVersion) return true;
  int32_t n = version.Number;
  try {
    for (const TUpgradeStep& step : SyncUpgradeSteps()) {
      // Each step taken raises n to the start of a later one. From version 6 the step listed as 7
      // runs and n becomes 8, then 9, and so on to 20.
      if (n != step.From && !(step.From == 7 && n == 6)) continue;
      for (const char* sql : step.Statements) Run(*p, sql);
      // Must follow the statements of its step, which add the settings column that the migration
      // fills.
      if (step.From == 11) MigrateDeviceSettings(dbConnectionString, *p, *q);
      // Raised only after the whole step, so an exception leaves n at the step that has to run
      // again.
      n = step.To;
    }
  } catch (const std::exception&) {
    // The version reached so far is stored; the next run goes on from there.
  }
  // Written even after an exception, with the number of the last finished step.
  const std::string text = std::to_string(n);
  try {
    WriteVersion(*p, "p_internals", version, text);
  } catch (const std::exception&) {
  }
  return text == kEASSyncVersion;
}

// The steps follow one another through n: version 2 gets the protocol item and becomes 3, then the
// rules table and 6, then the description column and 7. Unlike the sync group, a missing version
// row is accepted and starts at the first step.
bool TActiveSyncDatabase::UpgradeEASSupportTables(const std::string& dbConnectionString) {
  TActiveSyncQuery query(dbConnectionString);
  if (!query) return false;
  TVersion version;
  try {
    version = ReadVersion(*query, "d_internals");
  } catch (const std::exception&) {
    return false;
  }
  if (version.Text == kEASSupportVersion) return true;
  int32_t n = version.Number;
  try {
    if (n <= 2) {
      // Provisions from before the protocol item get the built-in version,
      // once: a provision that holds the item already is left as it is.
      // MySQL reads "||" as a logical OR unless PIPES_AS_CONCAT is set.
      const std::string item =
          "'" + Escaped(*query, "&Protocol=" + std::to_string(DefaultProvision.Version)) + "'";
      const std::string appended = query->Connection->DBType == dbtMySQL ? "CONCAT(provision," + item + ")"
                                                                         : "provision||" + item;
      Run(*query, "UPDATE provisions SET provision=" + appended + " WHERE provision NOT LIKE '%Protocol=%'");
      n = 3;
    }
    // Creates the table in its older form without a description, because the next step adds that
    // column and would fail if it were already there.
    if (n <= 5) {
      Run(*query, RulesStatement(dbConnectionString, false));
      n = 6;
    }
    // Taken by tables stored at version 6 and by those the step above has just raised to it.
    if (n == 6) {
      Run(*query, "ALTER TABLE rules ADD COLUMN description VARCHAR(255) DEFAULT NULL");
      n = 7;
    }
  } catch (const std::exception&) {
  }
  const std::string text = std::to_string(n);
  try {
    WriteVersion(*query, "d_internals", version, text);
  } catch (const std::exception&) {
  }
  // False when a step threw or the stored version is one that no step here starts from.
  return text == kEASSupportVersion;
}

bool TActiveSyncDatabase::UpgradeEASTables(const std::string& dbConnectionString) {
  // The support group is upgraded only after the sync group has reached its current version.
  return UpgradeEASSyncTables(dbConnectionString) && UpgradeEASSupportTables(dbConnectionString);
}

int32_t TActiveSyncDatabase::CountEASSyncTables(const std::string& dbConnectionString) {
  return CountTables(dbConnectionString, kCountedSyncTables, kCountSyncSQLite);
}

int32_t TActiveSyncDatabase::CountEASSupportTables(const std::string& dbConnectionString) {
  return CountTables(dbConnectionString, kCountedSupportTables, kCountSupportSQLite);
}

// Only looks: unlike the ForceConsistence methods it creates, drops and upgrades nothing. A failed
// count is -1 and so gives false.
bool TActiveSyncDatabase::CheckEASTablesCount(const std::string& dbConnectionString) {
  return CountEASSyncTables(dbConnectionString) == 5 && CountEASSupportTables(dbConnectionString) == 2;
}

// Called before the sync tables are used; true means that they are ready. The 5 must equal the
// number of names in kCountedSyncTables, or complete tables would be taken for partial ones and
// dropped.
bool TActiveSyncDatabase::ForceConsistenceEASSyncTables(const std::string& conn) {
  return ForceConsistence(
      CountEASSyncTables(conn), 5, [&] { return CreateEASSyncTables(conn); }, [&] { return DropEASSyncTables(conn); },
      [&] { return UpgradeEASSyncTables(conn); });
}

// The 2 stands for the names in kCountedSupportTables. A missing rules table does not show in this
// count.
bool TActiveSyncDatabase::ForceConsistenceEASSupportTables(const std::string& conn) {
  return ForceConsistence(
      CountEASSupportTables(conn), 2, [&] { return CreateEASSupportTables(conn); },
      [&] { return DropEASSupportTables(conn); }, [&] { return UpgradeEASSupportTables(conn); });
}

// Returns an empty string when the settings cannot be turned into a connection string; callers
// take that as having no database.
std::string TActiveSyncDatabase::ConfiguredConnectionString() {
  const TSyncSettings& settings = SyncSettings();
  try {
    return DSNToConnectionString(ActiveSyncDBConnectionString(std::string()), settings.ActiveSyncDBUser,
                                 settings.ActiveSyncDBPassword, std::string())
        .substr(0, kShortString);
  } catch (const std::exception&) {
    return std::string();
  }
}

// The support group is checked only once the sync group is in order, and a failure of either gives
// false.
bool TActiveSyncDatabase::ForceConsistenceEASTables() {
  const std::string conn = ConfiguredConnectionString();
  if (conn.empty()) return false;
  return ForceConsistenceEASSyncTables(conn) && ForceConsistenceEASSupportTables(conn);
}

}  // namespace gs
