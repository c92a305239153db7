// What the runtime core's file, path and access routines need from units
// above or beside it: the mailbox directory cache and the IMAP update queue
// (accounts), the small-files cache, the served domains with their
// configuration, group files and DNS. Each is an interface that its owner
// serves at unit start-up; while none is served the routines skip the step
// (no cache told, no domain served, no name resolved, no group matched).
// Also the interfaces of the server identity, the settings save and the
// backup, and the product's name and version: the runtime core's parts that
// share them all build on this one.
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

// ---- what the server identity, the settings save and the backup need ------------
// Served by the subsystems above the runtime core at their start-up; while
// none is served the step is skipped.

// What these helpers hand to services above the runtime core; served by
// their owners at unit start-up. While none is served nothing is sent.
class IServiceRequests {
public:
  // Hands a named command with its request text to the control service;
  // True when it was carried out.
  virtual bool CallControlCommand(const std::string& command, const std::string& request) = 0;
  // The groupware calendar folder (ending in a delimiter), computed on
  // first use by its owner.
  virtual std::string CalendarPath() = 0;
  // Posts a message to a service (type 2: the control service); True when sent.
  virtual bool NotifyService(int serviceType, uint32_t message, intptr_t wParam, intptr_t lParam) = 0;

protected:
  ~IServiceRequests() = default;
};
IServiceRequests* SetServiceRequests(IServiceRequests* requests);
IServiceRequests* ServiceRequests();

// What the settings save needs from the settings record's owner (the
// database access subsystem), served at its unit start-up.
class ISettingsStore {
public:
  // Whether the settings were loaded (never saved before that).
  virtual bool ConfigLoaded() = 0;
  // The file image of the given record (nullptr: the live settings) of size
  // bytes, version and domain count stamped, scrambled; the record itself is
  // left unchanged.
  virtual std::string SettingsImage(const void* record, int32_t size) = 0;
  // The served domains as stored (count x 96 bytes); False when there is no list.
  virtual bool DomainsImage(std::string& data) = 0;
  // Adds one to the count of antivirus updates in the live settings.
  virtual void IncrementAVUpdateCounter() = 0;
  // Records a configuration change by who ("" action: "updated").
  virtual void LogConfigChange(const std::string& who, const std::string& action) = 0;

protected:
  ~ISettingsStore() = default;
};
ISettingsStore* SetSettingsStore(ISettingsStore* store);
ISettingsStore* SettingsStore();

// What a backup needs from the subsystems above the runtime core (the
// databases, the groupware service, the primary domain, mail sending).
class IBackupServices {
public:
  // The accounts database prepared (schema brought up to date); False when
  // it cannot be reached.
  virtual bool InitAccountsDatabase() = 0;
  virtual bool DBLibraryAvailable() = 0;
  // Copies the tables of one schema kind from source to target, the progress
  // written to logFile. The backup does not look at the outcome.
  virtual bool CopySchemaDatabase(int kind, const std::string& source, const std::string& target,
                                  const std::string& logFile) = 0;
  virtual bool MigrateDirectoryCache(const std::string& source, const std::string& target,
                                     const std::string& logFile) = 0;
  // The groupware side: its calendar core started, and one command to the
  // groupware service ("" when it did not answer).
  virtual void InitCalendarCore() = 0;
  virtual std::string CallGroupWareCommand(const std::string& command, const std::vector<std::string>& params) = 0;
  // The administrator address of the primary domain ("" when none).
  virtual std::string PrimaryDomainAdminEmail() = 0;
  // The groupware attachments folder ("" when there is none).
  virtual std::string CalendarAttachmentsPath() = 0;
  // Sends an e-mail with the empty envelope sender; True when handed on.
  virtual bool SendComposedMessage(const std::string& from, const std::string& to, const std::string& subject,
                                   const std::string& body) = 0;

protected:
  ~IBackupServices() = default;
};
// Serve one (nullptr: none); gives the one served before.
IBackupServices* SetBackupServices(IBackupServices* services);
IBackupServices* BackupServices();

// ---- the product's name and version, set by the hosting process -------------------

// Product name, version and build date.
void SetProductBanner(const std::string& banner);
std::string ProductBanner();
// The version number and build date (at most 21 characters).
void SetProductVersion(const std::string& version);
std::string ProductVersion();
// Frees the two texts above (the server identity's release).
void ReleaseProductIdentity();

}  // namespace gs
