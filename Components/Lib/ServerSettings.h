// The server's settings as every subsystem reads them: one snapshot, read in
// one step (ServerSettings().MailPath). The layer that loads the settings
// publishes it as a whole: the settings record's owner (db/StructureUnit)
// fills it from the record, the hosting process adds what it knows of itself
// (its service type, its folders). A published snapshot never changes; a
// change publishes a new one. Snapshots replaced stay readable until the
// unit's finalisation, so a reference from ServerSettings() stays valid while
// its holder works with it. Until anything is published every field holds
// the settings record's default.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace gs {

// The numeric and Boolean settings of the log writer and fast logger
// (Booleans as 0 or 1), by TLogSetting.
#define GS_LOG_SETTINGS(X)                                                                                       \
  X(SMTPLogMode) X(POP3LogMode) X(IMAPLogMode) X(ControlLogMode) X(AVLogMode) X(IMLogMode) X(GWLogMode)         \
  X(FTPLogMode) X(ASLogMode) X(SIPLogMode) X(MaintenanceLogMode) X(QueueLogEnabled) X(SMSLogMode)               \
  X(SyncPushLogMode) X(APILogEnabled) X(DNSLogEnabled) X(RovletLogMode) X(PerformanceLogLevel) X(SQLLogLevel)   \
  X(ADSyncLogMode) X(KerberosLogMode) X(MeetingLogMode) X(DirectoryCacheLogMode) X(ISAPILogMode) X(AuthLogMode) \
  X(SOCKSLogMode) X(CiscoSyncLogMode) X(MaxLogSizeKB) X(LogBufferSize) X(LogTimeFormat) X(MaxLogLineLength)     \
  X(FileLogOff) X(FastLoggerEnabled) X(DBLogEnabled) X(DebugOutputLog) X(SyslogEnabled)
#define GS_LOG_SETTING_ENUM(name) ls##name,
enum TLogSetting : uint8_t { GS_LOG_SETTINGS(GS_LOG_SETTING_ENUM) kLogSettingCount };
#undef GS_LOG_SETTING_ENUM

#define GS_LOG_TEXTS(X) X(LogPath) X(TempPath) X(DBLogConnection) X(SyslogServers)
#define GS_LOG_TEXT_ENUM(name) lx##name,
enum TLogText : uint8_t { GS_LOG_TEXTS(GS_LOG_TEXT_ENUM) kLogTextCount };
#undef GS_LOG_TEXT_ENUM

// What the system backup reads.
#define GS_BACKUP_TEXTS(X)                                                                                     \
  X(BackupDestination) X(ArchiveBackupDestination) X(BackupExtraFolders) X(CalendarDataPath)                  \
  X(AccountsDBConnection) X(AccountsBackupConnection) X(AntispamDBConnection) X(AntispamBackupConnection)     \
  X(DirectoryCacheDBConnection) X(DirectoryCacheBackupConnection) X(GroupwareDBConnection)                    \
  X(GroupwareBackupConnection) X(GroupwareAdminUser) X(GroupwareAdminPassword)
#define GS_BACKUP_NUMBERS(X)                                                                                   \
  X(ArchiveBackupDays) X(AccountStorage) X(BackupMail) X(BackupIMAPStore) X(BackupMaxFileSizeMB)              \
  X(BackupMailLimit) X(BackupLogs) X(BackupGroupwareAttachments) X(BackupAntispamDB) X(BackupAccountsDB)      \
  X(BackupGroupwareDB) X(BackupDirectoryCacheDB)
// AccountStorage: where the accounts live (2: the accounts database).
inline constexpr uint8_t kAccountStorageDatabase = 2;
struct TBackupSettings {
#define GS_BACKUP_TEXT_FIELD(name) std::string name;
#define GS_BACKUP_NUMBER_FIELD(name) int32_t name = 0;
  GS_BACKUP_TEXTS(GS_BACKUP_TEXT_FIELD)
  GS_BACKUP_NUMBERS(GS_BACKUP_NUMBER_FIELD)
#undef GS_BACKUP_TEXT_FIELD
#undef GS_BACKUP_NUMBER_FIELD
};

// `stNone` of the server's service types (runtime/ServiceUnit.h): no service
// set yet; service types run from 0 to kSettingsServiceTypes - 1.
inline constexpr uint8_t kServiceTypeNone = 26;
inline constexpr size_t kSettingsServiceTypes = 33;
// Services with a start mode: types 0 to 4.
inline constexpr size_t kStartModeServices = 5;

// A service type's IP access list and its mode (1 only listed addresses
// allowed, 0 listed addresses refused).
struct TServiceAccess {
  std::string List;
  uint8_t Mode = 0;
};

struct TServerSettings {
  // ---- the process
  uint8_t CurrentServiceType = kServiceTypeNone;
  // Folders, each ending in a delimiter ("" when not set). InstallPath ""
  // stands for the installation folder (runtime's InstallPath()).
  std::string ConfigPath;
  std::string SecondFolderPath;
  std::string InstallPath;
  std::string ArchivePath;
  std::string SpamPath;
  // The node's identifier; a node that only mirrors another runs no backups.
  std::string ServerID;
  bool SlaveMode = false;
  // Non-zero: the small-files cache tells the other services of a changed file.
  int64_t CrossProcessInvalidation = 0;

  // ---- the settings record
  std::string MailPath;
  std::string TempPath;
  // Above 0 turns on performance timing; at 5 or more (with timing on) the
  // numbered locks are timed.
  int32_t PerformanceLogLevel = 0;
  int32_t LockDiagnosticsLevel = 0;
  bool KasperskyEnabled = false;
  bool KasperskyNoHost = false;
  // Start mode of service type 0 to 4: 0 automatic, 1 manual, 2 disabled.
  std::array<uint8_t, kStartModeServices> ServiceStartModes{};
  // 0 and 1: the path builders write "/" (0 would ask for "\", which is no
  // delimiter here); other values leave paths as they are.
  uint8_t PathStyle = 0;
  bool ArchiveEnabled = false;
  bool ServerIDAfterCounter = false;
  int32_t POPBeforeSMTPMinutes = 0;
  bool DomainShieldEnabled = false;
  bool InvalidAddressFallback = false;
  // By service type; types without a list have an empty one and mode 0.
  std::array<TServiceAccess, kSettingsServiceTypes> ServiceAccess;
  std::array<int32_t, kLogSettingCount> Log{};
  std::array<std::string, kLogTextCount> LogTexts;
  // The server's own identity and web ports.
  std::string ServerName = "localhost";
  // A mailbox name or a full address.
  std::string ServerSender;
  std::string ServerSenderName;
  uint16_t HTTPPort = 0;
  uint16_t HTTPSPort = 0;
  // The host name setting with its extra part (may hold ";"-separated names).
  std::string ServerHostSetting;
  // The address sockets bind to ("" when not configured).
  std::string BindIPAddress;
  std::string ActiveSyncDBConnection;
  TBackupSettings Backup;
};

namespace detail {
extern std::atomic<const TServerSettings*> gPublishedSettings;
const TServerSettings& DefaultServerSettings();
}  // namespace detail

// The current snapshot. Inline: the numbered locks read it on every entry.
inline const TServerSettings& ServerSettings() {
  const TServerSettings* published = detail::gPublishedSettings.load(std::memory_order_acquire);
  return published ? *published : detail::DefaultServerSettings();
}

// Publishes a copy of the current snapshot with the change applied. Changes
// from several threads apply one after the other.
void ChangeServerSettings(const std::function<void(TServerSettings&)>& change);
// Publishes these settings as they are.
void PublishServerSettings(const TServerSettings& settings);

// Frees the snapshots; ServerSettings() gives the defaults again.
void InitializeServerSettings();
void FinalizeServerSettings();

}  // namespace gs
