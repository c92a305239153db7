#include "groupware/records/GroupwareAPI.h"

#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

IGroupwareAPI gDefaults;
std::atomic<IGroupwareAPI*> gServed{nullptr};
TGWSessionTable* gSessionTable = nullptr;

}  // namespace

// ---- the failing answers used while no API is served ----------------------------

std::string IGroupwareAPI::GetPrimaryGroupID(const std::string&, const std::string&) { return std::string(); }
bool IGroupwareAPI::ExecSessionSQL(TGWSessionObject*, const std::string&, bool) { return false; }
bool IGroupwareAPI::BeginSessionTransaction(TGWSessionObject*) { return false; }
bool IGroupwareAPI::CommitSessionTransaction(TGWSessionObject*) { return false; }

std::string IGroupwareAPI::OpenFolder(const std::string& GroupSessionID, const std::string&, int32_t) {
  return GroupSessionID;
}

bool IGroupwareAPI::CloseGroup(const std::string&) { return false; }
bool IGroupwareAPI::MoveItems(const std::string&, const std::string&, const std::string&, bool) { return false; }

bool IGroupwareAPI::DeleteFolderItems(const std::string&, const std::string&, int32_t, const std::string&) {
  return false;
}

void IGroupwareAPI::AddDeferredAction(TGWSessionObject*, TDeferredActionType, const std::string&) {}

bool IGroupwareAPI::GetGroupSession(const std::string&, TGWSessionObject*&, size_t&) { return false; }

int32_t IGroupwareAPI::GetGroupChatUnreadCount(TGWSessionObject*, const std::string&, const std::string&,
                                               const std::string&) {
  return 0;
}

std::string IGroupwareAPI::GetOwnerEmail(TGWSessionObject*, const std::string&) { return std::string(); }
bool IGroupwareAPI::ShouldSync(const std::string&, const std::string&) { return false; }
std::string IGroupwareAPI::GetOwnerFolderList(const std::string&) { return std::string(); }

// Attachment store and item locks.
std::string IGroupwareAPI::GetItemInfo(const std::string&, const std::string&) { return std::string(); }

std::string IGroupwareAPI::AddEventInfo(const std::string&, const std::string&, const std::string&, int32_t,
                                        const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::AddContactInfo(const std::string&, const std::string&, const std::string&,
                                          const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::GetGroupOwner(const std::string&, bool) { return std::string(); }
TGWSessionObject* IGroupwareAPI::GetSessionObject(const std::string&) { return nullptr; }

// Files-path folders.
std::string IGroupwareAPI::LoginUser(const std::string&, const std::string&) { return std::string(); }
bool IGroupwareAPI::LogoutUser(const std::string&) { return false; }
bool IGroupwareAPI::SubstituteUser(const std::string&, const std::string&) { return false; }
std::string IGroupwareAPI::OpenGroup(const std::string&, const std::string&) { return std::string(); }

bool IGroupwareAPI::AddFolder(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}

bool IGroupwareAPI::DeleteFolder(const std::string&, const std::string&, int32_t) { return false; }
std::string IGroupwareAPI::GetFolderList(const std::string&, const std::string&, int32_t) { return std::string(); }

std::string IGroupwareAPI::GetEventList(const std::string&, const std::string&, const std::string&,
                                        const std::string&, int32_t) {
  return std::string();
}

// Contact photos and item revisions.
std::string IGroupwareAPI::GetContactDetailList(const std::string&, const std::string&) { return std::string(); }

std::string IGroupwareAPI::GetAttachment(const std::string&, const std::string&, const std::string&,
                                         const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::GetContactLocations(const std::string&, const std::string&, const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::GetItemAttachmentList(const std::string&, const std::string&) { return std::string(); }
bool IGroupwareAPI::GetOwnerParams(const std::string&, TOwnerParams&) { return false; }

std::vector<std::string> IGroupwareAPI::GetOwnerEmails(TGWSessionObject*, const std::vector<std::string>& OwnerIDs) {
  return std::vector<std::string>(OwnerIDs.size());
}

// Document conversion.
std::string IGroupwareAPI::CreateTicket(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetTicketInfo(const std::string&, const std::string&) { return std::string(); }
int32_t IGroupwareAPI::SetItemAppLock(const std::string&, const std::string&, int32_t) { return -1; }
int32_t IGroupwareAPI::ReleaseItemAppLock(const std::string&, const std::string&, int32_t) { return -1; }
bool IGroupwareAPI::DeleteItemAttachment(const std::string&, const std::string&, const std::string&) { return false; }
std::string IGroupwareAPI::GetEventInfo(const std::string&, const std::string&, const std::string&, bool) {
  return std::string();
}
std::string IGroupwareAPI::AddEventInfo(const std::string&, const std::string&, const std::string&, int32_t,
                                        const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::GetEventContacts(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetEventRecurrence(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetEventReminders(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetEventExceptions(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::GetItemAttributes(const std::string&, const std::string&) { return std::string(); }
std::string IGroupwareAPI::AddEventContact(const std::string&, const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::AddEventReminder(const std::string&, const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::AddEventRecurrence(const std::string&, const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::AddEventException(const std::string&, const std::string&, const std::string&) {
  return std::string();
}
std::string IGroupwareAPI::AddItemAttribute(const std::string&, const std::string&, const std::string&,
                                            const std::string&) {
  return std::string();
}
bool IGroupwareAPI::DeleteEventContact(const std::string&, const std::string&, const std::string&) { return false; }
bool IGroupwareAPI::DeleteEventReminder(const std::string&, const std::string&, const std::string&) { return false; }
bool IGroupwareAPI::DeleteEventRecurrence(const std::string&, const std::string&) { return false; }
bool IGroupwareAPI::DeleteItemAttribute(const std::string&, const std::string&, const std::string&,
                                        const std::string&) {
  return false;
}
bool IGroupwareAPI::SetItemTags(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}
std::string IGroupwareAPI::FindNoteID(const std::string&, const std::string&) { return std::string(); }
bool IGroupwareAPI::IsItemOfSessionOwner(TGWSessionObject*, size_t, const std::string&, const THeaderIndexList&) {
  return false;
}
std::string IGroupwareAPI::GetFolderInfo(const std::string&) { return std::string(); }
bool IGroupwareAPI::TicketGrantsItem(TGWSessionObject*, size_t, const std::string&) { return false; }
TDateTime IGroupwareAPI::NextOccurrence(const std::string&, const std::string&) { return 0; }
bool IGroupwareAPI::RollbackSessionTransaction(TGWSessionObject*) { return false; }
// Versit parameters and attachment access.
std::string IGroupwareAPI::GetContactList(const std::string&, const std::string&, const std::string&,
                                          const std::string&) {
  return std::string();
}

std::string IGroupwareAPI::GetWebDAVURL(const std::string&, const std::string&, const std::string&,
                                        const std::string&, bool) {
  return std::string();
}


std::string IGroupwareAPI::GetItemsVersit(const std::string&, const std::string&, const std::string&) {
  return std::string();
}

bool IGroupwareAPI::FileAccessLock(TGWSessionObject*, const std::string&, uint32_t) { return false; }
void IGroupwareAPI::FileAccessUnLock(TGWSessionObject*) {}
// Contacts to and from versit objects.
std::string IGroupwareAPI::GetContactInfo(const std::string&, const std::string&) { return std::string(); }

std::string IGroupwareAPI::AddContactLocation(const std::string&, const std::string&, const std::string&) {
  return std::string();
}

bool IGroupwareAPI::DeleteContactLocation(const std::string&, const std::string&, const std::string&) {
  return false;
}

std::string IGroupwareAPI::GetFreeBusyURL(const std::string&) { return std::string(); }


TGWSessionObject::TGWSessionObject() { TryDateTimeToFileDate(NowLocal(), TimeStamp); }

TGWSessionObject::~TGWSessionObject() {
  if (!FLockedFile.empty()) GroupwareAPI().FileAccessUnLock(this);
}

// ---- the session table ------------------------------------------------------------

TGWSessionTable::TFoldedKey::TFoldedKey(std::string_view Key) : FSize(Key.size()) {
  char* out = FInline;
  if (Key.size() > kInline) {
    FLong.resize(Key.size());
    out = FLong.data();
  }
  // The hash's own equality: ASCII letters without case.
  for (size_t i = 0; i < Key.size(); ++i) {
    const char c = Key[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  Shard = TKeyHash{}(View()) % kShards;
}

TGWSessionTable::~TGWSessionTable() = default;

std::mutex& TGWSessionTable::ShardLock(const TGWSessionObject& Session) {
  return FShards[TFoldedKey(Session.SessionID).Shard].Lock;
}

void TGWSessionTable::Unindex(std::string_view Key) {
  const TFoldedKey folded(Key);
  TShard& shard = FShards[folded.Shard];
  std::lock_guard<std::mutex> guard(shard.Lock);
  const auto found = shard.Map.find(folded.View());
  if (found != shard.Map.end()) shard.Map.erase(found);
}

void TGWSessionTable::Add(const std::string& AKey, TObject* AObject, bool AFreeIfAlready) {
  if (MaxItems() > 0 || ExpiresIn() > 0) CompactItems();
  // Only a session stored under its own id (case aside) can be looked up;
  // the index takes the new object before the hash may free the old one.
  auto* session = dynamic_cast<TGWSessionObject*>(AObject);
  const TFoldedKey folded(AKey);
  if (session && TFoldedKey(session->SessionID).View() == folded.View()) {
    TShard& shard = FShards[folded.Shard];
    std::lock_guard<std::mutex> guard(shard.Lock);
    shard.Map.insert_or_assign(std::string(folded.View()), session);
  } else {
    Unindex(AKey);
  }
  TExpireHashObjectCollection::Add(AKey, AObject, AFreeIfAlready, true);
}

void TGWSessionTable::Delete(const std::string& AKey) {
  Unindex(AKey);
  TExpireHashObjectCollection::Delete(AKey);
}

void TGWSessionTable::FindDelete() {
  if (FIterator && FIterator->validEntry()) Unindex(FindKey());
  TExpireHashObjectCollection::FindDelete();
}

void TGWSessionTable::Clear() {
  for (TShard& shard : FShards) {
    std::lock_guard<std::mutex> guard(shard.Lock);
    shard.Map.clear();
  }
  TExpireHashObjectCollection::Clear();
}

void TGWSessionTable::ClearAndFree() {
  for (TShard& shard : FShards) {
    std::lock_guard<std::mutex> guard(shard.Lock);
    shard.Map.clear();
  }
  TExpireHashObjectCollection::ClearAndFree();
}

void TGWSessionTable::CompactItems() {
  std::vector<TObject*> dropped;
  try {
    std::array<std::unique_lock<std::mutex>, kShards> held;
    for (size_t i = 0; i < kShards; ++i) held[i] = std::unique_lock<std::mutex>(FShards[i].Lock);
    const int64_t limit = DateTimeToUnixTime(NowLocal()) - ExpiresIn();
    const auto drop = [&](TShard& shard, auto entry) {
      TExpireHashObjectCollection::Delete(entry->first);
      dropped.push_back(entry->second);
      return shard.Map.erase(entry);
    };
    TShard* oldestShard = nullptr;
    std::string oldestKey;
    int64_t oldestStamp = 0;
    for (TShard& shard : FShards) {
      for (auto entry = shard.Map.begin(); entry != shard.Map.end();) {
        const int64_t stamp = FileDateToUnixTimeDef(entry->second->TimeStamp);
        if (ExpiresIn() > 0 && stamp < limit) {
          entry = drop(shard, entry);
          continue;
        }
        if (MaxItems() > 0 && (!oldestShard || stamp < oldestStamp)) {
          oldestShard = &shard;
          oldestKey = entry->first;
          oldestStamp = stamp;
        }
        ++entry;
      }
    }
    if (MaxItems() > 0 && GetCount() >= MaxItems() && oldestShard)
      drop(*oldestShard, oldestShard->Map.find(oldestKey));
  } catch (...) {
    // A broken item must not stop the caller's Add.
  }
  // Out of the index and the hash, the dropped sessions are reachable only
  // through their callers' references.
  for (TObject* item : dropped) ReleaseOrFreeAndNil(item);
}

IGroupwareAPI& GroupwareAPI() {
  IGroupwareAPI* served = gServed.load(std::memory_order_acquire);
  return served ? *served : gDefaults;
}

IGroupwareAPI* SetGroupwareAPI(IGroupwareAPI* Calls) { return ServeSeam(gServed, Calls, "SetGroupwareAPI"); }

TGWSessionTable& GWSessionTable() { return *gSessionTable; }

// Limits of the session table: idle sessions go after four hours (the
// sessions' own lifetime value), and at most this many are kept.
constexpr int32_t kSessionIdleSeconds = 4 * 60 * 60;
constexpr int32_t kSessionMaxCount = 100000;

void InitializeGroupwareAPI() { gSessionTable = new TGWSessionTable(kSessionIdleSeconds, kSessionMaxCount); }

void FinalizeGroupwareAPI() {
  if (!gSessionTable) return;
  gSessionTable->ClearAndFree();
  delete gSessionTable;
  gSessionTable = nullptr;
}

}  // namespace gs
