// The write cache of the directory cache: file-level counter deltas summed
// per folder and per ancestor list, written to the database by the control
// process as three lists of UPDATE statements. Other processes forward each
// delta to the control process and may ask it to flush before they read
// totals.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/dircache/DirectoryCacheCore.h"
#include "net/FastServiceCommunication.h"

namespace gs {

struct TWriteCacheItem {
  int64_t Size = 0;
  int64_t Count = 0;
};

// The summed deltas; keys are "<root id>;<key text>".
class TWriteCache {
public:
  void AddItem(int64_t size, int64_t count, int32_t rootId, const std::string& key, bool own);
  bool IsEmpty();
  // A: own counters per folder; B: children totals of every ancestor list
  // (the root folder left out); C: the children totals of each root folder.
  // Empties the cache.
  void GetSQLLists(TDBType dbType, std::vector<TDBQueryBuilder>& listA, std::vector<TDBQueryBuilder>& listB,
                   std::vector<TDBQueryBuilder>& listC);

private:
  std::mutex CS;
  // Ordered: the statements go out sorted by key, so concurrent flushes of
  // several databases lock rows in one order.
  std::map<std::string, TWriteCacheItem> OwnUpdates, CHildUpdates;
};

// The write cache of one TDirectoryCache. In the control process it keeps
// the deltas and flushes them; elsewhere it forwards them.
class TWriteCacheWrapper : public IDirCacheDeltaSink, public IDirCacheWriteCache {
public:
  // Hands a request to the control process; the default sends it through
  // the process's inter-service client. awaitResponse: wait up to 500 ms.
  using TForwarder = std::function<void(std::unique_ptr<TRequest> request, bool awaitResponse)>;

  explicit TWriteCacheWrapper(TDirectoryCache& owner);

  void AddItem(int64_t sizeDelta, int64_t countDelta, int32_t rootId, const std::string& key, bool own,
               bool localOnly) override;
  void ProcessWriteCache(bool force, bool fromPipe) override;
  void FlushAll() override;
  // Requests of other processes (control process only).
  bool UpdateWriteCache(int64_t Size, int64_t Count, int32_t RootId, const std::string& Key, bool Own) override;
  bool FlushWriteCache() override;

  // True when it flushed or had nothing due; False outside the control
  // process or while the database level is closed. all: due whatever the
  // interval.
  bool Flush(bool force, bool fromPipe, bool all = false);
  // Asks the control process to flush now (from any process).
  void FlushWriteCacheInControl() override;
  // Nil until the first local delta.
  TWriteCache* GetWriteCache();

  void SetForwarder(TForwarder forwarder) { FForwarder = std::move(forwarder); }
  // The process that keeps the cache; the default asks the service type.
  void SetControlTest(std::function<bool()> isControl) { FIsControl = std::move(isControl); }
  bool IsControlProcess() const { return FIsControl(); }

private:
  TDirectoryCache& FOwner;
  std::mutex CS;
  std::unique_ptr<TWriteCache> WriteCache;
  // Held for a whole flush, so flushes never overlap.
  std::mutex WC_CS;
  std::mutex TimeCS;
  int64_t LastWriteCacheProcessed;
  TForwarder FForwarder;
  std::function<bool()> FIsControl;
};

// Without a due change a flush waits this long since the last one; a forced
// one this long.
inline constexpr int64_t kWriteCacheIntervalMs = 60 * 1000;
inline constexpr int64_t kWriteCacheForcedIntervalMs = 1000;

}  // namespace gs
