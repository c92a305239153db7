/*
 * Decides whether an account or a domain may use a service, and whether a user may log in. Each
 * service has a table row naming the account's bit, the domain's condition and an access group;
 * CheckServiceAccess combines the three. CheckLoginAllowed runs its refusals in a fixed order,
 * where the first that applies is logged and ends the check, and it asks CheckServiceAccess for
 * the services that depend on the domain. Only a login that passes everything goes on to the
 * mailbox folder and the access record.
 */
#include "accounts/AccountUnitAccess.h"

#include <exception>
#include <memory>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

// Longer group names are cut to this many characters before the membership test.
constexpr size_t kAccessGroupMax = 127;
// The kinds of access handed to UpdateAccountAccess; POP3 and IMAP logins have one of their own.
constexpr int32_t kAccessLogin = 2;
constexpr int32_t kAccessPOPIMAPLogin = 3;
// Properties.ServicesAccess bits of the login check.
constexpr uint8_t kDenySMTP = 0x02;
// One bit for both protocols; which of the two a user may use is then a matter of the account
// type.
constexpr uint8_t kDenyPOPIMAP = 0x04;
constexpr uint8_t kDenyWebClient = 0x10;

// Where the account side of a service is read.
enum TAccountRule : uint8_t {
  // No bit to read: the account side allows, apart from the POP3 rule in AccountAllows.
  arNone,
  arServicesDeny,   // Properties.ServicesAccess bit set = denied
  arOtherDeny,      // OtherAccess bit set = denied
  arOtherAllow,     // OtherAccess bit set = allowed
  arUserFlagsDeny,  // UserFlags bit set = denied
};
// What the domain's settings must say.
enum TDomainRule : uint8_t {
  // The domain side refuses whatever its settings are.
  drNever,
  drIM,          // Administrator.IM set
  drGW,          // Administrator.GW set
  drOtherSet,    // OtherAccess bit set
  drFlagsClear,  // Flags bit clear
  drCisco,       // the phone-system integration is on
};

// One service's rule. Bit is ignored on the domain side by drIM, drGW and drCisco, which test
// something other than a bit. A null Group means that no membership can get past the domain's
// refusal.
struct TServiceRule {
  TCheckAccountType Service;
  TAccountRule Account;
  TDomainRule Domain;
  uint16_t Bit;  // the account's and the domain's bit alike
  std::string TLoginSettings::*Group;
};

// The same bit often has opposite senses on the two sides. For catSIP, 0x02 in the account's
// OtherAccess denies, while 0x02 in the domain's OtherAccess is required. catAV needs its 0x01 set
// on both.
constexpr TServiceRule kServiceRules[] = {
    {catIM, arServicesDeny, drIM, 0x08, &TLoginSettings::IMAccessGroup},
    {catGW, arServicesDeny, drGW, 0x40, &TLoginSettings::GroupWareAccessGroup},
    {catFTP, arOtherDeny, drOtherSet, 0x20, &TLoginSettings::FTPAccessGroup},
    {catSIP, arOtherDeny, drOtherSet, 0x02, &TLoginSettings::VoIPAccessGroup},
    {catSyncML, arOtherDeny, drOtherSet, 0x04, &TLoginSettings::SyncMLAccessGroup},
    {catAV, arOtherAllow, drOtherSet, 0x01, &TLoginSettings::AntiVirusAccessGroup},
    {catActiveSync, arOtherDeny, drOtherSet, 0x08, &TLoginSettings::ActiveSyncAccessGroup},
    {catWebDAV, arOtherDeny, drOtherSet, 0x40, &TLoginSettings::WebDAVAccessGroup},
    {catSMS, arOtherDeny, drOtherSet, 0x10, &TLoginSettings::SMSAccessGroup},
    {catOutlookConnector, arNone, drFlagsClear, 0x0001, nullptr},
    {catDesktop, arNone, drFlagsClear, 0x0002, nullptr},
    {catArchive, arOtherDeny, drOtherSet, 0x80, &TLoginSettings::ArchiveAccessGroup},
    {catMeeting, arUserFlagsDeny, drFlagsClear, 0x0004, &TLoginSettings::MeetingAccessGroup},
    {catCISCO, arUserFlagsDeny, drCisco, 0x0008, &TLoginSettings::PhoneSystemAccessGroup},
};
// Taken by any service without a row, such as catSMTP or catPOP3: with drNever and no group
// CheckServiceAccess always refuses these, so CheckLoginAllowed judges them by its own tests.
constexpr TServiceRule kOtherServices = {catOther, arNone, drNever, 0, nullptr};

const TServiceRule& RuleOf(TCheckAccountType service) {
  for (const TServiceRule& rule : kServiceRules)
    if (rule.Service == service) return rule;
  return kOtherServices;
}

bool IsUser(const TUserSetting& account) { return account.Get(TUserSetting::Attribute) == aaUser; }

// The account side; the bits of the user record apply to users only.
bool AccountAllows(const TUserSetting& account, const TServiceRule& rule) {
  const bool user = IsUser(account);
  // A POP3-only user is refused these four whatever the bits say, and since this is the account
  // side, no access group helps.
  if (user && account.Get(UserFields::AccountType) == atPOP3 &&
      (rule.Service == catSyncML || rule.Service == catActiveSync || rule.Service == catOutlookConnector ||
       rule.Service == catDesktop))
    return false;
  switch (rule.Account) {
    // ServicesAccess and UserFlags count for users alone, so other kinds pass here; OtherAccess is
    // read for every kind of account.
    case arServicesDeny: return !user || (account.Get(UserFields::ServicesAccess) & rule.Bit) == 0;
    case arOtherDeny: return (account.Get(TUserSetting::OtherAccess) & rule.Bit) == 0;
    case arOtherAllow: return (account.Get(TUserSetting::OtherAccess) & rule.Bit) != 0;
    case arUserFlagsDeny: return !user || (account.Get(UserFields::UserFlags) & rule.Bit) == 0;
    default: return true;
  }
}

bool DomainAllows(const TDomainConfig& config, const std::string& domain, const TServiceRule& rule) {
  switch (rule.Domain) {
    case drIM: return config.Get(TDomainConfig::IM);
    case drGW: return config.Get(TDomainConfig::GW);
    case drOtherSet: return (config.Get(TDomainConfig::OtherAccess) & rule.Bit) != 0;
    case drFlagsClear: return (config.Get(TDomainConfig::Flags) & rule.Bit) == 0;
    // The one rule that goes by the domain's name instead of its settings, so the name must be
    // resolved beforehand.
    case drCisco: return AccountCalls().IsCiscoIntegrationEnabled(domain);
    default: return false;
  }
}

std::string FirstAlias(const TUserSetting& account) { return CutAtSemicolon(account.Get(TUserSetting::Alias)); }

// The reason is joined directly to the address, so its text must bring its own separator.
void LogRefusal(const TUserSetting& account, const std::string& remoteAddress, const std::string& reason) {
  WriteLogLine(CurrentLogThreadId(), ltMaintenance, remoteAddress, AccountPrimaryAddress(account) + reason, 1, 0);
}

}  // namespace

// A null account asks about the domain alone: the account side then passes and no group can be
// tried. A given config saves the lookup. Any exception while reading or testing ends in a
// refusal.
bool CheckServiceAccess(const TUserSetting* account, const std::string& domain, TCheckAccountType service,
                        const TDomainConfig* config) {
  const uint32_t started = TickCount();
  const TServiceRule& rule = RuleOf(service);
  const std::shared_ptr<const TLoginSettings> settings = LoginSettings();
  const std::string group = rule.Group ? ((*settings).*rule.Group).substr(0, kAccessGroupMax) : std::string();
  const bool accountSide = !account || AccountAllows(*account, rule);

  // The domain: the one named, else the account's own.
  std::string name = domain;
  TDomainConfig read;
  bool have = config != nullptr;
  try {
    if (config) {
      read = *config;
    } else if (!domain.empty()) {
      have = LoadDomainConfigByIndex(read, DomainIndexOrDefault(domain, false, false));
    } else if (account) {
      // The account holds its domain's index plus one: 1 stands for index 0.
      const int32_t index = account->Get(TUserSetting::TrueDomainIndex) - 1;
      name = DomainByIndex(index);
      have = !name.empty() && LoadDomainConfigByIndex(read, index);
    }
  } catch (const std::exception&) {
    have = false;
  }
  // Needed above all when a config came with an empty domain: the phone-system test and the group
  // address both use the name.
  if (name.empty() && account) name = DomainByIndex(account->Get(TUserSetting::TrueDomainIndex) - 1);

  // Without the domain's settings nothing is allowed. An access group lets
  // its members past the domain's refusal, never past the account's own.
  bool result = false;
  if (have && accountSide) {
    try {
      result = DomainAllows(read, name, rule);
      // The group is asked only after the domain has refused, and membership goes by the first
      // alias at the domain's name.
      if (!result && !group.empty() && account)
        result = AccountCalls().IsAddressInList(FirstAlias(*account) + "@" + name, group);
    } catch (const std::exception&) {
      result = false;
    }
  }
  if (ServerSettings().PerformanceLogLevel > 0) {
    const std::string who = account ? FirstAlias(*account) + "@" + domain : domain;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
    // gives 32.
    LogPerformance(static_cast<int32_t>(TickCount() - started), kServiceAccessPerformance + who, true);
  }
  return result;
}

// Checks everything but the password. Accounts that are not users pass at once, with no folder
// made and no access recorded.
bool CheckLoginAllowed(const TUserSetting& account, TCheckAccountType service, const std::string& loginDomain,
                       const std::string& remoteAddress, bool doNotRecord) {
  if (!IsUser(account)) return true;
  const std::shared_ptr<const TLoginSettings> settings = LoginSettings();
  // Every refusal goes through here, so none returns False without a log line.
  const auto refuse = [&](const std::string& reason) {
    LogRefusal(account, remoteAddress, reason);
    return false;
  };
  if (settings->IPLoginRestriction && !CheckIPRestriction(remoteAddress, FirstAlias(account) + "@" + loginDomain))
    return refuse(kLoginRefusedIPRestriction);
  if (account.Get(UserFields::AccountDisabled) != usNone) return refuse(kLoginRefusedDisabled);
  std::string reason;
  // The reason goes into the format alone: an address may hold "%".
  if (!AccountValidityCheck(account, reason)) return refuse(FormatAnsi(kLoginRefusedExpired, {reason}));
  int32_t kind = kAccessLogin;
  const uint8_t services = account.Get(UserFields::ServicesAccess);
  const TAccountType type = account.Get(UserFields::AccountType);
  switch (service) {
    case catSMTP:
      if (services & kDenySMTP) return refuse(kLoginRefusedSMTP);
      break;
    case catPOP3:
    case catIMAP:
      if (services & kDenyPOPIMAP) return refuse(kLoginRefusedPOPIMAP);
      // The account type shuts out only the opposite protocol: atIMAP refuses POP3 and atPOP3
      // refuses IMAP, while any other type may use both.
      if (service == catPOP3 && type == atIMAP) return refuse(kLoginRefusedIMAPOnly);
      if (service == catIMAP && type == atPOP3) return refuse(kLoginRefusedPOP3Only);
      kind = kAccessPOPIMAPLogin;
      break;
    case catWebClient:
      if (services & kDenyWebClient) return refuse(kLoginRefusedWebClient);
      break;
    case catIM:
    case catGW:
    case catFTP:
    case catSIP:
    case catSyncML:
    case catActiveSync:
    case catWebDAV:
    case catSMS:
    case catMeeting:
      // Without a config the settings are read for loginDomain, or for the account's own domain
      // when that is empty.
      if (!CheckServiceAccess(&account, loginDomain, service, nullptr)) {
        const std::string name = LoginServiceName(service);
        std::string text = kLoginRefusedService;
        // The service is named only when LoginServiceName has a name for it; otherwise the text
        // goes straight on to its ending.
        if (!name.empty()) text += kLoginRefusedServiceTo + name;
        return refuse(text + kLoginRefusedServiceMode);
      }
      break;
    // Services not listed, such as catAV or catArchive, get only the general checks before and
    // after the switch.
    default: break;
  }
  // Skipped for a login without a domain, as there is no user limit to look up.
  if (settings->DomainLimits && !loginDomain.empty() && !DomainUsersEnabled(loginDomain))
    return refuse(kLoginRefusedDomainDisabled);
  if (settings->CheckDomainExpiry && !DomainNotExpired(loginDomain)) return refuse(kLoginRefusedDomainExpired);

  const std::string folder = FullMailboxPath(account.Get(UserFields::MailBoxPath));
  // Made only after the last refusal, so a refused login creates no folder. An empty path is left
  // alone.
  if (!folder.empty() && !AccountCalls().MailboxFolderExists(folder)) EnsureDirectory(folder, true);
  // Either setting is enough to need the record; kind tells a POP3 or IMAP login from the rest.
  if (settings->AccountStatistics || settings->PopBeforeSmtp)
    AccountCalls().UpdateAccountAccess(account, kind, remoteAddress, doNotRecord);
  return true;
}

}  // namespace gs
