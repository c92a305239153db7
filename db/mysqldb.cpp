/*
 * Runs SQL on a MySQL server through the entry points bound at run time and serves the rows as
 * typed fields. A database object owns the connection and a short list of prepared statements,
 * which its datasets take and give back by text. A dataset works in two ways: Open sends the text
 * as it is, while Prepare, the Bind methods and OpenPrepared go through a statement. Both store
 * the result on the client, build the fields and then share First, Next and FillRecord. A
 * connection serial tells a dataset whether its statement belongs to the current connection.
 */
#include "db/mysqldb.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "db/DBTypes.h"
#include "platform/DateTimeCore.h"

namespace gs {

const char* const kDefaultMySQLTLSMode = "prefer";

namespace {

constexpr const char* kNotAttached = "Error database not attached";
constexpr const char* kLibraryNotFound = "MySQL client library not found";
constexpr const char* kConnectFailed = "Server connect failed: %s";
constexpr const char* kSelectFailed = "failed to select database: %s";
constexpr const char* kQueryFailed = "Error executing query: %s";
constexpr const char* kResultFailed = "Error getting result set: %s";
constexpr const char* kFetchFailed = "Error fetching row data: %s";
constexpr const char* kRecordTooLarge = "SQL Record size too high (%d)! (Max. is 65535)";
constexpr const char* kConnectLine = "Mysql Internal Connect (%s,%s,%s)";
constexpr const char* kDisconnectLine = "Mysql Internal Disconnect (%s,%s,%s)";
constexpr const char* kUnknownParameter = "Unknown parameter %d";
constexpr const char* kNotConvertible = "'%s' is not a valid date and time";
// Found rows instead of changed rows in the affected-row count.
constexpr unsigned long kClientFlags = 2;
constexpr size_t kScalarBuffer = 64;

// The order matters: DoConnect compares the index as a level, so 1 and above set up TLS and 2 adds
// the certificate check.
constexpr const char* kTLSModes[] = {"disable", "prefer", "verify"};
constexpr int kDefaultTLSModeIndex = 1;
std::atomic<int> gTLSMode{kDefaultTLSModeIndex};

[[noreturn]] void ConvertError(const std::string& s) { throw EConvertError(FormatAnsi(kNotConvertible, {s})); }

// Digits [from, from + count) of s, strictly.
int StrictNumber(const std::string& s, size_t from, size_t count) {
  if (from + count > s.size()) ConvertError(s);
  int v = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') ConvertError(s);
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The field kind of a column type; false for a type that gives no field.
bool FieldKindOf(const MYSQL_FIELD& f, TMySQLField::TFieldKind& kind) {
  switch (f.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    // DECIMAL columns and AVG() keep their fraction.
    case MYSQL_TYPE_NEWDECIMAL: kind = TMySQLField::fkFloat; return true;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
      kind = (f.flags & UNSIGNED_FLAG) ? TMySQLField::fkCardinal : TMySQLField::fkInteger;
      return true;
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME: kind = TMySQLField::fkDateTime; return true;
    case MYSQL_TYPE_LONGLONG: kind = TMySQLField::fkLargeInt; return true;
    case MYSQL_TYPE_DATE: kind = TMySQLField::fkDate; return true;
    case MYSQL_TYPE_TIME: kind = TMySQLField::fkTime; return true;
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING: kind = TMySQLField::fkString; return true;
    default: return false;
  }
}

// Whether a query's columns are "all of the table's" ("*", but not
// "COUNT(*)"): when the table changes, a statement kept from before would
// show the old names, since the server sends new column details only when
// their number changes. Any other "*" counts too.
bool ColumnsFollowTable(const std::string& text) {
  // Looks only at the character before each star: "SELECT *" and "a * b" answer true, "COUNT(*)"
  // false. A needless true costs a new prepare, nothing more.
  for (size_t at = text.find('*'); at != std::string::npos; at = text.find('*', at + 1))
    if (at == 0 || text[at - 1] != '(') return true;
  return false;
}

// Bytes one column adds to the record size: one byte for every column, then 4 for a 32-bit
// integer, 8 for other numbers and dates, or the longest text plus one. A string column whose
// longest value has 10 bytes gives 1 + 10 + 1 = 12.
int64_t SlotSize(const MYSQL_FIELD& f) {
  TMySQLField::TFieldKind kind;
  if (!FieldKindOf(f, kind)) return 1;
  switch (kind) {
    case TMySQLField::fkInteger:
    case TMySQLField::fkCardinal: return 1 + 4;
    case TMySQLField::fkString: return 1 + static_cast<int64_t>(f.max_length) + 1;
    default: return 1 + 8;
  }
}

}  // namespace

std::string MySQLTLSMode() { return kTLSModes[gTLSMode.load()]; }

// An unknown name answers false and leaves the mode alone. A new mode takes effect at the next
// DoConnect; open connections keep what they have.
bool SetMySQLTLSMode(const std::string& mode) {
  const int32_t index = SettingIndex(kTLSModes, mode);
  if (index < 0) return false;
  gTLSMode = index;
  return true;
}

// ---- text conversions ------------------------------------------------------------

double MySQLTextToFloat(const std::string& s) {
  // The server writes plain numbers: read them as they stand when they are.
  double v = 0;
  // from_chars does not accept a leading plus, so such text goes straight to the slower path,
  // which steps over the sign.
  if (!s.empty() && s[0] != '+') {
    const auto plain = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: "1,5" stops after the 1 and falls through, where the comma
    // becomes a point and the result is 1.5.
    if (plain.ec == std::errc() && plain.ptr == s.data() + s.size()) return v;
  }
  // Whatever is not part of a number is the decimal separator.
  std::string t = s;
  for (char& c : t)
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'E' || c == 'e')) c = '.';
  const char* begin = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
  const auto r = std::from_chars(begin, t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty())
    throw EConvertError("'" + s + "' is not a valid floating point value");
  return v;
}

// Reads fixed positions of "YYYY-MM-DD" and does not look at the separators. A zero year, month or
// day, as in "0000-00-00", gives 0 instead of an error; other impossible dates throw.
TDateTime MySQLTextToDate(const std::string& s) {
  const int y = StrictNumber(s, 0, 4), m = StrictNumber(s, 5, 2), d = StrictNumber(s, 8, 2);
  if (y == 0 || m == 0 || d == 0) return 0;
  TDateTime out = 0;
  if (!TryEncodeDate(y, m, d, out)) ConvertError(s);
  return out;
}

// The result is a fraction of a day: "12:30:00" is 45000 seconds, and 45000 / 86400 is about
// 0.5208.
TDateTime MySQLTextToTime(const std::string& s) {
  const int h = StrictNumber(s, 0, 2), n = StrictNumber(s, 3, 2), sec = StrictNumber(s, 6, 2);
  return (h * 3600.0 + n * 60.0 + sec) / 86400.0;
}

// The time starts at position 11, after the date and one separator, so text shorter than 19
// characters throws.
TDateTime MySQLTextToDateTime(const std::string& s) {
  const TDateTime date = MySQLTextToDate(s);
  const int h = StrictNumber(s, 11, 2), n = StrictNumber(s, 14, 2), sec = StrictNumber(s, 17, 2);
  return ComposeDateTime(date, (h * 3600.0 + n * 60.0 + sec) / 86400.0);
}

// ---- TMySQLField -----------------------------------------------------------------

void TMySQLField::Store(const char* data, size_t length) {
  FInt = 0;
  FDouble = 0;
  FIsNull = data == nullptr;
  if (FIsNull) {
    FText.clear();
    return;
  }
  FText.assign(data, length);
  switch (FKind) {
    case fkFloat: FDouble = MySQLTextToFloat(FText); break;
    case fkInteger: FInt = AnsiToInt(FText); break;
    // Read as 64 bits because an unsigned column reaches 4294967295, which does not fit in a
    // signed 32-bit integer.
    case fkCardinal: FInt = static_cast<uint32_t>(AnsiToInt64(FText)); break;
    case fkLargeInt: FInt = AnsiToInt64(FText); break;
    case fkDateTime: FDouble = MySQLTextToDateTime(FText); break;
    case fkDate: FDouble = MySQLTextToDate(FText); break;
    case fkTime: FDouble = MySQLTextToTime(FText); break;
    case fkString: break;
  }
}

int32_t TMySQLField::AsInteger() const { return static_cast<int32_t>(AsLargeInt()); }

int64_t TMySQLField::AsLargeInt() const {
  switch (FKind) {
    case fkInteger:
    case fkCardinal:
    case fkLargeInt: return FInt;
    case fkString: return FIsNull ? 0 : TField::AsLargeInt();
    // Floats and dates are rounded, not cut, with halves going away from zero: 2.5 gives 3 and
    // -2.5 gives -3.
    default: return static_cast<int64_t>(std::llround(FDouble));
  }
}

double TMySQLField::AsFloat() const {
  switch (FKind) {
    case fkInteger:
    case fkCardinal:
    case fkLargeInt: return static_cast<double>(FInt);
    case fkString: return FIsNull ? 0 : TField::AsFloat();
    default: return FDouble;
  }
}

TDateTime TMySQLField::AsDateTime() const {
  // Date and time kinds were already converted to a day number by Store, so only text needs
  // parsing here. Its length picks the parser: 10 characters are a date, 19 or more a date with
  // time, and the base class gets the rest.
  if (FKind != fkString) return AsFloat();
  if (FIsNull) return 0;
  if (FText.size() == 10) return MySQLTextToDate(FText);
  if (FText.size() >= 19) return MySQLTextToDateTime(FText);
  return TField::AsDateTime();
}

// ---- TMySQLDatabase --------------------------------------------------------------

TMySQLDatabase::~TMySQLDatabase() {
  try {
    // SetConnected(false) does nothing when a connect failed halfway, since FConnected was never
    // set, yet FMYSQL may hold a handle; the direct DoDisconnect frees it. No exception may leave
    // a destructor, so errors are logged.
    SetConnected(false);
    DoDisconnect();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

void TMySQLDatabase::ApplySettings(const TDBDriverSettings& settings) {
  FDatabaseName = settings.Name;
  UserName = settings.User;
  Password = settings.Pass;
  HostName = settings.Host;
}

std::unique_ptr<TDBDriverQuery> TMySQLDatabase::CreateQuery() { return std::make_unique<TMySQLDataset>(this); }

void TMySQLDatabase::SetConnected(bool value) {
  if (value == FConnected) return;
  if (value)
    DoConnect();
  else
    DoDisconnect();
  // Reached only when the call above did not throw, so a failed connect leaves the flag false and
  // can be tried again.
  FConnected = value;
}

// The server's text and number are read from the connection handle, so this must run before
// another call on the handle replaces them and before it is closed.
void TMySQLDatabase::RaiseMySQLError(const char* msg) const {
  if (!FMYSQL) throw EDatabaseError(msg);
  throw EDatabaseError(FormatAnsi(msg, {MySQL().error(FMYSQL)}), "", static_cast<int32_t>(MySQL().errno_(FMYSQL)));
}

void TMySQLDatabase::DoConnect() {
  // A handle left by an earlier failed attempt is released here; otherwise init below would
  // overwrite the pointer and leak it.
  if (FMYSQL) DoDisconnect();
  // "host", "host:port", or a socket file ("/run/mysqld/mysqld.sock"; a
  // backslash form counts as a path too).
  std::string host, socket;
  unsigned int port = 0;
  if (HostName.find('/') != std::string::npos || HostName.find('\\') != std::string::npos) {
    socket = HostName;
    std::replace(socket.begin(), socket.end(), '\\', '/');
  } else {
    host = GetToken(HostName.substr(0, 255), 0, ':');
    // Port 0 lets the client library use its default, while "db:3307" gives host "db" and port
    // 3307.
    port = static_cast<unsigned int>(AnsiToInt(GetToken(HostName, 1, ':')));
  }
  if (GetDebugLogLevel() == 3)
    LogDebug(FormatAnsi(kConnectLine, {HostName, UserName, Password.empty() ? "" : kMaskedSecret}));
  if (!LoadMySQL()) throw EDatabaseError(kLibraryNotFound);
  const TMySQLApi& api = MySQL();
  FMYSQL = api.init(nullptr);
  const int tls = gTLSMode.load();
  // TLS settings count only when made between init and real_connect.
  if (tls >= 1) api.ssl_set(FMYSQL, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (tls == 2) {
    const my_bool on = 1;
    api.options(FMYSQL, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }
  if (!api.real_connect(FMYSQL, socket.empty() ? host.c_str() : nullptr, UserName.c_str(), Password.c_str(), nullptr,
                        port, socket.empty() ? nullptr : socket.c_str(), kClientFlags))
    RaiseMySQLError(kConnectFailed);
  // The database is chosen in a step of its own, so that a wrong name is reported apart from a
  // failed connect.
  if (api.select_db(FMYSQL, FDatabaseName.c_str()) != 0) RaiseMySQLError(kSelectFailed);
  static std::atomic<uint64_t> connections{0};
  // The counter is shared by all database objects and starts at 1, so a reconnect never repeats a
  // serial, and 0 can stand for "not connected".
  FConnectionSerial = ++connections;
  FServerInfo = api.get_server_info(FMYSQL);
  FHostInfo = api.get_host_info(FMYSQL);
}

void TMySQLDatabase::CloseKeptStatements() {
  for (TKeptStatement& kept : FKept) MySQL().stmt_close(kept.Stmt);
  FKept.clear();
}

// The statement leaves the list and belongs to the caller, so two datasets never run the same one.
// Answers nullptr when no text matches exactly.
MYSQL_STMT* TMySQLDatabase::TakeStatement(const std::string& text) {
  for (size_t i = FKept.size(); i-- > 0;) {
    if (FKept[i].Text != text) continue;
    MYSQL_STMT* stmt = FKept[i].Stmt;
    FKept.erase(FKept.begin() + static_cast<std::ptrdiff_t>(i));
    return stmt;
  }
  return nullptr;
}

// Takes over stmt in every case: it is closed as a duplicate or added at the end. As reused
// statements come back at the end, the front entry closed on a full list is the one kept longest
// without use.
void TMySQLDatabase::KeepStatement(std::string text, MYSQL_STMT* stmt) {
  const TMySQLApi& api = MySQL();
  // Two datasets may have prepared the same text at once: one is enough.
  for (const TKeptStatement& kept : FKept)
    if (kept.Text == text) {
      api.stmt_close(stmt);
      return;
    }
  if (FKept.size() >= kKeptStatements) {
    api.stmt_close(FKept.front().Stmt);
    FKept.erase(FKept.begin());
  }
  FKept.push_back({std::move(text), stmt});
}

// May be called with nothing open. Statements that datasets still hold are not closed here; the
// serial set to 0 makes ReleaseStatement close them instead of giving them back.
void TMySQLDatabase::DoDisconnect() {
  CloseKeptStatements();
  if (FBoundStmt) MySQL().stmt_close(FBoundStmt);
  FBoundStmt = nullptr;
  FBoundText.clear();
  if (FMYSQL) {
    if (GetDebugLogLevel() == 3)
      LogDebug(FormatAnsi(kDisconnectLine, {HostName, UserName, Password.empty() ? "" : kMaskedSecret}));
    MySQL().close(FMYSQL);
    FMYSQL = nullptr;
  }
  FConnectionSerial = 0;
  FServerInfo.clear();
  FHostInfo.clear();
}

// Keeps one statement and prepares again only when the text changes. Failures answer false instead
// of throwing. binds must have an entry for each placeholder in sql, since the library reads that
// many.
bool TMySQLDatabase::ExecBound(const std::string& sql, MYSQL_BIND* binds) {
  if (!FMYSQL) return false;
  const TMySQLApi& api = MySQL();
  if (!FBoundStmt || FBoundText != sql) {
    // The text is set again only after a successful prepare, so after a failure the same sql is
    // prepared anew on the next call.
    FBoundText.clear();
    if (FBoundStmt) api.stmt_close(FBoundStmt);
    FBoundStmt = api.stmt_init(FMYSQL);
    if (!FBoundStmt || api.stmt_prepare(FBoundStmt, sql.data(), sql.size()) != 0) return false;
    FBoundText = sql;
  }
  return api.stmt_bind_param(FBoundStmt, binds) == 0 && api.stmt_execute(FBoundStmt) == 0;
}

int32_t TMySQLDatabase::ErrNo() const { return FMYSQL ? static_cast<int32_t>(MySQL().errno_(FMYSQL)) : -1; }

std::string TMySQLDatabase::GetServerStatus() const {
  const char* s = FMYSQL ? MySQL().stat(FMYSQL) : nullptr;
  return s ? s : "";
}

std::string TMySQLDatabase::GetClientInfo() const { return LoadMySQL() ? MySQL().get_client_info() : ""; }

std::string TMySQLDatabase::TLSCipher() const {
  const char* s = FMYSQL ? MySQL().get_ssl_cipher(FMYSQL) : nullptr;
  return s ? s : "";
}

// ---- TMySQLDataset ---------------------------------------------------------------

TMySQLDataset::~TMySQLDataset() {
  try {
    Close();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  // Closes the statement without reading FDatabase, so it is not handed back to the list here. The
  // client library must still be loaded at this point.
  if (FStmt) MySQL().stmt_close(FStmt);
}

void TMySQLDataset::CheckDatabase() const {
  if (!FDatabase) throw EDatabaseError(kNotAttached);
}

MYSQL* TMySQLDataset::Handle() const {
  CheckDatabase();
  if (!FDatabase->FMYSQL) FDatabase->RaiseMySQLError(kQueryFailed);
  return FDatabase->FMYSQL;
}

void TMySQLDataset::ExecuteQuery() {
  const std::string text = SQLText(FSQL);
  MYSQL* h = Handle();
  const TMySQLApi& api = MySQL();
  if (api.real_query(h, text.data(), text.size()) != 0) FDatabase->RaiseMySQLError(kQueryFailed);
  FAffectedRows = static_cast<int64_t>(api.affected_rows(h));
  FLastInsertID = api.insert_id(h);
}

// Copies all rows to the client, which frees the connection for the next query. A statement
// without columns gives a null result and throws, although it has already run; ExecSQL is the way
// for those.
void TMySQLDataset::StoreResult() {
  MYSQL* h = Handle();
  FMYSQLRES = MySQL().store_result(h);
  if (!FMYSQLRES) FDatabase->RaiseMySQLError(kResultFailed);
  FAffectedRows = static_cast<int64_t>(MySQL().affected_rows(h));
}

// Serves both ways of opening. After OpenPrepared FMYSQLRES holds just the column details and the
// rows hang on the statement, so both are released. The statement itself stays prepared.
void TMySQLDataset::FreeResult() {
  if (FMYSQLRES) MySQL().free_result(FMYSQLRES);
  FMYSQLRES = nullptr;
  if (FStmt) MySQL().stmt_free_result(FStmt);
}

void TMySQLDataset::BuildFields(MYSQL_RES* meta) {
  const TMySQLApi& api = MySQL();
  FFields.Clear();
  const unsigned int count = api.num_fields(meta);
  // One entry per server column, including those without a field, so that index i here matches
  // index i of a fetched row. The pointers lead into FFields, which owns the fields, so the two
  // are always cleared together.
  FColumns.assign(count, TColumn{});
  for (unsigned int i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = *api.fetch_field_direct(meta, i);
    TMySQLField::TFieldKind kind;
    if (!FieldKindOf(f, kind)) continue;
    FColumns[i].Field = static_cast<TMySQLField*>(FFields.Add(
        std::make_unique<TMySQLField>(f.name ? f.name : "", kind, static_cast<uint32_t>(f.max_length))));
  }
}

// Adds up the slot sizes in 64 bits and checks after each column. An INT and a string column with
// a longest value of 10 bytes give 5 + 12 = 17. The string sizes are known only once the result is
// stored.
void TMySQLDataset::CalcRecordSize(MYSQL_RES* meta) {
  const TMySQLApi& api = MySQL();
  int64_t size = 0;
  const unsigned int count = api.num_fields(meta);
  for (unsigned int i = 0; i < count; ++i) {
    size += SlotSize(*api.fetch_field_direct(meta, i));
    if (size > INT32_MAX) throw EMySQLError(FormatAnsi(kRecordTooLarge, {size}));
  }
  FRecordSize = size;
}

void TMySQLDataset::Open() {
  CheckDatabase();
  Close();
  try {
    ExecuteQuery();
    StoreResult();
    FCurrentRecord = -1;
    BuildFields(FMYSQLRES);
    CalcRecordSize(FMYSQLRES);
  } catch (...) {
    // Only the stored result is released; the exception goes on to the caller.
    FreeResult();
    throw;
  }
  First();
}

void TMySQLDataset::ExecSQL() {
  CheckDatabase();
  Close();
  ExecuteQuery();
  // A statement with rows leaves a result that must be read off the
  // connection before the next one.
  if (MYSQL_RES* res = MySQL().store_result(Handle())) MySQL().free_result(res);
}

int64_t TMySQLDataset::RecordCount() const {
  if (!FMYSQLRES) return 0;
  // A statement may be left from an earlier Prepare while a plain query is open, so FStmt alone
  // proves nothing. The result binds are filled by OpenPrepared and emptied by Close, and they
  // tell which source holds the rows.
  return static_cast<int64_t>(FStmt && !FResultBinds.empty() ? MySQL().stmt_num_rows(FStmt)
                                                              : MySQL().num_rows(FMYSQLRES));
}

void TMySQLDataset::FillRecord() {
  const TMySQLApi& api = MySQL();
  // Fetching hands out the next row by itself, so a seek is needed only for a jump. After row 4,
  // row 5 is read directly; reading row 4 again seeks.
  const bool sequential = FCurrentRecord == FLastGetRecord + 1;
  FLastGetRecord = FCurrentRecord;
  const size_t count = FColumns.size();
  if (FStmt && !FResultBinds.empty()) {
    if (!sequential) api.stmt_data_seek(FStmt, static_cast<unsigned long long>(FCurrentRecord));
    const int rc = api.stmt_fetch(FStmt);
    if (rc == 1 || rc == MYSQL_NO_DATA) RaiseStmtError(kFetchFailed);
    if (rc == MYSQL_DATA_TRUNCATED) {
      // A value longer than its buffer: the buffer grows and the column is
      // read again.
      for (size_t i = 0; i < count; ++i) {
        // With a 64-byte buffer and a value of 100 bytes, the buffer grows to 100 and the column
        // is read again from offset 0. NULLs and values that fit are left alone.
        if (FResultNulls[i] || FResultLengths[i] <= FResultBuffers[i].size()) continue;
        FResultBuffers[i].resize(FResultLengths[i]);
        FResultBinds[i].buffer = FResultBuffers[i].data();
        FResultBinds[i].buffer_length = FResultLengths[i];
        if (api.stmt_fetch_column(FStmt, &FResultBinds[i], static_cast<unsigned int>(i), 0) != 0)
          RaiseStmtError(kFetchFailed);
      }
      // The library works from its own copy of the binds, so it has to be told the new buffer
      // addresses before the next fetch.
      api.stmt_bind_result(FStmt, FResultBinds.data());
    }
    for (size_t i = 0; i < count; ++i)
      if (FColumns[i].Field)
        FColumns[i].Field->Store(FResultNulls[i] ? nullptr : FResultBuffers[i].data(), FResultLengths[i]);
    return;
  }
  if (!sequential) api.data_seek(FMYSQLRES, static_cast<unsigned long long>(FCurrentRecord));
  MYSQL_ROW row = api.fetch_row(FMYSQLRES);
  unsigned long* lengths = row ? api.fetch_lengths(FMYSQLRES) : nullptr;
  if (!row || !lengths) FDatabase->RaiseMySQLError(kFetchFailed);
  for (size_t i = 0; i < count; ++i)
    if (FColumns[i].Field) FColumns[i].Field->Store(row[i], lengths[i]);
}

// On an empty result the position is -1 and FEof is set at once, and no row is fetched.
void TMySQLDataset::First() {
  const int64_t count = RecordCount();
  FEof = count <= 0;
  FCurrentRecord = FEof ? -1 : 0;
  if (!FEof) FillRecord();
}

bool TMySQLDataset::Next() {
  if (FEof || !FMYSQLRES) return false;
  if (FCurrentRecord >= RecordCount() - 1) {
    // The position stays on the last row, so its values remain readable after the end is reached.
    FEof = true;
    return false;
  }
  ++FCurrentRecord;
  FillRecord();
  return true;
}

// Moves within the rows and returns the distance really covered. With 10 rows and position 7,
// MoveBy(5) wants 12, stops at 9, sets FEof and returns 2; MoveBy(-20) stops at 0 and returns -7.
int32_t TMySQLDataset::MoveBy(int32_t index) {
  const int64_t count = RecordCount();
  if (count <= 0) return 0;
  const int64_t from = FCurrentRecord < 0 ? 0 : FCurrentRecord;
  const int64_t wanted = from + index;
  const int64_t target = std::clamp<int64_t>(wanted, 0, count - 1);
  FEof = wanted >= count;
  if (target != FCurrentRecord) {
    FCurrentRecord = target;
    FillRecord();
  }
  return static_cast<int32_t>(target - from);
}

// Record numbers count from 1, so the position -1 of an empty or closed dataset gives 0.
int32_t TMySQLDataset::GetRecNo() const {
  if (FCurrentRecord == -1 && RecordCount() > 0) return 1;
  return static_cast<int32_t>(FCurrentRecord + 1);
}

void TMySQLDataset::SetRecNo(int32_t value) {
  // A number outside 1 to RecordCount is ignored, and the current row stays.
  if (value < 1 || value > RecordCount()) return;
  FCurrentRecord = value - 1;
  FEof = false;
  FillRecord();
}

// Drops rows and fields but keeps the statement and its parameters, so a prepared query can run
// again after a Close.
void TMySQLDataset::Close() {
  FCurrentRecord = -1;
  FLastGetRecord = -1;
  FEof = true;
  FreeResult();
  FResultBinds.clear();
  FColumns.clear();
  FFields.Clear();
}

// ---- prepared statements ---------------------------------------------------------

void TMySQLDataset::RaiseStmtError(const char* msg) const {
  throw EDatabaseError(FormatAnsi(msg, {FStmt ? MySQL().stmt_error(FStmt) : ""}), "",
                       FStmt ? static_cast<int32_t>(MySQL().stmt_errno(FStmt)) : 0);
}

void TMySQLDataset::ReleaseStatement() {
  if (!FStmt) return;
  // Only a statement with a recorded text, prepared on the connection that is open now, goes back
  // to the list. After a reconnect the serials differ and it is closed, as the new connection does
  // not know it.
  if (!FStmtText.empty() && FDatabase && FStmtConnection != 0 && FStmtConnection == FDatabase->FConnectionSerial)
    FDatabase->KeepStatement(std::move(FStmtText), FStmt);
  else
    MySQL().stmt_close(FStmt);
  FStmt = nullptr;
  FStmtText.clear();
  FStmtConnection = 0;
}

void TMySQLDataset::Prepare() {
  CheckDatabase();
  Close();
  const TMySQLApi& api = MySQL();
  MYSQL* h = Handle();
  // The same statement again (a run of inserts, a migration's batches): the
  // server parses it once, not once a run. While the list is still marked
  // the kept statement was prepared from its text: nothing is joined or
  // compared.
  if (FStmt && !FStmtText.empty() && FStmtConnection == FDatabase->FConnectionSerial &&
      (FSQL.Marked(TDBStatementList::smPrepared) || SQLText(FSQL) == FStmtText)) {
    // The parameter count is unchanged, but the values of the last run are reset, so the caller
    // binds them again.
    FParams.assign(FParams.size(), TParam{});
    FSQL.Mark(TDBStatementList::smPrepared);
    return;
  }
  std::string text = SQLText(FSQL);
  ReleaseStatement();
  // A query naming its columns may be kept: when its table changes, the
  // server prepares it again by itself, and OpenPrepared binds the buffers
  // after every run.
  FStmt = FDatabase->TakeStatement(text);
  if (!FStmt) {
    FStmt = api.stmt_init(h);
    if (!FStmt) FDatabase->RaiseMySQLError(kQueryFailed);
    const my_bool updateMaxLength = 1;
    // Makes stmt_store_result work out the longest value of each column. Without it max_length
    // would stay 0, and the record size and result buffers would be computed from that.
    api.stmt_attr_set(FStmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    if (api.stmt_prepare(FStmt, text.data(), text.size()) != 0) RaiseStmtError(kQueryFailed);
  }
  FParams.assign(api.stmt_param_count(FStmt), TParam{});
  // Returning before the text is recorded makes the statement single-use: the next Prepare finds
  // no match and asks the server again. An UPDATE with "a * 2" has no result columns, so it is
  // kept.
  if (api.stmt_field_count(FStmt) > 0 && ColumnsFollowTable(text)) return;
  FStmtText = std::move(text);
  FStmtConnection = FDatabase->FConnectionSerial;
  FSQL.Mark(TDBStatementList::smPrepared);
}

// Positions count from 1 up to the number of placeholders found by Prepare, so Prepare has to come
// first; a position outside that range throws.
void TMySQLDataset::BindString(int32_t position, const std::string& value) {
  if (position < 1 || static_cast<size_t>(position) > FParams.size())
    throw EDatabaseError(FormatAnsi(kUnknownParameter, {position}));
  TParam& p = FParams[static_cast<size_t>(position - 1)];
  p.IsInt = false;
  p.Str = value;
}

void TMySQLDataset::BindInt64(int32_t position, int64_t value) {
  if (position < 1 || static_cast<size_t>(position) > FParams.size())
    throw EDatabaseError(FormatAnsi(kUnknownParameter, {position}));
  TParam& p = FParams[static_cast<size_t>(position - 1)];
  p.IsInt = true;
  p.Int = value;
}

void TMySQLDataset::RunPrepared() {
  if (!FStmt) Prepare();
  const TMySQLApi& api = MySQL();
  std::vector<MYSQL_BIND>& binds = FParamBinds;
  binds.resize(FParams.size());
  for (size_t i = 0; i < FParams.size(); ++i) {
    TParam& p = FParams[i];
    MYSQL_BIND& b = binds[i];
    // The library reads every member of the bind, so whatever is not set below has to be zero,
    // which also marks integers as signed.
    std::memset(&b, 0, sizeof b);
    if (p.IsInt) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.Int;
    } else {
      p.Length = p.Str.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      // The bind points into FParams and copies nothing, so FParams must not be resized or changed
      // until stmt_execute is done.
      b.buffer = p.Str.data();
      b.buffer_length = p.Length;
      b.length = &p.Length;
    }
  }
  if (!binds.empty() && api.stmt_bind_param(FStmt, binds.data()) != 0) RaiseStmtError(kQueryFailed);
  if (api.stmt_execute(FStmt) != 0) RaiseStmtError(kQueryFailed);
  FAffectedRows = static_cast<int64_t>(api.stmt_affected_rows(FStmt));
  FLastInsertID = api.stmt_insert_id(FStmt);
}

void TMySQLDataset::BindResultBuffers() {
  const TMySQLApi& api = MySQL();
  const unsigned int count = api.num_fields(FMYSQLRES);
  FResultBinds.assign(count, MYSQL_BIND{});
  FResultBuffers.assign(count, std::string());
  FResultLengths.assign(count, 0);
  FResultNulls.assign(count, 0);
  for (unsigned int i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = *api.fetch_field_direct(FMYSQLRES, i);
    // Every column is read as its text, as the plain protocol sends it.
    FResultBuffers[i].resize(std::max<size_t>(kScalarBuffer, f.max_length + 1));
    MYSQL_BIND& b = FResultBinds[i];
    std::memset(&b, 0, sizeof b);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = FResultBuffers[i].data();
    b.buffer_length = FResultBuffers[i].size();
    // The library writes lengths and NULL marks through these addresses at each fetch, so the
    // vectors are sized before the loop and must keep their size while the result is open.
    b.length = &FResultLengths[i];
    b.is_null = &FResultNulls[i];
  }
  if (api.stmt_bind_result(FStmt, FResultBinds.data()) != 0) RaiseStmtError(kResultFailed);
}

void TMySQLDataset::OpenPrepared() {
  FreeResult();
  RunPrepared();
  const TMySQLApi& api = MySQL();
  if (api.stmt_field_count(FStmt) == 0) RaiseStmtError(kResultFailed);
  try {
    // Storing comes before reading the column details, since the longest values that BuildFields
    // and BindResultBuffers use are known only after it.
    if (api.stmt_store_result(FStmt) != 0) RaiseStmtError(kResultFailed);
    FMYSQLRES = api.stmt_result_metadata(FStmt);
    if (!FMYSQLRES) RaiseStmtError(kResultFailed);
    FAffectedRows = static_cast<int64_t>(api.stmt_num_rows(FStmt));
    FCurrentRecord = -1;
    FLastGetRecord = -1;
    BuildFields(FMYSQLRES);
    CalcRecordSize(FMYSQLRES);
    BindResultBuffers();
  } catch (...) {
    FreeResult();
    // Without binds RecordCount and FillRecord no longer look to the statement for rows after a
    // failed open.
    FResultBinds.clear();
    throw;
  }
  First();
}

// For statements run for their effect. If one does return rows, they are read and dropped so that
// the connection is free for the next command, and the affected count becomes the number of those
// rows.
void TMySQLDataset::ExecPrepared() {
  FreeResult();
  RunPrepared();
  const TMySQLApi& api = MySQL();
  if (api.stmt_field_count(FStmt) > 0) {
    api.stmt_store_result(FStmt);
    FAffectedRows = static_cast<int64_t>(api.stmt_num_rows(FStmt));
    api.stmt_free_result(FStmt);
  }
}

void InitializeMySQLDB() { gTLSMode = kDefaultTLSModeIndex; }

void FinalizeMySQLDB() {}

}  // namespace gs
