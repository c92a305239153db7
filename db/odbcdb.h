// Unit odbcdb: the ODBC back end of the common database layer over the
// driver manager: one connection (THdbc) in ANSI or Unicode mode, and one
// statement with its current row (TOEQuery), whose columns are
// TDBValueField objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/DBDriver.h"
#include "db/DBValueField.h"
#include "db/ODBCUnit.h"

namespace gs {

// An ODBC error: "<SQLSTATE> <message>" of the first diagnostic record, so
// that a state of class 08 reads as a lost connection.
class EODBC : public EDatabaseError {
public:
  using EDatabaseError::EDatabaseError;
};

class TOEQuery;

class THdbc : public TDBDriverConnection {
public:
  THdbc() = default;
  ~THdbc() override;
  THdbc(const THdbc&) = delete;
  THdbc& operator=(const THdbc&) = delete;

  // A data source "name?key=value&key=value" gives the name and one
  // attribute entry (its pairs on separate lines).
  void ApplySettings(const TDBDriverSettings& settings) override;
  void Connect() override;
  void Disconnect() override;
  bool IsConnected() const override { return FConnected; }
  std::unique_ptr<TDBDriverQuery> CreateQuery() override;
  // dbdUnicodeODBC selects the wide entry points; the kind's ODBCCursors
  // the cursor library.
  void ApplyOptions(TDBDriver driver, const TDBDetails& details) override;

  void StartTransaction();
  void Commit();
  void Rollback();

  // The connection text handed to the driver manager, the password shown
  // masked.
  std::string DescribeConnection() const;
  // The diagnostic text of a handle ("" when it has none).
  static std::string DiagText(SQLSMALLINT handleType, SQLHANDLE handle);
  [[noreturn]] static void Raise(SQLSMALLINT handleType, SQLHANDLE handle, const std::string& context);

  SQLHDBC Handle() const { return FDbc; }
  void AddQuery(TOEQuery* query) { FQueries.push_back(query); }
  void RemoveQuery(TOEQuery* query);

  std::string DataSource, UserName, Password;
  std::vector<std::string> Attributes;
  // 1: the driver manager's cursor library is used (set before connecting;
  // ANSI connections only, the library has no wide entry points).
  int32_t CursorLibrary = 0;
  bool UsesCursorLibrary() const { return CursorLibrary == 1 && !Unicode; }
  // Never a dialogue: 0 is the only mode without a screen.
  int32_t Prompt = 0;
  bool Unicode = false;

private:
  std::string ConnectText(bool masked) const;
  void SetAutoCommit(bool on);

  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
  bool FConnected = false;
  std::vector<TOEQuery*> FQueries;
};

class TOEQuery : public TDBDriverQueryBase {
public:
  explicit TOEQuery(THdbc* connection);
  ~TOEQuery() override;
  TOEQuery(const TOEQuery&) = delete;
  TOEQuery& operator=(const TOEQuery&) = delete;

  void Open() override { Run(false); }
  void ExecSQL() override { Run(false); }
  bool GetEOF() override { return FEof; }
  bool Next() override;
  int32_t MoveBy(int32_t index) override;
  void Close() override;

  // Values travel through SQLBindParameter. Prepare parses the text:
  // ":name" markers outside quotes become "?" and are bound by name.
  void Prepare() override;
  void BindString(int32_t position, const std::string& value) override;
  void BindInt64(int32_t position, int64_t value) override;
  void BindString(const std::string& name, const std::string& value) override;
  void BindInt64(const std::string& name, int64_t value) override;
  void OpenPrepared() override { Run(true); }
  void ExecPrepared() override { Run(true); }

  bool StartTransaction() override;
  bool CommitTransaction() override;
  bool RollbackTransaction() override;
  // The statement's cursor type becomes forward-only (0); errors ignored.
  void SetForwardOnlyCursorType() override;
  // The statement's cursor type as the driver manager reports it (-1 with
  // no statement).
  int64_t CursorType();
  // The connection is going: the statement goes first.
  void Detach();
  // The connection itself is going.
  void Orphan();

  // Splits ":name" markers out of a statement (outside quoted text; "::"
  // casts stay): the text with "?" in their place and the names in order.
  static std::string ParseParameters(const std::string& sql, std::vector<std::string>& names);

  enum TColumnKind : uint8_t { ckText, ckInt, ckDouble, ckDateTime, ckBinary };
  // A column bound to a buffer (with the cursor library, which reads rows
  // into bound buffers only).
  struct TBinding {
    std::vector<char> Buffer;
    SQLLEN Indicator = 0;
  };
  // A bound column's buffer, as the driver filled it, into a field.
  static void StoreBound(const TBinding& binding, TColumnKind kind, TDBValueField& field);

private:
  struct TParam {
    bool Set = false;
    bool IsInt = false;
    int64_t Int = 0;
    std::string Str;
    std::u16string Wide;
    SQLLEN Length = 0;
  };

  SQLHSTMT Statement();
  void Run(bool withParams);
  void Execute();
  void Describe();
  bool Fetch();
  void ReadColumn(SQLUSMALLINT column, TColumnKind kind, TDBValueField& field);

  TParam& ParamAt(int32_t position);
  void Check(SQLRETURN rc, const std::string& context);

  THdbc* FConnection;
  std::vector<TColumnKind> FKinds;
  std::vector<TBinding> FBindings;  // empty while columns are read with SQLGetData
  std::vector<TParam> FParams;
  std::vector<std::string> FNames;  // parameter names by position (named form)
  std::string FParsedSQL, FPreparedSQL;
  SQLHSTMT FStmt = SQL_NULL_HSTMT;
  bool FPreparedUnicode = false;
  bool FForwardOnly = false;
  bool FWithParams = false;
  bool FCursor = false;
  bool FEof = true;
  int32_t FRow = 0;
};

void InitializeODBCDB();
void FinalizeODBCDB();

}  // namespace gs
