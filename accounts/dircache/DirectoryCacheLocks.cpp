// The directory cache's cross-process lock, its transactions, the statement
// runners and the suspension switch.
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/dircache/DirectoryCache.h"

namespace gs {

namespace {

// SQLite result codes (primary and extended).
constexpr int32_t kSQLiteBusy = 5;
constexpr int32_t kSQLiteLocked = 6;
constexpr int32_t kSQLiteConstraintPrimaryKey = 1555;
constexpr int32_t kSQLiteConstraintUnique = 2067;
// MariaDB / MySQL error numbers.
constexpr int32_t kMySQLDuplicateEntry = 1062;
constexpr int32_t kMySQLDuplicateEntryWithKey = 1586;
constexpr int32_t kMySQLLockWaitTimeout = 1205;
constexpr int32_t kMySQLDeadlock = 1213;
// Firebird status codes.
constexpr int32_t kFirebirdDeadlock = 335544336;
constexpr int32_t kFirebirdLockConflict = 335544345;
constexpr int32_t kFirebirdNoDuplicate = 335544349;
constexpr int32_t kFirebirdUniqueKeyViolation = 335544665;

// The three statements must name the same savepoint. RunStatement opens it and then either
// releases it or rolls back to it around one statement.
constexpr const char* kSavepoint = "SAVEPOINT dircache_statement";
constexpr const char* kReleaseSavepoint = "RELEASE SAVEPOINT dircache_statement";
constexpr const char* kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT dircache_statement";

// SQLite takes the lock whatever the settings, other databases only with DirectoryCacheAlwaysLock.
// Without force, a query already in a transaction gets false, since BeginDBTransaction took the
// mutex for it. Enter and Leave each ask this afresh, so a pair must pass the same force.
bool LockApplies(const TDBQuery& query, bool force) {
  const bool sqlite = query.Connection && query.Connection->DBType == dbtSQLite;
  return (sqlite || DirCacheSettings().DirectoryCacheAlwaysLock) && (!query.InTransaction || force);
}

// A query without a connection counts as dbtDefault, so the error tests below judge it by its
// SQLSTATE.
TDBType KindOf(const TDBQuery& query) { return query.Connection ? query.Connection->DBType : dbtDefault; }

// Expected failures are duplicate keys and lock conflicts whose statement was queued for later;
// only modes 1 and 4 log them.
bool LogModeShowsExpected() {
  const uint8_t mode = DirCacheSettings().DirectoryCacheLogMode;
  return mode == 1 || mode == 4;
}

void LogFailure(const std::string& error, const std::string& sql) {
  const std::string line = error + " " + sql;
  DirectoryCacheLog(line, 1);
  LogError(line);
}

}  // namespace

// ---- the mutex --------------------------------------------------------------------------

void TDirectoryCache::AcquireCacheMutex() {
  TSystemProcessMutex* mutex = nullptr;
  {
    // Creation happens under CS so that two threads arriving together cannot each make a mutex.
    std::lock_guard<TCriticalSection> guard(CS);
    try {
      if (!Mutex) Mutex = std::make_unique<TSystemProcessMutex>(kDirCacheMutexName);
    } catch (const std::exception&) {
      // Without the mutex the work runs unserialised, as the database allows.
    }
    mutex = Mutex.get();
  }
  // Never wait while holding CS: the owner may need it to finish.
  if (mutex) mutex->Lock();
}

// Creates nothing: when no mutex could be made, there is nothing to unlock.
void TDirectoryCache::ReleaseCacheMutex() {
  TSystemProcessMutex* mutex = nullptr;
  {
    std::lock_guard<TCriticalSection> guard(CS);
    mutex = Mutex.get();
  }
  if (mutex) mutex->Unlock();
}

void TDirectoryCache::EnterTransactionLock(TDBQuery& query, bool force) {
  if (!LockApplies(query, force)) return;
  const bool timed = IsPerfLogLevel(0);
  const uint32_t start = timed ? TickCount() : 0;
  DirectoryCacheLog(kDirCacheWaitingForLock, 4);
  AcquireCacheMutex();
  DirectoryCacheLog(kDirCacheLockObtained, 4);
  if (timed) {
    // Written only after the mutex is obtained. It ends the measured wait and starts the held time
    // that LeaveTransactionLock reports.
    TransactionStartTime = TickCount();
    LogPerformance(static_cast<int32_t>(TransactionStartTime - start), kDirCacheLockWaitPerf, false);
  }
}

void TDirectoryCache::LeaveTransactionLock(TDBQuery& query, bool force) {
  if (!LockApplies(query, force)) return;
  // Read while still owning the mutex: the next owner writes it.
  const uint32_t obtained = TransactionStartTime;
  ReleaseCacheMutex();
  // Logging comes after the release, so writing the log does not lengthen the time other processes
  // wait.
  DirectoryCacheLog(kDirCacheLockReleased, 4);
  if (IsPerfLogLevel(0)) LogPerformance(static_cast<int32_t>(TickCount() - obtained), kDirCacheLockHeldPerf, false);
}

// ---- transactions --------------------------------------------------------------------------

bool TDirectoryCache::BeginDBTransaction(TDBQuery& query) {
  // The lock is taken before the transaction starts and, on success, stays held until
  // FinishDBTransaction. If the start fails or throws, it is given back here, so a caller that
  // gets false must neither commit nor roll back.
  EnterTransactionLock(query, true);
  bool ok = false;
  try {
    ok = query.BeginTransaction();
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) LeaveTransactionLock(query, true);
  return ok;
}

void TDirectoryCache::CommitDBTransaction(TDBQuery& query) {
  bool ok = false;
  try {
    ok = query.Commit();
  } catch (const std::exception&) {
    ok = false;
  }
  // Just one branch releases the lock: a failed or throwing commit goes through
  // RollbackDBTransaction, which finishes the transaction itself.
  if (ok) {
    FinishDBTransaction(query);
  } else {
    RollbackDBTransaction(query);
  }
}

void TDirectoryCache::RollbackDBTransaction(TDBQuery& query) {
  try {
    query.Rollback();
  } catch (const std::exception&) {
    // A rollback that throws must not leave the query marked as in a transaction: LockApplies
    // would then skip the lock for later unforced calls, and RunStatement would set savepoints.
    query.InTransaction = false;
  }
  FinishDBTransaction(query);
}

// Passes force as BeginDBTransaction does, so the release does not depend on what InTransaction
// says by now.
void TDirectoryCache::FinishDBTransaction(TDBQuery& query) { LeaveTransactionLock(query, true); }

// ---- changes kept whole ------------------------------------------------------------------------

namespace {
// The innermost change of this thread, or null; other threads' statements are not affected by it.
thread_local TWholeChange* tWholeChange = nullptr;
}  // namespace

// Changes nest as a linked stack: with B created inside A, Current() gives B, then A again once B
// is destroyed. They must therefore be destroyed in reverse order, on the thread that made them.
TWholeChange::TWholeChange() : FOuter(tWholeChange) { tWholeChange = this; }

TWholeChange::~TWholeChange() { tWholeChange = FOuter; }

TWholeChange* TWholeChange::Current() { return tWholeChange; }

// ---- statements ------------------------------------------------------------------------------

bool TDirectoryCache::ExecuteBuilderQuery(const TDBQueryBuilder& builder, TDBQuery& query, std::string* sql) {
  std::string err;
  return builder.ProcessQuery(query, err, true, sql, true, true);
}

// Reads do not pass through HandleSQLFailure, so a failed one is never queued for another run.
bool TDirectoryCache::ExecuteSelect(const std::string& sql, std::initializer_list<TVarRec> args, TDBQuery& query,
                                    std::string* sqlOut) {
  TDBQueryBuilder builder;
  builder.Append(sql, args);
  return ExecuteBuilderQuery(builder, query, sqlOut);
}

bool TDirectoryCache::RunStatement(const TDBQueryBuilder& builder, TDBQuery& query, std::string& err) {
  // PostgreSQL gives up a whole transaction at its first failed statement,
  // while the cache expects failures (duplicate keys, locks) to leave the
  // others standing: there each statement of a transaction runs under a
  // savepoint.
  const bool savepoint = query.InTransaction && KindOf(query) == dbtPostgre;
  std::string ignored;
  // If the savepoint cannot be set, the statement is not run, and err describes the savepoint's
  // failure.
  if (savepoint && !TDBQueryCache::GeneralProcessQuery(kSavepoint, query, err)) return false;
  if (builder.ProcessQuery(query, err, false, nullptr, false, true)) {
    if (savepoint) TDBQueryCache::GeneralProcessQuery(kReleaseSavepoint, query, ignored);
    return true;
  }
  if (savepoint) {
    // The failure's codes stay those of the statement.
    const std::string state = query.LastSQLState;
    const int32_t code = query.LastNativeError;
    TDBQueryCache::GeneralProcessQuery(kRollbackToSavepoint, query, ignored);
    query.LastSQLState = state;
    query.LastNativeError = code;
  }
  return false;
}

bool TDirectoryCache::ExecuteBuilder(const TDBQueryBuilder& builder, TDBQuery& query, bool logErrors) {
  TWholeChange* whole = TWholeChange::Current();
  // Statements queued by others would go if the change rolls back.
  if (!whole) ProcessFailedSQL(&query, false);
  std::string err;
  if (RunStatement(builder, query, err)) return true;
  // Counted on the innermost change only, and for duplicate keys as well as for other failures.
  if (whole) ++whole->Failures;
  HandleSQLFailure(builder, query, err, logErrors);
  return false;
}

bool TDirectoryCache::ExecuteStatement(const std::string& sql, std::initializer_list<TVarRec> args, TDBQuery& query,
                                       bool logErrors) {
  TDBQueryBuilder builder;
  try {
    builder.Append(sql, args);
  } catch (const std::exception& e) {
    // No finished statement exists to print, so the raw SQL text is logged.
    if (logErrors) LogFailure(e.what(), sql);
    return false;
  }
  return ExecuteBuilder(builder, query, logErrors);
}

bool TDirectoryCache::ExecuteSQLList(const std::vector<TDBQueryBuilder>& list, TDBQuery& query, bool logErrors) {
  bool all = true;
  // ExecuteBuilder stands left of && so that it runs even after a failure: if the second of three
  // statements fails, the third still runs and the result is false. An empty list gives true.
  for (const TDBQueryBuilder& builder : list) all = ExecuteBuilder(builder, query, logErrors) && all;
  return all;
}

bool TDirectoryCache::IsDatabaseLockedError(const TDBQuery& query) {
  const int32_t code = query.LastNativeError;
  const std::string& state = query.LastSQLState;
  switch (KindOf(query)) {
    case dbtSQLite: {
      // Extended codes keep the primary one in their low byte: 517 is 2 * 256 + 5, so it counts as
      // busy.
      const int32_t primary = code & 0xFF;
      return primary == kSQLiteBusy || primary == kSQLiteLocked;
    }
    case dbtMySQL: return code == kMySQLLockWaitTimeout || code == kMySQLDeadlock;
    case dbtFireBird:
    case dbtInterBase: return code == kFirebirdLockConflict || code == kFirebirdDeadlock;
    default:
      // lock_not_available, deadlock_detected, serialization_failure
      return state == "55P03" || state == "40P01" || state == "40001";
  }
}

bool TDirectoryCache::IsDuplicateKeyError(const TDBQuery& query) {
  const int32_t code = query.LastNativeError;
  switch (KindOf(query)) {
    // Compared whole, because the low byte of both codes is 19, which other constraint failures
    // share.
    case dbtSQLite: return code == kSQLiteConstraintUnique || code == kSQLiteConstraintPrimaryKey;
    case dbtMySQL: return code == kMySQLDuplicateEntry || code == kMySQLDuplicateEntryWithKey;
    case dbtFireBird:
    case dbtInterBase: return code == kFirebirdUniqueKeyViolation || code == kFirebirdNoDuplicate;
    default: return query.LastSQLState == "23505";  // unique_violation
  }
}

void TDirectoryCache::HandleSQLFailure(const TDBQueryBuilder& statement, TDBQuery& query, const std::string& error,
                                       bool logErrors) {
  if (IsDatabaseLockedError(query)) {
    // Part of a change kept whole: the change fails and rolls back, so the
    // statement must not come back alone.
    if (TWholeChange::Current()) {
      // Logged in whatever log mode, because here the lock conflict costs the whole change and no
      // later run makes up for it.
      if (logErrors) LogFailure(error, statement.LogText(query));
      return;
    }
    const bool queued = QueueFailedSQL(statement, query, error);
    // When the queue was full, QueueFailedSQL has already logged the dropped statement, so it is
    // not logged twice.
    if (queued && logErrors && LogModeShowsExpected()) LogFailure(error, statement.LogText(query));
    return;
  }
  if (IsDuplicateKeyError(query)) {
    if (logErrors && LogModeShowsExpected()) LogFailure(error, statement.LogText(query));
    return;
  }
  if (logErrors) LogFailure(error, statement.LogText(query));
}

bool TDirectoryCache::QueueFailedSQL(const TDBQueryBuilder& statement, TDBQuery& query, const std::string& error) {
  {
    std::lock_guard<TCriticalSection> guard(CS);
    if (FailedSQL.size() < kDirCacheFailedSQLLimit) {
      FailedSQL.push_back(statement);
      return true;
    }
  }
  // Reached only with a full queue, and after CS is released. The loss is logged even if the
  // caller asked for no error logging.
  LogError(FormatAnsi(kDirCacheStatementDropped, {error, statement.LogText(query)}));
  return false;
}

// Writes to the error log only, while LogFailure also writes to the cache's own log.
void TDirectoryCache::LogSQLException(const std::string& message, const std::string& sql) {
  LogError(message + " " + sql);
}

size_t TDirectoryCache::FailedSQLCount() {
  // The count can be out of date once CS is released, so it suits reporting rather than deciding
  // whether a push will fit.
  std::lock_guard<TCriticalSection> guard(CS);
  return FailedSQL.size();
}

// ---- suspension --------------------------------------------------------------------------------

void TDirectoryCache::ManageSuspendStatus(bool suspend) {
  std::lock_guard<TCriticalSection> guard(CS);
  // A plain switch, not a counter: after two suspending calls, one call with false resumes
  // operations.
  FOperationsSuspended = suspend;
}

bool TDirectoryCache::OperationsSuspended() {
  std::lock_guard<TCriticalSection> guard(CS);
  return FOperationsSuspended;
}

}  // namespace gs
