#include "db/DBMigration.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include <sys/stat.h>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/DBInterface.h"
#include "db/mysqldb.h"
#include "db/postgredb.h"
#include "db/sqlite3.h"
#include "db/sqlitedb.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"

namespace gs {

namespace {

constexpr const char* kStarted = "The database migration process has started";
constexpr const char* kFinished = "The database migration process has finished";
constexpr const char* kTableMigrating = "Table %s is being migrated";
constexpr const char* kTableMigrated = "Table %s migrated (%d rows)";
constexpr const char* kTableFailed = "Table %s migrated with error (%d rows out of %d migrated)";
constexpr const char* kTableDropping = "Table %s will be dropped";
constexpr const char* kTableError = "Table %s migration error: %s";
constexpr const char* kDropTable = "DROP TABLE %s";
constexpr const char* kSelectAll = "SELECT * FROM %s";
constexpr const char* kCountRows = "SELECT Count(%s) as ItmCount FROM %s";
constexpr const char* kSelectPage =
    "SELECT * FROM (SELECT *, ROW_NUMBER() OVER (ORDER BY %s) AS RowNum FROM %s) AS MyDerivedTable WHERE "
    "MyDerivedTable.RowNum BETWEEN %d AND %d";
constexpr const char* kRowSavepoint = "SAVEPOINT gs_copy_row";
constexpr const char* kRollbackRowSavepoint = "ROLLBACK TO SAVEPOINT gs_copy_row";
constexpr int32_t kPageRows = 10000;
constexpr const char* kAttachSource = "ATTACH DATABASE %s AS gs_migration_source";
constexpr const char* kDetachSource = "DETACH DATABASE gs_migration_source";
constexpr const char* kCopyTable = "INSERT INTO main.%s SELECT * FROM gs_migration_source.%s";
constexpr const char* kCopyColumns = "INSERT INTO main.%s (%s) SELECT %s FROM gs_migration_source.%s";
constexpr const char* kChangedRows = "SELECT changes()";
constexpr size_t kShortStringMax = 255;
constexpr const char* kCannotTellApart = "The migration cannot tell the source and target databases apart: %s";
// The server-side marks that tell whether two connections reached one
// database: a session lock held by one is seen by the other only there.
constexpr const char* kPGTryLock = "SELECT CASE WHEN pg_try_advisory_lock(%s) THEN 1 ELSE 0 END";
constexpr const char* kPGUnlock = "SELECT CASE WHEN pg_advisory_unlock(%s) THEN 1 ELSE 0 END";
constexpr const char* kMySQLGetLock = "SELECT GET_LOCK('%s', 0)";
constexpr const char* kMySQLLockSeen = "SELECT CASE WHEN IS_USED_LOCK('%s') IS NULL THEN 0 ELSE 1 END";
constexpr const char* kMySQLReleaseLock = "SELECT RELEASE_LOCK('%s')";
constexpr const char* kMySQLDatabase = "SELECT DATABASE()";
constexpr const char* kFirebirdDatabase =
    "SELECT TRIM(MON$DATABASE_NAME) || '|' || CAST(MON$CREATION_DATE AS VARCHAR(40)) FROM MON$DATABASE";
constexpr const char* kSQLiteFile = "PRAGMA database_list";

// A query on its own new connection to one database; both go together.
class TMigrationQuery {
public:
  TMigrationQuery(const TDBConnectionString& conn, const std::string& basePath, bool typesProcessing,
                  bool afterConnect)
      : FConnection(std::make_unique<TDBConnection>(basePath, dbtDefault)) {
    FConnection->SetConnectionText(conn);
    FQuery.Connection = FConnection.get();
    FQuery.SQLTypesProcessing = typesProcessing;
    FConnection->Open(true);
    if (afterConnect) FQuery.DoAfterConnect();
  }
  ~TMigrationQuery() {
    try {
      FQuery.Close();
    } catch (const std::exception&) {
    }
    // The driver query hands its statement back to the connection.
    FQuery.QueryInstance.reset();
    try {
      FConnection->Close();
    } catch (const std::exception&) {
    }
  }
  TMigrationQuery(const TMigrationQuery&) = delete;
  TMigrationQuery& operator=(const TMigrationQuery&) = delete;

  TDBQuery& Query() { return FQuery; }
  TDBConnection& Connection() { return *FConnection; }

  void Exec(const std::string& sql) {
    SetSQL(sql);
    FQuery.ExecSQL(false, false, true, false);
  }
  void Open(const std::string& sql) {
    SetSQL(sql);
    FQuery.Open();
  }

private:
  void SetSQL(const std::string& sql) {
    TAnsiStringList& lines = FQuery.SQL();
    lines.Clear();
    lines.Add(sql);
  }

  std::unique_ptr<TDBConnection> FConnection;
  TDBQuery FQuery;
};

struct TColumn {
  std::string Name;
  TDBFieldType FieldType = ftUnknown;
};

bool HasHighBytes(const std::string& s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 128) return true;
  return false;
}

// One source value as text for the target.
std::string ColumnText(TDBQuery& source, int32_t index, const TColumn& column, TDBConnection& target, bool repair) {
  std::string value;
  try {
    value = source.FieldUTF8ByIndex(index);
    if (column.FieldType == ftDateTime) {
      TDateTime date = 0;
      try {
        date = source.FieldByIndex(index)->AsDateTime();
      } catch (const std::exception&) {
        // Stored as text: read in the SQL form the databases write.
        date = TDBConnection::SQLDateTimeToTDateTime(value);
      }
      value = target.TDateTimeToSQLDateTime(date, true, false);
    } else if (column.FieldType == ftString && repair && HasHighBytes(value)) {
      SanitizeUTF8(value);
    }
  } catch (const std::exception&) {
    // What was read so far stands.
  }
  return value;
}

// A template text for names from the schema: a "%" stands doubled.
std::string TemplateText(const std::string& s) { return ReplaceFlags(s, "%", "%%", rfReplaceAll); }

// One source value for the target. Text values are bound, as everywhere
// else in the layer; a number column takes its checked value: what is not
// a number is null, and a number goes as the literal the server reads. On
// PostgreSQL a whole number and a null are bound too (a null as a literal
// where the statement cannot bind one): the batches' texts then repeat and
// the connection runs them as one prepared statement instead of planning
// each batch anew.
struct TCell {
  enum TKind : uint8_t { ckText, ckInt, ckNull, ckLiteral };
  TKind Kind = ckText;
  int64_t Int = 0;
  std::string Text;  // the bound text, the whole number's digits or the literal
};

// Whether whole numbers go to the target bound, not as literals: on the
// kinds whose driver keeps a statement prepared by its text (PostgreSQL,
// the MySQL client library), so that full batches share one text and the
// server parses it once.
bool BindsNumbers(const TDBConnection& target) {
  return target.DBType == dbtPostgre || (target.DBType == dbtMySQL && target.DBDriver == dbdMySQL);
}

// A number column's value: digits with at most a sign before them. A sign
// alone is not a number either (as a literal it made the statement fail).
void NumberCell(const std::string& value, bool bindNumbers, TCell& cell) {
  if (!IsNumeric(value, false) || value.find_first_of("0123456789") == std::string::npos) {
    cell.Kind = bindNumbers ? TCell::ckNull : TCell::ckLiteral;
    cell.Text = "null";
    return;
  }
  // "+n" is the number n; past 64 bits the literal stays, which the server
  // reads as a numeric of any size.
  const char* begin = value.data() + (value[0] == '+' ? 1 : 0);
  const char* end = value.data() + value.size();
  const std::from_chars_result parsed = std::from_chars(begin, end, cell.Int);
  if (bindNumbers && parsed.ec == std::errc() && parsed.ptr == end) {
    cell.Kind = TCell::ckInt;
    cell.Text.assign(begin, end);
  } else {
    cell.Kind = TCell::ckLiteral;
    cell.Text = value;
  }
}

// The source's SQLite fields for the number columns among the first width,
// by position (nullptr for the others): while such a field holds a whole
// number, its cell is made from the number itself, not from its text.
std::vector<const TVariantField*> NumberFields(TDBQuery& source, const std::vector<TColumn>& columns,
                                               int32_t width) {
  std::vector<const TVariantField*> fields(static_cast<size_t>(std::max(width, 0)), nullptr);
  for (int32_t i = 0; i < width; ++i)
    if (columns[static_cast<size_t>(i)].FieldType == ftNumber)
      fields[static_cast<size_t>(i)] = dynamic_cast<const TVariantField*>(source.FieldByIndex(i));
  return fields;
}

// The cell NumberCell makes from a whole number's text, made from the number.
void WholeNumberCell(int64_t value, bool bindNumbers, TCell& cell) {
  char digits[24];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  cell.Kind = bindNumbers ? TCell::ckInt : TCell::ckLiteral;
  cell.Int = value;
  cell.Text.assign(digits, written.ptr);
}

// Reads the source's current row into width cells; the bytes of their texts.
size_t ReadCells(TDBQuery& source, const std::vector<TColumn>& columns, int32_t width, TDBConnection& target,
                 bool repair, const std::vector<const TVariantField*>& numberFields, TCell* cells) {
  const bool bindNumbers = BindsNumbers(target);
  size_t bytes = 0;
  for (int32_t i = 0; i < width; ++i) {
    const TColumn& column = columns[static_cast<size_t>(i)];
    TCell& cell = cells[i];
    const TVariantField* number = numberFields[static_cast<size_t>(i)];
    if (number && number->Kind() == TVariantField::vkInt64) {
      WholeNumberCell(number->AsLargeInt(), bindNumbers, cell);
      bytes += cell.Text.size();
      continue;
    }
    const std::string value = ColumnText(source, i, column, target, repair);
    if (column.FieldType == ftNumber) {
      NumberCell(value, bindNumbers, cell);
    } else {
      cell.Kind = TCell::ckText;
      cell.Text = SQLFieldText(value);
    }
    bytes += cell.Text.size();
  }
  return bytes;
}

// A row for the query builder: the template between the parentheses of
// VALUES and its parameters. A null cannot be bound there: it goes as the
// literal.
struct TRowValues {
  std::string Values;
  std::vector<TVarRec> Params;
  size_t Bytes = 0;
};

TRowValues RowValues(const TCell* cells, int32_t width) {
  TRowValues row;
  for (int32_t i = 0; i < width; ++i) {
    const TCell& cell = cells[i];
    if (i > 0) row.Values += ",";
    switch (cell.Kind) {
      case TCell::ckText:
        row.Values += "%s";
        row.Bytes += cell.Text.size();
        row.Params.emplace_back(cell.Text);
        break;
      case TCell::ckInt:
        row.Values += "%s";
        row.Params.emplace_back(cell.Int);
        break;
      case TCell::ckNull: row.Values += "null"; break;
      case TCell::ckLiteral: row.Values += TemplateText(cell.Text); break;
    }
  }
  row.Bytes += row.Values.size();
  return row;
}

// Rows go over in multi-row INSERTs on the kinds that take them, as many as
// keep a statement within the parameter limits (SQLite's old 999 the lowest
// of the kinds; the PostgreSQL protocol counts parameters in 16 bits) and
// about a megabyte of values (MySQL's packet limit).
constexpr size_t kBatchRows = 500;
constexpr size_t kBatchParams = 999;
constexpr size_t kPostgreSQLParams = 65535;
// The MySQL protocol counts a statement's parameters in 16 bits too.
constexpr size_t kMySQLParams = 65535;
constexpr size_t kBatchBytes = 1 << 20;
constexpr const char* kBatchSavepoint = "SAVEPOINT gs_copy_batch";
constexpr const char* kRollbackBatchSavepoint = "ROLLBACK TO SAVEPOINT gs_copy_batch";
constexpr const char* kReleaseBatchSavepoint = "RELEASE SAVEPOINT gs_copy_batch";
constexpr const char* kMySQLTableEngine =
    "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s";

// Whether a failed multi-row INSERT leaves the target as it was, so its
// rows can go again one by one: PostgreSQL (inside a savepoint), SQLite,
// and MySQL on InnoDB; a table of a non-transactional engine keeps the rows
// before the failing one.
bool TakesBatches(TMigrationQuery& dst, const std::string& table) {
  switch (dst.Connection().DBType) {
    case dbtPostgre:
    case dbtSQLite: return true;
    case dbtMySQL: {
      TDBQueryBuilder engine;
      engine.Append(kMySQLTableEngine, {table});
      std::string err;
      if (!engine.ProcessQuery(dst.Query(), err, true, nullptr, false, true)) return false;
      const bool innodb = !dst.Query().Eof() && LowerCaseAscii(dst.Query().FieldUTF8ByIndex(0)) == "innodb";
      dst.Query().Close();
      return innodb;
    }
    default: return false;
  }
}

// The file an SQLite name stands for, with links and dots resolved as far
// as the path exists.
std::string RealFilePath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (!realpath(folder.c_str(), buf)) return path;
  const std::string resolved = buf;
  return (resolved == "/" ? "" : resolved) + path.substr(slash);
}

struct TDatabaseIdentity {
  TDBType Kind = dbtDefault;
  std::string Host, Port, Name;
};

// What a new connection from the text would reach.
TDatabaseIdentity IdentityOf(const TDBConnectionString& text, const std::string& basePath) {
  TDatabaseIdentity id;
  id.Kind = text.Kind(false, static_cast<TDBDriver>(text.Driver), dbtDefault);
  const TDBDriverSettings settings = text.Settings(false);
  const std::string& host = settings.Host;
  const size_t colon = host.rfind(':');
  id.Host = LowerCaseAscii(colon == std::string::npos ? host : host.substr(0, colon));
  id.Port = colon == std::string::npos ? std::string() : host.substr(colon + 1);
  id.Name = settings.Name;
  if (id.Kind == dbtSQLite) {
    id.Name = RealFilePath(SQLiteDatabasePath(ConvertPathDelimiters(id.Name, false), basePath));
    id.Host.clear();
    id.Port.clear();
  }
  return id;
}

// The first field of the first row of a statement ("" when no row).
std::string FirstValue(TMigrationQuery& q, const std::string& sql) {
  q.Open(sql);
  const std::string value = q.Query().Eof() ? std::string() : q.Query().FieldUTF8ByIndex(0);
  q.Query().Close();
  return value;
}

// The file of an SQLite connection's main database, as the engine opened it
// (through ODBC as well: the DSN hides it from the text).
std::string SQLiteMainFile(TMigrationQuery& q) {
  q.Open(kSQLiteFile);
  std::string file;
  for (TDBQuery& rows = q.Query(); !rows.Eof(); rows.Next())
    if (rows.FieldByName("name")->AsString() == "main") file = rows.FieldByName("file")->AsString();
  q.Query().Close();
  return file;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;  // in-memory databases are each their own
  struct stat x, y;
  if (stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0) return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
  return RealFilePath(a) == RealFilePath(b);
}

std::string RandomMark() {
  const uint64_t r = RandomValue<uint64_t>();
  // Positive as a signed 64-bit key, digits only as a lock name.
  return std::to_string(r >> 2);
}

// Whether two connections reached one database, asked of the servers
// themselves: texts that differ can still reach one database (127.0.0.1 and
// localhost, TCP and the local socket, a default port written out). A
// session lock taken on one is visible from the other only on the same
// server (PostgreSQL's are per database); Firebird names its database file
// and creation time. Other kinds: False, their texts decide.
bool ServerSaysSame(TMigrationQuery& a, TMigrationQuery& b) {
  const TDBType kind = a.Connection().DBType;
  if (kind != b.Connection().DBType) return false;
  switch (kind) {
    case dbtSQLite: return SameFile(SQLiteMainFile(a), SQLiteMainFile(b));
    case dbtPostgre: {
      const std::string key = RandomMark();
      // A key already held elsewhere cannot tell anything: taken as the same.
      if (FirstValue(a, FormatAnsi(kPGTryLock, {key})) != "1") return true;
      const bool same = FirstValue(b, FormatAnsi(kPGTryLock, {key})) != "1";
      if (!same) FirstValue(b, FormatAnsi(kPGUnlock, {key}));
      FirstValue(a, FormatAnsi(kPGUnlock, {key}));
      return same;
    }
    case dbtMySQL: {
      const std::string name = "gs_migration_" + RandomMark();
      if (FirstValue(a, FormatAnsi(kMySQLGetLock, {name})) != "1") return true;
      // Database names may or may not be case-sensitive on the server.
      const bool same = FirstValue(b, FormatAnsi(kMySQLLockSeen, {name})) == "1" &&
                        LowerCaseAscii(FirstValue(a, kMySQLDatabase)) == LowerCaseAscii(FirstValue(b, kMySQLDatabase));
      FirstValue(a, FormatAnsi(kMySQLReleaseLock, {name}));
      return same;
    }
    case dbtFireBird: return FirstValue(a, kFirebirdDatabase) == FirstValue(b, kFirebirdDatabase);
    default: return false;
  }
}

// True when source and target reach one database, by their texts or, once
// connected, by the servers. A side that cannot connect leaves the texts to
// decide (the migration then fails on that side); a check that fails once
// connected counts as the same database and is logged.
bool SameIdentity(const TDBConnectionString& a, const TDBConnectionString& b, const std::string& basePath) {
  const TDatabaseIdentity x = IdentityOf(a, basePath), y = IdentityOf(b, basePath);
  return x.Kind == y.Kind && x.Host == y.Host && x.Port == y.Port && x.Name == y.Name;
}

// Whether a target connection can serve the next steps of the migration
// as a new one would: a PostgreSQL or MySQL server through its client
// library, whose session after the checks' statements holds no transaction
// and no lock.
bool KeepsTargetConnection(TMigrationQuery& q) {
  const TDBConnection& c = q.Connection();
  return (c.DBType == dbtPostgre && c.DBDriver == dbdPostgre) || (c.DBType == dbtMySQL && c.DBDriver == dbdMySQL);
}

// When the databases differ, the target's connection of the check is handed
// to kept where it can serve the next steps: each new connection to a
// server costs its TLS handshake and authentication on both sides.
bool ReachSameDatabase(const TDBConnectionString& source, const TDBConnectionString& target,
                       const std::string& basePath, const std::string& logFile,
                       std::unique_ptr<TMigrationQuery>& kept) {
  if (SameIdentity(source, target, basePath)) return true;
  std::unique_ptr<TMigrationQuery> a, b;
  try {
    a = std::make_unique<TMigrationQuery>(source, basePath, false, false);
    b = std::make_unique<TMigrationQuery>(target, basePath, false, false);
  } catch (const std::exception&) {
    return false;
  }
  try {
    const bool same = ServerSaysSame(*a, *b);
    if (!same && KeepsTargetConnection(*b)) kept = std::move(b);
    return same;
  } catch (const std::exception& e) {
    MigrationLog(logFile, FormatAnsi(kCannotTellApart, {e.what()}));
    return true;
  }
}

// Rows that the row-by-row copy would rewrite: date-times (into the target's
// form) and, with Repair, strings. Other values go over as they are.
bool RowsNeedRewriting(const std::vector<TColumn>& columns, bool repair) {
  for (const TColumn& column : columns) {
    if (column.FieldType == ftDateTime || (repair && column.FieldType == ftString)) return true;
  }
  return false;
}

// SQLite to SQLite: the target attaches the source file and copies the table
// in one statement and one transaction, with the values exactly as stored
// (NULLs, trailing blanks, binary), where text literals would turn a NULL
// string into '' and trim blanks. Same column layout: a plain copy, which
// SQLite can do record by record; otherwise by position, as the row copy
// maps them. False (target unchanged) when any step fails: the caller then
// copies row by row, with its per-row error handling.
bool CopySQLiteTable(TMigrationQuery& src, TMigrationQuery& dst, const std::string& sourceFile,
                     const std::string& table, const std::vector<TColumn>& columns, int32_t& copied) {
  src.Open(FormatAnsi(kSelectAll, {table}));
  std::vector<std::string> sourceNames;
  TFields& fields = src.Query().Fields();
  for (int32_t i = 0; i < fields.Count(); ++i) sourceNames.push_back(fields[i]->FieldName());
  src.Query().Close();
  const size_t width = std::min(columns.size(), sourceNames.size());
  bool sameLayout = columns.size() == sourceNames.size();
  // Quote characters inside doubled.
  const auto quoted = [](std::string text, char quote) {
    for (size_t at = 0; (at = text.find(quote, at)) != std::string::npos; at += 2) text.insert(at, 1, quote);
    return quote + text + quote;
  };
  std::string targetList, sourceList;
  for (size_t i = 0; i < width; ++i) {
    sameLayout = sameLayout && columns[i].Name == sourceNames[i];
    if (i > 0) {
      targetList += ",";
      sourceList += ",";
    }
    targetList += quoted(columns[i].Name, '"');
    sourceList += quoted(sourceNames[i], '"');
  }
  if (width == 0) return false;
  try {
    dst.Exec(FormatAnsi(kAttachSource, {quoted(sourceFile, '\'')}));
  } catch (const std::exception&) {
    return false;
  }
  bool done = false;
  try {
    dst.Query().BeginTransaction();
    try {
      dst.Exec(sameLayout ? FormatAnsi(kCopyTable, {table, table})
                          : FormatAnsi(kCopyColumns, {table, targetList, sourceList, table}));
      dst.Open(kChangedRows);
      copied = dst.Query().FieldByIndex(0)->AsInteger();
      dst.Query().Close();
      dst.Query().Commit();
      done = true;
    } catch (const std::exception&) {
      dst.Query().Rollback();
    }
  } catch (const std::exception&) {
  }
  try {
    dst.Exec(kDetachSource);
  } catch (const std::exception&) {
  }
  return done;
}

// ---- SQLite to SQLite, the whole file ----------------------------------------------------

sqlite3* SQLiteHandle(TDBConnection& connection) {
  auto* database = dynamic_cast<TSQLiteDatabase*>(connection.ConnectionInstance.get());
  return database ? database->Handle() : nullptr;
}

// One statement on a raw handle: each row's columns joined, NULL told apart
// from text; False when it fails.
bool RawRows(sqlite3* db, const char* sql, std::vector<std::string>& rows) {
  const TSQLite3Api& api = SQLite3();
  sqlite3_stmt* stmt = nullptr;
  if (api.prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
  int rc;
  while ((rc = api.step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < api.column_count(stmt); ++i) {
      const unsigned char* text = api.column_text(stmt, i);
      row += text ? "=" + std::string(reinterpret_cast<const char*>(text)) : std::string("-");
      row += '\x1f';
    }
    rows.push_back(std::move(row));
  }
  api.finalize(stmt);
  return rc == SQLITE_DONE;
}

// The first column of the first row ("" when none or on failure).
std::string RawScalar(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  if (!RawRows(db, sql.c_str(), rows) || rows.empty() || rows.front()[0] != '=') return std::string();
  return rows.front().substr(1, rows.front().find('\x1f') - 1);
}

// Every object of the schema, in a stable order.
bool RawSchema(sqlite3* db, std::vector<std::string>& rows) {
  if (!RawRows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master", rows)) return false;
  std::sort(rows.begin(), rows.end());
  return true;
}

std::vector<std::string> RawColumnNames(sqlite3* db, const std::string& table) {
  const TSQLite3Api& api = SQLite3();
  std::vector<std::string> names;
  sqlite3_stmt* stmt = nullptr;
  if (api.prepare_v2(db, FormatAnsi(kSelectAll, {table}).c_str(), -1, &stmt, nullptr) != SQLITE_OK) return names;
  for (int i = 0; i < api.column_count(stmt); ++i) names.emplace_back(api.column_name(stmt, i));
  api.finalize(stmt);
  return names;
}

struct TCopiedTable {
  int32_t Rows = 0;   // in the target
  int32_t Total = 0;  // the source's rows with a first column, when asked
};

// When the target is empty and the source's schema is exactly the one the
// table copy would build (the same tables from the same statements, the
// same indexes, nothing else) and no value would be rewritten, SQLite's
// backup copies the file's pages: the table copy would end with the same
// schema and the same rows, and keeps values as stored as well. Only the
// target's header values (user version, application id) are its own again
// afterwards. False, the target unchanged, whenever a condition fails; the
// table copy then runs.
bool CopySQLiteDatabase(const TDBConnectionString& source, const TDBConnectionString& target,
                        const std::vector<std::string>& tables,
                        const std::vector<std::string>& indexes, const std::string& basePath, bool repair,
                        bool countTotals, std::vector<TCopiedTable>& copied) {
  if (!SQLiteLoaded() || !SQLite3().backup_init || tables.empty()) return false;
  // A side whose connection would not be the SQLite driver's rules the
  // copy out before anything connects.
  for (const TDBConnectionString* text : {&source, &target}) {
    TDBConnection unopened(basePath, dbtDefault);
    unopened.SetConnectionText(*text);
    if (!dynamic_cast<TSQLiteDatabase*>(unopened.ConnectionInstance.get())) return false;
  }
  const TSQLite3Api& api = SQLite3();
  TMigrationQuery src(source, basePath, false, true);
  TMigrationQuery dst(target, basePath, true, true);
  sqlite3* from = SQLiteHandle(src.Connection());
  sqlite3* to = SQLiteHandle(dst.Connection());
  if (!from || !to || src.Connection().DBType != dbtSQLite || dst.Connection().DBType != dbtSQLite) return false;
  std::vector<std::string> targetSchema, sourceSchema, wanted;
  if (!RawSchema(to, targetSchema) || !targetSchema.empty() || !RawSchema(from, sourceSchema)) return false;
  if (RawScalar(from, "PRAGMA encoding") != "UTF-8" || RawScalar(from, "PRAGMA journal_mode") == "wal") return false;

  // What the table copy would build, built in memory.
  sqlite3* probe = nullptr;
  if (api.open(":memory:", &probe) != SQLITE_OK) {
    api.close(probe);
    return false;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> probeHolder(probe, api.close);
  std::vector<std::string> firstColumns;
  for (const std::string& createSQL : tables) {
    const std::string createText = dst.Query().ProcessTypesSQLFunc(createSQL);
    if (api.exec(probe, createText.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    std::vector<TColumn> columns;
    for (std::string& name : RawColumnNames(probe, MigrationTableName(createSQL))) {
      bool found = false;
      const TDBFieldType type = SQLColumnFieldType(name, createText, found);
      columns.push_back({std::move(name), type});
    }
    if (columns.empty() || RowsNeedRewriting(columns, repair)) return false;
    firstColumns.push_back(columns.front().Name);
  }
  for (const std::string& index : indexes) api.exec(probe, index.c_str(), nullptr, nullptr, nullptr);
  if (!RawSchema(probe, wanted) || wanted != sourceSchema) return false;

  const std::string userVersion = RawScalar(to, "PRAGMA user_version");
  const std::string applicationId = RawScalar(to, "PRAGMA application_id");
  sqlite3_backup* backup = api.backup_init(to, "main", from, "main");
  if (!backup) return false;
  const int stepped = api.backup_step(backup, -1);
  if (api.backup_finish(backup) != SQLITE_OK || stepped != SQLITE_DONE) return false;
  api.exec(to, ("PRAGMA user_version = " + std::to_string(std::atoll(userVersion.c_str()))).c_str(), nullptr,
           nullptr, nullptr);
  api.exec(to, ("PRAGMA application_id = " + std::to_string(std::atoll(applicationId.c_str()))).c_str(), nullptr,
           nullptr, nullptr);

  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string table = MigrationTableName(tables[i]);
    TCopiedTable counts;
    counts.Rows = static_cast<int32_t>(std::atoll(RawScalar(to, "SELECT COUNT(*) FROM " + table).c_str()));
    if (countTotals)
      counts.Total = static_cast<int32_t>(
          std::atoll(RawScalar(from, FormatAnsi(kCountRows, {firstColumns[i], table})).c_str()));
    copied.push_back(counts);
  }
  return true;
}

}  // namespace

void MigrationLog(const std::string& logFile, const std::string& message) {
  SaveStringToFile(FormatDateTimeAnsi("hh:nn:ss", NowLocal()) + " " + message + "\r\n", logFile, false, true, false,
                   false);
}

std::string MigrationTableName(const std::string& createSQL) {
  const std::string word = GetToken(createSQL, 2, ' ', false, false, false, gtCollapse);
  return Trim(CopyBeforeChar(word, '\n'));
}

bool SameDatabase(const std::string& a, const std::string& b, const std::string& basePath) {
  return SameIdentity(TDBConnectionString::Parse(a), TDBConnectionString::Parse(b), basePath);
}

namespace {

// Through kept when given: a failure there drops it, and a new connection
// tries again, as the drop would have run on one.
bool DropTable(const TDBConnectionString& target, const std::string& table, const std::string& basePath,
               const std::string& logFile, bool quiet, std::unique_ptr<TMigrationQuery>* kept = nullptr) {
  MigrationLog(logFile, FormatAnsi(kTableDropping, {table}));
  if (kept && *kept) {
    try {
      (*kept)->Query().SQLTypesProcessing = true;
      (*kept)->Exec(FormatAnsi(kDropTable, {table}));
      return true;
    } catch (const std::exception&) {
      kept->reset();
    }
  }
  try {
    TMigrationQuery q(target, basePath, true, true);
    q.Exec(FormatAnsi(kDropTable, {table}));
    return true;
  } catch (const std::exception& e) {
    if (!quiet) MigrationLog(logFile, FormatAnsi(kTableError, {table, e.what()}));
    return false;
  }
}

// The source's rows with a first column; nullopt when the count fails.
std::optional<int32_t> SourceRowCount(TMigrationQuery& src, const std::string& firstColumn,
                                      const std::string& table) {
  try {
    src.Open(FormatAnsi(kCountRows, {firstColumn, table}));
    const int32_t rows = src.Query().Eof() ? 0 : src.Query().FieldByIndex(0)->AsInteger();
    src.Query().Close();
    return rows;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// SourceRowCount on a connection of its own; nullopt when either fails.
std::optional<int32_t> SourceRowCountApart(const TDBConnectionString& source, const std::string& basePath,
                                           const std::string& firstColumn, const std::string& table) {
  try {
    TMigrationQuery src(source, basePath, false, true);
    return SourceRowCount(src, firstColumn, table);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A table of a run whose count was not taken (nobody saw it). A following
// table that fails before taking its own count shows the count left in the
// status record: the run takes the skipped one then.
struct TUncountedTable {
  std::string Table, FirstColumn;
  bool Pending = false;  // the last counting table skipped its count
  bool Reached = false;  // the table being copied came to its count
};

// MigrateTable with its status record always there; totalSeen says whether
// a caller can read st.Total after a successful copy.
// kept, when given, is the target's connection to use instead of a new one.
bool CopyTable(const TDBConnectionString& source, const TDBConnectionString& target, const std::string& createSQL,
               const std::string& table, int32_t& rowsInserted, const std::string& logFile, const std::string& basePath,
               bool repair, TDBMigrationStatus& st, bool totalSeen, bool dropFirst, bool ignoreInsertErrors,
               TUncountedTable* uncounted = nullptr, std::unique_ptr<TMigrationQuery> kept = nullptr) {
  st.Table = table.substr(0, kShortStringMax);
  if (uncounted) uncounted->Reached = false;
  rowsInserted = 0;
  const auto logError = [&](const std::exception& e) {
    MigrationLog(logFile, FormatAnsi(kTableError, {table, e.what()}));
  };
  bool success = true;
  // The source stays open after the copy, for a count taken only when the
  // copy failed.
  std::optional<TMigrationQuery> sourceQuery;
  std::string firstColumn;
  bool countAfter = false;
  try {
    TMigrationQuery& src = sourceQuery.emplace(source, basePath, false, true);
    const std::unique_ptr<TMigrationQuery> dstHolder =
        kept ? std::move(kept) : std::make_unique<TMigrationQuery>(target, basePath, true, true);
    TMigrationQuery& dst = *dstHolder;
    dst.Query().SQLTypesProcessing = true;
    if (dropFirst) {
      try {
        dst.Exec(FormatAnsi(kDropTable, {table}));
      } catch (const std::exception&) {
      }
    }
    try {
      dst.Exec(createSQL);
    } catch (const std::exception& e) {
      logError(e);  // the table may exist already
    }

    // The target's columns, typed by the CREATE TABLE statement.
    const std::string createText = dst.Query().ProcessTypesSQLFunc(createSQL);
    const std::string sep = dst.Query().ProcessTypesSQLFunc("%FIELDSEP%");
    std::vector<TColumn> columns;
    std::string columnList;
    dst.Open(FormatAnsi(kSelectAll, {table}));
    TFields& fields = dst.Query().Fields();
    for (int32_t i = 0; i < fields.Count(); ++i) {
      bool found = false;
      TColumn column{fields[i]->FieldName(), ftUnknown};
      column.FieldType = SQLColumnFieldType(column.Name, createText, found);
      if (!columnList.empty()) columnList += ",";
      columnList += sep + column.Name + sep;
      columns.push_back(std::move(column));
    }
    dst.Query().Close();
    // Number literals and column names go into the INSERTs' text: nothing
    // in them may be taken for a type macro.
    dst.Query().SQLTypesProcessing = false;
    firstColumn = columns.empty() ? std::string("*") : columns.front().Name;

    const auto countRows = [&] { return SourceRowCount(src, firstColumn, table).value_or(0); };
    const bool wholeCopy = src.Connection().DBType == dbtSQLite && dst.Connection().DBType == dbtSQLite &&
                           !RowsNeedRewriting(columns, repair);
    const bool paged = src.Connection().DBType == dbtMSSQL;
    // The count is a full scan of the source, as long as reading its rows.
    // A paged read needs it first, and a status record's reader sees it;
    // otherwise only the line of a failed table shows it, and it is taken
    // once the copy has failed.
    const bool countFirst = totalSeen || paged;
    int32_t count = countFirst ? countRows() : 0;
    countAfter = !countFirst;
    if (uncounted) {
      uncounted->Reached = true;
      uncounted->Pending = false;
    }
    st.Total = count;
    st.Current = 0;

    if (wholeCopy) {
      int32_t copied = 0;
      if (CopySQLiteTable(src, dst, IdentityOf(source, basePath).Name, table, columns, copied)) {
        rowsInserted = copied;
        st.Current = copied;
        return success;
      }
    }

    const bool batched = TakesBatches(dst, table);
    // To a PostgreSQL server (not through ODBC) batches go to the driver
    // directly, every value bound (null as null).
    TPostgreSQLDatabase* direct =
        batched ? dynamic_cast<TPostgreSQLDatabase*>(dst.Connection().ConnectionInstance.get()) : nullptr;
    // To a MySQL server through its client library, on InnoDB, a batch
    // goes bound straight from its cells where the builder would bind the
    // same values (null bound as null); it fails as the builder's would,
    // leaving the table as before it, and then goes row by row the same
    // way. While statements reach the debug or performance log, every
    // batch goes through the builder, which writes their lines.
    TMySQLDatabase* mySQL =
        batched && dst.Connection().DBType == dbtMySQL && !StatementsLogged()
            ? dynamic_cast<TMySQLDatabase*>(dst.Connection().ConnectionInstance.get())
            : nullptr;
    const std::string directHead = "INSERT INTO " + table + " (" + columnList + ") VALUES ";
    const int32_t pages = paged ? (count + kPageRows - 1) / kPageRows : 1;
    const std::string insertHead = "INSERT INTO " + TemplateText(table) + " (" + TemplateText(columnList) + ") VALUES (";
    // The rows read and not yet inserted, width cells a row; the cells and
    // their texts' room stay from batch to batch, as does the text of the
    // last direct batch, which full batches share.
    std::vector<TCell> cells, next;
    std::string directText;
    size_t directTextRows = 0;
    std::vector<const char*> directValues;
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> bindLengths;
    // The builder of the batches, its room kept from batch to batch: the
    // values of one batch take more than the allocator keeps when freed.
    TDBQueryBuilder batchBuilder;

    // One page of the source in one transaction on the target. Carefully,
    // a failed batch goes again row by row, so each failing row is logged
    // and handled as on its own; on PostgreSQL, where a failed statement
    // ends the transaction, inside a savepoint each. Otherwise (direct to
    // PostgreSQL) batches run without savepoints, which cost the server a
    // subtransaction and a round trip each, and False says one failed or
    // the source could not be read: the page's transaction is then rolled
    // back, for the page to go again carefully.
    const auto copyPage = [&](int32_t page, bool careful) {
      if (paged)
        src.Open(FormatAnsi(kSelectPage, {firstColumn, table, (page - 1) * kPageRows + 1, page * kPageRows}));
      else
        src.Open(FormatAnsi(kSelectAll, {table}));
      dst.Query().BeginTransaction();
      TDBQuery& in = src.Query();
      const int32_t width = std::min<int32_t>(static_cast<int32_t>(columns.size()), in.Fields().Count());
      const size_t rowWidth = static_cast<size_t>(std::max(width, 0));
      next.resize(rowWidth);
      const std::vector<const TVariantField*> numberFields = NumberFields(in, columns, width);
      const bool mysqlClient = dst.Connection().DBType == dbtMySQL && BindsNumbers(dst.Connection());
      const size_t maxParams = !careful ? kPostgreSQLParams : mysqlClient ? kMySQLParams : kBatchParams;
      size_t pendingRows = 0, batchParams = 0, batchBytes = 0;
      // A batch with a value the driver cannot bind as the builder would:
      // a number past 64 bits (a literal, too large for the column anyway)
      // or a text with a zero byte, which libpq would cut where the builder
      // refuses it.
      bool unbound = false, failed = false;
      const auto rowCells = [&](size_t r) { return cells.data() + r * rowWidth; };
      // One row on its own; a failure is logged and, when failures are let
      // pass, leaves the page's other rows.
      const auto insertRow = [&](const TRowValues& row) {
        TDBQueryBuilder insert;
        insert.AppendVariantArray(insertHead + row.Values + ")", row.Params);
        // PostgreSQL aborts the whole transaction on a failed row; a
        // savepoint keeps the page's other rows, as the other kinds do.
        const bool savepoint = dst.Connection().DBType == dbtPostgre;
        try {
          if (savepoint) dst.Exec(kRowSavepoint);
          std::string err;
          insert.ProcessQuery(dst.Query(), err, false, nullptr, true, true);
          ++rowsInserted;
        } catch (const std::exception& e) {
          logError(e);
          success = ignoreInsertErrors;
          if (savepoint) {
            try {
              dst.Exec(kRollbackRowSavepoint);
            } catch (const std::exception& rollbackError) {
              logError(rollbackError);
            }
          }
        }
      };
      // The pending rows in one INSERT through the query builder; False when
      // it failed (the target is then as before it).
      const auto builderBatch = [&] {
        TDBQueryBuilder& batch = batchBuilder;
        batch.Clear();
        for (size_t r = 0; r < pendingRows; ++r) {
          const TRowValues row = RowValues(rowCells(r), width);
          batch.AppendVariantArray((r == 0 ? insertHead : std::string(",(")) + row.Values + ")", row.Params);
        }
        const bool savepoint = dst.Connection().DBType == dbtPostgre;
        bool done = false;
        try {
          if (savepoint) dst.Exec(kBatchSavepoint);
          std::string err;
          batch.ProcessQuery(dst.Query(), err, false, nullptr, true, true);
          done = true;
          if (savepoint) dst.Exec(kReleaseBatchSavepoint);
        } catch (const std::exception&) {
          if (savepoint && !done) {
            try {
              dst.Exec(kRollbackBatchSavepoint);
              dst.Exec(kReleaseBatchSavepoint);
            } catch (const std::exception& rollbackError) {
              logError(rollbackError);
            }
          }
        }
        return done;
      };
      // The text of a direct batch of the pending rows, kept while their
      // count stays: full batches share one.
      const auto directBatchText = [&](bool numbered) {
        if (directTextRows == pendingRows) return;
        directText = directHead;
        size_t marker = 0;
        for (size_t r = 0; r < pendingRows; ++r) {
          directText += r == 0 ? "(" : ",(";
          for (size_t i = 0; i < rowWidth; ++i) {
            if (i > 0) directText += ",";
            directText += numbered ? "$" + std::to_string(++marker) : std::string("?");
          }
          directText += ")";
        }
        directTextRows = pendingRows;
      };
      // The same through the PostgreSQL driver, every value bound; full
      // batches share one text.
      const auto directBatch = [&] {
        directBatchText(true);
        directValues.clear();
        for (size_t i = 0; i < pendingRows * rowWidth; ++i)
          directValues.push_back(cells[i].Kind == TCell::ckNull ? nullptr : cells[i].Text.c_str());
        PGresult* res = direct->ExecParams(directText, directValues);
        const bool done = PQ().resultStatus(res) == PGRES_COMMAND_OK;
        PQ().clear(res);
        return done;
      };
      // The same through the MySQL client library, the builder's way: a
      // text is bound as a string, a whole number as a 64-bit integer.
      const auto mySQLBatch = [&] {
        directBatchText(false);
        const size_t count = pendingRows * rowWidth;
        if (binds.size() < count) {
          binds.resize(count);
          bindLengths.resize(count);
        }
        for (size_t i = 0; i < count; ++i) {
          TCell& cell = cells[i];
          MYSQL_BIND& b = binds[i];
          switch (cell.Kind) {
            case TCell::ckInt:
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &cell.Int;
              b.buffer_length = 0;
              b.length = nullptr;
              break;
            case TCell::ckNull:
              b.buffer_type = MYSQL_TYPE_NULL;
              b.buffer = nullptr;
              b.buffer_length = 0;
              b.length = nullptr;
              break;
            default:
              bindLengths[i] = cell.Text.size();
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = cell.Text.data();
              b.buffer_length = bindLengths[i];
              b.length = &bindLengths[i];
              break;
          }
        }
        return mySQL->ExecBound(directText, binds.data());
      };
      const auto flush = [&] {
        if (!careful) {
          failed = failed || unbound || !directBatch();
          if (!failed) rowsInserted += static_cast<int32_t>(pendingRows);
        } else if (pendingRows == 1) {
          insertRow(RowValues(rowCells(0), width));
        } else if (pendingRows > 0) {
          // Nulls are bound too: the statement holds more markers than
          // the builder's, beyond the protocol's count in a wide table.
          const bool bound = mySQL && !unbound && pendingRows * rowWidth <= kMySQLParams;
          if (bound ? mySQLBatch() : builderBatch()) {
            rowsInserted += static_cast<int32_t>(pendingRows);
          } else {
            for (size_t r = 0; r < pendingRows; ++r) insertRow(RowValues(rowCells(r), width));
          }
        }
        pendingRows = batchParams = batchBytes = 0;
        unbound = false;
        st.Current = rowsInserted;
      };
      try {
        while (!failed && !in.Eof()) {
          const size_t bytes = ReadCells(in, columns, width, dst.Connection(), repair, numberFields, next.data());
          if (!batched) {
            insertRow(RowValues(next.data(), width));
            st.Current = rowsInserted;
            in.Next();
            continue;
          }
          size_t params = 0;
          bool rowUnbound = false;
          for (const TCell& cell : next) {
            if (cell.Kind == TCell::ckText || cell.Kind == TCell::ckInt || (!careful && cell.Kind == TCell::ckNull))
              ++params;
            rowUnbound = rowUnbound || cell.Kind == TCell::ckLiteral ||
                         (cell.Kind == TCell::ckText && cell.Text.find('\0') != std::string::npos);
          }
          if (pendingRows > 0 &&
              (pendingRows >= kBatchRows || batchParams + params > maxParams || batchBytes + bytes > kBatchBytes))
            flush();
          if (cells.size() < (pendingRows + 1) * rowWidth) cells.resize((pendingRows + 1) * rowWidth);
          for (size_t i = 0; i < rowWidth; ++i) std::swap(rowCells(pendingRows)[i], next[i]);
          ++pendingRows;
          batchParams += params;
          batchBytes += bytes;
          unbound = unbound || rowUnbound;
          in.Next();
        }
      } catch (const std::exception& e) {
        // Reading the source failed: the page ends here.
        failed = !careful;
        if (careful) {
          logError(e);
          success = false;
        }
      }
      if (!failed && pendingRows > 0) flush();
      in.Close();
      if (failed) {
        dst.Query().Rollback();
        return false;
      }
      dst.Query().Commit();
      return true;
    };
    for (int32_t page = 1; page <= pages; ++page) {
      const int32_t before = rowsInserted;
      if (copyPage(page, !direct)) continue;
      rowsInserted = before;
      st.Current = rowsInserted;
      copyPage(page, true);
    }
  } catch (const std::exception& e) {
    logError(e);
    success = false;
  }
  if (!success && countAfter) {
    sourceQuery->Query().Close();
    std::optional<int32_t> rows = SourceRowCount(*sourceQuery, firstColumn, table);
    // The copy may have lost the source's connection: a new one counts.
    if (!rows) rows = SourceRowCountApart(source, basePath, firstColumn, table);
    st.Total = rows.value_or(0);
  }
  if (uncounted && uncounted->Reached) {
    uncounted->Pending = success && countAfter;
    uncounted->Table = table;
    uncounted->FirstColumn = firstColumn;
  }
  return success;
}

}  // namespace

bool MigrationDropTable(const std::string& target, const std::string& table, const std::string& basePath,
                        const std::string& logFile, bool quiet) {
  return DropTable(TDBConnectionString::Parse(target), table, basePath, logFile, quiet);
}

bool MigrateTable(const std::string& source, const std::string& target, const std::string& createSQL,
                  const std::string& table, int32_t& rowsInserted, const std::string& logFile,
                  const std::string& basePath, bool repair, TDBMigrationStatus* status, bool dropFirst,
                  bool ignoreInsertErrors) {
  TDBMigrationStatus local;
  return CopyTable(TDBConnectionString::Parse(source), TDBConnectionString::Parse(target), createSQL, table,
                   rowsInserted, logFile, basePath, repair, status ? *status : local, status != nullptr, dropFirst,
                   ignoreInsertErrors);
}

bool MigrateDBTables(const std::string& sourceText, const std::string& targetText,
                     const std::vector<std::string>& tables, const std::vector<std::string>& indexes,
                     const std::string& logFile, const std::string& basePath, bool repair, TDBMigrationStatus* status,
                     const TIgnoreInsertErrorFlags* ignoreInsertErrors) {
  const TDBConnectionString source = TDBConnectionString::Parse(sourceText);
  const TDBConnectionString target = TDBConnectionString::Parse(targetText);
  // Copying a database onto itself would drop the source's tables first.
  std::unique_ptr<TMigrationQuery> kept;
  if (ReachSameDatabase(source, target, basePath, logFile, kept)) return false;
  MigrationLog(logFile, kStarted);
  for (size_t i = tables.size(); i-- > 0;)
    DropTable(target, MigrationTableName(tables[i]), basePath, logFile, true, &kept);

  TDBMigrationStatus local;
  TDBMigrationStatus& st = status ? *status : local;
  std::vector<TCopiedTable> copied;
  bool wholeFile = false;
  try {
    wholeFile = CopySQLiteDatabase(source, target, tables, indexes, basePath, repair, status != nullptr, copied);
  } catch (const std::exception&) {
    wholeFile = false;  // nothing was copied before the failure
  }
  if (wholeFile) {
    for (size_t i = 0; i < tables.size(); ++i) {
      const std::string table = MigrationTableName(tables[i]);
      MigrationLog(logFile, FormatAnsi(kTableMigrating, {table}));
      st.Table = table.substr(0, kShortStringMax);
      st.Total = copied[i].Total;
      st.Current = copied[i].Rows;
      MigrationLog(logFile, FormatAnsi(kTableMigrated, {table, copied[i].Rows}));
    }
  }
  bool result = true;
  TUncountedTable uncounted;
  for (size_t i = 0; i < tables.size() && !wholeFile; ++i) {
    const std::string table = MigrationTableName(tables[i]);
    MigrationLog(logFile, FormatAnsi(kTableMigrating, {table}));
    const bool ignore = ignoreInsertErrors && i < ignoreInsertErrors->size() && (*ignoreInsertErrors)[i];
    int32_t rows = 0;
    bool ok = false;
    try {
      ok = CopyTable(source, target, tables[i], table, rows, logFile, basePath, repair, st, status != nullptr, false,
                     ignore, &uncounted, std::move(kept));
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok && !uncounted.Reached && uncounted.Pending) {
      uncounted.Pending = false;
      st.Total = SourceRowCountApart(source, basePath, uncounted.FirstColumn, uncounted.Table).value_or(0);
    }
    if (ok)
      MigrationLog(logFile, FormatAnsi(kTableMigrated, {table, rows}));
    else
      MigrationLog(logFile, FormatAnsi(kTableFailed, {table, st.Current, st.Total}));
    result = result && ok;
  }

  try {
    if (!indexes.empty()) {
      TMigrationQuery q(target, basePath, false, false);
      for (const std::string& index : indexes) {
        try {
          q.Exec(index);
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const std::exception&) {
  }
  MigrationLog(logFile, kFinished);
  return result;
}

}  // namespace gs
