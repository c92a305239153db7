/*
 * Checks a login password in the way the account's mode asks for: a library call, a system logon,
 * a directory bind, a salted digest or a comparison that ignores case. Except for the library,
 * which gets the mode's value whole, the value is split into entries that are tried in order until
 * one accepts. Each logon or bind takes what its entry leaves out from the account or from the
 * built-in defaults. An exception on the way ends as a refusal.
 */
#include "accounts/AccountUnitExternal.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/iconvunit.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitPaths.h"
#include "crypto/MD5.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnit.h"

namespace gs {

namespace {

// Both charsets shape the bytes that are hashed, so a change to either makes stored salted digests
// stop matching.
constexpr const char* kPasswordCharset = "windows-1252";
constexpr const char* kWideCharset = "utf-16le";

// The entries of AuthModeValue: its own text, or the file it names, split at
// "|"; one empty entry when there are none.
std::vector<std::string> ModeEntries(const std::string& value) {
  std::string text = value;
  if (IsAbsolutePath(value) && FileExistsUtf8(value, true)) text = LoadFileToString(value, false, true, false);
  std::vector<std::string> entries;
  size_t start = 0;
  // "a||b" gives "a", an empty entry and "b"; "a|" gives just "a", since start then equals the
  // size.
  while (start < text.size()) {
    size_t end = text.find('|', start);
    if (end == std::string::npos) end = text.size();
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The empty entry lets the caller's loop run once, so an account without a value is still
  // checked with the defaults.
  if (entries.empty()) entries.emplace_back();
  return entries;
}

// The operating system's logon as the user of the entry (NT domain ";" user).
bool CheckSystemLogon(const TUserSetting& account, const std::string& entry, const std::string& password) {
  // "OFFICE;jan" logs on jan in OFFICE, "OFFICE" the mailbox name in OFFICE, and no entry the
  // mailbox name with an empty domain.
  std::string user = account.Get(UserFields::MailBox), domain;
  if (!entry.empty()) {
    domain = GetToken(entry, 0, ';');
    const std::string named = GetToken(entry, 1, ';');
    if (!named.empty()) user = named;
  }
  return SystemLogon(user, domain, password);
}

// One directory bind for the entry (URL ";" bind name).
bool CheckDirectoryBind(const TUserSetting& account, const std::string& entry, const std::string& password,
                        const std::string& loginDomain) {
  IDirectoryCalls& directory = DirectoryCalls();
  if (!directory.LDAPInitDriver()) return false;
  std::string host = kLocalDirectoryHost;
  int32_t port = kDirectoryPort;
  bool ssl = false;
  std::string bindName = CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + loginDomain;
  const std::string server = GetToken(entry, 0, ';');
  if (!server.empty()) {
    uint16_t urlPort = kDirectoryPort;
    const std::string hostPart = directory.LDAPSplitURL(server, urlPort, ssl);
    std::string ip, name;
    // Starts as the URL's port, so that it holds a usable value even if the host part names none.
    uint16_t parsedPort = urlPort;
    ParseAddressPort(hostPart, urlPort, ip, name, parsedPort, false);
    host = ip.empty() ? name : ip;
    port = parsedPort;
  }
  const std::string named = GetToken(entry, 1, ';');
  if (!named.empty()) bindName = named;

  const uint32_t started = TickCount();
  TDirectoryHandle handle = directory.LDAPOpen(host, port, ssl);
  if (!handle) return false;
  // The password goes in the clear only to this machine.
  const bool requireTLS = !ssl && !IsLoopbackHost(host);
  bool accepted = false;
  const std::shared_ptr<const TLoginSettings> settings = LoginSettings();
  // Both settings are needed for NTLM; the simple bind in the other branch also writes the log
  // line, with code and text on a refusal.
  if (settings->ADNTLMBind && settings->ADNTLMForAccounts) {
    accepted = directory.LDAPBindNTLM(handle, bindName, password, requireTLS);
  } else {
    const int32_t code = directory.LDAPBind(handle, bindName, password, kDirectorySimpleBind, requireTLS);
    accepted = code == 0;
    std::string text =
        FormatAnsi(kDirectoryAuthLog, {bindName, host + ":" + std::to_string(port), accepted ? 1 : 0});
    if (!accepted) text += FormatAnsi(kDirectoryAuthFailure, {code, directory.LDAPErrorText(code)});
    WriteLogLine(CurrentLogThreadId(), ltADsync, kLogSystemSource, text, 1, 0);
  }
  // Reached after a refused bind too, so the handle does not outlive the check.
  directory.LDAPUnbind(handle);
  if (ServerSettings().PerformanceLogLevel > 0)
    LogPerformance(static_cast<int32_t>(TickCount() - started), kDirectoryAuthPerformance + bindName, true);
  return accepted;
}

// The stored value against the MD5 of the UTF-16 password followed by the salt.
bool CheckSaltedDigest(const TUserSetting& account, const std::string& salt, const std::string& password) {
  // The salt is joined before the conversion: "ab" with the salt "x" hashes three characters, six
  // bytes. An empty result is refused rather than hashed.
  const std::string wide = IconvConvert(kPasswordCharset, kWideCharset, password + salt);
  if (wide.empty()) return false;
  const std::string digest = MD5Buffer(wide.data(), static_cast<int32_t>(wide.size()), true);
  // Only the stored value is lowered, so the digest has to arrive in lower case.
  return SecretsEqual(digest, LowerCaseAscii(account.Get(UserFields::Password)));
}

}  // namespace

bool ExternalPasswordCheck(const TUserSetting& account, const std::string& password, const std::string& loginDomain,
                           const TAuthenticationContext& context) {
  // Must come before any authority is asked: a directory may answer a simple bind without a
  // password with success, as an anonymous one.
  if (password.empty()) return false;
  bool result = false;
  try {
    const TAuthMode mode = account.Get(UserFields::AuthMode);
    if (mode == amDLL) {
      // The library takes the whole value, so it is asked once: a refusal
      // asked again would count twice where the library counts failures.
      return AccountCalls().SyncLibraryAuthenticate(AccountAddress(account), account.Get(UserFields::AuthModeValue),
                                                    password, context.FRemoteIP, context.FProtocol);
    }
    // Leaves amStandardCaseInsensitive as the one mode that reaches the default branch of the
    // switch below.
    if (mode != amNT && mode != amAD && mode != amADTemporary && mode != amStandardWideStringMD5 &&
        mode != amStandardCaseInsensitive)
      return false;
    for (const std::string& entry : ModeEntries(account.Get(UserFields::AuthModeValue))) {
      switch (mode) {
        case amNT: result = CheckSystemLogon(account, entry, password); break;
        case amAD:
        case amADTemporary: result = CheckDirectoryBind(account, entry, password, loginDomain); break;
        case amStandardWideStringMD5: result = CheckSaltedDigest(account, entry, password); break;
        default:
          result = SecretsEqual(LowerCaseAscii(password), LowerCaseAscii(account.Get(UserFields::Password)));
          break;
      }
      if (result) break;
    }
  } catch (const std::exception&) {
  }
  // A true result leaves the loop at once, so after an exception this is still false.
  return result;
}

std::string NormalizeLoginSeparators(const std::string& loginName) {
  if (loginName.find('@') != std::string::npos) return loginName;
  std::string name = loginName;
  std::replace(name.begin(), name.end(), '%', '@');
  if (name.find('@') == std::string::npos) {
    std::replace(name.begin(), name.end(), '&', '@');
    std::replace(name.begin(), name.end(), '/', '@');
  }
  return name;
}

bool IsLoopbackHost(const std::string& host) {
  std::string name = LowerCaseAscii(host);
  // Turns "[::1]" into "::1"; the size test makes sure something is left between the brackets.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name == "localhost" || name == "localhost." || name == "::1") return true;
  // 127.0.0.0/8, written as a plain dotted address.
  if (!IsIPv4Text(name) || name.rfind("127.", 0) != 0) return false;
  // A name such as 127.example.com begins the same way but is no IPv4 text, so it was turned away
  // above.
  return true;
}

}  // namespace gs
