// Every field of the settings record reaches a reader of its subsystem: a
// value written into "settings.cfg" is seen after the load, and another one
// after a reload. The list of fields is the record's own field table, so a
// field added without a publisher fails here.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "Components/Lib/ServerSettings.h"
#include "accounts/AccountCacheStamps.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/DomainUnit.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/WelcomeMessages.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "config/AccountNotification.h"
#include "config/ConfigServices.h"
#include "config/ServerLocalization.h"
#include "db/SettingsFields.h"
#include "db/StructureUnit.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "im/IMSettings.h"
#include "im/SMSSettings.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPStoreSettings.h"
#include "mailflow/MailFlowSettings.h"
#include "plugin/SettingsLoader.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/SMTPUnitSettings.h"
#include "sync/SyncSettings.h"
#include "versit/LDAPUnit.h"
#include "voip/VoIPSettings.h"

namespace gs {
namespace {

using M = TMailServer;

// Bytes as SettingsFieldText gives a nested record or byte array.
std::string Hex(std::string_view bytes) {
  // Each byte becomes two lowercase digits, high half first, with no separator, so the text is
  // twice as long as the input and an empty input gives an empty text. The test compares strings
  // exactly, so digit case and order have to match what SettingsFieldText writes for the same
  // bytes.
  std::string hex;
  for (const char byte : bytes) {
    // The cast comes before the shift because a plain char may be signed: a byte of 0x80 or more
    // would turn negative and index in front of the digit string. With the cast, 0xa5 gives 10
    // here and so "a", and the next line masks out 5 and adds "5".
    hex += "0123456789abcdef"[static_cast<uint8_t>(byte) >> 4];
    hex += "0123456789abcdef"[static_cast<uint8_t>(byte) & 15];
  }
  return hex;
}

// A snapshot's value in the form SettingsFieldText gives the record's.
template <typename V>
std::string Show(const V& value) {
  // The type picks one branch at compile time and the others are dropped from the instantiation,
  // so a call such as value.Bytes() has to compile only for a type that has it. The char case must
  // come before the last branch, because std::to_string would take a character as a number and
  // give "43" for '+'. Enumerations are cast first since a scoped one does not convert to a number
  // by itself. What is left for the last branch must be a type std::to_string accepts.
  if constexpr (std::is_same_v<V, bool>) return value ? "1" : "0";
  else if constexpr (std::is_same_v<V, char>) return std::string(1, value);
  else if constexpr (std::is_same_v<V, std::string>) return value;
  else if constexpr (std::is_enum_v<V>) return std::to_string(static_cast<int>(value));
  else if constexpr (requires { value.Bytes(); }) return Hex(value.Bytes());
  else return std::to_string(value);
}

using TReader = std::function<std::string()>;

// Where each field is read; the name is the record's (fields copied under
// the same name into a snapshot come first, then those the foundation's
// snapshot keeps in its tables).
const std::multimap<std::string, TReader>& Readers() {
  // Built once, on the first call, and never changed afterwards, so the iterators the test takes
  // from it stay valid while settings are reloaded. It is a multimap because one field may be
  // copied into several snapshots, and each copy needs its own check. Equal keys keep the order in
  // which they were added, which gives the reader number in a failure message its meaning: for
  // ArchiveEnabled, reader 1 is the property query's copy, 2 the server settings' and 3 the
  // directory cache's.
  static const std::multimap<std::string, TReader> readers = [] {
    // An entry stores a function and not a value: the settings call is made anew whenever the
    // reader runs, so the same map serves before and after a reload. A reader that took its value
    // while the map was built would show the first state for good. Show turns the value into a
    // string within the same expression, so nothing of the snapshot is held on to between two
    // reads. One field may also appear here under a second member name, as ClusterInvalidation
    // does with CrossProcessInvalidation.
    std::multimap<std::string, TReader> r = {
    {"ServerName", [] { return Show(ServerSettings().ServerName); }},
    {"DomainShieldEnabled", [] { return Show(ServerSettings().DomainShieldEnabled); }},
    {"TempPath", [] { return Show(ServerSettings().TempPath); }},
    {"MailPath", [] { return Show(ServerSettings().MailPath); }},
    {"HTTPPort", [] { return Show(ServerSettings().HTTPPort); }},
    {"HTTPSPort", [] { return Show(ServerSettings().HTTPSPort); }},
    {"InvalidAddressFallback", [] { return Show(ServerSettings().InvalidAddressFallback); }},
    {"ServerSender", [] { return Show(ServerSettings().ServerSender); }},
    {"ServerSenderName", [] { return Show(ServerSettings().ServerSenderName); }},
    {"ArchiveEnabled", [] { return Show((*PropertyQuerySettings()).ArchiveEnabled); }},
    {"ArchiveEnabled", [] { return Show(ServerSettings().ArchiveEnabled); }},
    {"ArchiveEnabled", [] { return Show(DirCacheSettings().ArchiveEnabled); }},
    {"POPBeforeSMTPMinutes", [] { return Show(ServerSettings().POPBeforeSMTPMinutes); }},
    {"DisableAccountCaches", [] { return Show(DomainSettings().DisableAccountCaches); }},
    {"SimpleAccountCacheSize", [] { return Show(AccountCacheSettings().SimpleAccountCacheSize); }},
    {"AccountJournalOff", [] { return Show(AccountNotificationSettings().AccountJournalOff); }},
    {"AccountJournalOff", [] { return Show(AccountCacheSettings().AccountJournalOff); }},
    {"ClusterInvalidation", [] { return Show(AccountNotificationSettings().ClusterInvalidation); }},
    {"ClusterInvalidation", [] { return Show(ServerSettings().CrossProcessInvalidation); }},
    {"MailboxPrefixFolders", [] { return Show(MailboxSettings().MailboxPrefixFolders); }},
    {"MailboxPrefixLength", [] { return Show(MailboxSettings().MailboxPrefixLength); }},
    {"MailboxPrefixWidth", [] { return Show(MailboxSettings().MailboxPrefixWidth); }},
    {"AddressDetailSeparator", [] { return Show(MailboxSettings().AddressDetailSeparator); }},
    {"FindAliasInAllDomains", [] { return Show((*LoginSettings()).FindAliasInAllDomains); }},
    {"ResolveAddressLiterals", [] { return Show(DomainSettings().ResolveAddressLiterals); }},
    {"NormalizeLoginNames", [] { return Show((*LoginSettings()).NormalizeLoginNames); }},
    {"IgnoreIPBoundDomains", [] { return Show((*LoginSettings()).IgnoreIPBoundDomains); }},
    {"TrustedIPList", [] { return Show((*LoginSettings()).TrustedIPList); }},
    {"IPLoginRestriction", [] { return Show((*LoginSettings()).IPLoginRestriction); }},
    {"DomainLimits", [] { return Show((*LoginSettings()).DomainLimits); }},
    {"DomainLimits", [] { return Show(QuotaSettings().DomainLimits); }},
    {"CheckDomainExpiry", [] { return Show((*LoginSettings()).CheckDomainExpiry); }},
    {"AccountStatistics", [] { return Show((*LoginSettings()).AccountStatistics); }},
    {"PopBeforeSmtp", [] { return Show((*LoginSettings()).PopBeforeSmtp); }},
    {"PopBeforeSmtpOnLogin", [] { return Show((*LoginSettings()).PopBeforeSmtpOnLogin); }},
    {"LoginPolicyEnabled", [] { return Show((*LoginSettings()).LoginPolicyEnabled); }},
    {"LoginPolicyAttempts", [] { return Show((*LoginSettings()).LoginPolicyAttempts); }},
    {"LoginPolicyBlockMinutes", [] { return Show((*LoginSettings()).LoginPolicyBlockMinutes); }},
    {"LoginPolicyLocks", [] { return Show((*LoginSettings()).LoginPolicyLocks); }},
    {"EncryptPasswords", [] { return Show(PasswordSettings().EncryptPasswords); }},
    {"HidePasswords", [] { return Show(PasswordSettings().HidePasswords); }},
    {"ShowAdminPasswords", [] { return Show(PasswordSettings().ShowAdminPasswords); }},
    {"PasswordPrefix", [] { return Show(PasswordSettings().PasswordPrefix); }},
    {"MasterPasswordLogin", [] { return Show((*LoginSettings()).MasterPasswordLogin); }},
    {"MasterPassword", [] { return Show((*LoginSettings()).MasterPassword); }},
    {"DontCacheExternalPasswords", [] { return Show((*PropertyQuerySettings()).DontCacheExternalPasswords); }},
    {"DontCacheExternalPasswords", [] { return Show((*LoginSettings()).DontCacheExternalPasswords); }},
    {"SkipADPasswordChange", [] { return Show(AccountSaveSettings().SkipADPasswordChange); }},
    {"ADNTLMBind", [] { return Show((*LoginSettings()).ADNTLMBind); }},
    {"ADNTLMForAccounts", [] { return Show((*LoginSettings()).ADNTLMForAccounts); }},
    {"PasswordMinLength", [] { return Show(PasswordSettings().PasswordMinLength); }},
    {"PasswordDigits", [] { return Show(PasswordSettings().PasswordDigits); }},
    {"PasswordNonAlphaNum", [] { return Show(PasswordSettings().PasswordNonAlphaNum); }},
    {"PasswordAlpha", [] { return Show(PasswordSettings().PasswordAlpha); }},
    {"PasswordUpperAlpha", [] { return Show(PasswordSettings().PasswordUpperAlpha); }},
    {"PasswordChangeRecords", [] { return Show((*LoginSettings()).PasswordChangeRecords); }},
    {"PasswordExpireDays", [] { return Show((*LoginSettings()).PasswordExpireDays); }},
    {"PasswordCipherKey", [] { return Show(PasswordSettings().PasswordCipherKey); }},
    {"DomainAccountDefaults", [] { return Show((*PropertyQuerySettings()).DomainAccountDefaults); }},
    {"DomainAccountDefaults", [] { return Show(QuotaSettings().DomainAccountDefaults); }},
    {"DomainDiskQuota", [] { return Show(QuotaSettings().DomainDiskQuota); }},
    {"QuotaWarningPercent", [] { return Show(QuotaSettings().QuotaWarningPercent); }},
    {"QuotaWarningRepeatHours", [] { return Show(QuotaSettings().QuotaWarningRepeatHours); }},
    {"IgnoreQuotaLimits", [] { return Show(QuotaSettings().IgnoreQuotaLimits); }},
    {"GroupwareMode", [] { return Show((*PropertyQuerySettings()).GroupwareMode); }},
    {"GroupwareMode", [] { return Show(SMTPEngineSettings().GroupwareMode); }},
    {"GroupwareMode", [] { return Show(GroupwareSessionsSettings().GroupwareMode); }},
    {"GroupwareMode", [] { return Show(AccountSaveSettings().GroupwareMode); }},
    {"KeepResourceFolderName", [] { return Show(AccountSaveSettings().KeepResourceFolderName); }},
    {"DirectorySyncOnSave", [] { return Show(AccountSaveSettings().DirectorySyncOnSave); }},
    {"WelcomeMessagesOn", [] { return Show(WelcomeSettings().WelcomeMessagesOn); }},
    {"AntispamEnabled", [] { return Show((*PropertyQuerySettings()).AntispamEnabled); }},
    {"QuarantineEnabled", [] { return Show((*PropertyQuerySettings()).QuarantineEnabled); }},
    {"QuarantineEnabled", [] { return Show(ContentSecuritySettings().QuarantineEnabled); }},
    {"AntivirusEnabled", [] { return Show((*PropertyQuerySettings()).AntivirusEnabled); }},
    {"IMDisabled", [] { return Show((*PropertyQuerySettings()).IMDisabled); }},
    {"IMDisabled", [] { return Show(GroupwareRecordsSettings().IMDisabled); }},
    {"SIPEnabled", [] { return Show((*PropertyQuerySettings()).SIPEnabled); }},
    {"SyncMLEnabled", [] { return Show((*PropertyQuerySettings()).SyncMLEnabled); }},
    {"FTPEnabled", [] { return Show((*PropertyQuerySettings()).FTPEnabled); }},
    {"SMSEnabled", [] { return Show((*PropertyQuerySettings()).SMSEnabled); }},
    {"ActiveSyncEnabled", [] { return Show((*PropertyQuerySettings()).ActiveSyncEnabled); }},
    {"WebDAVEnabled", [] { return Show((*PropertyQuerySettings()).WebDAVEnabled); }},
    {"MeetingEnabled", [] { return Show((*PropertyQuerySettings()).MeetingEnabled); }},
    {"MeetingEnabled", [] { return Show(GroupwareSessionsSettings().MeetingEnabled); }},
    {"SIPPort", [] { return Show((*PropertyQuerySettings()).SIPPort); }},
    {"SIPPort", [] { return Show(VoIPSettings().SIPPort); }},
    {"AntiVirusAccessGroup", [] { return Show((*LoginSettings()).AntiVirusAccessGroup); }},
    {"IMAccessGroup", [] { return Show((*LoginSettings()).IMAccessGroup); }},
    {"VoIPAccessGroup", [] { return Show((*LoginSettings()).VoIPAccessGroup); }},
    {"GroupWareAccessGroup", [] { return Show((*LoginSettings()).GroupWareAccessGroup); }},
    {"SyncMLAccessGroup", [] { return Show((*LoginSettings()).SyncMLAccessGroup); }},
    {"ActiveSyncAccessGroup", [] { return Show((*LoginSettings()).ActiveSyncAccessGroup); }},
    {"WebDAVAccessGroup", [] { return Show((*LoginSettings()).WebDAVAccessGroup); }},
    {"SMSAccessGroup", [] { return Show((*LoginSettings()).SMSAccessGroup); }},
    {"FTPAccessGroup", [] { return Show((*LoginSettings()).FTPAccessGroup); }},
    {"ArchiveAccessGroup", [] { return Show((*LoginSettings()).ArchiveAccessGroup); }},
    {"MeetingAccessGroup", [] { return Show((*LoginSettings()).MeetingAccessGroup); }},
    {"PhoneSystemAccessGroup", [] { return Show((*LoginSettings()).PhoneSystemAccessGroup); }},
    {"DirectoryCacheAlwaysLock", [] { return Show(DirCacheSettings().DirectoryCacheAlwaysLock); }},
    {"DirectoryCacheNoTransactions", [] { return Show(DirCacheSettings().DirectoryCacheNoTransactions); }},
    {"DirectoryCacheWavesStopped", [] { return Show(DirCacheSettings().DirectoryCacheWavesStopped); }},
    {"DirectoryCacheWaveSleep", [] { return Show(DirCacheSettings().DirectoryCacheWaveSleep); }},
    {"DirectoryCacheWaveSafeCount", [] { return Show(DirCacheSettings().DirectoryCacheWaveSafeCount); }},
    {"ServerLanguage", [] { return Show(LocalizationSettings().ServerLanguage); }},
    {"WebClientAddress", [] { return Show(LocalizationSettings().WebClientAddress); }},
    {"InstallAddress", [] { return Show(LocalizationSettings().InstallAddress); }},
    {"HideClientInReceived", [] { return Show(SMTPEngineSettings().HideClientInReceived); }},
    {"ReverseLookupInReceived", [] { return Show(SMTPEngineSettings().ReverseLookupInReceived); }},
    {"ReturnPathInReceived", [] { return Show(SMTPEngineSettings().ReturnPathInReceived); }},
    {"DeliverThroughQueue", [] { return Show(SMTPEngineSettings().DeliverThroughQueue); }},
    {"RecipientTags", [] { return Show(SMTPEngineSettings().RecipientTags); }},
    {"SpamSubjectTag", [] { return Show(SMTPEngineSettings().SpamSubjectTag); }},
    {"ExternalBypass", [] { return Show(SMTPEngineSettings().ExternalBypass); }},
    {"Dedupe", [] { return Show(SMTPEngineSettings().Dedupe); }},
    {"SpamMode", [] { return Show(SMTPEngineSettings().SpamMode); }},
    {"UserStatistics", [] { return Show(SMTPEngineSettings().UserStatistics); }},
    {"DeliveryLog", [] { return Show(SMTPEngineSettings().DeliveryLog); }},
    {"ArchiveMode", [] { return Show(SMTPEngineSettings().ArchiveMode); }},
    {"ArchiveLocalDomainSenders", [] { return Show(SMTPEngineSettings().ArchiveLocalDomainSenders); }},
    {"ArchiveNoSpam", [] { return Show(SMTPEngineSettings().ArchiveNoSpam); }},
    {"CatchAll", [] { return Show(SMTPEngineSettings().CatchAll); }},
    {"KeepOriginalDomain", [] { return Show(SMTPEngineSettings().KeepOriginalDomain); }},
    {"FilterCopies", [] { return Show(SMTPEngineSettings().FilterCopies); }},
    {"ActiveUpdateByMail", [] { return Show(SMTPEngineSettings().ActiveUpdateByMail); }},
    {"ActiveUpdateAddress", [] { return Show(SMTPEngineSettings().ActiveUpdateAddress); }},
    {"GroupwareServiceToken", [] { return Show(SMTPEngineSettings().GroupwareServiceToken); }},
    {"GroupwareServiceToken", [] { return Show(GroupwareRecordsSettings().GroupwareServiceToken); }},
    {"GroupwareSecretsFile", [] { return Show(SMTPEngineSettings().GroupwareSecretsFile); }},
    {"GroupwareSecretsFile", [] { return Show(GroupwareRecordsSettings().GroupwareSecretsFile); }},
    {"ArchiveIncomingFolder", [] { return Show(SMTPEngineSettings().ArchiveIncomingFolder); }},
    {"ArchiveOutgoingFolder", [] { return Show(SMTPEngineSettings().ArchiveOutgoingFolder); }},
    {"ArchiveDateFolder", [] { return Show(SMTPEngineSettings().ArchiveDateFolder); }},
    {"ArchiveForwardTo", [] { return Show(SMTPEngineSettings().ArchiveForwardTo); }},
    {"NewMessageNotice", [] { return Show(SMTPEngineSettings().NewMessageNotice); }},
    {"SpamFolderName", [] { return Show(SMTPEngineSettings().SpamFolderName); }},
    {"SpamFolderName", [] { return Show(IMAPFolderSettings().SpamFolderName); }},
    {"SpamFolderByDefault", [] { return Show(SMTPEngineSettings().SpamFolderByDefault); }},
    {"SpamFolderByDefault", [] { return Show(IMAPFolderSettings().SpamFolderByDefault); }},
    {"SpamSubjectTagText", [] { return Show(SMTPEngineSettings().SpamSubjectTagText); }},
    {"ServerResponder", [] { return Show(SMTPEngineSettings().ServerResponder); }},
    {"ReturnWholeMessage", [] { return Show(SMTPEngineSettings().ReturnWholeMessage); }},
    {"DialAfterQueue", [] { return Show(SMTPEngineSettings().DialAfterQueue); }},
    {"DialQueueLength", [] { return Show(SMTPEngineSettings().DialQueueLength); }},
    {"DialOnHeader", [] { return Show(SMTPEngineSettings().DialOnHeader); }},
    {"RecipientsPerSpoolFile", [] { return Show(SMTPEngineSettings().RecipientsPerSpoolFile); }},
    {"GroupByDomain", [] { return Show(SMTPEngineSettings().GroupByDomain); }},
    {"DeferredDelivery", [] { return Show(SMTPEngineSettings().DeferredDelivery); }},
    {"SRS", [] { return Show(SMTPEngineSettings().SRS); }},
    {"SRSSecret", [] { return Show(SMTPEngineSettings().SRSSecret); }},
    {"SRSOwnDomain", [] { return Show(SMTPEngineSettings().SRSOwnDomain); }},
    {"DKIMSign", [] { return Show(SMTPEngineSettings().DKIMSign); }},
    {"SendingLimit", [] { return Show(SMTPEngineSettings().SendingLimit); }},
    {"DomainSendingLimit", [] { return Show(SMTPEngineSettings().DomainSendingLimit); }},
    {"DisableESMTP", [] { return Show(SMTPEngineSettings().DisableESMTP); }},
    {"GivenIPList", [] { return Show(SMTPEngineSettings().GivenIPList); }},
    {"SMSForwarding", [] { return Show(SMTPEngineSettings().SMSForwarding); }},
    {"ListModerationSecret", [] { return Show(SMTPEngineSettings().ListModerationSecret); }},
    {"DelayWarningMinutes", [] { return Show(SMTPEngineSettings().DelayWarningMinutes); }},
    {"MaxQueueMinutes", [] { return Show(SMTPEngineSettings().MaxQueueMinutes); }},
    {"ClientNoEHLO", [] { return Show(SMTPEngineSettings().ClientNoEHLO); }},
    {"ClientSecretsFile", [] { return Show(SMTPEngineSettings().ClientSecretsFile); }},
    {"NotificationListeners", [] { return Show(GroupwareRecordsSettings().NotificationListeners); }},
    {"NotifyChanges", [] { return Show(IMAPStoreSettings().NotifyChanges); }},
    {"NotifyChanges", [] { return Show(GroupwareRecordsSettings().NotifyChanges); }},
    {"NotifyLocalServer", [] { return Show(GroupwareRecordsSettings().NotifyLocalServer); }},
    {"NotificationPort", [] { return Show(GroupwareRecordsSettings().NotificationPort); }},
    {"WeatherHost", [] { return Show(GroupwareRecordsSettings().WeatherHost); }},
    {"WeatherAPIKey", [] { return Show(GroupwareRecordsSettings().WeatherAPIKey); }},
    {"WeatherCAFile", [] { return Show(GroupwareRecordsSettings().WeatherCAFile); }},
    {"MaxSpamScore", [] { return Show(ContentSecuritySettings().MaxSpamScore); }},
    {"ShortenerURL", [] { return Show(ContentSecuritySettings().ShortenerURL); }},
    {"ShortenerCAFile", [] { return Show(ContentSecuritySettings().ShortenerCAFile); }},
    {"AntiSpamTresholds", [] { return Show(ContentSecuritySettings().AntiSpamTresholds); }},
    {"ASLocalRecipientsOnly", [] { return Show(ContentSecuritySettings().ASLocalRecipientsOnly); }},
    {"ASDistributive", [] { return Show(ContentSecuritySettings().ASDistributive); }},
    {"ASDeleteMode", [] { return Show(ContentSecuritySettings().ASDeleteMode); }},
    {"QuarantineLocalSenders", [] { return Show(ContentSecuritySettings().QuarantineLocalSenders); }},
    {"ASExcludeNonUsers", [] { return Show(ContentSecuritySettings().ASExcludeNonUsers); }},
    {"CRExcludeNonUsers", [] { return Show(ContentSecuritySettings().CRExcludeNonUsers); }},
    {"ASPostmasterOnly", [] { return Show(ContentSecuritySettings().ASPostmasterOnly); }},
    {"AntispamDB", [] { return Show(ContentSecuritySettings().AntispamDB); }},
    {"ASGroup", [] { return Show(ContentSecuritySettings().ASGroup); }},
    {"CRGroup", [] { return Show(ContentSecuritySettings().CRGroup); }},
    {"ContentFilterMatchLimit", [] { return Show(ContentSecuritySettings().ContentFilterMatchLimit); }},
    {"ParcelLinkEnabled", [] { return Show(ContentSecuritySettings().ParcelLinkEnabled); }},
    {"ParcelLinkShorten", [] { return Show(ContentSecuritySettings().ParcelLinkShorten); }},
    {"ParcelLinkSecret", [] { return Show(ContentSecuritySettings().ParcelLinkSecret); }},
    {"IMAPFileSyncHours", [] { return Show(IMAPStoreSettings().IMAPFileSyncHours); }},
    {"OnlineConversionEnabled", [] { return Show(GroupwareRecordsSettings().OnlineConversionEnabled); }},
    {"PDFImageConversion", [] { return Show(GroupwareRecordsSettings().PDFImageConversion); }},
    {"OnlineConversionURL", [] { return Show(GroupwareRecordsSettings().OnlineConversionURL); }},
    {"RSSArchiveItems", [] { return Show(IMAPFolderSettings().RSSArchiveItems); }},
    {"RSSAllowPrivateFeeds", [] { return Show(IMAPFolderSettings().RSSAllowPrivateFeeds); }},
    {"GroupwareFilesRoots", [] { return Show(GroupwareRecordsSettings().GroupwareFilesRoots); }},
    {"GroupwareUseTrash", [] { return Show(GroupwareRecordsSettings().GroupwareUseTrash); }},
    {"BuiltInConferencePassword", [] { return Show(VoIPSettings().BuiltInConferencePassword); }},
    {"IMAPDBCacheConnection", [] { return Show(IMAPFolderSettings().IMAPDBCacheConnection); }},
    {"SmallFilesCacheServices", [] { return Show(IMAPFolderSettings().SmallFilesCacheServices); }},
    {"SIPContactExpires", [] { return Show(VoIPSettings().SIPContactExpires); }},
    {"SIPMaxCalls", [] { return Show(VoIPSettings().SIPMaxCalls); }},
    {"SIPCallLog", [] { return Show(VoIPSettings().SIPCallLog); }},
    {"SIPCallLogFile", [] { return Show(VoIPSettings().SIPCallLogFile); }},
    {"SIPUserCallLogs", [] { return Show(VoIPSettings().SIPUserCallLogs); }},
    {"SIPBasicAuth", [] { return Show(VoIPSettings().SIPBasicAuth); }},
    {"BasicAuthDenied", [] { return Show(VoIPSettings().BasicAuthDenied); }},
    {"GroupwareHideResources", [] { return Show(GroupwareRecordsSettings().GroupwareHideResources); }},
    {"MeetingRemoteHosts", [] { return Show(VoIPSettings().MeetingRemoteHosts); }},
    {"DefaultSyncLibrary", [] { return Show(SyncSettings().DefaultSyncLibrary); }},
    {"ActiveSyncAccessLevel", [] { return Show(SyncSettings().ActiveSyncAccessLevel); }},
    {"ActiveSyncDefaultSettings", [] { return Show(SyncSettings().ActiveSyncDefaultSettings); }},
    {"IMLogMessages", [] { return Show(IMSettings().IMLogMessages); }},
    {"IMAllowAnyServer", [] { return Show(IMSettings().IMAllowAnyServer); }},
    {"IMHistoryArchive", [] { return Show(IMSettings().IMHistoryArchive); }},
    {"IMServerTLS", [] { return Show(IMSettings().IMServerTLS); }},
    {"IMMaxBandwidth", [] { return Show(IMSettings().IMMaxBandwidth); }},
    {"IMServerIdleMinutes", [] { return Show(IMSettings().IMServerIdleMinutes); }},
    {"IMDialbackSalt", [] { return Show(IMSettings().IMDialbackSalt); }},
    {"IMServerCAFile", [] { return Show(IMSettings().IMServerCAFile); }},
    {"SIPStreamReadTimeout", [] { return Show(VoIPSettings().SIPStreamReadTimeout); }},
    {"SIPStreamMaxMessage", [] { return Show(VoIPSettings().SIPStreamMaxMessage); }},
    {"SIPTLSNoCertificateCheck", [] { return Show(VoIPSettings().SIPTLSNoCertificateCheck); }},
    {"ConferencingLogLevel", [] { return Show(VoIPSettings().ConferencingLogLevel); }},
    {"ConferenceEnabled", [] { return Show(VoIPSettings().ConferenceEnabled); }},
    {"DialPlanActionHosts", [] { return Show(VoIPSettings().DialPlanActionHosts); }},
    {"RTPPortStart", [] { return Show(VoIPSettings().RTPPortStart); }},
    {"RTPPortCount", [] { return Show(VoIPSettings().RTPPortCount); }},
    {"SIPDumpFlags", [] { return Show(VoIPSettings().SIPDumpFlags); }},
    {"RTPLooseLatching", [] { return Show(VoIPSettings().RTPLooseLatching); }},
    {"ConferenceKey", [] { return Show(VoIPSettings().ConferenceKey); }},
    {"SDPMaxLines", [] { return Show(VoIPSettings().SDPMaxLines); }},
    {"SDPMaxStreams", [] { return Show(VoIPSettings().SDPMaxStreams); }},
    {"ConferenceVoiceStatistics", [] { return Show(VoIPSettings().ConferenceVoiceStatistics); }},
    {"ActiveSyncDBUser", [] { return Show(SyncSettings().ActiveSyncDBUser); }},
    {"ActiveSyncDBPassword", [] { return Show(SyncSettings().ActiveSyncDBPassword); }},
    {"CiscoFolderCacheMinutes", [] { return Show(SyncSettings().CiscoFolderCacheMinutes); }},
    {"GroupwareScanAttachments", [] { return Show(GroupwareRecordsSettings().GroupwareScanAttachments); }},
    {"GroupwareCleanInput", [] { return Show(GroupwareRecordsSettings().GroupwareCleanInput); }},
    {"GALKeepBookOwnerID", [] { return Show(GroupwareSessionsSettings().GALKeepBookOwnerID); }},
    {"RovletTLSPort", [] { return Show(SyncSettings().RovletTLSPort); }},
    {"RovletReplyWait", [] { return Show(SyncSettings().RovletReplyWait); }},
    {"RovletGALLimit", [] { return Show(SyncSettings().RovletGALLimit); }},
    {"RovletCAFile", [] { return Show(SyncSettings().RovletCAFile); }},
    {"IMModuleLogging", [] { return Show(IMSettings().IMModuleLogging); }},
    {"SOCKSPort", [] { return Show(IMSettings().SOCKSPort); }},
    {"SOCKSServerIP", [] { return Show(IMSettings().SOCKSServerIP); }},
    {"IMEmailServiceName", [] { return Show(IMSettings().IMEmailServiceName); }},
    {"Cache", [] { return Show(GroupwareRecordsSettings().Cache); }},
    {"CalendarAttachmentsMailboxPath", [] { return Show(GroupwareRecordsSettings().CalendarAttachmentsMailboxPath); }},
    {"CalendarACLNotifications", [] { return Show(GroupwareRecordsSettings().CalendarACLNotifications); }},
    {"CalendarLDAPActive", [] { return Show(GroupwareRecordsSettings().CalendarLDAPActive); }},
    {"GroupwareOwnerPrefix", [] { return Show(GroupwareRecordsSettings().GroupwareOwnerPrefix); }},
    {"RTPDumpPath", [] { return Show(VoIPSettings().RTPDumpPath); }},
    {"LDAPSyncPrimaryAliasOnly", [] { return Show(SyncSettings().LDAPSyncPrimaryAliasOnly); }},
    {"LDAPSyncBindDN", [] { return Show(SyncSettings().LDAPSyncBindDN); }},
    {"PathStyle", [] { return Show(ServerSettings().PathStyle); }},
    {"KasperskyEnabled", [] { return Show(ServerSettings().KasperskyEnabled); }},
    {"GroupwareAdminUser", [] { return Show((*PropertyQuerySettings()).GroupwareAdminUser); }},
    {"GroupwareAdminUser", [] { return Show(AccountSaveSettings().GroupwareAdminUser); }},
    {"GroupwareAdminPassword", [] { return Show((*PropertyQuerySettings()).GroupwareAdminPassword); }},
    {"GroupwareAdminPassword", [] { return Show(AccountSaveSettings().GroupwareAdminPassword); }},
    {"PerformanceLogLevel", [] { return Show(ServerSettings().PerformanceLogLevel); }},
    {"DBPoolSize", [] { return Show(DirCacheSettings().DBPoolSize); }},
    {"SIPTLSPort", [] { return Show(VoIPSettings().SIPTLSPort); }},
    {"SIPLocalNetworks", [] { return Show(VoIPSettings().SIPLocalNetworks); }},
    {"SIPPublicAddress", [] { return Show(VoIPSettings().SIPPublicAddress); }},
    {"SIPLocalAddress", [] { return Show(VoIPSettings().SIPLocalAddress); }},
    {"SIPMediaPublicAddress", [] { return Show(VoIPSettings().SIPMediaPublicAddress); }},
    {"SIPLocalHostDomain", [] { return Show(VoIPSettings().SIPLocalHostDomain); }},
    {"SIPOtherProxy", [] { return Show(VoIPSettings().SIPOtherProxy); }},
    {"SIPUseOtherProxy", [] { return Show(VoIPSettings().SIPUseOtherProxy); }},
    {"SIPNoRecordRoute", [] { return Show(VoIPSettings().SIPNoRecordRoute); }},
    {"SIPRequireAuthentication", [] { return Show(VoIPSettings().SIPRequireAuthentication); }},
    {"SIPDisableRegistrar", [] { return Show(VoIPSettings().SIPDisableRegistrar); }},
    {"SIPNoSymmetricResponseRouting", [] { return Show(VoIPSettings().SIPNoSymmetricResponseRouting); }},
    {"SIPLogLevel", [] { return Show(VoIPSettings().SIPLogLevel); }},
    {"SIPDisableSDPProxy", [] { return Show(VoIPSettings().SIPDisableSDPProxy); }},
    {"SIPDisableMediaRelay", [] { return Show(VoIPSettings().SIPDisableMediaRelay); }},
    {"SIPUseDNSSRV", [] { return Show(VoIPSettings().SIPUseDNSSRV); }},
    {"SIPENUMEnabled", [] { return Show(VoIPSettings().SIPENUMEnabled); }},
    {"SIPIPAccessControl", [] { return Show(VoIPSettings().SIPIPAccessControl); }},
    {"ConferenceAddress", [] { return Show(VoIPSettings().ConferenceAddress); }},
    {"MeetingWebClientURL", [] { return Show(VoIPSettings().MeetingWebClientURL); }},
    {"MeetingDialInNumber", [] { return Show(VoIPSettings().MeetingDialInNumber); }},
    {"MeetingServiceAddress", [] { return Show(VoIPSettings().MeetingServiceAddress); }},
    {"MeetingCAFile", [] { return Show(VoIPSettings().MeetingCAFile); }},
    {"DisableSilenceDetection", [] { return Show(VoIPSettings().DisableSilenceDetection); }},
    {"DisableAutoAmplification", [] { return Show(VoIPSettings().DisableAutoAmplification); }},
    {"TarpitSMTP", [] { return Show(MailFlowSettings().TarpitSMTP); }},
    {"TarpitIMAPPOP3", [] { return Show(MailFlowSettings().TarpitIMAPPOP3); }},
    {"TarpitCrossSession", [] { return Show(MailFlowSettings().TarpitCrossSession); }},
    {"TarpitPeriod", [] { return Show(MailFlowSettings().TarpitPeriod); }},
    {"TarpitRecipients", [] { return Show(MailFlowSettings().TarpitRecipients); }},
    {"TarpitRecipientCheckMode", [] { return Show(MailFlowSettings().TarpitRecipientCheckMode); }},
    {"TarpitPerMinuteOn", [] { return Show(MailFlowSettings().TarpitPerMinuteOn); }},
    {"TarpitPerMinute", [] { return Show(MailFlowSettings().TarpitPerMinute); }},
    {"TarpitRelayingOn", [] { return Show(MailFlowSettings().TarpitRelayingOn); }},
    {"TarpitRelaying", [] { return Show(MailFlowSettings().TarpitRelaying); }},
    {"TarpitRSETOn", [] { return Show(MailFlowSettings().TarpitRSETOn); }},
    {"TarpitRSET", [] { return Show(MailFlowSettings().TarpitRSET); }},
    {"TarpitLoginOn", [] { return Show(MailFlowSettings().TarpitLoginOn); }},
    {"TarpitLogin", [] { return Show(MailFlowSettings().TarpitLogin); }},
    {"TarpitAddingOff", [] { return Show(MailFlowSettings().TarpitAddingOff); }},
    {"SenderDomainLimit", [] { return Show(MailFlowSettings().SenderDomainLimit); }},
    {"SenderDomainLimitPerMinute", [] { return Show(MailFlowSettings().SenderDomainLimitPerMinute); }},
    {"RecipientDomainLimit", [] { return Show(MailFlowSettings().RecipientDomainLimit); }},
    {"RecipientDomainLimitPerMinute", [] { return Show(MailFlowSettings().RecipientDomainLimitPerMinute); }},
    {"SpamFolders", [] { return Show(IMAPFolderSettings().SpamFolders); }},
    {"ArchiveIMAPAccess", [] { return Show(IMAPFolderSettings().ArchiveIMAPAccess); }},
    {"FlagsInFileNames", [] { return Show(IMAPStoreSettings().FlagsInFileNames); }},
    {"FolderLockFiles", [] { return Show(IMAPStoreSettings().FolderLockFiles); }},
    {"CatalogSendTo", [] { return Show(SMTPEngineSettings().CatalogSendTo); }},
    {"CatalogSendToPerHour", [] { return Show(SMTPEngineSettings().CatalogSendToPerHour); }},
    {"ExecutableTimeout", [] { return Show(SMTPEngineSettings().ExecutableTimeout); }},
    {"DSNFullReturnLimit", [] { return Show(SMTPEngineSettings().DSNFullReturnLimit); }},
    {"ClientReadTimeout", [] { return Show(SMTPEngineSettings().ClientReadTimeout); }},
    {"VerifyCacheExpiry", [] { return Show(SMTPEngineSettings().VerifyCacheExpiry); }},
    {"VerifyCacheMaxItems", [] { return Show(SMTPEngineSettings().VerifyCacheMaxItems); }},
    {"SMIMECipher", [] { return Show(SMTPEngineSettings().SMIMECipher); }},
    {"MaxExtraGWConnections", [] { return Show(GroupwareRecordsSettings().MaxExtraGWConnections); }},
    {"IMModuleFolder", [] { return Show(IMSettings().IMModuleFolder); }},
    {"MasterAddress", [] { return Show(IMSettings().MasterAddress); }},
    {"LockDiagnosticsLevel", [] { return Show(ServerSettings().LockDiagnosticsLevel); }},
    {"KasperskyNoHost", [] { return Show(ServerSettings().KasperskyNoHost); }},
    {"DirectoryCacheLogMode", [] { return Show(DirCacheSettings().DirectoryCacheLogMode); }},
    {"ActiveSyncDBConnection", [] { return Show(ServerSettings().ActiveSyncDBConnection); }},
    {"ServerIDAfterCounter", [] { return Show(ServerSettings().ServerIDAfterCounter); }},
    {"MeetingInfoHosts", [] { return Show(GroupwareSessionsSettings().MeetingInfoHosts); }},
    };
    // Read under another name, negated, scaled, or from the record where it is used.
    const auto record = [&r](const char* name, auto field) {
      // The stored reader captures the field selector by value, because it runs long after this
      // helper has returned; the map is captured by reference only for the emplace itself. Such a
      // reader asks the live settings record and no snapshot, so it shows that the value travelled
      // from the file into the record.
      r.emplace(name, [field] { return Show(MailServer().Get(field)); });
    };
    // These five have their reader on the record itself. For them the test proves that the file is
    // parsed into MailServer() on a reload, and says nothing about code that might keep a copy of
    // its own.
    record("DomainLiterals", M::DomainLiterals);
    record("DBRepair", M::DBRepair);
    record("DefaultDBType", M::DefaultDBType);
    record("UserAccessNoTransaction", M::UserAccessNoTransaction);
    record("AVUpdateCounter", M::AVUpdateCounter);
    // Two fields share this one reader function, so it can match both only while one of them is
    // changed at a time. The test does that: it starts each record from the defaults, so when
    // HostName holds a test value HostNameExtra is at its default, and the other way round. A test
    // that changed both together could match at most one of them, as their test texts differ.
    r.emplace("HostName", [] { return ServerHostSetting(); });
    r.emplace("HostNameExtra", [] { return ServerHostSetting(); });
    r.emplace("MeetingHostURL", [] { return ConfiguredURLHost(); });
    r.emplace("LoginByAddress", [] { return Show(PropertyQuerySettings()->LoginWithFullAddress); });
    // The record stores the refusal and the snapshot the permission, so the reader negates to get
    // back to the record's sense. A field of "1" must arrive as VerifyCertificate false, and the
    // negation shows "1" again. Without it the two variants would both be reported as wrong
    // although the setting arrived properly.
    r.emplace("LDAPNoCertificateCheck", [] { return Show(!LDAPGetSettings().VerifyCertificate); });
    r.emplace("LDAPCAFile", [] { return LDAPGetSettings().CAFile; });
    // The snapshot counts in milliseconds and the record in seconds, so the reader scales back
    // before the texts are compared. A field of 3 has to be held as 3000, which divides to 3. If
    // the unit of the snapshot member changes, this divisor has to change with it.
    r.emplace("ExecTimeoutSeconds", [] { return Show(ContentSecuritySettings().ExecTimeoutMs / 1000); });
    // Opposite senses again: refusing in the record means that the legacy form is not allowed in
    // the snapshot. A field of "1" must give ParcelLinkLegacyMD5 false, which the negation turns
    // back into "1".
    r.emplace("ParcelLinkRefuseMD5", [] { return Show(!ContentSecuritySettings().ParcelLinkLegacyMD5); });
    r.emplace("GroupwareMaxNumberLen", [] { return Show(GroupwareRecordsSettings().MaxNumberLen); });
    r.emplace("GroupwareImageMaxPixels", [] { return Show(GroupwareRecordsSettings().ImageMaxPixels); });
    r.emplace("GroupwareMaxPhotoSize", [] { return Show(GroupwareRecordsSettings().MaxPhotoSize); });
// One name serves both as the key, through the # operator, and as the snapshot member after the
// dot, so the two cannot drift apart. It fits only fields that have the same name in both places;
// a misspelt member does not compile. The macro brings its own semicolon, which is why the uses
// below have none.
#define GS_GROUPWARE_RECORDS_READER(name) r.emplace(#name, [] { return Show(GroupwareRecordsSettings().name); });
    GS_GROUPWARE_RECORDS_READER(DocumentPDFConversion)
    GS_GROUPWARE_RECORDS_READER(LibreOfficePath)
    GS_GROUPWARE_RECORDS_READER(GhostscriptPath)
    GS_GROUPWARE_RECORDS_READER(CalendarAttachments)
    GS_GROUPWARE_RECORDS_READER(CalendarSender)
    GS_GROUPWARE_RECORDS_READER(CalendarFrom)
    GS_GROUPWARE_RECORDS_READER(CalendarLDAPHost)
    GS_GROUPWARE_RECORDS_READER(CalendarLDAPBase)
    GS_GROUPWARE_RECORDS_READER(CalendarLDAPUser)
    GS_GROUPWARE_RECORDS_READER(CalendarLDAPPass)
    GS_GROUPWARE_RECORDS_READER(CalendarWebDAVURL)
    GS_GROUPWARE_RECORDS_READER(CalendarFreeBusyURL)
#undef GS_GROUPWARE_RECORDS_READER
    r.emplace("GroupwareTicketSecret", [] { return GroupwareSessionsSettings().TicketSecret; });
    // The record switches old keys off while the snapshot says whether they are accepted, so the
    // value is negated: a field of "1" must be seen as TicketOldKeys false.
    r.emplace("GroupwareTicketsNoOldKeys", [] { return Show(!GroupwareSessionsSettings().TicketOldKeys); });
    r.emplace("GroupwareMaxIntervalYears", [] { return Show(GroupwareSessionsSettings().MaxIntervalYears); });
    // This reader and the next two undo a negation as well. The record's field names a feature
    // that is turned off, the SMTP engine's member one that is on, so a field of "0" has to arrive
    // as true and is shown as "0" after the negation.
    r.emplace("ListServerNoOptIn", [] { return Show(!SMTPEngineSettings().ListServerOptIn); });
    r.emplace("ListModerationNoTokens", [] { return Show(!SMTPEngineSettings().ListModerationTokens); });
    r.emplace("ClientNoSTARTTLS", [] { return Show(!SMTPEngineSettings().ClientSTARTTLS); });
    // The schedule in minutes, as the record writes it.
    r.emplace("RetryIntervals", [] {
      // The snapshot keeps the schedule as a list of intervals, so the reader has to rebuild the
      // record's comma-separated text. An empty list gives an empty text, with no stray comma,
      // because the separator is added only once something stands in front of it.
      std::string minutes;
      // A TDateTime counts in days, so multiplying by 1440 gives minutes. The rounding matters: 7
      // minutes are held as the fraction 7/1440, which may come back slightly below or above 7,
      // and std::lround makes it a whole 7 again. For the test text "7,20" the first pass appends
      // "7" and the second ",20".
      for (const TDateTime interval : MailFlowSettings().RetryIntervals)
        minutes.append(minutes.empty() ? "" : ",").append(std::to_string(std::lround(interval * 1440)));
      return minutes;
    });
    // The member's name carries its unit and the record counts in the same one, so no scaling is
    // done here, unlike with the execution timeout above.
    r.emplace("CiscoPushLifetime", [] { return Show(SyncSettings().CiscoPushLifetimeMinutes); });
    // Here and in the next line the record says that the certificate is not checked and the
    // snapshot that it is, so both readers negate to compare in the record's sense.
    r.emplace("CiscoNoCertificateCheck", [] { return Show(!SyncSettings().CiscoVerifyCertificate); });
    r.emplace("RovletNoCertificateCheck", [] { return Show(!SyncSettings().RovletVerifyCertificate); });
    r.emplace("LDAPSyncServer", [] { return SyncSettings().LDAPSyncServer; });
    r.emplace("LDAPSyncBase", [] { return SyncSettings().LDAPSyncBase; });
// Adjacent string literals are joined, so the key is the record's name with its SMS prefix while
// the member is used without it: ExpireMins gives the key "SMSExpireMins" and reads
// SMSSettings().ExpireMins. A field whose two names differ by more than this prefix needs an entry
// of its own.
#define GS_SMS_READER(name) r.emplace("SMS" #name, [] { return Show(SMSSettings().name); });
    GS_SMS_READER(ExpireMins)
    GS_SMS_READER(ReplyMessage)
    GS_SMS_READER(StaleClaimMinutes)
    GS_SMS_READER(SecretParameters)
    GS_SMS_READER(GatewayCAFile)
    GS_SMS_READER(RequireAuth)
    GS_SMS_READER(DeliverContent)
    GS_SMS_READER(SenderReplyExpiration)
    GS_SMS_READER(SenderReplyConflict)
    GS_SMS_READER(SenderReplyConflictText)
    GS_SMS_READER(LocalNumberLen)
    GS_SMS_READER(SubjectPrefix)
#undef GS_SMS_READER
    r.emplace("ServiceStartModes", [] {
      // The modes are shown as an image of their bytes, in the form Hex gives, and not as a list
      // of numbers. Binding a reference keeps data() and size() on the same object.
      const auto& modes = ServerSettings().ServiceStartModes;
      // size() counts elements while the string view counts bytes, so the view covers the whole
      // array only as long as an element is one byte wide. With a wider element type it would end
      // early, and the text would be shorter than the record's.
      return Hex(std::string_view(reinterpret_cast<const char*>(modes.data()), modes.size()));
    });
    // Kept as the schedule record's image.
    r.emplace("DirectoryCacheWaveSchedule", [] { return Hex(DirCacheSettings().DirectoryCacheWaveSchedule); });
// The name is used twice: as text for the key, and joined to "ls" to form the enumerator that
// indexes the Log array. The record's field and the enumerator therefore have to share the rest of
// their name.
#define GS_LOG_READER(name) r.emplace(#name, [] { return Show(ServerSettings().Log[ls##name]); });
    // The list macro applies the reader macro to its names, so a log setting added to that list
    // gets its reader here without another line. The text and backup lists below work the same
    // way, each with a macro that knows where its values are kept.
    GS_LOG_SETTINGS(GS_LOG_READER)
#undef GS_LOG_READER
#define GS_LOG_TEXT_READER(name) r.emplace(#name, [] { return ServerSettings().LogTexts[lx##name]; });
    GS_LOG_TEXTS(GS_LOG_TEXT_READER)
#undef GS_LOG_TEXT_READER
#define GS_BACKUP_READER(name) r.emplace(#name, [] { return Show(ServerSettings().Backup.name); });
    GS_BACKUP_TEXTS(GS_BACKUP_READER)
    GS_BACKUP_NUMBERS(GS_BACKUP_READER)
#undef GS_BACKUP_READER
    const auto access = [&r](const char* list, const char* mode, size_t type) {
      // The list and the mode of a service are two fields of the record but sit together in one
      // element of ServiceAccess. The index is captured by value because the readers outlive this
      // call.
      r.emplace(list, [type] { return ServerSettings().ServiceAccess[type].List; });
      // The mode goes through Show because it is not a text, unlike the list above, which is
      // returned as it is.
      r.emplace(mode, [type] { return Show(ServerSettings().ServiceAccess[type].Mode); });
    };
    // The last argument is the service's index in ServiceAccess and not its position in this list:
    // the numbers jump from 4 to 6 and from 12 to 24. A wrong index does not go unnoticed, since
    // the reader would then look at an entry that was left at its default while the test had
    // changed another one. A new service needs the index under which the settings publish it.
    access("SMTPAccessList", "SMTPAccessMode", 0);
    access("POP3AccessList", "POP3AccessMode", 1);
    access("ControlAccessList", "ControlAccessMode", 2);
    access("IMAccessList", "IMAccessMode", 3);
    access("GWAccessList", "GWAccessMode", 4);
    access("SOCKSAccessList", "SOCKSAccessMode", 6);
    access("IMAPAccessList", "IMAPAccessMode", 8);
    access("FTPAccessList", "FTPAccessMode", 10);
    access("SIPAccessList", "SIPAccessMode", 12);
    access("RovletAccessList", "RovletAccessMode", 24);
    // The helpers above refer to this local map, but they end with the lambda. The stored readers
    // captured nothing but a field selector or an index, each by value, so nothing in the returned
    // map points back into this scope.
    return r;
  }();
  return readers;
}

// Fields that hold no setting, so no reader.
const std::set<std::string>& NoSetting() {
  // An entry here is an exemption that the test checks from both sides: a field without a reader
  // must be listed, and a listed field must not have a reader. Once a field listed here gets a
  // reader, its name has to be taken out again.
  static const std::set<std::string> names = {
      "OldLayoutEnd",  // the older layout's end marker
  };
  return names;
}

// A value unlike the default (variant 1) and unlike both (variant 2; a
// Boolean goes back to its default).
std::string Value(const M& defaults, const TSettingsField& field, int variant) {
  using T = TSettingsFieldType;
  // Texts read only in their own form.
  if (field.Name == std::string_view("RetryIntervals")) return variant == 1 ? "7,20" : "3,9,90";
  // The default's text is needed only for the Booleans and for the numbers at the end. The other
  // cases return fixed values, so they rely on no field of those types having such a value as its
  // default.
  const std::string old = SettingsFieldText(defaults, field);
  switch (field.Type) {
    // Variant 1 turns the default over and variant 2 restores it. With a default of "1", variant 1
    // compares true with true and gives "0", and variant 2 compares true with false and gives "1".
    // With a default of "0" the results are "1" and then "0". Both directions are thus tested, so
    // a publisher that can set a flag but never clear it is caught.
    case T::Boolean: return (old == "1") == (variant == 1) ? "0" : "1";
    case T::Character: return variant == 1 ? "+" : "-";
    // Both numbers have an exact binary form, so writing them to the file and reading them back
    // cannot shift them. Their fraction also shows up a reader or publisher that cuts the value
    // down to a whole number.
    case T::Double: return variant == 1 ? "2.5" : "3.5";
    case T::ShortString:
    // The letter that tells the variants apart stands in front, so it survives the cut to the
    // field's capacity. SRSSecret gives "aSRSSecret" and "bSRSSecret"; with room for four
    // characters these would be "aSRS" and "bSRS", still different. Having the field's name in the
    // value also makes a failure message show which field's text arrived.
    case T::ZText: return std::string(variant == 1 ? "a" : "b").append(field.Name).substr(0, field.Capacity);
    // A raw field is written as two hex digits per byte, so its text must have exactly twice as
    // many digits as the field has bytes. A size of 4 gives "11111111", which is four bytes of
    // 0x11, and variant 2 fills them with 0x22.
    case T::Raw: return std::string(2 * field.Size, variant == 1 ? '1' : '2');
    // The remaining types are treated as numbers. The values are single digits, so they fit an
    // integer field of any width, signed or not.
    default: {
      const std::string value = variant == 1 ? "3" : "4";
      // The 5 steps in when the default is already the value chosen. With a default of 3 the
      // variants are 5 and 4, with a default of 4 they are 3 and 5, and with any other default 3
      // and 4. So each differs from the default and from the other one, and a reload that changed
      // nothing cannot pass.
      return value == old ? "5" : value;
    }
  }
  // Every branch of the switch returns, the default one included, so control does not get this
  // far.
  return {};
}

using SettingsFieldsLoadTest = test::LibraryTest;

// The restart brings the library up with a file of defaults; after that each field is changed
// alone, written, reloaded and compared in all its readers. Both test values go through
// ReloadSettings, so the loop exercises the reload path, while the restart only supplies the
// starting state.
TEST_F(SettingsFieldsLoadTest, EveryFieldReachesItsReaderAtLoadAndReload) {
  M defaults;
  // These defaults have two uses: they are the base of every record written below, and the text
  // Value steers away from. Both must come from the same object, or a test value might equal what
  // the library already holds.
  defaults.SetDefaults();
  // The file has to be in place before the restart, so that the library starts from the same
  // defaults the loop works with.
  WriteSettings(defaults);
  Restart();
  // The loop goes by the record's field table and not by the map of readers, so a new field is
  // tested, or reported as unread, without a change to this test. In return, a reader whose key
  // matches no field is never called.
  for (const TSettingsField& field : SettingsFields()) {
    // Adds the field's name to every failure in this pass. The comparisons below print only the
    // two texts, the variant and the reader number, which would not tell which field was meant.
    SCOPED_TRACE(field.Name);
    // The range is half open and holds all readers under this name; both ends are equal when there
    // is none. The map does not change, so the range can be walked again for the second variant.
    const auto [first, last] = Readers().equal_range(field.Name);
    const bool noSetting = NoSetting().contains(field.Name);
    // Without a reader the field must be one of the exempt names. Either way there is nothing to
    // compare, so the loop goes on, and one unread field does not keep the later ones from being
    // tested.
    if (first == last) {
      EXPECT_TRUE(noSetting) << "no reader: the field reaches no snapshot";
      continue;
    }
    // Catches an exemption that has outlived its reason. It is an expectation and not an
    // assertion, so the field's values are still compared afterwards.
    EXPECT_FALSE(noSetting) << "a field with a reader is a setting";
    // One value would not be enough: a reader that keeps what it saw first would pass with variant
    // 1 and fail only when variant 2 has to replace it.
    for (int variant = 1; variant <= 2; ++variant) {
      // Starting from the defaults each time means that the file differs from them in this one
      // field, and that the previous field's test value is gone with the next write. A reader
      // joined to the wrong field therefore shows that field's default and not the value expected.
      M record = defaults;
      // The setter returns an error text, empty on success. The assertion ends the whole test on
      // failure, since the record would not hold the value and the comparisons below would say
      // nothing about the readers. The lookup result is used without a check, which rests on the
      // name coming from the field table itself.
      ASSERT_EQ(SetSettingsFieldText(record, *FindSettingsField(field.Name), Value(defaults, field, variant)), "");
      WriteSettings(record);
      // The order matters: the new record must be in the file before the library is told to read
      // it again. If the reload reports failure the test stops here, as the readers could not be
      // expected to show the new value.
      ASSERT_TRUE(ReloadSettings());
      // The expected text is taken back from the record and not from Value, so any change of form
      // made when the field was set applies to both sides. Each reader is checked even if an
      // earlier one failed. Its number counts from 1 in the order of the map: for GroupwareMode,
      // reader 3 is the groupware sessions' copy.
      for (auto reader = first; reader != last; ++reader)
        EXPECT_EQ(reader->second(), SettingsFieldText(record, field))
            << "variant " << variant << ", reader " << std::distance(first, reader) + 1;
    }
  }
}

}  // namespace
}  // namespace gs
