// What the directory cache serves to the units below it: the runtime core's
// file helpers report their file and folder changes here, and the domain
// disk quota reads a domain folder's total here.
#include "accounts/dircache/DirectoryCacheServed.h"

#include "accounts/DomainUnitCore.h"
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
class TDirCacheDomainCalls final : public IDomainCalls {
public:
  TDirCacheDomainCalls(TDirectoryCache& cache, IDomainCalls* previous) : FCache(cache), FPrevious(previous) {}
  IDomainCalls* Previous() const { return FPrevious; }

  bool FolderSize(const std::string& folder, int64_t& bytes) override {
    int64_t count = 0;
    return FCache.GetDirectoryStats(folder, bytes, count, false);
  }

  bool CallControlCommand(const std::string& name, const std::string& argument, std::string& reply) override {
    return FPrevious ? FPrevious->CallControlCommand(name, argument, reply)
                     : IDomainCalls::CallControlCommand(name, argument, reply);
  }
  void RemoteInvalidate(const std::string& fileName) override {
    FPrevious ? FPrevious->RemoteInvalidate(fileName) : IDomainCalls::RemoteInvalidate(fileName);
  }
  void DomainChanged(const std::string& domain, int32_t oldStamp) override {
    FPrevious ? FPrevious->DomainChanged(domain, oldStamp) : IDomainCalls::DomainChanged(domain, oldStamp);
  }
  bool CachedDomainConfig(const std::string& domain, TDomainConfig& config) override {
    return FPrevious ? FPrevious->CachedDomainConfig(domain, config) : IDomainCalls::CachedDomainConfig(domain, config);
  }
  bool FindAccount(const std::string& address, TUserSetting& account, std::string& domain) override {
    return FPrevious ? FPrevious->FindAccount(address, account, domain)
                     : IDomainCalls::FindAccount(address, account, domain);
  }
  bool LookupAccount(const std::string& address, TUserSetting& account, std::string& domain) override {
    return FPrevious ? FPrevious->LookupAccount(address, account, domain)
                     : IDomainCalls::LookupAccount(address, account, domain);
  }
  bool SaveNewAccount(const std::string& domain, TUserSetting& account, const std::string& author) override {
    return FPrevious ? FPrevious->SaveNewAccount(domain, account, author)
                     : IDomainCalls::SaveNewAccount(domain, account, author);
  }
  bool SaveAccountByAddress(const std::string& address, TUserSetting& account, const std::string& author) override {
    return FPrevious ? FPrevious->SaveAccountByAddress(address, account, author)
                     : IDomainCalls::SaveAccountByAddress(address, account, author);
  }
  std::string CalendarDefinition(const std::string& name) override {
    return FPrevious ? FPrevious->CalendarDefinition(name) : IDomainCalls::CalendarDefinition(name);
  }
  bool SplitPersonName(const std::string& name, const std::string& fallback, std::string& first,
                       std::string& last) override {
    return FPrevious ? FPrevious->SplitPersonName(name, fallback, first, last)
                     : IDomainCalls::SplitPersonName(name, fallback, first, last);
  }

private:
  TDirectoryCache& FCache;
  IDomainCalls* FPrevious;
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
  // SetDomainCalls gives nullptr when the defaults were in force.
  IDomainCalls* previous = SetDomainCalls(nullptr);
  gServed->DomainCalls = std::make_unique<TDirCacheDomainCalls>(cache, previous);
  SetDomainCalls(gServed->DomainCalls.get());
}

void WithdrawDirectoryCache() {
  if (!gServed) return;
  // Put back what was served before, unless someone has served another
  // since (then that one stays).
  IDirectoryCache* current = SetDirectoryCache(gServed->PreviousFileChanges);
  if (current != gServed->FileChanges.get()) SetDirectoryCache(current);
  IDomainCalls* calls = SetDomainCalls(gServed->DomainCalls->Previous());
  if (calls != gServed->DomainCalls.get()) SetDomainCalls(calls);
  delete gServed;
  gServed = nullptr;
}

}  // namespace gs
