#include "runtime/CommandUnitHooks.h"

#include <atomic>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/ServerSettings.h"
#include "runtime/ExternalNotificationUnit.h"

namespace gs {

namespace {

constinit std::atomic<IDirectoryCache*> gDirectoryCache{nullptr};
constinit std::atomic<ISmallFilesCache*> gSmallFilesCache{nullptr};
constinit std::atomic<IDomainServices*> gDomainServices{nullptr};
constinit std::atomic<TRuntimeLogHook> gErrorLog{nullptr};

}  // namespace

IDirectoryCache* SetDirectoryCache(IDirectoryCache* cache) { return ServeSeam(gDirectoryCache, cache, "SetDirectoryCache"); }
ISmallFilesCache* SetSmallFilesCache(ISmallFilesCache* cache) {
  return ServeSeam(gSmallFilesCache, cache, "SetSmallFilesCache");
}
IDomainServices* SetDomainServices(IDomainServices* services) {
  return ServeSeam(gDomainServices, services, "SetDomainServices");
}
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

bool RuntimeErrorLog(const std::string& text) {
  const TRuntimeLogHook hook = gErrorLog.load();
  return hook ? hook(text) : LogError(text);
}

}  // namespace gs
