/*
 * Hands out connected queries from a fixed array of slots split into bands, and builds
 * initialisation, schema updates, error logging and one-shot statements on top. GetQuery claims a
 * free slot under thread lock 0, then makes, replaces or opens its connection outside that lock;
 * with no free slot it makes an unpooled query. Connection->Cache carries the slot index, or -1,
 * and ReleaseQuery reads it to choose between clearing the used flag and freeing the query.
 * Failures are counted per thread, and a failed open goes through LogDBError. InitializeDBMainUnit
 * must run first, as GetQuery returns nullptr without gState.
 */
#include "db/DBMainUnit.h"
#include "Components/Lib/SeamRegistry.h"
#include "runtime/CommandUnitHooks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "db/DBInterface.h"
#include "db/DBLockUnit.h"
#include "db/StructureUnit.h"
#include "db/sqlite3.h"
#include "runtime/CommandUnit.h"
#include "runtime/ExternalNotificationUnit.h"

namespace gs {

namespace {

constexpr const char* kGetQueryLine = "GetQuery(%s), wantNew=%d";
constexpr const char* kFoundUnusedLine = "Found Unused = %d (total =%d, Index=%d)";
constexpr const char* kOpenErrorLine = "Error opening connection (%s)";
constexpr const char* kFinishedLine = "GetQuery - Finished ( result= %d)";
constexpr const char* kUsingExistingLine = "SetQuery - Using existing TDBQuery (%s)";
constexpr const char* kUsingExistingNilLine = "SetQuery -Using existing TDBQuery (Nil)";
constexpr const char* kCreatingLine = "SetQuery - Creating new TDBQuery (%s)";
constexpr int kPoolThreadLock = 0;
constexpr const char* kLimitClause = " LIMIT %d,%d ";
constexpr const char* kLimitOffsetClause = " LIMIT %d OFFSET %d ";
constexpr const char* kFirstSkipClause = " FIRST %d SKIP %d ";
constexpr const char* kTopClause = " TOP %d ";

struct TDBMainState {
  std::mutex CS;  // guards the strings
  std::string AccountsConnection;
  std::string LastDBError;
};

// Null before InitializeDBMainUnit and after FinalizeDBMainUnit; the accessors of its strings then
// return empty text.
TDBMainState* gState = nullptr;
// The pool: slots and used flags change only under thread lock 0.
TDBQuery* gSlots[kQueryPoolSlots] = {};
bool gUsed[kQueryPoolSlots] = {};
bool gDBInitialized = false;
std::atomic<bool> gAccountsInitDone{false};
std::atomic<bool> gAliasesRecheck{false};
// Breaks the recursion between DBInitAccounts and UpdateDatabaseSchema, which call each other for
// the accounts kind.
thread_local bool tInInitAccounts = false;
// Queries that could not be had and statements that failed on this thread.
thread_local uint32_t tDBFailures = 0;
constinit TDBMainHooks gHooks;
std::atomic<TSchemaUpgrader> gSchemaUpgrader{nullptr};

bool DebugLevel3() { return GetDebugLogLevel() == 3; }

// The low 32 bits of a reference, as the debug lines show it.
int32_t Identity(const TDBQuery* query) {
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(query)));
}

// Frees the query's connection and leaves the query without one.
void DropConnection(TDBQuery& query) {
  TDBConnection* connection = query.Connection;
  if (!connection) return;
  // The driver query goes before its connection.
  query.QueryInstance.reset();
  query.Connection = nullptr;
  // The query owns its connection through a raw pointer. Clearing that pointer first and holding
  // the object here means it is freed once, even when Close raises.
  std::unique_ptr<TDBConnection> owned(connection);
  owned->Close();
}

void FreeQueryAndConnection(TDBQuery*& query) {
  if (!query) return;
  std::unique_ptr<TDBQuery> owned(query);
  // Cleared before the connection is closed, so the caller's reference is already null if closing
  // raises.
  query = nullptr;
  DropConnection(*owned);
}

std::unique_ptr<TDBConnection> NewConnection(const std::string& connection) {
  auto result = std::make_unique<TDBConnection>(
      InstallPath(), static_cast<TDBType>(MailServer().Get(TMailServer::DefaultDBType)));
  result->SetConnectionString(connection);
  return result;
}

// Gives the query in place (made when empty) a connection for the string.
TDBQuery* SetQuery(TDBQuery*& place, const std::string& connection, bool inSlot) {
  const bool debug = DebugLevel3();
  std::unique_ptr<TDBQuery> made;
  TDBQuery* query = place;
  if (query) {
    if (debug) {
      LogDebug(query->Connection
                   ? FormatAnsi(kUsingExistingLine, {MaskConnectionString(query->Connection->GetConnectionString())})
                   : std::string(kUsingExistingNilLine));
    }
  } else {
    if (debug) LogDebug(FormatAnsi(kCreatingLine, {MaskConnectionString(connection)}));
    made = std::make_unique<TDBQuery>();
    query = made.get();
  }
  // A connection already in place is kept whatever string was asked for; GetQuery checks
  // afterwards with ReloadNeeded. If making a new one raises, place has not been touched yet and
  // made frees the new query.
  if (!query->Connection) query->Connection = NewConnection(connection).release();
  if (made) {
    if (inSlot) {
      // DBCloseAll walks the slots under the same thread lock, so a new query is published there
      // under it too.
      TThreadLockGuard guard(kPoolThreadLock, kGetQueryLockTag);
      place = made.release();
    } else {
      place = made.release();
    }
  }
  return query;
}

std::string MaskSecrets(const std::string& text) {
  // One pass for each connection string whose secrets could turn up in a message: the accounts
  // string in use, the accounts string in the settings, which may differ from it, and the database
  // log's.
  std::string out = MaskConnectionSecrets(text, AccountsConnection());
  out = MaskConnectionSecrets(out, MailServer().Get(TMailServer::AccountsDBConnection));
  return MaskConnectionSecrets(out, MailServer().Get(TMailServer::DBLogConnection));
}

}  // namespace

// ---- bands ------------------------------------------------------------------------

int32_t QueryPoolSize() {
  return std::clamp<int32_t>(MailServer().Get(TMailServer::DBPoolSize), 0, kQueryPoolSlots);
}

TPoolBand PoolBandSlots(uint8_t band, int32_t poolSize, bool accountsInDB, bool dbLogOn) {
  // With 20 slots, accounts in the database and the log on, h is 10 and m is 10 + 1 + 10 / 5 = 13:
  // accounts scan 0..10, the log 11..13 and antispam 14..19. With accounts kept elsewhere h is 0,
  // so the accounts band is slot 0 alone, the log gets 1..5 and antispam 6..19.
  const int32_t n = std::clamp<int32_t>(poolSize, 0, kQueryPoolSlots);
  const int32_t h = accountsInDB ? n / 2 : 0;
  const int32_t m = h + 1 + (dbLogOn ? (n - h) / 5 : 0);
  TPoolBand result;
  switch (band) {
    case kAccountsBand: result = {0, h}; break;
    case kDBLogBand: result = {h + 1, m}; break;
    case kAntiSpamBand: result = {m + 1, n - 1}; break;
    // An unknown band shares slot 0 with the accounts band.
    default: result = {0, 0}; break;
  }
  // Keeps small pools inside their size. With 0 slots the accounts band becomes 0..-1, which is
  // empty, so GetQuery makes an unpooled query.
  result.Last = std::min(result.Last, n - 1);
  return result;
}

// ---- handing queries out and back ---------------------------------------------

TDBQuery* GetQuery(bool wantNew, const std::string& connectionIn, uint8_t band) {
  if (!gState) return nullptr;
  std::string connection = connectionIn.empty() ? AccountsConnection() : connectionIn;
  if (connection.size() > kMaxConnectionLength) connection.resize(kMaxConnectionLength);
  const bool debug = DebugLevel3();
  if (debug) LogDebug(FormatAnsi(kGetQueryLine, {MaskConnectionString(connection), wantNew ? 1 : 0}));

  const TMailServer& settings = MailServer();
  const int32_t n = QueryPoolSize();
  const bool dbLogOn = DBLogEnabledLive() && !settings.Get(TMailServer::DBLogConnection).empty();
  const TPoolBand slots =
      PoolBandSlots(band, n, settings.Get(TMailServer::AccountStorage) == kAccountStorageDatabase, dbLogOn);
  // Stays -1 when no slot was claimed, which marks the query as unpooled in all the steps below.
  // The variable shown only feeds the debug line.
  int32_t chosen = -1;
  int32_t shown = 0;
  if (!wantNew) {
    TThreadLockGuard guard(kPoolThreadLock, kGetQueryLockTag);
    shown = slots.First;
    for (int32_t i = slots.First; i <= slots.Last; ++i) {
      if (!gUsed[i]) {
        // Setting the flag reserves the slot, so the lock can be let go before the slower work of
        // making and opening a connection. Each failure path below has to clear the flag again, or
        // the slot would be lost to the pool.
        gUsed[i] = true;
        chosen = i;
        shown = i;
        break;
      }
      shown = i + 1;
    }
  }
  if (debug) LogDebug(FormatAnsi(kFoundUnusedLine, {chosen >= 0 ? 1 : 0, n, shown}));

  TDBQuery* result = nullptr;
  TDBQuery* local = nullptr;
  try {
    if (chosen >= 0) {
      result = SetQuery(gSlots[chosen], connection, true);
      result->Connection->Cache = chosen;
    } else {
      result = SetQuery(local, connection, false);
      result->Connection->Cache = -1;
    }
  } catch (const std::exception&) {
    // Counted by hand because this path does not go through LogDBError, which does its own
    // counting.
    ++tDBFailures;
    FreeQueryAndConnection(local);
    result = nullptr;
    if (chosen >= 0) {
      TThreadLockGuard guard(kPoolThreadLock, kGetQueryLockTag);
      gUsed[chosen] = false;
    }
  }

  if (result && chosen >= 0) {
    try {
      // The slot's connection may have been made for another string. In that case the old query is
      // taken out of the slot under the lock, freed outside it, and SetQuery builds a new query
      // and connection in the empty slot.
      if (result->Connection->ReloadNeeded(connection)) {
        TDBQuery* old = nullptr;
        {
          TThreadLockGuard guard(kPoolThreadLock, kGetQueryLockTag);
          old = gSlots[chosen];
          gSlots[chosen] = nullptr;
        }
        FreeQueryAndConnection(old);
        result = SetQuery(gSlots[chosen], connection, true);
        result->Connection->Cache = chosen;
      }
    } catch (const std::exception&) {
      // The old query may be gone: hand out nothing and free the slot.
      result = nullptr;
      TThreadLockGuard guard(kPoolThreadLock, kGetQueryLockTag);
      gUsed[chosen] = false;
    }
  }

  // A pooled connection left open by its last user skips this step, which is what the pool saves.
  if (result && !result->Connection->Connected()) {
    try {
      result->Connection->Open(true);
      result->DoAfterConnect();
    } catch (const std::exception& e) {
      // The message is masked with this call's own string first, since LogDBError only knows the
      // accounts and log connections. LogDBError also counts the failure, so there is no increment
      // here.
      LogDBError(MaskConnectionSecrets(e.what(), connection), std::string());
      if (debug) LogDebug(FormatAnsi(kOpenErrorLine, {MaskConnectionString(AccountsConnection())}));
      if (chosen >= 0) {
        // The query object stays in its slot; the next GetQuery gives it a connection.
        DropConnection(*result);
        TThreadLockGuard guard(kPoolThreadLock, kGetQueryLockTag);
        // Cleared only after the connection is dropped; otherwise another thread could claim the
        // slot while its connection is being freed.
        gUsed[chosen] = false;
      } else {
        FreeQueryAndConnection(local);
      }
      result = nullptr;
    }
  }
  if (debug) LogDebug(FormatAnsi(kFinishedLine, {Identity(result)}));
  return result;
}

void ReleaseQuery(TDBQuery*& query) {
  if (!query) return;
  try {
    try {
      query->Close();
    } catch (const std::exception&) {
      // A pooled query that cannot close gets a new connection next time.
      if (query->Connection && query->Connection->Cache != -1) query->Connection->SetConnectionString(std::string());
    }
    bool free = true;
    {
      TThreadLockGuard guard(kPoolThreadLock, kReleaseQueryLockTag);
      // Read under the lock together with the slot, so the comparison below cannot race with
      // DBCloseAll emptying it. A query without a connection counts as unpooled.
      const int32_t slot = query->Connection ? query->Connection->Cache : -1;
      // Only the slot's own query goes back; one the pool no longer holds is freed.
      if (slot >= 0 && slot < kQueryPoolSlots && gSlots[slot] == query) {
        gUsed[slot] = false;
        free = false;
      }
    }
    if (free) FreeQueryAndConnection(query);
  } catch (const std::exception&) {
  }
  // The caller's reference ends either way: a pooled query now serves others.
  query = nullptr;
}

TDBQuery* GetAccountsQuery() { return GetQuery(false, std::string(), kAccountsBand); }

namespace {
TDBQuery* LockedResult(TDBQuery* query) {
  // A missing query is passed through untouched, because LockAccountsQuery raises on a null one.
  if (query) {
    try {
      LockAccountsQuery(query);
    } catch (const std::exception&) {
    }
  }
  return query;
}
}  // namespace

TDBQuery* GetAccountsQueryLocked() { return LockedResult(GetAccountsQuery()); }

TDBQuery* GetQueryLocked(bool wantNew, const std::string& connection, uint8_t band) {
  return LockedResult(GetQuery(wantNew, connection, band));
}

void UnlockAndReleaseQuery(TDBQuery*& query) {
  try {
    // Must come before ReleaseQuery: the unlock looks at the query's connection and transaction
    // state, and the reference is null afterwards. For a null query the unlock raises, which is
    // swallowed, and ReleaseQuery returns at once.
    UnlockAccountsQuery(query);
  } catch (const std::exception&) {
  }
  ReleaseQuery(query);
}

void DBCloseAll() {
  {
    // Slots marked as used are closed and freed as well, so users of pooled queries must have
    // handed them back before this runs.
    TThreadLockGuard guard(kPoolThreadLock, kCloseAllLockTag);
    // Every slot, not only those below the pool size: a smaller size set
    // later must not leave queries behind.
    for (int32_t i = 0; i < kQueryPoolSlots; ++i) {
      try {
        if (gSlots[i]) {
          try {
            gSlots[i]->Close();
          } catch (const std::exception&) {
          }
          FreeQueryAndConnection(gSlots[i]);
        }
      } catch (const std::exception&) {
      }
      gSlots[i] = nullptr;
      gUsed[i] = false;
    }
  }
  // The directory cache closes its own connections before SQLite is unloaded, as the pool above
  // has already done.
  if (gHooks.ClearDirectoryCacheConnections) gHooks.ClearDirectoryCacheConnections();
  try {
    UnloadSQLite();
  } catch (const std::exception&) {
  }
  TDBLock::FreeAccountsDBLock();
}

// ---- initialisation --------------------------------------------------------------

bool DBLibraryInit() {
  gDBInitialized = true;
  return true;
}

bool DBLibraryAvailable() { return DBLibraryInit(); }

bool DBInitAccounts(bool force, bool updateSchema) {
  // Re-entry comes from UpdateDatabaseSchema below, which calls back here for the accounts kind.
  // Returning True lets that inner call go on to the upgrade instead of recursing.
  if (tInInitAccounts) return true;
  tInInitAccounts = true;
  bool result = gAccountsInitDone.load();
  try {
    if (!result || force) {
      result = DBLibraryInit();
      TDBLock::GetAccountsDBLock();
      const bool entered = DBThreadSession(true);
      try {
        const std::string connection = MailServer().Get(TMailServer::AccountsDBConnection);
        if (updateSchema) UpdateDatabaseSchema(connection, 0);
        SetAccountsConnection(connection);
      } catch (const std::exception&) {
      }
      // The thread session is ended only if this call entered it, and the inner catch makes sure
      // this line is reached when a step above raises.
      if (entered) DBThreadSession(false);
      // Set even when the schema or settings step raised, so later calls repeat the work only with
      // force or after FinalizeDBMainUnit.
      gAccountsInitDone = true;
    }
  } catch (const std::exception&) {
  }
  tInInitAccounts = false;
  return result;
}

uint32_t DBFailuresOnThread() { return tDBFailures; }

bool AccountsInitDone() { return gAccountsInitDone.load(); }

void SetAccountsConnection(const std::string& connection) {
  if (!gState) return;
  std::lock_guard<std::mutex> guard(gState->CS);
  // Setting the same string again does not ask for another check of the aliases.
  if (connection != gState->AccountsConnection) gAliasesRecheck = true;
  gState->AccountsConnection = connection;
}

std::string AccountsConnection() {
  if (!gState) return std::string();
  std::lock_guard<std::mutex> guard(gState->CS);
  return gState->AccountsConnection;
}

bool AliasesRecheck() { return gAliasesRecheck.load(); }
void SetAliasesRecheck(bool value) { gAliasesRecheck = value; }

bool UpdateDatabaseSchema(const std::string& connection, uint8_t kind) {
  if (connection.empty()) return false;
  try {
    bool prepared = false;
    switch (kind) {
      // On the first accounts call this already upgrades the database named in the settings,
      // through a nested call of this function. The upgrade below then runs for the connection
      // passed in.
      case kSchemaAccounts: prepared = DBInitAccounts(false, true); break;
      case kSchemaAntiSpam: prepared = DBLibraryAvailable(); break;
      case kSchemaDirectoryCache:
        // The directory cache runs its whole update itself, so neither the thread session nor the
        // upgrader below is used for it. Without the hook the result is False.
        return gHooks.UpdateDirectoryCacheDB ? gHooks.UpdateDirectoryCacheDB(connection) : false;
      default: prepared = DBLibraryInit(); break;
    }
    if (!prepared) return false;
    if (!DBThreadSession(true)) return false;
    bool result = false;
    try {
      const TSchemaUpgrader upgrader = gSchemaUpgrader.load();
      // The inner try keeps an exception from skipping the end of the thread session on the next
      // step.
      result = upgrader ? upgrader(connection, kind) : UpgradeDatabaseSchema(connection, kind);
    } catch (const std::exception&) {
    }
    DBThreadSession(false);
    return result;
  } catch (const std::exception&) {
    return false;
  }
}

// Returns the previous upgrader, so the caller can put it back.
TSchemaUpgrader SetSchemaUpgrader(TSchemaUpgrader upgrader) { return gSchemaUpgrader.exchange(upgrader); }

// ---- errors and quoting ----------------------------------------------------------

std::string ReplaceSQLLiterals(const std::string& sql, std::string_view shown) {
  // With shown as ?, the text a='it''s' AND b='x' becomes a=? AND b=?: the doubled quote is
  // stepped over in pairs, and the whole literal gives one replacement.
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    if (sql[i] != '\'') {
      out += sql[i++];
      continue;
    }
    // A literal runs to the next lone quote; a doubled quote stays inside.
    size_t j = i + 1;
    while (j < sql.size()) {
      if (sql[j] == '\'') {
        if (j + 1 < sql.size() && sql[j + 1] == '\'') {
          j += 2;
          continue;
        }
        break;
      }
      ++j;
    }
    // An unclosed literal leaves j at the end of the text, so everything after its opening quote
    // is replaced too and the loop ends.
    out += shown;
    i = j + 1;
  }
  return out;
}

std::string MaskSQLLiterals(const std::string& sql) {
  // The quotes are added back because ReplaceSQLLiterals replaces them along with the literal.
  return ReplaceSQLLiterals(sql, std::string("'") + kMaskedSecret + "'");
}

void LogDBError(const std::string& message, const std::string& sql) {
  // Counting and pausing come before the check for an empty message, so a failure without text
  // still has both effects.
  ++tDBFailures;
  // No further database log copies until the switch is set again; the
  // saved settings keep it (see PauseDBLog).
  if (DBLogEnabledLive()) PauseDBLog();
  if (message.empty()) return;
  // The text must be complete before CS is taken below: MaskSecrets calls AccountsConnection,
  // which locks the same non-recursive mutex.
  std::string text = kDBErrorPrefix + MaskSecrets(message);
  if (!sql.empty()) text += kDBErrorSQL + MaskSQLLiterals(MaskSecrets(sql));
  if (gState) {
    std::lock_guard<std::mutex> guard(gState->CS);
    gState->LastDBError = text;
  }
  WriteLogLine(CurrentLogThreadId(), ltError, kLogSystemSource, text, 1, 1);
}

std::string LastDBError() {
  if (!gState) return std::string();
  std::lock_guard<std::mutex> guard(gState->CS);
  return gState->LastDBError;
}

std::string DBQuoteValue(TDBQuery& query, const std::string& value) {
  std::string v;
  v.reserve(value.size());
  // Zero bytes are dropped, so the literal cannot be cut short where the statement is handled as a
  // C string.
  for (char c : value)
    if (c != '\0') v += c;
  // Backslashes are doubled only for connections whose details report MagicQuotes: a\b is then
  // written as a\\b, while others get it unchanged.
  if (query.Connection && query.Connection->DBDetails.MagicQuotes && v.find('\\') != std::string::npos)
    v = ReplaceFlags(v, "\\", "\\\\", rfReplaceAll);
  // The trim runs inside the quotes, so blanks at either end of a value do not reach the database.
  return "'" + Trim(DoubleSQLQuotes(v)) + "'";
}

// ---- result paging and one-shot statements --------------------------------------

void GetPagingClauses(std::string& limitClause, std::string& topClause, TDBType dbType, int32_t fromRow,
                      int32_t toRow, bool& complete) {
  limitClause.clear();
  topClause.clear();
  complete = false;
  if (toRow <= 0 || fromRow <= 0) return;
  // Rows 21..30 give count 10 and skip 20. That becomes LIMIT 20,10 for MySQL and SQLite, LIMIT 10
  // OFFSET 20 for PostgreSQL and FIRST 10 SKIP 20 for Firebird.
  const int64_t count = static_cast<int64_t>(toRow) - fromRow + 1;
  const int64_t skip = static_cast<int64_t>(fromRow) - 1;
  switch (dbType) {
    case dbtMySQL:
    case dbtSQLite:
      limitClause = FormatAnsi(kLimitClause, {skip, count});
      complete = true;
      break;
    case dbtPostgre:
      // PostgreSQL refuses the comma form.
      limitClause = FormatAnsi(kLimitOffsetClause, {count, skip});
      complete = true;
      break;
    case dbtFireBird:
      topClause = FormatAnsi(kFirstSkipClause, {count, skip});
      complete = true;
      break;
    case dbtOracle:
      break;
    default:
      // TOP cannot skip rows, so it asks for toRow rows rather than count: for 21..30 it is TOP
      // 30, and complete stays False because the caller still has to pass over the first 20.
      topClause = FormatAnsi(kTopClause, {toRow});
      break;
  }
}

bool DBRunStatement(const std::string& connection, const char* sql, bool isQuery) {
  if (!sql) return false;
  // With wantNew set no slot is claimed, so the band has no effect on the choice and the query is
  // freed at the end.
  TDBQuery* query = GetQueryLocked(true, connection, kAccountsBand);
  if (!query) return false;
  bool result = false;
  try {
    query->SQL().Clear();
    query->SQL().Add(sql);
    if (isQuery) {
      query->Open();
      result = !query->Eof();
    } else {
      query->ExecSQL(false, false, true, false);
      result = true;
    }
  } catch (const std::exception&) {
    result = false;
  }
  // Reached after a failed statement too, since the catch above only sets the result; this gives
  // back the accounts lock and frees the query.
  UnlockAndReleaseQuery(query);
  return result;
}

// ---- folders and hooks --------------------------------------------------------------


TDBMainHooks& DBMainHooks() { return gHooks; }

void NoteDBMainHooks() {
  NoteSeam("TDBMainHooks", gHooks.ClearDirectoryCacheConnections && gHooks.UpdateDirectoryCacheDB);
}

// ---- unit start-up -----------------------------------------------------------------

void InitializeDBMainUnit() {
  // The slots are cleared without freeing what they hold, so this belongs before the first
  // GetQuery or after DBCloseAll.
  for (int32_t i = 0; i < kQueryPoolSlots; ++i) {
    gSlots[i] = nullptr;
    gUsed[i] = false;
  }
  if (!gState) gState = new TDBMainState();
}

void FinalizeDBMainUnit() {
  // Ends in TDBLock::FreeAccountsDBLock, which dereferences that unit's guard, so
  // FinalizeDBLockUnit must run after this function.
  DBCloseAll();
  delete gState;
  gState = nullptr;
  // Lets DBInitAccounts do its full work again if the unit is started once more.
  gAccountsInitDone = false;
}

}  // namespace gs
