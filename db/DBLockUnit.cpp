/*
 * Keeps a single lazily made TDBLock for the accounts database and passes the free functions' lock
 * and unlock calls on to it. Two guards are involved: gAccountsLockCS covers making and freeing
 * that object, while FCS covers making the named mutex inside it. InitializeDBLockUnit has to run
 * before anything else here, because GetAccountsDBLock and FreeAccountsDBLock dereference
 * gAccountsLockCS without a check.
 */
#include "db/DBLockUnit.h"

#include "Components/Lib/SystemSyncObjects.h"
#include "db/DBInterface.h"

namespace gs {

const char* const DBNames[kDBNameCount] = {"Storage",      "Logs",    "GroupWare",  "ChallengeResponse",
                                           "DirectoryCache", "Webclient", "ActiveSync", "Antispam Reports"};

namespace {

constexpr const char* kCreateFailed = "class function TDBLock.GetAccountsDBLock: TDBLock.Create failed!";
constexpr const char* kLockNoQuery = "TDBLock.LockQuery: Query=nil!";
constexpr const char* kLockNoConnection = "TDBLock.LockQuery: Query.Connection=nil!";
constexpr const char* kUnlockNoQuery = "TDBLock.UnlockQuery: Query=nil!";
constexpr const char* kUnlockNoConnection = "TDBLock.UnlockQuery: Query.Connection=nil!";

// Made at unit start-up, freed at its end.
std::mutex* gAccountsLockCS = nullptr;
TDBLock* gAccountsLock = nullptr;

}  // namespace

TDBLock::TDBLock(const std::string& dbName) : FDBName(dbName) {}

TDBLock::~TDBLock() = default;

TDBLock* TDBLock::GetAccountsDBLock() {
  {
    std::lock_guard<std::mutex> guard(*gAccountsLockCS);
    if (!gAccountsLock) gAccountsLock = new TDBLock(kAccountsDBLockName);
  }
  if (!gAccountsLock) throw EDBLockError(kCreateFailed);
  return gAccountsLock;
}

void TDBLock::FreeAccountsDBLock() {
  TDBLock* lock = nullptr;
  {
    // The pointer is detached under the guard and deleted outside it. Callers that still keep a
    // pointer from GetAccountsDBLock must be done with it by then.
    std::lock_guard<std::mutex> guard(*gAccountsLockCS);
    lock = gAccountsLock;
    gAccountsLock = nullptr;
  }
  delete lock;
}

void TDBLock::Lock() {
  TSystemProcessMutex* mutex = nullptr;
  {
    std::lock_guard<std::mutex> guard(FCS);
    if (!FMutex) FMutex = std::make_unique<TSystemProcessMutex>(MutexName());
    mutex = FMutex.get();
  }
  // The wait runs outside FCS: FCS only guards the mutex's creation.
  mutex->Lock();
}

void TDBLock::Unlock() {
  TSystemProcessMutex* mutex = nullptr;
  {
    std::lock_guard<std::mutex> guard(FCS);
    mutex = FMutex.get();
  }
  // An Unlock before the first Lock finds no mutex and does nothing.
  if (mutex) mutex->Unlock();
}

bool TDBLock::MutexOpened() {
  std::lock_guard<std::mutex> guard(FCS);
  return FMutex != nullptr;
}

bool TDBLock::NeedsLock(TDBQuery* query, const char* noQuery, const char* noConnection) {
  if (!query) throw EDBLockError(noQuery);
  if (!query->Connection) throw EDBLockError(noConnection);
  // This is worked out afresh at each call, so a query must have the same InTransaction state at
  // LockQuery and at UnlockQuery. If a transaction began in between, UnlockQuery would skip the
  // Unlock and the mutex would stay held.
  return query->Connection->DBType == dbtSQLite && !query->InTransaction;
}

void TDBLock::LockQuery(TDBQuery* query) {
  if (NeedsLock(query, kLockNoQuery, kLockNoConnection)) Lock();
}

void TDBLock::UnlockQuery(TDBQuery* query) {
  if (NeedsLock(query, kUnlockNoQuery, kUnlockNoConnection)) Unlock();
}

void LockAccountsQuery(TDBQuery* query) { TDBLock::GetAccountsDBLock()->LockQuery(query); }
void UnlockAccountsQuery(TDBQuery* query) { TDBLock::GetAccountsDBLock()->UnlockQuery(query); }
void LockAccountsDB() { TDBLock::GetAccountsDBLock()->Lock(); }
void UnlockAccountsDB() { TDBLock::GetAccountsDBLock()->Unlock(); }

void InitializeDBLockUnit() {
  if (!gAccountsLockCS) gAccountsLockCS = new std::mutex();
}

void FinalizeDBLockUnit() {
  if (!gAccountsLockCS) return;
  // The lock goes first, since FreeAccountsDBLock still needs the guard that is deleted next.
  TDBLock::FreeAccountsDBLock();
  delete gAccountsLockCS;
  gAccountsLockCS = nullptr;
}

}  // namespace gs
