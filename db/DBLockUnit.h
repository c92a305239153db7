// Unit DBLockUnit: the lock that serialises writers of an SQLite accounts
// database across every service process (a named mutex taken around each
// query outside a transaction and around schema work), and the names of the
// server's databases.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/VclBase.h"

namespace gs {

class TDBQuery;
class TSystemProcessMutex;

// A broken invariant of the lock's callers (a query or connection missing).
class EDBLockError : public Exception {
public:
  using Exception::Exception;
};

inline constexpr const char* kDBLockMutexPrefix = "Global\\TarnvekDbLockMutex";
inline constexpr const char* kAccountsDBLockName = "Accounts";

// The server's databases by name; declared for the components that keep them.
inline constexpr int kDBNameCount = 8;
extern const char* const DBNames[kDBNameCount];
inline constexpr const char* kDirectoryCacheDBFile = "cache.db";
inline constexpr const char* kDirectoryCacheDBConnection = "sqlite:%WMUSERPATH%";

class TDBLock : public TObject {
public:
  explicit TDBLock(const std::string& dbName);
  // Frees the mutex object; a mutex still held is given up with it.
  ~TDBLock() override;
  TDBLock(const TDBLock&) = delete;
  TDBLock& operator=(const TDBLock&) = delete;

  // The process-wide lock of the accounts database, made on first request.
  static TDBLock* GetAccountsDBLock();
  // Frees it; the next request makes a new one.
  static void FreeAccountsDBLock();

  // Waits without time-out; nested calls on one thread need as many Unlocks.
  void Lock();
  void Unlock();
  // Lock and Unlock for a query on SQLite outside a transaction; any other
  // query takes no lock.
  void LockQuery(TDBQuery* query);
  void UnlockQuery(TDBQuery* query);

  std::string MutexName() const { return kDBLockMutexPrefix + FDBName; }
  // True once the first Lock has made the mutex.
  bool MutexOpened();

private:
  static bool NeedsLock(TDBQuery* query, const char* noQuery, const char* noConnection);

  std::mutex FCS;
  std::unique_ptr<TSystemProcessMutex> FMutex;
  std::string FDBName;
};

void LockAccountsQuery(TDBQuery* query);
void UnlockAccountsQuery(TDBQuery* query);
void LockAccountsDB();
void UnlockAccountsDB();

void InitializeDBLockUnit();
void FinalizeDBLockUnit();

}  // namespace gs
