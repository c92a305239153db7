// The domain suites' fixture: a configuration and a mail folder of the
// test's own, an empty domain list, the settings as they were at the end,
// and a recorder served in place of the code the domain unit calls
// elsewhere (control service, cluster, accounts, calendar, directory cache).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Components/Lib/RuntimeHooks.h"
#include "accounts/DomainUnit.h"
#include "db/StructureUnit.h"
#include "testsupport/FileTestHelpers.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

// Answers come from fields a test fills beforehand, and calls are logged in vectors it reads
// afterwards. The map lookups return false for a key that was never entered and leave the out
// parameters as they were, so a fresh recorder knows no account, cached domain or folder size.
class TDomainCallsRecorder : public IDomainCalls {
public:
  struct TSavedAccount {
    std::string Where;  // the domain (new account) or the address
    TUserSetting Account;
    std::string Author;
  };

  bool CallControlCommand(const std::string& name, const std::string& argument, std::string& reply) override {
    // Name and argument are joined by one space, which stays when the argument is empty; an
    // expected entry must then end in that space.
    Commands.push_back(name + " " + argument);
    // The reply is handed over even while ControlAnswers is false, so a test can give a failed
    // call some text as well.
    reply = ControlReply;
    return ControlAnswers;
  }
  void RemoteInvalidate(const std::string& fileName) override { Invalidated.push_back(fileName); }
  void DomainChanged(const std::string& domain, int32_t oldStamp) override {
    Changed.push_back({domain, oldStamp});
  }
  bool CachedDomainConfig(const std::string& domain, TDomainConfig& config) override {
    const auto found = Cached.find(domain);
    if (found == Cached.end()) return false;
    config = found->second;
    return true;
  }
  bool FindAccount(const std::string& address, TUserSetting& account, std::string& domain) override {
    const auto found = AccountDomains.find(address);
    if (found == AccountDomains.end()) return false;
    // Only the domain is served here; the account comes back cleared. A test that needs the
    // account's fields has to fill Accounts, which LookupAccount reads.
    account.Clear();
    domain = found->second;
    return true;
  }
  bool LookupAccount(const std::string& address, TUserSetting& account, std::string& domain) override {
    const auto found = Accounts.find(address);
    if (found == Accounts.end()) return false;
    account = found->second.first;
    domain = found->second.second;
    return true;
  }
  bool SaveNewAccount(const std::string& domain, TUserSetting& account, const std::string& author) override {
    // The entry holds a copy of the account as it was at the call, so changes the caller makes
    // later don't show in it.
    NewAccounts.push_back({domain, account, author});
    return true;
  }
  bool SaveAccountByAddress(const std::string& address, TUserSetting& account, const std::string& author) override {
    // Logged before the result is given, so an attempt is seen even when SaveSucceeds is false.
    SavedAccounts.push_back({address, account, author});
    return SaveSucceeds;
  }
  // Indexing the map adds an empty entry for an unknown name: the caller gets an empty string, and
  // Definitions grows by one.
  std::string CalendarDefinition(const std::string& name) override { return Definitions[name]; }
  // Stands in for the groupware's splitter: "first last", or the fallback.
  bool SplitPersonName(const std::string& name, const std::string& fallback, std::string& first,
                       std::string& last) override {
    const std::string text = name.empty() ? fallback : name;
    // The last space decides: "Anna Maria Smith" gives "Anna Maria" and "Smith", while "Smith"
    // alone gives an empty first name and "Smith" as the last.
    const size_t space = text.rfind(' ');
    first = space == std::string::npos ? std::string() : text.substr(0, space);
    last = space == std::string::npos ? text : text.substr(space + 1);
    // Both inputs are logged as they came, not the one chosen, so a test can tell whether the
    // fallback was needed.
    SplitNames.push_back(name + "|" + fallback);
    return true;
  }
  bool FolderSize(const std::string& folder, int64_t& bytes) override {
    const auto found = FolderBytes.find(folder);
    if (found == FolderBytes.end()) return false;
    bytes = found->second;
    return true;
  }

  std::string ControlReply;
  bool ControlAnswers = false;
  std::vector<std::string> Commands;
  std::vector<std::string> Invalidated;
  std::vector<std::pair<std::string, int32_t>> Changed;
  std::map<std::string, TDomainConfig> Cached;
  std::map<std::string, std::string> AccountDomains;
  // LookupAccount: address -> (account, domain holding it).
  std::map<std::string, std::pair<TUserSetting, std::string>> Accounts;
  bool SaveSucceeds = true;
  std::vector<std::string> SplitNames;
  std::vector<TSavedAccount> NewAccounts;
  std::vector<TSavedAccount> SavedAccounts;
  std::map<std::string, std::string> Definitions;
  std::map<std::string, int64_t> FolderBytes;
};

class DomainTest : public ::testing::Test {
protected:
  // The record, path and settings are saved before anything is changed, since TearDown puts back
  // exactly these copies. The list is emptied last, when the test's folders and recorder are
  // already in place.
  void SetUp() override {
    savedRecord = MailServer();
    savedConfigPath = ConfigPath();
    savedSettings = DomainSettings();
    SetConfigPath(config.Path() + "/");
    MailServer().Set(TMailServer::MailPath, mail.Path() + "/");
    MailServer().Set(TMailServer::AccountStorage, 0);
    PublishMailServerSettings();
    previousCalls = SetDomainCalls(&calls);
    ClearDomainList();
  }
  // The list and the alias cache are emptied while the recorder is still installed. The previous
  // calls must be back before the fixture is destroyed, because the recorder is a member and the
  // pointer to it would dangle. The restored record is published again, as SetUp did after its own
  // changes.
  void TearDown() override {
    ClearDomainList();
    if (DomainAliasRelationCache()) DomainAliasRelationCache()->Invalidate();
    SetDomainCalls(previousCalls);
    SetSubdomainLookup(false);
    SetDomainSmallFilesCache(nullptr);
    SetDomainSettings(savedSettings);
    SetConfigPath(savedConfigPath);
    MailServer() = savedRecord;
    PublishMailServerSettings();
  }

  // Serves the names in order (index 0 first).
  void Serve(std::initializer_list<const char*> names) {
    // A failed ASSERT leaves only this helper: the remaining names are not added, but a test body
    // calling it runs on.
    for (const char* name : names) ASSERT_TRUE(AddDomain(name, 1)) << name;
  }
  // A file under the configuration folder (folders made as needed).
  std::string PutConfig(const std::string& relative, const std::string& data) {
    const std::string path = config / relative;
    // Parent folders that already exist are no error, so several files can go into one domain's
    // folder.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Put(path, data);
    return path;
  }
  // A domain.cfg of the record for the domain, as the server writes it.
  void PutDomainConfig(const std::string& domain, const TDomainConfig& record) {
    PutConfig(domain + "/domain.cfg", DomainConfigFileImage(record));
  }
  // Builds the record in memory only; it has to go through PutDomainConfig or Cached before the
  // domain unit can meet it.
  static TDomainConfig AliasOf(const std::string& target) {
    TDomainConfig record;
    record.Set(TDomainConfig::DomainType, dtAlias);
    SetDomainConfigDomainTo(record, target);
    return record;
  }
  void SetResolveAddressLiterals(bool on) {
    // Changes one field in a copy and sets the whole back, keeping the other settings; TearDown
    // undoes it through savedSettings.
    TDomainSettings s = DomainSettings();
    s.ResolveAddressLiterals = on;
    SetDomainSettings(s);
  }
  void SetClusterInvalidation(int64_t value) {
    // Goes through scopedSettings rather than savedSettings, so it is undone when the fixture is
    // destroyed, after TearDown.
    scopedSettings->CrossProcessInvalidation = value;
  }

  TempDir config;
  TempDir mail;
  TDomainCallsRecorder calls;
  // Not owned; kept only to be handed back in TearDown.
  IDomainCalls* previousCalls = nullptr;
  TMailServer savedRecord;
  std::string savedConfigPath;
  // Settings changed by a test, restored after it.
  TScopedSettings scopedSettings;
  TDomainSettings savedSettings;
};

}  // namespace gs::test
