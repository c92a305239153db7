#include "runtime/CommandUnitHooks.h"

#include <atomic>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "runtime/ExternalNotificationUnit.h"

namespace gs {

namespace {

constinit std::atomic<IDirectoryCache*> gDirectoryCache{nullptr};
constinit std::atomic<ISmallFilesCache*> gSmallFilesCache{nullptr};
constinit std::atomic<IDomainServices*> gDomainServices{nullptr};
constinit std::atomic<TRuntimeLogHook> gErrorLog{nullptr};

std::mutex gStringsLock;
constinit std::string* gConfigPath = nullptr;
constinit std::string* gArchivePath = nullptr;
constinit std::string* gServerID = nullptr;
constinit std::string* gInstallPath = nullptr;
constinit std::string* gSpamPath = nullptr;
constinit std::atomic<bool> gSlaveMode{false};

std::string Read(std::string* const& slot) {
  std::lock_guard<std::mutex> guard(gStringsLock);
  return slot ? *slot : std::string();
}

void Write(std::string*& slot, const std::string& value) {
  std::lock_guard<std::mutex> guard(gStringsLock);
  if (!slot) slot = new std::string;
  *slot = value;
}

void Free(std::string*& slot) {
  delete slot;
  slot = nullptr;
}

}  // namespace

IDirectoryCache* SetDirectoryCache(IDirectoryCache* cache) { return gDirectoryCache.exchange(cache); }
ISmallFilesCache* SetSmallFilesCache(ISmallFilesCache* cache) { return gSmallFilesCache.exchange(cache); }
IDomainServices* SetDomainServices(IDomainServices* services) { return gDomainServices.exchange(services); }
IDirectoryCache* DirectoryCache() { return gDirectoryCache.load(); }
ISmallFilesCache* SmallFilesCache() { return gSmallFilesCache.load(); }
IDomainServices* DomainServices() { return gDomainServices.load(); }

std::string ConfigPath() { return Read(gConfigPath); }
void SetConfigPath(const std::string& path) { Write(gConfigPath, path); }
std::string ArchivePath() { return Read(gArchivePath); }
void SetArchivePath(const std::string& path) { Write(gArchivePath, path); }
std::string ServerID() { return Read(gServerID); }
void SetServerID(const std::string& id) { Write(gServerID, id); }
std::string InstallPath() {
  {
    std::lock_guard<std::mutex> guard(gStringsLock);
    if (gInstallPath) return *gInstallPath;
  }
  return InstallationFolder();
}
void SetInstallPath(const std::string& path) { Write(gInstallPath, path); }
std::string SpamPath() { return Read(gSpamPath); }
void SetSpamPath(const std::string& path) { Write(gSpamPath, path); }
bool SlaveMode() { return gSlaveMode.load(); }
void SetSlaveMode(bool value) { gSlaveMode.store(value); }

void ReleaseRuntimeStrings() {
  std::lock_guard<std::mutex> guard(gStringsLock);
  Free(gConfigPath);
  Free(gArchivePath);
  Free(gServerID);
  Free(gInstallPath);
  Free(gSpamPath);
}

TRuntimeLogHook SetRuntimeErrorLog(TRuntimeLogHook hook) { return gErrorLog.exchange(hook); }

bool RuntimeErrorLog(const std::string& text) {
  const TRuntimeLogHook hook = gErrorLog.load();
  return hook ? hook(text) : LogError(text);
}

}  // namespace gs
