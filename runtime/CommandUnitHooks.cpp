/*
 * Keeps the process-wide slots through which the runtime core reaches services owned elsewhere,
 * with the product's two identity texts. A service slot is an atomic pointer that starts null; its
 * setter swaps it and hands back the previous one, so an owner can restore it later. Folders, the
 * server identifier and the slave flag have no storage here: they are read from the settings
 * snapshot and changed through ChangeServerSettings. The product texts live on the heap behind one
 * mutex, from their first set until ReleaseProductIdentity.
 */
#include "runtime/CommandUnitHooks.h"

#include <atomic>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "runtime/ExternalNotificationUnit.h"

namespace gs {

namespace {

// The atomics cover only the pointers. Load a slot once and test that copy for null, since a
// second getter call may see a different value.
constinit std::atomic<IDirectoryCache*> gDirectoryCache{nullptr};
constinit std::atomic<ISmallFilesCache*> gSmallFilesCache{nullptr};
constinit std::atomic<IDomainServices*> gDomainServices{nullptr};
constinit std::atomic<TRuntimeLogHook> gErrorLog{nullptr};
constinit std::atomic<IServiceRequests*> gServiceRequests{nullptr};
constinit std::atomic<ISettingsStore*> gSettingsStore{nullptr};
constinit std::atomic<IBackupServices*> gBackupServices{nullptr};

std::mutex gProductLock;
// Constant-initialised raw pointers run no constructor or destructor at process start or exit, so
// setting a text is possible even during static initialisation.
constinit std::string* gProductBanner = nullptr;
constinit std::string* gProductVersion = nullptr;

}  // namespace

IDirectoryCache* SetDirectoryCache(IDirectoryCache* cache) { return gDirectoryCache.exchange(cache); }
ISmallFilesCache* SetSmallFilesCache(ISmallFilesCache* cache) { return gSmallFilesCache.exchange(cache); }
IDomainServices* SetDomainServices(IDomainServices* services) { return gDomainServices.exchange(services); }
IDirectoryCache* DirectoryCache() { return gDirectoryCache.load(); }
ISmallFilesCache* SmallFilesCache() { return gSmallFilesCache.load(); }
IDomainServices* DomainServices() { return gDomainServices.load(); }

std::string ConfigPath() { return ServerSettings().ConfigPath; }
void SetConfigPath(const std::string& path) {
  ChangeServerSettings([&](TServerSettings& s) { s.ConfigPath = path; });
}
std::string ArchivePath() { return ServerSettings().ArchivePath; }
void SetArchivePath(const std::string& path) {
  ChangeServerSettings([&](TServerSettings& s) { s.ArchivePath = path; });
}
std::string ServerID() { return ServerSettings().ServerID; }
void SetServerID(const std::string& id) {
  ChangeServerSettings([&](TServerSettings& s) { s.ServerID = id; });
}
// An empty setting selects InstallationFolder() at each call, so SetInstallPath("") brings the
// default back.
std::string InstallPath() {
  const std::string& path = ServerSettings().InstallPath;
  return path.empty() ? InstallationFolder() : path;
}
void SetInstallPath(const std::string& path) {
  ChangeServerSettings([&](TServerSettings& s) { s.InstallPath = path; });
}
std::string SpamPath() { return ServerSettings().SpamPath; }
void SetSpamPath(const std::string& path) {
  ChangeServerSettings([&](TServerSettings& s) { s.SpamPath = path; });
}
bool SlaveMode() { return ServerSettings().SlaveMode; }
void SetSlaveMode(bool value) {
  ChangeServerSettings([&](TServerSettings& s) { s.SlaveMode = value; });
}

TRuntimeLogHook SetRuntimeErrorLog(TRuntimeLogHook hook) { return gErrorLog.exchange(hook); }

// The hook is read once, so a concurrent SetRuntimeErrorLog(nullptr) cannot turn it null between
// the test and the call.
bool RuntimeErrorLog(const std::string& text) {
  const TRuntimeLogHook hook = gErrorLog.load();
  return hook ? hook(text) : LogError(text);
}

IServiceRequests* SetServiceRequests(IServiceRequests* requests) { return gServiceRequests.exchange(requests); }
IServiceRequests* ServiceRequests() { return gServiceRequests.load(); }
ISettingsStore* SetSettingsStore(ISettingsStore* store) { return gSettingsStore.exchange(store); }
ISettingsStore* SettingsStore() { return gSettingsStore.load(); }
IBackupServices* SetBackupServices(IBackupServices* services) { return gBackupServices.exchange(services); }
IBackupServices* BackupServices() { return gBackupServices.load(); }

// Keeps the first 255 bytes: a 300-byte banner loses its last 45, a shorter one stays whole.
void SetProductBanner(const std::string& banner) {
  std::lock_guard<std::mutex> guard(gProductLock);
  if (!gProductBanner) gProductBanner = new std::string;
  *gProductBanner = banner.substr(0, 255);
}

// Returns a copy made under the lock, because a later set or release changes or frees the stored
// string.
std::string ProductBanner() {
  std::lock_guard<std::mutex> guard(gProductLock);
  return gProductBanner ? *gProductBanner : std::string();
}

void SetProductVersion(const std::string& version) {
  std::lock_guard<std::mutex> guard(gProductLock);
  if (!gProductVersion) gProductVersion = new std::string;
  *gProductVersion = version.substr(0, 21);
}

std::string ProductVersion() {
  std::lock_guard<std::mutex> guard(gProductLock);
  return gProductVersion ? *gProductVersion : std::string();
}

void ReleaseProductIdentity() {
  std::lock_guard<std::mutex> guard(gProductLock);
  // Goes through the addresses of the globals so that they become null themselves. Repeated calls
  // are then harmless, the getters give "" and a later set allocates again.
  for (std::string** slot : {&gProductBanner, &gProductVersion}) {
    delete *slot;
    *slot = nullptr;
  }
}

}  // namespace gs
