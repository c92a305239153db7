// TDBQueryCache: the pool of open queries and the unpooled queries made for
// one-off work; TSessionPidProcessor: the session ids of a pool's connections.
#include <chrono>

#include "Components/Lib/ErrorLogUnit.h"
#include "db/DBInterface.h"

namespace gs {

namespace {

// Replaces a constructor capacity below 1: 0 or -5 gives 30, while 1 stays 1.
constexpr int32_t kDefaultCapacity = 30;
constexpr const char* kGetQueryLine = "GetQuery(%s),";
// GetQuery must pass its five values in this order; the last is the query's address, 0 when none
// was made.
constexpr const char* kFoundLine = "Found = %d (available =%d, Used=%d, Free Capacity=%d, Result=%u)";
constexpr const char* kReloadNeededLine = "Reload Needed";
constexpr const char* kGetQueryFinishedLine = "GetQuery - Finished ( result= %d)";
constexpr const char* kCloseQueryLine = "CloseQuery(%d),";
constexpr const char* kOpeningLine = "Opening Connection";
constexpr const char* kOpenErrorLine = "Error opening connection (%s)";
constexpr const char* kWithoutCacheLine = "GetQueryWithoutCache(%s),";
constexpr const char* kWithoutCacheFinishedLine = "GetQueryWithoutCache - Finished ( result= %d),";
constexpr const char* kCloseWithoutCacheLine = "CloseQueryWithoutCache(%d),";

bool DebugLevel3() { return GetDebugLogLevel() == 3; }

// The identity number of a query in log lines: its address.
int64_t Identity(const TDBQuery* query) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(query)); }

// Steady time does not jump when the system clock is set, so the ages compared with kKeepMs stay
// right.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- TSessionPidProcessor ------------------------------------------------------

void TSessionPidProcessor::AddPid(intptr_t pid) {
  std::lock_guard<std::mutex> guard(FCS);
  // Creates the entry or reuses an old one. Clearing Deleted makes a session number that the
  // server hands out again count as live.
  TPidInfo& info = FPidHash[pid];
  info.Pid = pid;
  info.Deleted = 0;
  // Sweeping on each call would walk the whole map, so after a reset to 0 the next kPurgeAfter + 1
  // calls only count and the one after them sweeps.
  if (FRequestCount <= kPurgeAfter) {
    ++FRequestCount;
    return;
  }
  const int64_t now = MonotonicMs();
  for (auto it = FPidHash.begin(); it != FPidHash.end();) {
    if (it->second.Deleted != 0 && now - it->second.Deleted > kKeepMs)
      it = FPidHash.erase(it);
    else
      ++it;
  }
  FRequestCount = 0;
}

// Marks the session instead of erasing it, so HasPid still recognises it for kKeepMs after its
// connection has gone. An unknown pid is ignored.
void TSessionPidProcessor::RemovePid(intptr_t pid) {
  if (pid == 0) return;
  std::lock_guard<std::mutex> guard(FCS);
  const auto it = FPidHash.find(pid);
  // A session removed before keeps its first removal time.
  if (it != FPidHash.end() && it->second.Deleted == 0) it->second.Deleted = MonotonicMs();
}

bool TSessionPidProcessor::HasPid(intptr_t pid) {
  std::lock_guard<std::mutex> guard(FCS);
  const auto it = FPidHash.find(pid);
  if (it == FPidHash.end()) return false;
  // Deleted == 0 means a live session. One whose time has run out is erased right here, without
  // waiting for the sweep in AddPid.
  if (it->second.Deleted == 0 || MonotonicMs() - it->second.Deleted < kKeepMs) return true;
  FPidHash.erase(it);
  return false;
}

// Includes removed sessions that neither the sweep nor HasPid has erased yet.
int32_t TSessionPidProcessor::Count() {
  std::lock_guard<std::mutex> guard(FCS);
  return static_cast<int32_t>(FPidHash.size());
}

// ---- TDBQueryCache -------------------------------------------------------------

TDBQueryCache::TDBQueryCache(int32_t capacity, const std::string& basePath, TSessionPidProcessor* pidProcessor)
    : FCapacity(capacity < 1 ? kDefaultCapacity : capacity), BasePath(basePath), FPidProcessor(pidProcessor) {}

TDBQueryCache::~TDBQueryCache() { CloseConnections(); }

// The connection is configured but not opened; EnsureConnected does that. The unique_ptrs free
// both objects if a step raises. Afterwards the query holds its connection as a plain pointer that
// its destructor does not delete, so it has to be released through FreeQuery.
TDBQuery* TDBQueryCache::NewQuery(const std::string& basePath, const std::string& conn) {
  auto connection = std::make_unique<TDBConnection>(basePath, dbtDefault);
  connection->SetConnectionString(conn);
  auto query = std::make_unique<TDBQuery>();
  query->Connection = connection.release();
  return query.release();
}

// Sets the caller's pointer to null only on success; after an exception it keeps its value, so
// callers that must not reuse it clear it themselves.
void TDBQueryCache::FreeQuery(TDBQuery*& query, TSessionPidProcessor* pidProcessor) {
  if (!query) return;
  try {
    if (TDBConnection* connection = query->Connection) {
      // The session id is asked for first, because it comes from the driver query that is reset
      // next.
      if (pidProcessor) pidProcessor->RemovePid(query->GetSessionPid());
      // The driver query goes before its connection: it hands its statement
      // back to the connection as it closes.
      query->QueryInstance.reset();
      connection->Close();
      query->Connection = nullptr;
      delete connection;
    }
    delete query;
    query = nullptr;
  } catch (const std::exception&) {
    // Left allocated, as a failed free leaves it: nothing better is known.
  }
}

// GetSessionPid raises unless the connection's driver is dbdPostgre, and with a pidProcessor such
// a raise counts as a failed connect here.
bool TDBQueryCache::EnsureConnected(TDBQuery& query, const std::string& conn, TSessionPidProcessor* pidProcessor) {
  if (query.Connection->Connected()) return true;
  try {
    if (DebugLevel3()) LogDebug(kOpeningLine);
    // Opening starts a new session, so the id known until now is retired first; RemovePid ignores
    // 0.
    if (pidProcessor) pidProcessor->RemovePid(query.GetSessionPid());
    query.Connection->Open(true);
    query.DoAfterConnect();
    if (pidProcessor) pidProcessor->AddPid(query.GetSessionPid());
    return true;
  } catch (const std::exception& e) {
    // A driver may quote what it was given; the password stays out of the log.
    LogError(MaskConnectionSecrets(e.what(), conn));
    if (DebugLevel3()) LogDebug(FormatAnsi(kOpenErrorLine, {MaskConnectionString(conn)}));
    return false;
  }
}

// Pass lock as false only while already holding CS: std::mutex is not recursive. A full set
// refuses the query, which is then not tracked: with capacity 30, the 31st query held at once
// still works for its caller, but CloseQuery frees it instead of pooling it.
bool TDBQueryCache::AddUsed(TDBQuery* query, bool lock) {
  std::unique_lock<std::mutex> guard(CS, std::defer_lock);
  if (lock) guard.lock();
  if (static_cast<int32_t>(Used.size()) >= FCapacity) return false;
  Used.insert(query);
  return true;
}

bool TDBQueryCache::IsUsed(TDBQuery* query, bool lock) {
  std::unique_lock<std::mutex> guard(CS, std::defer_lock);
  if (lock) guard.lock();
  return Used.count(query) != 0;
}

bool TDBQueryCache::RemoveUsed(TDBQuery* query, bool lock) {
  std::unique_lock<std::mutex> guard(CS, std::defer_lock);
  if (lock) guard.lock();
  return Used.erase(query) != 0;
}

int32_t TDBQueryCache::AvailableCount() {
  std::lock_guard<std::mutex> guard(CS);
  return static_cast<int32_t>(Available.size());
}

int32_t TDBQueryCache::UsedCount() {
  std::lock_guard<std::mutex> guard(CS);
  return static_cast<int32_t>(Used.size());
}

TDBQuery* TDBQueryCache::GetQuery(const std::string& conn) {
  if (conn.empty()) return nullptr;
  const bool debug = DebugLevel3();
  if (debug) LogDebug(FormatAnsi(kGetQueryLine, {MaskConnectionString(conn)}));
  TDBQuery* result = nullptr;
  bool found = false;
  int32_t availableCount = 0, usedCount = 0;
  try {
    std::lock_guard<std::mutex> guard(CS);
    // Both counts are taken before the query moves: with capacity 30, 2 idle and 5 in use, the
    // debug line shows 2, 5 and 25 free.
    availableCount = static_cast<int32_t>(Available.size());
    usedCount = static_cast<int32_t>(Used.size());
    if (Available.empty()) {
      result = NewQuery(BasePath, conn);
    } else {
      // Taken from the front and returned to the back, so idle connections are used in turn.
      result = Available.front();
      Available.pop_front();
      found = true;
    }
    AddUsed(result, false);
  } catch (const std::exception&) {
  }
  if (debug)
    LogDebug(FormatAnsi(kFoundLine, {static_cast<int32_t>(found), availableCount, usedCount, FCapacity - usedCount,
                                     Identity(result)}));
  if (!result) return nullptr;
  // From here on CS is taken only briefly inside the helpers, so a slow connect does not block
  // other threads using the pool.
  if (found) {
    try {
      if (result->Connection->ReloadNeeded(conn)) {
        if (debug) LogDebug(kReloadNeededLine);
        // Must come before FreeQuery: Invalidate and CloseConnections follow the pointers in Used,
        // which may not point to a freed query.
        RemoveUsed(result, true);
        FreeQuery(result, FPidProcessor);
        result = NewQuery(BasePath, conn);
        AddUsed(result, true);
      }
    } catch (const std::exception&) {
    }
  }
  // A reload that failed half-way leaves nothing to hand out.
  if (result && !EnsureConnected(*result, conn, FPidProcessor)) {
    RemoveUsed(result, true);
    FreeQuery(result, FPidProcessor);
    // FreeQuery may have left the pointer set, and a query that failed to connect must not reach
    // the caller.
    result = nullptr;
  }
  if (debug) LogDebug(FormatAnsi(kGetQueryFinishedLine, {Identity(result)}));
  return result;
}

// Close each query from GetQuery once. It returns to the pool if it is still in Used and not
// invalidated; otherwise it is freed.
void TDBQueryCache::CloseQuery(TDBQuery*& query) {
  if (!query) return;
  if (DebugLevel3()) LogDebug(FormatAnsi(kCloseQueryLine, {Identity(query)}));
  try {
    query->Close();
  } catch (const std::exception&) {
    // The next GetQuery that takes it sees a changed text and replaces it.
    try {
      // A query outside Used is freed below anyway, so only a tracked one needs its text emptied.
      if (IsUsed(query, true)) query->Connection->SetConnectionString("");
    } catch (const std::exception&) {
    }
  }
  bool toFree = false;
  {
    std::lock_guard<std::mutex> guard(CS);
    // RemoveUsed runs first, so an invalidated query leaves Used too. Doing this and the return to
    // Available under one lock keeps Invalidate from missing a query that is between the two
    // lists.
    toFree = !RemoveUsed(query, false) || query->Invalidated;
    if (!toFree) Available.push_back(query);
  }
  // Done after CS is released, so closing the connection does not hold up other threads.
  if (toFree) FreeQuery(query, FPidProcessor);
  // Cleared even when the query was pooled, since another thread may already have taken it.
  query = nullptr;
}

void TDBQueryCache::Invalidate(const std::string& properConnStr) {
  std::lock_guard<std::mutex> guard(CS);
  // Runs backwards so that erasing shifts only entries already checked: of 3, erasing index 1
  // moves the old index 2 down, which was visited first.
  for (size_t i = Available.size(); i-- > 0;) {
    TDBQuery* query = Available[i];
    if (query->Connection && query->Connection->UsesConnectionText(properConnStr)) continue;
    Available.erase(Available.begin() + static_cast<ptrdiff_t>(i));
    FreeQuery(query, FPidProcessor);
  }
  // Queries in use belong to their callers and cannot be freed here; CloseQuery frees those whose
  // Invalidated is set.
  for (TDBQuery* query : Used)
    if (!query->Connection || !query->Connection->UsesConnectionText(properConnStr)) query->Invalidate();
}

void TDBQueryCache::CloseConnections() {
  std::lock_guard<std::mutex> guard(CS);
  // Every query is freed and both lists end empty whatever one close raises.
  for (TDBQuery* query : Available) {
    try {
      query->Close();
    } catch (const std::exception&) {
    }
    FreeQuery(query, FPidProcessor);
  }
  // FreeQuery nulls only the loop's copy, so the list holds stale addresses until this point.
  Available.clear();
  for (TDBQuery* query : Used) {
    try {
      query->Close();
    } catch (const std::exception&) {
    }
    // Without a processor these sessions are not marked as removed, unlike those of the idle
    // queries above.
    FreeQuery(query, nullptr);
  }
  Used.clear();
}

// The query never enters Used, takes no capacity and has no session id recorded. The caller owns
// it and ends it with CloseQueryWithoutCache.
TDBQuery* TDBQueryCache::GetQueryWithoutCache(const std::string& basePath, const std::string& conn) {
  const bool debug = DebugLevel3();
  if (debug) LogDebug(FormatAnsi(kWithoutCacheLine, {MaskConnectionString(conn)}));
  TDBQuery* query = nullptr;
  try {
    query = NewQuery(basePath, conn);
  } catch (const std::exception& e) {
    LogError(MaskConnectionSecrets(e.what(), conn));
  }
  if (query && !EnsureConnected(*query, conn, nullptr)) FreeQuery(query, nullptr);
  if (debug) LogDebug(FormatAnsi(kWithoutCacheFinishedLine, {Identity(query)}));
  return query;
}

// The pointer comes by value, so the caller's own copy stays set and must not be used again. Null
// frees nothing.
void TDBQueryCache::CloseQueryWithoutCache(TDBQuery* query) {
  if (DebugLevel3()) LogDebug(FormatAnsi(kCloseWithoutCacheLine, {Identity(query)}));
  FreeQuery(query, nullptr);
}

}  // namespace gs
