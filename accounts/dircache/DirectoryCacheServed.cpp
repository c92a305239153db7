// What the directory cache serves to the units below it: the runtime core's
// file helpers report their file and folder changes here, and the domain
// disk quota reads a domain folder's total here.
#include "accounts/dircache/DirectoryCacheServed.h"

#include "accounts/DomainCallsLayer.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

// The runtime core's file helpers (CommandUnitFiles) tell the cache through
// this. The IMAP update queue rides on the same seam; its owner, the IMAP
// store, serves it once it exists, so until then nothing is queued.
class TDirCacheFileChanges final : public IDirectoryCache {
public:
  explicit TDirCacheFileChanges(TDirectoryCache& cache) : FCache(cache) {}

  void AddFile(const std::string& path, int64_t size, bool replacement) override {
    FCache.AddFile(path, size, replacement);
  }
  void DeleteFile(const std::string& path, int64_t size) override { FCache.DeleteFile(path, size); }
  void DeleteFiles(const std::string& folder, const std::vector<TDirCacheFileInfo>& files) override {
    FCache.DeleteFiles(folder, files);
  }
  void MoveFile(const std::string& source, const std::string& destination, int64_t newSize, bool replacement,
                int64_t previousSize) override {
    FCache.MoveFile(source, destination, newSize, replacement, previousSize);
  }
  void CopyDirectory(const std::string& source, const std::string& destination, bool recurse, bool move) override {
    FCache.CopyDirectory(source, destination, recurse, move);
  }
  void DeleteDirectory(const std::string& folder) override { FCache.DeleteDirectory(folder); }
  void AddDirectory(const std::string& folder, uint32_t flags) override {
    FCache.AddDirectory(folder, static_cast<int32_t>(flags));
  }
  void DBCacheInit(bool reinitialise) override { FCache.DBCacheInit(reinitialise); }
  void QueueIMAPUpdate(const std::string&, bool) override {}
  void QueueIMAPUpdateTree(const std::string&, bool, bool) override {}

private:
  TDirectoryCache& FCache;
};

// The domain unit's outside calls with the folder size answered by the
// cache; every other call goes to whatever was served before (the unit's
// defaults when nothing was).
class TDirCacheDomainCalls final : public TDomainCallsLayer {
public:
  explicit TDirCacheDomainCalls(TDirectoryCache& cache) : FCache(cache) {}

  bool FolderSize(const std::string& folder, int64_t& bytes) override {
    int64_t count = 0;
    return FCache.GetDirectoryStats(folder, bytes, count, false);
  }

private:
  TDirectoryCache& FCache;
};

struct TServed {
  std::unique_ptr<TDirCacheFileChanges> FileChanges;
  IDirectoryCache* PreviousFileChanges = nullptr;
  std::unique_ptr<TDirCacheDomainCalls> DomainCalls;
};

TServed* gServed = nullptr;

}  // namespace

void ServeDirectoryCache(TDirectoryCache& cache) {
  if (gServed) return;
  gServed = new TServed;
  gServed->FileChanges = std::make_unique<TDirCacheFileChanges>(cache);
  gServed->PreviousFileChanges = SetDirectoryCache(gServed->FileChanges.get());
  gServed->DomainCalls = std::make_unique<TDirCacheDomainCalls>(cache);
  gServed->DomainCalls->Install();
}

void WithdrawDirectoryCache() {
  if (!gServed) return;
  // Put back what was served before, unless someone has served another
  // since (then that one stays).
  IDirectoryCache* current = SetDirectoryCache(gServed->PreviousFileChanges);
  if (current != gServed->FileChanges.get()) SetDirectoryCache(current);
  gServed->DomainCalls->Remove();
  delete gServed;
  gServed = nullptr;
}

}  // namespace gs
