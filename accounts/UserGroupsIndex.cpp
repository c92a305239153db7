#include "accounts/UserGroupsIndex.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountCacheStamps.h"
#include "accounts/AccountUnitCaches.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitListCache.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "mime/MimeUnitAddress.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

// A member file dated this close to now may be written again within the
// same date step, so its date cannot tell the two writes apart.
constexpr int64_t kSettleSeconds = 2;
constexpr const char* kTypeFilter = "U_Type = ";
constexpr const char* kLineBreak = "\r\n";

// What a member file is on disk; Known is False when it cannot be dated.
struct TFileIdentity {
  bool Known = false;
  uint64_t Device = 0, Inode = 0, Size = 0;
  int64_t Modified = 0, ModifiedNs = 0, Changed = 0, ChangedNs = 0;
  bool operator==(const TFileIdentity&) const = default;
};

TFileIdentity IdentityOf(const std::string& path) {
  TFileIdentity id;
  struct stat st {};
  if (stat(NativePath(path, true).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return id;
  id.Known = true;
  id.Device = static_cast<uint64_t>(st.st_dev);
  id.Inode = static_cast<uint64_t>(st.st_ino);
  id.Size = static_cast<uint64_t>(st.st_size);
  id.Modified = st.st_mtim.tv_sec;
  id.ModifiedNs = st.st_mtim.tv_nsec;
  id.Changed = st.st_ctim.tv_sec;
  id.ChangedNs = st.st_ctim.tv_nsec;
  return id;
}

bool Settled(const TFileIdentity& id, int64_t now) { return id.Known && id.Modified + kSettleSeconds <= now; }

enum class TGroupState : uint8_t { None, Plain, Check };

struct TIndexedGroup {
  std::string Name, Alias, Domain;
  std::string File;  // "" : no member file, never a member
  TGroupState State = TGroupState::None;
  TFileIdentity Identity;  // noted before the file was read
  bool Dirty = false;      // rewritten by ChangeGroupMember
  std::vector<std::string> Keys;  // its entries in MemberOf
};

struct TMemberEntry {
  uint32_t Group = 0;
  std::string Matched;
};

// What the walk of the groups depends on besides the member files.
struct TWalkState {
  std::vector<std::string> Domains;
  std::vector<TDomainStamp> Stamps;
  std::string Config;
  uint64_t Writes = 0;
  bool operator==(const TWalkState&) const = default;
  bool Usable() const {
    return std::all_of(Stamps.begin(), Stamps.end(), [](const TDomainStamp& s) { return s.Valid(); });
  }
};

TWalkState CurrentWalkState() {
  TWalkState state;
  state.Writes = AccountRecordWrites();
  for (int32_t i = 0, n = GetDomainCount(); i < n; ++i) {
    state.Domains.push_back(DomainByIndex(i));
    state.Stamps.push_back(ReadDomainStamp(state.Domains.back()));
  }
  state.Config = ConfigPath();
  return state;
}

// Whether the list cache keeps refreshing the domain: a walk may then have
// been served the list of before the change.
bool ListCacheRefreshing(const std::string& domain) {
  TAccountListCache* cache = ProcessAccountListCache();
  if (!cache) return false;
  TAccountListDomain* entry = cache->GetListDomain(domain, true);
  return entry && !entry->CacheIsActual();
}

class TGroupIndex {
public:
  explicit TGroupIndex(TAliasAttribute type) : Type(type) {}

  // Under the shared lock: whether the index answers for state as it is.
  bool Current(const TWalkState& state, int64_t now) const {
    if (!Built || !(state == Walk)) return false;
    return std::none_of(Groups.begin(), Groups.end(), [&](const TIndexedGroup& g) { return Outdated(g, now); });
  }

  // Under the exclusive lock: brings the index up to state.
  void Update(const TWalkState& state, int64_t now) {
    if (!Built || !(state == Walk)) {
      Build(state, now);
      return;
    }
    for (uint32_t i = 0; i < Groups.size(); ++i)
      if (Outdated(Groups[i], now)) ReadGroup(i, now);
  }

  // Under either lock: the groups the index finds for the searched address
  // (with Matched) and the must-check ones (Check set), in walk order.
  void Collect(const std::string& searchFor, std::vector<TGroupHit>& hits, std::vector<bool>& check) const {
    static const std::vector<TMemberEntry> kNone;
    const auto found = MemberOf.find(searchFor);
    const std::vector<TMemberEntry>& entries = found == MemberOf.end() ? kNone : found->second;
    auto entry = entries.begin();
    auto must = MustCheck.begin();
    while (entry != entries.end() || must != MustCheck.end()) {
      const bool takeEntry = must == MustCheck.end() || (entry != entries.end() && entry->Group < *must);
      const uint32_t at = takeEntry ? entry->Group : *must;
      const TIndexedGroup& g = Groups[at];
      hits.push_back(TGroupHit{g.Name, takeEntry ? entry->Matched : std::string(), g.Alias, g.Domain});
      check.push_back(!takeEntry);
      if (takeEntry) {
        ++entry;
      } else {
        ++must;
      }
    }
  }

  void MarkFile(const std::string& file) {
    for (TIndexedGroup& g : Groups)
      if (g.File == file) g.Dirty = true;
  }

  std::string Report() const {
    std::string text;
    for (const TIndexedGroup& g : Groups) {
      const char* state = g.State == TGroupState::Plain ? "plain" : g.State == TGroupState::Check ? "check" : "none";
      text += g.Name + ";" + state + kLineBreak;
    }
    return text;
  }

private:
  // Whether the group's member file must be read again: rewritten, or
  // dated otherwise, or too fresh to index when it was read and settled now.
  static bool Outdated(const TIndexedGroup& g, int64_t now) {
    if (g.File.empty()) return false;
    if (g.Dirty) return true;
    const TFileIdentity id = IdentityOf(g.File);
    if (!(id == g.Identity)) return true;
    return g.Identity.Known && !Settled(g.Identity, now) && Settled(id, now);
  }

  void Build(const TWalkState& state, int64_t now) {
    Groups.clear();
    MemberOf.clear();
    MustCheck.clear();
    Built = false;
    Walk = state;
    for (const std::string& domain : state.Domains) {
      TAccountEnumeration e;
      if (OpenAccountEnumeration(domain, e, kTypeFilter + std::to_string(Type), 0, false, 0, true)) {
        while (!NextAccountRecord(e)) {
          const TUserSetting& account = e.Account;
          if (account.Get(TUserSetting::Attribute) != Type) continue;
          // A list without a member file is never reported.
          if (Type == aaMailingList && account.Get(ListFields::SendAllLists) != alListFile) continue;
          TIndexedGroup g;
          g.Alias = account.Get(TUserSetting::Alias);
          g.Name = CutAtSemicolon(g.Alias) + "@" + domain;
          g.Domain = domain;
          Groups.push_back(std::move(g));
        }
      }
      CloseAccountEnumeration(e);
    }
    for (uint32_t i = 0; i < Groups.size(); ++i) {
      TIndexedGroup& g = Groups[i];
      // The member file as a search finds it: through a lookup of the name.
      TUserSetting account;
      g.File = GetGroupMemberFile(g.Name, account, false);
      ReadGroup(i, now);
    }
    Built = true;
    // A change during the build, or a list the cache was still refreshing,
    // leaves this build for one answer only.
    bool stale = !(CurrentWalkState() == state);
    for (const std::string& domain : state.Domains) stale = stale || ListCacheRefreshing(domain);
    if (stale) Walk.Stamps.assign(Walk.Stamps.size(), TDomainStamp());
  }

  void ReadGroup(uint32_t at, int64_t now) {
    TIndexedGroup& g = Groups[at];
    for (const std::string& key : g.Keys) {
      const auto found = MemberOf.find(key);
      if (found == MemberOf.end()) continue;
      std::erase_if(found->second, [&](const TMemberEntry& e) { return e.Group == at; });
      if (found->second.empty()) MemberOf.erase(found);
    }
    g.Keys.clear();
    MustCheck.erase(at);
    g.Dirty = false;
    g.State = TGroupState::None;
    if (g.File.empty()) return;
    g.State = TGroupState::Check;
    MustCheck.insert(at);
    // Dated before it is read: a write in between moves the date again.
    g.Identity = IdentityOf(g.File);
    if (!Settled(g.Identity, now)) return;
    std::vector<std::pair<std::string, std::string>> members;
    std::unordered_set<std::string> seen;
    try {
      for (const std::string& line : MemberFileLines(g.File)) {
        const std::string item = MemberLineItem(line);
        if (IsGroupReference(item)) return;  // nested groups and domains: searched each time
        std::string key = LowerCaseAscii(item);
        // A search stops at the first line naming the address.
        if (seen.insert(key).second) members.emplace_back(std::move(key), MemberLineField(line, 1));
      }
    } catch (const std::exception& e) {
      WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
      return;
    }
    g.State = TGroupState::Plain;
    MustCheck.erase(at);
    for (auto& [key, matched] : members) {
      std::vector<TMemberEntry>& list = MemberOf[key];
      const auto place =
          std::lower_bound(list.begin(), list.end(), at, [](const TMemberEntry& e, uint32_t n) { return e.Group < n; });
      list.insert(place, TMemberEntry{at, std::move(matched)});
      g.Keys.push_back(std::move(key));
    }
  }

  const TAliasAttribute Type;
  bool Built = false;
  TWalkState Walk;
  std::vector<TIndexedGroup> Groups;  // walk order
  std::unordered_map<std::string, std::vector<TMemberEntry>> MemberOf;  // entries in group order
  std::set<uint32_t> MustCheck;
};

struct TGroupIndexes {
  std::shared_mutex Lock;
  TGroupIndex Groups{aaGroup};
  TGroupIndex Lists{aaMailingList};
  TGroupIndex& Of(TAliasAttribute type) { return type == aaMailingList ? Lists : Groups; }
};

TGroupIndexes& Indexes() {
  static TGroupIndexes indexes;
  return indexes;
}

}  // namespace

bool IndexedMemberOfGroups(const std::string& address, TAliasAttribute type, bool useVisited,
                           std::vector<TGroupHit>& hits) {
  hits.clear();
  if (!AccountListCache() || DomainSettings().DisableAccountCaches || GroupFilesThroughCache()) return false;
  // The address as IsGroupMember searches it; a wildcard one matches
  // members by pattern, which no index answers.
  const std::string searchFor = AddressInAccountDomain(LowerCaseAscii(ExtractAddress(address, true)));
  if (searchFor.empty() || searchFor.find('*') != std::string::npos) return false;
  const TWalkState state = CurrentWalkState();
  if (!state.Usable()) return false;

  TGroupIndexes& indexes = Indexes();
  TGroupIndex& index = indexes.Of(type);
  std::vector<bool> check;
  try {
    const int64_t now = std::time(nullptr);
    bool collected = false;
    {
      std::shared_lock read(indexes.Lock);
      if ((collected = index.Current(state, now))) index.Collect(searchFor, hits, check);
    }
    if (!collected) {
      std::unique_lock write(indexes.Lock);
      index.Update(state, now);
      index.Collect(searchFor, hits, check);
    }
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
    hits.clear();
    return false;
  }
  // The must-check groups, searched the old way outside the lock.
  size_t kept = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (check[i] && !IsGroupMember(address, hits[i].Group, useVisited, &hits[i].Matched)) continue;
    if (kept != i) hits[kept] = std::move(hits[i]);
    ++kept;
  }
  hits.resize(kept);
  return true;
}

void GroupMemberFileChanged(const std::string& file) {
  TGroupIndexes& indexes = Indexes();
  std::unique_lock write(indexes.Lock);
  indexes.Groups.MarkFile(file);
  indexes.Lists.MarkFile(file);
}

std::string GroupIndexReport(TAliasAttribute type) {
  TGroupIndexes& indexes = Indexes();
  std::shared_lock read(indexes.Lock);
  return indexes.Of(type).Report();
}

}  // namespace gs
