/*
 * Puts two separate caches behind the one IAccountListCache interface. Walks, mailbox lookups,
 * stamped alias lookups and cached domain settings go to the list cache; lookups by alias or user
 * name and newly added accounts go to the simple cache. A write to a domain's accounts invalidates
 * that domain in both. Initialisation must come before any use, and finalisation withdraws the
 * object before freeing it.
 */
#include "accounts/AccountUnitCaches.h"

#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitListCache.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/SimpleAccountCache.h"

namespace gs {

namespace {

class TAccountCaches final : public IAccountListCache {
public:
  bool Begin(const std::string& domain, TAccountEnumeration& e, int32_t skip) override {
    return List.CachedAccountListBegin(domain, e, skip);
  }
  bool Next(TAccountEnumeration& e) override { return List.CachedAccountListNext(e); }
  void End(TAccountEnumeration& e) override { List.CachedAccountListEnd(e); }
  // Gives the first aaUser record of the mailbox: with records of kinds other, aaUser, aaUser the
  // second is returned. The result only says whether the list cache could answer, so true with
  // found false means no user record was among those it gave.
  bool FindMailbox(const std::string& domain, const std::string& name, TUserSetting& account,
                   bool& found) override {
    found = false;
    std::vector<TUserSetting> accounts;
    if (!List.GetMailboxAccounts(domain, name, accounts)) return false;
    for (const TUserSetting& a : accounts) {
      if (a.Get(TUserSetting::Attribute) == aaUser) {
        account = a;
        found = true;
        break;
      }
    }
    return true;
  }
  bool GetCachedAccount(const std::string& alias, const std::string& domain, const TDomainStamp& stamp,
                        TUserSetting& account, bool& served) override {
    return List.GetCachedAccount(alias, domain, account, served, &stamp);
  }
  bool GetMailboxAccounts(const std::string& domain, const std::string& name,
                          std::vector<TUserSetting>& accounts) override {
    return List.GetMailboxAccounts(domain, name, accounts);
  }
  bool GetMailboxCandidates(const std::string& domain, const std::string& name, TUserSetting& first, bool& found,
                            std::vector<TUserSetting>& more) override {
    return List.GetMailboxAccounts(domain, name, first, found, more);
  }
  bool GetAccountByAlias(const std::string& alias, const std::string& domain, const TDomainStamp& stamp,
                         TUserSetting& account) override {
    return Simple.GetAccountByAlias(alias, domain, account, &stamp);
  }
  bool GetAccountByUserName(const std::string& name, const std::string& domain, TUserSetting& account) override {
    return Simple.GetAccountByUserName(name, domain, account);
  }
  void AddAccount(const std::string& domain, const TDomainStamp& stamp, const TUserSetting& account) override {
    Simple.AddAccount(domain, account, &stamp);
  }
  bool CachedDomainConfig(const std::string& domain, TDomainConfig& config) override {
    return List.GetCachedDomainConfig(domain, config);
  }
  // Both caches are dropped together, since otherwise one could go on answering with accounts from
  // before the write.
  void AccountsWritten(const std::string& domain) override {
    List.InvalidateDomain(domain);
    Simple.InvalidateDomain(domain);
  }

  TAccountListCache List;
  TSimpleAccountCache Simple;
};

constinit TAccountCaches* gCaches = nullptr;

}  // namespace

// The pointer leads into the object gCaches owns, so it must not be kept past
// FinalizeAccountCaches.
TAccountListCache* ProcessAccountListCache() { return gCaches ? &gCaches->List : nullptr; }
TSimpleAccountCache* ProcessSimpleAccountCache() { return gCaches ? &gCaches->Simple : nullptr; }

void InitializeAccountCaches() {
  if (gCaches) return;
  gCaches = new TAccountCaches;
  // Served only once fully constructed, so no caller reaches a half-made cache.
  SetAccountListCache(gCaches);
}

void FinalizeAccountCaches() {
  if (!gCaches) return;
  // Only the caches this unit served are taken back.
  if (AccountListCache() == gCaches) SetAccountListCache(nullptr);
  delete gCaches;
  // Cleared so that the accessors give nullptr again and a later start-up can build new caches.
  gCaches = nullptr;
}

}  // namespace gs
