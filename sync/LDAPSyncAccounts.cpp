#include "sync/LDAPSyncAccounts.h"

#include <exception>
#include <fstream>
#include <iterator>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "accounts/AccountUnitPaths.h"
#include "platform/PrivateFile.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitListFiles.h"
#include "sync/LDAPSyncPassword.h"
#include "sync/SingleInboxSynchronizer.h"
#include "sync/SyncSettings.h"
#include "versit/LDAPUnit.h"

namespace gs {

namespace {

constexpr size_t kSlapdValueLimit = 255;
// The secrets file holds one line; more is not read.
constexpr size_t kBindSecretLimit = 4096;

// The values of the last parse of "ldap/slapd.conf"; under thread lock 1.
struct TSlapdState {
  int32_t FileDate = -1;
  TLDAPInfo Info;
};
TSlapdState* gSlapd = nullptr;

std::string DisplayName(const TUserSetting& user) { return CutAtSemicolon(user.Get(TUserSetting::Name)); }
std::string FirstAliasOf(const TUserSetting& user) { return Trim(CutAtSemicolon(user.Get(TUserSetting::Alias))); }

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
}

// The first line of the bind DN's secrets file; empty (and a log line
// without the secret) when it is missing, empty or open to other users.
std::string ReadBindSecret() {
  const std::string file = ConfigPath() + kLDAPBindSecretsFileName;
  std::string data;
  if (ReadSmallFile(file, data, kBindSecretLimit, true)) data = data.substr(0, data.find_first_of("\r\n"));
  else data.clear();
  if (data.empty()) WriteLog(ltMaintenance, kLogSystemSource, kLDAPBindSecretRefusedText + file, 1, 0);
  return data;
}

// The entry content applied to DN: an add (creating missing "dc="
// parents) or a replace.
int32_t PublishAccountEntry(PLDAP ld, const TUserSetting& user, const std::string& domain, TLDAPSyncType type,
                            const std::string& dn) {
  const bool add = type == lstAdd;
  return LDAPApplyLDIF(ld, dn, BuildAccountEntry(user, domain, add), add, true, !add);
}

int32_t WriteAccount(PLDAP ld, const TUserSetting& newUser, const std::string& domain, TLDAPSyncType type,
                     const std::string& oldRDN, const std::string& oldDN, const std::string& newRDN,
                     const std::string& newDN) {
  if (type == lstDelete) return LDAPDelete(ld, oldDN);
  if (type == lstModify && oldRDN != newRDN) {
    if (LDAPRename(ld, oldDN, newRDN)) return PublishAccountEntry(ld, newUser, domain, lstModify, newDN);
    // The old entry goes only once the new one stands.
    int32_t code = PublishAccountEntry(ld, newUser, domain, lstAdd, newDN);
    if (code == 0) code = LDAPDelete(ld, oldDN);
    return code;
  }
  if (type == lstModify) {
    const int32_t code = PublishAccountEntry(ld, newUser, domain, lstModify, oldDN);
    if (code != kLDAPNoSuchObject) return code;
  }
  return PublishAccountEntry(ld, newUser, domain, lstAdd, newDN);
}

}  // namespace

std::string ExpandBaseDN(const std::string& Template, const std::string& Domain) {
  std::string dc = "dc=";
  for (char c : Domain) {
    if (c == '.') dc += ",dc=";
    else dc += c;
  }
  std::string base = Template;
  ReplaceAll(base, kDomainDCMacro, dc);
  ReplaceAll(base, kDomainMacro, Domain);
  return base;
}

std::string BuildAccountRDN(const std::string& Alias, const std::string& Domain, const std::string& Name) {
  return "cn=" + LDAPEscapeDNValue(CutAtSemicolon(Name)) + "+mail=" +
         LDAPEscapeDNValue(Trim(CutAtSemicolon(Alias)) + "@" + Domain);
}

std::string BuildAccountEntry(const TUserSetting& User, const std::string& Domain, bool ForAdd) {
  std::string lastName, firstName;
  SplitAccountName(User, lastName, firstName);
  const std::string name = DisplayName(User);
  std::string out;
  LDAPAppendLDIFLine(out, "objectClass", kPersonObjectClass, false);
  LDAPAppendLDIFLine(out, "cn", name, false);
  // The class requires a surname: a name that gives none uses the whole.
  LDAPAppendLDIFLine(out, "sn", lastName.empty() ? name : lastName, false);
  if (!firstName.empty()) LDAPAppendLDIFLine(out, "givenName", firstName, false);
  const bool primaryOnly = SyncSettings().LDAPSyncPrimaryAliasOnly;
  const std::string aliases = User.Get(TUserSetting::Alias);
  size_t start = 0;
  while (start <= aliases.size()) {
    size_t end = aliases.find(';', start);
    if (end == std::string::npos) end = aliases.size();
    const std::string alias = Trim(std::string_view(aliases).substr(start, end - start));
    if (alias.empty()) break;
    LDAPAppendLDIFLine(out, "mail", alias + "@" + Domain, false);
    if (primaryOnly) break;
    start = end + 1;
  }
  // The phone-system lines; on an add the ones without a value go.
  const std::string phone = TSingleInboxSynchronizer::GetAccountLdiff(User);
  TAnsiStringArray lines;
  SplitToArray(phone, '\n', lines, false);
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (ForAdd && Trim(std::string_view(line).substr(colon + 1)).empty()) continue;
    out += line + "\r\n";
  }
  return out;
}

bool ReadSlapdConf(const std::string& FileName, TLDAPInfo& Info) {
  Info.Server = ServerHostName();
  if (!gSlapd || !FileExistsUtf8(FileName, true)) return false;
  const int32_t date = FileDateByName(FileName, true);
  if (date == gSlapd->FileDate) return false;
  std::ifstream in(FileName, std::ios::binary);
  if (!in) return false;
  gSlapd->FileDate = date;
  // Lines end at CR, LF or both, as the text reader of the other files has it.
  std::string raw;
  for (std::istreambuf_iterator<char> it(in), end; it != end;) {
    raw.clear();
    while (it != end && *it != '\r' && *it != '\n') raw += *it++;
    while (it != end && (*it == '\r' || *it == '\n')) ++it;
    std::string line = Trim(raw);
    if (line.empty()) continue;
    for (char& c : line)
      if (c == '\t') c = ' ';
    const size_t blank = line.find(' ');
    const std::string keyword = LowerCaseAscii(line.substr(0, blank));
    std::string value = blank == std::string::npos ? std::string() : Trim(line.substr(blank));
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
    value = Trim(value);
    if (value.size() > kSlapdValueLimit) value.resize(kSlapdValueLimit);
    if (keyword == kSlapdSuffixKey) Info.Base = value;
    else if (keyword == kSlapdRootDNKey) Info.User = value;
    else if (keyword == kSlapdRootPwKey) Info.Pass = value;
  }
  // Later calls while the file stays unchanged take these.
  gSlapd->Info = Info;
  return true;
}

TLDAPInfo GetLocalLDAPInfo() {
  if (!gSlapd) return TLDAPInfo();
  const TSyncSettings& settings = SyncSettings();
  if (!settings.LDAPSyncServer.empty()) {
    // Another server: its address, base and bind DN are settings, the
    // password that DN's secrets file.
    TLDAPInfo other;
    other.Server = settings.LDAPSyncServer;
    other.Base = settings.LDAPSyncBase;
    other.User = settings.LDAPSyncBindDN;
    if (!other.User.empty()) other.Pass = ReadBindSecret();
    return other;
  }
  const std::string file = InstallPath() + kSlapdConfFileName;
  TLDAPInfo info;
  if (!ReadSlapdConf(file, info) && !FileExistsUtf8(file, true)) {
    // A removed file publishes nothing, and is read again once back.
    gSlapd->Info = TLDAPInfo();
    gSlapd->FileDate = -1;
  }
  TLDAPInfo result = gSlapd->Info;
  result.Server = info.Server;
  if (const std::string& bindDN = settings.LDAPSyncBindDN; !bindDN.empty()) {
    result.User = bindDN;
    result.Pass = ReadBindSecret();
  }
  return result;
}

bool SyncAccountToLDAP(const TUserSetting& OldUser, const TUserSetting& NewUser, const std::string& Domain,
                       TLDAPSyncType SyncType) {
  if (OldUser.Get(TUserSetting::Attribute) != aaUser || NewUser.Get(TUserSetting::Attribute) != aaUser ||
      DisplayName(OldUser).empty() || DisplayName(NewUser).empty())
    return false;
  const std::string alias = FirstAliasOf(NewUser);
  bool result = false;
  try {
    // Read before lock 1: the domain table takes lock 3.
    const bool requireTLS = DirectoryRequiresTLS(Domain);
    TThreadLockGuard lock(kLDAPPublishThreadLock, kLDAPPublishLockTag);
    const TLDAPInfo info = GetLocalLDAPInfo();
    const std::string base = ExpandBaseDN(info.Base, Domain);
    const std::string oldRDN = BuildAccountRDN(OldUser.Get(TUserSetting::Alias), Domain, DisplayName(OldUser));
    const std::string newRDN = BuildAccountRDN(NewUser.Get(TUserSetting::Alias), Domain, DisplayName(NewUser));
    bool go = !base.empty();
    const std::string bypass = ConfigPath() + kLDAPBypassFileName;
    // The list check answers False for a listed address.
    if (go && FileExistsUtf8(bypass, true)) go = AddressInListFile(alias + "@" + Domain, bypass);
    if (go && LDAPInitDriver(LDAPSyncLog)) {
      std::string address;
      uint16_t port = 0;
      bool ssl = false;
      LDAPHostAddress(info.Server, address, port, ssl);
      if (PLDAP ld = LDAPOpen(address, port, ssl)) {
        // A DN without its password would be an unauthenticated bind,
        // which some servers take as an anonymous one.
        const bool bindable = info.User.empty() || !info.Pass.empty();
        if (bindable && LDAPBind(ld, info.User, info.Pass, kLDAPAuthSimple, requireTLS) == 0)
          result = WriteAccount(ld, NewUser, Domain, SyncType, oldRDN, oldRDN + "," + base, newRDN,
                                newRDN + "," + base) == 0;
        LDAPUnbind(ld);
      }
    }
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
    result = false;
  }
  WriteLog(ltMaintenance, kLogSystemSource,
           FormatAnsi(result ? kLDAPPublishDoneText : kLDAPPublishNotDoneText, {alias}), 2, 0);
  return result;
}

void InitializeLDAPSyncAccounts() {
  TThreadLockGuard lock(kLDAPPublishThreadLock, kLDAPPublishLockTag);
  if (!gSlapd) gSlapd = new TSlapdState();
}

void FinalizeLDAPSyncAccounts() {
  TThreadLockGuard lock(kLDAPPublishThreadLock, kLDAPPublishLockTag);
  delete gSlapd;
  gSlapd = nullptr;
}

}  // namespace gs
