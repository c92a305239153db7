/*
 * Runs SQL over ODBC: THdbc owns the environment and connection handles, and each TOEQuery owns
 * one statement handle that it allocates on first use. A query's text is parsed in Prepare, its
 * parameters are bound by position or name, and Execute sends it, describes the result and loads
 * the first row into the fields; Next and MoveBy then go on from there. Rows reach the fields in
 * one of two ways: through bound column buffers with the cursor library, or by reading each column
 * with GetData without it. The connection keeps a list of its queries so that their statements are
 * freed before it disconnects. Driver failures are raised as EODBC with the driver's diagnostic
 * text.
 */
#include "db/odbcdb.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constexpr const char* kNotLoaded = "Cannot load library: libodbc.so.2";
constexpr const char* kNotConnected = "Database is not connected";
constexpr const char* kConnectFailed = "Cannot connect to %s: %s";
constexpr const char* kUnknownParameter = "Parameter '%s' not found";
constexpr const char* kBadPosition = "Unknown parameter %d";
constexpr const char* kNoDiagnostics = "HY000 No diagnostics";
constexpr const char* kMasked = "***";
// Size of the stack buffer through which ReadColumn collects a long value piece by piece.
constexpr size_t kChunk = 8192;
// The buffer of a bound text column whose size the driver does not limit.
constexpr size_t kLongBound = 1 << 20;

// SQL_SUCCESS_WITH_INFO counts as success because it also reports a value cut to its buffer, which
// ReadColumn expects and continues from.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A value inside a connection text: braced when it holds a separator, a
// brace or blanks at its ends.
std::string ConnectValue(const std::string& value) {
  const bool plain = value.find_first_of(";{}") == std::string::npos &&
                     (value.empty() || (value.front() != ' ' && value.back() != ' '));
  if (plain) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    // A closing brace is doubled so that it does not end the braced value: a}b; becomes {a}}b;}.
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Outside the BMP as surrogate pairs, which the wide driver interface reads.
std::u16string Wide(const std::string& s) { return UTF8ToUTF16(s); }

// SQLWCHAR is 16 bits wide with unixODBC.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
// The pointer is valid only while the string lives and is not resized, so callers keep the string
// in a local until the driver call returns.
SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// A time stamp of the driver as a date-time; an impossible date reads as NULL.
void SetTimeStamp(const SQL_TIMESTAMP_STRUCT& ts, TDBValueField& field) {
  // An all-zero date part skips the date check and leaves the date at 0, so that only the time
  // counts.
  TDateTime date = 0, time = 0;
  if ((ts.year != 0 || ts.month != 0 || ts.day != 0) && !TryEncodeDate(ts.year, ts.month, ts.day, date)) {
    field.SetNull();
    return;
  }
  // The driver gives the fraction in billionths of a second; the division makes milliseconds of
  // it, 123456789 becoming 123.
  TryEncodeTime(ts.hour, ts.minute, ts.second, static_cast<int>(ts.fraction / 1000000), time);
  field.SetDateTime(ComposeDateTime(date, time));
}

}  // namespace

// ---- THdbc ---------------------------------------------------------------------------

THdbc::~THdbc() {
  // An exception leaving a destructor would end the program, so a failed disconnect is only logged
  // and the handles are still freed below.
  try {
    Disconnect();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  const std::vector<TOEQuery*> queries = FQueries;
  // Orphan also clears the query's pointer to this connection, so a query that outlives it does
  // not call RemoveQuery on a destroyed object.
  for (TOEQuery* q : queries) q->Orphan();
  // ODBC wants child handles freed first: the statements went with the queries, then comes the
  // connection, and the environment last.
  if (FDbc != SQL_NULL_HDBC) ODBC().FreeHandle(SQL_HANDLE_DBC, FDbc);
  if (FEnv != SQL_NULL_HENV) ODBC().FreeHandle(SQL_HANDLE_ENV, FEnv);
}

// Splits a name such as shop?A=1&B=2& into the data source "shop" and a single attribute entry
// holding A=1 and B=2 on separate lines, which ConnectText takes apart again.
void THdbc::ApplySettings(const TDBDriverSettings& settings) {
  DataSource = settings.Name;
  UserName = settings.User;
  Password = settings.Pass;
  Attributes.clear();
  const size_t mark = DataSource.find('?');
  if (mark == std::string::npos) return;
  // The pairs after "?", one a line; a closing "&" is no pair.
  std::string pairs = DataSource.substr(mark + 1);
  // Cut only after the pairs have been copied out, since this drops them from the name.
  DataSource.resize(mark);
  while (!pairs.empty() && pairs.back() == '&') pairs.pop_back();
  ReplaceInPlace(pairs, "&", "\r\n", true, true);
  if (!pairs.empty()) Attributes.push_back(pairs);
}

void THdbc::ApplyOptions(TDBDriver driver, const TDBDetails& details) {
  Unicode = driver == dbdUnicodeODBC;
  CursorLibrary = details.ODBCCursors ? 1 : 0;
}

// Builds the text for the driver, or with masked set the one for messages, where the password is
// replaced by asterisks. An empty user or password is left out altogether.
std::string THdbc::ConnectText(bool masked) const {
  std::string text = "DSN=" + ConnectValue(DataSource) + ";";
  if (!UserName.empty()) text += "UID=" + ConnectValue(UserName) + ";";
  if (!Password.empty()) text += "PWD=" + (masked ? std::string(kMasked) : ConnectValue(Password)) + ";";
  for (const std::string& entry : Attributes) {
    size_t start = 0;
    while (start < entry.size()) {
      size_t end = entry.find("\r\n", start);
      if (end == std::string::npos) end = entry.size();
      const std::string pair = entry.substr(start, end - start);
      const size_t eq = pair.find('=');
      // Only the first equals sign splits a pair, so a value may contain more of them; a line
      // without one is dropped.
      if (eq != std::string::npos) text += pair.substr(0, eq) + "=" + ConnectValue(pair.substr(eq + 1)) + ";";
      // Steps over the two-character line break; after the last pair this passes the end of the
      // entry and stops the loop.
      start = end + 2;
    }
  }
  return text;
}

std::string THdbc::DescribeConnection() const { return ConnectText(true); }

std::unique_ptr<TDBDriverQuery> THdbc::CreateQuery() { return std::make_unique<TOEQuery>(this); }

void THdbc::RemoveQuery(TOEQuery* query) {
  FQueries.erase(std::remove(FQueries.begin(), FQueries.end(), query), FQueries.end());
}

// Reads only the first diagnostic record, giving the five-character state, a blank and the
// message; one longer than the buffer arrives cut. The result is empty when the handle has no
// record.
std::string THdbc::DiagText(SQLSMALLINT handleType, SQLHANDLE handle) {
  SQLCHAR state[6] = {0};
  SQLCHAR message[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!Ok(ODBC().GetDiagRec(handleType, handle, 1, state, &native, message, sizeof(message), &length))) return "";
  return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message);
}

// Must be called before any other ODBC call on the same handle, because the next call replaces the
// diagnostics read here.
void THdbc::Raise(SQLSMALLINT handleType, SQLHANDLE handle, const std::string& context) {
  std::string text = DiagText(handleType, handle);
  if (text.empty()) text = kNoDiagnostics;
  if (!context.empty()) text += " (" + context + ")";
  throw EODBC(text);
}

// Does nothing when already connected. Handles left from an earlier connection or a failed attempt
// are used again, and only missing ones are allocated.
void THdbc::Connect() {
  if (FConnected) return;
  if (!LoadODBC()) throw EODBC(kNotLoaded);
  const TODBCApi& odbc = ODBC();
  if (FEnv == SQL_NULL_HENV) {
    // Without an environment there is no handle to ask for diagnostics, hence the fixed text.
    if (!Ok(odbc.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv))) throw EODBC(kNoDiagnostics);
    // The version has to be set before a connection handle can be allocated from the environment.
    odbc.SetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  // The new handle does not exist when this fails, so the diagnostics are taken from its parent,
  // the environment.
  if (FDbc == SQL_NULL_HDBC && !Ok(odbc.AllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc))) Raise(SQL_HANDLE_ENV, FEnv, "");
  // The choice of cursors has to be made before connecting. It is set both ways because a reused
  // handle could still carry the earlier choice.
  if (UsesCursorLibrary())
    odbc.SetConnectAttr(FDbc, SQL_ATTR_ODBC_CURSORS, reinterpret_cast<SQLPOINTER>(SQL_CUR_USE_ODBC), SQL_IS_UINTEGER);
  else
    odbc.SetConnectAttr(FDbc, SQL_ATTR_ODBC_CURSORS, reinterpret_cast<SQLPOINTER>(SQL_CUR_USE_DRIVER),
                        SQL_IS_UINTEGER);
  const std::string text = ConnectText(false);
  SQLRETURN rc;
  // The wide call takes its length in UTF-16 units, not bytes. With either call
  // SQL_DRIVER_NOPROMPT means that the text must suffice, as no dialog will ask for the rest.
  if (Unicode) {
    std::u16string wide = Wide(text);
    rc = odbc.DriverConnectW(FDbc, nullptr, W(wide), static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, nullptr,
                             SQL_DRIVER_NOPROMPT);
  } else {
    rc = odbc.DriverConnect(FDbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())),
                            static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  }
  if (!Ok(rc)) {
    std::string diag = DiagText(SQL_HANDLE_DBC, FDbc);
    if (diag.empty()) diag = kNoDiagnostics;
    // Only the masked text: the driver's own message never holds the password.
    throw EODBC(diag + " " + FormatAnsi(kConnectFailed, {DescribeConnection(), ""}));
  }
  FConnected = true;
}

// Frees all statements first, then rolls back and disconnects. The queries themselves stay
// registered and can run again after a new Connect.
void THdbc::Disconnect() {
  if (!FConnected) return;
  for (TOEQuery* q : FQueries) q->Detach();
  // Cleared before the driver calls, so that the object counts as disconnected even if they fail.
  FConnected = false;
  const TODBCApi& odbc = ODBC();
  // An open transaction is rolled back, not committed, by going away.
  odbc.EndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK);
  if (!Ok(odbc.Disconnect(FDbc))) {
    // A lost link cannot be closed politely; the handle goes all the same.
    odbc.FreeHandle(SQL_HANDLE_DBC, FDbc);
    // With the handle null the next Connect allocates a fresh one; after a normal disconnect the
    // old one is kept for reuse.
    FDbc = SQL_NULL_HDBC;
  }
}

void THdbc::SetAutoCommit(bool on) {
  if (!FConnected) throw EODBC(kNotConnected);
  const SQLRETURN rc = ODBC().SetConnectAttr(
      FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF),
      SQL_IS_UINTEGER);
  if (!Ok(rc)) Raise(SQL_HANDLE_DBC, FDbc, "");
}

// ODBC has no call to begin a transaction: with autocommit off, the next statement opens one, and
// it lasts until Commit or Rollback.
void THdbc::StartTransaction() { SetAutoCommit(false); }

void THdbc::Commit() {
  if (!FConnected) throw EODBC(kNotConnected);
  // If the commit fails this raises before autocommit is turned back on, so the transaction mode
  // stays and the caller can still call Rollback.
  if (!Ok(ODBC().EndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT))) Raise(SQL_HANDLE_DBC, FDbc, "");
  SetAutoCommit(true);
}

void THdbc::Rollback() {
  if (!FConnected) throw EODBC(kNotConnected);
  if (!Ok(ODBC().EndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK))) Raise(SQL_HANDLE_DBC, FDbc, "");
  SetAutoCommit(true);
}

// ---- TOEQuery ------------------------------------------------------------------------

TOEQuery::TOEQuery(THdbc* connection) : FConnection(connection) {
  if (FConnection) FConnection->AddQuery(this);
}

TOEQuery::~TOEQuery() {
  // The statement is freed while the connection is still known; only then does the query leave the
  // connection's list.
  Detach();
  if (FConnection) FConnection->RemoveQuery(this);
}

// Drops the statement but keeps the SQL, the parameters and the fields. Clearing FPreparedSQL
// makes the next parameterised Execute prepare on the new handle, which knows nothing of the old
// text.
void TOEQuery::Detach() {
  if (FStmt != SQL_NULL_HSTMT) ODBC().FreeHandle(SQL_HANDLE_STMT, FStmt);
  FStmt = SQL_NULL_HSTMT;
  FPreparedSQL.clear();
  FCursor = false;
  FEof = true;
}

void TOEQuery::Orphan() {
  Detach();
  FConnection = nullptr;
}

void TOEQuery::Check(SQLRETURN rc, const std::string& context) {
  // SQL_NO_DATA is let through because ODBC 3 also returns it for an UPDATE or DELETE that touched
  // no row. Callers to whom it means the end of data test for it themselves.
  if (!Ok(rc) && rc != SQL_NO_DATA) THdbc::Raise(SQL_HANDLE_STMT, FStmt, context);
}

// Allocates the handle on first use and after a Detach, so a query may be created before its
// connection is open.
SQLHSTMT TOEQuery::Statement() {
  if (!FConnection || !FConnection->IsConnected()) throw EODBC(kNotConnected);
  if (FStmt == SQL_NULL_HSTMT) {
    if (!Ok(ODBC().AllocHandle(SQL_HANDLE_STMT, FConnection->Handle(), &FStmt))) {
      FStmt = SQL_NULL_HSTMT;
      THdbc::Raise(SQL_HANDLE_DBC, FConnection->Handle(), "");
    }
    // A new handle starts with the driver's default cursor type, so an earlier request for
    // forward-only is applied again.
    if (FForwardOnly) SetForwardOnlyCursorType();
  }
  return FStmt;
}

void TOEQuery::SetForwardOnlyCursorType() {
  // Remembered even when no statement exists yet; Statement applies it on allocation.
  FForwardOnly = true;
  if (FStmt != SQL_NULL_HSTMT)
    ODBC().SetStmtAttr(FStmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
}

// Gives -1 when there is no statement yet or the driver does not answer.
int64_t TOEQuery::CursorType() {
  if (FStmt == SQL_NULL_HSTMT) return -1;
  SQLULEN type = 0;
  if (!Ok(ODBC().GetStmtAttr(FStmt, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr))) return -1;
  return static_cast<int64_t>(type);
}

// Turns :name markers into the "?" that ODBC understands and lists the names in order. From a =
// :id and b = ':x' it makes a = ? and b = ':x' with the one name id, since quoted text is copied
// untouched. A name used twice is listed twice, once for each "?".
std::string TOEQuery::ParseParameters(const std::string& sql, std::vector<std::string>& names) {
  names.clear();
  std::string out;
  out.reserve(sql.size());
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      out += c;
      if (c == quote) quote = 0;  // a doubled quote reopens at once
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    // The last test leaves a double colon alone: in x::int the first colon is followed by no name
    // start, and the second is preceded by a colon.
    if (c == ':' && i + 1 < sql.size() && IsNameStart(sql[i + 1]) && (i == 0 || sql[i - 1] != ':')) {
      size_t end = i + 1;
      while (end < sql.size() && IsNameChar(sql[end])) ++end;
      names.push_back(sql.substr(i + 1, end - i - 1));
      out += '?';
      // The loop's own increment then lands on the first character after the name.
      i = end - 1;
      continue;
    }
    out += c;
  }
  return out;
}

// Only parses; the driver prepares in Execute. Values bound earlier are discarded, so binding has
// to follow this call.
void TOEQuery::Prepare() {
  Close();
  FParams.clear();
  FParsedSQL = ParseParameters(SQLText(FSQL), FNames);
}

TOEQuery::TParam& TOEQuery::ParamAt(int32_t position) {
  if (position < 1) throw EODBC(FormatAnsi(kBadPosition, {position}));
  // Grows the list up to the position asked for. Binding position 3 first creates 1 and 2 as well,
  // and if they stay unset they are sent as NULL. Growing may move the entries, so a reference
  // returned earlier must not be kept.
  if (FParams.size() < static_cast<size_t>(position)) FParams.resize(static_cast<size_t>(position));
  return FParams[static_cast<size_t>(position - 1)];
}

void TOEQuery::BindString(int32_t position, const std::string& value) {
  TParam& p = ParamAt(position);
  // Starts from an empty parameter, so nothing of an earlier value of the other type remains.
  p = TParam();
  p.Set = true;
  p.Str = value;
}

void TOEQuery::BindInt64(int32_t position, int64_t value) {
  TParam& p = ParamAt(position);
  p = TParam();
  p.Set = true;
  p.IsInt = true;
  p.Int = value;
}

// Sets every position that carries the name, as each use of it became its own "?". A name that
// matches none raises an error.
void TOEQuery::BindString(const std::string& name, const std::string& value) {
  bool found = false;
  for (size_t i = 0; i < FNames.size(); ++i)
    if (SameTextAscii(FNames[i], name)) {
      BindString(static_cast<int32_t>(i + 1), value);
      found = true;
    }
  if (!found) throw EODBC(FormatAnsi(kUnknownParameter, {name}));
}

void TOEQuery::BindInt64(const std::string& name, int64_t value) {
  bool found = false;
  for (size_t i = 0; i < FNames.size(); ++i)
    if (SameTextAscii(FNames[i], name)) {
      BindInt64(static_cast<int32_t>(i + 1), value);
      found = true;
    }
  if (!found) throw EODBC(FormatAnsi(kUnknownParameter, {name}));
}

void TOEQuery::Run(bool withParams) {
  // Kept in a member because MoveBy may execute again and must do so in the same way.
  FWithParams = withParams;
  Execute();
}

void TOEQuery::Execute() {
  const TODBCApi& odbc = ODBC();
  SQLHSTMT stmt = Statement();
  // A statement cannot be executed while its cursor is open, so the previous result is closed
  // first. Statement has already raised by then if there is no connection.
  Close();
  FRow = 0;
  FAffectedRows = 0;
  const bool unicode = FConnection->Unicode;
  SQLRETURN rc;
  if (FWithParams) {
    // Skips preparing when the handle already holds this text in the same character width, so
    // repeated runs only bind and execute.
    if (FPreparedSQL != FParsedSQL || FPreparedUnicode != unicode || FPreparedSQL.empty()) {
      if (unicode) {
        std::u16string wide = Wide(FParsedSQL);
        rc = odbc.PrepareW(stmt, W(wide), static_cast<SQLINTEGER>(wide.size()));
      } else {
        rc = odbc.Prepare(stmt, reinterpret_cast<SQLCHAR*>(FParsedSQL.data()), static_cast<SQLINTEGER>(FParsedSQL.size()));
      }
      Check(rc, "");
      FPreparedSQL = FParsedSQL;
      FPreparedUnicode = unicode;
    }
    // Forgets the addresses bound for the last run, which may be stale if FParams has grown since.
    // The driver reads the new ones only in Execute, so the parameters must not move or change
    // until then.
    odbc.FreeStmt(stmt, SQL_RESET_PARAMS);
    for (size_t i = 0; i < FParams.size(); ++i) {
      TParam& p = FParams[i];
      const auto number = static_cast<SQLUSMALLINT>(i + 1);
      if (!p.Set) {
        p.Length = SQL_NULL_DATA;
        rc = odbc.BindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &p.Length);
      } else if (p.IsInt) {
        p.Length = 0;
        rc = odbc.BindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.Int, 0, &p.Length);
      } else if (unicode) {
        p.Wide = Wide(p.Str);
        // The length is in bytes but the column size in characters: "abc" gives 6 and 3. The size
        // is at least 1 because a driver may refuse 0 for an empty string.
        p.Length = static_cast<SQLLEN>(p.Wide.size() * sizeof(char16_t));
        rc = odbc.BindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                std::max<SQLULEN>(p.Wide.size(), 1), 0, p.Wide.data(), p.Length, &p.Length);
      } else {
        p.Length = static_cast<SQLLEN>(p.Str.size());
        rc = odbc.BindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                std::max<SQLULEN>(p.Str.size(), 1), 0, p.Str.data(), p.Length, &p.Length);
      }
      Check(rc, "");
    }
    rc = odbc.Execute(stmt);
  } else {
    // Direct execution replaces whatever was prepared on this handle, so the next run with
    // parameters has to prepare again.
    FPreparedSQL.clear();
    const std::string text = SQLText(FSQL);
    if (unicode) {
      std::u16string wide = Wide(text);
      rc = odbc.ExecDirectW(stmt, W(wide), static_cast<SQLINTEGER>(wide.size()));
    } else {
      rc = odbc.ExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                           static_cast<SQLINTEGER>(text.size()));
    }
  }
  Check(rc, "");
  SQLLEN rows = 0;
  // A driver that does not know the count reports -1, which leaves the 0 set above.
  if (Ok(odbc.RowCount(stmt, &rows)) && rows > 0) FAffectedRows = rows;
  SQLSMALLINT columns = 0;
  odbc.NumResultCols(stmt, &columns);
  // No result columns means a statement such as INSERT: there is nothing to fetch, and the query
  // ends up at EOF without a cursor.
  if (columns <= 0) {
    odbc.FreeStmt(stmt, SQL_CLOSE);
    FEof = true;
    return;
  }
  Describe();
  FCursor = true;
  // The first row is loaded at once, so after a successful run the fields hold row 1 unless FEof
  // is set.
  FEof = !Fetch();
}

// Rebuilds the fields and their kinds for the current result, then binds column buffers if the
// cursor library is in use. FBindings left empty is what tells Fetch to read with GetData instead.
void TOEQuery::Describe() {
  const TODBCApi& odbc = ODBC();
  SQLSMALLINT columns = 0;
  odbc.NumResultCols(FStmt, &columns);
  FFields.Clear();
  FKinds.assign(static_cast<size_t>(columns), ckText);
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(columns); ++i) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0, length = 0;
    SQLULEN size = 0;
    std::string name;
    if (FConnection->Unicode) {
      SQLWCHAR wide[256] = {0};
      Check(odbc.DescribeColW(FStmt, i, wide, 256, &length, &type, &size, &digits, &nullable), "");
      // The driver reports the full length of a name even when it was cut, so the length is
      // limited to the 255 units that fit before the closing zero.
      name = WideToStr(std::u16string(reinterpret_cast<char16_t*>(wide), std::min<size_t>(std::max<SQLSMALLINT>(length, 0), 255)), false);
    } else {
      SQLCHAR narrow[512] = {0};
      Check(odbc.DescribeCol(FStmt, i, narrow, sizeof(narrow), &length, &type, &size, &digits, &nullable), "");
      name = reinterpret_cast<char*>(narrow);
    }
    TColumnKind kind = ckText;
    switch (type) {
      case SQL_BIT:
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT: kind = ckInt; break;
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE: kind = ckDouble; break;
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIME:
      case SQL_TYPE_TIMESTAMP:
      case SQL_DATE:
      case SQL_TIME:
      case SQL_TIMESTAMP: kind = ckDateTime; break;
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY: kind = ckBinary; break;
      // DECIMAL and NUMERIC end here too, and reading them as text keeps their digits exact.
      default: kind = ckText; break;
    }
    FKinds[i - 1] = kind;
    FFields.Add(std::make_unique<TDBValueField>(name));
  }
  // The driver still holds addresses inside the old buffers, so they are unbound before the
  // buffers are freed.
  odbc.FreeStmt(FStmt, SQL_UNBIND);
  FBindings.clear();
  if (!FConnection->UsesCursorLibrary()) return;
  // Sized once before binding: the driver keeps the address of each buffer and indicator, so
  // neither may move while the columns are bound.
  FBindings.resize(static_cast<size_t>(columns));
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(columns); ++i) {
    TBinding& b = FBindings[i - 1];
    SQLSMALLINT cType = SQL_C_CHAR;
    switch (FKinds[i - 1]) {
      case ckInt:
        cType = SQL_C_SBIGINT;
        b.Buffer.resize(sizeof(SQLBIGINT));
        break;
      case ckDouble:
        cType = SQL_C_DOUBLE;
        b.Buffer.resize(sizeof(double));
        break;
      case ckDateTime:
        cType = SQL_C_TYPE_TIMESTAMP;
        b.Buffer.resize(sizeof(SQL_TIMESTAMP_STRUCT));
        break;
      case ckBinary:
      case ckText: {
        SQLULEN size = 0;
        odbc.DescribeCol(FStmt, i, nullptr, 0, nullptr, nullptr, &size, nullptr, nullptr);
        // Up to four bytes a character, and the closing zero.
        const size_t bytes = size == 0 || size > kLongBound / 4 ? kLongBound : static_cast<size_t>(size) * 4;
        cType = FKinds[i - 1] == ckBinary ? SQL_C_BINARY : SQL_C_CHAR;
        b.Buffer.resize(bytes + 1);
        break;
      }
    }
    Check(odbc.BindCol(FStmt, i, cType, b.Buffer.data(), static_cast<SQLLEN>(b.Buffer.size()), &b.Indicator), "");
  }
}

// Copies one column from the buffer the driver filled on the last fetch. The numbers are taken out
// with memcpy because a char buffer promises no alignment for them.
void TOEQuery::StoreBound(const TBinding& binding, TColumnKind kind, TDBValueField& field) {
  if (binding.Indicator == SQL_NULL_DATA) {
    field.SetNull();
    return;
  }
  const char* data = binding.Buffer.data();
  switch (kind) {
    case ckInt: {
      SQLBIGINT v = 0;
      std::memcpy(&v, data, sizeof(v));
      field.SetInt64(v);
      return;
    }
    case ckDouble: {
      double v = 0;
      std::memcpy(&v, data, sizeof(v));
      field.SetDouble(v);
      return;
    }
    case ckDateTime: {
      SQL_TIMESTAMP_STRUCT ts{};
      std::memcpy(&ts, data, sizeof(ts));
      SetTimeStamp(ts, field);
      return;
    }
    case ckBinary:
    case ckText: {
      // A value longer than the buffer is cut at it.
      const size_t room = binding.Buffer.size() - (kind == ckText ? 1 : 0);
      // The indicator holds the length of the whole value, which may exceed the buffer, or
      // SQL_NO_TOTAL when the driver cannot tell; both give the room there is.
      const size_t length = binding.Indicator == SQL_NO_TOTAL || static_cast<size_t>(binding.Indicator) > room
                                ? room
                                : static_cast<size_t>(binding.Indicator);
      field.SetString(data, length);
      return;
    }
  }
}

// Fetches one column of the current row with GetData. Fetch calls it once for each column in
// ascending order, which is the order many drivers insist on.
void TOEQuery::ReadColumn(SQLUSMALLINT column, TColumnKind kind, TDBValueField& field) {
  const TODBCApi& odbc = ODBC();
  SQLLEN indicator = 0;
  switch (kind) {
    case ckInt: {
      SQLBIGINT v = 0;
      Check(odbc.GetData(FStmt, column, SQL_C_SBIGINT, &v, sizeof(v), &indicator), "");
      if (indicator == SQL_NULL_DATA)
        field.SetNull();
      else
        field.SetInt64(v);
      return;
    }
    case ckDouble: {
      double v = 0;
      Check(odbc.GetData(FStmt, column, SQL_C_DOUBLE, &v, sizeof(v), &indicator), "");
      if (indicator == SQL_NULL_DATA)
        field.SetNull();
      else
        field.SetDouble(v);
      return;
    }
    case ckDateTime: {
      SQL_TIMESTAMP_STRUCT ts{};
      Check(odbc.GetData(FStmt, column, SQL_C_TYPE_TIMESTAMP, &ts, sizeof(ts), &indicator), "");
      if (indicator == SQL_NULL_DATA) {
        field.SetNull();
        return;
      }
      SetTimeStamp(ts, field);
      return;
    }
    case ckBinary:
    case ckText: break;
  }
  const bool wide = kind == ckText && FConnection->Unicode;
  const SQLSMALLINT cType = kind == ckBinary ? SQL_C_BINARY : (wide ? SQL_C_WCHAR : SQL_C_CHAR);
  // Each piece of text ends with a zero that is not part of the value, so that much of the buffer
  // does not count; binary data has none.
  const size_t terminator = kind == ckBinary ? 0 : (wide ? sizeof(char16_t) : 1);
  std::string out;
  char buffer[kChunk];
  for (;;) {
    const SQLRETURN rc = odbc.GetData(FStmt, column, cType, buffer, sizeof(buffer), &indicator);
    // Tested before Check, which would let it pass: it means that the previous piece was the last.
    if (rc == SQL_NO_DATA) break;
    Check(rc, "");
    if (indicator == SQL_NULL_DATA) {
      field.SetNull();
      return;
    }
    const size_t room = sizeof(buffer) - terminator;
    // The indicator tells what was left before this call. For 10000 bytes of narrow text the first
    // call reports 10000 and yields 8191, and the second reports 1809 and yields the rest.
    const size_t chunk =
        (indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > room) ? room : static_cast<size_t>(indicator);
    out.append(buffer, chunk);
    // Plain success means the value is complete; SQL_SUCCESS_WITH_INFO means there may be more, so
    // the loop asks again.
    if (rc == SQL_SUCCESS) break;
  }
  if (wide) {
    // Converted only once all pieces are joined, since a surrogate pair may lie across two of
    // them.
    std::u16string text(out.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), out.data(), text.size() * sizeof(char16_t));
    field.SetString(WideToStr(text, false));
  } else {
    field.SetString(std::move(out));
  }
}

bool TOEQuery::Fetch() {
  if (!FCursor) return false;
  const SQLRETURN rc = ODBC().Fetch(FStmt);
  if (rc == SQL_NO_DATA) return false;
  Check(rc, "");
  // Counts only rows really fetched, so at the end of the data FRow keeps the number of the last
  // row.
  ++FRow;
  if (!FBindings.empty()) {
    for (int32_t i = 0; i < FFields.Count(); ++i)
      StoreBound(FBindings[static_cast<size_t>(i)], FKinds[static_cast<size_t>(i)],
                 *static_cast<TDBValueField*>(FFields[i]));
    return true;
  }
  for (int32_t i = 0; i < FFields.Count(); ++i)
    ReadColumn(static_cast<SQLUSMALLINT>(i + 1), FKinds[static_cast<size_t>(i)],
               *static_cast<TDBValueField*>(FFields[i]));
  return true;
}

bool TOEQuery::Next() {
  if (FEof) return false;
  FEof = !Fetch();
  return !FEof;
}

int32_t TOEQuery::MoveBy(int32_t index) {
  if (!FCursor) return FRow;
  // From row 5 an index of -2 gives target 3: the statement runs again, which loads row 1, and two
  // more fetches follow. A target before the first row ends on row 1, one past the end stops on
  // the last row with FEof set. Running again repeats the whole query, so the rows can differ if
  // the data has changed.
  const int32_t target = FRow + index;
  // The cursor may be forward-only: going back runs the statement again.
  if (target < FRow) Execute();
  while (FRow < target && !FEof) FEof = !Fetch();
  return FRow;
}

void TOEQuery::Close() {
  // Closes only the cursor; the handle and its prepared text remain for the next Execute.
  if (FStmt != SQL_NULL_HSTMT && FCursor) ODBC().FreeStmt(FStmt, SQL_CLOSE);
  FCursor = false;
  FEof = true;
}

bool TOEQuery::StartTransaction() {
  // The transaction belongs to the connection and so covers all its queries. A failure arrives as
  // an exception, not as a false result.
  FConnection->StartTransaction();
  return true;
}

bool TOEQuery::CommitTransaction() {
  FConnection->Commit();
  return true;
}

bool TOEQuery::RollbackTransaction() {
  FConnection->Rollback();
  return true;
}

// Nothing to set up here: the ODBC library is loaded by the first Connect.
void InitializeODBCDB() {}

void FinalizeODBCDB() {}

}  // namespace gs
