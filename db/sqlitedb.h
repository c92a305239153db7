// Unit sqlitedb: the SQLite back end of the common database layer: one open
// database file (TSQLiteDatabase) and one statement with its current row
// (TSQLiteQuery), whose columns are TVariantField objects.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/DBDriver.h"
#include "db/sqlite3.h"
#include "platform/Streams.h"

namespace gs {

class ESQLiteException : public EDatabaseError {
public:
  using EDatabaseError::EDatabaseError;
};

// The folder put in front of a relative database name (process-wide; every
// TDBConnection sets it).
std::string SQLiteBasePath();
void SetSQLiteBasePath(const std::string& path);
// The file a database name stands for: a relative name is taken from the
// base folder (the program's folder when that is empty).
std::string SQLiteDatabasePath(const std::string& name, const std::string& basePath);

// Called with the library's handle after every successful connect; lets a
// caller register functions or collations on each new handle.
using TSQLiteConnectHook = void (*)(sqlite3* db);
extern TSQLiteConnectHook SQLiteConnectHook;

// One column of the current row as a variant value. A SQL NULL reads as the
// column kind's zero (0, 0.0 or the empty string).
class TVariantField : public TField {
public:
  enum TKind : uint8_t { vkEmpty, vkInt64, vkDouble, vkString };
  using TField::TField;

  std::string AsString() const override;
  int32_t AsInteger() const override;
  int64_t AsLargeInt() const override;
  double AsFloat() const override;
  TKind Kind() const { return FKind; }

  void SetInt64(int64_t v) {
    FKind = vkInt64;
    FInt = v;
  }
  void SetDouble(double v) {
    FKind = vkDouble;
    FDouble = v;
  }
  // Reuses the value's buffer, so reading rows allocates only for growth;
  // the copy is inline for a value that fits.
  void SetString(const char* data, size_t length) {
    FKind = vkString;
    if (length > FCapacity) Grow(length);
    if (length) std::memcpy(FText.get(), data, length);
    FLength = length;
  }
  // No value, as a field that has not read a row; its buffer stays.
  void SetEmpty() { FKind = vkEmpty; }

private:
  void Grow(size_t length);
  std::string Text() const { return std::string(FText.get(), FLength); }

  TKind FKind = vkEmpty;
  int64_t FInt = 0;
  double FDouble = 0;
  std::unique_ptr<char[]> FText;
  size_t FLength = 0, FCapacity = 0;
};

class TSQLiteDatabase : public TDBDriverConnection {
public:
  TSQLiteDatabase();
  ~TSQLiteDatabase() override;
  TSQLiteDatabase(const TSQLiteDatabase&) = delete;
  TSQLiteDatabase& operator=(const TSQLiteDatabase&) = delete;

  void ApplySettings(const TDBDriverSettings& settings) override;
  void Connect() override;
  void Disconnect() override;
  bool IsConnected() const override { return Connected; }
  std::unique_ptr<TDBDriverQuery> CreateQuery() override;

  void ExecSQL(const std::string& sql);
  void UpdateBlob(const std::string& sql, TStream& blobData);
  void BeginTransaction();
  void Commit();
  void Rollback();
  void SetTimeout(int32_t value);
  std::string Version() const;
  sqlite3* Handle() const { return fDB; }

  // Prepared statements kept for reuse by statement text: a query takes one
  // (prepared anew when none is kept) and gives it back reset.
  sqlite3_stmt* AcquireStatement(const std::string& sql);
  void ReleaseStatement(const std::string& sql, sqlite3_stmt* stmt);

  // Raises ESQLiteException: msg, the statement in double quotes and the
  // library's current error message (or "No message").
  [[noreturn]] void RaiseError(const std::string& msg, const std::string& sql) const;

  sqlite3* fDB = nullptr;
  bool fInTrans = false;
  int32_t FAffectedRows = 0;
  std::string Database;
  bool Connected = false;

private:
  void FinalizeCachedStatements();
  std::vector<std::pair<std::string, sqlite3_stmt*>> FStatements;
};

class TSQLiteQuery : public TDBDriverQueryBase {
public:
  explicit TSQLiteQuery(TSQLiteDatabase* connection = nullptr) : Connection(connection) {}
  ~TSQLiteQuery() override;
  TSQLiteQuery(const TSQLiteQuery&) = delete;
  TSQLiteQuery& operator=(const TSQLiteQuery&) = delete;

  void Open() override;
  void ExecSQL() override;
  bool GetEOF() override { return iStepResult == SQLITE_DONE; }
  bool Next() override;
  int32_t MoveBy(int32_t index) override;
  void Close() override;

  void Prepare() override;
  void BindString(int32_t position, const std::string& value) override;
  void BindInt64(int32_t position, int64_t value) override;
  void BindString(const std::string& name, const std::string& value) override;
  void BindInt64(const std::string& name, int64_t value) override;
  void BindParams(std::span<const TDBQueryParam> params) override;
  void OpenPrepared() override;
  void ExecPrepared() override;
  bool PrepareKept(std::span<const TDBQueryParam> params) override;
  void ExecKept() override;

  sqlite3_stmt* Stmt = nullptr;
  int32_t fRowCount = 0;
  int32_t iStepResult = 0;
  std::vector<int32_t> ColTypes;  // 1 integer, 2 float, 3 text, 4 blob
  TSQLiteDatabase* Connection = nullptr;

private:
  void SetupColumns();
  // The bodies of ExecPrepared and Close, which ExecKept runs in one.
  void RunToEnd();
  void CloseStmt();
  // The columns of a prepared statement after its first step: those of its
  // last run when it is the same statement, not prepared again since.
  void TakeColumns();
  // Copies the current row into the fields.
  void ReadRow();
  int32_t ParameterIndex(const std::string& name);
  void CheckBind(int rc, int32_t position);
  void BindTextAt(int32_t position, const std::string& value);
  // A kept statement is reused with the values of its last run: the
  // parameters not bound since Prepare are set to NULL before it runs, as
  // they would be on a fresh statement.
  void NullUnbound() {
    if (FReused && FBoundCount != static_cast<int32_t>(FBoundRun.size())) NullEveryUnbound();
  }
  void NullEveryUnbound();
  [[noreturn]] void RaiseStepError();

  void ReleaseKept();
  // Stmt from the list's text: the kept statement of another text (or of
  // an earlier handle) goes back to the connection.
  [[gnu::noinline]] void PrepareText();
  // The statement text; a one-line list gives its line without a copy.
  const std::string& StatementText();
  // The text of Stmt, for error messages.
  const std::string& StmtText() const { return FCached ? FPreparedText : FText; }

  std::string FText;                // the text of a statement run by Open
  bool FCached = false;             // Stmt came from Prepare (kept or cached, not finalised)
  // The prepared statement: Stmt while FCached, otherwise FKept (the last
  // one, reset, for the next Prepare of the same text); both share its
  // text, so running it row after row moves no text.
  sqlite3_stmt* FKept = nullptr;
  // The handle it was prepared on (the library's own, taken once per
  // statement): a kept statement of an earlier handle is not reused.
  sqlite3* FPreparedOn = nullptr;
  std::string FPreparedText;
  std::string FJoined;
  bool FReused = false;             // Stmt still holds the values of its last run
  // Per parameter of the prepared statement, the run that last bound it: a
  // parameter is bound in this run when its entry equals FRun, so a new run
  // forgets every earlier bind without clearing the entries.
  std::vector<uint32_t> FBoundRun;
  // Per parameter of the prepared statement, the text last bound there.
  // The statement reads it in place, so binding a text row after row costs
  // a copy into a buffer that is already large enough instead of the
  // library's free and allocation of its own copy. Each entry stays put
  // while the statement may read it: until the next bind at its position,
  // and it is only resized together with a new statement.
  std::vector<std::string> FBoundText;
  uint32_t FRun = 1;
  int32_t FBoundCount = 0;
  // Each column's field and kind, so a row is read without a lookup.
  struct TColumn {
    TVariantField* Field;
    int32_t Kind;
  };
  std::vector<TColumn> FColumns;
  // The statement FColumns were taken from by TakeColumns and its count of
  // automatic preparations then (a schema change prepares it again, maybe
  // with other columns); null when the fields came from elsewhere.
  sqlite3_stmt* FColumnsOf = nullptr;
  int FColumnsReprepared = 0;
};

void InitializeSqliteDB();
void FinalizeSqliteDB();

}  // namespace gs
