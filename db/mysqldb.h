// Unit mysqldb: the MySQL (MariaDB) back end of the common database layer:
// one connection (TMySQLDatabase) and a read-only dataset over one stored
// result (TMySQLDataset), whose columns are TMySQLField objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/DBDriver.h"
#include "db/mysql41.h"

namespace gs {

class EMySQLError : public Exception {
public:
  using Exception::Exception;
};

// How connections ask for TLS (process-wide): "disable"; "prefer" (the
// default: TLS whenever the server offers it); "verify" (TLS required and
// the server's certificate checked against the system's CAs).
extern const char* const kDefaultMySQLTLSMode;
std::string MySQLTLSMode();
bool SetMySQLTLSMode(const std::string& mode);

// One column of the current row. Its kind follows the column's type code;
// a NULL reads as the kind's zero with IsNull set (an empty string is a
// value, not NULL).
class TMySQLField : public TField {
public:
  enum TFieldKind : uint8_t { fkFloat, fkInteger, fkCardinal, fkLargeInt, fkDateTime, fkDate, fkTime, fkString };

  TMySQLField(std::string name, TFieldKind kind, uint32_t size) : TField(std::move(name)), FKind(kind), FSize(size) {}

  std::string AsString() const override { return FText; }
  int32_t AsInteger() const override;
  int64_t AsLargeInt() const override;
  double AsFloat() const override;
  TDateTime AsDateTime() const override;
  bool IsNull() const { return FIsNull; }
  TFieldKind Kind() const { return FKind; }
  uint32_t Size() const { return FSize; }

  // Stores the column's text (nullptr for NULL) and its converted value.
  void Store(const char* data, size_t length);

private:
  TFieldKind FKind;
  uint32_t FSize;  // string fields: the longest value of the result
  bool FIsNull = true;
  std::string FText;
  int64_t FInt = 0;
  double FDouble = 0;
};

// Text conversions of the column values; malformed text raises EConvertError.
double MySQLTextToFloat(const std::string& s);
TDateTime MySQLTextToDate(const std::string& s);
TDateTime MySQLTextToDateTime(const std::string& s);
TDateTime MySQLTextToTime(const std::string& s);

class TMySQLDatabase : public TDBDriverConnection {
public:
  TMySQLDatabase() = default;
  ~TMySQLDatabase() override;
  TMySQLDatabase(const TMySQLDatabase&) = delete;
  TMySQLDatabase& operator=(const TMySQLDatabase&) = delete;

  void ApplySettings(const TDBDriverSettings& settings) override;
  void Connect() override { SetConnected(true); }
  void Disconnect() override { SetConnected(false); }
  bool IsConnected() const override { return FConnected; }
  std::unique_ptr<TDBDriverQuery> CreateQuery() override;

  void SetConnected(bool value);
  // The library's last error number (1213: deadlock); -1 without a handle.
  int32_t ErrNo() const override;
  std::string GetServerStatus() const;
  std::string GetClientInfo() const;
  // The TLS cipher in use ("" without TLS).
  std::string TLSCipher() const;
  void StartTransaction() {}
  void EndTransaction() {}
  // Runs sql, its "?" markers taking binds in order, without the dataset's
  // copies of the values: many rows a statement (a migration's batches)
  // are bound where they lie. The statement stays prepared for the next
  // run of the same text on this connection. False when preparing or
  // running failed; the server then holds the target as before it.
  bool ExecBound(const std::string& sql, MYSQL_BIND* binds);

  [[noreturn]] void RaiseMySQLError(const char* msg) const;

  // Statements prepared on this connection that no dataset runs now, by
  // their text, so that a text run again (a lock cycle's few statements)
  // is executed without being prepared again. Take hands the one kept for
  // text over (nullptr when none is); Keep takes one back and closes the
  // longest unused past kKeptStatements. All go with the connection.
  static constexpr size_t kKeptStatements = 32;
  MYSQL_STMT* TakeStatement(const std::string& text);
  void KeepStatement(std::string text, MYSQL_STMT* stmt);
  size_t KeptStatements() const { return FKept.size(); }

  bool FLoginPrompt = false;
  bool FKeepConnection = true;
  std::string FDatabaseName;
  std::string HostName, UserName, Password;
  MYSQL* FMYSQL = nullptr;
  // Which connection FMYSQL is (unique in the process; 0: none), so that a
  // statement prepared on an earlier one is never run on it.
  uint64_t FConnectionSerial = 0;
  std::string FServerInfo;
  std::string FHostInfo;

private:
  void DoConnect();
  void DoDisconnect();
  bool FConnected = false;
  void CloseKeptStatements();
  MYSQL_STMT* FBoundStmt = nullptr;
  std::string FBoundText;  // empty while FBoundStmt is not prepared
  struct TKeptStatement {
    std::string Text;
    MYSQL_STMT* Stmt = nullptr;
  };
  std::vector<TKeptStatement> FKept;  // longest unused first
};

class TMySQLDataset : public TDBDriverQueryBase {
public:
  explicit TMySQLDataset(TMySQLDatabase* database = nullptr) : FDatabase(database) {}
  ~TMySQLDataset() override;
  TMySQLDataset(const TMySQLDataset&) = delete;
  TMySQLDataset& operator=(const TMySQLDataset&) = delete;

  void Open() override;
  void ExecSQL() override;
  bool GetEOF() override { return FEof; }
  bool Next() override;
  int32_t MoveBy(int32_t index) override;
  void Close() override;

  void Prepare() override;
  void BindString(int32_t position, const std::string& value) override;
  void BindInt64(int32_t position, int64_t value) override;
  using TDBDriverQueryBase::BindInt64;
  using TDBDriverQueryBase::BindString;
  void OpenPrepared() override;
  void ExecPrepared() override;

  void First();
  int64_t RecordCount() const;
  // 1-based; setting a number outside 1..RecordCount is ignored.
  int32_t GetRecNo() const;
  void SetRecNo(int32_t value);
  // Bytes of a record's column area: the full size.
  int64_t RecordSize() const { return FRecordSize; }
  uint64_t LastInsertID() const { return FLastInsertID; }

  TMySQLDatabase* FDatabase = nullptr;
  int64_t FCurrentRecord = -1;
  int64_t FLastGetRecord = -1;
  uint64_t FLastInsertID = UINT64_MAX;

private:
  struct TColumn {
    TMySQLField* Field = nullptr;  // nullptr for a type that gives no field
  };
  struct TParam {
    bool IsInt = false;
    long long Int = 0;
    std::string Str;
    unsigned long Length = 0;
  };

  MYSQL* Handle() const;
  void CheckDatabase() const;
  void ExecuteQuery();
  void StoreResult();
  void FreeResult();
  void BuildFields(MYSQL_RES* meta);
  void CalcRecordSize(MYSQL_RES* meta);
  void RunPrepared();
  void BindResultBuffers();
  // Loads row FCurrentRecord into the fields.
  void FillRecord();
  [[noreturn]] void RaiseStmtError(const char* msg) const;
  // Gives FStmt back to its connection when it is still the one in use,
  // or closes it.
  void ReleaseStatement();

  std::vector<TColumn> FColumns;
  MYSQL_RES* FMYSQLRES = nullptr;
  int64_t FRecordSize = 0;
  bool FEof = true;

  // The prepared form: its statement, parameters and result buffers. The
  // statement is kept for the next Prepare of the same text on the same
  // connection, and handed to the connection's kept statements when the
  // next Prepare is of another text (FStmtText empty: not to be reused).
  MYSQL_STMT* FStmt = nullptr;
  std::string FStmtText;
  uint64_t FStmtConnection = 0;
  std::vector<TParam> FParams;
  // The parameters' binds, kept from run to run: a batch of many rows binds
  // thousands, which would otherwise be allocated and cleared each time.
  std::vector<MYSQL_BIND> FParamBinds;
  std::vector<MYSQL_BIND> FResultBinds;
  std::vector<std::string> FResultBuffers;
  std::vector<unsigned long> FResultLengths;
  std::vector<my_bool> FResultNulls;
};

void InitializeMySQLDB();
void FinalizeMySQLDB();

}  // namespace gs
