/*
 * Holds copies of account records in memory and finds them by login name or alias. Calls enter
 * through TSimpleAccountCache, where GetDomain compares the domain's stamp with the cached one and
 * empties the domain on a difference; the work then goes on under that domain's own mutex. Within
 * a domain one map owns the elements and the other points into them, so the two have to change
 * together.
 */
#include "accounts/SimpleAccountCache.h"

#include <atomic>
#include <chrono>
#include <exception>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "crypto/PatternUnit.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

// The clock counts days, and a day has 1440 minutes.
constexpr double kMinute = 1.0 / 1440;

constinit std::atomic<TSimpleCacheClock> gClock{nullptr};

double Now() {
  if (const TSimpleCacheClock clock = gClock.load()) return clock();
  // A steady clock keeps the ages right when the system time is changed; 43200 seconds give 0.5.
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count() / 86400.0;
}

}  // namespace

void SetSimpleAccountCacheClock(TSimpleCacheClock clock) { gClock.store(clock); }

std::string SimpleCacheUserNameKey(const TUserSetting& account) {
  const std::string mailbox = account.Get(UserFields::MailBox);
  if (!mailbox.empty()) return LowerCaseAscii(mailbox);
  // The leading ";" sets this key apart from a mailbox of the same text: the aliases "Sales;Info"
  // give ";sales;info".
  return ";" + LowerCaseAscii(account.Get(TUserSetting::Alias));
}

std::vector<std::string> SimpleCacheAliasKeys(const TUserSetting& account) {
  std::vector<std::string> keys;
  const std::string expanded = ExpandPatternGroups(account.Get(TUserSetting::Alias), ';');
  // A list " Info ; ;Sales" gives the keys "info" and "sales".
  for (const std::string& item : SplitText(LowerCaseAscii(expanded), ';')) {
    std::string key = Trim(item);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

// ---- one domain ----------------------------------------------------------------------

TSimpleAccountCacheDomain::TSimpleAccountCacheDomain(const TDomainStamp& modSeq, int32_t capacity)
    : FModSeq(modSeq), Capacity(capacity), LastCleanupTime(Now()) {}

void TSimpleAccountCacheDomain::AddAccount(const TUserSetting& user) {
  std::lock_guard guard(CS);
  try {
    const std::string key = SimpleCacheUserNameKey(user);
    const auto at = HashByUserName.find(key);
    // The earlier record of this name goes first, which takes its old aliases away and frees its
    // place before the capacity is tested.
    if (at != HashByUserName.end()) RemoveElement(key, at->second.get());
    if (static_cast<int64_t>(HashByUserName.size()) >= Capacity) Cleanup();
    // Tested again because Cleanup may have removed nothing. With a capacity of 0 this return is
    // always taken.
    if (static_cast<int64_t>(HashByUserName.size()) >= Capacity) return;
    auto element = std::make_unique<TSimpleAccountCacheElement>();
    element->TimeStamp = Now();
    element->Data = user;
    for (const std::string& alias : SimpleCacheAliasKeys(user)) HashByAlias[alias] = element.get();
    HashByUserName[key] = std::move(element);
  } catch (const std::exception&) {
    // A record that cannot be kept is read from the storage next time.
  }
}

// The alias is looked up as given, so it must be lower-cased already; GetAccountByUserName lowers
// its key itself. A hit renews TimeStamp, which keeps the record out of Cleanup's reach for
// another minute.
bool TSimpleAccountCacheDomain::GetAccountByAlias(const std::string& alias, TUserSetting& user) {
  std::lock_guard guard(CS);
  const auto at = HashByAlias.find(alias);
  if (at == HashByAlias.end()) return false;
  at->second->TimeStamp = Now();
  user = at->second->Data;
  return true;
}

bool TSimpleAccountCacheDomain::GetAccountByUserName(const std::string& userName, TUserSetting& user) {
  std::lock_guard guard(CS);
  const auto at = HashByUserName.find(LowerCaseAscii(userName));
  if (at == HashByUserName.end()) return false;
  at->second->TimeStamp = Now();
  user = at->second->Data;
  return true;
}

void TSimpleAccountCacheDomain::Invalidate(const TDomainStamp& modSeq) {
  std::lock_guard guard(CS);
  // The alias map points at elements that the next line frees, so both are emptied under one lock.
  HashByAlias.clear();
  HashByUserName.clear();
  FModSeq = modSeq;
}

int32_t TSimpleAccountCacheDomain::Count() {
  std::lock_guard guard(CS);
  return static_cast<int32_t>(HashByUserName.size());
}

TDomainStamp TSimpleAccountCacheDomain::ModificationSequenceNumber() {
  std::lock_guard guard(CS);
  return FModSeq;
}

void TSimpleAccountCacheDomain::RemoveElement(const std::string& key, TSimpleAccountCacheElement* element) {
  const auto at = HashByUserName.find(key);
  if (!element) {
    if (at == HashByUserName.end()) return;
    element = at->second.get();
  }
  // Only the keys that still lead to this element: a later record may have
  // taken one of them over.
  for (const std::string& alias : SimpleCacheAliasKeys(element->Data)) {
    const auto a = HashByAlias.find(alias);
    if (a != HashByAlias.end() && a->second == element) HashByAlias.erase(a);
  }
  // Erasing frees the element, so this comes after the last use of its Data.
  if (at != HashByUserName.end() && at->second.get() == element) HashByUserName.erase(at);
}

void TSimpleAccountCacheDomain::Cleanup() {
  const double now = Now();
  // LastCleanupTime starts at construction, so a new domain evicts nothing in its first minute.
  if (now - LastCleanupTime <= kMinute) return;
  // A capacity of 100 allows 11 removals in a pass, one of 5 allows 1.
  const size_t most = static_cast<size_t>(Capacity / 10 + 1);
  // Collected first and removed afterwards, since erasing inside the loop would invalidate its
  // iterator. The records come in map order, not oldest first.
  std::vector<std::pair<std::string, TSimpleAccountCacheElement*>> idle;
  for (const auto& [key, element] : HashByUserName) {
    if (idle.size() >= most) break;
    if (element->TimeStamp < now - kMinute) idle.emplace_back(key, element.get());
  }
  for (const auto& [key, element] : idle) RemoveElement(key, element);
  // Set even when nothing was idle, so the next scan of a full cache waits a minute too.
  LastCleanupTime = now;
}

// ---- the cache -----------------------------------------------------------------------

TSimpleAccountCacheDomain* TSimpleAccountCache::GetDomain(const std::string& domain, bool create,
                                                          const TDomainStamp* known) {
  // The stamp is read before the lock: a file-time query may be slow.
  const TDomainStamp stamp = known ? *known : ReadDomainStamp(domain);
  std::lock_guard guard(CS);
  try {
    const auto at = Domains.find(domain);
    if (at != Domains.end()) {
      TSimpleAccountCacheDomain* found = at->second.get();
      if (!(found->ModificationSequenceNumber() == stamp)) found->Invalidate(stamp);
      // A domain whose stamp is no longer valid has been emptied above and is treated as not
      // cached.
      return stamp.Valid() ? found : nullptr;
    }
    if (!create || !stamp.Valid()) return nullptr;
    // The capacity is taken from the settings once, when the domain is made.
    auto made = std::make_unique<TSimpleAccountCacheDomain>(stamp, AccountCacheSettings().SimpleAccountCacheSize);
    TSimpleAccountCacheDomain* result = made.get();
    Domains.emplace(domain, std::move(made));
    // The pointer outlives the lock: entries are not erased from Domains, and the unique_ptr keeps
    // the object in place when the table grows.
    return result;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void TSimpleAccountCache::AddAccount(const std::string& domain, const TUserSetting& user, const TDomainStamp* stamp) {
  if (TSimpleAccountCacheDomain* d = GetDomain(domain, true, stamp)) d->AddAccount(user);
}

bool TSimpleAccountCache::GetAccountByAlias(const std::string& alias, const std::string& domain, TUserSetting& user,
                                            const TDomainStamp* stamp) {
  TSimpleAccountCacheDomain* d = GetDomain(domain, false, stamp);
  return d && d->GetAccountByAlias(alias, user);
}

bool TSimpleAccountCache::GetAccountByUserName(const std::string& userName, const std::string& domain,
                                               TUserSetting& user) {
  TSimpleAccountCacheDomain* d = GetDomain(LowerCaseAscii(domain), false);
  return d && d->GetAccountByUserName(userName, user);
}

void TSimpleAccountCache::InvalidateDomain(const std::string& domain) {
  std::lock_guard guard(CS);
  const auto at = Domains.find(LowerCaseAscii(domain));
  // The entry itself stays in the table, because another thread may still hold the pointer
  // GetDomain gave it.
  if (at != Domains.end()) at->second->Invalidate(TDomainStamp());
}

}  // namespace gs
