// The login suites' fixture: the domain fixture's folders and list, the
// login settings restored at the end, a clock and sleeper of the test's own,
// recorders in place of the calls into later subsystems and of the directory,
// and the log files of the test read back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "platform/DateTimeCore.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"

namespace gs::test {

// The test's clock: a settable now, and sleeps recorded instead of waited.
struct TLoginTestClock {
  static TDateTime& Now() {
    static TDateTime now = 0;
    return now;
  }
  static std::vector<uint32_t>& Sleeps() {
    static std::vector<uint32_t> sleeps;
    return sleeps;
  }
  static TDateTime NowFunction() { return Now(); }
  static void SleepFunction(uint32_t ms) { Sleeps().push_back(ms); }
};

class TAccountCallsRecorder : public IAccountCalls {
public:
  struct TSave {
    std::string Domain;
    TUserSetting Account;
    int32_t Number;
    std::string Author;
    bool NoOutsidePassword;
  };
  // The rule of the SMTP engine: an item of the domain's PostMaster list
  // while AdminEmail is set.
  bool IsPostmasterAlias(const TDomainConfig& domain, const std::string& localPart) override {
    if (domain.Get(TDomainConfig::AdminEmail).empty()) return false;
    for (const std::string& item : SplitText(domain.Get(TDomainConfig::PostMaster), ';'))
      if (SameTextAscii(Trim(item), localPart)) return true;
    return false;
  }
  bool NTLMResponseValid(const std::string& response, const std::string& challenge,
                         const std::string& password) override {
    NTLMChecks.push_back(response + "|" + challenge + "|" + password);
    return response == "ntlm(" + challenge + "," + password + ")";
  }
  bool SyncLibraryAuthenticate(const std::string& address, const std::string& authModeValue,
                               const std::string& password, const std::string& remoteIP,
                               const std::string& protocol) override {
    if (Library) return Library(address, authModeValue, password, remoteIP, protocol);
    return IAccountCalls::SyncLibraryAuthenticate(address, authModeValue, password, remoteIP, protocol);
  }
  void UpdateAccountAccess(const TUserSetting& account, int32_t kind, const std::string& ip,
                           bool skipLogin) override {
    // Logins of several threads at once record here too.
    std::lock_guard guard(AccessesLock);
    Accesses.push_back(CutAtSemicolon(account.Get(TUserSetting::Alias)) + " " + std::to_string(kind) + " " + ip +
                       (skipLogin ? " skip" : ""));
  }
  bool SaveAccount(const std::string& domain, TUserSetting& account, int32_t number, const std::string& author,
                   bool noOutsidePassword, bool) override {
    Saves.push_back({domain, account, number, author, noOutsidePassword});
    return true;
  }
  bool IsAddressInList(const std::string& address, const std::string& list) override {
    MembershipTests.push_back(address + " in " + list);
    return IAccountCalls::IsAddressInList(address, list);
  }
  bool IsCiscoIntegrationEnabled(const std::string& domain) override { return CiscoDomains.count(domain) > 0; }

  std::vector<std::string> NTLMChecks;
  std::vector<std::string> Accesses;
  std::mutex AccessesLock;
  std::vector<TSave> Saves;
  std::vector<std::string> MembershipTests;
  std::set<std::string> CiscoDomains;
  std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      Library;
};

// A directory of the test's own: servers by "host:port", each with the
// accounts that bind ("name" -> password). Unknown servers cannot be reached.
class TDirectoryRecorder : public IDirectoryCalls {
public:
  struct TServer {
    std::map<std::string, std::string> Accounts;
  };
  bool LDAPInitDriver() override { return DriverAvailable; }
  std::string LDAPSplitURL(const std::string& url, uint16_t& port, bool& ssl) override {
    ssl = StartsWithStr(url, "ldaps://", false);
    port = ssl ? 636 : 389;
    const size_t scheme = url.find("://");
    return scheme == std::string::npos ? url : url.substr(scheme + 3);
  }
  TDirectoryHandle LDAPOpen(const std::string& host, int32_t port, bool ssl) override {
    const std::string key = host + ":" + std::to_string(port);
    Opened.push_back(key + (ssl ? " ssl" : ""));
    const auto found = Servers.find(key);
    return found == Servers.end() ? nullptr : &found->second;
  }
  int32_t LDAPBind(TDirectoryHandle handle, const std::string& name, const std::string& password, int32_t method,
                   bool requireTLS) override {
    Binds.push_back(name + (requireTLS ? " starttls" : "") + " " + std::to_string(method));
    const auto& accounts = static_cast<TServer*>(handle)->Accounts;
    const auto found = accounts.find(name);
    return found != accounts.end() && found->second == password ? 0 : 49;
  }
  bool LDAPBindNTLM(TDirectoryHandle handle, const std::string& name, const std::string& password,
                    bool requireTLS) override {
    Binds.push_back(name + (requireTLS ? " starttls" : "") + " ntlm");
    const auto& accounts = static_cast<TServer*>(handle)->Accounts;
    const auto found = accounts.find(name);
    return found != accounts.end() && found->second == password;
  }
  std::string LDAPErrorText(int32_t code) override {
    return "(" + std::to_string(code) + ") " + (code == 49 ? "Invalid credentials" : "Error");
  }
  void LDAPUnbind(TDirectoryHandle) override { ++Unbinds; }

  bool DriverAvailable = true;
  std::map<std::string, TServer> Servers;
  std::vector<std::string> Opened;
  std::vector<std::string> Binds;
  int Unbinds = 0;
};

// Stands in for the account caches: whole lists of some domains (the account
// list cache) and records kept one by one (the simple cache), every question
// recorded.
class TAccountCacheStandIn : public IAccountListCache {
public:
  bool Begin(const std::string&, TAccountEnumeration&, int32_t) override { return false; }
  bool Next(TAccountEnumeration&) override { return true; }
  void End(TAccountEnumeration&) override {}
  bool FindMailbox(const std::string&, const std::string&, TUserSetting&, bool&) override { return false; }
  bool GetCachedAccount(const std::string& alias, const std::string& domain, const TDomainStamp& stamp,
                        TUserSetting& account, bool& served) override {
    Calls.push_back("list " + alias + "@" + domain);
    Stamps.push_back(stamp);
    const auto list = Lists.find(domain);
    served = list != Lists.end();
    if (!served) return false;
    for (const TUserSetting& a : list->second)
      for (const std::string& item : SplitText(a.Get(TUserSetting::Alias), ';'))
        if (SameTextAscii(item, alias)) return account = a, true;
    return false;
  }
  bool GetMailboxAccounts(const std::string& domain, const std::string& name,
                          std::vector<TUserSetting>& accounts) override {
    Calls.push_back("mailboxes " + name + "@" + domain);
    const auto list = Lists.find(domain);
    if (list == Lists.end()) return false;
    for (const TUserSetting& a : list->second)
      if (LowerCaseAscii(a.Get(UserFields::MailBox)) == name) accounts.push_back(a);
    return true;
  }
  bool GetAccountByAlias(const std::string& alias, const std::string& domain, const TDomainStamp& stamp,
                         TUserSetting& account) override {
    Calls.push_back("simple " + alias + "@" + domain);
    Stamps.push_back(stamp);
    const auto found = ByAlias.find(alias + "@" + domain);
    if (found == ByAlias.end()) return false;
    account = found->second;
    return true;
  }
  bool GetAccountByUserName(const std::string& name, const std::string& domain, TUserSetting& account) override {
    Calls.push_back("simple-user " + name + "@" + domain);
    const auto found = ByUser.find(name + "@" + domain);
    if (found == ByUser.end()) return false;
    account = found->second;
    return true;
  }
  void AddAccount(const std::string& domain, const TDomainStamp& stamp, const TUserSetting& account) override {
    Calls.push_back("add " + CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain);
    Stamps.push_back(stamp);
    for (const std::string& item : SplitText(account.Get(TUserSetting::Alias), ';'))
      ByAlias[LowerCaseAscii(item) + "@" + domain] = account;
    ByUser[LowerCaseAscii(account.Get(UserFields::MailBox)) + "@" + domain] = account;
  }

  std::map<std::string, std::vector<TUserSetting>> Lists;
  std::map<std::string, TUserSetting> ByAlias;
  std::map<std::string, TUserSetting> ByUser;
  std::vector<std::string> Calls;
  // The domain stamps the lookups handed over, in call order.
  std::vector<TDomainStamp> Stamps;
};

// Points the run-time folder (the account state locks' files) at a
// temporary folder while it lives. A member: fixtures of derived tests that
// point it elsewhere in their own members come later and win.
struct TRuntimeFolderScope {
  TRuntimeFolderScope() : Saved(RuntimeFolder()) { SetRuntimeFolder(Folder.Path()); }
  ~TRuntimeFolderScope() { SetRuntimeFolder(Saved); }
  TempDir Folder;
  std::string Saved;
};

class LoginTest : public DomainTest {
protected:
  TRuntimeFolderScope runtime;

  void SetUp() override {
    DomainTest::SetUp();
    savedLogin = *LoginSettings();
    savedPasswords = PasswordSettings();
    savedMailbox = MailboxSettings();
    MailServer().Set(TMailServer::PathStyle, 1);
    MailServer().Set(TMailServer::LogPath, logs.Path() + "/");
    PublishMailServerSettings();
    TLoginTestClock::Now() = NowLocal();
    TLoginTestClock::Sleeps().clear();
    SetLoginClock(TLoginTestClock::NowFunction, TLoginTestClock::SleepFunction);
    previousAccountCalls = SetAccountCalls(&accountCalls);
    previousDirectory = SetDirectoryCalls(&directory);
  }
  void TearDown() override {
    if (cacheServed) SetAccountListCache(previousCache);
    SetDirectoryCalls(previousDirectory);
    SetAccountCalls(previousAccountCalls);
    SetLoginClock(nullptr, nullptr);
    SetLoginSettings(savedLogin);
    SetPasswordSettings(savedPasswords);
    SetMailboxSettings(savedMailbox);
    DomainTest::TearDown();
  }

  void ChangeLogin(const std::function<void(TLoginSettings&)>& change) {
    TLoginSettings s = *LoginSettings();
    change(s);
    SetLoginSettings(s);
  }
  // A user whose mailbox name is its first alias and whose folder lies
  // under the mail root at domain/first alias.
  static TUserSetting User(const std::string& aliases, const std::string& password, const std::string& domain,
                           TAuthMode mode = amStandard) {
    TUserSetting a;
    a.Set(TUserSetting::Attribute, aaUser);
    a.Set(TUserSetting::Alias, aliases);
    const std::string first = CutAtSemicolon(aliases);
    a.Set(UserFields::MailBox, first);
    a.Set(UserFields::MailBoxPath, domain + "/" + first + "/");
    a.Set(UserFields::Password, password);
    a.Set(UserFields::AuthMode, mode);
    return a;
  }
  // Appends the account to the domain's users.cfg.
  void Store(const std::string& domain, const TUserSetting& account) {
    ASSERT_GE(WriteAccountRecord(domain, account, -1), 0) << domain;
  }
  std::string Folder(const TUserSetting& account) const {
    return FullMailboxPath(account.Get(UserFields::MailBoxPath));
  }
  // The maintenance and directory logs on (levels 1 to 3); the
  // authentication log follows AuthLogMode, which tests set themselves.
  static void LogsOn() {
    MailServer().Set(TMailServer::MaintenanceLogMode, 1);
    MailServer().Set(TMailServer::ADSyncLogMode, 1);
    PublishMailServerSettings();
  }
  // What the log type's file of today holds.
  static std::string LogText(TLogType type) {
    FlushLogBuffers();
    std::string stem;
    LogFileStem(type, stem, 1, false, false);
    return Get(DailyLogFileName(stem, std::floor(NowLocal())));
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  // Serves the cache stand-in for the rest of the test.
  void ServeCache() {
    previousCache = SetAccountListCache(&cache);
    cacheServed = true;
  }

  TempDir logs;
  TAccountCacheStandIn cache;
  TAccountCallsRecorder accountCalls;
  TDirectoryRecorder directory;

private:
  TLoginSettings savedLogin;
  TPasswordSettings savedPasswords;
  TMailboxSettings savedMailbox;
  IAccountCalls* previousAccountCalls = nullptr;
  IDirectoryCalls* previousDirectory = nullptr;
  IAccountListCache* previousCache = nullptr;
  bool cacheServed = false;
};

}  // namespace gs::test
