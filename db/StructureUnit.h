// Unit StructureUnit: the records and enumerations the whole server shares
// (the settings record TMailServer, schedules and scheduled tasks, the account
// record's identifier fields), the scrambling of the records in their files,
// and the small helpers and texts that go with them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/RecordImage.h"
#include "db/StructureUnitTexts.h"
#include "runtime/ServiceUnit.h"

namespace gs {

// ---- enumerations (one byte each; TServiceType is the runtime core's) --------------

enum TCheckAccountType : uint8_t {
  catSMTP, catPOP3, catIMAP, catIM, catWebClient, catGW, catControl, catFTP, catSIP, catOther, catSyncML, catAV,
  catActiveSync, catWebDAV, catSMS, catOutlookConnector, catDesktop, catArchive, catMeeting, catCISCO,
  catQuarantine, catAntiSpam, catChallengeResponse,
};
enum TDomainType : uint8_t { dtStandard, dtETRNQue, dtAlias, dtBackup, dtDistributed };
enum TUnknownUsersType : uint8_t { uutReject, uutForward, uutDelete };
enum TDomainVerifyType : uint8_t { dvtDefault, dvtRCPT, dvtVRFY, dvtRovlet };
enum TAliasAttribute : uint8_t {
  aaUser, aaMailingList, aaExecutable, aaNotification, aaStaticRoute, aaCatalog, aaListServer, aaGroup, aaResource,
};
static_assert(std::size(kAliasAttributeNames) == aaResource + 1);
enum TUserState : uint8_t { usNone, usDisabledPickup, usDisabledReceive, usTarpit };
enum TAuthMode : uint8_t {
  amStandard, amNT, amAD, amAny, amStandardWideStringMD5, amStandardCaseInsensitive, amMigration, amADTemporary,
  amDLL,
};
enum TSpamFoldermode : uint8_t { sfmDefault, sfmNoFolder, sfmFolder };
enum TReportMode : uint8_t { rmDisabled, rmDefault, rmNew, rmAll };
enum TResponder : uint8_t { rNone, rAll, rOnce, rPeriod };
enum TAccountType : uint8_t { atPOP3, atIMAPPOP3, atIMAP };
enum TRouteFilter : uint8_t { rfFilter, rfExternal, rfAll };
enum TMailHeaderValue : uint8_t { mhvFrom, mhvReplyTo };
enum TMailHeaderSet : uint8_t { mhsOff, mhsOn, mhsBoth };
enum TResourceType : uint8_t { rtRoom, rtEquipment, rtCar };
enum TExternalFilterType : uint8_t { eftStdCall, eftCdecl, eftExecutable, eftURL };
enum TExecutableType : uint8_t { etExecutable, etStdCall, etCdecl, etURL };
enum TStaticRouteActivity : uint8_t {
  sraForwardAddress, sraForwardDomain, sraForwardHost, sraDelete, sraDeliverToThisDomain,
};
enum TFilterType : uint8_t { ftAll, ftNone, ftFilter };
enum THeaderType : uint8_t {
  htFrom, htTo, htSubject, htCc, htBcc, htDate, htBody, htReplyTo, htAttachment, htRecipient, htSender, htCustom,
  htAny, htBodyA, htHasAttachment, htIP, htHostName, htStripAttachment, htRenameAttachment, htPTRRecord, htIsSpam,
  htSpamProcess, htHasCharset, htSMTPAuth, htAVChecked, htAll, htSizeLower, htSizeGreater, htLocalIP, htIPSender,
  htPriority, htScore, htSenderRecipient, htTimeCondition, htRBL,
};
enum TContainType : uint8_t {
  ctIs, ctIsNot, ctStart, ctEnd, ctContain, ctNoContain, ctNoStart, ctNoEnd, ctContainList, ctNoContainList,
  ctRegEx, ctNoRegEx, ctContainFile, ctNoContainFile,
};
enum TListSender : uint8_t { lsEmpty, lsSender, lsOwner };
enum TAllList : uint8_t { alListFile, alDomain, alAll, alDomainAdmins, alAdmins, alODBC };
enum TAuthenticationType : uint8_t {
  gmPASS, gmMD5, gmCRAMMD5, gmNTLM, gmDIGESTMD5, gmSHA1, gmOTP, gmSYNCMLMD5, gm_INTERNAL_ACCOUNT, gmBCRYPT, gmSCRYPT,
};
enum TLdapServerType : uint8_t { tstActiveDirectory, tstGenericLdap };
enum TScheduleType : uint8_t { stEvery, stOnce, stDisabled, stMonthlyEvery, stMonthlyOnce };
enum TSendSendType : uint8_t { sstEmail, sstIM, sstEmailIM };
enum TEventID : uint8_t { eidStart, eidStop, eidSettings, eidSchedule };

// ---- records ----------------------------------------------------------------------

// One rule of a schedule.
class TItemSchedule : public TRecordImage<TItemSchedule, 40> {
public:
#define GS_ITEM_SCHEDULE_FIELDS(X)          \
  X(Bytes, WeekDays, 0, 7)                  \
  X(Scalar, ScheduleType, 7, TScheduleType) \
  X(Scalar, OnceAt, 8, double)              \
  X(Scalar, Every, 16, int32_t)             \
  X(Scalar, WholeDay, 20, bool)             \
  X(Scalar, BetweenStart, 24, double)       \
  X(Scalar, BetweenEnd, 32, double)
  GS_RECORD_LAYOUT(TItemSchedule, GS_ITEM_SCHEDULE_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TItemSchedule);

class TSchedule : public TRecordImage<TSchedule, 284> {
public:
  static constexpr size_t kItemCount = 7;
#define GS_SCHEDULE_FIELDS(X)          \
  X(Scalar, Count, 0, uint16_t)        \
  X(Scalar, ForceDial, 2, bool)        \
  X(Scalar, Dummy, 3, bool)            \
  X(RecordArray, Item, 4, TItemSchedule, 7)
  GS_RECORD_LAYOUT(TSchedule, GS_SCHEDULE_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TSchedule);

// One scheduled task or event of the control service.
class TTaskEventItem : public TRecordImage<TTaskEventItem, 1834> {
public:
#define GS_TASK_EVENT_FIELDS(X)              \
  X(String, App, 0, 255)                     \
  X(String, Param, 256, 255)                 \
  X(Record, Schedule, 512, TSchedule)        \
  X(Scalar, LastSchedule, 796, double)       \
  X(Scalar, Exec, 804, TExecutableType)      \
  X(Scalar, SendEmail, 805, bool)            \
  X(String, FFrom, 806, 255)                 \
  X(String, FTo, 1062, 255)                  \
  X(String, FSubject, 1318, 255)             \
  X(String, FBody, 1574, 255)                \
  X(Scalar, MessageType, 1830, bool)         \
  X(Scalar, SendType, 1831, TSendSendType)   \
  X(Scalar, EventType, 1832, bool)           \
  X(Scalar, EventID, 1833, TEventID)
  GS_RECORD_LAYOUT(TTaskEventItem, GS_TASK_EVENT_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TTaskEventItem);
using TTaskEventList = std::vector<TTaskEventItem>;

class TServerString : public TRecordImage<TServerString, 513> {
public:
#define GS_SERVER_STRING_FIELDS(X)   \
  X(String, IP, 0, 255)              \
  X(String, ServerString, 256, 255)  \
  X(Scalar, IsDomainName, 512, bool)
  GS_RECORD_LAYOUT(TServerString, GS_SERVER_STRING_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TServerString);

class TAntiSpamTresholds : public TRecordImage<TAntiSpamTresholds, 28> {
public:
#define GS_ANTISPAM_TRESHOLDS_FIELDS(X)         \
  X(Scalar, Enabled, 0, bool)                   \
  X(Scalar, SpamAssassinScore, 1, bool)         \
  X(Scalar, SpamAssassinScoreValue, 2, double)  \
  X(Scalar, SpamAssassinQuarantine, 10, bool)   \
  X(Scalar, QuarantineScore, 11, double)        \
  X(Scalar, SpamAssassinDelete, 19, bool)       \
  X(Scalar, DeleteScore, 20, double)
  GS_RECORD_LAYOUT(TAntiSpamTresholds, GS_ANTISPAM_TRESHOLDS_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TAntiSpamTresholds);

// The server's settings record: 57358 bytes on every build, the image saved in
// the settings file. Fields are only ever added at the end; OldLayoutEnd marks
// where an older layout ended. Strings whose capacity the layout leaves open
// take the bytes up to the next field (at most 255).
class TMailServer : public TRecordImage<TMailServer, 57358> {
public:
  static constexpr size_t kOldLayoutEnd = 56328;
#define GS_MAIL_SERVER_FIELDS(X)                         \
  X(String, ServerName, 0, 152)                          \
  X(Scalar, GWLogMode, 153, uint8_t)                     \
  X(Scalar, DomainLiterals, 155, bool)                   \
  X(Scalar, ArchiveBackupDays, 163, uint16_t)            \
  X(Scalar, IMLogMode, 227, uint8_t)                     \
  X(Scalar, DomainShieldEnabled, 232, bool)              \
  X(String, TempPath, 256, 255)                          \
  X(String, MailPath, 512, 255)                          \
  X(String, LogPath, 768, 255)                           \
  X(Scalar, HTTPPort, 1036, uint16_t)                    \
  X(Scalar, HTTPSPort, 1040, uint16_t)                   \
  X(String, HostName, 1176, 255)                         \
  X(Scalar, DBRepair, 1454, bool)                        \
  X(Scalar, InvalidAddressFallback, 1464, bool)          \
  X(String, ServerSender, 1477, 31)                      \
  X(String, ServerSenderName, 1509, 255)                 \
  X(Scalar, SMTPAccessMode, 1841, uint8_t)               \
  X(String, SMTPAccessList, 1842, 255)                   \
  X(Scalar, POP3AccessMode, 2098, uint8_t)               \
  X(String, POP3AccessList, 2099, 255)                   \
  X(String, AccountsDBConnection, 2356, 255)             \
  X(Scalar, ControlAccessMode, 2612, uint8_t)            \
  X(String, ControlAccessList, 2613, 255)                \
  X(Scalar, SMTPLogMode, 2869, uint8_t)                  \
  X(Scalar, LogBufferSize, 2878, int32_t)                \
  X(Scalar, POP3LogMode, 3126, uint8_t)                  \
  X(String, DBLogConnection, 3255, 125)                  \
  X(Scalar, DBLogEnabled, 3381, bool)                    \
  X(Scalar, ControlLogMode, 3383, uint8_t)               \
  X(Scalar, ArchiveEnabled, 3627, bool)                  \
  X(Scalar, LoginByAddress, 3631, bool)                  \
  X(Scalar, AccountStorage, 3633, uint8_t)               \
  X(Scalar, AVLogMode, 3635, uint8_t)                    \
  X(Scalar, DebugOutputLog, 3640, bool)                  \
  X(Scalar, POPBeforeSMTPMinutes, 7010, int32_t)         \
  X(Scalar, BackupMail, 20857, bool)                     \
  X(Scalar, IMAccessMode, 20858, uint8_t)                \
  X(String, IMAccessList, 20859, 255)                    \
  X(Scalar, GWAccessMode, 21115, uint8_t)                \
  X(String, GWAccessList, 21116, 255)                    \
  X(Scalar, FTPLogMode, 21389, uint8_t)                  \
  X(Scalar, IMAPLogMode, 21390, uint8_t)                 \
  X(String, FTPAccessList, 21493, 255)                   \
  X(Scalar, FTPAccessMode, 21749, uint8_t)               \
  X(String, IMAPAccessList, 21864, 255)                  \
  X(Scalar, IMAPAccessMode, 22120, uint8_t)              \
  X(Scalar, PathStyle, 22122, uint8_t)                   \
  X(Scalar, MaxLogSizeKB, 22132, int32_t)                \
  X(Scalar, KasperskyEnabled, 22205, bool)               \
  X(String, BackupDestination, 22287, 255)               \
  X(Scalar, ASLogMode, 22839, uint8_t)                   \
  X(Scalar, DefaultDBType, 23394, uint8_t)               \
  X(Scalar, SIPLogMode, 25403, uint8_t)                  \
  X(Scalar, FileLogOff, 25811, bool)                     \
  X(Scalar, SyslogEnabled, 25812, bool)                  \
  X(String, SyslogServers, 25813, 255)                   \
  X(String, GroupwareAdminUser, 26710, 127)              \
  X(String, GroupwareAdminPassword, 26838, 140)          \
  X(Scalar, BackupIMAPStore, 26979, bool)                \
  X(Scalar, BackupMaxFileSizeMB, 26980, int32_t)         \
  X(Scalar, BackupMailLimit, 26984, int32_t)             \
  X(String, BackupExtraFolders, 26988, 255)              \
  X(String, ArchiveBackupDestination, 27533, 255)        \
  X(Scalar, BackupLogs, 27789, bool)                     \
  X(String, SIPAccessList, 27790, 255)                   \
  X(Scalar, SIPAccessMode, 28046, uint8_t)               \
  X(Scalar, LogTimeFormat, 28057, uint8_t)               \
  X(Scalar, MaintenanceLogMode, 28067, uint8_t)          \
  X(Scalar, QueueLogEnabled, 29453, bool)                \
  X(Scalar, SMSLogMode, 30200, uint8_t)                  \
  X(Scalar, SyncPushLogMode, 30234, uint8_t)             \
  X(Scalar, SQLLogLevel, 30784, int32_t)                 \
  X(Bytes, ServiceStartModes, 31625, 5)                  \
  X(String, MeetingHostURL, 33064, 255)                  \
  X(Scalar, BackupGroupwareAttachments, 33840, bool)     \
  X(Scalar, AVUpdateCounter, 34103, int32_t)             \
  X(Scalar, APILogEnabled, 34107, bool)                  \
  X(Scalar, BackupAntispamDB, 34108, bool)               \
  X(String, AntispamBackupConnection, 34109, 127)        \
  X(Scalar, BackupAccountsDB, 34237, bool)               \
  X(String, AccountsBackupConnection, 34238, 127)        \
  X(Scalar, BackupGroupwareDB, 34366, bool)              \
  X(String, GroupwareBackupConnection, 34367, 255)       \
  X(Scalar, DNSLogEnabled, 34624, bool)                  \
  X(Scalar, SOCKSAccessMode, 34625, uint8_t)             \
  X(String, SOCKSAccessList, 34626, 255)                 \
  X(Scalar, SOCKSLogMode, 34886, uint8_t)                \
  X(Scalar, RovletLogMode, 36000, uint8_t)               \
  X(Scalar, RovletAccessMode, 36001, uint8_t)            \
  X(String, RovletAccessList, 36002, 255)                \
  X(Scalar, PerformanceLogLevel, 36268, int32_t)         \
  X(Scalar, DBPoolSize, 37057, int32_t)                  \
  X(String, GroupwareDBConnection, 37578, 255)           \
  X(String, CalendarDataPath, 38094, 255)                \
  X(String, AntispamDBConnection, 43937, 255)            \
  X(Scalar, ADSyncLogMode, 45595, uint8_t)               \
  X(Scalar, LockDiagnosticsLevel, 45604, int32_t)        \
  X(Scalar, KasperskyNoHost, 45612, bool)                \
  X(Scalar, KerberosLogMode, 45614, uint8_t)             \
  X(ZText, HostNameExtra, 45880, 1024)                   \
  X(Scalar, DirectoryCacheLogMode, 47818, uint8_t)       \
  X(String, ActiveSyncDBConnection, 47824, 255)          \
  X(String, DirectoryCacheDBConnection, 49870, 255)      \
  X(Scalar, FastLoggerEnabled, 50679, bool)              \
  X(Scalar, ServerIDAfterCounter, 50699, bool)           \
  X(Scalar, MeetingLogMode, 51084, uint8_t)              \
  X(Scalar, ISAPILogMode, 54078, uint8_t)                \
  X(String, DirectoryCacheBackupConnection, 54079, 127)  \
  X(Scalar, BackupDirectoryCacheDB, 54207, bool)         \
  X(Scalar, AuthLogMode, 54726, uint8_t)                 \
  X(Scalar, MaxLogLineLength, 54990, int32_t)            \
  X(Scalar, CiscoSyncLogMode, 55262, uint8_t)            \
  X(Scalar, UserAccessNoTransaction, 55794, bool)        \
  X(Scalar, OldLayoutEnd, 56328, uint8_t)
  GS_RECORD_LAYOUT(TMailServer, GS_MAIL_SERVER_FIELDS)

  // The built-in defaults.
  void SetDefaults();
};
GS_RECORD_LAYOUT_CHECK(TMailServer);
static_assert(decltype(TMailServer::OldLayoutEnd)::kOffset == TMailServer::kOldLayoutEnd);

inline constexpr const char* kDefaultServerName = "localhost";

// The process-wide settings: defaults from the unit's start-up until the
// settings file is read over them.
TMailServer& MailServer();
// Publishes the record's settings (with the database log's live switch) in
// the snapshot every subsystem reads (Components/Lib/ServerSettings.h): the
// unit's start-up does, the settings loader after reading the record, and
// whoever changes the record afterwards.
void PublishMailServerSettings();

// The database log switch as the running process sees it: DBLogEnabled of
// the record unless a database error has paused the copy. The pause lives
// beside the record, never in it, so a later settings save keeps the
// configured value; setting the switch again ends the pause.
bool DBLogEnabledLive();
void PauseDBLog();
void SetDBLogEnabled(bool enabled);

// The account record of users.cfg (2848 bytes, a variant record chosen by
// Attribute). Declared here with the fields the identifier and number-limit
// accessors use; the accounts subsystem reads the rest of the image.
class TUserSetting : public TRecordImage<TUserSetting, 2848> {
public:
  static constexpr size_t kVariantStart = 516;
#define GS_USER_SETTING_COMMON_FIELDS(X)     \
  X(Scalar, Attribute, 0, TAliasAttribute)   \
  X(Scalar, ABQstatus, 1, char)              \
  X(Scalar, BW, 2, uint16_t)                 \
  X(String, Name, 4, 250)                    \
  X(Scalar, TrueDomainIndex, 255, int32_t)   \
  X(Scalar, OtherAccess, 259, uint8_t)       \
  X(String, Alias, 260, 255)
#define GS_USER_SETTING_USER_FIELDS(X)       \
  X(Scalar, U_ID_1, 657, uint8_t)            \
  X(Scalar, NumberLimitHi, 1018, uint16_t)   \
  X(Scalar, NumberLimitLo, 1024, uint16_t)   \
  X(Scalar, U_ID_2, 2321, uint8_t)           \
  X(Scalar, U_ID_3, 2322, uint8_t)           \
  X(Scalar, U_ID_4, 2323, uint8_t)
  // The identifier of each other kind; the kinds overlay each other.
#define GS_USER_SETTING_ID_FIELDS(X)              \
  X(Scalar, U_ID_Catalog, 905, int32_t)           \
  X(Scalar, U_ID_Resource, 1032, int32_t)         \
  X(Scalar, U_ID_Executable, 1541, int32_t)       \
  X(Scalar, U_ID_StaticRoute, 1544, int32_t)      \
  X(Scalar, U_ID_Notification, 2585, int32_t)     \
  X(Scalar, U_ID_Group, 2610, int32_t)
  GS_RECORD_LAYOUT(TUserSetting, GS_USER_SETTING_COMMON_FIELDS)
  GS_USER_SETTING_USER_FIELDS(GS_RECORD_FIELD_DECLARE)
  GS_USER_SETTING_ID_FIELDS(GS_RECORD_FIELD_DECLARE)
  static constexpr TFieldSpan kUserLayout[] = {GS_USER_SETTING_USER_FIELDS(GS_RECORD_FIELD_SPAN)};
};
GS_RECORD_LAYOUT_CHECK(TUserSetting);
static_assert(LayoutFault(TUserSetting::kUserLayout, std::size(TUserSetting::kUserLayout), TUserSetting::kSize) ==
                  nullptr &&
              TUserSetting::kUserLayout[0].Offset >= TUserSetting::kVariantStart);

// ---- scrambling --------------------------------------------------------------------

using TScrambleKey = std::array<uint8_t, 16>;
// The table files are scrambled with: a setting whose default is the
// built-in table. Files scrambled with one table read back only with it.
TScrambleKey ScrambleKey();
void SetScrambleKey(const TScrambleKey& key);
TScrambleKey DefaultScrambleKey();

// buffer[i] ^= Key[(start + i) mod 16] for i below count; its own inverse.
// A count of 0 or less does nothing.
void XorScrambleBuffer(void* buffer, int64_t count, int64_t start);

// Record files (users.cfg, domain.cfg, the settings file): records back to
// back, each scrambled on its own from start 0. Saved 0600 through a
// temporary name; a failed save leaves the old file.
bool SaveScrambledRecords(const std::string& fileName, std::string_view records, size_t recordSize);
// The whole records of the file, unscrambled (a partial record at the end is
// dropped, as the record store counts them); False when the file cannot be
// read or holds more than maxRecords.
bool LoadScrambledRecords(const std::string& fileName, size_t recordSize, size_t maxRecords, std::string& records);
// The records of a file's bytes, unscrambled, whole records only.
std::string UnscrambleRecords(std::string_view bytes, size_t recordSize);

// ---- the settings record's layout check ----------------------------------------------

inline constexpr const char* kMailServerLayoutWarning =
    "WARNING! TMailServer record structure error! Add variables to the end of structure only!";
// "" when the table fits the record without overlaps and the marker field
// starts at kOldLayoutEnd; else the warning.
std::string MailServerLayoutError(const TFieldSpan* fields, size_t count, size_t recordSize);

// ---- queue file writer and record accessors -------------------------------------------

inline constexpr const char* kQueueOpenWriteError =
    "Message was not placed into outgoing queue Can not open file %s for writing";
inline constexpr const char* kQueueOpenReadError =
    "Message was not placed into outgoing queue Can not open file %s for reading";
inline constexpr const char* kQueueJoinError =
    "Message was not placed into outgoing queue Error by joining message to be placed into outgoing queue";
inline constexpr const char* kUnknownUserType = "Unknown user type";
inline constexpr size_t kQueueCopyBlock = 65536;

// Writes a new queue file: the header text, then the message file. Creates the
// queue file's folder when needed. The file is written under a fresh name
// (0600) and renamed over the queue file, replacing whatever was at that name
// (a link included) without writing through it. Any failure is reported
// through LogError, leaves no queue file behind and gives False.
bool AppendToQueueFile(const std::string& queueFileName, const std::string& messageFileName,
                       const std::string& header);

// The text before the first ";", or the whole text.
std::string CutAtSemicolon(const std::string& text);
// Lower-cases A-Z, trims bytes 0-32 at both ends, turns blanks into "_" and
// drops double quotes.
std::string NormalizeLoginName(std::string_view name);
// set false: NumberLimitHi * 65536 + NumberLimitLo; set true: stores value's
// two halves there and gives 0.
int32_t UserNumberLimit(TUserSetting& setting, int32_t value, bool set);
// The account's identifier by its kind; raises Exception("Unknown user type")
// for an Attribute outside TAliasAttribute.
int32_t UserSettingID(const TUserSetting& setting);
void SetUserSettingID(TUserSetting& setting, int32_t id);
// A template starting "Subject: " gives its first line (without the label) as
// subject and the rest as body; any other its first line and the whole text.
bool SplitSubjectAndBody(const std::string& text, std::string& subject, std::string& body);
// HostName followed directly by HostNameExtra.
std::string ServerHostSetting();
// The host part of MeetingHostURL: after "://" up to the next "/".
std::string ConfiguredURLHost();

// ---- unit start-up -------------------------------------------------------------------

// Checks the layout (raising the warning), sets the defaults and publishes
// them.
void InitializeStructureUnit();
void FinalizeStructureUnit();

}  // namespace gs
