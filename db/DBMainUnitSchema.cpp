// Part of unit DBMainUnit: the layout of the accounts, anti-spam and logs
// databases, their step-by-step upgrades and their copy to another database.
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/DBInterface.h"
#include "db/DBLockUnit.h"
#include "db/DBMainUnit.h"
#include "db/DBMigration.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnit.h"

namespace gs {

// New and copied databases get their Users table from this list, through TableStatement; existing
// ones reach the same columns through AccountsSteps, so a column added here needs a step there
// too. The list must fill all kUsersColumnCount entries, since an entry left out has a null Name,
// from which TableStatement would build a string. Types with %...% are placeholders, so the
// finished statement must run with SQLTypesProcessing on.
const TSchemaColumn kUsersColumns[kUsersColumnCount] = {
    {"U_Type", "INTEGER"}, {"U_ID", "INTEGER NOT NULL"}, {"U_Alias", "VARCHAR(255)"},
    {"U_Domain", "VARCHAR(95)"}, {"U_AntiSpamIndex", "INTEGER"}, {"U_Name", "VARCHAR(127)"},
    {"U_Mailbox", "VARCHAR(127)"}, {"U_AccountDisabled", "VARCHAR(1)"}, {"U_AccountValid", "VARCHAR(1)"},
    {"U_AccountValidTill", "INTEGER"}, {"U_AllowRemote", "VARCHAR(1)"}, {"U_ValidityReport", "VARCHAR(1)"},
    {"U_ValidityReportDays", "INTEGER"}, {"U_AuthMode", "VARCHAR(1)"}, {"U_AccountType", "VARCHAR(1)"},
    {"U_IMAPMailbox", "VARCHAR(63)"}, {"U_DontShowMessagesSize", "INTEGER"}, {"U_AVScan", "INTEGER"},
    {"U_AnyPassword", "VARCHAR(1)"}, {"U_ETRN", "VARCHAR(1)"}, {"U_DeleteExpire", "VARCHAR(1)"},
    {"U_NULL", "VARCHAR(1)"}, {"U_Password", "VARCHAR(63)"}, {"U_AuthModeValue", "VARCHAR(127)"},
    {"U_IASCustom", "INTEGER"}, {"U_DomainAdmin", "VARCHAR(1)"}, {"U_MailboxPath", "VARCHAR(127)"},
    {"U_Admin", "VARCHAR(1)"}, {"U_MaxBox", "VARCHAR(1)"}, {"U_MaxBoxSize", "INTEGER"},
    {"U_RespondOnlyIfToMe", "VARCHAR(1)"}, {"U_Respond", "INTEGER"}, {"U_ServicesAccess", "INTEGER"},
    {"U_UseRemoteAddress", "VARCHAR(1)"}, {"U_ForwardTo", "VARCHAR(255)"}, {"U_RespondWith", "VARCHAR(127)"},
    {"U_MailIn", "VARCHAR(127)"}, {"U_MailOut", "VARCHAR(127)"}, {"U_ValidReport", "VARCHAR(127)"},
    {"U_DeleteOlder", "VARCHAR(1)"}, {"U_DeleteOlderDays", "INTEGER"}, {"U_ForwardOlder", "VARCHAR(1)"},
    {"U_ForwardOlderDays", "INTEGER"}, {"U_ForceFromAddress", "VARCHAR(255)"}, {"U_ForwardOlderTo", "VARCHAR(127)"},
    {"U_RemoteAddress", "VARCHAR(255)"}, {"U_NoMailList", "VARCHAR(1)"}, {"U_NumberSendLimit", "INTEGER"},
    {"U_MegabyteSendLimit", "INTEGER"}, {"U_InboxCountLimit", "INTEGER"}, {"G_ServiceAccess", "INTEGER"},
    {"G_HABFolderName", "%VARCHAR%(512)"}, {"U_ABQStatus", "VARCHAR(1)"},
};

// The counterpart of kUsersColumns for Domains, with the same tie to AccountsSteps. The type text
// may carry constraints: D_EditCounter's default lets an insert that leaves it out start at 0
// despite NOT NULL, and its step adds the column with the same words.
const TSchemaColumn kDomainsColumns[kDomainsColumnCount] = {
    {"D_ID", "INTEGER NOT NULL"}, {"D_Domain", "VARCHAR(95)"}, {"D_IP", "VARCHAR(46)"}, {"D_Set", "VARCHAR(1)"},
    {"D_Description", "VARCHAR(56)"}, {"D_DiskQuota", "INTEGER"}, {"D_OtherAccess", "INTEGER"},
    {"D_Flags", "INTEGER"}, {"D_AccountNumber", "INTEGER"}, {"D_DomainType", "INTEGER"},
    {"D_DomainTo", "VARCHAR(1024)"}, {"D_PostMaster", "VARCHAR(127)"}, {"D_AdminEmail", "VARCHAR(127)"},
    {"D_UnknownUsersForward", "INTEGER"}, {"D_UnknownUsersForwardTo", "VARCHAR(127)"}, {"D_IM", "VARCHAR(1)"},
    {"D_Calendar", "VARCHAR(1)"}, {"D_ChallengeResponse", "VARCHAR(1)"}, {"D_MIAS", "VARCHAR(1)"},
    {"D_DisableAllUsers", "VARCHAR(1)"}, {"D_UserMailbox", "INTEGER"}, {"D_UserMB", "INTEGER"},
    {"D_UserNumber", "INTEGER"}, {"D_UserMsg", "INTEGER"}, {"D_InfoToAdmin", "VARCHAR(1)"},
    {"D_NumberLimit", "INTEGER"}, {"D_VolumeLimit", "INTEGER"}, {"D_Expires", "VARCHAR(1)"},
    {"D_ExpiresOn", "INTEGER"}, {"D_Notify", "VARCHAR(1)"}, {"D_NotifyBefore", "INTEGER"},
    {"D_DeleteExpired", "VARCHAR(1)"}, {"D_Hostname", "VARCHAR(63)"}, {"D_FolderPath", "VARCHAR(63)"},
    {"D_VerifyType", "VARCHAR(1)"}, {"D_RovletPassword", "VARCHAR(255)"},
    {"D_EditCounter", "%BIGINT% DEFAULT 0 NOT NULL"}, {"D_LastChange", "INTEGER"}, {"D_ABQStatus", "VARCHAR(1)"},
    {"D_AntiSpamTresholds", "VARCHAR(255)"},
};

// Columns is pasted between the brackets of kCreateIndex, so an index over two columns is one
// string with a comma. The indexes auserid, uauid and dlastchange are also created by upgrade
// steps; keep their names and columns equal in both places, or new and upgraded databases will
// differ.
const TSchemaIndex AccountsIndexes[11] = {
    {"ddomain", "Domains", "D_Domain"},
    {"umailboxtype", "Users", "U_Mailbox, U_Type"},
    {"unametype", "Users", "U_Name, U_Type"},
    {"udomain", "Users", "U_Domain"},
    {"udomaintype", "Users", "U_Domain, U_Type"},
    {"umailboxpassword", "Users", "U_Mailbox, U_Password"},
    {"aalias", "Aliases", "A_Alias"},
    {"adomain", "Aliases", "A_Domain"},
    {"auserid", "Aliases", "A_UserID"},
    {"uauid", "UserAccess", "UA_U_ID"},
    {"dlastchange", "Domains", "D_LastChange"},
};

// iSndOwner is also created by the 7.1.3 step, so its definition is kept in two places.
const TSchemaIndex AntiSpamIndexes[7] = {
    {"iSndDomain", "Senders", "SndDomain"},
    {"iSndEmail", "Senders", "SndEmail"},
    {"iSndFolder", "Senders", "SndFolder"},
    {"iSndOwner", "Senders", "SndOwner"},
    {"iSndCreatedOn", "Senders", "SndCreatedOn"},
    {"iipAddressEmail", "IPs", "ipAddress, ipEmail"},
    {"iipAuthorizedCreationDate", "IPs", "ipAuthorized, ipCreationDate"},
};

namespace {

constexpr const char* kCreateIndex = "CREATE INDEX %s ON %s (%s)";
constexpr const char* kCreateAliases =
    "CREATE TABLE Aliases (A_Alias VARCHAR(63), A_Domain VARCHAR(95), A_UserID INTEGER NOT NULL)";
// Used for new databases, for the 11.0.0 step and, with the table name replaced, for the temporary
// table of OneUserAccessRowPerAccount. That replacement looks for the opening words up to the
// bracket, so they must stay as they are. The foreign key needs Users to exist first, and the
// placeholders need typed processing.
constexpr const char* kCreateUserAccess =
    "CREATE TABLE UserAccess (UA_U_ID INTEGER NOT NULL PRIMARY KEY, UA_LastSent %DATETIME% DEFAULT "
    "'%DATETIME_DEFAULT%', UA_LastReceived %DATETIME% DEFAULT '%DATETIME_DEFAULT%', UA_LastLogin %DATETIME% "
    "DEFAULT '%DATETIME_DEFAULT%', UA_LastPOPIMAPLogin %DATETIME% DEFAULT '%DATETIME_DEFAULT%', UA_LastIP "
    "%VARCHAR%(46) DEFAULT '', UA_LastPOPIMAPIP %VARCHAR%(46) DEFAULT '', FOREIGN KEY(UA_U_ID) REFERENCES "
    "Users(U_ID) ON DELETE CASCADE)";
constexpr const char* kCreateSenders =
    "CREATE TABLE Senders (SndEmail VARCHAR(127), SndAuthorized VARCHAR(1), SndCreatedOn INTEGER, SndCreatedAt "
    "INTEGER, SndFolder VARCHAR(60), SndOwner VARCHAR(127), SndDomain VARCHAR(127), SndSubject VARCHAR(127), SndIP "
    "VARCHAR(46), SndWord VARCHAR(31))";
constexpr const char* kCreateIPs =
    "CREATE TABLE IPs (ipAddress VARCHAR(127), ipEmail VARCHAR(127), ipAuthorized VARCHAR(1), ipCreationDate "
    "INTEGER, ipCreationTime INTEGER)";

constexpr const char* kVersionMissing =
    "Could not determine version of %s database, skipping upgrade procedures. Run tool upgrade <version>";
constexpr const char* kOriginalVersion = "Original Version=";
constexpr const char* kStepEnd = " End";
constexpr const char* kUserAccessStep = "11.1.0 (2014-09-03)";
constexpr const char* kTempTableFailed = "Error creating temporary table, upgrade task 11.1.0 (2014-09-03) failed";
constexpr const char* kTempCopyFailed =
    "Error copying user access data to temporary table, upgrade task 11.1.0 (2014-09-03) failed";
constexpr const char* kTempReplaceFailed =
    "Error replacing user access table with temporary table, upgrade task 11.1.0 (2014-09-03) failed";
// Julian day number of a date, the form that ReadDate in DBMainUnitRows.h turns back into a date.
// It counts on division that drops the fraction: for 2000-01-01, (1-14)/12 must give -1, and the
// terms are then 1 - 32075 + 2483334 + 336 - 51 = 2451545. %0:s stands for the column.
constexpr const char* kDayNumber =
    "day(%0:s)-32075+1461*(year(%0:s)+4800+(month(%0:s)-14)/12)/4+367*(month(%0:s)-2-(month(%0:s)-14)/12*12) "
    "/12-3*((year(%0:s)+4900+(month(%0:s)-14)/12)/100)/4";

// Each column ends with a comma and a blank because the key clause always follows, so the last one
// needs no special case: "CREATE TABLE Users (U_Type INTEGER, ... U_ABQStatus VARCHAR(1), PRIMARY
// KEY (U_ID))". Type placeholders pass through unchanged.
std::string TableStatement(const char* table, const TSchemaColumn* columns, size_t count, const char* key) {
  std::string sql = std::string("CREATE TABLE ") + table + " (";
  for (size_t i = 0; i < count; ++i) sql += std::string(columns[i].Name) + " " + columns[i].Type + ", ";
  return sql + "PRIMARY KEY (" + key + "))";
}

// The second accounts entry, for example, becomes "CREATE INDEX umailboxtype ON Users (U_Mailbox,
// U_Type)".
std::string IndexStatement(const TSchemaIndex& index) {
  return FormatAnsi(kCreateIndex, {index.Name, index.Table, index.Columns});
}

// One upgrade in progress: its query, log prefix and the database's kind.
class TUpgrade {
public:
  // Holds a reference only, so the query must outlive the upgrade; UpgradeWith releases it after
  // the steps have ended.
  TUpgrade(TDBQuery& query, const char* prefix) : FQuery(query), FPrefix(prefix) {}

  // The kind selects the SQL dialect, while OnSQLite asks for the driver. The two can disagree: an
  // SQLite file opened through ODBC has the SQLite kind but another driver.
  TDBType Kind() const { return FQuery.Connection->DBType; }
  bool OnSQLite() const { return FQuery.Connection->DBDriver == dbdSQLite; }
  TDBQuery& Query() { return FQuery; }

  // A failing statement is logged there and the upgrade goes on.
  bool Run(const std::string& sql, bool logError = true) {
    // Plain, chained and typed statements all pass through here, so each gets the adjustment of
    // ForKind. The result is what steps use to decide whether old data may be dropped. Pass
    // logError as false where a failure is expected.
    return TDBQueryCache::GeneralProcessQuery(ForKind(sql), FQuery, logError);
  }
  // Firebird and InterBase drop a column with "DROP name": the word COLUMN
  // is a syntax error there, and every step that drops one would fail.
  std::string ForKind(std::string sql) const {
    // The pattern includes the blanks on both sides, so steps must write " DROP COLUMN " with
    // single blanks. "ALTER TABLE Users DROP COLUMN U_Temp" becomes "ALTER TABLE Users DROP
    // U_Temp", while "DROP TABLE" does not match.
    if (Kind() == dbtFireBird || Kind() == dbtInterBase) ReplaceInPlace(sql, " DROP COLUMN ", " DROP ", true, true);
    return sql;
  }
  // All in order, each only when the one before succeeded.
  bool RunChain(std::initializer_list<std::string> statements) {
    // Nothing is rolled back here: after a failure the effects of the earlier statements stay, and
    // the caller must cope with a chain that is half done.
    for (const std::string& sql : statements)
      if (!Run(sql)) return false;
    return true;
  }
  // With the type placeholders replaced.
  bool RunTyped(const std::string& sql) {
    // The flag belongs to the shared query, so its old value is put back afterwards; otherwise
    // later plain statements and the version write would be processed for placeholders as well.
    const bool saved = FQuery.SQLTypesProcessing;
    FQuery.SQLTypesProcessing = true;
    const bool ok = Run(sql);
    FQuery.SQLTypesProcessing = saved;
    return ok;
  }
  // The text is joined directly to the prefix, which is why callers pass it with a leading blank.
  // Without callerThread the line is logged under thread id 0.
  void Progress(const std::string& text, bool callerThread = false) {
    WriteLogLine(callerThread ? CurrentLogThreadId() : 0, ltMaintenance, kLogSystemSource, FPrefix + text, 2, 0);
  }

private:
  TDBQuery& FQuery;
  std::string FPrefix;
};

// One entry of an upgrade list. RunUpgrade skips it when the stored version is at least Version.
struct TUpgradeStep {
  const char* Version;
  bool Dated;  // the bracketed date decides between equal numbers
  // Returns nothing, so a step that fails cannot stop the ones after it; each step has to guard
  // its own data.
  std::function<void(TUpgrade&)> Run;
  bool CallerThread = false;  // progress lines carry the calling thread's id
};

// The texts are copied into a vector because the list's storage is gone by the time the returned
// function runs. Results are ignored: if one column already exists, its ADD fails and the
// remaining columns are still added.
std::function<void(TUpgrade&)> Statements(std::initializer_list<const char*> list, bool typed = false) {
  std::vector<std::string> statements(list.begin(), list.end());
  return [statements, typed](TUpgrade& u) {
    for (const std::string& sql : statements) typed ? u.RunTyped(sql) : u.Run(sql);
  };
}

// Adds the new columns, copies the old ones over and drops them only when
// the copy went through: a failed copy keeps the old data.
std::function<void(TUpgrade&)> MoveColumns(std::vector<std::string> adds, std::string copy,
                                           std::vector<std::string> drops) {
  // The results of the adds are not checked, since a column may be there already from an
  // interrupted run. If one is really absent, the copy that names it fails and nothing is dropped.
  // The copy is a single UPDATE for all columns, so one result decides about all the drops.
  return [adds, copy, drops](TUpgrade& u) {
    for (const std::string& sql : adds) u.Run(sql);
    if (!u.Run(copy)) return;
    for (const std::string& sql : drops) u.Run(sql);
  };
}

// The day number of a date column in the database's own integer arithmetic.
// Where the generic date functions or integer division are missing, the same
// formula is written with the kind's own forms: an SQLite file reached
// through ODBC lacks them as much as one opened directly.
std::string DayNumberExpression(const std::string& column, TDBType kind) {
  // Kinds not handled below keep the generic day(), month() and year() with a plain "/".
  std::string e = kDayNumber;
  // The native form contains %0:s again, so the column name can be filled in once, after all
  // functions have been exchanged.
  const auto part = [&](const char* generic, const std::string& native) {
    ReplaceInPlace(e, std::string(generic) + "(%0:s)", native, true, true);
  };
  // strftime returns text; the casts turn its parts into integers, so that "/" divides without a
  // fraction.
  if (kind == dbtSQLite) {
    part("day", "CAST(strftime('%d', %0:s) AS INTEGER)");
    part("month", "CAST(strftime('%m', %0:s) AS INTEGER)");
    part("year", "CAST(strftime('%Y', %0:s) AS INTEGER)");
  } else if (kind == dbtPostgre || kind == dbtFireBird) {
    // EXTRACT need not return an integer type, and without the casts the divisions could keep
    // decimals and shift the day number.
    part("day", "CAST(EXTRACT(DAY FROM %0:s) AS INTEGER)");
    part("month", "CAST(EXTRACT(MONTH FROM %0:s) AS INTEGER)");
    part("year", "CAST(EXTRACT(YEAR FROM %0:s) AS INTEGER)");
  } else if (kind == dbtMySQL) {
    // "/" gives decimals there.
    ReplaceInPlace(e, "/", " DIV ", true, true);
  }
  // Has to come after the replacements above, which search for the marker inside the function
  // calls and put new markers in. With D_ExpiresOn, the generic "day(%0:s)" ends as
  // "day(D_ExpiresOn)".
  ReplaceInPlace(e, "%0:s", column, true, true);
  if (kind == dbtMSAccess) e = "int(" + e + ")";
  return e;
}

// A date column to day numbers through a temporary column. Each statement
// runs only when the one before succeeded, and the temporary column goes
// only once the values are back: no failure loses the dates.
void DateColumnToDayNumbers(TUpgrade& u, const std::string& table, const std::string& column,
                            const std::string& temp) {
  // The column changes type by being dropped and added again under its own name, with temp
  // carrying the values in between. Rows without a date are left out of both updates and stay
  // NULL.
  const std::string alter = "ALTER TABLE " + table;
  // A temp column left from an earlier run makes this ADD fail, and the return then keeps the
  // values it may still hold from being overwritten.
  if (!u.Run(alter + " ADD " + temp + " INTEGER")) return;
  const std::string e = DayNumberExpression(column, u.Kind());
  // The || stops at the first failure, so the original column is dropped only after its values
  // were converted. In either failure the original is still there, which is why temp can be
  // removed again.
  if (!u.Run("UPDATE " + table + " SET " + temp + " = " + e + " WHERE " + column + " Is Not Null") ||
      !u.Run(alter + " DROP COLUMN " + column)) {
    u.Run(alter + " DROP COLUMN " + temp);
    return;
  }
  // From here temp holds the only copy of the dates. If adding the column or copying back fails,
  // temp stays in the table with the values.
  if (u.RunChain({alter + " ADD " + column + " INTEGER",
                  "UPDATE " + table + " SET " + column + " = " + temp + " WHERE " + temp + " Is Not Null"}))
    u.Run(alter + " DROP COLUMN " + temp);
}

void AVScanToInteger(TUpgrade& u) {
  // The plain copy is tried first. A database that refuses it, for instance because some text is
  // no number, gets the second copy, limited to the rows holding '0' to '9'; the other rows keep
  // NULL in U_Temp.
  u.Run("ALTER TABLE Users ADD U_Temp INTEGER");
  const bool copied =
      u.Run("UPDATE Users SET U_Temp = U_AVScan") ||
      u.Run("UPDATE Users SET U_Temp = U_AVScan WHERE ( (U_AVScan='0') Or (U_AVScan='1') Or (U_AVScan='2') Or "
            "(U_AVScan='3') Or (U_AVScan='4') Or (U_AVScan='5') Or (U_AVScan='6') Or (U_AVScan='7') Or "
            "(U_AVScan='8') Or (U_AVScan='9') )");
  // When neither copy worked the old column stays. The ADD below then fails because U_AVScan still
  // exists, so the copy back and the drop of U_Temp are skipped too.
  if (copied) u.Run("ALTER TABLE Users DROP COLUMN U_AVScan");
  // The temporary column holds the only copy until it is back.
  if (u.Run("ALTER TABLE Users ADD U_AVScan INTEGER") &&
      u.Run("UPDATE Users SET U_AVScan = U_Temp WHERE U_Temp Is Not Null"))
    u.Run("ALTER TABLE Users DROP COLUMN U_Temp");
}

// A column widened in each kind's own syntax; SQLite needs nothing.
void WidenColumn(TUpgrade& u, const std::string& table, const std::string& column, const std::string& type,
                 const std::string& oracleType) {
  // SQLite does not enforce the length in VARCHAR(n), so longer values already fit.
  if (u.OnSQLite()) return;
  const std::string alter = "ALTER TABLE " + table;
  // Only Oracle takes oracleType, which lets a caller pass VARCHAR2 there, as the SndIP step does.
  // On MySQL the D_DomainTo step becomes "ALTER TABLE Domains MODIFY COLUMN D_DomainTo
  // VARCHAR(1024)". A kind without a case keeps its column as it is.
  switch (u.Kind()) {
    case dbtMSSQL: u.Run(alter + " ALTER COLUMN " + column + " " + type); break;
    case dbtMySQL: u.Run(alter + " MODIFY COLUMN " + column + " " + type); break;
    case dbtInterBase:
    case dbtFireBird: u.Run(alter + " ALTER COLUMN " + column + " TYPE " + type); break;
    case dbtOracle: u.Run(alter + " MODIFY " + column + " " + oracleType); break;
    default: break;
  }
}

// Rebuilds the table under the definition whose primary key allows one row per account. The old
// table is untouched until its merged rows are in UserAccess_temp, so both early returns leave it
// in use.
void OneUserAccessRowPerAccount(TUpgrade& u) {
  // Clears what an interrupted run may have left. Normally there is no such table, so the failure
  // is not logged.
  u.Run("DROP TABLE UserAccess_temp", false);
  std::string createTemp = kCreateUserAccess;
  ReplaceInPlace(createTemp, "CREATE TABLE UserAccess (", "CREATE TABLE UserAccess_temp (", true, false);
  if (!u.RunTyped(createTemp)) {
    WriteLog(ltError, kLogSystemSource, kTempTableFailed, 1, 0);
    return;
  }
  // GROUP BY folds several rows of one account into one, which the new primary key requires. Each
  // MAX is taken on its own: rows with (sent day 5, login day 2) and (sent day 3, login day 9)
  // merge into (5, 9), a pair neither row had.
  if (!u.Run("INSERT INTO UserAccess_temp SELECT UA_U_ID, MAX(UA_LastSent) AS UA_LastSent, MAX(UA_LastReceived) "
             "AS UA_LastReceived, MAX(UA_LastLogin) AS UA_LastLogin, MAX(UA_LastPOPIMAPLogin) AS "
             "UA_LastPOPIMAPLogin, MAX(UA_LastIP) AS UA_LastIP, MAX(UA_LastPOPIMAPIP) AS UA_LastPOPIMAPIP  FROM "
             "UserAccess GROUP BY UA_U_ID")) {
    WriteLog(ltError, kLogSystemSource, kTempCopyFailed, 1, 0);
    return;
  }
  // Once this succeeds, UserAccess_temp holds the only copy of the rows until it takes over the
  // old name.
  bool ok = u.Run("DROP TABLE UserAccess");
  if (ok) {
    if (u.Kind() == dbtMSSQL) {
      ok = u.Run("sp_rename UserAccess_temp, UserAccess");
    } else if (u.Kind() == dbtFireBird) {
      // Firebird cannot rename a table, so the table is created anew and filled. SELECT * fits
      // because both tables come from the same statement and have the same column order. The
      // temporary table goes last, after the copy succeeded.
      ok = u.RunTyped(kCreateUserAccess) &&
           u.RunChain({"INSERT INTO UserAccess SELECT * FROM UserAccess_temp", "DROP TABLE UserAccess_temp"});
    } else {
      ok = u.Run("ALTER TABLE UserAccess_temp RENAME TO UserAccess");
    }
  }
  if (!ok) WriteLog(ltError, kLogSystemSource, kTempReplaceFailed, 1, 0);
}

// Steps run in list order and build on each other: 7.4.6 adds D_AVScan, which 10.0.0 (2009-02-17)
// moves to D_OtherAccess. Keep the versions ascending, and none above kSchemaVersion: that value
// is what gets stored, so a higher step would run again at every upgrade.
std::vector<TUpgradeStep> AccountsSteps() {
  return {
      {"7.4.6", false,
       Statements({"ALTER TABLE Domains ADD D_Set VARCHAR(1)", "ALTER TABLE Domains ADD D_Description VARCHAR(56)",
                   "ALTER TABLE Domains ADD D_DiskQuota INTEGER", "ALTER TABLE Domains ADD D_AVScan INTEGER",
                   "ALTER TABLE Domains ADD D_AccountNumber INTEGER", "ALTER TABLE Domains ADD D_DomainType INTEGER",
                   "ALTER TABLE Domains ADD D_DomainTo VARCHAR(63)",
                   "ALTER TABLE Domains ADD D_PostMaster VARCHAR(127)",
                   "ALTER TABLE Domains ADD D_AdminEmail VARCHAR(127)",
                   "ALTER TABLE Domains ADD D_UnknownUsersForward INTEGER",
                   "ALTER TABLE Domains ADD D_UnknownUsersForwardTo VARCHAR(127)",
                   "ALTER TABLE Domains ADD D_IM VARCHAR(1)", "ALTER TABLE Domains ADD D_Calendar VARCHAR(1)",
                   "ALTER TABLE Domains ADD D_ChallengeResponse VARCHAR(1)",
                   "ALTER TABLE Domains ADD D_MIAS VARCHAR(1)",
                   "ALTER TABLE Domains ADD D_DisableAllUsers VARCHAR(1)",
                   "ALTER TABLE Domains ADD D_UserMailbox INTEGER", "ALTER TABLE Domains ADD D_UserMB INTEGER",
                   "ALTER TABLE Domains ADD D_UserNumber INTEGER", "ALTER TABLE Domains ADD D_UserMsg INTEGER",
                   "ALTER TABLE Domains ADD D_InfoToAdmin VARCHAR(1)"})},
      {"7.4.7", false,
       [](TUpgrade& u) {
         // MoveColumns only builds the function; the (u) at the end runs it at once.
         MoveColumns({"ALTER TABLE Users ADD U_AuthMode VARCHAR(1)", "ALTER TABLE Users ADD U_AccountType VARCHAR(1)",
                      "ALTER TABLE Users ADD U_AVScan INTEGER", "ALTER TABLE Users ADD U_AuthModeValue VARCHAR(63)",
                      "ALTER TABLE Users ADD U_IASCustom INTEGER", "ALTER TABLE Users ADD U_ServicesAccess INTEGER",
                      "ALTER TABLE Users ADD U_RespondOnlyIfToMe VARCHAR(1)"},
                     "UPDATE Users SET U_AuthMode = U_NTPassword, U_AccountType = U_IMAP, U_AVScan = "
                     "U_DontShowMessages, U_AuthModeValue = U_NTPasswordValue, U_IASCustom = U_DomainAdminIndex, "
                     "U_ServicesAccess = U_OnlyLocalDomain, U_RespondOnlyIfToMe = U_ForceFrom",
                     {"ALTER TABLE Users DROP COLUMN U_NTPassword", "ALTER TABLE Users DROP COLUMN U_IMAP",
                      "ALTER TABLE Users DROP COLUMN U_DontShowMessages",
                      "ALTER TABLE Users DROP COLUMN U_NTPasswordValue",
                      "ALTER TABLE Users DROP COLUMN U_DomainAdminIndex",
                      "ALTER TABLE Users DROP COLUMN U_OnlyLocalDomain",
                      "ALTER TABLE Users DROP COLUMN U_ForceFrom"})(u);
         // Runs even when the copy above failed, because the early return there leaves only the
         // inner function.
         Statements({"ALTER TABLE Domains ADD D_Expires VARCHAR(1)", "ALTER TABLE Domains ADD D_ExpiresOn INTEGER",
                     "ALTER TABLE Domains ADD D_Notify VARCHAR(1)", "ALTER TABLE Domains ADD D_NotifyBefore INTEGER",
                     "ALTER TABLE Domains ADD D_DeleteExpired VARCHAR(1)"})(u);
       }},
      {"8.3.11", false, Statements({"ALTER TABLE Domains ADD D_Hostname VARCHAR(63)"})},
      {"8.3.15", false, Statements({"ALTER TABLE Domains ADD D_VerifyType VARCHAR(1)"})},
      {"8.3.17", false, Statements({"ALTER TABLE Domains ADD D_FolderPath VARCHAR(63)"})},
      {"8.5.2", false,
       [](TUpgrade& u) {
         // The two conversions are independent: a failure in Users does not keep Domains from
         // being converted.
         DateColumnToDayNumbers(u, "Users", "U_AccountValidTill", "U_Temp");
         DateColumnToDayNumbers(u, "Domains", "D_ExpiresOn", "D_Temp");
       }},
      {"8.9.5-3", false,
       Statements({"ALTER TABLE Domains ADD D_NumberLimit INTEGER", "ALTER TABLE Domains ADD D_VolumeLimit INTEGER"})},
      {"10.0.0 (2009-02-17)", true,
       MoveColumns({"ALTER TABLE Domains ADD D_OtherAccess INTEGER"}, "UPDATE Domains SET D_OtherAccess=D_AVScan",
                   {"ALTER TABLE Domains DROP COLUMN D_AVScan"})},
      {"10.0.0 (2009-08-19)", true, Statements({"ALTER TABLE Domains ADD D_Flags INTEGER"})},
      {"10.0.6 (2010-01-08)", true, AVScanToInteger},
      {"10.2.0 (2010-06-21)", true, Statements({"ALTER TABLE Domains ADD D_RovletPassword VARCHAR(255)"})},
      {"10.3.0 (2011-03-01)", true, Statements({"ALTER TABLE Users ADD U_InboxCountLimit INTEGER"})},
      {"10.4.2 (2012-07-10)", true, Statements({"CREATE INDEX auserid ON Aliases (A_UserID)"})},
      {"10.5.0 (2012-09-25)", true,
       Statements({"ALTER TABLE Domains ADD D_EditCounter %BIGINT% DEFAULT 0 NOT NULL",
                   "ALTER TABLE Domains ADD D_LastChange INTEGER"},
                  true)},
      {"10.5.0 (2012-12-21)", true,
       [](TUpgrade& u) {
         if (!u.OnSQLite()) u.Run("ALTER TABLE Domains MODIFY D_IP VARCHAR(46)");
       }},
      {"10.5.0 (2013-01-29)", true,
       [](TUpgrade& u) { WidenColumn(u, "Domains", "D_DomainTo", "VARCHAR(1024)", "VARCHAR(1024)"); }},
      {"10.5.0 (2013-04-12)", true, Statements({"ALTER TABLE Users ADD G_ServiceAccess INTEGER"})},
      {"10.5.0 (2013-04-16)", true, Statements({"ALTER TABLE Users ADD G_HABFolderName %VARCHAR%(512)"}, true)},
      {"11.0.0 (2013-09-25)", true, Statements({kCreateUserAccess}, true)},
      {"11.0.1 (2014-04-06)", true, Statements({"CREATE INDEX uauid ON UserAccess (UA_U_ID)"})},
      {"11.1.0 (2014-04-18)", true,
       Statements({"ALTER TABLE Users ADD U_ABQStatus %VARCHAR%(1)",
                   "ALTER TABLE Domains ADD D_ABQStatus %VARCHAR%(1)"},
                  true)},
      {kUserAccessStep, true, OneUserAccessRowPerAccount},
      {"11.2.0 (2015-01-29)", true, Statements({"ALTER TABLE Domains ADD D_AntiSpamTresholds %VARCHAR%(255)"}, true)},
      {"11.3.0 (2015-07-10)", true, Statements({"CREATE INDEX dlastchange ON Domains (D_LastChange)"})},
  };
}

// SndIP is added with 31 characters by 8.3.11 and widened to 46 by the last step, the width
// kCreateSenders gives new databases. The closing true of that last step sets CallerThread, so its
// progress lines carry the calling thread's id.
std::vector<TUpgradeStep> AntiSpamSteps() {
  return {
      {"7.1.3", false,
       [](TUpgrade& u) {
         u.Run("ALTER TABLE Senders DROP COLUMN SndGroup");
         u.Run("ALTER TABLE Senders ADD SndOwner varchar(127)");
         u.Run(FormatAnsi(kCreateIndex, {"iSndOwner", "Senders", "SndOwner"}));
       }},
      {"8.2.10", false, Statements({kCreateIPs})},
      {"8.2.13", false, Statements({"ALTER TABLE IPs ADD ipEmail varchar(127)"})},
      {"8.3.11", false,
       Statements({"ALTER TABLE Senders ADD SndDomain VARCHAR(127)", "ALTER TABLE Senders ADD SndIP VARCHAR(31)",
                   "ALTER TABLE Senders ADD SndWord VARCHAR(31)", "ALTER TABLE Senders ADD SndCreatedAt INTEGER"})},
      {"8.5.6-1", false, Statements({"ALTER TABLE Senders ADD SndSubject VARCHAR(127)"})},
      {"11.0.0 (2014-01-24)", true,
       [](TUpgrade& u) { WidenColumn(u, "Senders", "SndIP", "VARCHAR(46)", "VARCHAR2(46)"); }, true},
  };
}

std::vector<TUpgradeStep> LogsSteps() {
  return {{"7.4.6", false, Statements({"ALTER TABLE Logs ADD L_ServerID varchar(2)"})}};
}

// What distinguishes one database's upgrade from another's. Key names the meta value that holds
// the schema version.
struct TUpgradePlan {
  const char* Key;
  const char* Prefix;
  const char* Name;  // in the missing-version line
  std::vector<TUpgradeStep> Steps;
  // Writes the version even when the stored one already equals kSchemaVersion; otherwise it is
  // written only when they differ.
  bool StoreAlways;
};

bool RunUpgrade(TDBQuery& query, const TUpgradePlan& plan) {
  std::string stored;
  // Without a stored version there is no telling which steps were done, and repeating them could
  // move or drop columns wrongly, so nothing is run.
  if (!TDBQueryCache::GeneralDBGetMetaValue(plan.Key, stored, query) || stored.empty()) {
    WriteLogLine(CurrentLogThreadId(), ltError, kLogSystemSource, FormatAnsi(kVersionMissing, {plan.Name}), 1, 0);
    return false;
  }
  TUpgrade upgrade(query, plan.Prefix);
  const bool differs = stored != kSchemaVersion;
  if (differs) upgrade.Progress(std::string(" ") + kOriginalVersion + stored);
  for (const TUpgradeStep& step : plan.Steps) {
    // The comparison uses the version read at the start, which is not advanced between steps. With
    // "8.5.2" stored, the steps up to 8.5.2 are skipped and the first to run is 8.9.5-3.
    if (VersionAtLeast(stored, step.Version, step.Dated, false)) continue;
    upgrade.Progress(std::string(" ") + step.Version, step.CallerThread);
    step.Run(upgrade);
    upgrade.Progress(kStepEnd, step.CallerThread);
  }
  // The result tells whether the version was stored, not whether each statement succeeded. A step
  // that throws never gets here, so the old version remains and the next upgrade starts from it
  // again.
  if (differs || plan.StoreAlways) return TDBQueryCache::GeneralDBSetMetaValue(plan.Key, kSchemaVersion, query);
  return true;
}

// Common frame of the three upgrades: takes a query, runs the plan and gives the query back on
// every path after it was obtained. Exceptions end here and are reported as false.
bool UpgradeWith(const std::string& connection, const TUpgradePlan& plan, bool accountsLock) {
  if (connection.empty()) return false;
  TDBQuery* query = GetQuery(true, connection, kAccountsBand);
  if (!query) return false;
  bool result = false;
  try {
    // The inner try makes sure the unlock is reached when a step throws; the outer one covers the
    // lock calls themselves, so that ReleaseQuery still runs.
    if (accountsLock) LockAccountsDB();
    try {
      result = RunUpgrade(*query, plan);
    } catch (const std::exception&) {
    }
    if (accountsLock) UnlockAccountsDB();
  } catch (const std::exception&) {
  }
  ReleaseQuery(query);
  return result;
}

}  // namespace

// Order matters: UserAccess refers to Users, so Users is created before it. A kind other than
// accounts or anti-spam gives an empty list.
std::vector<std::string> SchemaTables(uint8_t copyKind) {
  if (copyKind == kCopyAccounts)
    return {TableStatement("Users", kUsersColumns, kUsersColumnCount, "U_ID"),
            TableStatement("Domains", kDomainsColumns, kDomainsColumnCount, "D_ID"), kCreateAliases,
            kCreateUserAccess};
  if (copyKind == kCopyAntiSpam) return {kCreateSenders, kCreateIPs};
  return {};
}

std::vector<std::string> SchemaIndexes(uint8_t copyKind) {
  std::vector<std::string> result;
  if (copyKind == kCopyAccounts)
    for (const TSchemaIndex& index : AccountsIndexes) result.push_back(IndexStatement(index));
  if (copyKind == kCopyAntiSpam)
    for (const TSchemaIndex& index : AntiSpamIndexes) result.push_back(IndexStatement(index));
  return result;
}

// The only upgrade run under the accounts lock, and the only one that leaves an up-to-date version
// unwritten.
bool UpgradeAccountsDatabase(const std::string& connection) {
  return UpgradeWith(connection,
                     {kAccountsVersionKey, kMsgAccountsDBUpgradeTaskText, "Accounts", AccountsSteps(), false}, true);
}

bool UpgradeAntiSpamDatabase(const std::string& connection) {
  return UpgradeWith(connection,
                     {kAntiSpamVersionKey, kMsgAntispamDBUpgradeTaskText, "Anti-spam", AntiSpamSteps(), true}, false);
}

bool UpgradeLogsDatabase(const std::string& connection) {
  return UpgradeWith(connection, {kLogsVersionKey, kMsgLoggingDBUpgradeTaskText, "", LogsSteps(), true}, false);
}

bool UpgradeDatabaseSchema(const std::string& connection, uint8_t kind) {
  // A shorter connection text passes unchanged. The kinds below are the kSchema constants, not the
  // kCopy constants that SchemaTables and CreateSchemaDatabase take.
  const std::string text = connection.substr(0, kMaxConnectionLength);
  switch (kind) {
    case kSchemaAccounts: return UpgradeAccountsDatabase(text);
    case kSchemaLogs: return UpgradeLogsDatabase(text);
    case kSchemaAntiSpam: return UpgradeAntiSpamDatabase(text);
    default: return false;
  }
}

bool CopySchemaDatabase(const std::string& sourceDSN, const std::string& destinationDSN, const std::string& logFile,
                        uint8_t copyKind, TDBMigrationStatus* status) {
  // Stays null for other kinds, which have no tables here either; the version is then not cloned
  // below.
  const char* key = copyKind == kCopyAccounts ? kAccountsVersionKey
                    : copyKind == kCopyAntiSpam ? kAntiSpamVersionKey
                                                : nullptr;
  // Rows of UserAccess for accounts that are gone do not fail the copy.
  const TIgnoreInsertErrorFlags flags =
      copyKind == kCopyAccounts ? TIgnoreInsertErrorFlags{false, false, false, true} : TIgnoreInsertErrorFlags{};
  // The migration gets a null pointer when no insert errors are to be ignored, as for anti-spam.
  // The value returned at the end is this call's result alone; that of cloning the version is not
  // looked at.
  const bool result = MigrateDBTables(sourceDSN, destinationDSN, SchemaTables(copyKind), SchemaIndexes(copyKind),
                                      logFile, InstallPath(), MailServer().Get(TMailServer::DBRepair), status,
                                      flags.empty() ? nullptr : &flags);
  if (key) TDBQueryCache::GeneralDBCloneMetaValue(key, InstallPath(), sourceDSN, destinationDSN);
  return result;
}

bool CreateSchemaDatabase(const std::string& connection, uint8_t copyKind) {
  const char* key = copyKind == kCopyAccounts ? kAccountsVersionKey
                    : copyKind == kCopyAntiSpam ? kAntiSpamVersionKey
                                                : nullptr;
  // A kind without a version key is refused before a query is taken, so this return has nothing to
  // release.
  if (!key || connection.empty()) return false;
  TDBQuery* query = GetQuery(true, connection, kAccountsBand);
  if (!query) return false;
  bool ok = true;
  // The table texts contain placeholders such as %DATETIME% and %BIGINT%, which must be replaced
  // before the database sees them.
  query->SQLTypesProcessing = true;
  std::vector<std::string> statements = SchemaTables(copyKind);
  // Indexes go after all tables, since each names a table that must exist.
  for (std::string& sql : SchemaIndexes(copyKind)) statements.push_back(std::move(sql));
  // The call stands left of &&, so every statement is run and logged even after a failure, while
  // ok stays false once one has failed.
  for (const std::string& sql : statements) ok = TDBQueryCache::GeneralProcessQuery(sql, *query, true) && ok;
  query->SQLTypesProcessing = false;
  // The version is stored only for a complete schema. It is the current one, so a later upgrade
  // finds no steps to run; after a failure none is written here.
  ok = ok && TDBQueryCache::GeneralDBSetMetaValue(key, kSchemaVersion, *query);
  ReleaseQuery(query);
  return ok;
}

}  // namespace gs
