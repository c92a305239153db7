#include "db/sqlitedb.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/UtilsUnit.h"

namespace gs {

TSQLiteConnectHook SQLiteConnectHook = nullptr;

namespace {

constexpr const char* kConnectLine = "SQLite Internal Connect (%s)";
constexpr const char* kDisconnectLine = "SQLite Internal Disconnect (%s)";
constexpr const char* kNotLoaded = "Failed to load SQLite3 library";
constexpr const char* kOpenFailed = "Failed to open database \"%s\" : %s";
constexpr const char* kOpenFailedUnknown = "Failed to open database \"%s\" : unknown error";
constexpr const char* kExecFailed = "Error '%s' occured while executing SQL statement";
constexpr const char* kErrorForm = "%s \"%s\" : %s";
constexpr const char* kNoMessage = "No message";
constexpr const char* kTransactionOpen = "Transaction already open";
constexpr const char* kErrorExecuting = "Error executing SQL";
constexpr const char* kCouldNotPrepare = "Could not prepare SQL statement";
constexpr const char* kBusy = "SQLite is Busy";
constexpr const char* kCouldNotRetrieve = "Could not retrieve data";
constexpr const char* kNeedsParameter = "SQL must include a ? parameter";
constexpr const char* kBlobTooLarge = "Error, blob too large";
constexpr const char* kBlobMemory = "Error getting memory to save blob";
constexpr const char* kBlobBind = "Error binding blob to database";
constexpr const char* kErrorExecutingStatement = "Error executing SQL statement";
constexpr const char* kBindFailed = "Error binding parameter";
constexpr const char* kUnknownParameter = "Unknown parameter";
constexpr const char* kNotConnected = "Database is not connected";
constexpr int32_t kBusyTimeoutMs = 2000;
constexpr size_t kStatementCacheSize = 16;
constexpr const char* kPragmas[] = {"PRAGMA synchronous = OFF;", "PRAGMA temp_store = MEMORY;",
                                    "PRAGMA read_uncommitted = 1;", "PRAGMA foreign_keys = ON;"};

std::mutex gBasePathLock;
std::string* gBasePath = nullptr;

std::string ErrorText(const char* msg, const std::string& sql, const std::string& detail) {
  return FormatAnsi(kErrorForm, {msg, sql, detail});
}

// The running program's folder with a trailing "/".
std::string ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

int32_t ColumnKind(const char* declared) {
  if (!declared) return 3;
  if (!std::strcmp(declared, "INTEGER") || !std::strcmp(declared, "BOOLEAN")) return 1;
  if (!std::strcmp(declared, "NUMERIC") || !std::strcmp(declared, "FLOAT") || !std::strcmp(declared, "DOUBLE") ||
      !std::strcmp(declared, "REAL"))
    return 2;
  if (!std::strcmp(declared, "BLOB")) return 4;
  return 3;
}

}  // namespace

std::string SQLiteDatabasePath(const std::string& name, const std::string& basePath) {
  if (IsAbsolutePath(name.substr(0, 255))) return name;
  if (basePath.empty()) return ProgramFolder() + name;
  return basePath + (basePath.back() == '/' ? "" : "/") + name;
}

std::string SQLiteBasePath() {
  std::lock_guard<std::mutex> guard(gBasePathLock);
  return gBasePath ? *gBasePath : std::string();
}

void SetSQLiteBasePath(const std::string& path) {
  std::lock_guard<std::mutex> guard(gBasePathLock);
  if (gBasePath) *gBasePath = path;
}

// ---- TVariantField -------------------------------------------------------------

std::string TVariantField::AsString() const {
  switch (FKind) {
    case vkInt64: return Int64ToStrA(FInt);
    case vkDouble: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.15g", FDouble);
      return buf;
    }
    case vkString: return Text();
    case vkEmpty: break;
  }
  return "";
}

int32_t TVariantField::AsInteger() const {
  return FKind == vkString ? AnsiToLongInt(Text()) : static_cast<int32_t>(AsLargeInt());
}

int64_t TVariantField::AsLargeInt() const {
  switch (FKind) {
    case vkInt64: return FInt;
    case vkDouble: return static_cast<int64_t>(std::nearbyint(FDouble));
    case vkString: return AnsiToInt64(Text());
    case vkEmpty: break;
  }
  return 0;
}

double TVariantField::AsFloat() const {
  switch (FKind) {
    case vkInt64: return static_cast<double>(FInt);
    case vkDouble: return FDouble;
    case vkString: return TField::AsFloat();
    case vkEmpty: break;
  }
  return 0;
}

void TVariantField::Grow(size_t length) {
  // Doubling keeps a column whose values grow row by row from
  // reallocating on every row.
  const size_t capacity = std::max({length, FCapacity * 2, size_t{32}});
  FText = std::make_unique_for_overwrite<char[]>(capacity);
  FCapacity = capacity;
}

// ---- TSQLiteDatabase -----------------------------------------------------------

TSQLiteDatabase::TSQLiteDatabase() {
  if (!SQLiteLoaded()) LoadSQLite();
}

TSQLiteDatabase::~TSQLiteDatabase() {
  try {
    Disconnect();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

void TSQLiteDatabase::ApplySettings(const TDBDriverSettings& settings) {
  Database = ConvertPathDelimiters(settings.Name, false);
}

std::unique_ptr<TDBDriverQuery> TSQLiteDatabase::CreateQuery() { return std::make_unique<TSQLiteQuery>(this); }

void TSQLiteDatabase::Connect() {
  if (fDB) return;
  if (GetDebugLogLevel() == 3) LogDebug(FormatAnsi(kConnectLine, {Database}));
  if (!SQLiteLoaded()) throw ESQLiteException(kNotLoaded);
  Database = SQLiteDatabasePath(Database, SQLiteBasePath());
  if (!FileExistsUtf8(Database, true)) {
    const size_t slash = Database.rfind('/');
    if (slash != std::string::npos && slash > 0) ForceDirectory(Database.substr(0, slash), true);
  }
  const TSQLite3Api& api = SQLite3();
  const int rc = api.open(Database.c_str(), &fDB);
  if (rc != SQLITE_OK) {
    if (!fDB) throw ESQLiteException(FormatAnsi(kOpenFailedUnknown, {Database}));
    const std::string msg = FormatAnsi(kOpenFailed, {Database, api.errmsg(fDB)});
    // The handle of a failed open is closed at once, so a later Connect
    // tries again instead of returning on a dead handle.
    api.close(fDB);
    fDB = nullptr;
    throw ESQLiteException(msg);
  }
  api.busy_timeout(fDB, kBusyTimeoutMs);
  for (const char* pragma : kPragmas) ExecSQL(pragma);
  Connected = true;
  if (SQLiteConnectHook) SQLiteConnectHook(fDB);
}

void TSQLiteDatabase::Disconnect() {
  if (fInTrans) {
    fInTrans = false;
    ExecSQL("ROLLBACK;");
  }
  if (!fDB) return;
  if (GetDebugLogLevel() == 3) LogDebug(FormatAnsi(kDisconnectLine, {Database}));
  FinalizeCachedStatements();
  // A statement still held by a query keeps the handle until it is
  // finalised; the close completes then.
  SQLite3().close_v2(fDB);
  Connected = false;
  fDB = nullptr;
}

void TSQLiteDatabase::ExecSQL(const std::string& sql) {
  if (!fDB) throw ESQLiteException(ErrorText(kNotConnected, sql, kNoMessage));
  const TSQLite3Api& api = SQLite3();
  char* err = nullptr;
  const int rc = api.exec(fDB, sql.c_str(), nullptr, nullptr, &err);
  FAffectedRows = api.changes(fDB);
  if (rc != SQLITE_OK) {
    const std::string msg = FormatAnsi(kExecFailed, {err ? err : ""});
    api.free(err);
    RaiseError(msg, sql);
  }
}

void TSQLiteDatabase::RaiseError(const std::string& msg, const std::string& sql) const {
  const TSQLite3Api& api = SQLite3();
  const char* detail = nullptr;
  int32_t code = fDB ? api.errcode(fDB) : 0;
  if (code != 0) {
    detail = api.errmsg(fDB);
    // The extended code tells a unique key from the other constraints.
    if (api.extended_errcode) code = api.extended_errcode(fDB);
  }
  throw ESQLiteException(ErrorText(msg.c_str(), sql, detail ? detail : kNoMessage), "", code);
}

void TSQLiteDatabase::UpdateBlob(const std::string& sql, TStream& blobData) {
  if (sql.find('?') == std::string::npos) RaiseError(kNeedsParameter, sql);
  if (!fDB) throw ESQLiteException(ErrorText(kNotConnected, sql, kNoMessage));
  const TSQLite3Api& api = SQLite3();
  sqlite3_stmt* stmt = nullptr;
  if (api.prepare_v2(fDB, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
    api.finalize(stmt);
    RaiseError(kCouldNotPrepare, sql);
  }
  struct TFinalizer {
    const TSQLite3Api& Api;
    sqlite3_stmt* Stmt;
    ~TFinalizer() { Api.finalize(Stmt); }
  } finalizer{api, stmt};
  const int64_t size = blobData.Size();
  if (size > INT32_MAX) RaiseError(kBlobTooLarge, sql);
  if (size <= 0) throw ESQLiteException(ErrorText(kBlobMemory, sql, "Error"));
  std::string buffer(static_cast<size_t>(size), '\0');
  blobData.SetPosition(0);
  blobData.ReadBuffer(buffer.data(), static_cast<int32_t>(size));
  if (api.bind_blob(stmt, 1, buffer.data(), static_cast<int>(size), SQLITE_TRANSIENT) != SQLITE_OK)
    RaiseError(kBlobBind, sql);
  if (api.step(stmt) != SQLITE_DONE) RaiseError(kErrorExecutingStatement, sql);
}

void TSQLiteDatabase::BeginTransaction() {
  if (fInTrans) throw ESQLiteException(kTransactionOpen);
  ExecSQL("BEGIN TRANSACTION;");
  fInTrans = true;
}

void TSQLiteDatabase::Commit() {
  ExecSQL("COMMIT;");
  fInTrans = false;
}

void TSQLiteDatabase::Rollback() {
  ExecSQL("ROLLBACK;");
  fInTrans = false;
}

void TSQLiteDatabase::SetTimeout(int32_t value) {
  if (fDB) SQLite3().busy_timeout(fDB, value);
}

std::string TSQLiteDatabase::Version() const { return SQLiteLoaded() ? SQLite3().libversion() : ""; }

sqlite3_stmt* TSQLiteDatabase::AcquireStatement(const std::string& sql) {
  for (auto it = FStatements.begin(); it != FStatements.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      FStatements.erase(it);
      return stmt;
    }
  }
  if (!fDB) throw ESQLiteException(ErrorText(kNotConnected, sql, kNoMessage));
  sqlite3_stmt* stmt = nullptr;
  const int rc = SQLite3().prepare_v2(fDB, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    SQLite3().finalize(stmt);
    RaiseError(rc != SQLITE_OK ? kErrorExecuting : kCouldNotPrepare, sql);
  }
  return stmt;
}

void TSQLiteDatabase::ReleaseStatement(const std::string& sql, sqlite3_stmt* stmt) {
  const TSQLite3Api& api = SQLite3();
  // A statement of an earlier handle (the connection was reopened) or one
  // beyond the cache's size is finalised.
  if (!fDB || api.db_handle(stmt) != fDB || FStatements.size() >= kStatementCacheSize) {
    api.finalize(stmt);
    return;
  }
  api.reset(stmt);
  api.clear_bindings(stmt);
  FStatements.emplace_back(sql, stmt);
}

void TSQLiteDatabase::FinalizeCachedStatements() {
  for (auto& entry : FStatements) SQLite3().finalize(entry.second);
  FStatements.clear();
}

// ---- TSQLiteQuery --------------------------------------------------------------

TSQLiteQuery::~TSQLiteQuery() {
  try {
    Close();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  // Finalised, not handed back: the connection may be gone already.
  if (FKept) SQLite3().finalize(FKept);
}

void TSQLiteQuery::ReleaseKept() {
  if (!FKept) return;
  if (Connection)
    Connection->ReleaseStatement(FPreparedText, FKept);
  else
    SQLite3().finalize(FKept);
  FKept = nullptr;
}

void TSQLiteQuery::Open() {
  if (!Connection) return;
  Close();
  fRowCount = 0;
  iStepResult = 0;
  FText = SQLText(FSQL);
  if (!Connection->fDB) throw ESQLiteException(ErrorText(kNotConnected, FText, kNoMessage));
  const int rc = SQLite3().prepare_v2(Connection->fDB, FText.c_str(), -1, &Stmt, nullptr);
  if (rc != SQLITE_OK) {
    SQLite3().finalize(Stmt);
    Stmt = nullptr;
    Connection->RaiseError(kErrorExecuting, FText);
  }
  if (!Stmt) Connection->RaiseError(kCouldNotPrepare, FText);
  SetupColumns();
  Next();
}

void TSQLiteQuery::SetupColumns() {
  const TSQLite3Api& api = SQLite3();
  FColumnsOf = nullptr;
  FFields.Clear();
  const int count = api.column_count(Stmt);
  ColTypes.assign(static_cast<size_t>(count), 3);
  FColumns.clear();
  for (int i = 0; i < count; ++i) {
    const int32_t kind = ColumnKind(api.column_decltype(Stmt, i));
    ColTypes[static_cast<size_t>(i)] = kind;
    const char* name = api.column_name(Stmt, i);
    auto* field = static_cast<TVariantField*>(FFields.Add(std::make_unique<TVariantField>(name ? name : "")));
    FColumns.push_back({field, kind});
  }
}

void TSQLiteQuery::ExecSQL() {
  if (!Connection) return;
  Connection->ExecSQL(SQLText(FSQL));
  FAffectedRows = Connection->FAffectedRows;
}

void TSQLiteQuery::RaiseStepError() {
  const std::string& text = StmtText();
  if (iStepResult == SQLITE_BUSY) throw ESQLiteException(ErrorText(kCouldNotPrepare, text, kBusy), "", SQLITE_BUSY);
  Connection->RaiseError(kCouldNotRetrieve, text);
}

bool TSQLiteQuery::Next() {
  // After the last row the statement stays at its end (a further step would
  // start it over).
  if (!Stmt || iStepResult == SQLITE_DONE) return false;
  const TSQLite3Api& api = SQLite3();
  iStepResult = api.step(Stmt);
  if (iStepResult == SQLITE_DONE) return false;
  if (iStepResult != SQLITE_ROW) RaiseStepError();
  ReadRow();
  return true;
}

// Inlined: it is the per-row work of a read.
[[gnu::always_inline]] inline void TSQLiteQuery::ReadRow() {
  const TSQLite3Api& api = SQLite3();
  ++fRowCount;
  int i = 0;
  for (const TColumn& column : FColumns) {
    TVariantField* field = column.Field;
    switch (column.Kind) {
      case 1: field->SetInt64(api.column_int64(Stmt, i)); break;
      case 2: field->SetDouble(api.column_double(Stmt, i)); break;
      case 4: {
        const int bytes = api.column_bytes(Stmt, i);
        const void* blob = api.column_blob(Stmt, i);
        field->SetString(static_cast<const char*>(blob), blob ? static_cast<size_t>(bytes) : 0);
        break;
      }
      default: {
        const auto* text = reinterpret_cast<const char*>(api.column_text(Stmt, i));
        field->SetString(text ? text : "", text ? std::strlen(text) : 0);
        break;
      }
    }
    ++i;
  }
}

int32_t TSQLiteQuery::MoveBy(int32_t index) {
  if (!Stmt) return index;
  const TSQLite3Api& api = SQLite3();
  const int32_t target = fRowCount + index;
  api.reset(Stmt);
  fRowCount = 0;
  iStepResult = 0;
  // Stepping stops at the end: a step after the last row would start the
  // statement over and land on a wrong row.
  for (int32_t i = 1; i < target; ++i) {
    iStepResult = api.step(Stmt);
    if (iStepResult != SQLITE_ROW) return index;
    ++fRowCount;
  }
  Next();
  return index;
}

void TSQLiteQuery::Close() { CloseStmt(); }

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline void TSQLiteQuery::CloseStmt() {
  if (!Stmt) return;
  sqlite3_stmt* stmt = Stmt;
  Stmt = nullptr;
  if (FCached) {
    // Kept, reset, for the next Prepare of the same text (a statement run
    // row after row is prepared once). Prepare took or released the kept
    // one before, so none is dropped here.
    SQLite3().reset(stmt);
    FKept = stmt;
  } else {
    SQLite3().finalize(stmt);
  }
  FCached = false;
  FReused = false;
}

const std::string& TSQLiteQuery::StatementText() {
  if (FSQL.Count() == 1) return FSQL.Item(0);
  FJoined = SQLText(FSQL);
  return FJoined;
}

void TSQLiteQuery::Prepare() {
  if (!Connection) throw ESQLiteException(ErrorText(kNotConnected, SQLText(FSQL), kNoMessage));
  if (Stmt) Close();
  fRowCount = 0;
  iStepResult = 0;
  FReused = false;
  // The kept statement was prepared from the list's text when the list is
  // still marked: no text is joined or compared.
  if (FKept && (FSQL.Marked(TDBStatementList::smPrepared) || StatementText() == FPreparedText) &&
      FPreparedOn == Connection->fDB) {
    Stmt = FKept;
    FKept = nullptr;
    // Its old values are overwritten by the binds that follow; clearing
    // them all first would free and allocate every text value per row.
    FReused = true;
    FBoundCount = 0;
    if (++FRun == 0) {
      std::fill(FBoundRun.begin(), FBoundRun.end(), 0);
      FRun = 1;
    }
  } else {
    PrepareText();
  }
  FSQL.Mark(TDBStatementList::smPrepared);
  FCached = true;
}

void TSQLiteQuery::PrepareText() {
  // Another statement, even at the address of the one the fields came from.
  FColumnsOf = nullptr;
  ReleaseKept();
  FPreparedText = StatementText();
  Stmt = Connection->AcquireStatement(FPreparedText);
  FPreparedOn = SQLite3().db_handle(Stmt);
  const auto count = static_cast<size_t>(SQLite3().bind_parameter_count(Stmt));
  FBoundRun.assign(count, 0);
  // The statement given back above no longer reads the old texts: it was
  // finalised, or reset with its bindings cleared.
  FBoundText.assign(count, std::string());
}

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline void TSQLiteQuery::CheckBind(int rc, int32_t position) {
  if (rc != SQLITE_OK) Connection->RaiseError(kBindFailed, StmtText());
  if (FReused) {
    uint32_t& run = FBoundRun[static_cast<size_t>(position - 1)];
    if (run != FRun) {
      run = FRun;
      ++FBoundCount;
    }
  }
}

void TSQLiteQuery::NullEveryUnbound() {
  const TSQLite3Api& api = SQLite3();
  for (size_t i = 0; i < FBoundRun.size(); ++i)
    if (FBoundRun[i] != FRun) api.bind_null(Stmt, static_cast<int>(i + 1));
  FReused = false;
}

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline void TSQLiteQuery::BindTextAt(int32_t position, const std::string& value) {
  // The kept text is used only on a prepared statement not stepped since
  // Prepare: a running statement may still read the text bound before,
  // and the library refuses the bind there (as it does a position out of
  // range), which the library's own copy leaves for it to report.
  const auto index = static_cast<size_t>(position - 1);
  if (FCached && iStepResult == 0 && index < FBoundText.size()) {
    std::string& text = FBoundText[index];
    text.assign(value);
    CheckBind(SQLite3().bind_text(Stmt, position, text.data(), static_cast<int>(text.size()), SQLITE_STATIC),
              position);
    return;
  }
  CheckBind(SQLite3().bind_text(Stmt, position, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT),
            position);
}

void TSQLiteQuery::BindString(int32_t position, const std::string& value) { BindTextAt(position, value); }

void TSQLiteQuery::BindInt64(int32_t position, int64_t value) {
  CheckBind(SQLite3().bind_int64(Stmt, position, value), position);
}

void TSQLiteQuery::BindParams(std::span<const TDBQueryParam> params) {
  // The single binds inlined here, not called through the table.
  int32_t position = 0;
  for (const TDBQueryParam& p : params) {
    ++position;
    if (p.Kind == TDBQueryParam::pkString)
      BindTextAt(position, p.Str);
    else
      CheckBind(SQLite3().bind_int64(Stmt, position, p.Int), position);
  }
}

int32_t TSQLiteQuery::ParameterIndex(const std::string& name) {
  for (const char* prefix : {":", "@", "$"}) {
    const int index = SQLite3().bind_parameter_index(Stmt, (prefix + name).c_str());
    if (index > 0) return index;
  }
  throw ESQLiteException(ErrorText(kUnknownParameter, StmtText(), name));
}

void TSQLiteQuery::BindString(const std::string& name, const std::string& value) {
  BindString(ParameterIndex(name), value);
}

void TSQLiteQuery::BindInt64(const std::string& name, int64_t value) { BindInt64(ParameterIndex(name), value); }

void TSQLiteQuery::OpenPrepared() {
  if (!Stmt) return SetupColumns();
  NullUnbound();
  // The columns are taken after the first step: a statement kept from
  // before a schema change is prepared again by it, and may have others.
  iStepResult = SQLite3().step(Stmt);
  if (iStepResult != SQLITE_ROW && iStepResult != SQLITE_DONE) RaiseStepError();
  TakeColumns();
  if (iStepResult == SQLITE_ROW) ReadRow();
}

void TSQLiteQuery::TakeColumns() {
  const TSQLite3Api& api = SQLite3();
  const int reprepared = api.stmt_status ? api.stmt_status(Stmt, SQLITE_STMTSTATUS_REPREPARE, 0) : -1;
  if (reprepared >= 0 && Stmt == FColumnsOf && reprepared == FColumnsReprepared) {
    // The fields of the last run, emptied as new ones would be: a run
    // without rows shows no values of the one before.
    for (const TColumn& column : FColumns) column.Field->SetEmpty();
    return;
  }
  SetupColumns();
  if (reprepared < 0) return;
  FColumnsOf = Stmt;
  FColumnsReprepared = reprepared;
}

void TSQLiteQuery::ExecPrepared() { RunToEnd(); }

// Inlined: it is per-row work of a statement run row after row.
[[gnu::always_inline]] inline void TSQLiteQuery::RunToEnd() {
  NullUnbound();
  const TSQLite3Api& api = SQLite3();
  do {
    iStepResult = api.step(Stmt);
  } while (iStepResult == SQLITE_ROW);
  if (iStepResult != SQLITE_DONE) RaiseStepError();
  // Close resets the statement.
  FAffectedRows = api.changes(Connection->fDB);
}

// Prepare's reuse of the kept statement and BindParams in one: every
// parameter gets a value here, so none is tracked for NullUnbound.
bool TSQLiteQuery::PrepareKept(std::span<const TDBQueryParam> params) {
  if (Stmt || !FKept || !FSQL.Marked(TDBStatementList::smPrepared) || !Connection ||
      FPreparedOn != Connection->fDB || params.size() != FBoundText.size())
    return false;
  const TSQLite3Api& api = SQLite3();
  int32_t position = 0;
  for (const TDBQueryParam& p : params) {
    int rc;
    if (p.Kind == TDBQueryParam::pkString) {
      if (p.Str.find('\0') != std::string::npos) return false;
      // The statement is reset: it reads its texts again only when it runs.
      std::string& text = FBoundText[static_cast<size_t>(position)];
      text.assign(p.Str);
      rc = api.bind_text(FKept, ++position, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    } else if (p.Kind == TDBQueryParam::pkInteger || p.Kind == TDBQueryParam::pkInt64) {
      rc = api.bind_int64(FKept, ++position, p.Int);
    } else {
      return false;
    }
    // The single calls meet the same failure again and report it.
    if (rc != SQLITE_OK) [[unlikely]]
      return false;
  }
  Stmt = std::exchange(FKept, nullptr);
  fRowCount = 0;
  iStepResult = 0;
  FReused = false;
  FCached = true;
  return true;
}

void TSQLiteQuery::ExecKept() {
  RunToEnd();
  CloseStmt();
}

void InitializeSqliteDB() {
  std::lock_guard<std::mutex> guard(gBasePathLock);
  if (!gBasePath) gBasePath = new std::string();
}

void FinalizeSqliteDB() {
  std::lock_guard<std::mutex> guard(gBasePathLock);
  delete gBasePath;
  gBasePath = nullptr;
}

}  // namespace gs
