// Unit DBMainUnit: the data layer of the accounts database (and, through the
// same code, of the database log and the antispam database). This part is the
// plumbing its table code shares: one process-wide pool of ready queries in
// three bands, handing queries out and back with or without the accounts
// lock, the one-time initialisation, the shared error line and value quoting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/CommandUnitHooks.h"
#include "Components/Lib/ServerSettings.h"

#include "db/DBTypes.h"

namespace gs {

class TDBQuery;

inline constexpr int32_t kQueryPoolSlots = 256;
inline constexpr uint8_t kAccountsBand = 0;
inline constexpr uint8_t kDBLogBand = 1;
inline constexpr uint8_t kAntiSpamBand = 2;
// AccountStorage value for accounts kept in the database.
// Connection strings are short strings.
inline constexpr size_t kMaxConnectionLength = 255;

inline constexpr const char* kGetQueryLockTag = "DBMainUnit_495";
inline constexpr const char* kReleaseQueryLockTag = "DBMainUnit_622";
inline constexpr const char* kCloseAllLockTag = "DBMainUnit_368";
inline constexpr const char* kDBErrorPrefix = "DB lib ";
inline constexpr const char* kDBErrorSQL = ", SQL: ";

// The slots a band scans: First..Last, empty when Last < First. Last never
// exceeds poolSize - 1.
struct TPoolBand {
  int32_t First = 0;
  int32_t Last = -1;
};
TPoolBand PoolBandSlots(uint8_t band, int32_t poolSize, bool accountsInDB, bool dbLogOn);
// The pool size in use: DBPoolSize capped to 0..256.
int32_t QueryPoolSize();

// A connected query for the connection string (empty: the accounts
// database): a pooled one of the band unless wantNew is set or the band is
// full, else a fresh one the caller owns until ReleaseQuery. nullptr when it
// cannot connect (logged through LogDBError).
TDBQuery* GetQuery(bool wantNew, const std::string& connection, uint8_t band);
// Closes the query and gives it back: a pooled one stays open in its slot,
// an unpooled one is freed. Never raises; query becomes nullptr when freed.
void ReleaseQuery(TDBQuery*& query);
TDBQuery* GetAccountsQuery();
// With the accounts database's cross-process lock taken on the query.
TDBQuery* GetAccountsQueryLocked();
TDBQuery* GetQueryLocked(bool wantNew, const std::string& connection, uint8_t band);
void UnlockAndReleaseQuery(TDBQuery*& query);
// Closes and frees every pooled query and connection.
void DBCloseAll();

bool DBLibraryInit();
bool DBLibraryAvailable();
// One-time initialisation (again with force); re-entry on the same thread
// returns True at once. Never raises.
bool DBInitAccounts(bool force, bool updateSchema);
bool AccountsInitDone();
void SetAccountsConnection(const std::string& connection);
// How many queries could not be had (no connection) and statements failed
// on the calling thread so far; callers that get "nothing" from a layer that
// logs its errors compare the figure before and after to tell the two apart.
uint32_t DBFailuresOnThread();
std::string AccountsConnection();
// Set when the accounts connection changed (the Aliases table is checked
// again); the table code clears it.
bool AliasesRecheck();
void SetAliasesRecheck(bool value);

// The error line of this layer: pauses the database log copy and writes
// "DB lib <message>[, SQL: <sql>]" to the error log. Secrets stay out: the
// message's connection passwords are masked, and every literal of the SQL
// text shows masked (bound values never appear in it).
void LogDBError(const std::string& message, const std::string& sql);
std::string LastDBError();
// SQL text with every quoted literal replaced by the masked form.
std::string MaskSQLLiterals(const std::string& sql);
// The same with every literal (quotes included) shown as the given text.
std::string ReplaceSQLLiterals(const std::string& sql, std::string_view shown);

// A value as an SQL string literal for the query's connection.
std::string DBQuoteValue(TDBQuery& query, const std::string& value);

// The base folder of every connection this layer makes is the runtime's
// InstallPath (runtime/CommandUnitHooks.h).

// Services of higher subsystems, filled at their start-up; unset, the step
// is skipped.
struct TDBMainHooks {
  // The directory cache closes its own pooled connections (DBCloseAll).
  void (*ClearDirectoryCacheConnections)() = nullptr;
  // The directory cache brings its own database up to date (kind 4).
  bool (*UpdateDirectoryCacheDB)(const std::string& connection) = nullptr;
};
TDBMainHooks& DBMainHooks();
// Notes the hooks served (for SEAMS.md) when both are set; their filler
// calls it after each change.
void NoteDBMainHooks();

// The schema update of one database kind (0 accounts, 1 logs, 3 antispam,
// 4 the directory cache's own): prepares the layer for the kind (False when
// that fails or the connection is empty), then upgrades inside the database
// thread session. Exceptions are swallowed.
bool UpdateDatabaseSchema(const std::string& connection, uint8_t kind);
// Replaces the upgrade it runs (nullptr: UpgradeDatabaseSchema), so that
// tests can watch the call.
using TSchemaUpgrader = bool (*)(const std::string& connection, uint8_t kind);
TSchemaUpgrader SetSchemaUpgrader(TSchemaUpgrader upgrader);

// ---- result paging and one-shot statements --------------------------------------

// The fragments that limit a result to rows fromRow..toRow (1-based,
// inclusive) in the kind's dialect: topClause goes right after "SELECT ",
// limitClause at the end. complete False: the database returns rows from the
// first, and the caller skips fromRow - 1 rows itself (and, on Oracle, stops
// after toRow). Both empty and complete False unless both rows are above 0.
void GetPagingClauses(std::string& limitClause, std::string& topClause, TDBType dbType, int32_t fromRow,
                      int32_t toRow, bool& complete);
// Runs one statement on a fresh query holding the accounts lock. A query
// gives True when a row came back, any other statement True when it ran.
bool DBRunStatement(const std::string& connection, const char* sql, bool isQuery);

// ---- schema of the accounts, anti-spam and logs databases ------------------------

inline constexpr const char* kSchemaVersion = "11.5.0.0 (2016-01-28)";
inline constexpr const char* kAccountsVersionKey = "accounts_version";
inline constexpr const char* kAntiSpamVersionKey = "antispam_version";
inline constexpr const char* kLogsVersionKey = "logs_version";
// UpgradeDatabaseSchema kinds.
inline constexpr uint8_t kSchemaAccounts = 0;
inline constexpr uint8_t kSchemaLogs = 1;
inline constexpr uint8_t kSchemaAntiSpam = 3;
inline constexpr uint8_t kSchemaDirectoryCache = 4;
// CopySchemaDatabase / CreateSchemaDatabase kinds.
inline constexpr uint8_t kCopyAccounts = 0;
inline constexpr uint8_t kCopyAntiSpam = 1;

struct TSchemaColumn {
  const char* Name;
  const char* Type;
};
inline constexpr size_t kUsersColumnCount = 53;
inline constexpr size_t kDomainsColumnCount = 40;
extern const TSchemaColumn kUsersColumns[kUsersColumnCount];
extern const TSchemaColumn kDomainsColumns[kDomainsColumnCount];

struct TSchemaIndex {
  const char* Name;
  const char* Table;
  const char* Columns;
};
extern const TSchemaIndex AccountsIndexes[11];
extern const TSchemaIndex AntiSpamIndexes[7];

// The CREATE TABLE statements (with type placeholders) of a database, in
// copy order, and its CREATE INDEX statements.
std::vector<std::string> SchemaTables(uint8_t copyKind);
std::vector<std::string> SchemaIndexes(uint8_t copyKind);

// Brings a database's layout up to date from its stored version; False for
// an unknown kind, an empty connection or no query.
bool UpgradeDatabaseSchema(const std::string& connection, uint8_t kind);
bool UpgradeAccountsDatabase(const std::string& connection);
bool UpgradeAntiSpamDatabase(const std::string& connection);
bool UpgradeLogsDatabase(const std::string& connection);
// Copies a database with its rows to another connection (kinds may differ)
// and its version key with it.
bool CopySchemaDatabase(const std::string& sourceDSN, const std::string& destinationDSN, const std::string& logFile,
                        uint8_t copyKind, TDBMigrationStatus* status);
// A new, empty accounts or anti-spam database: its tables and indexes and the
// current version key. False when any statement failed.
bool CreateSchemaDatabase(const std::string& connection, uint8_t copyKind);

void InitializeDBMainUnit();
void FinalizeDBMainUnit();

}  // namespace gs
