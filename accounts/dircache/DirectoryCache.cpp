/*
 * Runs the process's one directory cache: it keeps the settings snapshots, turns full paths into a
 * root id plus a relative folder and back, lends out database queries and does the periodic work.
 * InitializeDirectoryCache builds the state and then publishes the cache through hooks and served
 * pointers; FinalizeDirectoryCache withdraws these before it destroys the cache. Between the two,
 * Instance gives the cache, and outside them null. AnalyzeFolder and ComposeFolder share one
 * notation, a base path with backslashes and a separate directory name, relative to the normalised
 * roots.
 */
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheWriteCache.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "accounts/dircache/DirectoryCacheScan.h"
#include "accounts/dircache/DirectoryCacheServed.h"
#include "net/FastServiceClient.h"
#include "db/DBMainUnit.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

struct TDirCacheUnitState {
  std::mutex SettingsLock;
  // Every snapshot served stays until the unit ends, so that readers take
  // the current one with a single atomic load: a snapshot comes with each
  // reading of the settings, a few in a process's life.
  std::vector<std::unique_ptr<const TDirCacheSettings>> Served;
  std::unique_ptr<TDirectoryCache> Cache;
  // In the control process: the inter-service server through which the
  // other processes' write-cache requests arrive.
  std::unique_ptr<TMultiComServer> Server;
  // DirCacheNowMs of the last rescan check of the periodic work (0: none).
  std::atomic<int64_t> LastWaveCheck{0};
};

// Set and cleared without a lock, so start-up and shutdown must run while no other thread uses the
// cache.
TDirCacheUnitState* gState = nullptr;
std::atomic<const TDirCacheSettings*> gSettings{nullptr};

const TDirCacheSettings& DefaultSettings() {
  static const TDirCacheSettings* const defaults = new TDirCacheSettings;
  return *defaults;
}

// An empty path stays empty, so that HasRootPrefix refuses a root that is not configured.
std::string NormalizedRoot(const std::string& path) { return path.empty() ? path : NormalizeCachePath(path); }

// Whether path begins with root, ASCII case ignored (path may equal root).
// Eight bytes a step.
bool HasRootPrefix(std::string_view path, std::string_view root) {
  using dircachebytes::LoadWord;
  // An empty root would skip the loop and match any path. The length test keeps the loop from
  // reading past the end of path.
  if (root.empty() || path.size() < root.size()) return false;
  for (size_t i = 0; i < root.size(); i += 8) {
    // The last step takes only what is left of the root: 19 bytes are compared as 8, 8 and 3, so
    // bytes of path after the root have no influence.
    const size_t n = std::min<size_t>(8, root.size() - i);
    if (LowerAsciiWord(LoadWord(path.data() + i, n, i)) != LowerAsciiWord(LoadWord(root.data() + i, n, i)))
      return false;
  }
  return true;
}

void ClearCacheConnections() {
  if (TDirectoryCache* cache = TDirectoryCache::Instance()) cache->ClearConnections();
}

// The account caches read the journal through the process's one cache.
bool ReadAccountJournal(const std::string& domain, int32_t oldStamp, int32_t newStamp,
                        std::vector<TAccountChangeInfo>& rows) {
  TDirectoryCache* cache = TDirectoryCache::Instance();
  return cache && cache->GetAccountCacheJournal(domain, oldStamp, newStamp, rows);
}

}  // namespace

// ---- settings --------------------------------------------------------------------------

TDirCacheSettings DirCacheSettingsFromServer() {
  const TMailServer& record = MailServer();
  TDirCacheSettings s;
  s.MailRoot = record.Get(TMailServer::MailPath);
  s.ArchiveEnabled = record.Get(TMailServer::ArchiveEnabled);
  s.ArchivePath = ArchivePath();
  s.DirectoryCacheConnectionString = record.Get(TMailServer::DirectoryCacheDBConnection);
  s.DBPoolSize = record.Get(TMailServer::DBPoolSize);
  s.DirectoryCacheLogMode = record.Get(TMailServer::DirectoryCacheLogMode);
  s.DirectoryCacheAlwaysLock = record.Get(TMailServer::DirectoryCacheAlwaysLock);
  s.DirectoryCacheNoTransactions = record.Get(TMailServer::DirectoryCacheNoTransactions);
  s.DirectoryCacheWaveSafeCount = record.Get(TMailServer::DirectoryCacheWaveSafeCount);
  s.DirectoryCacheWaveSleep = record.Get(TMailServer::DirectoryCacheWaveSleep);
  s.DirectoryCacheWavesStopped = record.Get(TMailServer::DirectoryCacheWavesStopped);
  // A schedule without rules is never due: no image.
  const TSchedule schedule = record.Get(TMailServer::DirectoryCacheWaveSchedule);
  if (schedule.Get(TSchedule::Count) > 0) s.DirectoryCacheWaveSchedule = std::string(schedule.Bytes());
  s.SlaveServerMode = SlaveMode();
  return s;
}

// The acquire pairs with the release in SetDirCacheSettings, so a reader that sees a new pointer
// also sees its complete content. The reference lasts until FinalizeDirectoryCache. Code that
// needs several fields to agree should take it once, as FindRoot does, since each call may give a
// newer snapshot.
const TDirCacheSettings& DirCacheSettings() {
  const TDirCacheSettings* current = gSettings.load(std::memory_order_acquire);
  return current ? *current : DefaultSettings();
}

void SetDirCacheSettings(TDirCacheSettings settings) {
  if (!gState) return;
  settings.MailRoot = NormalizedRoot(settings.MailRoot);
  settings.ArchivePath = NormalizedRoot(settings.ArchivePath);
  std::lock_guard<std::mutex> guard(gState->SettingsLock);
  // Stored before it is published. A growing vector moves only the unique_ptrs, so references
  // already handed out stay valid.
  gState->Served.push_back(std::make_unique<const TDirCacheSettings>(std::move(settings)));
  gSettings.store(gState->Served.back().get(), std::memory_order_release);
}

void DirectoryCacheLog(const std::string& text, uint8_t level) {
  WriteLogLine(CurrentLogThreadId(), ltDirectoryCache, program_invocation_short_name, text, level, kLogFlagAllLines);
}

// ---- the object ---------------------------------------------------------------------------

TDirectoryCache::TDirectoryCache()
    : LastFailuresProcessed(DirCacheNowMs()), FMemoryCache(std::make_unique<TMemoryCache>()) {}

TDirectoryCache::~TDirectoryCache() = default;

TDirectoryCache* TDirectoryCache::Instance() { return gState ? gState->Cache.get() : nullptr; }

void TDirectoryCache::SetWriteCache(std::unique_ptr<IDirCacheDeltaSink> writeCache) {
  FWriteCache = std::move(writeCache);
}

// ---- path rules ------------------------------------------------------------------------------

bool TDirectoryCache::FindRoot(std::string_view normalisedPath, int32_t& rootId, size_t& rootLength) {
  // The first match wins, in the order mail root, archive, external directories. rootLength is the
  // length of the normalised root and can be cut from normalisedPath, because ignoring ASCII case
  // changes no length.
  rootId = kNoRootId;
  rootLength = 0;
  const TDirCacheSettings& settings = DirCacheSettings();
  if (HasRootPrefix(normalisedPath, settings.MailRoot)) {
    rootId = kMailRootId;
    rootLength = settings.MailRoot.size();
    return true;
  }
  if (settings.ArchiveEnabled && HasRootPrefix(normalisedPath, settings.ArchivePath)) {
    rootId = kArchiveRootId;
    rootLength = settings.ArchivePath.size();
    return true;
  }
  TExternalDirectories* external = ExternalDirectories();
  if (!external) return false;
  const TExternalDirArray& entries = external->GetLockedData();
  for (const TExternalDirEntry& entry : entries) {
    const std::string root = NormalizedRoot(entry.Path);
    if (HasRootPrefix(normalisedPath, root)) {
      rootId = entry.Id;
      rootLength = root.size();
      // Leaves the loop and not the method, because UnlockData must still run.
      break;
    }
  }
  external->UnlockData();
  return rootLength > 0;
}

// The reverse of FindRoot, with an empty string for an unknown id. The archive's id is resolved
// even while the archive is switched off, when FindRoot no longer matches it.
std::string TDirectoryCache::RootPath(int32_t rootId) {
  const TDirCacheSettings& settings = DirCacheSettings();
  if (rootId == kMailRootId) return settings.MailRoot;
  if (rootId == kArchiveRootId) return settings.ArchivePath;
  std::string path;
  if (TExternalDirectories* external = ExternalDirectories()) {
    for (const TExternalDirEntry& entry : external->GetLockedData()) {
      if (entry.Id == rootId) {
        path = NormalizedRoot(entry.Path);
        break;
      }
    }
    external->UnlockData();
  }
  return path;
}

bool TDirectoryCache::AnalyzeFolder(const std::string& fullPath, std::string& basePath, int32_t& rootId,
                                    std::string& dirName) {
  basePath.clear();
  dirName.clear();
  rootId = kNoRootId;
  const std::string path = NormalizeCachePath(fullPath);
  size_t rootLength = 0;
  int32_t id = kNoRootId;
  if (!FindRoot(path, id, rootLength)) return false;
  const std::string_view rel = std::string_view(path).substr(rootLength);
  dirName = std::string(LastPathName(rel));
  // The extra 1 is the slash that ends a normalised folder: from "example.com/user/" (17 bytes)
  // with dirName "user", the first 12 bytes, "example.com/", remain. A folder directly below the
  // root gets an empty base path. For the root itself rel is empty and the subtraction would wrap
  // around, so it is skipped.
  if (!rel.empty()) basePath = std::string(rel.substr(0, rel.size() - dirName.size() - 1));
  for (char& c : basePath)
    if (c == '/') c = '\\';
  rootId = id;
  return true;
}

std::string TDirectoryCache::ComposeFolder(const std::string& basePath, int32_t rootId, const std::string& dirName) {
  std::string out = RootPath(rootId);
  // Conversion starts behind the root and ends before dirName, so backslashes of their own
  // survive. Root "/mail/", base path "example.com\" and name "user" give
  // "/mail/example.com/user".
  const size_t start = out.size();
  out += basePath;
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\\') out[i] = '/';
  out += dirName;
  return out;
}

int32_t TDirectoryCache::GetDepth(const std::string& basePath) {
  int32_t depth = 0;
  for (char c : basePath) depth += c == '\\';
  return depth;
}

// ---- queries ---------------------------------------------------------------------------------

TDBQueryCache* TDirectoryCache::QueryCache() {
  std::lock_guard<TCriticalSection> guard(CS);
  // Made on first use and sized once, at half of the DBPoolSize of that moment, so 10 gives 5; a
  // later change of the settings does not resize it.
  if (!FQueryCache) FQueryCache = std::make_unique<TDBQueryCache>(DirCacheSettings().DBPoolSize / 2, InstallPath());
  return FQueryCache.get();
}

// A failure is logged and becomes null, so callers test the result instead of catching. A query
// that was obtained goes back through CloseQuery, which accepts null.
TDBQuery* TDirectoryCache::GetQuery() {
  try {
    return QueryCache()->GetQuery(DirCacheSettings().DirectoryCacheConnectionString);
  } catch (const std::exception& e) {
    LogSQLException(e.what(), "");
    return nullptr;
  }
}

void TDirectoryCache::CloseQuery(TDBQuery*& query) {
  if (!query) return;
  try {
    QueryCache()->CloseQuery(query);
  } catch (const std::exception& e) {
    LogSQLException(e.what(), "");
  }
}

void TDirectoryCache::ClearConnections() {
  std::lock_guard<TCriticalSection> guard(CS);
  if (FQueryCache) FQueryCache->CloseConnections();
}

void TDirectoryCache::InvalidateQueryCache() {
  std::lock_guard<TCriticalSection> guard(CS);
  if (FQueryCache) FQueryCache->Invalidate(DirCacheSettings().DirectoryCacheConnectionString);
}

// ---- unit --------------------------------------------------------------------------------------

void DirectoryCachePeriodicWork() {
  TDirectoryCache* cache = TDirectoryCache::Instance();
  IDirCacheDeltaSink* sink = cache ? cache->WriteCache() : nullptr;
  // Goes on only where the sink reports that it writes itself. A cache that is not null also
  // proves that gState, read further down, is set.
  if (!sink || !sink->WritesItself()) return;
  if (DirCacheSettings().DirectoryCacheConnectionString.empty() && !cache->DBInitialized()) return;
  if (!cache->DBCacheInit(false)) return;
  cache->ProcessFailedSQL(nullptr, false);
  sink->ProcessWriteCache(false, false);
  const int64_t now = DirCacheNowMs();
  const int64_t last = gState->LastWaveCheck.load();
  // The zero start value lets the first call check at once. The time is stored before the check
  // runs, so the interval counts from its start.
  if (last != 0 && now - last < kWaveCheckIntervalMs) return;
  gState->LastWaveCheck.store(now);
  if (IDirCacheWaves* waves = cache->Waves()) waves->CheckDiskCache();
}

void InitializeDirectoryCache() {
  // The order below matters: SetDirCacheSettings does nothing without the state, and the cache
  // gets its write cache and waves before ServeDirectoryCache and the journal hooks let others
  // reach it. The server comes last because it lets in requests of other processes.
  if (gState) return;
  gState = new TDirCacheUnitState;
  SetDirCacheSettings(DirCacheSettingsFromServer());
  gState->Cache = std::make_unique<TDirectoryCache>();
  auto writeCache = std::make_unique<TWriteCacheWrapper>(*gState->Cache);
  SetDirCacheWriteCache(writeCache.get());
  gState->Cache->SetWriteCache(std::move(writeCache));
  gState->Cache->SetWaves(std::make_unique<TDiskCacheWaves>(*gState->Cache));
  DBMainHooks().ClearDirectoryCacheConnections = ClearCacheConnections;
  DBMainHooks().UpdateDirectoryCacheDB = TDirectoryCache::UpdateDB;
  NoteDBMainHooks();
  ServeDirectoryCache(*gState->Cache);
  SetAccountJournalReader(ReadAccountJournal);
  SetAccountCacheJournal(gState->Cache.get());
  if (CurrentServiceType() == stControl) gState->Server = std::make_unique<TMultiComServer>(stControl, kIPCWorkers);
}

void FinalizeDirectoryCache() {
  if (!gState) return;
  // No request of another process reaches the cache once it goes.
  gState->Server.reset();
  SetAccountCacheJournal(nullptr);
  SetAccountJournalReader(nullptr);
  WithdrawDirectoryCache();
  DBMainHooks().ClearDirectoryCacheConnections = nullptr;
  DBMainHooks().UpdateDirectoryCacheDB = nullptr;
  NoteDBMainHooks();
  SetDirCacheWriteCache(nullptr);
  // The hooks and served pointers are withdrawn by now, so they no longer lead to the cache that
  // is destroyed here.
  gState->Cache.reset();
  // Must precede the delete, which frees the snapshots in Served; from here on DirCacheSettings
  // gives the defaults.
  gSettings.store(nullptr, std::memory_order_release);
  delete gState;
  gState = nullptr;
}

}  // namespace gs
