// Part of unit AccountUnit; include AccountUnit.h.
// The account list cache: per served domain, every account record of the
// domain in memory, indexed by alias, by wildcard alias (the wildcard members
// of a "[group]" alias) and by mailbox name, so that address lookups, walks
// and mailbox searches need not read users.cfg or the database. A domain's
// list is loaded on first use and kept current by the domain's change stamp
// (AccountCacheStamps.h): when the stamp has moved, the journaled changes are
// applied (database storage, at most a third as many changes as accounts),
// else the whole list is loaded again.
//
// Readers hold a counted handle of the list: a reload builds a new handle and
// the old one lives until its last reader lets go. Changes applied from the
// journal modify the current handle; an account they delete leaves the
// indexes at once but stays in the list, marked, while a walk holds the
// handle, so no walk skips or reaches a freed account; the last release
// sweeps it out.
//
// A domain without a change stamp (no domain.cfg) is not kept: nothing would
// tell the cache that it changed. Neither is one with more accounts than
// SimpleAccountCacheSize.
//
// Locks: thread lock 12 guards the domain table, handle counts and
// replacement, and every read or change of a handle's indexes and list; one
// mutex keeps two threads from creating one domain's entry; loads run outside
// lock 12 unless the caller holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accounts/AccountCacheStamps.h"
#include "accounts/AccountNameIndex.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"

namespace gs {

struct TAccountEnumeration;

// An account record as the list cache keeps it: only the 64-byte blocks of
// the image that hold a non-zero byte, and a bit for each block. Most of an
// image is the unused room of its fixed-size text fields, so a list takes a
// fraction of the memory, and a copy out of a list too large for the
// processor's caches reads a few memory lines instead of all 45.
class TPackedUserSetting {
public:
  static constexpr size_t kBlock = 64;
  static constexpr size_t kBlocks = (TUserSetting::kSize + kBlock - 1) / kBlock;
  static_assert(kBlocks <= 64, "one bit per block");

  TPackedUserSetting() = default;
  TPackedUserSetting(const TPackedUserSetting& other) { *this = other; }
  TPackedUserSetting& operator=(const TPackedUserSetting& other);
  TPackedUserSetting& operator=(const TUserSetting& record);
  // The whole image: the kept blocks, zeros elsewhere.
  void CopyTo(TUserSetting& record) const;
  TUserSetting Unpacked() const {
    TUserSetting record;
    CopyTo(record);
    return record;
  }
  // One field of the image.
  template <class F>
  auto Get(F field) const {
    return Unpacked().Get(field);
  }

private:
  // Up to this many blocks lie in the object itself, so a copy out reads on
  // from the lines it came by instead of going to another allocation.
  static constexpr size_t kInlineBlocks = 8;
  const uint8_t* Bytes() const { return Heap ? Heap.get() : Inline; }
  // Takes the blocks of kept (bytes: count blocks in order).
  void Keep(uint64_t kept, const uint8_t* bytes);

  uint64_t Kept = 0;  // bit i: block i is kept
  std::unique_ptr<uint8_t[]> Heap;  // the kept blocks when they do not fit inline
  uint8_t Inline[kInlineBlocks * kBlock];
};

struct TAccountListAccount {
  // TUserNameHash's chain of the accounts of one mailbox name: the next one,
  // and the (lower-cased) name this account is chained under, empty when in
  // no chain. Ahead of the record, so a login's walk reads the line it then
  // copies from.
  TAccountListAccount* NextSameName = nullptr;
  std::string SameNameKey;
  TPackedUserSetting Data;
  int32_t Index = -1;  // record number in users.cfg, or the account's U_ID
  // Deleted by a journaled change while a walk held the handle.
  bool Deleted = false;
};

// Mailbox names (lower-cased) to the accounts that carry them, in the order
// they were added; one name may belong to several accounts. The index holds
// the first account of a name and the accounts chain the rest, so a login
// goes from the index's slot straight to the record (no list in between).
// An account is under one name at a time: added under another, it leaves
// the first. The accounts are not owned.
class TUserNameHash {
public:
  TUserNameHash() = default;
  ~TUserNameHash() = default;
  TUserNameHash(const TUserNameHash&) = delete;
  TUserNameHash& operator=(const TUserNameHash&) = delete;

  void Add(const std::string& userName, TAccountListAccount* account);
  void Delete(const std::string& userName, TAccountListAccount* account);
  // Copies of the records of the name's accounts; empty for an unknown name.
  void GetList(const std::string& userName, std::vector<TUserSetting>& accounts) const;
  // The same, the first copied into first and the others into more; False
  // (first untouched) for an unknown name.
  bool GetList(const std::string& userName, TUserSetting& first, std::vector<TUserSetting>& more) const;
  // The names in order, each "name->" and its accounts' addresses, CR LF.
  std::string ReportStatus() const;

private:
  TAccountNameIndex<TAccountListAccount> Hash;  // the first account of each name
};

class TAccountListHandle {
public:
  // The addresses of the list, of the alias index and of the name index.
  std::string GetTextReport() const;

  bool FreeObject = false;  // replaced while held: the last release frees it
  int32_t Instances = 0;
  bool HasDeleted = false;  // List holds accounts marked Deleted
  TAccountNameIndex<TAccountListAccount> Hash;  // lower-cased alias
  TUserNameHash UserNameHash;
  std::vector<std::unique_ptr<TAccountListAccount>> List;  // load order
  std::vector<std::pair<std::string, TAccountListAccount*>> WildList;
};

class TAccountListDomain {
public:
  explicit TAccountListDomain(std::string domain);
  ~TAccountListDomain();
  TAccountListDomain(const TAccountListDomain&) = delete;
  TAccountListDomain& operator=(const TAccountListDomain&) = delete;

  // The current handle, counted; every Acquire needs its Release.
  TAccountListHandle* Acquire();
  void Release(TAccountListHandle*& handle);
  // The account holding the alias (lower-cased), or nullptr. Valid only
  // under thread lock 12.
  TAccountListAccount* GetAccount(const std::string& alias);
  bool CacheIsActual();
  // The next access loads the whole list.
  void Invalidate();
  // Brings the list up to the domain's stamp (once per stamp change, by one
  // thread; the others keep the current handle meanwhile). current: the
  // stamp when the caller has just read it.
  void RefreshListDomain(const TDomainStamp* current = nullptr);
  // Under lock 12: whether the list reflects the stamp (no refresh due).
  bool IsActualLocked(const TDomainStamp& current) const { return !IsCache || (!Caching && current == TimeStamp); }
  // Under lock 12: the account of the alias in the current handle.
  TAccountListAccount* FindLocked(const std::string& alias) const;

  const std::string Domain;
  TDomainConfig Data;
  bool IsCache = true;
  bool Caching = false;
  // Handle holds a whole load of the list; until then (and while the domain
  // has no stamp) the cache does not serve the domain.
  bool Loaded = false;
  TAccountListHandle* Handle = nullptr;
  TDomainStamp TimeStamp;  // Date -2: none, the next access loads the list
  // The domain's number in the domain list, as the accounts handed out carry it.
  TDomainIndexMemo IndexMemo;

private:
  bool ApplyAccountChanges(const TDomainStamp& oldStamp, int32_t accountCount, const TDomainStamp& newStamp);
};

class TAccountListCache {
public:
  TAccountListCache() = default;
  ~TAccountListCache();
  TAccountListCache(const TAccountListCache&) = delete;
  TAccountListCache& operator=(const TAccountListCache&) = delete;

  // The domain's entry (created and loaded on first use, refreshed when it is
  // kept); nullptr when creation is off and there is none.
  TAccountListDomain* GetListDomain(const std::string& domain, bool doNotCreate = false);
  // A walk of the domain from the cache: FromCache tells whether the cache
  // serves the domain; True when it delivers at least one account.
  bool CachedAccountListBegin(const std::string& domain, TAccountEnumeration& e, int32_t skip);
  // False when e.Account holds the next account, True at the end.
  bool CachedAccountListNext(TAccountEnumeration& e);
  void CachedAccountListEnd(TAccountEnumeration& e);
  // The account holding the alias (both lower-cased). served: the cache keeps
  // the domain; then a miss is final. stamp: the domain's stamp as the
  // caller just read it (nullptr: read here).
  bool GetCachedAccount(const std::string& alias, const std::string& domain, TUserSetting& account, bool& served,
                        const TDomainStamp* stamp = nullptr);
  // The domain's settings record as last loaded; False when the cache does
  // not keep the domain.
  bool GetCachedDomainConfig(const std::string& domain, TDomainConfig& config);
  // Copies of the users whose mailbox name is name, in list order; False
  // when the cache does not keep the domain.
  bool GetMailboxAccounts(const std::string& domain, const std::string& name, std::vector<TUserSetting>& accounts);
  // The same, the first user copied into first (found: there is one), the
  // others into more.
  bool GetMailboxAccounts(const std::string& domain, const std::string& name, TUserSetting& first, bool& found,
                          std::vector<TUserSetting>& more);
  // The next access of the domain (any case) loads its whole list.
  void InvalidateDomain(const std::string& domain);

private:
  TAccountListDomain* FindDomain(const std::string& key);
  // read(entry) under lock 12, once the domain's entry reflects its stamp
  // (made or refreshed first when it does not). known: the stamp as the
  // caller read it (nullptr: read here).
  template <class F>
  void ReadCurrent(const std::string& domain, const TDomainStamp* known, F&& read);

  std::recursive_mutex CreateCS;  // a load may ask for another domain
  std::unordered_map<std::string, std::unique_ptr<TAccountListDomain>> Domains;  // lower-cased name
};

// The aliases of an alias list as the cache indexes them: items split at
// ";", a group reference ("[" and a letter) replaced by its members from
// groups.dat; plain entries lower-cased, and members with "*" or "?" apart.
void AliasEntries(const std::string& aliases, std::vector<std::string>& plain, std::vector<std::string>& wild);
// The items of a (split at ";", taken as they are) missing from b, and those
// of b missing from a, each in order.
void DiffAliasLists(const std::string& a, const std::string& b, std::vector<std::string>& removed,
                    std::vector<std::string>& added);

}  // namespace gs
