/*
 * Copies values out of the one server settings record into small separate structs and hands each
 * to the setter of the code that uses it. For the larger groups a field list macro names the
 * members, and a builder function expands it to fill a default-constructed struct. The short
 * groups are built in place when published. A changed value in the record therefore reaches those
 * users only when the publishing function runs again.
 */
#include "accounts/AccountsSettings.h"

#include "accounts/AccountCacheStamps.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/DomainUnit.h"
#include "accounts/WelcomeMessages.h"
#include "accounts/dircache/DirectoryCache.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

using M = TMailServer;

// A name listed here must exist both as a member of the struct and as a field of the record.
// PasswordCipherKey is left out because an empty value must not overwrite the struct's default.
#define GS_PASSWORD_FIELDS(X) X(EncryptPasswords) X(HidePasswords) X(ShowAdminPasswords) X(PasswordMinLength)     \
  X(PasswordDigits) X(PasswordNonAlphaNum) X(PasswordAlpha) X(PasswordUpperAlpha) X(PasswordPrefix)
TPasswordSettings PasswordSettingsOf(const M& m) {
  TPasswordSettings s;
  // The copying macro is given only a field name, so it depends on the locals being called m and
  // s.
  GS_PASSWORD_FIELDS(GS_COPY_RECORD_FIELD)
  // Empty: the built-in key, under which the stored passwords were written.
  if (const std::string key = m.Get(M::PasswordCipherKey); !key.empty()) s.PasswordCipherKey = key;
  return s;
}

// DomainLimits is also in the quota list, so both snapshots carry it and must be published from
// the same record.
#define GS_LOGIN_FIELDS(X) X(LoginPolicyEnabled) X(LoginPolicyAttempts) X(LoginPolicyBlockMinutes)                \
  X(LoginPolicyLocks) X(TrustedIPList) X(PasswordChangeRecords) X(PasswordExpireDays) X(MasterPasswordLogin)      \
  X(MasterPassword) X(NormalizeLoginNames) X(IgnoreIPBoundDomains) X(DontCacheExternalPasswords)                  \
  X(FindAliasInAllDomains) X(IPLoginRestriction) X(DomainLimits) X(CheckDomainExpiry) X(AccountStatistics)        \
  X(PopBeforeSmtp) X(PopBeforeSmtpOnLogin) X(ADNTLMBind) X(ADNTLMForAccounts) X(AntiVirusAccessGroup)             \
  X(IMAccessGroup) X(VoIPAccessGroup) X(GroupWareAccessGroup) X(SyncMLAccessGroup) X(ActiveSyncAccessGroup)       \
  X(WebDAVAccessGroup) X(SMSAccessGroup) X(FTPAccessGroup) X(ArchiveAccessGroup) X(MeetingAccessGroup)            \
  X(PhoneSystemAccessGroup)
TLoginSettings LoginSettingsOf(const M& m) {
  TLoginSettings s;
  GS_LOGIN_FIELDS(GS_COPY_RECORD_FIELD)
  return s;
}

#define GS_MAILBOX_FIELDS(X) X(MailboxPrefixFolders) X(MailboxPrefixLength) X(MailboxPrefixWidth)                 \
  X(AddressDetailSeparator)
TMailboxSettings MailboxSettingsOf(const M& m) {
  TMailboxSettings s;
  GS_MAILBOX_FIELDS(GS_COPY_RECORD_FIELD)
  return s;
}

#define GS_QUOTA_FIELDS(X) X(DomainAccountDefaults) X(DomainDiskQuota) X(DomainLimits) X(QuotaWarningPercent)     \
  X(QuotaWarningRepeatHours) X(IgnoreQuotaLimits)
TQuotaSettings QuotaSettingsOf(const M& m) {
  TQuotaSettings s;
  GS_QUOTA_FIELDS(GS_COPY_RECORD_FIELD)
  return s;
}

#define GS_ACCOUNT_SAVE_FIELDS(X) X(SkipADPasswordChange) X(DirectorySyncOnSave) X(GroupwareMode)                 \
  X(GroupwareAdminUser) X(GroupwareAdminPassword) X(KeepResourceFolderName)
TAccountSaveSettings AccountSaveSettingsOf(const M& m) {
  TAccountSaveSettings s;
  GS_ACCOUNT_SAVE_FIELDS(GS_COPY_RECORD_FIELD)
  return s;
}

}  // namespace

// Each setter receives a complete struct, so a field missing from its list reaches the user with
// the struct's default, not with its previous value.
void PublishAccountsSettings() {
  const M& m = MailServer();
  SetPasswordSettings(PasswordSettingsOf(m));
  SetLoginSettings(LoginSettingsOf(m));
  SetMailboxSettings(MailboxSettingsOf(m));
  SetQuotaSettings(QuotaSettingsOf(m));
  SetAccountSaveSettings(AccountSaveSettingsOf(m));
  // These braced values are matched by position, so their order must follow the members of the
  // struct.
  SetDomainSettings({m.Get(M::ResolveAddressLiterals), m.Get(M::DisableAccountCaches)});
  SetAccountCacheSettings({m.Get(M::SimpleAccountCacheSize), m.Get(M::AccountJournalOff)});
  SetWelcomeSettings({m.Get(M::WelcomeMessagesOn)});
  SetDirCacheSettings(DirCacheSettingsFromServer());
}

}  // namespace gs
