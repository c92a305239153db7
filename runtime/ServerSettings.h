// The server settings that the runtime core reads. The settings record lives
// with the database access subsystem, above this one, so the runtime core
// reads it through this interface, which that subsystem serves at unit
// start-up. Until then (and in programs without it) every setting reads as
// the record's built-in default.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace gs {

// The numeric and Boolean settings of the log writer and fast logger, read
// through one getter (Booleans as 0 or 1).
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

// What the system backup reads, copied out of the record in one call.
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

// Every setting has the settings record's default; a server serves what it has.
class IServerSettings {
public:
  // Above 0 turns on performance timing.
  virtual int32_t PerformanceLogLevel() const { return 0; }
  // At 5 or more (with performance timing on) the numbered locks are timed.
  virtual int32_t LockDiagnosticsLevel() const { return 0; }
  virtual bool KasperskyEnabled() const { return false; }
  virtual bool KasperskyNoHost() const { return false; }
  // Start mode of service type 0 to 4: 0 automatic, 1 manual, 2 disabled.
  virtual uint8_t ServiceStartMode(int) const { return 0; }
  // The mail folder (empty: the file operations tell the caches nothing).
  virtual std::string MailPath() const { return {}; }
  // 0 paths use "\", 1 paths use "/", other values leave paths as they are.
  virtual uint8_t PathStyle() const { return 0; }
  virtual bool ArchiveEnabled() const { return false; }
  virtual std::string TempPath() const { return {}; }
  virtual bool ServerIDAfterCounter() const { return false; }
  virtual int32_t POPBeforeSMTPMinutes() const { return 0; }
  virtual bool DomainShieldEnabled() const { return false; }
  virtual bool InvalidAddressFallback() const { return false; }
  // The IP access list of a service type and its mode (1 only listed
  // addresses allowed, 0 listed addresses refused); types without one give
  // an empty list and mode 0.
  virtual void ServiceAccessList(int, std::string& list, uint8_t& mode) const {
    list.clear();
    mode = 0;
  }
  // The log settings; the record's defaults (0, "") unless served.
  virtual int32_t LogSetting(TLogSetting) const { return 0; }
  virtual std::string LogText(TLogText) const { return std::string(); }
  // The server's own identity and web ports.
  virtual std::string ServerName() const { return "localhost"; }
  // A mailbox name or a full address.
  virtual std::string ServerSender() const { return {}; }
  virtual std::string ServerSenderName() const { return {}; }
  virtual uint16_t HTTPPort() const { return 0; }
  virtual uint16_t HTTPSPort() const { return 0; }
  // The host name setting with its extra part (may hold ";"-separated names).
  virtual std::string ServerHostSetting() const { return {}; }
  // The address sockets bind to ("" when not configured).
  virtual std::string BindIPAddress() const { return {}; }
  virtual std::string ActiveSyncDBConnection() const { return {}; }
  virtual TBackupSettings BackupSettings() const { return {}; }

  // PerformanceLogLevel's four bytes (little-endian) where the served
  // settings keep them, or null. The numbered locks read the level on every
  // entry; a plain read costs a fraction of the call.
  const uint8_t* PerformanceLogLevelBytes() const { return FPerformanceLogLevelBytes; }

protected:
  constexpr IServerSettings() = default;
  constexpr explicit IServerSettings(const uint8_t* performanceLogLevelBytes)
      : FPerformanceLogLevelBytes(performanceLogLevelBytes) {}
  ~IServerSettings() = default;

private:
  const uint8_t* FPerformanceLogLevelBytes = nullptr;
};

namespace detail {
extern std::atomic<const IServerSettings*> gServedSettings;
const IServerSettings& DefaultServerSettings();
}  // namespace detail

// The served settings; the built-in defaults while none is served. Inline:
// the numbered locks read a setting on every entry.
inline const IServerSettings& ServerSettings() {
  const IServerSettings* served = detail::gServedSettings.load(std::memory_order_acquire);
  return served ? *served : detail::DefaultServerSettings();
}
// PerformanceLogLevel() above 0, without the call when the settings show the
// level's bytes (the numbered locks and the thread-session pools ask on every
// entry).
inline bool PerformanceTimingOn(const IServerSettings& settings) {
  if (const uint8_t* level = settings.PerformanceLogLevelBytes()) {
    const uint32_t bits = static_cast<uint32_t>(level[0]) | static_cast<uint32_t>(level[1]) << 8 |
                          static_cast<uint32_t>(level[2]) << 16 | static_cast<uint32_t>(level[3]) << 24;
    return static_cast<int32_t>(bits) > 0;
  }
  return settings.PerformanceLogLevel() > 0;
}
// Serves the settings (nullptr: back to the defaults) and gives the ones
// served before. The object must live until it is replaced.
const IServerSettings* SetServerSettings(const IServerSettings* settings);

}  // namespace gs
