/*
 * Changes an account's password in the outside directory configured for its domain, and holds the
 * host, TLS and log helpers that account publishing shares. A password change loads the domain's
 * settings, opens and binds a session, finds the one entry with the account's mail address, and
 * replaces its password attribute. The server type decides both the default search base and the
 * form of the password. A session from ConnectAD belongs to the caller, who must unbind it.
 */
#include "sync/LDAPSyncPassword.h"

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitCalls.h"
#include "mime/MimeUnitAddress.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

void SyncLog(const std::string& message, uint8_t level = 1) {
  WriteLog(ltADsync, kLogSystemSource, message, level, 0);
}

// The second ";"-separated field of the host domain setting, trimmed.
std::string HostDomainOf(const TADDomain& d) {
  const size_t first = d.HostDomain.find(';');
  if (first == std::string::npos) return std::string();
  const size_t second = d.HostDomain.find(';', first + 1);
  // For "ab; cd;e" the separators are at 2 and 6, so three characters from 3 are taken and trimmed
  // to "cd". Without a second separator the rest of the text counts.
  return Trim(std::string_view(d.HostDomain).substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                           : second - first - 1));
}

// The DN of the only entry under Base with the mail address Login; empty
// when none or more than one has it.
std::string FindEntryByMail(PLDAP ld, const std::string& Base, const std::string& Login) {
  PLDAPMessage res = nullptr;
  // Escaping keeps characters such as "*" or ")" in the address from acting as filter syntax and
  // matching other entries.
  const int32_t rc = LDAPSearchSubtree(ld, Base, "(mail=" + LDAPEscapeFilterValue(Login) + ")", res);
  std::string dn;
  TLDAPDriver& d = *LDAPGlobalDriver();
  if (rc == 0 && res && d.ldap_count_entries(ld, res) == 1) {
    if (PLDAPMessage entry = d.ldap_first_entry(ld, res)) dn = Trim(d.ldap_get_dn(ld, entry));
  }
  // Outside the success test, because a failed search can also leave a result to free.
  if (res) LDAPMsgFree(res);
  return dn;
}

}  // namespace

void LDAPSyncLog(const std::string& Message) { SyncLog(Message, 4); }

std::string GetADBaseDN(const TADDomain& ADDomain, const std::string& Domain) {
  // A generic server gets its configured DN even when that is empty; only the other types fall
  // back to a base made from the domain, where "example.com" adds ",dc=example,dc=com" to the
  // users container.
  if (!ADDomain.DN.empty() || ADDomain.LdapServerType == tstGenericLdap) return ADDomain.DN;
  std::string base = kADUsersContainer;
  base += ",dc=";
  for (char c : Domain) {
    if (c == '.') base += ",dc=";
    else base += c;
  }
  return base;
}

void LDAPHostAddress(const std::string& Host, std::string& Address, uint16_t& Port, bool& SSL) {
  Port = 389;
  SSL = false;
  const std::string hostText = LDAPSplitURL(Host, Port, SSL);
  std::string ip, name;
  ParseAddressPort(hostText, Port, ip, name, Port, false);
  Address = ip.empty() ? name : ip;
}

// Returns a bound session, or null after logging the reason; a session whose bind failed is
// already released here.
PLDAP ConnectAD(const TADDomain& ADDomain, const std::string& Host) {
  std::string address;
  uint16_t port = 0;
  bool ssl = false;
  LDAPHostAddress(Host, address, port, ssl);
  PLDAP ld = LDAPOpen(address, port, ssl);
  if (!ld) {
    SyncLog(FormatAnsi(kADInitFailedText, {address, static_cast<int32_t>(port)}));
    return nullptr;
  }
  bool bound;
  // Only the simple bind is given the domain's TLS demand; ChangeADPassword asks for TLS itself
  // before it sends a new password.
  if (LoginSettings()->ADNTLMBind && LDAPIsNTLMSupported())
    bound = BindNTLM(ld, ADDomain.User, ADDomain.Pass, ADDomain.Domain, false);
  else
    bound = LDAPBind(ld, ADDomain.User, ADDomain.Pass, kLDAPAuthSimple, ADDomain.RequireTLS) == 0;
  if (bound) {
    SyncLog(kADConnectedText);
    return ld;
  }
  SyncLog(FormatAnsi(kADConnectFailedText, {address, static_cast<int32_t>(port), ADDomain.User}));
  LDAPUnbind(ld);
  return nullptr;
}

bool BindNTLM(PLDAP Handle, const std::string& User, const std::string& Password, const std::string& Domain,
              bool UnbindAfter) {
  std::string user = User, domain = Domain;
  if (User.find('@') != std::string::npos) {
    domain = LowerCaseAscii(GetAddressDomain(User));
    user = GetAddressLocalPart(User);
  }
  const int32_t code = LDAPBindNTLM(Handle, user, domain, Password);
  if (code != 0) SyncLog(FormatAnsi(kADNTLMFailedText, {user, domain, static_cast<uint32_t>(code)}));
  // Releases the handle whatever the outcome, so a caller passing true must not use or unbind it
  // again.
  if (UnbindAfter) LDAPUnbind(Handle);
  return code == 0;
}

bool BuildPasswordAttrib(TLdapServerType ServerType, const std::string& NewPassword, TLDAPAttribs& Attribs) {
  TLDAPAttrib attrib;
  attrib.mod_op = kLDAPModReplace;
  switch (ServerType) {
    case tstActiveDirectory:
      // The directory takes the quoted password as UTF-16 bytes, low first.
      attrib.mod_type = kADPasswordAttribute;
      attrib.mod_op |= kLDAPModBinary;
      // The quotes are part of the value: the password ab becomes four characters and so eight
      // bytes.
      attrib.mod_strvals.push_back(WideToUCS2Bytes(UTF8ToWide("\"" + NewPassword + "\""), false));
      break;
    case tstGenericLdap:
      attrib.mod_type = kLDAPPasswordAttribute;
      attrib.mod_strvals.push_back(NewPassword);
      break;
    default:
      // An unknown server type leaves Attribs untouched, and ChangeADPassword then sends nothing.
      return false;
  }
  Attribs.push_back(std::move(attrib));
  return true;
}

bool DirectoryRequiresTLS(const std::string& Domain) {
  LoadADSettings();
  TADDomain entry;
  // A domain without an entry counts as requiring TLS.
  return FindADDomain(Domain, entry) < 0 || entry.RequireTLS;
}

bool ChangeADPassword(const std::string& Domain, const std::string& Address, const std::string& NewPassword) {
  LoadADSettings();
  TADDomain entry;
  if (FindADDomain(Domain, entry) < 0) return false;
  if (!LDAPInitDriver(LDAPSyncLog)) return false;
  PLDAP ld = ConnectAD(entry, entry.Host);
  if (!ld) return false;
  const std::string base = GetADBaseDN(entry, Domain);

  std::string login = Address;
  if (entry.HostDomainActive) {
    const std::string hostDomain = HostDomainOf(entry);
    const size_t at = login.find('@');
    if (!hostDomain.empty() && at != std::string::npos) login = login.substr(0, at) + "@" + hostDomain;
  }

  bool result = false;
  const std::string dn = FindEntryByMail(ld, base, login);
  TLDAPAttribs attribs;
  // A bind without a password left the session as it was: the new password
  // still goes only over TLS.
  if (!dn.empty() && (!entry.RequireTLS || LDAPStartTLS(ld) == 0) &&
      BuildPasswordAttrib(entry.LdapServerType, NewPassword, attribs)) {
    std::vector<TLDAPMod> mods;
    LDAPAttrs list;
    LDAPBuildMods(attribs, mods, list);
    const int32_t code = LDAPModify(ld, dn, list);
    SyncLog(FormatAnsi(kADPasswordResultText, {dn, code}));
    result = code == 0;
  }
  // Reached on every path after a successful connect, including no matching entry or refused TLS,
  // so the session is released once.
  LDAPUnbind(ld);
  return result;
}

}  // namespace gs
