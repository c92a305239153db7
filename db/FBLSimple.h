// Unit FBLSimple: the Firebird back end of the common database layer: one
// attachment (TFireBirdDatabase) and one DSQL statement with a transaction of
// its own (TFireBirdQuery), whose columns are TFireBirdField objects.
#pragma once

#include <ibase.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/DBDriver.h"
#include "db/DBValueField.h"

namespace gs {

// Errors of the client and the server; the text starts with the SQLSTATE
// ("08006 ..." for a lost connection), never with the password.
class EFirebirdError : public EDatabaseError {
public:
  using EDatabaseError::EDatabaseError;
};

// One column of the current row.
class TFireBirdField : public TDBValueField {
public:
  using TDBValueField::TDBValueField;
};

// One column of a fetched row (its XSQLVAR as the client filled it) into a
// field: NULL, text of the declared length, numbers with their scale,
// date-times; blob ids go to readBlob.
void StoreFirebirdColumn(const XSQLVAR& var, TDBValueField& field,
                         const std::function<std::string(const ISC_QUAD&)>& readBlob);

class TFireBirdQuery;

class TFireBirdDatabase : public TDBDriverConnection {
public:
  TFireBirdDatabase() = default;
  ~TFireBirdDatabase() override;
  TFireBirdDatabase(const TFireBirdDatabase&) = delete;
  TFireBirdDatabase& operator=(const TFireBirdDatabase&) = delete;

  // The database file is "host/port:path" (the host's ":" turned into "/").
  void ApplySettings(const TDBDriverSettings& settings) override;
  void Connect() override;
  void Disconnect() override;
  bool IsConnected() const override { return FHandle != 0; }
  std::unique_ptr<TDBDriverQuery> CreateQuery() override;

  isc_db_handle* Handle() { return &FHandle; }
  // Queries register so that a disconnect can end their transactions and
  // forget their statement handles first.
  void AddQuery(TFireBirdQuery* query) { FQueries.push_back(query); }
  void RemoveQuery(TFireBirdQuery* query);
  // How long a transaction of this connection waits for another's lock
  // before the statement fails (seconds; 30 unless set).
  void SetLockTimeout(int32_t seconds) { FLockTimeout = seconds; }
  int32_t LockTimeout() const { return FLockTimeout; }

  std::string FUser, FPassword, FDBFile;

private:
  isc_db_handle FHandle = 0;
  int32_t FLockTimeout = 30;
  std::vector<TFireBirdQuery*> FQueries;
};

class TFireBirdQuery : public TDBDriverQueryBase {
public:
  explicit TFireBirdQuery(TFireBirdDatabase* database = nullptr);
  ~TFireBirdQuery() override;
  TFireBirdQuery(const TFireBirdQuery&) = delete;
  TFireBirdQuery& operator=(const TFireBirdQuery&) = delete;

  void SetDatabase(TFireBirdDatabase* database);
  // The attachment goes: the transaction is rolled back (when it still can
  // be) and every handle forgotten.
  void Detach();

  void Open() override { Run(false); }
  void ExecSQL() override { Run(false); }
  bool GetEOF() override { return FEof; }
  bool Next() override;
  int32_t MoveBy(int32_t index) override;
  void Close() override;

  // Values travel as DSQL input parameters ("?" in the text).
  void Prepare() override;
  void BindString(int32_t position, const std::string& value) override;
  void BindInt64(int32_t position, int64_t value) override;
  using TDBDriverQueryBase::BindInt64;
  using TDBDriverQueryBase::BindString;
  void OpenPrepared() override { Run(true); }
  void ExecPrepared() override { Run(true); }

  bool StartTransaction() override;
  bool CommitTransaction() override;
  bool RollbackTransaction() override;
  bool InTransaction() const { return FTransaction != 0; }
  // Rows fetched since the statement ran (the current row's 1-based number).
  int32_t FetchCount() const { return FFetchCount; }

private:
  struct TParam {
    bool Set = false;
    bool IsInt = false;
    int64_t Int = 0;
    std::string Str;
  };
  struct TColumn {
    std::vector<char> Data;
    ISC_SHORT Null = 0;
  };

  isc_db_handle* DBHandle();
  void DropStatement();
  void Begin(bool explicitly);
  void EndTransaction(bool commit);
  void FreeStatement();
  void Run(bool withParams);
  void RunStatement(bool withParams);
  void Execute();
  void BindInput(std::vector<std::vector<char>>& inputData, std::vector<ISC_SHORT>& inputNull);
  void ReadAffectedRows();
  bool Fetch();
  void StoreRow();
  std::string ReadBlob(const ISC_QUAD& id);

  TFireBirdDatabase* FDatabase;
  std::vector<TParam> FParams;
  isc_tr_handle FTransaction = 0;
  bool FExplicit = false;  // started by StartTransaction: only Commit or Rollback ends it
  isc_stmt_handle FStatement = 0;
  std::string FPreparedSQL;
  bool FSelect = false;
  std::vector<char> FOutArea, FInArea;
  std::vector<TColumn> FColumns;
  bool FCursor = false;
  bool FEof = true;
  bool FLastWithParams = false;
  int32_t FFetchCount = 0;
};

void InitializeFBLSimple();
void FinalizeFBLSimple();

}  // namespace gs
