/*
 * Joins three things the groupware code shares across the process: the API object that callers
 * reach, the table of open sessions and the pooled counters those sessions are indexed by.
 * GroupwareAPI() hands out the served object, or a default whose answers are failures. A session
 * enters through TGWSessionTable::Add, which compacts first, then puts the counter into one of
 * sixteen locked shards and the session into the base hash. Removal takes the index first and the
 * hash second, so a lookup by id cannot reach a session the hash has already lost. The table
 * exists only between InitializeGroupwareAPI and FinalizeGroupwareAPI.
 */
#include "groupware/records/GroupwareAPI.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sanitizer/asan_interface.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

IGroupwareAPI gDefaults;
// Null means that nothing is served and gDefaults answers.
std::atomic<IGroupwareAPI*> gServed{nullptr};
// A plain pointer, set and cleared without a lock, so start-up and finalisation must not overlap
// with threads that use the table.
TGWSessionTable* gSessionTable = nullptr;

}  // namespace

// ---- the failing answers used while no API is served ----------------------------

std::string IGroupwareAPI::GetPrimaryGroupID(const std::string&, const std::string&) { return std::string(); }
bool IGroupwareAPI::ExecSessionSQL(TGWSessionObject*, const std::string&, bool) { return false; }
// The transaction defaults leave Session->Transaction alone: its nesting depth and collected
// entries are the same after the failed call as before it.
bool IGroupwareAPI::BeginSessionTransaction(TGWSessionObject*) { return false; }
bool IGroupwareAPI::CommitSessionTransaction(TGWSessionObject*) { return false; }

// Hands back the id it was given, so a caller tells failure by comparing the result with its own
// argument, not by testing for empty text. LastError is not set here, as no session is touched.
std::string IGroupwareAPI::OpenFolder(const std::string& GroupSessionID, const std::string&, int32_t) {
  return GroupSessionID;
}

bool IGroupwareAPI::CloseGroup(const std::string&) { return false; }
bool IGroupwareAPI::MoveItems(const std::string&, const std::string&, const std::string&, bool) { return false; }

bool IGroupwareAPI::DeleteFolderItems(const std::string&, const std::string&, int32_t, const std::string&) {
  return false;
}

// The action is dropped, not kept for a later API; with no return value the caller cannot tell.
void IGroupwareAPI::AddDeferredAction(TGWSessionObject*, TDeferredActionType, const std::string&) {}

// Session and GroupIndex keep whatever the caller had in them, so they may be read only after a
// True result.
bool IGroupwareAPI::GetGroupSession(const std::string&, TGWSessionObject*&, size_t&) { return false; }

// 0 is also the answer for a folder with nothing unread; callers cannot tell the two apart.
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
// Params is left unchanged, so on False the caller still holds its own initial values.
bool IGroupwareAPI::GetOwnerParams(const std::string&, TOwnerParams&) { return false; }

// The result is as long as OwnerIDs, so callers may index both lists together even on failure:
// three ids give three empty strings, no ids an empty list.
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
// The overload with RcrID and Options is a separate virtual function. A class that overrides only
// one of the two hides the other from calls made through its own type; calls through IGroupwareAPI
// still see both.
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
// This check and TicketGrantsItem deny by default: without a served API no item counts as the
// owner's or as granted.
bool IGroupwareAPI::IsItemOfSessionOwner(TGWSessionObject*, size_t, const std::string&, const THeaderIndexList&) {
  return false;
}
std::string IGroupwareAPI::GetFolderInfo(const std::string&) { return std::string(); }
bool IGroupwareAPI::TicketGrantsItem(TGWSessionObject*, size_t, const std::string&) { return false; }
// 0 also stands for an item without a next occurrence, so failure is not told apart from that.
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
// Also reached from the destructor of a session that still names a locked file, so it has to cope
// with a session that is being destroyed.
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


// ---- the session counters ----------------------------------------------------------

namespace {

// The counters' blocks: 128 bytes on a 128-byte boundary (a pair of cache
// lines), cut from 64 KiB chunks that are kept for reuse, never given back.
class TCounterBlocks {
public:
  // Also used as the alignment of a chunk, which must be a power of two; a changed counter size
  // has to keep that.
  static constexpr size_t kBlock = sizeof(TGWSessionCounter);
  static constexpr size_t kChunk = 64 * 1024;

  // Takes the head of the free list, refilling an empty one first. When the chunk cannot be
  // allocated, the exception leaves the list as it was and the lock is released.
  void* Take() {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FFree) Refill();
    TFree* block = FFree;
    // The link is read before the block is unpoisoned, which works because Free leaves the link
    // word readable.
    FFree = block->Next;
    ASAN_UNPOISON_MEMORY_REGION(block, kBlock);
    return block;
  }
  // Called after the counter's destructor has run: the link overwrites the start of the old
  // object.
  void Give(void* Block) noexcept {
    std::lock_guard<std::mutex> guard(FLock);
    Free(static_cast<TFree*>(Block));
  }

private:
  struct TFree {
    TFree* Next;
  };
  // Past its link word a free block is poisoned, so that AddressSanitizer
  // still reports a use after free.
  void Free(TFree* Block) noexcept {
    // The link must be written before the poisoning, and it lies outside the poisoned range so
    // that Take can follow it.
    Block->Next = FFree;
    FFree = Block;
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(Block) + sizeof(TFree), kBlock - sizeof(TFree));
  }
  void Refill() {
    auto* chunk = static_cast<char*>(::operator new(kChunk, std::align_val_t{kBlock}));
    // The first block links the chunks, so that they stay reachable.
    *reinterpret_cast<void**>(chunk) = FChunks;
    FChunks = chunk;
    // Block 0 is left out because it holds the chunk link. With 128-byte blocks a chunk has 512 of
    // them, so 511 become free. Going from the top down leaves the lowest address at the head of
    // the list, and fresh blocks are handed out in ascending order.
    for (size_t at = kChunk - kBlock; at >= kBlock; at -= kBlock) Free(reinterpret_cast<TFree*>(chunk + at));
  }
  std::mutex FLock;
  TFree* FFree = nullptr;
  void* FChunks = nullptr;
};

// Never destroyed: sessions may be freed by static destructors.
TCounterBlocks& CounterBlocks() {
  static TCounterBlocks* const blocks = new TCounterBlocks();
  return *blocks;
}

}  // namespace

// The class is final: every counter is one block.
void* TGWSessionCounter::operator new(size_t /*Size*/) { return CounterBlocks().Take(); }

// The language allows delete on a null pointer, hence the test.
void TGWSessionCounter::operator delete(void* Block) noexcept {
  if (Block) CounterBlocks().Give(Block);
}

// Keeps the bytes without a terminator; FIdSize alone gives the length. Id() prefers FLongId
// whenever it is set, so a short id has to reset it. ID must not be a view of this counter's own
// long id, which is freed before the copy is made. The table calls this under the shard lock,
// since lookups compare the id there.
void TGWSessionCounter::SetId(std::string_view ID) {
  if (ID.size() <= kInlineId) {
    FLongId.reset();
    std::memcpy(FId, ID.data(), ID.size());
  } else {
    FLongId = std::make_unique<char[]>(ID.size());
    std::memcpy(FLongId.get(), ID.data(), ID.size());
  }
  FIdSize = static_cast<uint32_t>(ID.size());
}

// Both the stamp and its cached copy start at 0, so a counter that was never stamped returns 0
// without any conversion.
int64_t TGWSessionCounter::UnixTimeStamp() {
  if (TimeStamp != FConvertedStamp) {
    FConvertedUnix = FileDateToUnixTimeDef(TimeStamp);
    FConvertedStamp = TimeStamp;
  }
  return FConvertedUnix;
}

// Passing Make to the base gives the session a TGWSessionCounter as its reference counter.
// Counter() casts to that type unchecked, and SetTimeStamp below already depends on it.
TGWSessionObject::TGWSessionObject() : TRetainableObject(&TGWSessionCounter::Make) {
  int32_t stamp = 0;
  TryDateTimeToFileDate(NowLocal(), stamp);
  SetTimeStamp(stamp);
}

// The fields are still alive in this body, so the API can read the session while it gives the lock
// back.
TGWSessionObject::~TGWSessionObject() {
  if (!FLockedFile.empty()) GroupwareAPI().FileAccessUnLock(this);
}

// ---- the session table ------------------------------------------------------------

TGWSessionTable::TFoldedKey::TFoldedKey(std::string_view Key) : FSize(Key.size()) {
  char* out = FInline;
  // Exactly 64 bytes still fit inline; from 65 on FLong is used. View() chooses by whether FLong
  // is empty, so it must stay empty for short keys.
  if (Key.size() > kInline) {
    FLong.resize(Key.size());
    out = FLong.data();
  }
  // The hash's own equality: ASCII letters without case. Sixteen bytes a
  // step where SSE2 is there (an id is 32), the rest one at a time.
  size_t i = 0;
#ifdef __SSE2__
  // A 32-byte id takes two steps and leaves nothing for the loop below; a 40-byte key leaves 8
  // bytes.
  for (; i + 16 <= Key.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Key.data() + i));
    // Signed compares: bytes from 0x80 up are negative, so no letter.
    const __m128i lower =
        _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('z' + 1)));
    // The mask is all ones for a lower-case letter and zero otherwise, so 32 is subtracted from
    // letters only: 'a' (97) becomes 'A' (65), '1' stays.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(32))));
  }
#endif
  // Must fold exactly as the SSE2 step and SameFolded do, or a key would be stored under one form
  // and sought under another.
  for (; i < Key.size(); ++i) {
    const char c = Key[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  // Taken from the folded bytes, so "ab1" and "AB1" get the same hash and with it the same shard
  // and home slot.
  Hash = std::hash<std::string_view>{}(View());
}

TGWSessionTable::~TGWSessionTable() = default;

// The caller holds the shard's lock. Session's own id may still be unset here: the key comes from
// Folded, and only the ids of sessions already indexed are compared.
void TGWSessionTable::TShard::Put(size_t Hash, std::string_view Folded, TGWSessionCounter* Session) {
  // All hashes of one shard share their low four bits, so these are divided away; otherwise only
  // every sixteenth slot could be a home. Hash 419 goes to shard 3, and with 16 slots its home is
  // 26 & 15 = 10.
  const auto slotOf = [this](size_t hash) { return (hash / kShards) & (Slots.size() - 1); };
  // At most three quarters full, so that probes stay short and end.
  if ((Count + 1) * 4 > Slots.size() * 3) {
    // An empty index starts with 16 slots. These take 12 entries (12 * 4 is not above 48); the
    // 13th doubles them to 32. The size stays a power of two, which the masks need.
    std::vector<TSlot> old(std::max<size_t>(16, Slots.size() * 2));
    old.swap(Slots);
    for (const TSlot& slot : old) {
      if (!slot.Session) continue;
      // slotOf reads the size of Slots at the time of the call, here the new one. Keys are unique
      // already, so the first free slot will do without comparing.
      size_t i = slotOf(slot.Hash);
      while (Slots[i].Session) i = (i + 1) & (Slots.size() - 1);
      Slots[i] = slot;
    }
  }
  for (size_t i = slotOf(Hash);; i = (i + 1) & (Slots.size() - 1)) {
    TSlot& slot = Slots[i];
    if (!slot.Session) {
      slot = {Hash, Session};
      ++Count;
      return;
    }
    // The hash is compared first, so that the id in the counter is read only on a likely match.
    if (slot.Hash == Hash && SameFolded(slot.Session->Id(), Folded)) {
      slot.Session = Session;
      return;
    }
  }
}

// The caller holds the shard's lock. An absent key is no error: the probe ends at a free slot,
// which the load limit in Put guarantees.
void TGWSessionTable::TShard::Remove(size_t Hash, std::string_view Folded, const TGWSessionCounter* Only) {
  if (Slots.empty()) return;
  const size_t mask = Slots.size() - 1;
  size_t i = (Hash / kShards) & mask;
  for (;; i = (i + 1) & mask) {
    if (!Slots[i].Session) return;
    if (Slots[i].Hash == Hash && SameFolded(Slots[i].Session->Id(), Folded)) break;
  }
  // Protects a different session that has since taken over the same id.
  if (Only && Slots[i].Session != Only) return;
  // Backward shift: every later slot of the run whose home is not between
  // the hole and itself moves into the hole, so no probe meets a gap.
  for (size_t next = (i + 1) & mask;; next = (next + 1) & mask) {
    if (!Slots[next].Session) break;
    const size_t home = (Slots[next].Hash / kShards) & mask;
    // Compares how far the entry lies from its home with how far it lies from the hole, both
    // modulo the size. With 16 slots, a hole at 14 and an entry at 1: home 14 gives 3 >= 3, so it
    // moves; home 15 gives 2 < 3, so it stays, since its probe never passes the hole.
    if (((next - home) & mask) >= ((next - i) & mask)) {
      Slots[i] = Slots[next];
      i = next;
    }
  }
  Slots[i] = TSlot();
  --Count;
}

// Goes by the current SessionID, not by the indexed id. It names the right lock only while the two
// agree, so a changed SessionID needs a new Add first.
std::mutex& TGWSessionTable::ShardLock(const TGWSessionObject& Session) {
  return FShards[TFoldedKey(Session.SessionID).Hash % kShards].Lock;
}

// Takes the shard's lock itself, so it must not be called with that lock held: std::mutex cannot
// be taken twice by one thread.
void TGWSessionTable::Unindex(std::string_view Key, const TGWSessionCounter* Only) {
  const TFoldedKey folded(Key);
  TShard& shard = FShards[folded.Hash % kShards];
  std::lock_guard<std::mutex> guard(shard.Lock);
  shard.Remove(folded.Hash, folded.View(), Only);
}

void TGWSessionTable::Add(const std::string& AKey, TObject* AObject, bool AFreeIfAlready) {
  // Runs before any shard lock is taken, because compaction locks all sixteen. With both limits at
  // 0 nothing is ever dropped.
  if (MaxItems() > 0 || ExpiresIn() > 0) CompactItems();
  // Only a session stored under its own id (case aside) can be looked up;
  // the index takes the new object before the hash may free the old one.
  auto* session = dynamic_cast<TGWSessionObject*>(AObject);
  const TFoldedKey folded(AKey);
  if (session && TFoldedKey(session->SessionID).View() == folded.View()) {
    TGWSessionCounter& counter = session->Counter();
    // Indexed before under another id: that entry, if still its own, goes.
    if (!counter.Id().empty() && TFoldedKey(counter.Id()).View() != folded.View()) Unindex(counter.Id(), &counter);
    // Taken only after Unindex has let go of its lock, as the old and the new id may fall into the
    // same shard.
    TShard& shard = FShards[folded.Hash % kShards];
    std::lock_guard<std::mutex> guard(shard.Lock);
    shard.Put(folded.Hash, folded.View(), &counter);
    // Still under the lock that Put ran under, so no lookup meets the new slot before its counter
    // carries the id.
    counter.SetId(session->SessionID);
  } else {
    // An object that cannot be looked up takes over this key, so an entry left from an earlier
    // session must not keep pointing at that one.
    Unindex(AKey);
  }
  TExpireHashObjectCollection::Add(AKey, AObject, AFreeIfAlready, true);
}

// The index goes first: between the two steps a lookup finds nothing, rather than a session
// already gone from the hash.
void TGWSessionTable::Delete(const std::string& AKey) {
  Unindex(AKey);
  TExpireHashObjectCollection::Delete(AKey);
}

void TGWSessionTable::FindDelete() {
  // The key has to be read while the iterator still stands on the entry.
  if (FIterator && FIterator->validEntry()) Unindex(FindKey());
  TExpireHashObjectCollection::FindDelete();
}

void TGWSessionTable::Clear() {
  for (TShard& shard : FShards) {
    std::lock_guard<std::mutex> guard(shard.Lock);
    // Find and Remove return at once on an empty vector, and the next Put grows it to 16 slots
    // again.
    shard.Slots.clear();
    shard.Count = 0;
  }
  TExpireHashObjectCollection::Clear();
}

void TGWSessionTable::ClearAndFree() {
  for (TShard& shard : FShards) {
    std::lock_guard<std::mutex> guard(shard.Lock);
    shard.Slots.clear();
    shard.Count = 0;
  }
  TExpireHashObjectCollection::ClearAndFree();
}

// Finds the sessions to drop by a scan of the index, so objects that are only in the hash never
// expire here, though they may count towards the limit. Under the locks sessions are only
// unlinked; their references are given up at the end.
void TGWSessionTable::CompactItems() {
  std::vector<TObject*> dropped;
  try {
    std::array<std::unique_lock<std::mutex>, kShards> held;
    for (size_t i = 0; i < kShards; ++i) held[i] = std::unique_lock<std::mutex>(FShards[i].Lock);
    // With the table's 14400 seconds, a scan at 1000000 has the limit 985600: a stamp of 985599
    // expires, 985600 itself does not.
    const int64_t limit = DateTimeToUnixTime(NowLocal()) - ExpiresIn();
    // Collected first and dropped after the scan, since Remove shifts slots and would disturb the
    // loop over them.
    std::vector<TGWSessionCounter*> expired;
    TGWSessionCounter* oldest = nullptr;
    int64_t oldestStamp = 0;
    for (const TShard& shard : FShards)
      for (const TSlot& slot : shard.Slots) {
        if (!slot.Session) continue;
        const int64_t stamp = slot.Session->UnixTimeStamp();
        if (ExpiresIn() > 0 && stamp < limit) {
          expired.push_back(slot.Session);
        } else if (MaxItems() > 0 && (!oldest || stamp < oldestStamp)) {
          oldest = slot.Session;
          oldestStamp = stamp;
        }
      }
    const auto drop = [&](TGWSessionCounter* counter) {
      const TFoldedKey folded(counter->Id());
      // Calls the shard's Remove directly, as Unindex would lock a mutex this thread already
      // holds.
      FShards[folded.Hash % kShards].Remove(folded.Hash, folded.View());
      TExpireHashObjectCollection::Delete(std::string(counter->Id()));
      // The counter is used after the hash entry is gone, so this relies on the base Delete
      // leaving the session alive.
      dropped.push_back(&counter->Session());
    };
    for (TGWSessionCounter* counter : expired) drop(counter);
    // Checked once the expired ones are out, which may have made room already. One drop is enough
    // for the one insertion that follows: at 100000 sessions one goes and one comes.
    if (MaxItems() > 0 && GetCount() >= MaxItems() && oldest) drop(oldest);
  } catch (...) {
    // A broken item must not stop the caller's Add.
  }
  // Out of the index and the hash, the dropped sessions are reachable only
  // through their callers' references.
  for (TObject* item : dropped) ReleaseOrFreeAndNil(item);
}

IGroupwareAPI& GroupwareAPI() {
  // Loaded once into a local, so a change between the test and the return cannot yield a null
  // reference. A caller that keeps the reference stays with the old object.
  IGroupwareAPI* served = gServed.load(std::memory_order_acquire);
  return served ? *served : gDefaults;
}

IGroupwareAPI* SetGroupwareAPI(IGroupwareAPI* Calls) { return ServeSeam(gServed, Calls, "SetGroupwareAPI"); }

// Has no null check: calling it before InitializeGroupwareAPI or after FinalizeGroupwareAPI is not
// allowed.
TGWSessionTable& GWSessionTable() { return *gSessionTable; }

// Limits of the session table: idle sessions go after four hours (the
// sessions' own lifetime value), and at most this many are kept.
constexpr int32_t kSessionIdleSeconds = 4 * 60 * 60;
constexpr int32_t kSessionMaxCount = 100000;

// Overwrites the pointer without looking at it, so it is to be called once, and again only after
// FinalizeGroupwareAPI.
void InitializeGroupwareAPI() { gSessionTable = new TGWSessionTable(kSessionIdleSeconds, kSessionMaxCount); }

// Does nothing when the table was never made. Freed sessions may call FileAccessUnLock, so the
// served API object must still be alive here. The pointer is cleared last, which keeps
// GWSessionTable() usable while the sessions go.
void FinalizeGroupwareAPI() {
  if (!gSessionTable) return;
  gSessionTable->ClearAndFree();
  delete gSessionTable;
  gSessionTable = nullptr;
}

}  // namespace gs
