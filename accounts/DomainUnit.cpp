#include "accounts/DomainUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountNameCase.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitFiles.h"
#include "accounts/DomainUnitIndex.h"
#include "config/AccountNotification.h"
#include "crypto/PatternUnit.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitLookup.h"
#include "db/StructureUnit.h"
#include "mime/MimeUnitAddress.h"
#include "net/DNSQueryUnit.h"
#include "net/ServiceCommand.h"
#include "platform/PathLayer.h"
#include "platform/PrivateFile.h"
#include "platform/ProcessBarrier.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

constexpr int kIndexThreadLock = kDomainIndexThreadLock;
constexpr int kListThreadLock = 0;

struct TDomainList {
  // Readers of Entries, Capacity and the alias tables share it; every
  // writer holds it alone (inside thread locks 7 and 0 where they are taken).
  std::shared_mutex Guard;
  std::unique_ptr<TDomainEntry[]> Entries;
  int32_t Capacity = 0;
  std::atomic<int32_t> Count{0};
  // Under thread lock 7.
  TDomainNameIndex Index;
  std::vector<int64_t> AliasGroupOf;
  std::vector<std::vector<int32_t>> AliasGroups;
};

int gInitCount = 0;
TDomainList* gList = nullptr;
// Moved by every change of the name index (under thread lock 7) and by the
// list's making and freeing, so that a remembered index of a name
// (TDomainIndexMemo) holds only while the names stay as they were. Starts
// at 1: a memo never written (0) never matches.
constinit std::atomic<uint32_t> gIndexGeneration{1};

void IndexChanged() { gIndexGeneration.fetch_add(1, std::memory_order_acq_rel); }
TDomainAliasRelationCache* gRelations = nullptr;

constinit std::atomic<bool> gResolveAddressLiterals{false};
constinit std::atomic<bool> gDisableAccountCaches{false};
constinit std::atomic<bool> gSubdomainLookup{false};
constinit std::atomic<TSmallFilesCache*> gSmallFilesCache{nullptr};

class TDefaultDomainCalls final : public IDomainCalls {};
constinit TDefaultDomainCalls gDefaultCalls;
constinit std::atomic<IDomainCalls*> gCalls{nullptr};
// The primary domain's has-IP flag as first read after the list was loaded:
// -1 not read yet.
constinit std::atomic<int> gPrimaryHasIP{-1};

// Lookups in the name index run without thread lock 7, which every lookup
// of a served domain would otherwise enter. A reading thread marks a slot of
// its own while it is inside the index; a writer, holding lock 7, raises
// gIndexWriters and then waits until no slot is marked before it changes the
// index. A reader that finds a writer raised looks up under lock 7 instead,
// so it waits for the change as before. Both sides write their mark before
// they read the other's, so at least one of them sees the other: the reader
// orders its two steps with a fence, or, where the process-wide barrier is
// enabled, leaves that to the writer's HeavyBarrier, as changes are rare.
struct alignas(64) TReaderSlot {
  std::atomic<uint32_t> Reading{0};
  std::atomic<bool> Taken{false};
  TReaderSlot* Next = nullptr;  // fixed once the slot is in the list
};

// Every slot ever made; a slot outlives its thread and is taken again by a
// later one, so the list grows only to the most threads that ever read at once.
constinit std::atomic<TReaderSlot*> gReaderSlots{nullptr};
constinit std::atomic<int32_t> gIndexWriters{0};
// Readers leave the fence to the writers' HeavyBarrier. Set once, before
// the unit serves, and never cleared: a reader that still sees it clear
// takes the fence, which is right either way.
constinit std::atomic<bool> gLightReaders{false};

// The slot of this thread; null before its first lookup and after its end.
thread_local TReaderSlot* tReaderSlot = nullptr;
thread_local bool tReaderEnded = false;

// Gives the thread's slot back at its end.
struct TReaderSlotRelease {
  ~TReaderSlotRelease() {
    tReaderEnded = true;
    if (tReaderSlot) tReaderSlot->Taken.store(false, std::memory_order_release);
    tReaderSlot = nullptr;
  }
};

TReaderSlot* ClaimReaderSlot() {
  // A thread that is ending reads under the lock: it has no slot to give back.
  if (tReaderEnded) return nullptr;
  TReaderSlot* slot = gReaderSlots.load(std::memory_order_acquire);
  for (; slot; slot = slot->Next) {
    bool taken = false;
    if (slot->Taken.compare_exchange_strong(taken, true, std::memory_order_acquire)) break;
  }
  if (!slot) {
    slot = new TReaderSlot;
    slot->Taken.store(true, std::memory_order_relaxed);
    slot->Next = gReaderSlots.load(std::memory_order_relaxed);
    while (!gReaderSlots.compare_exchange_weak(slot->Next, slot, std::memory_order_seq_cst)) {
    }
  }
  thread_local TReaderSlotRelease release;
  tReaderSlot = slot;
  return slot;
}

// Held by every change of the name index, inside thread lock 7: on return
// no reader is inside the index, and none enters it until the end.
class TIndexChange {
public:
  TIndexChange() {
    gIndexWriters.fetch_add(1, std::memory_order_seq_cst);
    TReaderSlot* const first = gReaderSlots.load(std::memory_order_seq_cst);
    // Without a slot no thread has read yet; the first to come adds its slot
    // with a full fence and then sees the raised count.
    if (first && gLightReaders.load(std::memory_order_relaxed)) HeavyBarrier();
    for (TReaderSlot* slot = first; slot; slot = slot->Next) {
      while (slot->Reading.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }
  ~TIndexChange() { gIndexWriters.fetch_sub(1, std::memory_order_release); }
  TIndexChange(const TIndexChange&) = delete;
  TIndexChange& operator=(const TIndexChange&) = delete;
};

// Index + 1 in the index, or 0; the caller holds nothing.
int32_t IndexLookup(std::string_view name) {
  if (!gList || name.empty()) return 0;
  // With lock diagnostics on, reads enter the lock as before, so that its
  // timing and reports stay what they were.
  if (!detail::ThreadLockTimed(kIndexThreadLock)) {
    TReaderSlot* slot = tReaderSlot;
    if (!slot) slot = ClaimReaderSlot();
    if (slot) {
      if (gLightReaders.load(std::memory_order_relaxed)) {
        slot->Reading.store(1, std::memory_order_relaxed);
        LightBarrier();
      } else {
        slot->Reading.store(1, std::memory_order_seq_cst);
      }
      if (gIndexWriters.load(std::memory_order_seq_cst) == 0) {
        const int32_t found = gList->Index.Find(name);
        slot->Reading.store(0, std::memory_order_release);
        return found;
      }
      slot->Reading.store(0, std::memory_order_release);
    }
  }
  TThreadLockGuard lock(kIndexThreadLock, "");
  return gList->Index.Find(name);
}

// The fallbacks of a name the index does not hold.
int32_t FallbackDomainIndex(std::string_view text) {
  int32_t result = -1;
  std::string name(text);
  try {
    if (gResolveAddressLiterals.load(std::memory_order_relaxed) && name.find('[') != std::string::npos)
      result = ResolveAddressLiteralDomain(name);
    if (result < 0 && gSubdomainLookup.load(std::memory_order_relaxed)) result = ResolveSubdomain(name);
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 0, 0);
    result = -1;
  }
  return result;
}

// The lookup of GetDomainIndex. The index is asked with the name as it is;
// the fallbacks, which may rewrite the name, work on a copy.
int32_t FindDomainIndex(std::string_view text, bool noFallback) {
  if (!gList || text.empty()) return -1;
  const int32_t result = IndexLookup(text) - 1;
  if (noFallback || result >= 0) return result;
  return FallbackDomainIndex(text);
}

// Whether the fallbacks could find a name the index does not know.
bool FallbacksActive(std::string_view name) {
  return gSubdomainLookup.load(std::memory_order_relaxed) ||
         (gResolveAddressLiterals.load(std::memory_order_relaxed) && name.find('[') != std::string_view::npos);
}

// Drops the alias groups and the cached flag of the primary domain; the
// caller holds the guard alone.
void ResetDerivedState(TDomainList& list) {
  list.AliasGroupOf.clear();
  list.AliasGroups.clear();
  gPrimaryHasIP = -1;
}

// Replaces the list by the entries (the database loader's hook), under the
// locks every writer takes.
void InstallDomainList(const std::vector<TDomainEntry>& entries) {
  TThreadLockGuard index(kIndexThreadLock, "DomainUnit_Install");
  TThreadLockGuard list(kListThreadLock, "DomainUnit_Install");
  if (!gList) return;
  auto fresh = std::make_unique<TDomainEntry[]>(entries.size());
  TDomainNameIndex names;
  int32_t count = 0;
  for (const TDomainEntry& entry : entries) {
    const std::string name = LowerCaseAscii(DomainEntryName(entry));
    if (name.empty()) continue;
    fresh[count] = MakeDomainEntry(name, DomainEntryHasIP(entry));
    names.Put(name, ++count);
  }
  std::unique_lock guard(gList->Guard);
  gList->Entries = std::move(fresh);
  gList->Capacity = static_cast<int32_t>(entries.size());
  gList->Count = count;
  {
    TIndexChange change;
    gList->Index = std::move(names);
  }
  IndexChanged();
  ResetDerivedState(*gList);
}

}  // namespace

// ---- the list ----------------------------------------------------------------

bool LoadDomainListFile(const std::string& fileName) {
  std::string bytes;
  if (!ReadSmallFile(NativePath(fileName, true), bytes, kMaxDomainsFileSize)) return false;
  std::vector<TDomainEntry> entries(bytes.size() / kDomainEntrySize);
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(entries[i].data(), &bytes[i * kDomainEntrySize], kDomainEntrySize);
  InstallDomainList(entries);
  RebuildDomainAliasGroups();
  return true;
}

bool AddDomain(const std::string& name, int32_t extra) {
  const std::string lower = LowerCaseAscii(name);
  if (lower.size() > kDomainNameMax) return false;
  TThreadLockGuard index(kIndexThreadLock, "DomainUnit_907");
  TThreadLockGuard grow(kListThreadLock, "DomainUnit_909");
  if (!gList) return false;
  try {
    std::unique_lock guard(gList->Guard);
    const int32_t count = gList->Count;
    if (count >= gList->Capacity || extra > 1) {
      // Never below what is used, and room for the name that comes.
      int64_t capacity = static_cast<int64_t>(extra) + count;
      capacity = std::max<int64_t>(capacity, count + (lower.empty() ? 0 : 1));
      capacity = std::min<int64_t>(capacity, INT32_MAX);
      auto fresh = std::make_unique<TDomainEntry[]>(static_cast<size_t>(capacity));
      std::copy(gList->Entries.get(), gList->Entries.get() + count, fresh.get());
      gList->Entries = std::move(fresh);
      gList->Capacity = static_cast<int32_t>(capacity);
    }
    if (!lower.empty() && count < gList->Capacity) {
      gList->Entries[count] = MakeDomainEntry(lower, false);
      {
        TIndexChange change;
        gList->Index.Put(lower, count + 1);
      }
      IndexChanged();
      gList->Count = count + 1;
    }
  } catch (const std::exception&) {
    // No room to be had: the list stays as it was.
  }
  return true;
}

bool SetDomainName(int32_t index, const std::string& name, bool keepIndex) {
  const std::string lower = LowerCaseAscii(name);
  if (lower.size() > kDomainNameMax) return false;
  TThreadLockGuard lock(kIndexThreadLock, "DomainUnit_883");
  if (!gList) return false;
  std::unique_lock guard(gList->Guard);
  if (index < 0 || index >= gList->Capacity) return false;
  TDomainEntry& entry = gList->Entries[index];
  {
    TIndexChange change;
    if (!keepIndex) gList->Index.Remove(DomainEntryName(entry), index + 1);
    entry = MakeDomainEntry(lower, DomainEntryHasIP(entry));
    gList->Index.Put(lower, index + 1);
  }
  IndexChanged();
  return true;
}

void SetDomainHasIP(int32_t index, bool flag) {
  if (!gList) return;
  std::unique_lock guard(gList->Guard);
  if (index >= 0 && index < gList->Capacity) gList->Entries[index][kDomainEntryFlagByte] = flag ? 1 : 0;
}

bool DomainHasIP(int32_t index) {
  if (!gList) return false;
  std::shared_lock guard(gList->Guard);
  return index >= 0 && index < gList->Capacity && DomainEntryHasIP(gList->Entries[index]);
}

namespace {

// The name at index, empty outside the list; the caller holds the guard.
std::string NameAtLocked(int32_t index) {
  if (index < 0 || index >= gList->Capacity) return {};
  return DomainEntryName(gList->Entries[index]);
}

}  // namespace

std::string DomainByIndex(int32_t index) {
  if (!gList) return {};
  std::shared_lock guard(gList->Guard);
  return NameAtLocked(index);
}

int32_t GetDomainCount() { return gList ? gList->Count.load() : 0; }

int32_t DomainListCapacity() {
  if (!gList) return 0;
  std::shared_lock guard(gList->Guard);
  return gList->Capacity;
}

void ClearDomainList() {
  TThreadLockGuard index(kIndexThreadLock, "DomainUnit_176");
  TThreadLockGuard list(kListThreadLock, "DomainUnit_176");
  if (!gList) return;
  std::unique_lock guard(gList->Guard);
  gList->Entries.reset();
  gList->Capacity = 0;
  gList->Count = 0;
  {
    TIndexChange change;
    gList->Index.Clear();
  }
  IndexChanged();
  ResetDerivedState(*gList);
}

std::vector<TDomainEntry> DomainListEntries() {
  if (!gList) return {};
  std::shared_lock guard(gList->Guard);
  const int32_t count = std::min(gList->Count.load(), gList->Capacity);
  return std::vector<TDomainEntry>(gList->Entries.get(), gList->Entries.get() + count);
}

// ---- lookups -----------------------------------------------------------------

int32_t GetDomainIndex(const std::string& name, bool noFallback) { return FindDomainIndex(name, noFallback); }

int32_t GetDomainIndex(const std::string& name, TDomainIndexMemo& memo) {
  // The generation is read before the lookup: a change in between leaves a
  // memo of the older generation, which no later call takes.
  const uint32_t generation = gIndexGeneration.load(std::memory_order_acquire);
  const uint64_t kept = memo.Value.load(std::memory_order_acquire);
  if (static_cast<uint32_t>(kept >> 32) == generation && static_cast<uint32_t>(kept) != 0)
    return static_cast<int32_t>(static_cast<uint32_t>(kept)) - 1;
  if (!gList || name.empty()) return -1;
  const int32_t found = IndexLookup(name);
  if (found <= 0) return FallbackDomainIndex(name);
  memo.Value.store(uint64_t{generation} << 32 | static_cast<uint32_t>(found), std::memory_order_release);
  return found - 1;
}

int32_t DomainIndexOrDefault(const std::string& name, bool notFoundIsMinusOne, bool noFallback) {
  const int32_t index = GetDomainIndex(LowerCaseAscii(name), noFallback);
  return index >= 0 ? index : (notFoundIsMinusOne ? -1 : 0);
}

bool IsLocalDomain(const std::string& text, bool noFallback) {
  std::string_view name = text;
  std::string domain;
  if (text.find('@') != std::string::npos && text.find(':') == std::string::npos) {
    domain = GetAddressDomain(text);
    name = domain;
  }
  // The index ignores case; only a fallback needs the lower-cased text.
  if (IndexLookup(name) > 0) return true;
  if (noFallback || !FallbacksActive(name)) return false;
  return FindDomainIndex(LowerCaseAscii(std::string(name)), false) >= 0;
}

bool IsDomainFolderName(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return c == '/' || c == '\\' || b < 0x20 || b == 0x7f;
  });
}

// ---- alias groups --------------------------------------------------------------

void SetDomainAliasGroups(const std::vector<std::vector<int32_t>>& groups) {
  if (!gList) return;
  std::unique_lock guard(gList->Guard);
  const int32_t count = gList->Count;
  std::vector<int64_t> groupOf(static_cast<size_t>(count), -1);
  std::vector<std::vector<int32_t>> kept;
  for (const std::vector<int32_t>& group : groups) {
    std::vector<int32_t> members;
    for (int32_t index : group) {
      if (index < 0 || index >= count || groupOf[index] != -1) continue;
      groupOf[index] = static_cast<int64_t>(kept.size());
      members.push_back(index);
    }
    if (!members.empty()) kept.push_back(std::move(members));
  }
  gList->AliasGroupOf = std::move(groupOf);
  gList->AliasGroups = std::move(kept);
}

void RebuildDomainAliasGroups() {
  const int32_t count = GetDomainCount();
  // Primary index -> its alias domains, in list order.
  std::vector<std::vector<int32_t>> aliasesOf(static_cast<size_t>(std::max(count, 0)));
  TDomainConfig config;
  for (int32_t i = 0; i < count; ++i) {
    if (!LoadDomainConfigByIndex(config, i) || config.Get(TDomainConfig::DomainType) != dtAlias) continue;
    const int32_t target = GetDomainIndex(LowerCaseAscii(TrimSpaces(DomainConfigDomainTo(config))), true);
    if (target >= 0 && target < count && target != i) aliasesOf[target].push_back(i);
  }
  std::vector<std::vector<int32_t>> groups;
  for (int32_t primary = 0; primary < count; ++primary) {
    if (aliasesOf[primary].empty()) continue;
    std::vector<int32_t> group{primary};
    group.insert(group.end(), aliasesOf[primary].begin(), aliasesOf[primary].end());
    groups.push_back(std::move(group));
  }
  SetDomainAliasGroups(groups);
}

bool AliasGroupOfIndex(int32_t index, int64_t& group, bool* isPrimary) {
  group = -1;
  if (isPrimary) *isPrimary = false;
  if (!gList || index < 0) return false;
  std::shared_lock guard(gList->Guard);
  if (static_cast<size_t>(index) >= gList->AliasGroupOf.size() || gList->AliasGroupOf[index] < 0) return false;
  group = gList->AliasGroupOf[index];
  if (isPrimary) {
    const auto& members = gList->AliasGroups[static_cast<size_t>(group)];
    *isPrimary = !members.empty() && members[0] == index;
  }
  return true;
}

namespace {

bool HasAliasGroups() {
  if (!gList) return false;
  std::shared_lock guard(gList->Guard);
  return !gList->AliasGroups.empty();
}

}  // namespace

bool FindDomainEntry(const std::string& name, int64_t& group, bool* isPrimary) {
  return AliasGroupOfIndex(GetDomainIndex(name, false), group, isPrimary);
}

bool DomainAliasTarget(int64_t group, int32_t& primary) {
  primary = -1;
  if (!gList || group < 0) return false;
  std::shared_lock guard(gList->Guard);
  if (static_cast<uint64_t>(group) >= gList->AliasGroups.size()) return false;
  const auto& members = gList->AliasGroups[static_cast<size_t>(group)];
  if (members.size() < 2) return false;
  primary = members[0];
  return true;
}

std::string ResolveDomainAlias(const std::string& name) {
  // Without alias groups every domain stands for itself (each address of an
  // access-time line or a policy log asks): no lookup of the name.
  if (!HasAliasGroups()) return name;
  int64_t group = -1;
  bool isPrimary = false;
  int32_t primary = -1;
  if (FindDomainEntry(name, group, &isPrimary) && !isPrimary && DomainAliasTarget(group, primary))
    return DomainByIndex(primary);
  return name;
}

std::string PrimaryDomainByIndex(int32_t index) {
  if (!gList) return {};
  {
    std::shared_lock guard(gList->Guard);
    if (gList->AliasGroups.empty()) return NameAtLocked(index);
  }
  return ResolveDomainAlias(DomainByIndex(index));
}

char* PrimaryDomainLoweredInto(int32_t index, char* out, size_t room) {
  const auto write = [&](std::string_view name) { return name.size() > room ? nullptr : LowerAsciiInto(name, out); };
  if (gList) {
    std::shared_lock guard(gList->Guard);
    if (gList->AliasGroups.empty()) {
      if (index < 0 || index >= gList->Capacity) return out;
      return write(DomainEntryView(gList->Entries[index]));
    }
  }
  return write(PrimaryDomainByIndex(index));
}

bool GetAliasDomainsOfIndex(int32_t index, std::vector<int32_t>& aliases) {
  aliases.clear();
  int64_t group = -1;
  bool isPrimary = false;
  if (!AliasGroupOfIndex(index, group, &isPrimary) || !isPrimary) return false;
  std::shared_lock guard(gList->Guard);
  if (static_cast<uint64_t>(group) >= gList->AliasGroups.size()) return false;
  const auto& members = gList->AliasGroups[static_cast<size_t>(group)];
  if (members.size() < 2) return false;
  aliases.assign(members.begin() + 1, members.end());
  return true;
}

bool GetAliasDomains(const std::string& name, std::vector<int32_t>& aliases) {
  return GetAliasDomainsOfIndex(GetDomainIndex(name, false), aliases);
}

std::string AccountRealDomain(const std::string& domain, const std::string& address) {
  int64_t group = -1;
  bool isPrimary = false;
  if (!FindDomainEntry(domain, group, &isPrimary) || !isPrimary) return domain;
  TUserSetting account;
  std::string holder;
  if (DomainCalls().FindAccount(address, account, holder) && !holder.empty()) return holder;
  return domain;
}

// ---- settings and switches -------------------------------------------------------

TDomainSettings DomainSettings() {
  TDomainSettings s;
  s.ResolveAddressLiterals = gResolveAddressLiterals.load();
  s.DisableAccountCaches = gDisableAccountCaches.load();
  return s;
}

void SetDomainSettings(const TDomainSettings& settings) {
  gResolveAddressLiterals = settings.ResolveAddressLiterals;
  gDisableAccountCaches = settings.DisableAccountCaches;
}

void SetSubdomainLookup(bool on) { gSubdomainLookup = on; }
bool SubdomainLookup() { return gSubdomainLookup.load(); }
void SetDomainSmallFilesCache(TSmallFilesCache* cache) { gSmallFilesCache = cache; }
TSmallFilesCache* DomainSmallFilesCache() { return gSmallFilesCache.load(); }

bool PrimaryDomainHasIP() {
  int known = gPrimaryHasIP.load();
  if (known < 0) {
    known = DomainHasIP(0) ? 1 : 0;
    // Only a list that holds its primary domain fixes the answer.
    if (GetDomainCount() > 0) gPrimaryHasIP = known;
  }
  return known == 1;
}

bool DomainsInDatabase() { return ServerSettings().Backup.AccountStorage == kAccountStorageDatabase; }

// ---- outside calls -------------------------------------------------------------

bool IDomainCalls::CallControlCommand(const std::string& name, const std::string& argument, std::string& reply) {
  TServiceCommandArgs args;
  args.A[0] = name;
  args.A[1] = argument;
  return gs::CallControlCommand(reply, args, 0, nullptr, false);
}

void IDomainCalls::RemoteInvalidate(const std::string& fileName) { TSmallFilesCache::RemoteInvalidate(fileName); }
void IDomainCalls::DomainChanged(const std::string& domain, int32_t oldStamp) {
  TAccountNotification::DomainChanged(domain, oldStamp);
}
bool IDomainCalls::CachedDomainConfig(const std::string& domain, TDomainConfig& config) {
  IAccountListCache* cache = AccountListCache();
  return cache && cache->CachedDomainConfig(domain, config);
}
bool IDomainCalls::FindAccount(const std::string& address, TUserSetting& account, std::string& domain) {
  return GetAccountSetting(address, account, true, &domain, true, true);
}
bool IDomainCalls::LookupAccount(const std::string& address, TUserSetting& account, std::string& domain) {
  return GetAccountSetting(address, account, true, &domain, false, true);
}
bool IDomainCalls::SaveNewAccount(const std::string& domain, TUserSetting& account, const std::string& author) {
  int32_t number = -1;
  return gs::SaveAccount(domain, account, number, author);
}
bool IDomainCalls::SaveAccountByAddress(const std::string& address, TUserSetting& account,
                                        const std::string& author) {
  return gs::SaveAccountByAddress(address, account, author);
}
std::string IDomainCalls::CalendarDefinition(const std::string&) { return {}; }
bool IDomainCalls::FolderSize(const std::string&, int64_t&) { return false; }
bool IDomainCalls::SplitPersonName(const std::string&, const std::string&, std::string&, std::string&) {
  return false;
}

IDomainCalls* SetDomainCalls(IDomainCalls* calls) { return ServeSeam(gCalls, calls, "SetDomainCalls"); }

IDomainCalls& DomainCalls() {
  IDomainCalls* calls = gCalls.load();
  return calls ? *calls : gDefaultCalls;
}

// ---- unit start-up ---------------------------------------------------------------

namespace {

// What the run-time's address and access checks ask of the served domains.
class TServedDomains final : public IDomainServices {
public:
  bool IsLocalDomain(const std::string& domain) override { return gs::IsLocalDomain(domain); }
  std::string PrimaryDomain() override { return GetDomainCount() > 0 ? DomainByIndex(0) : std::string(); }
  void PrimaryUnknownUser(int32_t& action, std::string& targets) override {
    action = uutReject;
    targets.clear();
    TDomainConfig config;
    if (GetDomainCount() == 0 || !LoadDomainConfigByIndex(config, 0)) return;
    action = config.Get(TDomainConfig::UnknownUsersForward);
    targets = config.Get(TDomainConfig::UnknownUsersForwardTo);
  }
  bool MatchPatternList(const std::string& value, const std::string& group) override {
    return gs::MatchPatternList(value, group, std::string(), false, false, false, false);
  }
  std::string ResolveHostIPv4(const std::string& name) override { return gs::ResolveHostIPv4(name); }
};

constinit TServedDomains gServedDomains;

}  // namespace

TDomainAliasRelationCache* DomainAliasRelationCache() { return gRelations; }

void InitializeDomainUnit() {
  if (gInitCount++ > 0) return;
  gList = new TDomainList;
  IndexChanged();
  if (EnableProcessBarrier()) gLightReaders.store(true, std::memory_order_relaxed);
  gRelations = new TDomainAliasRelationCache;
  AccountsDBHooks().InstallDomainList = InstallDomainList;
  NoteAccountsDBHooks();
  SetDomainServices(&gServedDomains);
  SetDomainLiteralResolver(ResolveAddressLiteralDomain);
}

void FinalizeDomainUnit() {
  if (gInitCount == 0 || --gInitCount > 0) return;
  SetDomainLiteralResolver(nullptr);
  if (DomainServices() == &gServedDomains) SetDomainServices(nullptr);
  AccountsDBHooks().InstallDomainList = DefaultAccountsDBHooks().InstallDomainList;
  NoteAccountsDBHooks();
  delete gRelations;
  gRelations = nullptr;
  delete gList;
  gList = nullptr;
  IndexChanged();
}

}  // namespace gs
