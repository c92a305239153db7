// The login data of clients that register with the phone system itself: a
// SIP phone (made on the call manager when the user has none, with a line
// and digest credentials equal to the account's password) and an XMPP
// client. The digest credentials are the account's own password by design,
// so the phone system then knows that password.
#include <cstdio>
#include <ctime>
#include <set>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/DomainUnitCore.h"
#include "config/ProvisioningQuery.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnitAddress.h"
#include "sync/CiscoCUCMHelper.h"

namespace gs {

namespace {

// Two names are the same to the set when neither sorts before the other after folding, so "Sales"
// and "SALES" are one identity and lookups ignore ASCII case.
struct TNoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return LowerCaseAscii(a) < LowerCaseAscii(b); }
};

// The index in the account counts from 1 and DomainByIndex from 0: a stored 3 asks for entry 2.
std::string AccountDomain(const TUserSetting& UserSetting) {
  return DomainByIndex(UserSetting.Get(TUserSetting::TrueDomainIndex) - 1);
}

}  // namespace

// An address without one of the two schemes is returned unchanged, including any path it has.
std::string TCISCOHelper::HostPart(const std::string& Address) {
  if (!Address.starts_with("http://") && !Address.starts_with("https://")) return Address;
  // The first slash is the one after the colon: at 6 for "https:", so the host starts at 8, and at
  // 5 for "http:", so it starts at 7.
  const size_t start = Address.find('/') + 2;
  // With no further slash the count is larger than the text that is left, and substr then stops at
  // the end.
  return Address.substr(start, Address.find('/', start) - start);
}

// Not a plain read: for a user without a phone it creates one on the call manager, and it may set
// digest credentials there. An empty result stands for every kind of failure, from a missing
// helper to a refused change.
std::string TCISCOHelper::GetUSIPData(const std::string& Email) {
  TCISCOHelper* helper = CiscoHelper();
  std::string host, user, extension, password, realm;
  if (!helper || !helper->GetSIPLoginDetails(Email, host, user, extension, password, realm)) return std::string();
  return SIPProvisioningQuery(host, user, extension, password, realm, kCiscoSIPPort, kCiscoDTMFType);
}

// Unlike the SIP query this changes nothing on the phone system; it only looks the user up.
std::string TCISCOHelper::GetUXMPPData(const std::string& Email) {
  TCISCOHelper* helper = CiscoHelper();
  std::string host, alias, domain, password;
  if (!helper || !helper->GetJabberLoginDetails(Email, host, alias, domain, password)) return std::string();
  return XMPPProvisioningQuery(host, alias, domain, password);
}

// Callers must go by the result alone: on false, Settings and UserSetting may already be filled.
bool TCISCOHelper::GetUserCiscoAccount(const std::string& Email, TUserSetting& UserSetting,
                                       std::unique_ptr<TCiscoAccount>& CiscoAccount,
                                       std::unique_ptr<TCiscoDomainSyncSettings>& Settings) {
  Settings = GetSettings(GetAddressDomain(Email));
  if (!Settings || !Settings->Enabled || !GetAccountSetting(Email, UserSetting)) return false;
  CiscoAccount = FindCiscoAccount(*Settings, UserSetting, ccCUCM);
  return CiscoAccount != nullptr;
}

// Builds the set of names the local account answers to, then returns a copy of the first listed
// user whose GetCiscoKey is in it. With the aliases "sales;info", tuiAnyAlias gives two
// identities, tuiAnyEmail the same two with the domain appended, and tuiALiasOrEmail all four.
// Under tuiUserName the aliases are not used.
std::unique_ptr<TCiscoAccount> TCISCOHelper::FindCiscoAccount(const TCiscoDomainSyncSettings& Settings,
                                                              const TUserSetting& UserSetting,
                                                              TCiscoClientType ClientType) {
  std::set<std::string, TNoCaseLess> identities;
  const std::string domain = AccountDomain(UserSetting);
  TAnsiStringList aliases;
  SplitToList(UserSetting.Get(TUserSetting::Alias), ';', aliases, true);
  if (Settings.TKSource == tuiUserName) identities.insert(UserSetting.Get(UserFields::MailBox));
  for (int32_t i = 0; i < aliases.GetCount(); ++i) {
    const std::string alias = aliases.Get(i);
    // An empty identity would match any user whose key is empty, such as one without an extension
    // under cuiExtension.
    if (alias.empty()) continue;
    if (Settings.TKSource == tuiAnyEmail || Settings.TKSource == tuiALiasOrEmail) identities.insert(alias + "@" + domain);
    if (Settings.TKSource == tuiAnyAlias || Settings.TKSource == tuiALiasOrEmail) identities.insert(alias);
  }
  // A failed listing gives null just like a user that was not found, so the caller cannot tell
  // them apart.
  auto users = ListUsers(domain, Settings, ClientType, false);
  if (!users) return nullptr;
  for (const auto& user : *users)
    if (identities.count(Settings.GetCiscoKey(*user))) return std::make_unique<TCiscoAccount>(*user);
  return nullptr;
}

std::unique_ptr<TCiscoList<TCiscoAccount>> TCISCOHelper::ListUsers(const std::string& Domain,
                                                                   const TCiscoDomainSyncSettings& Settings,
                                                                   TCiscoClientType ClientType, bool NoCache) {
  // The client type is part of the key because the call manager and the voicemail server give
  // different lists for the same domain.
  const std::string key = std::to_string(int(ClientType)) + Domain;
  // NoCache skips only the lookup; the fresh answer is still stored below for later callers.
  if (!NoCache)
    if (auto cached = CastList<TCiscoAccount>(RequestCache.GetItemCopy(key, itListUser))) return cached;
  std::unique_ptr<TCiscoClient> client;
  // The voicemail server has a host and login of its own in the settings, so AdminClient does not
  // fit and the CA file has to be set here.
  if (ClientType == ccCUC) {
    client = std::make_unique<TCiscoClient>("", Settings.SingleInboxHost, Settings.SingleInboxUser,
                                            Settings.SingleInboxPassword, "", ccCUC);
    client->CAFile = Settings.CAFile;
  } else {
    client = AdminClient(Settings, "", ClientType);
  }
  auto users = client->GetUsers();
  // A failed request is not stored, so the next call asks the server again.
  if (users) RequestCache.SetItemCopy(key, itListUser, users.get());
  return users;
}

// EnsurePhone decides from this list whether to create a phone. It clears the cache after creating
// one, so that the next call sees the new phone.
std::unique_ptr<TCiscoList<TCiscoPhone>> TCISCOHelper::GetPhoneList(const std::string& Domain,
                                                                    const TCiscoDomainSyncSettings& Settings) {
  if (auto cached = CastList<TCiscoPhone>(RequestCache.GetItemCopy(Domain, itListPhone))) return cached;
  auto phones = AdminClient(Settings, "", ccCUCM)->GetPhones();
  if (phones) RequestCache.SetItemCopy(Domain, itListPhone, phones.get());
  return phones;
}

// Details are fetched phone by phone and gathered in one cached list per domain, so each phone
// costs a request only until it is in the list. Empty text means that the request failed or that
// the phone has no extension.
std::string TCISCOHelper::GetPhoneExtension(const std::string& Domain, TCiscoClient& Client,
                                            const std::string& PhoneName) {
  auto list = CastList<TCiscoPhoneAdvancedInfo>(RequestCache.GetItemCopy(Domain, itExtendedPhones));
  if (list)
    for (const auto& info : *list)
      if (info->PhoneName == PhoneName) return info->Extension;
  auto info = Client.GetCUCMPhoneAdvancedInfo(PhoneName);
  if (!info) return std::string();
  // Copied before the object moves into the list, since info is null afterwards.
  const std::string extension = info->Extension;
  if (!list) list = std::make_unique<TCiscoList<TCiscoPhoneAdvancedInfo>>();
  list->push_back(std::move(info));
  // The list is this call's own copy, so the addition has to be written back. If another call
  // stores its list in between, one addition is lost and is merely fetched again later.
  RequestCache.SetItemCopy(Domain, itExtendedPhones, list.get());
  return extension;
}

// Looks, adds, and looks again. The result of adding is not used; the second look decides, so a
// profile that someone else added in the meantime counts as well.
bool TCISCOHelper::EnsureSecurityProfile(const TCiscoDomainSyncSettings& Settings) {
  auto client = AdminClient(Settings, "", ccCUCM);
  if (client->GetCUCMsecurityProfile(kCiscoSecurityProfileName)) return true;
  client->AddCUCMSecurityProfile(kCiscoSecurityProfileName, kCiscoSecurityProfileDesc);
  return client->GetCUCMsecurityProfile(kCiscoSecurityProfileName) != nullptr;
}

bool TCISCOHelper::EnsurePhone(const TCiscoAccount& CiscoAccount, const std::string& Domain,
                               const TCiscoDomainSyncSettings& Settings, std::string& Extension) {
  Extension.clear();
  auto phones = GetPhoneList(Domain, Settings);
  // A failed listing must not be read as "no phone", or each outage could leave the user with one
  // more phone.
  if (!phones) return false;
  for (const auto& phone : *phones) {
    // Only third-party SIP phones whose digest user is this user are considered; the user id is
    // compared with exact case.
    if (phone->Protocol != cppSIP || (phone->Model != cpmThirdPartyBasic && phone->Model != cpmThirdPartyAdvanced) ||
        phone->DigestUser != CiscoAccount.UserId)
      continue;
    // The user's phone: only one with our profile gives login data.
    if (phone->SecurityProfileType == cspTarnvekDigest)
      Extension = GetPhoneExtension(Domain, *AdminClient(Settings, "", ccCUCM), phone->Name);
    // The first such phone ends the search. If it has another security profile, Extension is still
    // empty and the result is false: no second phone is created beside it.
    return !Extension.empty();
  }
  // Comes before any change to lines or phones, so a missing profile leaves nothing half made.
  if (!EnsureSecurityProfile(Settings)) return false;
  auto client = AdminClient(Settings, "", ccCUCM);
  // The user's own line is preferred; a new one is made from the telephone number only when there
  // is none.
  Extension = CiscoAccount.Extension;
  if (Extension.empty()) Extension = client->CreateNewExtension(CiscoAccount.TelephoneNumber);
  const std::string name = NewPhoneName();
  const std::string description = FormatAnsi(kCiscoPhoneDescription, {CiscoAccount.UserId});
  bool result = client->AddCUCMPhone(name, description, Extension, CiscoAccount.UserId);
  if (result) {
    // The update sends the whole device list, so the present one is read first and the new name
    // added to it; sending the name alone would leave out the user's other devices.
    if (auto devices = client->GetCUCMUserDevices(CiscoAccount.UserId)) {
      devices->AddDevice(name);
      result = client->UpdateCUCMuserDevices(CiscoAccount.UserId, *devices->Devices);
    }
  }
  // Phones and lines changed on the phone system: every cached answer is old.
  RequestCache.Clear();
  // On false the phone may exist already, when only the device update failed. The cache is cleared
  // in that case too, so the next call reads a fresh list and can find it.
  return result;
}

// The counter keeps names apart that are made within the same minute, up to 256 of them. The
// minutes fill 24 bits and start over after 16777216, roughly 32 years.
std::string TCISCOHelper::NewPhoneName() {
  uint32_t counter;
  {
    std::lock_guard guard(CS);
    counter = NameCounter++;
  }
  const uint32_t minutes = uint32_t(std::time(nullptr) / 60 - kCiscoPhoneNameEpochMinutes) & 0xFFFFFF;
  // The two parts cannot overlap: the minutes are masked to 24 bits and the counter is at most
  // 255. With 1000 minutes (0x3E8) and counter 2 the value is 0x020003E8, printed lowest byte
  // first as "E8030002".
  const uint32_t value = minutes + (counter << 24);
  // Eight digits and the terminating null.
  char digits[9];
  std::snprintf(digits, sizeof digits, "%02X%02X%02X%02X", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF,
                value >> 24);
  return kCiscoPhoneNamePrefix + std::string(digits);
}

void TCISCOHelper::SetNameCounter(uint8_t Value) {
  std::lock_guard guard(CS);
  NameCounter = Value;
}

// Makes sure that the user's digest credentials equal the account's password, writing them only
// when needed. The call manager reports them only in encrypted form, so the check compares that
// form with the one remembered in PasswordCache from the last time this password was set.
bool TCISCOHelper::EnsureDigestCredentials(const TCiscoAccount& CiscoAccount, const std::string& Domain,
                                           const TCiscoDomainSyncSettings& Settings, const std::string& Password) {
  auto list = CastList<TCiscoDigestCredentials>(RequestCache.GetItemCopy(Domain, itDigestCredentials));
  bool changed = false;
  TCiscoDigestCredentials* entry = nullptr;
  if (list)
    for (const auto& item : *list)
      if (item->UserId == CiscoAccount.UserId) {
        entry = item.get();
        break;
      }
  auto client = AdminClient(Settings, "", ccCUCM);
  if (!entry) {
    auto added = std::make_unique<TCiscoDigestCredentials>();
    added->UserId = CiscoAccount.UserId;
    added->EncryptedCredentials = client->GetEncryptedDigestCredentials(CiscoAccount.UserId);
    if (!list) list = std::make_unique<TCiscoList<TCiscoDigestCredentials>>();
    // Taken before the move: the list takes over the pointer, while the object stays where it is,
    // so entry remains valid.
    entry = added.get();
    list->push_back(std::move(added));
    changed = true;
  }
  bool result;
  const std::string& enc = entry->EncryptedCredentials;
  // Empty and unset values are ruled out first, because they mean that no password was ever set,
  // whatever PasswordCache may hold.
  if (!enc.empty() && enc != kCiscoUnsetDigestCredentials && PasswordCache.GetPassword(Password) == enc) {
    result = true;
  } else {
    result = client->SetDigestCredentials(CiscoAccount.UserId, Password);
    if (result) {
      // Read back after the change, so that both caches hold the new encrypted form and the next
      // call with the same password needs no write. When setting fails, neither cache receives a
      // new form for the password.
      entry->EncryptedCredentials = client->GetEncryptedDigestCredentials(CiscoAccount.UserId);
      PasswordCache.SetPassword(Password, entry->EncryptedCredentials);
      changed = true;
    }
  }
  // The list is a copy, so changes last only when stored again. This also happens after a failed
  // write if the entry is new, which saves fetching it once more.
  if (changed) RequestCache.SetItemCopy(Domain, itDigestCredentials, list.get());
  return result;
}

bool TCISCOHelper::GetSIPLoginDetails(const std::string& Email, std::string& Host, std::string& LoginUserName,
                                      std::string& Extension, std::string& Password, std::string& Realm) {
  // All outputs are cleared first and filled only after the last step has succeeded, so a failed
  // call leaves them empty rather than partly set.
  Host.clear(), LoginUserName.clear(), Extension.clear(), Password.clear(), Realm.clear();
  TUserSetting account;
  std::unique_ptr<TCiscoAccount> user;
  std::unique_ptr<TCiscoDomainSyncSettings> settings;
  if (!GetUserCiscoAccount(Email, account, user, settings) || !settings->SipEnabled) return false;
  const std::string domain = AccountDomain(account);
  const std::string password = account.Get(UserFields::Password);
  std::string extension;
  // The phone comes first, so credentials are not touched for a user who ends up without a usable
  // line.
  if (!EnsurePhone(*user, domain, *settings, extension)) return false;
  if (!EnsureDigestCredentials(*user, domain, *settings, password)) return false;
  Host = HostPart(settings->Host);
  // The client logs in with the account's own password, which EnsureDigestCredentials has just
  // matched on the call manager.
  Password = password;
  LoginUserName = user->UserId;
  Extension = extension;
  Realm = kCiscoSIPRealm;
  return true;
}

bool TCISCOHelper::GetJabberLoginDetails(const std::string& Email, std::string& Host, std::string& LoginALias,
                                         std::string& LoginDomain, std::string& Password) {
  Host.clear(), LoginALias.clear(), LoginDomain.clear(), Password.clear();
  TUserSetting account;
  std::unique_ptr<TCiscoAccount> user;
  std::unique_ptr<TCiscoDomainSyncSettings> settings;
  if (!GetUserCiscoAccount(Email, account, user, settings) || !settings->JabberEnabled) return false;
  Host = HostPart(settings->JabberHost);
  Password = account.Get(UserFields::Password);
  // The local part of an XMPP address cannot contain an at sign, so it is written in the escaped
  // form with its hexadecimal code: "a@b" becomes "a\40b".
  LoginALias = ReplaceFlags(user->UserId, "@", "\\40", rfReplaceAll);
  LoginDomain = settings->JabberDomain;
  return true;
}

}  // namespace gs
