// The write cache of the directory cache and the requests between the
// processes that feed it.
#include "accounts/dircache/DirectoryCacheWriteCache.h"

#include <map>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "net/FastServiceClient.h"
#include "platform/ServiceControl.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

// Deltas are added to the stored value, so pending updates can be written in any order; the
// parentheses keep a negative delta one operand, as in ownsize+(-300).
constexpr const char* kOwnUpdate =
    "UPDATE DirectoryCache SET ownsize=ownsize+(%s),owncount=owncount+(%s) WHERE root_id=%s ";
constexpr const char* kChildUpdate =
    "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) WHERE root_id=%s AND ";
constexpr const char* kRootUpdate =
    "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) where (root_id=%s) ";
constexpr const char* kSearchPathColumn = "search_path";
constexpr const char* kUpdateTrace = "UpdateWriteCache(%d,%d,%d,%s,%d)";
constexpr const char* kFlushTrace = "FlushWriteCache()";
constexpr const char* kFlushing = "Flushing WriteCache to db";
constexpr const char* kRequestDropped = "Directory cache: malformed write-cache request dropped: %s";
// A key longer than this is no folder path of ours.
constexpr size_t kMaxKeyLength = 64 * 1024;
constexpr uint32_t kFlushWaitMs = 500;

bool TraceOn() { return DirCacheSettings().DirectoryCacheLogMode == 4; }

std::string UpdateText(int64_t size, int64_t count, int32_t rootId, const std::string& key, bool own) {
  return FormatAnsi(kUpdateTrace, {size, count, rootId, key, own ? 1 : 0});
}

// "<root>;<path>" into its parts.
void SplitKey(const std::string& key, int32_t& rootId, std::string& path) {
  const size_t semicolon = key.find(';');
  rootId = AnsiToInt(key.substr(0, semicolon));
  path = semicolon == std::string::npos ? std::string() : key.substr(semicolon + 1);
}

// The items of an ancestor list: each ends with "&", none after the last.
std::vector<std::string> SplitAncestors(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  // The list &a&b& gives an empty item, a and b; the empty item stands for the root folder. Text
  // after the last & is dropped.
  for (size_t amp = list.find('&'); amp != std::string::npos; amp = list.find('&', start)) {
    items.push_back(list.substr(start, amp - start));
    start = amp + 1;
  }
  return items;
}

// Accepts 1, 2 and 11 upwards, so 0 and 3 to 10 are refused.
bool ValidRootId(int32_t rootId) {
  return rootId == kMailRootId || rootId == kArchiveRootId || rootId > kLastReservedRootId;
}

}  // namespace

// ---- TWriteCache -------------------------------------------------------------------------------

void TWriteCache::AddItem(int64_t size, int64_t count, int32_t rootId, const std::string& key, bool own) {
  std::lock_guard<std::mutex> guard(CS);
  // Deltas under the same root and key add up in one entry: +500 bytes and 1 file, then -500 and
  // -1, leave a zero entry that GetSQLLists skips.
  TWriteCacheItem& item = (own ? OwnUpdates : CHildUpdates)[std::to_string(rootId) + ";" + key];
  item.Size += size;
  item.Count += count;
}

bool TWriteCache::IsEmpty() {
  std::lock_guard<std::mutex> guard(CS);
  return OwnUpdates.empty() && CHildUpdates.empty();
}

// Drains the cache into statements: listA for the folders' own counters, listB for their
// ancestors, listC for the root folders' rows. CS is held throughout, so a delta arriving
// meanwhile waits and goes into the next flush; afterwards only the lists hold the drained ones.
void TWriteCache::GetSQLLists(TDBType dbType, std::vector<TDBQueryBuilder>& listA, std::vector<TDBQueryBuilder>& listB,
                              std::vector<TDBQueryBuilder>& listC) {
  std::map<int32_t, TWriteCacheItem> rootTotals;
  std::lock_guard<std::mutex> guard(CS);
  for (const auto& [key, item] : OwnUpdates) {
    if (item.Size == 0 && item.Count == 0) continue;
    int32_t rootId = 0;
    std::string path;
    SplitKey(key, rootId, path);
    TDBQueryBuilder builder;
    builder.Append(kOwnUpdate, {item.Size, item.Count, rootId});
    builder.AppendStringCondition("AND ", kSearchPathColumn, EncodeDBPath(path));
    listA.push_back(std::move(builder));
  }
  OwnUpdates.clear();
  const bool orForm = dbType == dbtOracle;
  for (const auto& [key, item] : CHildUpdates) {
    if (item.Size == 0 && item.Count == 0) continue;
    int32_t rootId = 0;
    std::string list;
    SplitKey(key, rootId, list);
    TWriteCacheItem& total = rootTotals[rootId];
    TDBQueryBuilder builder;
    builder.Append(kChildUpdate, {item.Size, item.Count, rootId});
    // One pair of parentheses around every term, so the root condition
    // covers them all.
    builder.Append(orForm ? "(" : "search_path in (");
    bool any = false;
    // A delta of 500 bytes for an empty item, a and b makes one statement that updates a and b,
    // and adds 500 to the root's total.
    for (const std::string& ancestor : SplitAncestors(list)) {
      if (ancestor.empty()) {
        // The root folder's row is counted once per root, in list C.
        total.Size += item.Size;
        total.Count += item.Count;
        continue;
      }
      if (any) builder.Append(orForm ? " OR " : ",");
      // Decoded only after the split, so an encoded & inside a folder name does not end an item.
      builder.Append(orForm ? "(search_path = %s)" : "%s", {EncodeDBPath(URLDecode(ancestor))});
      any = true;
    }
    builder.Append(")");
    // With the root folder as the only ancestor the parentheses stay empty, so the statement is
    // dropped; its delta is already in total.
    if (any) listB.push_back(std::move(builder));
  }
  CHildUpdates.clear();
  // Deltas from several keys meet in one total: 500 and -200 under root 1 become one update by
  // 300.
  for (const auto& [rootId, total] : rootTotals) {
    if (total.Size == 0 && total.Count == 0) continue;
    TDBQueryBuilder builder;
    builder.Append(kRootUpdate, {total.Size, total.Count, rootId});
    builder.AppendStringCondition(" AND ", kSearchPathColumn, "");
    listC.push_back(std::move(builder));
  }
}

// ---- TWriteCacheWrapper ---------------------------------------------------------------------------

TWriteCacheWrapper::TWriteCacheWrapper(TDirectoryCache& owner)
    : FOwner(owner),
      LastWriteCacheProcessed(DirCacheNowMs()),
      FForwarder([](std::unique_ptr<TRequest> request, bool awaitResponse) {
        TMultiComClient* client = MultiComClient();
        if (!client) return;
        const std::string id = client->SendRequest(std::move(request), stControl, "", !awaitResponse);
        if (!awaitResponse || id.empty()) return;
        std::unique_ptr<TResponse> response;
        client->WaitForResponse(id, stControl, "", response, kFlushWaitMs);
      }),
      FIsControl([] { return CurrentServiceType() == stControl; }),
      FControlReachable([] { return ServiceSocketListens(IPCPipeName(stControl)); }) {}

// The control process writes itself. Others probe whether it listens and keep the answer for
// kControlRecheckMs, so that a burst of deltas does not probe each time; FReachCheckedAt 0 forces
// the first probe.
bool TWriteCacheWrapper::WritesItself() {
  if (IsControlProcess()) return true;
  bool reachable;
  {
    std::lock_guard<std::mutex> guard(ReachCS);
    const int64_t now = DirCacheNowMs();
    if (FReachCheckedAt == 0 || now - FReachCheckedAt >= kControlRecheckMs) {
      FReachable = FControlReachable();
      FReachCheckedAt = now;
    }
    reachable = FReachable;
  }
  // exchange returns the old flag, so an outage is logged once however many threads meet it; the
  // next line rearms it when the control process is reachable again.
  if (!reachable && !FToldUnreachable.exchange(true)) DirectoryCacheLog(kWritingItself, 1);
  if (reachable) FToldUnreachable.store(false);
  return !reachable;
}

void TWriteCacheWrapper::AddItem(int64_t sizeDelta, int64_t countDelta, int32_t rootId, const std::string& key,
                                 bool own, bool localOnly) {
  // localOnly keeps a delta received from another process here instead of sending it out again.
  if (!localOnly && !WritesItself()) {
    FForwarder(std::make_unique<TDirCacheUpdateWriteCacheServerRequest>(sizeDelta, countDelta, rootId, key, own),
               false);
    if (TraceOn()) DirectoryCacheLog(">>> " + UpdateText(sizeDelta, countDelta, rootId, key, own), 4);
    return;
  }
  std::lock_guard<std::mutex> guard(CS);
  if (!WriteCache) WriteCache = std::make_unique<TWriteCache>();
  WriteCache->AddItem(sizeDelta, countDelta, rootId, key, own);
}

// The pointer is used after the lock is released, so the cache must stay in place once made;
// TWriteCache guards its contents with a lock of its own.
TWriteCache* TWriteCacheWrapper::GetWriteCache() {
  std::lock_guard<std::mutex> guard(CS);
  return WriteCache.get();
}

bool TWriteCacheWrapper::UpdateWriteCache(int64_t Size, int64_t Count, int32_t RootId, const std::string& Key,
                                          bool Own) {
  const std::string text = UpdateText(Size, Count, RootId, Key, Own);
  if (TraceOn()) DirectoryCacheLog("<<< " + text, 4);
  // A delta from another process names a root we number and, for the
  // ancestors, a list that ends with its separator; anything else would
  // only make statements that match no row.
  if (!ValidRootId(RootId) || Key.size() > kMaxKeyLength || (!Own && (Key.empty() || Key.back() != '&'))) {
    LogError(FormatAnsi(kRequestDropped, {text}));
    return false;
  }
  AddItem(Size, Count, RootId, Key, Own, true);
  return true;
}

bool TWriteCacheWrapper::FlushWriteCache() { return Flush(true, true); }

void TWriteCacheWrapper::ProcessWriteCache(bool force, bool fromPipe) { Flush(force, fromPipe); }

void TWriteCacheWrapper::FlushAll() { Flush(true, false, true); }

// Returns false when there is no database or, outside the control process, no cache was made; true
// also covers not due, empty and no query.
bool TWriteCacheWrapper::Flush(bool force, bool fromPipe, bool all) {
  if (fromPipe && TraceOn()) DirectoryCacheLog(std::string("<<< ") + kFlushTrace, 4);
  // Held to the end, so that two flushes do not write at the same time.
  std::lock_guard<std::mutex> whole(WC_CS);
  if (fromPipe) FOwner.DBCacheInit(false);
  // Whatever a process holds it writes: the control process's cache, or the
  // deltas kept while no control process answered.
  TWriteCache* cache = GetWriteCache();
  if (!FOwner.DBInitialized() || (!IsControlProcess() && !cache)) return false;
  if (!cache) return true;
  bool due = false;
  {
    std::lock_guard<std::mutex> guard(TimeCS);
    const int64_t now = DirCacheNowMs();
    // force selects another interval but does not lift it; only all does. The time moves on even
    // when the cache is empty.
    if (all || now - LastWriteCacheProcessed > (force ? kWriteCacheForcedIntervalMs : kWriteCacheIntervalMs)) {
      LastWriteCacheProcessed = now;
      due = !cache->IsEmpty();
    }
  }
  if (!due) return true;
  if (TraceOn()) DirectoryCacheLog(kFlushing, 4);
  TDBQuery* query = FOwner.GetQuery();
  // Tested before GetSQLLists empties the cache, so without a query the deltas stay for a later
  // flush.
  if (!query) return true;
  std::vector<TDBQueryBuilder> lists[3];
  cache->GetSQLLists(query->Connection->DBType, lists[0], lists[1], lists[2]);
  for (const std::vector<TDBQueryBuilder>& list : lists) {
    if (list.empty()) continue;
    // One transaction per list; when the settings forbid it or it cannot begin, the statements run
    // without one.
    const bool transaction = !DirCacheSettings().DirectoryCacheNoTransactions && FOwner.BeginDBTransaction(*query);
    // Caught here so that a failing list still lets the later lists run and the query be closed.
    try {
      FOwner.ExecuteSQLList(list, *query, true);
    } catch (const std::exception& e) {
      TDirectoryCache::LogSQLException(e.what(), "");
    }
    if (transaction) FOwner.CommitDBTransaction(*query);
  }
  FOwner.CloseQuery(query);
  return true;
}

void TWriteCacheWrapper::FlushWriteCacheInControl() {
  // The control process flushes its own cache without a round trip to itself;
  // a process that writes itself flushes what it kept.
  if (WritesItself()) {
    Flush(true, false);
    return;
  }
  // Deltas kept while the control process was away lie in this process, where the request sent
  // below does not reach them.
  if (GetWriteCache()) Flush(true, false);
  // With true the default forwarder waits for the answer, up to kFlushWaitMs.
  FForwarder(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), true);
  if (TraceOn()) DirectoryCacheLog(std::string(">>> ") + kFlushTrace, 4);
}

}  // namespace gs
