// Part of unit DomainUnit, defined in DomainUnit.cpp: the process's list of
// served domains (96-byte entries, the primary domain at index 0), the
// case-insensitive name index over it, the alias groups that tie alias
// domains to their primary domain, and the switches and outside services the
// rest of the unit reads. The parts above it: each domain's settings record
// and domain.cfg (DomainUnitConfig.h), the domain side files
// (DomainUnitFiles.h) and the reverse alias relations (DomainUnitAliases.h).
//
// Account records name their domain as index + 1. Names are kept in lower
// case and compared without case (ASCII letters only).
//
// Locks: thread lock 7 guards the name index and name replacement, thread
// lock 0 the growth of the list (7 before 0). Readers of the list (by index,
// the has-IP flags, the alias tables) take a reader lock of the unit, so a
// list that grows or is replaced is never read after it was freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "db/AccountRecords.h"
#include "db/AccountsDBHooks.h"
#include "db/StructureUnit.h"

namespace gs {

class TSmallFilesCache;

// The longest name an entry holds: the 96th byte of an entry is the has-IP
// flag, so a 95th character would overwrite it. Longer names are refused.
inline constexpr size_t kDomainNameMax = kDomainEntryFlagByte - 1;

// ---- the list ----------------------------------------------------------------

// Appends a domain (lower-cased) and indexes it. The room grows to
// extra + count entries when the list is full or extra is above 1 (and never
// below what the list holds, plus one for a name); an empty name only
// reserves room, so a loader of n domains calls AddDomain("", n) first and
// then AddDomain(name, 1) for each. False, and nothing changed, for a name
// longer than kDomainNameMax.
bool AddDomain(const std::string& name, int32_t extra);
// Replaces the name at index (below the room). The old name leaves the index
// unless keepIndex is set, and only when the index still maps it to this
// entry, so exchanging two names keeps both indexed. False out of range or
// for a name longer than kDomainNameMax.
bool SetDomainName(int32_t index, const std::string& name, bool keepIndex);
// The has-IP flag: the domain is bound to its own addresses (bind.dat).
// Out of range: nothing is set, and the flag reads False.
void SetDomainHasIP(int32_t index, bool flag);
bool DomainHasIP(int32_t index);
// The name at index; empty out of the room (entries between the count and
// the room are empty too).
std::string DomainByIndex(int32_t index);
// The used entries and the room.
int32_t GetDomainCount();
int32_t DomainListCapacity();
// The thread lock of the domain index. Changes to the list take it before
// thread lock 0, so a caller that holds lock 0 around a domain lookup takes
// this one first.
inline constexpr int kDomainIndexThreadLock = 7;
// Empties the list, its index and the alias groups.
void ClearDomainList();
// The used entries as stored (count x 96 bytes once written back to back).
std::vector<TDomainEntry> DomainListEntries();
// Replaces the list with the entries of a domains file ("domains.cfg": 96
// bytes an entry, a partial one at the end dropped, entries without a name
// skipped) and rebuilds the alias groups. False, and the list unchanged,
// when the file cannot be read.
bool LoadDomainListFile(const std::string& fileName);
inline constexpr size_t kMaxDomainsFileSize = kDomainEntrySize << 20;

// ---- lookups -----------------------------------------------------------------

// The index of a served domain (any case), -1 when unknown. Unless noFallback
// is set, an unknown name may still be found through an address literal
// (when address literals are resolved) or a subdomain rule (when subdomain
// lookup is on); the caller's text is never changed.
int32_t GetDomainIndex(const std::string& name, bool noFallback = false);
// The index of one name remembered between calls (the name's holder keeps
// it): it holds while the list's names stay as they were, and any change to
// them makes the next call look the name up again.
struct TDomainIndexMemo {
  std::atomic<uint64_t> Value{0};  // generation << 32 | index + 1
};
// GetDomainIndex(name) with fallbacks, the memo taken when current and
// written after a lookup. Pass the same name (in any case) with one memo.
int32_t GetDomainIndex(const std::string& name, TDomainIndexMemo& memo);
// GetDomainIndex of the lower-cased name; an unknown one gives -1 when
// notFoundIsMinusOne is set, else 0 (the primary domain).
int32_t DomainIndexOrDefault(const std::string& name, bool notFoundIsMinusOne, bool noFallback);
// Whether the text names a served domain: a text with "@" and without ":" is
// taken as an address and its domain part is tested; any other text whole.
bool IsLocalDomain(const std::string& text, bool noFallback = false);
// Whether a name is acceptable as a domain name: IsValidDomainName of the
// runtime core (runtime/CommandUnitAccess.h), the one check the server has.
// Whether a domain name may become one folder name under the configuration
// or mail folder: not empty, no "/" or "\", no "..", no control characters.
// Every file road of the unit asks this before it builds a path.
bool IsDomainFolderName(const std::string& name);

// ---- alias groups --------------------------------------------------------------

// Replaces the alias groups: each group lists its primary domain's index
// first, then its alias domains' indexes. Members outside the list are
// dropped; a domain is in one group at most (the first that names it). The
// groups are dropped whenever the list is cleared or replaced, since their
// indexes then name other domains.
void SetDomainAliasGroups(const std::vector<std::vector<int32_t>>& groups);
// Builds the groups from the served domains' settings: every alias domain
// whose DomainTo names another served domain joins that domain's group.
void RebuildDomainAliasGroups();
// The group of a domain index; False when the index is in none. isPrimary
// (optional) tells whether the index heads its group.
bool AliasGroupOfIndex(int32_t index, int64_t& group, bool* isPrimary = nullptr);
bool FindDomainEntry(const std::string& name, int64_t& group, bool* isPrimary = nullptr);
// The primary domain's index of a group of two or more; False (-1) otherwise.
bool DomainAliasTarget(int64_t group, int32_t& primary);
// The primary domain of an alias domain; any other name unchanged.
std::string ResolveDomainAlias(const std::string& name);
// ResolveDomainAlias(DomainByIndex(index)), with one look at the list when
// there are no alias groups.
std::string PrimaryDomainByIndex(int32_t index);
// PrimaryDomainByIndex(index) lower-cased, written at out; gives the end of
// what was written, or nullptr (nothing written) when it is longer than room.
// Without alias groups the name goes from the list to out with no copy.
char* PrimaryDomainLoweredInto(int32_t index, char* out, size_t room);
// The alias domains of a primary domain, in group order; False (and empty)
// unless the index heads a group of two or more.
bool GetAliasDomainsOfIndex(int32_t index, std::vector<int32_t>& aliases);
bool GetAliasDomains(const std::string& name, std::vector<int32_t>& aliases);
// The domain in which the account of an address lives when the domain heads
// an alias group (the account may live in one of its alias domains); the
// domain itself otherwise.
std::string AccountRealDomain(const std::string& domain, const std::string& address);

// ---- settings and switches -------------------------------------------------------

struct TDomainSettings {
  // An address literal ("[192.0.2.7]") stands for the domain bound to that
  // address, or for the primary domain when the address is the machine's.
  bool ResolveAddressLiterals = false;
  // Every in-memory account cache is bypassed, the domain records with it.
  bool DisableAccountCaches = false;
};
TDomainSettings DomainSettings();
void SetDomainSettings(const TDomainSettings& settings);
// Lookups fall back to the rules of subdomains.dat (off by default).
void SetSubdomainLookup(bool on);
bool SubdomainLookup();
// When set, subdomains.dat is read through this cache (not owned).
void SetDomainSmallFilesCache(TSmallFilesCache* cache);
TSmallFilesCache* DomainSmallFilesCache();
// The primary domain's has-IP flag, read once after each load of the list
// (address literals then name the domain bound to the address).
bool PrimaryDomainHasIP();
// Where accounts and domains live: True for the accounts database.
bool DomainsInDatabase();

// ---- what the unit needs of code built elsewhere ------------------------------------

// The calls the domain and account code makes into later subsystems and
// later parts of this one. The defaults use what exists: the control
// service's command pipe, the small-files cache's cluster invalidation, the
// account lookup (AccountUnitLookup.h); the others report that nothing serves
// them (no cache, nothing saved, no definitions, no folder size, no name
// split). Their owners serve a subclass at start-up; tests serve recorders.
class IDomainCalls {
public:
  // A named command with one argument to the control service; True when a
  // reply came.
  virtual bool CallControlCommand(const std::string& name, const std::string& argument, std::string& reply);
  // Tells the other cluster nodes to drop their cached copy of a file.
  virtual void RemoteInvalidate(const std::string& fileName);
  // A domain's settings were saved: the API lists go, the domain's change
  // stamp moves on from oldStamp (the file date of domain.cfg before the
  // save, -1 when there was none) and the change is journaled.
  // Default: the configuration's change notification.
  virtual void DomainChanged(const std::string& domain, int32_t oldStamp);
  // The account list cache's copy of a domain's record; False when the cache
  // does not keep the domain.
  virtual bool CachedDomainConfig(const std::string& domain, TDomainConfig& config);
  // Account lookup with alias following, catch-all and postmaster rules on;
  // domain gets the domain in which the account was found.
  virtual bool FindAccount(const std::string& address, TUserSetting& account, std::string& domain);
  // The same with catch-all off, the lookup of the mailbox and address
  // rules (AccountUnitPaths.h).
  virtual bool LookupAccount(const std::string& address, TUserSetting& account, std::string& domain);
  // Saves a new account of the domain.
  virtual bool SaveNewAccount(const std::string& domain, TUserSetting& account, const std::string& author);
  // Saves the account found under the address (appended when there is none).
  virtual bool SaveAccountByAddress(const std::string& address, TUserSetting& account, const std::string& author);
  // The text of a groupware calendar definition; "" when the definitions
  // cannot be loaded.
  virtual std::string CalendarDefinition(const std::string& name);
  // The bytes of a mail folder's messages as the directory cache counts
  // them; False when unknown.
  virtual bool FolderSize(const std::string& folder, int64_t& bytes);
  // The first and last name of a person's display name (the groupware's
  // name splitter); fallback stands in for an empty name. False when it
  // could not be split.
  virtual bool SplitPersonName(const std::string& name, const std::string& fallback, std::string& first,
                               std::string& last);

protected:
  IDomainCalls() = default;
  ~IDomainCalls() = default;
};
// Serves the calls (nullptr: the defaults) and gives the ones served before
// (nullptr when those were the defaults).
// The object must live until it is replaced.
IDomainCalls* SetDomainCalls(IDomainCalls* calls);
IDomainCalls& DomainCalls();

// Creates the list, its index and the alias relation cache (nested calls
// count); the last finalisation frees them.
void InitializeDomainUnit();
void FinalizeDomainUnit();

}  // namespace gs
