/*
 * Finds the account behind an address by asking the quickest source first: the caches, then the
 * storage of the address's own domain, then optionally every users.cfg, and last the domain's
 * redirections. Lookup and Redirect call each other: a redirection becomes a new address that goes
 * through Lookup from the start, with the follow flags narrowed and the alias trail passed along
 * so that the recursion ends. Failures caught on the way become "not found" and raise a per-thread
 * counter, which is how a caller can tell a missing account from a failed lookup.
 */
#include "accounts/AccountUnitLookup.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountCacheStamps.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitStore.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitLookup.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"

namespace gs {

namespace {

// Alias domains whose targets lead on to further alias domains end here even
// when the chain is not a cycle.
constexpr size_t kMaxAliasChain = 32;

// The alias domains a lookup has already been redirected from.
using TAliasTrail = std::vector<std::string>;

// Only grows, so a caller compares two readings; being per thread, it is not disturbed by lookups
// running elsewhere.
thread_local uint32_t tLookupErrors = 0;

void LogLookupError(const std::exception& e) {
  ++tLookupErrors;
  WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
}

uint8_t StorageMode() { return MailServer().Get(TMailServer::AccountStorage); }

// The account of the domain's users.cfg whose aliases hold the local part.
bool FindInUsersFile(const std::string& domain, const std::string& localPart, TUserSetting& account) {
  return ReadAccountRecordByAlias(domain, localPart, account) >= 0;
}

bool Lookup(const std::string& address, TUserSetting& account, bool followAliases, std::string* domainOut,
            bool catchAll, bool postmaster, TAliasTrail& trail);

// Step 10: the domain's redirections.
bool Redirect(const std::string& localPart, const std::string& domain, TUserSetting& account, bool followAliases,
              std::string* domainOut, bool catchAll, bool postmaster, TAliasTrail& trail) {
  bool found = false;
  try {
    TDomainConfig config;
    if (!LoadDomainConfig(domain, config)) return false;
    // The administrator is looked up with both follow flags off, so that lookup cannot redirect
    // again. A setting with several addresses (a ";") names no single account and is passed over.
    if (postmaster && AccountCalls().IsPostmasterAlias(config, localPart)) {
      const std::string admin = config.Get(TDomainConfig::AdminEmail);
      if (!admin.empty() && admin.find(';') == std::string::npos)
        found = Lookup(admin, account, false, domainOut, false, postmaster, trail);
    }
    const TDomainType type = config.Get(TDomainConfig::DomainType);
    if (type == dtStandard) {
      std::vector<int32_t> aliases;
      // The alias domains are tried in list order and the first hit wins. followAliases is off for
      // them, so an alias domain in the group does not lead back here through its own target;
      // catchAll stays as given.
      if (!found && followAliases && GetAliasDomains(domain, aliases)) {
        const std::string local = Trim(localPart);
        for (int32_t index : aliases) {
          found = Lookup(local + "@" + DomainByIndex(index), account, false, domainOut, catchAll, postmaster, trail);
          if (found) break;
        }
      }
      // Comes last, so that a real account in the alias group wins over the forward. Only the
      // first address of the setting is used, and with both flags off an unknown target does not
      // start a second forward.
      if (!found && catchAll && config.Get(TDomainConfig::UnknownUsersForward) == uutForward) {
        const std::string target = CutAtSemicolon(config.Get(TDomainConfig::UnknownUsersForwardTo));
        found = Lookup(target, account, false, domainOut, false, postmaster, trail);
      }
    } else if (type == dtAlias && !found && followAliases) {
      const std::string target = DomainConfigDomainTo(config);
      // The trail is searched for the domain being left, so a cycle ends on the second visit. With
      // A leading to B and B to A: A and B are pushed, the lookup arrives at A again, finds it on
      // the trail and stops.
      const std::string lowered = LowerCaseAscii(domain);
      // A target already on the chain would lead round for ever.
      if (target != domain && trail.size() < kMaxAliasChain &&
          std::find(trail.begin(), trail.end(), lowered) == trail.end()) {
        trail.push_back(lowered);
        // followAliases stays on here, so the target may be an alias domain itself or use its own
        // alias group.
        found = Lookup(Trim(localPart) + "@" + Trim(target), account, true, domainOut, catchAll, postmaster, trail);
        trail.pop_back();
      }
    }
  } catch (const std::exception& e) {
    LogLookupError(e);
  }
  return found;
}

bool Lookup(const std::string& address, TUserSetting& account, bool followAliases, std::string* domainOut,
            bool catchAll, bool postmaster, TAliasTrail& trail) {
  std::string localPart, domain;
  SplitMailboxDomain(address, localPart, domain, false);
  NormalizeDomainName(domain);
  // Ends the lookup for domains not served here, which includes redirection targets elsewhere.
  if (localPart.empty() || !IsLocalDomain(domain)) return false;
  // With "+" as the separator, "user+news" goes on as "user", in the cache keys, the storage and
  // the redirections alike.
  SplitAddressDetail(localPart);
  const std::string lowerLocal = LowerCaseAscii(localPart);
  const std::string lowerDomain = LowerCaseAscii(domain);

  bool found = false;
  bool cached = false;      // the account list cache keeps the domain
  bool fromSimple = false;  // the simple cache answered
  IAccountListCache* cache = DomainSettings().DisableAccountCaches ? nullptr : AccountListCache();
  // One look at the domain's stamp serves every cache question below; taken
  // before the storage is read, it is the stamp a record read now belongs to.
  TDomainStamp stamp;
  if (cache) {
    stamp = ReadDomainStamp(lowerDomain);
    // A miss with cached set is final for this domain's storage: the list cache keeps the whole
    // domain, so neither the simple cache nor the storage is asked.
    found = cache->GetCachedAccount(lowerLocal, lowerDomain, stamp, account, cached);
    if (!found && !cached) fromSimple = found = cache->GetAccountByAlias(lowerLocal, lowerDomain, stamp, account);
  }
  if (!found && !cached) {
    try {
      const uint8_t mode = StorageMode();
      // Modes 0 and 1 read users.cfg; a mode that is neither these nor the database leaves the
      // account not found.
      if (mode <= 1) {
        found = FindInUsersFile(domain, localPart, account);
      } else if (mode == kAccountStorageDatabase) {
        // The body runs only once the database is reached.
        bool reached = false;
        found = InAccountsDatabase([&] {
          reached = true;
          try {
            return DBGetAccount(localPart + "@" + domain, account);
          } catch (const std::exception&) {
            // Counted at the throw, because InAccountsDatabase stands between this body and the
            // outer catch; rethrown so that it still sees the failure.
            ++tLookupErrors;
            throw;
          }
        });
        // An unreachable database may show only as a false result, so it is counted here.
        if (!reached) ++tLookupErrors;
      }
    } catch (const std::exception& e) {
      LogLookupError(e);
      found = false;
    }
  }
  if (found) {
    // The index is stored one-based: domain 0 becomes 1, and readers subtract 1. It is set before
    // AddAccount so that the cached record carries it.
    account.Set(TUserSetting::TrueDomainIndex, GetDomainIndex(domain) + 1);
    if (domainOut) *domainOut = domain;
    if (cache && !cached && !fromSimple) cache->AddAccount(lowerDomain, stamp, account);
    return true;
  }

  // Every domain, for an alias unknown in its own.
  if (StorageMode() <= 1 && LoginSettings()->FindAliasInAllDomains) {
    // Runs whatever the follow flags say, but only for an address in a standard domain. It goes
    // past the caches, and the lowest domain index with a match wins.
    TDomainConfig config;
    if (LoadDomainConfig(domain, config) && config.Get(TDomainConfig::DomainType) == dtStandard) {
      const int32_t count = GetDomainCount();
      for (int32_t index = 0; index < count && !found; ++index) {
        const std::string other = DomainByIndex(index);
        // Caught per domain, so that one unreadable users.cfg does not end the search of the
        // others.
        try {
          found = FindInUsersFile(other, localPart, account);
        } catch (const std::exception& e) {
          LogLookupError(e);
        }
        if (found) {
          account.Set(TUserSetting::TrueDomainIndex, index + 1);
          if (domainOut) *domainOut = other;
        }
      }
      if (found) return true;
    }
  }

  // With both flags off nothing is redirected, postmaster aliases included; the narrowed lookups
  // made by Redirect rely on this to end.
  if (followAliases || catchAll)
    found = Redirect(localPart, domain, account, followAliases, domainOut, catchAll, postmaster, trail);
  return found;
}

}  // namespace

bool GetAccountSetting(const std::string& address, TUserSetting& account, bool followAliases, std::string* domain,
                       bool catchAll, bool postmaster) {
  // Catches what is raised outside the inner handlers, such as in the cache steps, so callers need
  // no handler of their own.
  try {
    TAliasTrail trail;
    return Lookup(address, account, followAliases, domain, catchAll, postmaster, trail);
  } catch (const std::exception& e) {
    LogLookupError(e);
    return false;
  }
}

uint32_t AccountLookupErrors() { return tLookupErrors + DBFailuresOnThread(); }

bool AccountExists(const std::string& address, bool postmaster) {
  TUserSetting scratch;
  // The catch-all stays off, as with it an unknown name could pass for an existing account.
  return GetAccountSetting(address, scratch, true, nullptr, false, postmaster);
}

bool GetAccountOfType(const std::string& address, TUserSetting& account, TAliasAttribute wanted) {
  // The address is cut to kShortStringCapacity bytes, so a longer one is looked up by its
  // beginning.
  if (!GetAccountSetting(address.substr(0, kShortStringCapacity), account, true, nullptr, false, true)) return false;
  return account.Get(TUserSetting::Attribute) == wanted;
}

}  // namespace gs
