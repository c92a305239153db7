/*
 * Keeps the accounts of a domain in memory, indexed by alias, wildcard mask and mailbox name, so
 * that lookups and walks can do without the storage. A lookup through the cache compares the
 * domain's stamp with the one its list was loaded under; a difference makes a refresh apply the
 * journaled changes in place or build a new handle and swap it in. Lock 12 guards the map, the
 * handles and the records, while the storage is read outside it under the Caching mark. A walk
 * counts itself into its handle and has to end, because replaced handles and deleted accounts wait
 * for the last reader.
 */
#include "accounts/AccountUnitListCache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <map>

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountNameCase.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitStore.h"
#include "crypto/PatternUnit.h"
#include "db/DBMainUnitLookup.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

// A thread may take this lock again while holding it, as the start of a walk does through Acquire,
// so it has to allow re-entry.
constexpr int kCacheLock = 12;
constexpr const char* kTagFind = "AccountUnit_4970";
constexpr const char* kTagAdd = "AccountUnit_4990";
constexpr const char* kTagRefresh = "AccountUnit_5029";
constexpr const char* kTagReplace = "AccountUnit_5090";
constexpr const char* kTagCaching = "AccountUnit_5110";
constexpr const char* kTagRelease = "AccountUnit_5143";
constexpr const char* kTagAcquire = "AccountUnit_5161";
constexpr const char* kTagChange = "AccountUnit_5174";
constexpr const char* kTagRead = "AccountUnit_5180";

constexpr const char* kReportList = "Account List:\r\n";
constexpr const char* kReportAliases = "Alias Hash:";
constexpr const char* kReportNames = "Username Hash:";
constexpr const char* kReportArrow = "->";
constexpr const char* kCrLf = "\r\n";

void LogCacheError(const std::exception& e) { WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0); }

// Accounts of a handle that walks still see.
int32_t LiveCount(const TAccountListHandle& handle) {
  int32_t n = 0;
  for (const auto& account : handle.List)
    if (!account->Deleted) ++n;
  return n;
}

// Nothing may escape from here, since a destructor calls it as well. A null handle is fine.
void FreeHandle(TAccountListHandle* handle) {
  try {
    delete handle;
  } catch (...) {
  }
}

// Lets go of a counted handle; the last reader frees a replaced one and
// sweeps out accounts deleted while it was held. Under lock 12.
void ReleaseHandle(TAccountListHandle*& handle) {
  if (!handle) return;
  TThreadLockGuard lock(kCacheLock, kTagRelease);
  // With two walks on a handle that has been replaced, the first release leaves one reader and the
  // second frees the handle.
  if (--handle->Instances <= 0) {
    handle->Instances = 0;
    if (handle->FreeObject) {
      FreeHandle(handle);
    } else if (handle->HasDeleted) {
      // The sweep waits for the last reader because a walk remembers its place as a position in
      // List; an erase during the walk would shift the accounts and make it miss one.
      auto& list = handle->List;
      list.erase(std::remove_if(list.begin(), list.end(), [](const auto& a) { return a->Deleted; }), list.end());
      handle->HasDeleted = false;
    }
  }
  // Cleared in the caller's variable, so a second release does nothing.
  handle = nullptr;
}

// Enters or takes out the alias entries of an account (under lock 12).
void EnterAliases(TAccountListHandle& handle, const std::vector<std::string>& items, TAccountListAccount* account) {
  std::vector<std::string> plain, wild;
  for (const std::string& item : items) AliasEntries(item, plain, wild);
  for (const std::string& key : plain) handle.Hash.Insert(key, account);
  // The order of entry counts: FindLocked takes the first mask that matches.
  for (const std::string& mask : wild) handle.WildList.emplace_back(mask, account);
}

void RemoveAliases(TAccountListHandle& handle, const std::vector<std::string>& items, TAccountListAccount* account) {
  std::vector<std::string> plain, wild;
  for (const std::string& item : items) AliasEntries(item, plain, wild);
  // Only this account's entries go: another account may hold the same key.
  for (const std::string& key : plain) handle.Hash.Erase(key, account);
  for (const std::string& mask : wild) {
    auto& list = handle.WildList;
    // Mask and account must both match, and one entry goes per mask, so equal masks of other
    // accounts stay.
    auto at = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == mask && e.second == account; });
    if (at != list.end()) list.erase(at);
  }
}

// Takes out every index entry of the account (under lock 12).
void ForgetAccount(TAccountListHandle& handle, const TAccountListAccount* account) {
  // Searches by account instead of by key, so it also finds entries whose key can no longer be
  // derived from the record. The name index ignores an account that is already unlinked.
  handle.Hash.EraseValue(account);
  std::erase_if(handle.WildList, [&](const auto& e) { return e.second == account; });
  handle.UserNameHash.Delete(account->Data.Get(UserFields::MailBox), const_cast<TAccountListAccount*>(account));
}

void AddToHandle(TAccountListHandle& handle, const TUserSetting& record, int32_t index) {
  auto account = std::make_unique<TAccountListAccount>();
  account->Data = record;
  account->Index = index;
  // The indexes hold plain pointers. They stay valid while List grows, because the vector moves
  // its unique_ptrs and not the accounts.
  TAccountListAccount* raw = account.get();
  handle.List.push_back(std::move(account));
  EnterAliases(handle, {record.Get(TUserSetting::Alias)}, raw);
  const std::string mailbox = record.Get(UserFields::MailBox);
  // Accounts without a mailbox stay out of the index, or they would all form one chain under the
  // empty name.
  if (!mailbox.empty()) handle.UserNameHash.Add(mailbox, raw);
}

// Asks for every memory line of an account at once. A login reads the
// account right after its name slot, and most of the account's lines are
// not in the processor's caches: asked for together, they arrive in about
// the time of one, where the copy would otherwise wait for the first line
// (which tells where the blocks are) before it asks for the rest.
void PrefetchAccount(const TAccountListAccount* account) {
  constexpr size_t kLine = 64;
  // Rounds down to the start of a line: 0x1050 becomes 0x1040, so an account that starts inside a
  // line has that line fetched too.
  const auto first = reinterpret_cast<uintptr_t>(account) & ~uintptr_t{kLine - 1};
  const auto end = reinterpret_cast<uintptr_t>(account + 1);
  for (uintptr_t line = first; line < end; line += kLine) __builtin_prefetch(reinterpret_cast<const void*>(line));
}

bool InDatabaseStorage() { return ServerSettings().Backup.AccountStorage == kAccountStorageDatabase; }

std::string SortedAddressReport(const std::map<std::string, const TAccountListAccount*>& entries) {
  std::string text;
  for (const auto& [key, account] : entries) text += key + kReportArrow + AccountPrimaryAddress(account->Data.Unpacked()) + kCrLf;
  return text;
}

}  // namespace

// ---- packed records ------------------------------------------------------------------

void TPackedUserSetting::Keep(uint64_t kept, const uint8_t* bytes) {
  // Each set bit of kept stands for one stored block, and the blocks lie packed in the order of
  // their bits.
  const size_t size = static_cast<size_t>(std::popcount(kept)) * kBlock;
  std::unique_ptr<uint8_t[]> heap;
  if (size > sizeof(Inline)) {
    heap = std::make_unique_for_overwrite<uint8_t[]>(size);
    std::memcpy(heap.get(), bytes, size);
  } else if (size != 0) {
    std::memmove(Inline, bytes, size);
  }
  // The old memory is let go only after the copy is complete, and a failed allocation throws
  // before anything has changed.
  Heap = std::move(heap);
  Kept = kept;
}

TPackedUserSetting& TPackedUserSetting::operator=(const TPackedUserSetting& other) {
  if (this != &other) Keep(other.Kept, other.Bytes());
  return *this;
}

TPackedUserSetting& TPackedUserSetting::operator=(const TUserSetting& record) {
  // Straight from the record: no copy of it (and of its password) is left
  // behind. The last block is cut short by the end of the image; it is
  // kept whole, the rest of it zeros.
  const uint8_t* image = record.Data();
  // Every block is kBlock long but perhaps the last: with blocks of 64 and an image of 200 bytes,
  // block 3 would have 8.
  const auto length = [](size_t b) { return std::min(kBlock, TUserSetting::kSize - b * kBlock); };
  uint64_t kept = 0;
  for (size_t b = 0; b < kBlocks; ++b) {
    const uint8_t* block = image + b * kBlock;
    // One byte other than zero keeps the whole block. The bits live in a 64-bit mask, so kBlocks
    // must not exceed 64.
    if (std::any_of(block, block + length(b), [](uint8_t c) { return c != 0; })) kept |= uint64_t{1} << b;
  }
  // A mask of binary 1011 keeps blocks 0, 1 and 3 and needs room for three blocks.
  const size_t size = static_cast<size_t>(std::popcount(kept)) * kBlock;
  std::unique_ptr<uint8_t[]> heap;
  if (size > sizeof(Inline)) heap = std::make_unique_for_overwrite<uint8_t[]>(size);
  uint8_t* to = heap ? heap.get() : Inline;
  for (size_t b = 0; b < kBlocks; ++b) {
    if (!(kept >> b & 1)) continue;
    std::memcpy(to, image + b * kBlock, length(b));
    // The new memory is not cleared when allocated, so the rest of a short last block has to be
    // filled here.
    std::memset(to + length(b), 0, kBlock - length(b));
    to += kBlock;
  }
  Heap = std::move(heap);
  Kept = kept;
  return *this;
}

void TPackedUserSetting::CopyTo(TUserSetting& record) const {
  // Zeros over the whole image, then each kept block in its place: one fill
  // and a copy per kept block (a handful) instead of a choice per block. The
  // last block is cut short by the end of the image.
  constexpr size_t kWhole = TUserSetting::kSize / kBlock;
  constexpr size_t kTail = TUserSetting::kSize % kBlock;
  uint8_t* to = record.Data();
  std::memset(to, 0, TUserSetting::kSize);
  const uint8_t* from = Bytes();
  // Clearing the lowest set bit each round visits the kept blocks in rising order, the order in
  // which they were packed; from moves on by one stored block each time.
  for (uint64_t kept = Kept; kept != 0; kept &= kept - 1, from += kBlock) {
    const size_t b = static_cast<size_t>(std::countr_zero(kept));
    if (kTail == 0 || b < kWhole) {
      std::memcpy(to + b * kBlock, from, kBlock);
    } else {
      // Copying the full stored block here would write past the end of the record.
      std::memcpy(to + b * kBlock, from, kTail);
    }
  }
}

// ---- alias lists -------------------------------------------------------------------

void AliasEntries(const std::string& aliases, std::vector<std::string>& plain, std::vector<std::string>& wild) {
  // Appends to both lists without clearing them, so a caller can collect several alias texts.
  // "Info;Sales" adds "info" and "sales"; the name of a pattern group is replaced by its members,
  // and those with wildcards go to wild.
  for (const std::string& item : SplitText(aliases, ';')) {
    if (item.empty()) continue;
    if (!IsPatternGroupName(item)) {
      plain.push_back(LowerCaseAscii(item));
      continue;
    }
    for (const std::string& member : SplitText(GetPatternGroupMembers(item, ';'), ';')) {
      if (!member.empty()) (HasWildcards(member) ? wild : plain).push_back(LowerCaseAscii(member));
    }
  }
}

void DiffAliasLists(const std::string& a, const std::string& b, std::vector<std::string>& removed,
                    std::vector<std::string>& added) {
  // An empty text is handled apart, so that it counts as no items and not as one empty item.
  const std::vector<std::string> left = a.empty() ? std::vector<std::string>{} : SplitText(a, ';');
  const std::vector<std::string> right = b.empty() ? std::vector<std::string>{} : SplitText(b, ';');
  // "jan;info" against "jan;sales" removes "info" and adds "sales". The comparison minds case, so
  // "Jan" against "jan" is both removed and added; the caller has to remove first, as both lead to
  // the same key.
  for (const std::string& item : left)
    if (std::find(right.begin(), right.end(), item) == right.end()) removed.push_back(item);
  for (const std::string& item : right)
    if (std::find(left.begin(), left.end(), item) == left.end()) added.push_back(item);
}

// ---- the name index ------------------------------------------------------------------

void TUserNameHash::Add(const std::string& userName, TAccountListAccount* account) {
  std::string key = LowerCaseAscii(userName);
  // SameNameKey is the name under which the account is linked now, empty when it is not linked.
  // Linking it twice under one name would close the chain into a ring, and a second name would
  // need a second NextSameName, so the old link goes first.
  if (!account->SameNameKey.empty()) {
    if (account->SameNameKey == key) return;
    Delete(account->SameNameKey, account);
  }
  TAccountListAccount* head = Hash.Find(key);
  account->NextSameName = nullptr;
  if (!head) {
    Hash.Insert(key, account);
  } else {
    while (head->NextSameName) head = head->NextSameName;
    // Appended at the end, so the indexed head stays and the chain keeps the order of entry.
    head->NextSameName = account;
  }
  account->SameNameKey = std::move(key);
}

void TUserNameHash::Delete(const std::string& userName, TAccountListAccount* account) {
  const std::string key = LowerCaseAscii(userName);
  TAccountListAccount* head = Hash.Find(key);
  if (!head) return;
  if (head == account) {
    // The erase leaves room for the name, so putting the next one in its
    // place does not grow the index.
    Hash.Erase(key);
    // The next account of the chain becomes the head; without this the others of that name could
    // no longer be found.
    if (account->NextSameName) Hash.Insert(key, account->NextSameName);
  } else {
    TAccountListAccount* before = head;
    while (before->NextSameName && before->NextSameName != account) before = before->NextSameName;
    // The account is not in this chain, so neither the chain nor the account's own link is
    // touched.
    if (!before->NextSameName) return;
    before->NextSameName = account->NextSameName;
  }
  account->NextSameName = nullptr;
  account->SameNameKey.clear();
}

void TUserNameHash::GetList(const std::string& userName, std::vector<TUserSetting>& accounts) const {
  accounts.clear();
  std::string lowered;
  // Follows the chain and copies each record, so the results stay usable after the caller gives up
  // the lock.
  for (const TAccountListAccount* account = Hash.Find(LowerCaseKey(userName, lowered)); account;
       account = account->NextSameName)
    account->Data.CopyTo(accounts.emplace_back());
}

// The first match goes straight into the caller's record, so a name with one account needs no
// vector memory. When nothing matches, first is left as it was.
bool TUserNameHash::GetList(const std::string& userName, TUserSetting& first, std::vector<TUserSetting>& more) const {
  more.clear();
  std::string lowered;
  const TAccountListAccount* account = Hash.Find(LowerCaseKey(userName, lowered));
  if (!account) return false;
  PrefetchAccount(account);
  account->Data.CopyTo(first);
  for (account = account->NextSameName; account; account = account->NextSameName)
    account->Data.CopyTo(more.emplace_back());
  return true;
}

std::string TUserNameHash::ReportStatus() const {
  // The index has no order of its own; the map sorts the names so that two reports can be
  // compared.
  std::map<std::string, const TAccountListAccount*> sorted;
  Hash.ForEach([&](std::string_view name, const TAccountListAccount* head) { sorted.emplace(std::string(name), head); });
  std::string text;
  for (const auto& [name, head] : sorted) {
    text += name + kReportArrow;
    for (const TAccountListAccount* account = head; account; account = account->NextSameName)
      text += AccountPrimaryAddress(account->Data.Unpacked());
    text += kCrLf;
  }
  return text;
}

std::string TAccountListHandle::GetTextReport() const {
  std::string text = kReportList;
  for (const auto& account : List)
    if (!account->Deleted) text += AccountPrimaryAddress(account->Data.Unpacked()) + kCrLf;
  text += std::string(kCrLf) + kReportAliases + kCrLf;
  std::map<std::string, const TAccountListAccount*> sorted;
  Hash.ForEach([&](std::string_view key, const TAccountListAccount* account) { sorted.emplace(std::string(key), account); });
  text += SortedAddressReport(sorted);
  text += std::string(kCrLf) + kReportNames + kCrLf;
  return text + UserNameHash.ReportStatus();
}

// ---- one domain ----------------------------------------------------------------------

TAccountListDomain::TAccountListDomain(std::string domain) : Domain(std::move(domain)) {
  // The empty handle has to exist before the refresh, which counts its accounts and keeps it if
  // the load fails.
  Handle = new TAccountListHandle;
  RefreshListDomain();
}

// Does not look at Instances, so no walk may still hold the handle.
TAccountListDomain::~TAccountListDomain() { FreeHandle(Handle); }

TAccountListHandle* TAccountListDomain::Acquire() {
  TThreadLockGuard lock(kCacheLock, kTagAcquire);
  // Pairs with Release. While the count is above zero, a refresh only marks the handle for freeing
  // and the pointer stays good.
  ++Handle->Instances;
  return Handle;
}

void TAccountListDomain::Release(TAccountListHandle*& handle) { ReleaseHandle(handle); }

TAccountListAccount* TAccountListDomain::GetAccount(const std::string& alias) {
  TThreadLockGuard lock(kCacheLock, kTagRead);
  return FindLocked(alias);
}

// The caller holds lock 12. An exact alias wins over any mask, so "info" is found before "inf*";
// the masks are then tried one by one.
TAccountListAccount* TAccountListDomain::FindLocked(const std::string& alias) const {
  if (TAccountListAccount* account = Handle->Hash.Find(alias)) return account;
  for (const auto& [mask, account] : Handle->WildList)
    if (WildcardMatch(alias, mask, true)) return account;
  return nullptr;
}

bool TAccountListDomain::CacheIsActual() {
  // Read before the lock is taken, so that other threads do not wait for the storage.
  const TDomainStamp current = ReadDomainStamp(Domain);
  TThreadLockGuard lock(kCacheLock, kTagRefresh);
  return !Caching && current == TimeStamp;
}

void TAccountListDomain::Invalidate() {
  TThreadLockGuard lock(kCacheLock, kTagRefresh);
  // Only the stamp is reset: the list stays in place for open walks until a refresh replaces it.
  TimeStamp = TDomainStamp();
}

void TAccountListDomain::RefreshListDomain(const TDomainStamp* known) {
  const TDomainStamp current = known ? *known : ReadDomainStamp(Domain);
  TDomainStamp old;
  int32_t count = 0;
  {
    TThreadLockGuard lock(kCacheLock, kTagRefresh);
    // Nothing to do for a domain found too large or a stamp that matches. When another thread is
    // loading, this one does not wait but goes on with the list as it stands.
    if (!IsCache || Caching || current == TimeStamp) return;
    old = TimeStamp;
    count = LiveCount(*Handle);
    // The stamp was read before the data. A change made during the load gives the domain a newer
    // stamp than this one, so the next access refreshes again.
    TimeStamp = current;
    Caching = true;
  }
  bool applied = false;
  try {
    // Changes can be applied only to a loaded list. If this fails halfway, the whole load below
    // replaces what was half changed.
    applied = Loaded && current.Valid() && ApplyAccountChanges(old, count, current);
  } catch (const std::exception& e) {
    LogCacheError(e);
  }
  if (applied) {
    TThreadLockGuard lock(kCacheLock, kTagCaching);
    Caching = false;
    return;
  }

  // The whole list. Without a stamp nothing would tell that it changed, so
  // such a domain is not kept (its walks and lookups read the storage).
  TAccountListHandle* built = nullptr;
  bool tooLarge = false;
  TDomainConfig config;
  if (current.Valid()) {
    try {
      LoadDomainConfig(Domain, config, nullptr, false);
      TAccountEnumeration e;
      if (OpenAccountEnumeration(Domain, e, std::string(), 0, false, 0, false)) {
        // Checked before any record is read, so a large domain costs no more than opening the
        // enumeration.
        if (e.Count > AccountCacheSettings().SimpleAccountCacheSize) {
          tooLarge = true;
        } else {
          auto handle = std::make_unique<TAccountListHandle>();
          // NextAccountRecord returns true at the end, not at a record.
          while (!NextAccountRecord(e))
            AddToHandle(*handle, e.Account, e.FromDatabase ? e.Search.RecordIndex : e.Position);
          built = handle.release();
        }
      }
      CloseAccountEnumeration(e);
    } catch (const std::exception& e) {
      LogCacheError(e);
      FreeHandle(built);
      built = nullptr;
      // Otherwise a passing failure would switch the cache off for the domain, as a size above the
      // limit does.
      tooLarge = false;
    }
  }
  TThreadLockGuard lock(kCacheLock, kTagReplace);
  // A built list is swapped in. A domain that is too large or has no stamp gets an empty handle
  // with Loaded false, which sends its readers to the storage. What is left is a failed load.
  if (built || tooLarge || !current.Valid()) {
    // The old handle goes now, or with its last reader.
    TAccountListHandle* previous = Handle;
    Handle = built ? built : new TAccountListHandle;
    if (previous->Instances < 1) {
      FreeHandle(previous);
    } else {
      previous->FreeObject = true;
    }
    Loaded = built != nullptr;
    if (built) Data = config;
    // Lasting: later refreshes return at their first test, so the domain is not counted anew each
    // time.
    if (tooLarge) IsCache = false;
  } else {
    // A failed load keeps the old list and stamp; the next access tries again.
    TimeStamp = old;
  }
  // Cleared under the same hold as the swap, so no thread sees the new list while it is still
  // marked as loading.
  Caching = false;
}

// False asks the caller for a whole load and may come after some changes were already applied.
// True means the list now matches newStamp.
bool TAccountListDomain::ApplyAccountChanges(const TDomainStamp& oldStamp, int32_t accountCount,
                                             const TDomainStamp& newStamp) {
  // The journal is read between two dates, so without an old date or with equal ones it cannot
  // explain the difference.
  if (!oldStamp.Valid() || oldStamp.Date == newStamp.Date) return false;
  if (AccountCacheSettings().AccountJournalOff || !InDatabaseStorage()) return false;
  std::vector<TAccountChangeInfo> changes;
  bool configChanged = false, dangerous = false;
  if (!GetDomainChanges(Domain, oldStamp.Date, newStamp.Date, changes, configChanged, dangerous)) return false;
  // A new stamp with neither account nor domain changes behind it has a cause the journal does not
  // tell.
  if (dangerous || (!configChanged && changes.empty())) return false;
  // With 100 accounts, 33 changes are applied and 34 lead to a whole load; with fewer than three
  // accounts, a single change does.
  if (static_cast<int64_t>(changes.size()) > accountCount / 3) return false;

  TDomainConfig config;
  if (LoadDomainConfig(Domain, config, nullptr, false)) {
    TThreadLockGuard lock(kCacheLock, kTagChange);
    Data = config;
  }
  const int32_t domainNumber = GetDomainIndex(Domain) + 1;
  for (const TAccountChangeInfo& change : changes) {
    const TAccountChangeType type = change.ChangeType;
    if (type != accPropertyChanged && type != accAliasChanged && type != accAdded && type != AccDeleted) return false;
    // The first alias identifies the account in the index, where keys are in lower case.
    const std::string key = LowerCaseAscii(CutAtSemicolon(change.Alias));
    TUserSetting record;
    int32_t id = -1;
    if (type != AccDeleted) {
      const std::string address = CutAtSemicolon(change.Alias) + "@" + Domain;
      // Read before the lock is taken, so lookups go on meanwhile. A record that cannot be read
      // leads to a whole load.
      if (!InAccountsDatabase([&] { return DBGetAccountSetting(address, record, id); })) return false;
      record.Set(TUserSetting::TrueDomainIndex, domainNumber);
    }

    TThreadLockGuard lock(kCacheLock, kTagChange);
    TAccountListHandle& handle = *Handle;
    TAccountListAccount* account = handle.Hash.Find(key);
    TUserSetting old;
    // Copied before the record is overwritten: the old mailbox and aliases tell which index
    // entries have to go.
    if (account) account->Data.CopyTo(old);
    if (type == accAdded && !account) {
      auto created = std::make_unique<TAccountListAccount>();
      created->Index = id;
      account = created.get();
      handle.List.push_back(std::move(created));
      handle.Hash.Insert(key, account);
    }
    // A change or deletion of an account the list does not hold has nothing to act on.
    if (!account) continue;
    if (type != AccDeleted) account->Data = record;

    const std::string oldMailbox = type == accAdded ? std::string() : old.Get(UserFields::MailBox);
    const std::string newMailbox = type == AccDeleted ? std::string() : record.Get(UserFields::MailBox);
    // A mailbox renamed from "jan" to "jnovak" leaves the first chain and joins the second; an
    // unchanged one keeps its place.
    if (type == accAdded || type == AccDeleted || oldMailbox != newMailbox) {
      if (type != accAdded && !oldMailbox.empty()) handle.UserNameHash.Delete(oldMailbox, account);
      if (type != AccDeleted && !newMailbox.empty()) handle.UserNameHash.Add(newMailbox, account);
    }

    if (type == accPropertyChanged) continue;
    std::vector<std::string> removed, added;
    // An empty text stands for the missing side, so an added account enters all its aliases and a
    // deleted one gives up all of them.
    DiffAliasLists(type == accAdded ? std::string() : old.Get(TUserSetting::Alias),
                   type == AccDeleted ? std::string() : record.Get(TUserSetting::Alias), removed, added);
    RemoveAliases(handle, removed, account);
    EnterAliases(handle, added, account);
    if (type == AccDeleted) {
      // Out of every index now (also entries of group members that have
      // changed since); out of the list once no walk can reach it.
      ForgetAccount(handle, account);
      // With a reader on the handle the account is only marked, because an erase would shift the
      // positions walks count by; ReleaseHandle sweeps it out later.
      if (handle.Instances > 0) {
        account->Deleted = true;
        handle.HasDeleted = true;
      } else {
        // Erasing frees the account, so it has to come after ForgetAccount: the indexes hold plain
        // pointers to it.
        auto& list = handle.List;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& a) { return a.get() == account; }),
                   list.end());
      }
    }
  }
  return true;
}

// ---- the cache -----------------------------------------------------------------------

TAccountListCache::~TAccountListCache() = default;

TAccountListDomain* TAccountListCache::FindDomain(const std::string& key) {
  TThreadLockGuard lock(kCacheLock, kTagFind);
  const auto at = Domains.find(key);
  // The entry is owned through a unique_ptr, so the pointer stays valid after the lock is
  // released, even when the map grows.
  return at == Domains.end() ? nullptr : at->second.get();
}

TAccountListDomain* TAccountListCache::GetListDomain(const std::string& domain, bool doNotCreate) {
  std::string lowered;
  const std::string& key = LowerCaseKey(domain, lowered);
  TAccountListDomain* entry = FindDomain(key);
  if (!entry) {
    if (doNotCreate) return nullptr;
    std::lock_guard create(CreateCS);
    // Looked up again under CreateCS: of two threads asking for a new domain, the second waits and
    // then finds the first one's entry instead of loading the list twice. Lock 12 stays free
    // during the load.
    entry = FindDomain(key);
    if (!entry) {
      // Loaded before it is entered, so no reader sees it half made.
      auto made = std::make_unique<TAccountListDomain>(key);
      entry = made.get();
      TThreadLockGuard lock(kCacheLock, kTagAdd);
      Domains.emplace(key, std::move(made));
      // The constructor has just refreshed the list, so a second refresh is left out.
      return entry;
    }
  }
  entry->RefreshListDomain();
  return entry;
}

// False has two meanings that e.FromCache tells apart: not set, the domain is not kept and the
// storage has to be read; set, the domain has no accounts.
bool TAccountListCache::CachedAccountListBegin(const std::string& domain, TAccountEnumeration& e, int32_t skip) {
  TAccountListDomain* entry = GetListDomain(domain);
  {
    // One hold covers the test, the count and the acquiring, so they all speak of the same handle.
    TThreadLockGuard lock(kCacheLock, kTagAcquire);
    e.FromCache = entry->IsCache && entry->Loaded;
    if (!e.FromCache) return false;
    TAccountListHandle* handle = entry->Acquire();
    e.CacheHandle = handle;
    e.Count = LiveCount(*handle);
  }
  e.Opened = true;
  e.DomainName = domain.substr(0, kAccountDomainNameMax);
  e.CacheCursor = 0;
  if (e.Count == 0) {
    // Releases the handle here, since a walk that did not begin need not be ended.
    CachedAccountListEnd(e);
    return false;
  }
  if (skip > 0) SkipAccountRecords(e, skip);
  return true;
}

// True means the end, as with the other enumerations. The lock is taken anew for each record, so a
// long walk does not shut others out.
bool TAccountListCache::CachedAccountListNext(TAccountEnumeration& e) {
  auto* handle = static_cast<TAccountListHandle*>(e.CacheHandle);
  if (!handle) return true;
  for (;;) {
    TUserSetting record;
    int32_t index = -1;
    {
      TThreadLockGuard lock(kCacheLock, kTagRead);
      // The position stays valid when an applied change appends to List between two calls, where
      // an iterator might not. A limit of 0 or less is no limit.
      if (e.CacheCursor >= static_cast<int32_t>(handle->List.size()) || (e.Limit > 0 && e.Returned >= e.Limit))
        return true;
      const TAccountListAccount& account = *handle->List[static_cast<size_t>(e.CacheCursor++)];
      // The filter looks at the kept record, so only what it keeps is copied.
      if (account.Deleted) continue;
      account.Data.CopyTo(record);
      if (!AccountEnumerationKeeps(e, record)) continue;
      index = account.Index;
    }
    // Only records that pass the filter count towards the limit.
    ++e.Returned;
    e.Account = record;
    e.Account.Set(TUserSetting::TrueDomainIndex, GetDomainIndex(e.DomainName) + 1);
    e.Position = index;
    return false;
  }
}

void TAccountListCache::CachedAccountListEnd(TAccountEnumeration& e) {
  auto* handle = static_cast<TAccountListHandle*>(e.CacheHandle);
  // Does nothing when no handle is held, so ending a walk twice is harmless.
  ReleaseHandle(handle);
  e.CacheHandle = nullptr;
}

// Calls read exactly once under lock 12, on the short path or after a refresh. The refresh may
// have left an older list or none, so read has to test IsCache and Loaded itself.
template <class F>
void TAccountListCache::ReadCurrent(const std::string& domain, const TDomainStamp* known, F&& read) {
  // The common case takes lock 12 once: the stamp is read first (entries
  // are named by the lower-cased domain), then the entry is found, seen to
  // be current and read under one hold.
  std::string lowered;
  const std::string& key = LowerCaseKey(domain, lowered);
  const TDomainStamp current = known ? *known : ReadDomainStamp(key);
  TAccountListDomain* entry = nullptr;
  {
    TThreadLockGuard lock(kCacheLock, kTagRead);
    const auto at = Domains.find(key);
    if (at != Domains.end()) {
      entry = at->second.get();
      if (entry->IsActualLocked(current)) {
        read(*entry);
        return;
      }
    }
  }
  if (entry) {
    // Hands on the stamp already read, which saves a second reading.
    entry->RefreshListDomain(&current);
  } else {
    entry = GetListDomain(domain);
  }
  TThreadLockGuard lock(kCacheLock, kTagRead);
  read(*entry);
}

// When nothing is found, served tells why: true means the kept list has no such alias, false that
// the domain is not kept and the storage has to be asked.
bool TAccountListCache::GetCachedAccount(const std::string& alias, const std::string& domain, TUserSetting& account,
                                         bool& served, const TDomainStamp* stamp) {
  served = false;
  bool found = false;
  TDomainIndexMemo* memo = nullptr;
  ReadCurrent(domain, stamp, [&](TAccountListDomain& entry) {
    memo = &entry.IndexMemo;
    if (!entry.IsCache || !entry.Loaded) return;
    served = true;
    if (const TAccountListAccount* hit = entry.FindLocked(alias)) {
      // Copied while the lock is held, because a refresh may change or free the account
      // afterwards.
      hit->Data.CopyTo(account);
      found = true;
    }
  });
  if (found) account.Set(TUserSetting::TrueDomainIndex, GetDomainIndex(domain, *memo) + 1);
  return found;
}

bool TAccountListCache::GetCachedDomainConfig(const std::string& domain, TDomainConfig& config) {
  TAccountListDomain* entry = GetListDomain(domain);
  TThreadLockGuard lock(kCacheLock, kTagRead);
  // Data is filled together with the list, so it is handed out only while a list is loaded.
  if (!entry->IsCache || !entry->Loaded) return false;
  config = entry->Data;
  return true;
}

bool TAccountListCache::GetMailboxAccounts(const std::string& domain, const std::string& name,
                                           std::vector<TUserSetting>& accounts) {
  accounts.clear();
  bool kept = false;
  TDomainIndexMemo* memo = nullptr;
  ReadCurrent(domain, nullptr, [&](TAccountListDomain& entry) {
    memo = &entry.IndexMemo;
    if ((kept = entry.IsCache && entry.Loaded)) entry.Handle->UserNameHash.GetList(name, accounts);
  });
  // False means the domain is not kept; true with an empty list means that no account has this
  // mailbox name.
  if (!kept) return false;
  const int32_t number = GetDomainIndex(domain, *memo) + 1;
  for (TUserSetting& a : accounts) a.Set(TUserSetting::TrueDomainIndex, number);
  return true;
}

// Works as the form above, but with the first match apart: found may be false although the result
// is true.
bool TAccountListCache::GetMailboxAccounts(const std::string& domain, const std::string& name, TUserSetting& first,
                                           bool& found, std::vector<TUserSetting>& more) {
  found = false;
  more.clear();
  bool kept = false;
  TDomainIndexMemo* memo = nullptr;
  ReadCurrent(domain, nullptr, [&](TAccountListDomain& entry) {
    memo = &entry.IndexMemo;
    if ((kept = entry.IsCache && entry.Loaded)) found = entry.Handle->UserNameHash.GetList(name, first, more);
  });
  if (!kept) return false;
  const int32_t number = GetDomainIndex(domain, *memo) + 1;
  if (found) first.Set(TUserSetting::TrueDomainIndex, number);
  for (TUserSetting& a : more) a.Set(TUserSetting::TrueDomainIndex, number);
  return true;
}

// A domain not in the cache needs nothing, as its first access loads it afresh.
void TAccountListCache::InvalidateDomain(const std::string& domain) {
  // Found without a refresh: the next access loads the list anyway.
  if (TAccountListDomain* entry = FindDomain(LowerCaseAscii(domain))) entry->Invalidate();
}

}  // namespace gs
