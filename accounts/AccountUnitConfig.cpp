/*
 * Lets configuration read account data without depending on the accounts code directly: one
 * stateless object implements IConfigAccounts by passing each query to the domain, path, alias,
 * group, login or directory cache functions. Most methods only adapt argument order, fixed flags
 * or result shape. InstallConfigAccounts registers the object and RemoveConfigAccounts withdraws
 * it, leaving a different registered object in place.
 */
#include "accounts/AccountUnitConfig.h"

#include "accounts/AccountUnitAccess.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitAliases.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsUnit.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "config/ConfigServices.h"

namespace gs {

namespace {

class TAccountsForConfig final : public IConfigAccounts {
public:
  // The gs:: is needed here and in the methods below that share a function's name: inside the
  // class the plain name finds the member first, and this call would recurse without end.
  std::string DomainByIndex(int32_t index) override { return gs::DomainByIndex(index); }
  int32_t DomainIndexOrDefault(const std::string& domain) override {
    return gs::DomainIndexOrDefault(domain, false, false);
  }
  bool LoadDomainConfigByIndex(int32_t index, TDomainConfig& config) override {
    return gs::LoadDomainConfigByIndex(config, index);
  }
  std::string ResolveDomainAlias(const std::string& domain) override { return gs::ResolveDomainAlias(domain); }

  std::string AccountAddress(const TUserSetting& account) override { return gs::AccountAddress(account); }
  std::string AccountPrimaryAddress(const TUserSetting& account) override { return gs::AccountPrimaryAddress(account); }
  std::string FullMailboxPath(const std::string& mailboxPath) override { return gs::FullMailboxPath(mailboxPath); }
  std::string AccountMailboxPath(const TUserSetting& account, const std::string& address) override {
    return gs::AccountMailboxPath(account, address);
  }
  void SplitPhoneAliases(const std::string& aliases, std::string& names, std::string& phones) override {
    gs::SplitPhoneAliases(aliases, names, phones);
  }

  std::string AllAccountAliases(const TUserSetting& account) override {
    return TDomainAliasRelationCache::GetAllAccountAliases(account);
  }
  std::string AllAliasesOf(const std::string& alias, const std::string& domain) override {
    return TDomainAliasRelationCache::GetAllAccountAliases(alias, domain);
  }

  std::string MemberOfGroups(const std::string& address) override { return GetMemberOfGroups(address, false, true); }
  // Turns the two lists that GetMemberOfGroups fills into pairs, matched by position: entry i of
  // aliases belongs to entry i of domains.
  std::vector<std::pair<std::string, std::string>> GroupsOfMember(const std::string& address) override {
    TAnsiStringList aliases, domains;
    GetMemberOfGroups(address, false, true, &aliases, &domains, true);
    std::vector<std::pair<std::string, std::string>> groups;
    // Stops at the shorter list, so three aliases with two domains give two pairs and no read goes
    // out of range.
    for (int32_t i = 0; i < aliases.Count() && i < domains.Count(); ++i) groups.emplace_back(aliases[i], domains[i]);
    return groups;
  }
  std::string GroupMemberFile(const TUserSetting& account) override {
    // The parameter is const while the call is given a modifiable record, so it works on a copy
    // and the caller's account stays as it was.
    TUserSetting given = account;
    return GetGroupMemberFile(std::string(), given, true);
  }

  std::string DisplayedAccountPassword(const TUserSetting& account) override {
    return gs::DisplayedAccountPassword(account);
  }
  std::string SingleSignOnPassword(const TUserSetting& account, const std::string& domain) override {
    return gs::SingleSignOnPassword(account, domain);
  }
  bool LoginBlocked(const TUserSetting& account) override { return LoginLimitReached(account); }
  bool PasswordExpired(const TUserSetting& account) override { return gs::PasswordExpired(account); }
  bool CheckServiceAccess(const TUserSetting& account, const std::string& domain, TCheckAccountType service) override {
    return gs::CheckServiceAccess(&account, domain, service, nullptr);
  }
  // False when there is no directory cache or the folder is empty; the cache is then not asked and
  // size keeps the caller's value, so it counts only after true.
  bool DirectoryStats(const std::string& folder, int64_t& size) override {
    TDirectoryCache* cache = TDirectoryCache::Instance();
    // The cache call also reports a message count, which this query does not pass on.
    int64_t messages = 0;
    return cache && !folder.empty() && cache->GetDirectoryStats(folder, size, messages, false);
  }
};

constinit TAccountsForConfig gAccountsForConfig;

}  // namespace

// Registers a static object, so nothing has to be freed when it is withdrawn.
void InstallConfigAccounts() { SetConfigAccounts(&gAccountsForConfig); }

void RemoveConfigAccounts() {
  // The setter returns what was registered, so the object is taken out first and put back if it
  // belongs to someone else.
  IConfigAccounts* previous = SetConfigAccounts(nullptr);
  if (previous != &gAccountsForConfig) SetConfigAccounts(previous);
}

}  // namespace gs
