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
// take the bytes up to the next field (at most 255). The fields from byte 8000
// to 14760 are the settings of accounts, the directory cache, configuration,
// the directory client and the SMTP engine, each subsystem's snapshot made from
// them by its publisher (SETTINGS.md); those from 19200 to 20806 the calendar's
// (the groupware records' snapshot). Bytes 38350 to 43936 were unused by the
// older layout and take the settings of the signalling, meeting, mail-flow,
// IMAP, SMTP, groupware and IM subsystems; an image of that layout holds
// zeros there, so each of those fields reads 0 as its built-in default.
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
  X(Scalar, DisableAccountCaches, 8000, bool)            \
  X(Scalar, SimpleAccountCacheSize, 8001, int32_t)       \
  X(Scalar, AccountJournalOff, 8005, bool)               \
  X(Scalar, ClusterInvalidation, 8006, int64_t)          \
  X(Scalar, MailboxPrefixFolders, 8014, bool)            \
  X(Scalar, MailboxPrefixLength, 8015, uint8_t)          \
  X(Scalar, MailboxPrefixWidth, 8016, uint8_t)           \
  X(Scalar, AddressDetailSeparator, 8017, char)          \
  X(Scalar, FindAliasInAllDomains, 8018, bool)           \
  X(Scalar, ResolveAddressLiterals, 8019, bool)          \
  X(Scalar, NormalizeLoginNames, 8020, bool)             \
  X(Scalar, IgnoreIPBoundDomains, 8021, bool)            \
  X(String, TrustedIPList, 8022, 255)                    \
  X(Scalar, IPLoginRestriction, 8278, bool)              \
  X(Scalar, DomainLimits, 8279, bool)                    \
  X(Scalar, CheckDomainExpiry, 8280, bool)               \
  X(Scalar, AccountStatistics, 8281, bool)               \
  X(Scalar, PopBeforeSmtp, 8282, bool)                   \
  X(Scalar, PopBeforeSmtpOnLogin, 8283, bool)            \
  X(Scalar, LoginPolicyEnabled, 8284, bool)              \
  X(Scalar, LoginPolicyAttempts, 8285, int32_t)          \
  X(Scalar, LoginPolicyBlockMinutes, 8289, int32_t)      \
  X(Scalar, LoginPolicyLocks, 8293, bool)                \
  X(Scalar, EncryptPasswords, 8294, bool)                \
  X(Scalar, HidePasswords, 8295, bool)                   \
  X(Scalar, ShowAdminPasswords, 8296, bool)              \
  X(String, PasswordPrefix, 8297, 255)                   \
  X(Scalar, MasterPasswordLogin, 8553, bool)             \
  X(String, MasterPassword, 8554, 127)                   \
  X(Scalar, DontCacheExternalPasswords, 8682, bool)      \
  X(Scalar, SkipADPasswordChange, 8683, bool)            \
  X(Scalar, ADNTLMBind, 8684, bool)                      \
  X(Scalar, ADNTLMForAccounts, 8685, bool)               \
  X(Scalar, PasswordMinLength, 8686, uint8_t)            \
  X(Scalar, PasswordDigits, 8687, uint8_t)               \
  X(Scalar, PasswordNonAlphaNum, 8688, uint8_t)          \
  X(Scalar, PasswordAlpha, 8689, uint8_t)                \
  X(Scalar, PasswordUpperAlpha, 8690, uint8_t)           \
  X(Scalar, PasswordChangeRecords, 8691, bool)           \
  X(Scalar, PasswordExpireDays, 8692, int32_t)           \
  X(String, PasswordCipherKey, 8696, 127)                \
  X(Scalar, DomainAccountDefaults, 8824, bool)           \
  X(Scalar, DomainDiskQuota, 8825, bool)                 \
  X(Scalar, QuotaWarningPercent, 8826, uint8_t)          \
  X(Scalar, QuotaWarningRepeatHours, 8827, int32_t)      \
  X(Scalar, IgnoreQuotaLimits, 8831, bool)               \
  X(Scalar, GroupwareMode, 8832, uint8_t)                \
  X(Scalar, KeepResourceFolderName, 8833, bool)          \
  X(Scalar, DirectorySyncOnSave, 8834, bool)             \
  X(Scalar, WelcomeMessagesOn, 8835, bool)               \
  X(Scalar, AntispamEnabled, 8836, bool)                 \
  X(Scalar, QuarantineEnabled, 8837, bool)               \
  X(Scalar, AntivirusEnabled, 8838, bool)                \
  X(Scalar, IMDisabled, 8839, bool)                      \
  X(Scalar, SIPEnabled, 8840, bool)                      \
  X(Scalar, SyncMLEnabled, 8841, bool)                   \
  X(Scalar, FTPEnabled, 8842, bool)                      \
  X(Scalar, SMSEnabled, 8843, bool)                      \
  X(Scalar, ActiveSyncEnabled, 8844, bool)               \
  X(Scalar, WebDAVEnabled, 8845, bool)                   \
  X(Scalar, MeetingEnabled, 8846, bool)                  \
  X(Scalar, SIPPort, 8847, uint16_t)                     \
  X(String, AntiVirusAccessGroup, 8849, 127)             \
  X(String, IMAccessGroup, 8977, 127)                    \
  X(String, VoIPAccessGroup, 9105, 127)                  \
  X(String, GroupWareAccessGroup, 9233, 127)             \
  X(String, SyncMLAccessGroup, 9361, 127)                \
  X(String, ActiveSyncAccessGroup, 9489, 127)            \
  X(String, WebDAVAccessGroup, 9617, 127)                \
  X(String, SMSAccessGroup, 9745, 127)                   \
  X(String, FTPAccessGroup, 9873, 127)                   \
  X(String, ArchiveAccessGroup, 10001, 127)              \
  X(String, MeetingAccessGroup, 10129, 127)              \
  X(String, PhoneSystemAccessGroup, 10257, 127)          \
  X(Scalar, DirectoryCacheAlwaysLock, 10385, bool)       \
  X(Scalar, DirectoryCacheNoTransactions, 10386, bool)   \
  X(Scalar, DirectoryCacheWavesStopped, 10387, bool)     \
  X(Record, DirectoryCacheWaveSchedule, 10388, TSchedule)\
  X(Scalar, DirectoryCacheWaveSleep, 10672, uint16_t)    \
  X(Scalar, DirectoryCacheWaveSafeCount, 10674, uint16_t)\
  X(String, ServerLanguage, 10676, 255)                  \
  X(String, WebClientAddress, 10932, 255)                \
  X(String, InstallAddress, 11188, 255)                  \
  X(Scalar, LDAPNoCertificateCheck, 11444, bool)         \
  X(String, LDAPCAFile, 11445, 255)                      \
  X(Scalar, HideClientInReceived, 11701, bool)           \
  X(Scalar, ReverseLookupInReceived, 11702, bool)        \
  X(Scalar, ReturnPathInReceived, 11703, bool)           \
  X(Scalar, DeliverThroughQueue, 11704, bool)            \
  X(Scalar, RecipientTags, 11705, bool)                  \
  X(Scalar, SpamSubjectTag, 11706, bool)                 \
  X(Scalar, ExternalBypass, 11707, bool)                 \
  X(Scalar, Dedupe, 11708, bool)                         \
  X(Scalar, SpamMode, 11709, uint8_t)                    \
  X(Scalar, UserStatistics, 11710, bool)                 \
  X(Scalar, DeliveryLog, 11711, bool)                    \
  X(Scalar, ArchiveMode, 11712, uint8_t)                 \
  X(Scalar, ArchiveLocalDomainSenders, 11713, bool)      \
  X(Scalar, ArchiveNoSpam, 11714, bool)                  \
  X(String, CatchAll, 11715, 255)                        \
  X(Scalar, KeepOriginalDomain, 11971, bool)             \
  X(Scalar, FilterCopies, 11972, bool)                   \
  X(Scalar, ActiveUpdateByMail, 11973, bool)             \
  X(String, ActiveUpdateAddress, 11974, 255)             \
  X(String, GroupwareServiceToken, 12230, 127)           \
  X(String, GroupwareSecretsFile, 12358, 255)            \
  X(String, ArchiveIncomingFolder, 12614, 255)           \
  X(String, ArchiveOutgoingFolder, 12870, 255)           \
  X(String, ArchiveDateFolder, 13126, 255)               \
  X(String, ArchiveForwardTo, 13382, 255)                \
  X(Scalar, NewMessageNotice, 13638, int32_t)            \
  X(String, SpamFolderName, 13642, 63)                   \
  X(Scalar, SpamFolderByDefault, 13706, bool)            \
  X(String, SpamSubjectTagText, 13707, 255)              \
  X(Scalar, ServerResponder, 13963, bool)                \
  X(Scalar, ReturnWholeMessage, 13964, bool)             \
  X(Scalar, DialAfterQueue, 13965, bool)                 \
  X(Scalar, DialQueueLength, 13966, int32_t)             \
  X(Scalar, DialOnHeader, 13970, bool)                   \
  X(Scalar, RecipientsPerSpoolFile, 13971, int32_t)      \
  X(Scalar, GroupByDomain, 13975, bool)                  \
  X(Scalar, DeferredDelivery, 13976, bool)               \
  X(Scalar, SRS, 13977, bool)                            \
  X(String, SRSSecret, 13978, 127)                       \
  X(Scalar, SRSOwnDomain, 14106, bool)                   \
  X(Scalar, DKIMSign, 14107, bool)                       \
  X(Scalar, SendingLimit, 14108, bool)                   \
  X(Scalar, DomainSendingLimit, 14109, bool)             \
  X(Scalar, DisableESMTP, 14110, bool)                   \
  X(String, GivenIPList, 14111, 255)                     \
  X(Scalar, SMSForwarding, 14367, bool)                  \
  X(String, ListModerationSecret, 14368, 127)            \
  X(Scalar, DelayWarningMinutes, 14496, int32_t)         \
  X(Scalar, MaxQueueMinutes, 14500, int32_t)             \
  X(Scalar, ClientNoEHLO, 14504, bool)                   \
  X(String, ClientSecretsFile, 14505, 255)               \
  X(String, NotificationListeners, 14761, 255)           \
  X(Scalar, NotifyChanges, 15017, int32_t)               \
  X(Scalar, NotifyLocalServer, 15021, bool)              \
  X(Scalar, NotificationPort, 15022, uint16_t)           \
  X(String, WeatherHost, 15024, 255)                     \
  X(String, WeatherAPIKey, 15280, 127)                   \
  X(String, WeatherCAFile, 15408, 255)                   \
  X(Scalar, MaxSpamScore, 15664, int32_t)                \
  X(Scalar, ExecTimeoutSeconds, 15668, int32_t)          \
  X(String, ShortenerURL, 15672, 255)                    \
  X(String, ShortenerCAFile, 15928, 255)                 \
  X(Record, AntiSpamTresholds, 16184, TAntiSpamTresholds)\
  X(Scalar, ASLocalRecipientsOnly, 16212, bool)          \
  X(Scalar, ASDistributive, 16213, bool)                 \
  X(Scalar, ASDeleteMode, 16214, uint8_t)                \
  X(Scalar, QuarantineLocalSenders, 16215, uint8_t)      \
  X(Scalar, ASExcludeNonUsers, 16216, bool)              \
  X(Scalar, CRExcludeNonUsers, 16217, bool)              \
  X(Scalar, ASPostmasterOnly, 16218, bool)               \
  X(Scalar, AntispamDB, 16219, bool)                     \
  X(String, ASGroup, 16220, 127)                         \
  X(String, CRGroup, 16348, 127)                         \
  X(Scalar, ContentFilterMatchLimit, 16476, int32_t)     \
  X(Scalar, GroupwareMaxNumberLen, 16480, int32_t)      \
  X(Scalar, ParcelLinkEnabled, 16501, bool)             \
  X(Scalar, ParcelLinkShorten, 16502, bool)             \
  X(Scalar, ParcelLinkRefuseMD5, 16503, bool)           \
  X(String, ParcelLinkSecret, 16504, 127)               \
  X(Scalar, IMAPFileSyncHours, 16632, int32_t)           \
  X(Scalar, OnlineConversionEnabled, 16636, bool)       \
  X(Scalar, PDFImageConversion, 16637, bool)            \
  X(Scalar, DocumentPDFConversion, 16638, bool)         \
  X(String, LibreOfficePath, 16639, 39)                 \
  X(String, OnlineConversionURL, 16679, 41)             \
  X(Scalar, RSSArchiveItems, 16721, bool)                \
  X(Scalar, RSSAllowPrivateFeeds, 16722, bool)           \
  X(String, GhostscriptPath, 16723, 77)                 \
  X(String, GroupwareFilesRoots, 16801, 255)             \
  X(Scalar, GroupwareUseTrash, 17057, bool)              \
  X(String, BuiltInConferencePassword, 17058, 40)       \
  X(String, IMAPDBCacheConnection, 17101, 255)           \
  X(Scalar, SmallFilesCacheServices, 17357, int64_t)     \
  X(Scalar, SIPContactExpires, 17366, int32_t)          \
  X(Scalar, SIPMaxCalls, 17370, int32_t)                \
  X(Scalar, SIPCallLog, 17374, bool)                     \
  X(String, SIPCallLogFile, 17375, 127)                  \
  X(Scalar, SIPUserCallLogs, 17503, bool)                \
  X(Scalar, SIPBasicAuth, 17504, bool)                   \
  X(Scalar, BasicAuthDenied, 17505, bool)                \
  X(Scalar, GroupwareHideResources, 17506, bool)         \
  X(String, MeetingRemoteHosts, 17507, 93)               \
  X(Scalar, GroupwareImageMaxPixels, 17601, int32_t)     \
  X(Scalar, GroupwareMaxPhotoSize, 17605, int32_t)       \
  X(String, GroupwareTicketSecret, 17609, 41)         \
  X(String, DefaultSyncLibrary, 17651, 39)              \
  X(Scalar, CiscoPushLifetime, 17691, int32_t)          \
  X(String, ActiveSyncAccessLevel, 17701, 1)             \
  X(String, ActiveSyncDefaultSettings, 17703, 97)        \
  X(Scalar, SMSDeliverContent, 17801, bool)             \
  X(Scalar, SMSSenderReplyConflict, 17802, bool)        \
  X(Scalar, SMSSenderReplyExpiration, 17803, int32_t)   \
  X(Scalar, SMSLocalNumberLen, 17807, int32_t)          \
  X(String, SMSSubjectPrefix, 17811, 29)                \
  X(String, SMSSenderReplyConflictText, 17841, 59)      \
  X(Scalar, IMLogMessages, 17901, bool)                  \
  X(Scalar, IMAllowAnyServer, 17902, bool)               \
  X(Scalar, IMHistoryArchive, 17903, bool)               \
  X(Scalar, IMServerTLS, 17904, bool)                    \
  X(Scalar, IMMaxBandwidth, 17905, int32_t)              \
  X(Scalar, IMServerIdleMinutes, 17909, int32_t)         \
  X(String, IMDialbackSalt, 17913, 31)                   \
  X(String, IMServerCAFile, 17945, 127)                  \
  X(Scalar, SIPStreamReadTimeout, 18073, int32_t)        \
  X(Scalar, SIPStreamMaxMessage, 18077, int32_t)         \
  X(Scalar, SIPTLSNoCertificateCheck, 18081, bool)       \
  X(Scalar, ConferencingLogLevel, 18082, uint8_t)        \
  X(Scalar, ConferenceEnabled, 18083, bool)              \
  X(String, DialPlanActionHosts, 18084, 56)              \
  X(Scalar, RTPPortStart, 18141, int32_t)               \
  X(Scalar, RTPPortCount, 18145, int32_t)               \
  X(Scalar, SIPDumpFlags, 18149, int32_t)               \
  X(Scalar, RTPLooseLatching, 18153, bool)              \
  X(String, ConferenceKey, 18154, 32)                   \
  X(Scalar, SDPMaxLines, 18187, int32_t)                \
  X(Scalar, SDPMaxStreams, 18191, int32_t)              \
  X(Scalar, ConferenceVoiceStatistics, 18195, bool)     \
  X(Scalar, SMSExpireMins, 18201, int32_t)               \
  X(Scalar, SMSReplyMessage, 18205, bool)                \
  X(Scalar, SMSStaleClaimMinutes, 18206, int32_t)        \
  X(String, SMSSecretParameters, 18210, 127)             \
  X(String, SMSGatewayCAFile, 18338, 255)                \
  X(Scalar, SMSRequireAuth, 18594, bool)                 \
  X(String, ActiveSyncDBUser, 18595, 127)                \
  X(String, ActiveSyncDBPassword, 18723, 127)            \
  X(Scalar, CiscoNoCertificateCheck, 18851, bool)        \
  X(Scalar, CiscoFolderCacheMinutes, 18852, uint16_t)    \
  X(Scalar, GroupwareScanAttachments, 18854, bool)       \
  X(Scalar, GroupwareCleanInput, 18878, bool)            \
  X(Scalar, GALKeepBookOwnerID, 18890, bool)             \
  X(Scalar, RovletTLSPort, 18901, uint16_t)              \
  X(Scalar, RovletReplyWait, 18903, uint8_t)             \
  X(Scalar, RovletNoCertificateCheck, 18904, bool)       \
  X(Scalar, RovletGALLimit, 18905, int32_t)              \
  X(String, RovletCAFile, 18909, 255)                    \
  X(Scalar, IMModuleLogging, 19165, uint8_t)             \
  X(Scalar, SOCKSPort, 19166, uint16_t)                  \
  X(String, SOCKSServerIP, 19168, 31)                    \
  X(Scalar, Cache, 19200, int32_t)                       \
  X(Scalar, CalendarAttachmentsMailboxPath, 19204, bool) \
  X(Scalar, CalendarACLNotifications, 19205, bool)       \
  X(Scalar, CalendarLDAPActive, 19206, bool)             \
  X(String, CalendarAttachments, 19207, 255)             \
  X(String, CalendarSender, 19463, 127)                  \
  X(String, CalendarFrom, 19591, 127)                    \
  X(String, CalendarLDAPHost, 19719, 63)                 \
  X(String, CalendarLDAPBase, 19783, 127)                \
  X(String, CalendarLDAPUser, 19911, 127)                \
  X(String, CalendarLDAPPass, 20039, 127)                \
  X(String, CalendarWebDAVURL, 20167, 255)               \
  X(String, CalendarFreeBusyURL, 20423, 255)             \
  X(String, GroupwareOwnerPrefix, 20679, 127)            \
  X(String, RTPDumpPath, 20807, 49)                      \
  X(Scalar, BackupMail, 20857, bool)                     \
  X(Scalar, IMAccessMode, 20858, uint8_t)                \
  X(String, IMAccessList, 20859, 255)                    \
  X(Scalar, GWAccessMode, 21115, uint8_t)                \
  X(String, GWAccessList, 21116, 255)                    \
  X(Scalar, LDAPSyncPrimaryAliasOnly, 21372, bool)      \
  X(Scalar, GroupwareTicketsNoOldKeys, 21373, bool)   \
  X(Scalar, FTPLogMode, 21389, uint8_t)                  \
  X(Scalar, IMAPLogMode, 21390, uint8_t)                 \
  X(String, LDAPSyncBindDN, 21391, 101)                  \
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
  X(Scalar, SIPTLSPort, 38350, int32_t)                  \
  X(String, SIPLocalNetworks, 38354, 255)                \
  X(String, SIPPublicAddress, 38610, 127)                \
  X(String, SIPLocalAddress, 38738, 127)                 \
  X(String, SIPMediaPublicAddress, 38866, 255)           \
  X(String, SIPLocalHostDomain, 39122, 255)              \
  X(String, SIPOtherProxy, 39378, 127)                   \
  X(Scalar, SIPUseOtherProxy, 39506, bool)               \
  X(Scalar, SIPNoRecordRoute, 39507, bool)               \
  X(Scalar, SIPRequireAuthentication, 39508, bool)       \
  X(Scalar, SIPDisableRegistrar, 39509, bool)            \
  X(Scalar, SIPNoSymmetricResponseRouting, 39510, bool)  \
  X(Scalar, SIPLogLevel, 39511, uint8_t)                 \
  X(Scalar, SIPDisableSDPProxy, 39512, bool)             \
  X(Scalar, SIPDisableMediaRelay, 39513, bool)           \
  X(Scalar, SIPUseDNSSRV, 39514, bool)                   \
  X(Scalar, SIPENUMEnabled, 39515, bool)                 \
  X(Scalar, SIPIPAccessControl, 39516, bool)             \
  X(String, ConferenceAddress, 39517, 255)               \
  X(String, MeetingWebClientURL, 39773, 255)             \
  X(String, MeetingDialInNumber, 40029, 255)             \
  X(String, MeetingServiceAddress, 40285, 255)           \
  X(String, MeetingCAFile, 40541, 255)                   \
  X(Scalar, DisableSilenceDetection, 40797, bool)        \
  X(Scalar, DisableAutoAmplification, 40798, bool)       \
  X(Scalar, TarpitSMTP, 40799, bool)                     \
  X(Scalar, TarpitIMAPPOP3, 40800, bool)                 \
  X(Scalar, TarpitCrossSession, 40801, bool)             \
  X(Scalar, TarpitPeriod, 40802, int32_t)                \
  X(Scalar, TarpitRecipients, 40806, uint8_t)            \
  X(Scalar, TarpitRecipientCheckMode, 40807, uint8_t)    \
  X(Scalar, TarpitPerMinuteOn, 40808, bool)              \
  X(Scalar, TarpitPerMinute, 40809, uint16_t)            \
  X(Scalar, TarpitRelayingOn, 40811, bool)               \
  X(Scalar, TarpitRelaying, 40812, int32_t)              \
  X(Scalar, TarpitRSETOn, 40816, bool)                   \
  X(Scalar, TarpitRSET, 40817, int32_t)                  \
  X(Scalar, TarpitLoginOn, 40821, bool)                  \
  X(Scalar, TarpitLogin, 40822, int32_t)                 \
  X(Scalar, TarpitAddingOff, 40826, bool)                \
  X(Scalar, SenderDomainLimit, 40827, bool)              \
  X(Scalar, SenderDomainLimitPerMinute, 40828, int32_t)  \
  X(Scalar, RecipientDomainLimit, 40832, bool)           \
  X(Scalar, RecipientDomainLimitPerMinute, 40833, int32_t)\
  X(Scalar, SpamFolders, 40837, bool)                    \
  X(Scalar, ArchiveIMAPAccess, 40838, bool)              \
  X(Scalar, FlagsInFileNames, 40839, bool)               \
  X(Scalar, FolderLockFiles, 40840, bool)                \
  X(String, IMEmailServiceName, 40841, 127)              \
  X(String, RetryIntervals, 40969, 63)                   \
  X(Scalar, ListServerNoOptIn, 41033, bool)              \
  X(Scalar, ListModerationNoTokens, 41034, bool)         \
  X(Scalar, CatalogSendTo, 41035, bool)                  \
  X(Scalar, CatalogSendToPerHour, 41036, int32_t)        \
  X(Scalar, ExecutableTimeout, 41040, int32_t)           \
  X(Scalar, DSNFullReturnLimit, 41044, int32_t)          \
  X(Scalar, ClientNoSTARTTLS, 41048, bool)               \
  X(Scalar, ClientReadTimeout, 41049, int32_t)           \
  X(Scalar, VerifyCacheExpiry, 41053, int32_t)           \
  X(Scalar, VerifyCacheMaxItems, 41057, int32_t)         \
  X(String, SMIMECipher, 41061, 31)                      \
  X(Scalar, MaxExtraGWConnections, 41093, int32_t)       \
  X(String, IMModuleFolder, 41097, 255)                  \
  X(String, MasterAddress, 41353, 127)                   \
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
  X(Scalar, OldLayoutEnd, 56328, uint8_t)                \
  X(String, LDAPSyncServer, 56329, 127)                  \
  X(String, LDAPSyncBase, 56457, 255)                    \
  X(String, MeetingInfoHosts, 56713, 255)                \
  X(Scalar, GroupwareMaxIntervalYears, 56969, int32_t)
  GS_RECORD_LAYOUT(TMailServer, GS_MAIL_SERVER_FIELDS)

  // The built-in defaults: zero, except the fields whose default is another
  // value.
  void SetDefaults();
};
GS_RECORD_LAYOUT_CHECK(TMailServer);
static_assert(decltype(TMailServer::OldLayoutEnd)::kOffset == TMailServer::kOldLayoutEnd);

// For the publishers of the snapshots: copies the record's field into the
// snapshot field of the same name (s from m).
#define GS_COPY_RECORD_FIELD(name) s.name = m.Get(::gs::TMailServer::name);
// The same for a field the host may also set for its own process: a value
// the host gave (u, where it differs from the built-in d) wins over the
// record's, so that a reload keeps it.
#define GS_PICK_RECORD_FIELD(name) s.name = u.name != d.name ? u.name : m.Get(::gs::TMailServer::name);
// The same for a field whose 0 (or empty text) in the record stands for the
// built-in default.
#define GS_PICK_RECORD_FIELD_OR_DEFAULT(name)                                     \
  if (u.name != d.name) {                                                         \
    s.name = u.name;                                                              \
  } else if (const auto v = m.Get(::gs::TMailServer::name); v != decltype(v){}) { \
    s.name = v;                                                                   \
  } else {                                                                        \
    s.name = d.name;                                                              \
  }

inline constexpr const char* kDefaultServerName = "localhost";
inline constexpr int32_t kDefaultSimpleAccountCacheSize = 10000;
inline constexpr uint16_t kDefaultSIPPort = 5060;
inline constexpr const char* kDefaultSpamFolderName = "Spam";
// RFC 5321 asks every server to take 100 recipients a message.
inline constexpr int32_t kDefaultRecipientsPerSpoolFile = 100;
inline constexpr int32_t kDefaultDelayWarningMinutes = 240;
inline constexpr int32_t kDefaultMaxQueueMinutes = 7200;
// The SMS gateway: a part's lifetime and the age of a stale claim in minutes,
// and the URL parameters its log masks.
inline constexpr int32_t kDefaultSMSExpireMins = 1440;
inline constexpr int32_t kDefaultSMSStaleClaimMinutes = 30;
inline constexpr const char* kDefaultSMSSecretParameters = "pass,password,pwd,key,apikey,token,secret";
// How long, in seconds, a reply from a number finds the mail sender who last
// wrote to it.
inline constexpr int32_t kDefaultSMSSenderReplyExpiration = 86400;
inline constexpr const char* kSettingsFileUnreadable = "Could not read the settings file %s";

// The process-wide settings: defaults from the unit's start-up until the
// settings file is read over them.
TMailServer& MailServer();
// Publishes the record's settings (with the database log's live switch) in
// the snapshot every subsystem reads (Components/Lib/ServerSettings.h): the
// unit's start-up does, the settings loader after reading the record, and
// whoever changes the record afterwards.
void PublishMailServerSettings();

// Reading "settings.cfg": the record is set to its defaults and the file's
// image is unscrambled over it. An image shorter than the record (an older
// layout) leaves the fields it lacks at their defaults; a longer one (a
// newer layout) is read up to the record's size. Missing: nothing read, the
// record keeps what it holds; Unreadable: the same, and the reason logged.
enum class TSettingsFileResult : uint8_t { Loaded, Missing, Unreadable };
TSettingsFileResult LoadMailServerFile(const std::string& fileName);
// The largest settings file read (a newer layout may be longer than ours).
inline constexpr size_t kMaxSettingsFileSize = 1024 * 1024;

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
// name = NormalizeLoginName(name.substr(0, limit)), in the name's own
// storage (no allocation).
void NormalizeLoginNameInPlace(std::string& name, size_t limit = std::string::npos);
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
