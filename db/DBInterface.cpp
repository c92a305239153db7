/*
 * Runs a database connection over the driver its text selects and judges from an error whether the
 * server connection is gone. SetConnectionText comes before Open: it creates the driver object and
 * loads the primary settings. When Open fails, SwitchConnection loads the other text's settings
 * and calls Open once more. FBackup records which text is in use, and the settings, log lines and
 * reload decision follow it.
 */
#include "db/DBInterface.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "db/FBLSimple.h"
#include "db/mysqldb.h"
#include "db/odbcdb.h"
#include "db/postgredb.h"
#include "db/sqlitedb.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constexpr const char* kOpeningLine = "Opening new connection (%s)";
constexpr const char* kClosingLine = "Closing connection (%s)";
constexpr const char* kPrimaryFailed = "Primary DB connection failed, trying the backup connection.";
constexpr const char* kBackupFailed = "Backup DB connection failed, trying the primary connection.";
constexpr const char* kReloadChanged = "Reload is needded because (%s<>%s) or (%s<>%s)";
constexpr const char* kReloadBackup = "Reload is needded because backup connection was used longer than %u ms.";
constexpr const char* kDriverNotBuilt = "Database driver %d is not available";
constexpr uint32_t kBackupReloadMs = 300000;
constexpr double kBackupReloadDays = 0.003472222;

bool DebugLevel3() { return GetDebugLogLevel() == 3; }

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool IsConnectionLost(const std::string& errorText, TDBType dbType) {
  // Only the start of the text counts here; compare stops at the text's end, so an empty or
  // one-character text just fails to match.
  if (errorText.compare(0, 2, "08") == 0) return true;
  if (dbType == dbtOracle &&
      (Contains(errorText, "ORA-03114") || Contains(errorText, "ORA-12170") || Contains(errorText, "ORA-03135")))
    return true;
  if (dbType == dbtMSSQL &&
      (Contains(errorText, "Cannot open database requested") || Contains(errorText, "Unable to read from file buffer") ||
       Contains(errorText, "Fehler bei der Anmeldung") || Contains(errorText, "Undefinierter Fehler auf SQL Server")))
    return true;
  return Contains(errorText, " connection to ") || Contains(errorText, " gone away") ||
         Contains(errorText, "Invalid ODBC Handle");
}

// The client libraries' own codes for a connection that is gone, whatever
// their texts say (they differ with TLS and versions): SQLSTATE class 08,
// PostgreSQL's server shut-downs, MariaDB's client and kill errors.
bool IsConnectionLost(const EDatabaseError& error, TDBType dbType) {
  if (error.SQLState.compare(0, 2, "08") == 0) return true;
  if (dbType == dbtPostgre && (error.SQLState == "57P01" || error.SQLState == "57P02")) return true;
  // 1053 server shut-down, 1927 connection killed, 2006 server gone, 2013
  // and 2055 lost during a query, 4031 idle client disconnected, 2026 the
  // TLS layer failing (on an open connection: its end read mid-statement).
  if (dbType == dbtMySQL)
    for (int32_t code : {1053, 1927, 2006, 2013, 2026, 2055, 4031})
      if (error.NativeCode == code) return true;
  // No known code matched, so the wording of the message decides.
  return IsConnectionLost(error.Message(), dbType);
}

TDBConnection::TDBConnection(const std::string& basePath, TDBType defaultDBType) : DBType(defaultDBType) {
  GetDBDetails(DBType, DBDetails);
  SetSQLiteBasePath(basePath);
}

TDBConnection::~TDBConnection() = default;

void TDBConnection::SetConnectionString(const std::string& value) {
  SetConnectionText(TDBConnectionString::Parse(value));
}

void TDBConnection::SetConnectionText(const TDBConnectionString& text) {
  FText = text;
  // A text naming none of the drivers keeps the driver as well.
  if (FText.DriverGiven) DBDriver = static_cast<TDBDriver>(FText.Driver);
  // An existing driver object is kept, so a new text only hands it new settings.
  if (!ConnectionInstance) {
    // The Oracle driver has no connection class: it cannot open.
    if (DBDriver == dbdSQLite) ConnectionInstance = std::make_unique<TSQLiteDatabase>();
    if (DBDriver == dbdPostgre) ConnectionInstance = std::make_unique<TPostgreSQLDatabase>();
    if (DBDriver == dbdMySQL) ConnectionInstance = std::make_unique<TMySQLDatabase>();
    if (DBDriver == dbdFireBird) ConnectionInstance = std::make_unique<TFireBirdDatabase>();
    if (DBDriver == dbdODBC || DBDriver == dbdUnicodeODBC) ConnectionInstance = std::make_unique<THdbc>();
  }
  // A new text starts on its primary part, even if the backup was in use before. Nothing connects
  // until Open.
  LoadSettings(false);
}

std::string TDBConnection::GetConnectionString() const { return FText.PartText(FBackup); }

void TDBConnection::LoadSettings(bool useBackup) {
  FBackup = useBackup;
  Settings = FText.Settings(useBackup);
  DBType = FText.Kind(useBackup, DBDriver, DBType);
  // Must follow the line above, because the details belong to the kind just settled.
  GetDBDetails(DBType, DBDetails);
  if (!ConnectionInstance) return;
  ConnectionInstance->ApplySettings(Settings);
  ConnectionInstance->ApplyOptions(DBDriver, DBDetails);
}

void TDBConnection::Open(bool first) {
  if (DebugLevel3()) LogDebug(FormatAnsi(kOpeningLine, {MaskConnectionString(GetConnectionString())}));
  // Outside the try on purpose: a malformed text is raised at once instead of causing a switch to
  // the other one.
  FText.Check();
  try {
    if (DBDriver != dbdOracle) {
      if (!ConnectionInstance) throw EDatabaseError(FormatAnsi(kDriverNotBuilt, {static_cast<int32_t>(DBDriver)}));
      ConnectionInstance->ApplyOptions(DBDriver, DBDetails);
      ConnectionInstance->Connect();
    }
    OpenTime = NowLocal();
  } catch (const std::exception&) {
    // After a successful switch the nested Open has set OpenTime and this error is dropped. With
    // no other text to try, the original error goes on to the caller; if the second attempt fails
    // too, its error is the one raised.
    if (!SwitchConnection(first)) throw;
  }
}

bool TDBConnection::SwitchConnection(bool tryOther) {
  if (!tryOther) return false;
  const std::string& other = FText.PartText(!FBackup);
  // Chosen before LoadSettings flips FBackup, so it names the connection that has just failed.
  const char* msg = FBackup ? kBackupFailed : kPrimaryFailed;
  if (other.empty()) return false;
  if (DebugLevel3()) LogDebug(msg);
  LogError(msg);
  // Close logs the text that FBackup selects, so it must run before LoadSettings to name the
  // connection being left.
  Close();
  LoadSettings(!FBackup);
  // Passing false limits this to one switch; otherwise two unreachable servers would call each
  // other's turn without end.
  Open(false);
  return true;
}

void TDBConnection::Close() {
  if (!ConnectionInstance) return;
  if (DebugLevel3()) LogDebug(FormatAnsi(kClosingLine, {MaskConnectionString(GetConnectionString())}));
  ConnectionInstance->Disconnect();
}


bool TDBConnection::ReloadNeeded(const std::string& connection) const {
  if (!FText.SameText(connection)) {
    if (DebugLevel3()) {
      std::string p, b;
      TDBConnectionString::SplitParts(connection, p, b);
      LogDebug(FormatAnsi(kReloadChanged, {MaskConnectionString(p), MaskConnectionString(FText.PrimaryText),
                                            MaskConnectionString(b), MaskConnectionString(FText.BackupText)}));
    }
    return true;
  }
  // Only time on the backup counts, so that the primary gets another chance. A backup opened at
  // 12:00 asks for a reload just after 12:05, and an OpenTime of 0 means no open has succeeded
  // yet.
  if (FBackup && OpenTime > 0 && NowLocal() > OpenTime + kBackupReloadDays) {
    if (DebugLevel3()) LogDebug(FormatAnsi(kReloadBackup, {kBackupReloadMs}));
    return true;
  }
  return false;
}

bool TDBConnection::UsesConnectionText(const std::string& connection) const {
  return FText.SameText(connection);
}

int32_t TDBConnection::ErrNo() const {
  // 1 only for a MySQL deadlock (error 1213): the caller runs its whole
  // transaction again.
  constexpr int32_t kDeadlock = 1213;
  // A missing driver object and every other error number both give -1.
  return ConnectionInstance && ConnectionInstance->ErrNo() == kDeadlock ? 1 : -1;
}

TDateTime TDBConnection::SQLDateTimeToTDateTime(const std::string& sqlDate) {
  // The gs:: prefix selects the free function; without it the call would find this method and
  // recurse.
  return gs::SQLDateTimeToTDateTime(sqlDate);
}

std::string TDBConnection::TDateTimeToSQLDateTime(TDateTime date, bool time, bool microseconds) const {
  const bool mssql = DBType == dbtMSSQL;
  // Without a time part the microseconds argument has no effect.
  if (!time) return FormatDateTimeAnsi(mssql ? "yyyymmdd" : "yyyy-mm-dd", date);
  // In these formats nn stands for minutes, as mm is the month.
  std::string out = FormatDateTimeAnsi("yyyy-mm-dd", date) + (mssql ? "T" : " ") + FormatDateTimeAnsi("hh:nn:ss", date);
  // The fraction has millisecond precision: 7 ms is appended as ".007".
  if (microseconds) out += "." + FormatDateTimeAnsi("zzz", date);
  return out;
}

}  // namespace gs
