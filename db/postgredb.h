// Unit postgredb: the PostgreSQL back end of the common database layer: one
// connection (TPostgreSQLDatabase), one executed statement with a row cursor
// (TPostgreSQLQuery) whose columns are postgredb::TVariantField objects, and
// the server's LISTEN/NOTIFY messages (TDBNotification).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Components/Lib/TypesUnit.h"
#include "db/DBDriver.h"
#include "db/PQUnit.h"

namespace gs {

class EPostgreSQLException : public EDatabaseError {
public:
  using EDatabaseError::EDatabaseError;
};

// The libpq "sslmode" every connection asks for (process-wide). The default,
// "prefer", uses TLS whenever the server offers it.
extern const char* const kDefaultPostgreSQLSSLMode;
std::string PostgreSQLSSLMode();
// False (and nothing changed) for a value libpq does not know.
bool SetPostgreSQLSSLMode(const std::string& mode);

// One server notification: its channel, the notifying server process and
// the payload.
class TDBNotification : public TRetainableObject {
public:
  std::string Channel;
  int32_t Pid = 0;
  std::string Extra;
};

// Notifications in arrival order; owns its entries.
class TDBNotificationList : public TObject {
public:
  TDBNotificationList() = default;
  ~TDBNotificationList() override;
  TDBNotificationList(const TDBNotificationList&) = delete;
  TDBNotificationList& operator=(const TDBNotificationList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TDBNotification* operator[](int32_t index) const { return FItems.at(static_cast<size_t>(index)); }
  void Add(TDBNotification* item) { FItems.push_back(item); }

private:
  std::vector<TDBNotification*> FItems;
};

namespace postgredb {

// One column of the current row. Its kind follows the column's type OID;
// a NULL reads as the kind's zero with IsNull set.
class TVariantField : public TField {
public:
  enum TFieldKind : uint8_t { fkString, fkBoolean, fkLargeInt, fkInteger, fkDateTime };
  enum TValueKind : uint8_t { vkEmpty, vkInt64, vkBoolean, vkString };

  TVariantField(std::string name, uint32_t typeOid);

  std::string AsString() const override;
  int32_t AsInteger() const override;
  int64_t AsLargeInt() const override;
  double AsFloat() const override;
  TDateTime AsDateTime() const override;
  bool AsBoolean() const;
  bool IsNull() const { return FIsNull; }
  TFieldKind Kind() const { return FKind; }
  TValueKind ValueKind() const { return FValueKind; }

  void SetNull(bool isNull) { FIsNull = isNull; }
  void SetInt64(int64_t v) {
    FValueKind = vkInt64;
    FInt = v;
  }
  void SetBoolean(bool v) {
    FValueKind = vkBoolean;
    FInt = v ? 1 : 0;
  }
  void SetString(const char* data, size_t length) {
    FValueKind = vkString;
    FString.assign(data, length);
  }

private:
  TFieldKind FKind;
  TValueKind FValueKind = vkEmpty;
  bool FIsNull = false;
  int64_t FInt = 0;
  std::string FString;
};

}  // namespace postgredb

class TPostgreSQLDatabase : public TDBDriverConnection {
public:
  TPostgreSQLDatabase();
  ~TPostgreSQLDatabase() override;
  TPostgreSQLDatabase(const TPostgreSQLDatabase&) = delete;
  TPostgreSQLDatabase& operator=(const TPostgreSQLDatabase&) = delete;

  void ApplySettings(const TDBDriverSettings& settings) override;
  void Connect() override;
  void Disconnect() override;
  bool IsConnected() const override { return Connected; }
  std::unique_ptr<TDBDriverQuery> CreateQuery() override;

  // Runs a statement that returns no rows; the rows it affected.
  int64_t ExecSQL(const std::string& sql);
  // Runs a statement with bound values ($1, $2, ...; a null pointer is a
  // NULL) and gives libpq's result, failed or not. A text run before on this connection is
  // prepared on the server once and then run by name; a text seen once
  // goes unprepared, at one round trip and leaving nothing on the server.
  PGresult* ExecParams(const std::string& sql, const std::vector<const char*>& values);
  // The statements this connection holds prepared on the server.
  size_t PreparedCount() const { return FPrepared.size(); }
  void BeginTransaction();
  void Commit();
  void Rollback();
  void SetTimeout(int32_t) {}
  int32_t Version() const;
  // The connection as shown in logs and errors: never the password.
  std::string Description() const;

  // A time stamp text of the server ("2016-01-28 10:20:30.5+02",
  // "... -05:00", "infinity") as universal time; 0 when it does not parse.
  static TDateTime PostgreTimeToDateTime(const std::string& s);

  // sqlState: the failed result's SQLSTATE ("" when there was no result).
  [[noreturn]] void RaiseError(const std::string& msg, const std::string& sql, const std::string& sqlState = "") const;

  PGconn* fDB = nullptr;
  bool fInTrans = false;
  int32_t fPid = 0;
  // The connection's fields, passed to libpq as keyword and value arrays.
  std::string DBName, Host, Port, User, Password;
  bool Connected = false;

private:
  struct TPrepared {
    std::string Name;
    uint64_t LastUse = 0;
  };
  using TPreparedMap = std::unordered_map<std::string, TPrepared>;

  TPreparedMap::iterator Prepare(const std::string& sql);
  bool DeallocateStale();
  void ForgetPrepared();

  // Prepared statements by their text; they live as long as the session.
  TPreparedMap FPrepared;
  // Hashes of texts run once, unprepared.
  std::unordered_set<size_t> FSeenOnce;
  // Names evicted or outdated, still to be deallocated on the server.
  std::vector<std::string> FStale;
  uint64_t FUseClock = 0;
  uint64_t FNameCounter = 0;
};

class TPostgreSQLQuery : public TDBDriverQueryBase {
public:
  explicit TPostgreSQLQuery(TPostgreSQLDatabase* connection = nullptr) : Connection(connection) {}
  ~TPostgreSQLQuery() override;
  TPostgreSQLQuery(const TPostgreSQLQuery&) = delete;
  TPostgreSQLQuery& operator=(const TPostgreSQLQuery&) = delete;

  void Open() override;
  void ExecSQL() override;
  bool GetEOF() override { return fRowIndex > fRowCount; }
  bool Next() override;
  int32_t MoveBy(int32_t index) override;
  void Close() override;
  int32_t NumberOfResults() const { return fRowCount; }

  // Bound values travel beside the statement ($1, $2, ...), never in it.
  void Prepare() override;
  void BindString(int32_t position, const std::string& value) override;
  void BindInt64(int32_t position, int64_t value) override;
  using TDBDriverQueryBase::BindInt64;
  using TDBDriverQueryBase::BindString;
  void OpenPrepared() override;
  void ExecPrepared() override;

  std::string EscapeStringData(const std::string& data);
  std::string EscapeBinaryData(const std::string& data);
  std::string UnEscapeBinaryData(const std::string& stringData);
  std::unique_ptr<TDBNotificationList> PickupNotifications();
  void WaitForActivity();
  int32_t GetSessionPid() const { return Connection ? Connection->fPid : 0; }

  PGresult* Stmt = nullptr;
  int32_t fRowIndex = 0;
  int32_t fRowCount = 0;
  std::vector<uint32_t> ColTypes;
  TPostgreSQLDatabase* Connection = nullptr;

private:
  PGconn* Handle() const;
  void TakeResult(PGresult* result, const std::string& sql);
  PGresult* RunParams(const std::string& sql);
  void ClearResult();

  std::vector<std::string> FParams;
};

void InitializePostgreDB();
void FinalizePostgreDB();

}  // namespace gs
