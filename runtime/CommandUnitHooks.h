// What the runtime core's file, path and access routines need from units
// above or beside it: the mailbox directory cache and the IMAP update queue
// (accounts), the small-files cache, the served domains with their
// configuration, group files and DNS. Each is an interface that its owner
// serves at unit start-up; while none is served the routines skip the step
// (no cache told, no domain served, no name resolved, no group matched).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

struct TDirCacheFileInfo {
  std::string Name;
  int64_t Size = 0;
  bool Replacement = false;
  int64_t PreviousSize = 0;
};

class IDirectoryCache {
public:
  virtual void AddFile(const std::string& path, int64_t size, bool replacement) = 0;
  virtual void DeleteFile(const std::string& path, int64_t size) = 0;
  virtual void DeleteFiles(const std::string& folder, const std::vector<TDirCacheFileInfo>& files) = 0;
  virtual void MoveFile(const std::string& source, const std::string& destination, int64_t newSize,
                        bool replacement, int64_t previousSize) = 0;
  virtual void CopyDirectory(const std::string& source, const std::string& destination, bool recurse,
                             bool move) = 0;
  virtual void DeleteDirectory(const std::string& folder) = 0;
  virtual void AddDirectory(const std::string& folder, uint32_t flags) = 0;
  virtual void DBCacheInit(bool reinitialise) = 0;
  // The IMAP store's update queue rides on the same owner.
  virtual void QueueIMAPUpdate(const std::string& path, bool check) = 0;
  virtual void QueueIMAPUpdateTree(const std::string& folder, bool recurse, bool check) = 0;

protected:
  ~IDirectoryCache() = default;
};

class ISmallFilesCache {
public:
  // False when the file cannot be read.
  virtual bool GetFile(const std::string& fileName, std::string& data) = 0;
  virtual void DropFile(const std::string& path) = 0;
  virtual void DropTree(const std::string& folder) = 0;

protected:
  ~ISmallFilesCache() = default;
};

class IDomainServices {
public:
  virtual bool IsLocalDomain(const std::string& domain) = 0;
  // The first served domain ("" when none).
  virtual std::string PrimaryDomain() = 0;
  // The primary domain's unknown-user action and targets.
  virtual void PrimaryUnknownUser(int32_t& action, std::string& targets) = 0;
  // Whether the value matches an entry of the "[group]" in "groups.dat".
  virtual bool MatchPatternList(const std::string& value, const std::string& group) = 0;
  // The first IPv4 address of the name ("" when it does not resolve).
  virtual std::string ResolveHostIPv4(const std::string& name) = 0;

protected:
  ~IDomainServices() = default;
};

// Serve one (nullptr: none); each gives the one served before. The object
// must live until it is replaced.
IDirectoryCache* SetDirectoryCache(IDirectoryCache* cache);
ISmallFilesCache* SetSmallFilesCache(ISmallFilesCache* cache);
IDomainServices* SetDomainServices(IDomainServices* services);
IDirectoryCache* DirectoryCache();
ISmallFilesCache* SmallFilesCache();
IDomainServices* DomainServices();

// Process-wide folders (ending in "/") and the node's identifier, kept in the
// settings snapshot (Components/Lib/ServerSettings.h).
std::string ConfigPath();
void SetConfigPath(const std::string& path);
std::string ArchivePath();
void SetArchivePath(const std::string& path);
std::string ServerID();
void SetServerID(const std::string& id);
// The installation folder unless another was set.
std::string InstallPath();
void SetInstallPath(const std::string& path);
std::string SpamPath();
void SetSpamPath(const std::string& path);
// A node that only mirrors another server runs no backups of its own.
bool SlaveMode();
void SetSlaveMode(bool value);

// Where the runtime core reports a failure; the central log writer takes it
// over when it starts. Default: LogError.
using TRuntimeLogHook = bool (*)(const std::string& text);
TRuntimeLogHook SetRuntimeErrorLog(TRuntimeLogHook hook);
bool RuntimeErrorLog(const std::string& text);

}  // namespace gs
