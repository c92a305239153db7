// Unit SimpleAccountCache: recently read account records, per domain, so
// that repeated lookups of one address or login name need not read users.cfg
// or the database again. Account lookup asks it before the storage and fills
// it after a storage read; the login search asks it by mailbox name. A
// domain's records are dropped as a whole when its change stamp
// (AccountCacheStamps.h) differs from the one they were read under, and idle
// records make room when the domain's cache is full: at most one eviction
// pass a minute, of records unused for over a minute, Capacity / 10 + 1 at a
// time. While none qualifies, new records are not kept.
//
// A domain without a change stamp (no domain.cfg) keeps nothing, since no
// change of it would ever be seen.
//
// Locks: one mutex guards the domain table, one per domain its records; a
// domain's operation runs after the table's mutex was let go. Results are
// copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/AccountCacheStamps.h"
#include "db/AccountRecords.h"

namespace gs {

struct TSimpleAccountCacheElement {
  double TimeStamp = 0;  // last use, in days of the cache's clock
  TUserSetting Data;
};

// The key a record is kept under by name: its MailBox lower-cased, or for an
// empty one ";" and its whole alias list lower-cased.
std::string SimpleCacheUserNameKey(const TUserSetting& account);
// The keys a record is found under by alias: its alias list with "[group]"
// items expanded from groups.dat, lower-cased, trimmed, empty items dropped.
std::vector<std::string> SimpleCacheAliasKeys(const TUserSetting& account);

class TSimpleAccountCacheDomain {
public:
  TSimpleAccountCacheDomain(const TDomainStamp& modSeq, int32_t capacity);
  TSimpleAccountCacheDomain(const TSimpleAccountCacheDomain&) = delete;
  TSimpleAccountCacheDomain& operator=(const TSimpleAccountCacheDomain&) = delete;

  void AddAccount(const TUserSetting& user);
  bool GetAccountByAlias(const std::string& alias, TUserSetting& user);
  bool GetAccountByUserName(const std::string& userName, TUserSetting& user);
  // Drops every record and takes the new stamp.
  void Invalidate(const TDomainStamp& modSeq);
  int32_t Count();
  TDomainStamp ModificationSequenceNumber();

private:
  // Under CS.
  void RemoveElement(const std::string& key, TSimpleAccountCacheElement* element);
  void Cleanup();

  std::mutex CS;
  std::unordered_map<std::string, TSimpleAccountCacheElement*> HashByAlias;                       // not owning
  std::unordered_map<std::string, std::unique_ptr<TSimpleAccountCacheElement>> HashByUserName;  // owning
  TDomainStamp FModSeq;
  int32_t Capacity;
  double LastCleanupTime;
};

class TSimpleAccountCache {
public:
  TSimpleAccountCache() = default;
  TSimpleAccountCache(const TSimpleAccountCache&) = delete;
  TSimpleAccountCache& operator=(const TSimpleAccountCache&) = delete;

  // Domain names and aliases come lower-cased. stamp: the domain's stamp as
  // the caller read it (nullptr: read here).
  void AddAccount(const std::string& domain, const TUserSetting& user, const TDomainStamp* stamp = nullptr);
  bool GetAccountByAlias(const std::string& alias, const std::string& domain, TUserSetting& user,
                         const TDomainStamp* stamp = nullptr);
  bool GetAccountByUserName(const std::string& userName, const std::string& domain, TUserSetting& user);
  // The domain's cache, emptied first when the domain's stamp moved; nullptr
  // when there is none and create is off, or the domain has no stamp.
  TSimpleAccountCacheDomain* GetDomain(const std::string& domain, bool create, const TDomainStamp* stamp = nullptr);
  // Drops the domain's records now.
  void InvalidateDomain(const std::string& domain);

private:
  std::mutex CS;
  std::unordered_map<std::string, std::unique_ptr<TSimpleAccountCacheDomain>> Domains;
};

// The clock of last use and eviction, in days (monotonic); tests set their
// own (nullptr: the monotonic clock).
using TSimpleCacheClock = double (*)();
void SetSimpleAccountCacheClock(TSimpleCacheClock clock);

}  // namespace gs
