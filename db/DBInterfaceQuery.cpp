// TDBQuery: statements, rows, fields, transactions and binding.
#include <cmath>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/DBInterface.h"
#include "db/postgredb.h"

namespace gs {

namespace {

constexpr const char* kStatementLine = "(%d)->%s";
constexpr const char* kTimeLine = "%s [%u ms]";
constexpr const char* kCloseLine = "Query.Close(%d) (NEXT called %d times, SurelyNotEmpty=%d ),";
constexpr const char* kCloseFailedLine = "Query.Close(%d) (EXCEPTION %s, NEXT called %d times, SurelyNotEmpty=%d ),";
constexpr const char* kBindStringLine = "Bind(%s)->%s";
constexpr const char* kBindIntLine = "Bind(%s)->%d";
constexpr const char* kPrepareNotSupported = "Prepare is not supported";
constexpr const char* kNoDriverQuery = "The connection's driver has no query object";
constexpr const char* kNoConnection = "The query has no connection";
constexpr const char* kTransactionLost = "The transaction ended with its lost connection";
constexpr const char* kZeroInBoundText = "Bound text value %s holds a zero byte";
constexpr const char* kOracleDateFormatLine = "Setting oracle dateformat";
constexpr const char* kOracleDateFormat = "ALTER SESSION SET NLS_TIMESTAMP_FORMAT='YYYY-MM-DD HH24:MI:SS.FF'";
constexpr const char* kOracleDateFormatFailed = "Exception during setting of Oracle date format";
constexpr size_t kShortLogLength = 500;
constexpr int64_t kMaxStars = 100;

bool DebugLevel1or3() {
  const int32_t level = GetDebugLogLevel();
  return level == 1 || level == 3;
}

int64_t Identity(const void* query) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(query)); }

[[noreturn]] void NotSupported(const char* operation) {
  throw Exception(std::string(operation) + " is not supported");
}

}  // namespace

bool StatementsLogged() { return DebugLevel1or3() || IsPerfLogLevel(0); }

std::string DBRunTimeLine(uint32_t elapsedMs) {
  const int64_t stars = std::min<int64_t>(kMaxStars, static_cast<int64_t>(std::nearbyint(elapsedMs / 1000.0)));
  return FormatAnsi(kTimeLine, {std::string(static_cast<size_t>(stars), '*'), elapsedMs});
}

TDBQuery::~TDBQuery() {
  // The driver query goes first: it may hand its statement back to the
  // connection, which outlives it.
  QueryInstance.reset();
}

TDBDriverQuery& TDBQuery::CreateDriver() {
  if (!Connection) throw EDatabaseError(kNoConnection);
  if (!Connection->ConnectionInstance) throw EDatabaseError(kNoDriverQuery);
  QueryInstance = Connection->ConnectionInstance->CreateQuery();
  return *QueryInstance;
}

TDBStatementList& TDBQuery::SQL() { return Driver().SQL(); }

std::string TDBQuery::ProcessTypesSQLFunc(const std::string& s) const {
  const TDBType kind = Connection ? Connection->DBType : dbtDefault;
  std::string out = s;
  const bool oracle = kind == dbtOracle, mysql = kind == dbtMySQL, firebird = kind == dbtFireBird;
  // PostgreSQL has no DATETIME type: shared schemas would not create there.
  const bool timestamp = oracle || firebird || kind == dbtPostgre;
  ReplaceInPlace(out, "%VARCHAR%", oracle ? "VARCHAR2" : "VARCHAR", true, true);
  ReplaceInPlace(out, "%BIGINT%", oracle ? "NUMBER(19)" : "BIGINT", true, true);
  ReplaceInPlace(out, "%ASCII%", mysql ? "ASCII" : "", true, true);
  ReplaceInPlace(out, "%DATETIME%", timestamp ? "TIMESTAMP" : "DATETIME", true, true);
  ReplaceInPlace(out, "%FIELDSEP%", firebird ? "\"" : "", true, true);
  ReplaceInPlace(out, "%DATETIME_DEFAULT%", kind == dbtMSSQL ? "1970-01-01T00:00:00" : "1970-01-01 00:00:00", true,
                 true);
  return out;
}

// The Oracle empty-string rewrite and the dialect placeholders, as set.
std::string TDBQuery::RewriteForKind(std::string text) const {
  if (Connection && Connection->DBType == dbtOracle &&
      (text.find("= ''") != std::string::npos || text.find("<> ''") != std::string::npos)) {
    ReplaceInPlace(text, "= ''", "IS NULL", true, true);
    ReplaceInPlace(text, "<> ''", "IS NOT NULL", true, true);
  }
  if (SQLTypesProcessing) text = ProcessTypesSQLFunc(text);
  return text;
}

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline void TDBQuery::RunOnDriver(bool open, bool isPrepared, bool kept) {
  if (Connection->DBDriver == dbdOracle) return;
  TDBDriverQuery& q = Driver();
  if (kept) {
    q.ExecKept();
  } else if (isPrepared) {
    if (open)
      q.OpenPrepared();
    else
      q.ExecPrepared();
  } else if (open) {
    q.Open();
  } else {
    q.ExecSQL();
  }
  FAffectedRows = q.AffectedRows();
}

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline void TDBQuery::RunStatement(bool open, bool isPrepared, bool retryIfConnectionFails,
                                                          bool shortenLog, bool kept) {
  if (!Connection) throw EDatabaseError(kNoConnection);
  // A prepared statement's text is read only for the lines that quote it.
  TDBDriverQuery& driver = Driver();
  if (!isPrepared) RewriteText(driver.SQL());
  // What ran of the transaction went with the connection: nothing more of
  // it runs, in autocommit on a new one, until Commit or Rollback ends it.
  if (InTransaction && FTransactionLost) throw EDatabaseError(kTransactionLost);
  NextCallCount = 0;
  NotEmpty = false;
  bool wasConnected = false;
  const bool debug = !kept && DebugLevel1or3();
  const bool timed = debug || (!kept && IsPerfLogLevel(0));
  const uint32_t start = timed ? TickCount() : 0;
  // The logging, the retry and the failure line are out of line: what runs
  // for a statement run row after row is the few lines left here.
  try {
    bool retry = false;
    try {
      wasConnected = Connection->Connected();
      if (debug) [[unlikely]]
        LogStatement(driver.SQL(), shortenLog);
      RunOnDriver(open, isPrepared, kept);
    } catch (const EDatabaseError& e) {
      if (!MayReconnect(e, retryIfConnectionFails, wasConnected)) throw;
      // A prepared statement whose values are not all kept is not run
      // again without them.
      if (isPrepared && FValuesGone) throw;
      retry = true;
    }
    if (retry) [[unlikely]]
      RunAgain(open, isPrepared, kept);
    if (timed) [[unlikely]]
      LogRunTime(TickCount() - start, debug, driver.SQL());
  } catch (const std::exception& e) {
    LogFailedStatement(e, driver.SQL());
    throw;
  }
}

void TDBQuery::ExecSQL(bool open, bool isPrepared, bool retryIfConnectionFails, bool shortenLog) {
  RunStatement(open, isPrepared, retryIfConnectionFails, shortenLog);
}

// The Oracle and placeholder rewrite of a statement run as text.
void TDBQuery::RewriteText(TAnsiStringList& sql) {
  const std::string text = SQLText(sql);
  const std::string rewritten = RewriteForKind(text);
  if (rewritten != text) sql.SetTextStr(rewritten);
}

void TDBQuery::LogStatement(const TAnsiStringList& sql, bool shortenLog) {
  std::string text = SQLText(sql);
  if (shortenLog && text.size() > kShortLogLength) text.resize(kShortLogLength);
  LogDebug(FormatAnsi(kStatementLine, {Identity(this), text}));
}

// The statement once more on a connection opened anew; a prepared one is
// prepared and bound again first.
void TDBQuery::RunAgain(bool open, bool isPrepared, bool kept) {
  Connection->Close();
  Connection->Open(true);
  if (isPrepared) {
    Driver().Prepare();
    for (size_t i = 0; i < FBindCount; ++i) ApplyBind(FBinds[i]);
    ApplyParams();
  }
  RunOnDriver(open, isPrepared, kept);
}

void TDBQuery::LogRunTime(uint32_t elapsed, bool debug, const TAnsiStringList& sql) {
  if (debug) LogDebug(DBRunTimeLine(elapsed));
  if (IsPerfLogLevel(0)) LogPerformance(static_cast<int32_t>(elapsed), SQLText(sql), false);
}

void TDBQuery::LogFailedStatement(const std::exception& e, const TAnsiStringList& sql) {
  const int32_t level = GetDebugLogLevel();
  if (level >= 1 && level <= 3) LogDebug(std::string(e.what()) + " " + SQLText(sql));
}

bool TDBQuery::MayReconnect(const EDatabaseError& error, bool retryIfConnectionFails, bool wasConnected) {
  const bool lost = IsConnectionLost(error, Connection->DBType);
  // Inside a transaction a lost connection ends it: a statement run again
  // on a new connection would commit on its own.
  if (lost && InTransaction) FTransactionLost = true;
  // A lost connection that had not been connected before the statement is
  // raised as well: the statement did not run.
  return retryIfConnectionFails && lost && wasConnected && !InTransaction;
}

void TDBQuery::Open() { ExecSQL(true, false, true, false); }

void TDBQuery::NoteError(const std::exception& e) {
  const auto* db = dynamic_cast<const EDatabaseError*>(&e);
  LastSQLState = db ? db->SQLState : std::string();
  LastNativeError = db ? db->NativeCode : 0;
}

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline void TDBQuery::CloseStatement() {
  if (!QueryInstance) return;
  try {
    QueryInstance->Close();
    if (GetDebugLogLevel() == 3) [[unlikely]]
      LogDebug(FormatAnsi(kCloseLine, {Identity(this), NextCallCount, static_cast<int32_t>(NotEmpty)}));
  } catch (const std::exception& e) {
    LogDebug(FormatAnsi(kCloseFailedLine, {Identity(this), e.what(), NextCallCount, static_cast<int32_t>(NotEmpty)}));
    throw;
  }
  NextCallCount = 0;
  NotEmpty = false;
}

void TDBQuery::Close() { CloseStatement(); }

bool TDBQuery::Eof() {
  if (Connection && Connection->DBDriver == dbdOracle) return false;
  const bool eof = Driver().GetEOF();
  if (!eof) NotEmpty = true;
  return eof;
}

void TDBQuery::Next() {
  Driver().Next();
  ++NextCallCount;
}

void TDBQuery::MoveBy(int32_t index) { Driver().MoveBy(index); }

void TDBQuery::SetForwardOnlyCursorType() {
  if (!Connection || (Connection->DBDriver != dbdODBC && Connection->DBDriver != dbdUnicodeODBC)) return;
  try {
    Driver().SetForwardOnlyCursorType();
  } catch (const std::exception&) {
    // The setting is a hint; a driver that refuses it keeps its cursor.
  }
}

TField* TDBQuery::FieldByName(const std::string& fieldName) { return Fields().FieldByName(fieldName); }

std::string TDBQuery::FieldUTF8ByName(const std::string& fieldName) { return FieldByName(fieldName)->AsString(); }

std::string TDBQuery::FieldUTF8ByIndex(int32_t index) { return FieldByIndex(index)->AsString(); }

TDateTime TDBQuery::FieldDateTimeByName(const std::string& fieldName) {
  TField* field = FieldByName(fieldName);
  const TDBType kind = Connection ? Connection->DBType : dbtDefault;
  if (kind == dbtOracle || kind == dbtMySQL || kind == dbtFireBird || kind == dbtMSSQL) {
    try {
      return field->AsDateTime();
    } catch (const EConvertError&) {
      if (kind != dbtMSSQL) throw;
    }
  }
  return TDBConnection::SQLDateTimeToTDateTime(field->AsString());
}

TDateTime TDBQuery::FieldDateTimeByIndex(int32_t index) {
  TField* field = FieldByIndex(index);
  if (Connection && (Connection->DBDriver == dbdODBC || Connection->DBDriver == dbdUnicodeODBC))
    return field->AsDateTime();
  return TDBConnection::SQLDateTimeToTDateTime(field->AsString());
}

// ---- transactions --------------------------------------------------------------

bool TDBQuery::RunTransactionStatement(const char* statement) {
  TAnsiStringList& sql = SQL();
  sql.Clear();
  sql.Add(statement);
  try {
    ExecSQL(false, false, true, false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A driver that runs transactions through its client's calls (ODBC,
// Firebird) does so with the statement text cleared; a call that raises
// passes its exception on. Other drivers run the statement.
bool TDBQuery::DriverTransaction(bool (TDBDriverQuery::*call)(), const char* statement) {
  TDBDriverQuery& q = Driver();
  q.SQL().Clear();
  return (q.*call)() || RunTransactionStatement(statement);
}

bool TDBQuery::BeginTransaction() {
  if (!Connection || Connection->DBDriver == dbdOracle) return false;
  FTransactionLost = false;
  const bool ok = DriverTransaction(&TDBDriverQuery::StartTransaction,
                                    Connection->DBDriver == dbdMySQL ? "START TRANSACTION" : "BEGIN");
  if (ok) InTransaction = true;
  return ok;
}

bool TDBQuery::Commit() {
  if (!Connection || Connection->DBDriver == dbdOracle) return false;
  if (FTransactionLost) {
    // The server has rolled it back; the client's side of it is ended.
    Rollback();
    return false;
  }
  const bool ok = DriverTransaction(&TDBDriverQuery::CommitTransaction, "COMMIT");
  if (ok) InTransaction = false;
  return ok;
}

void TDBQuery::Rollback() {
  if (FTransactionLost) {
    // The server rolled it back with the connection; only the driver's
    // state is left to clear, and its errors tell nothing new.
    FTransactionLost = false;
    InTransaction = false;
    try {
      if (Connection && Connection->DBDriver != dbdOracle)
        DriverTransaction(&TDBDriverQuery::RollbackTransaction, "ROLLBACK");
    } catch (const std::exception&) {
    }
    return;
  }
  if (Connection && Connection->DBDriver != dbdOracle)
    DriverTransaction(&TDBDriverQuery::RollbackTransaction, "ROLLBACK");
  InTransaction = false;
}

// ---- prepared statements -------------------------------------------------------

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline void TDBQuery::PrepareStatement(bool retryIfConnectionFails) {
  if (!Connection) throw EDatabaseError(kNoConnection);
  if (Connection->DBType == dbtOracle || SQLTypesProcessing) RewriteText(SQL());
  if (!Connection->IsPrepareSupported()) throw Exception(kPrepareNotSupported);
  FBindCount = 0;
  FParams = {};
  FValuesGone = false;
  // Some clients (MariaDB) prepare on the server: the lost connection shows
  // here first and is handled as for a statement.
  const bool wasConnected = Connection->Connected();
  try {
    Driver().Prepare();
  } catch (const EDatabaseError& e) {
    PrepareAgain(e, retryIfConnectionFails, wasConnected);
  }
}

void TDBQuery::Prepare(bool retryIfConnectionFails) { PrepareStatement(retryIfConnectionFails); }

// Called from the handler of a failed Prepare: raises it again, or prepares
// once more on a connection opened anew.
void TDBQuery::PrepareAgain(const EDatabaseError& error, bool retryIfConnectionFails, bool wasConnected) {
  if (!MayReconnect(error, retryIfConnectionFails, wasConnected)) throw;
  Connection->Close();
  Connection->Open(true);
  Driver().Prepare();
}

void TDBQuery::ApplyBind(const TBind& bind) {
  TDBDriverQuery& q = Driver();
  if (bind.Name.empty()) {
    if (bind.IsInt)
      q.BindInt64(bind.Position, bind.Int);
    else
      q.BindString(bind.Position, bind.Str);
  } else if (bind.IsInt) {
    q.BindInt64(bind.Name, bind.Int);
  } else {
    q.BindString(bind.Name, bind.Str);
  }
}

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline TDBQuery::TBind& TDBQuery::RecordBind(const std::string* name, int32_t position,
                                                                    bool isInt, int64_t value) {
  if (FBindCount == FBinds.size()) FBinds.emplace_back();
  TBind& bind = FBinds[FBindCount++];
  if (name)
    bind.Name = *name;
  else
    bind.Name.clear();
  bind.Position = position;
  bind.IsInt = isInt;
  bind.Int = value;
  return bind;
}

// Inside a transaction a lost connection is never healed by a retry (see
// MayReconnect), so a value bound there is not copied for one; should the
// transaction end before the statement runs, the statement is not retried.
bool TDBQuery::KeepBind() {
  if (!InTransaction) return true;
  FValuesGone = true;
  return false;
}

void TDBQuery::LogBind(const std::string& name, const std::string& value, bool secret) {
  if (DebugLevel1or3()) LogDebug(FormatAnsi(kBindStringLine, {name, secret ? std::string(kMaskedSecret) : value}));
}

// libpq ends a text parameter at its first zero byte and SQLite's text
// reading stops there too: the server would see a shorter value than the
// caller gave ("ann\0x" matching ann). No kind stores a zero byte in text
// here, so the same data can move between kinds.
void TDBQuery::RefuseZeroByte(const std::string& name, const std::string& value) {
  if (value.find('\0') != std::string::npos) throw EDatabaseError(FormatAnsi(kZeroInBoundText, {name}));
}

void TDBQuery::BindString(const std::string& paramName, const std::string& value, bool secret) {
  RefuseZeroByte(paramName, value);
  LogBind(paramName, value, secret);
  if (KeepBind()) RecordBind(&paramName, 0, false, 0).Str = value;
  Driver().BindString(paramName, value);
}

void TDBQuery::BindInt(const std::string& paramName, int32_t value) { BindInt64(paramName, value); }

void TDBQuery::BindInt64(const std::string& paramName, int64_t value) {
  if (DebugLevel1or3()) LogDebug(FormatAnsi(kBindIntLine, {paramName, value}));
  if (KeepBind()) RecordBind(&paramName, 0, true, value);
  Driver().BindInt64(paramName, value);
}

void TDBQuery::BindString(int32_t position, const std::string& value, bool secret) {
  // The position's text only for the message: binding runs row after row.
  if (value.find('\0') != std::string::npos) RefuseZeroByte(IntToStrA(position), value);
  if (DebugLevel1or3()) LogBind(IntToStrA(position), value, secret);
  if (KeepBind()) RecordBind(nullptr, position, false, 0).Str = value;
  Driver().BindString(position, value);
}

void TDBQuery::BindInt64(int32_t position, int64_t value) {
  if (DebugLevel1or3()) LogDebug(FormatAnsi(kBindIntLine, {IntToStrA(position), value}));
  if (KeepBind()) RecordBind(nullptr, position, true, value);
  Driver().BindInt64(position, value);
}

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline void TDBQuery::ApplyParams() {
  if (FParams.empty()) return;
  TDBDriverQuery& q = Driver();
  if (!FParamsNamed) return q.BindParams(FParams);
  for (size_t i = 0; i < FParams.size(); ++i) {
    const TDBQueryParam& p = FParams[i];
    if (p.Kind == TDBQueryParam::pkString)
      q.BindString(ParamLabel(i, true), p.Str);
    else
      q.BindInt64(ParamLabel(i, true), p.Int);
  }
}

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline size_t TDBQuery::BindBuilt(std::span<const TDBQueryParam> params, bool named) {
  // The checks of the single calls, parameter by parameter; then all of
  // them reach the driver at once. The debug lines and the refusal are
  // kept out of this path.
  size_t count = 0;
  for (const TDBQueryParam& p : params) {
    if (p.Kind == TDBQueryParam::pkString) {
      if (p.Str.find('\0') != std::string::npos) [[unlikely]]
        RefuseParam(params, count, named);
    } else if (p.Kind != TDBQueryParam::pkInteger && p.Kind != TDBQueryParam::pkInt64) {
      break;
    }
    ++count;
  }
  if (DebugLevel1or3()) [[unlikely]]
    LogParams(params.first(count), named);
  FParams = params.first(count);
  FParamsNamed = named;
  ApplyParams();
  return count;
}

size_t TDBQuery::BindParams(std::span<const TDBQueryParam> params, bool named) {
  return BindBuilt(params, named);
}

// The lines of the single calls: "Bind(n)->value", the secrets masked.
void TDBQuery::LogParams(std::span<const TDBQueryParam> params, bool named) {
  for (size_t i = 0; i < params.size(); ++i) {
    const TDBQueryParam& p = params[i];
    if (p.Kind == TDBQueryParam::pkString)
      LogBind(ParamLabel(i, named), p.Str, p.Secret);
    else
      LogDebug(FormatAnsi(kBindIntLine, {ParamLabel(i, named), p.Int}));
  }
}

// Parameter index holds a zero byte: the values before it are logged as
// they would have been bound, then it is refused.
void TDBQuery::RefuseParam(std::span<const TDBQueryParam> params, size_t index, bool named) {
  if (DebugLevel1or3()) LogParams(params.first(index), named);
  throw EDatabaseError(FormatAnsi(kZeroInBoundText, {ParamLabel(index, named)}));
}

std::string TDBQuery::ParamLabel(size_t index, bool named) {
  const int32_t position = static_cast<int32_t>(index + 1);
  return named ? SQLParameterName(position) : IntToStrA(position);
}

bool TDBQuery::RunBuilt(std::span<const TDBQueryParam> params, bool named, bool prepared, bool open,
                        bool retryIfConnectionFails, bool shortenLog, int64_t* pAffectedRows) {
  // A statement run again, row after row, with nothing to log: where the
  // driver keeps it, one call prepares and binds it and one runs and
  // closes it, as the single calls below would.
  if (!prepared && !open && !named && QueryInstance && Connection && Connection->DBType != dbtOracle &&
      !SQLTypesProcessing && !StatementsLogged()) {
    FBindCount = 0;
    FValuesGone = false;
    FParams = params;
    FParamsNamed = false;
    if (QueryInstance->PrepareKept(params)) {
      RunStatement(false, true, retryIfConnectionFails, shortenLog, true);
      ReleaseParams();
      if (pAffectedRows) *pAffectedRows = FAffectedRows;
      return true;
    }
  }
  return RunBuiltSingly(params, named, prepared, open, retryIfConnectionFails, shortenLog, pAffectedRows);
}

// The calls a query builder makes, in their order, in one body; apart, so
// that the run above keeps to a few lines.
bool TDBQuery::RunBuiltSingly(std::span<const TDBQueryParam> params, bool named, bool prepared, bool open,
                              bool retryIfConnectionFails, bool shortenLog, int64_t* pAffectedRows) {
  if (!prepared) PrepareStatement(retryIfConnectionFails);
  if (BindBuilt(params, named) < params.size()) return false;
  RunStatement(open, true, retryIfConnectionFails, shortenLog);
  ReleaseParams();
  if (pAffectedRows) *pAffectedRows = FAffectedRows;
  if (!open) CloseStatement();
  return true;
}

// ---- the rest ------------------------------------------------------------------

void TDBQuery::DoAfterConnect() {
  if (!Connection || Connection->DBType != dbtOracle) return;
  try {
    if (GetDebugLogLevel() == 3) LogDebug(kOracleDateFormatLine);
    TAnsiStringList& sql = SQL();
    sql.Clear();
    sql.Add(kOracleDateFormat);
    try {
      ExecSQL(false, false, true, false);
    } catch (const std::exception& e) {
      LogError(e.what());
    }
    Close();
  } catch (const std::exception& e) {
    LogErrorException(kOracleDateFormatFailed, e);
  }
}

bool TDBQuery::ExportToCSV(const std::string& fileName, char separator) {
  if (Eof()) return false;
  const std::string sep(1, separator);
  std::string out;
  TFields& fields = Fields();
  for (int32_t i = 0; i < fields.Count(); ++i) out += fields[i]->FieldName() + sep;
  out += "\r\n";
  while (!Eof()) {
    for (int32_t i = 0; i < fields.Count(); ++i) out += CSVQuote(FieldUTF8ByIndex(i), separator) + sep;
    out += "\r\n";
    Next();
  }
  return SaveStringToFile(out, fileName, false, false, true, true);
}

// The PostgreSQL-only operations hand over to the PostgreSQL query.
TPostgreSQLQuery& TDBQuery::PostgreSQLDriver(const char* operation) {
  if (!Connection || Connection->DBDriver != dbdPostgre) NotSupported(operation);
  auto* q = dynamic_cast<TPostgreSQLQuery*>(&Driver());
  if (!q) NotSupported(operation);
  return *q;
}

std::string TDBQuery::EscapeBinaryData(const std::string& data) {
  return PostgreSQLDriver("EscapeBinaryData").EscapeBinaryData(data);
}

std::string TDBQuery::UnEscapeBinaryData(const std::string& sData) {
  return PostgreSQLDriver("UnEscapeBinaryData").UnEscapeBinaryData(sData);
}

std::string TDBQuery::EscapeStringData(const std::string& data) {
  TPostgreSQLQuery& q = PostgreSQLDriver("EscapeStringData");
  return q.EscapeStringData(SanitizedUTF8(data, ' ', true, true));
}

std::unique_ptr<TDBNotificationList> TDBQuery::PickupNotifications() {
  return PostgreSQLDriver("PickupNotifications").PickupNotifications();
}

void TDBQuery::WaitForActivity() { PostgreSQLDriver("WaitForActivity").WaitForActivity(); }

int32_t TDBQuery::GetSessionPid() { return PostgreSQLDriver("GetSessionPid").GetSessionPid(); }

}  // namespace gs
