/*
 * Finds a folder's items by name in one array, probing forward from the key's home slot to the key
 * or the first empty slot. Growing before an insertion keeps half the slots or more empty, so a
 * probe always ends. Stored hashes let the table grow without reading a key, but probing and
 * removal do read them, so an indexed item must stay alive.
 */
#include "imap/MessageStoreIndex.h"

#include <functional>

namespace gs {

namespace {

constexpr size_t kFirstSlots = 16;

}  // namespace

size_t TMessageStoreIndex::HashOf(std::string_view Key) { return std::hash<std::string_view>()(Key); }

size_t TMessageStoreIndex::SlotOf(std::string_view Key, size_t Hash) const {
  const size_t mask = FSlots.size() - 1;
  for (size_t i = Hash & mask;; i = (i + 1) & mask) {
    const TSlot& slot = FSlots[i];
    if (!slot.Item || (slot.Hash == Hash && FKeyOf(*slot.Item) == Key)) return i;
  }
}

TMessageStoreItem* TMessageStoreIndex::Find(std::string_view Key) const {
  // An empty table has no slots, and SlotOf would then probe with a mask of all ones.
  if (FCount == 0) return nullptr;
  return FSlots[SlotOf(Key, HashOf(Key))].Item;
}

void TMessageStoreIndex::Rehash(size_t Slots) {
  std::vector<TSlot> old(Slots, TSlot{nullptr, 0});
  old.swap(FSlots);
  const size_t mask = FSlots.size() - 1;
  for (const TSlot& slot : old) {
    if (!slot.Item) continue;
    size_t i = slot.Hash & mask;
    while (FSlots[i].Item) i = (i + 1) & mask;
    FSlots[i] = slot;
  }
}

void TMessageStoreIndex::Reserve(size_t Count) {
  size_t slots = FSlots.empty() ? kFirstSlots : FSlots.size();
  while (slots < Count * 2) slots *= 2;
  if (slots != FSlots.size()) Rehash(slots);
}

void TMessageStoreIndex::Set(std::string_view Key, TMessageStoreItem* Item) {
  // With 16 slots the ninth key doubles the table, as 9 * 2 exceeds 16.
  if ((FCount + 1) * 2 > FSlots.size()) Rehash(FSlots.empty() ? kFirstSlots : FSlots.size() * 2);
  const size_t hash = HashOf(Key);
  TSlot& slot = FSlots[SlotOf(Key, hash)];
  if (!slot.Item) ++FCount;
  slot = {Item, hash};
}

void TMessageStoreIndex::Erase(std::string_view Key) {
  if (FCount == 0) return;
  const size_t mask = FSlots.size() - 1;
  size_t hole = SlotOf(Key, HashOf(Key));
  if (!FSlots[hole].Item) return;
  --FCount;
  // Linear probing without tombstones: each later entry of the run moves
  // into the hole unless its home slot lies after the hole.
  for (size_t next = (hole + 1) & mask; FSlots[next].Item; next = (next + 1) & mask) {
    const size_t home = FSlots[next].Hash & mask;
    // The second form serves a run that wraps. With 16 slots, hole 14 and next 1, an entry with
    // home 15 stays, while one with home 14 moves.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    FSlots[hole] = FSlots[next];
    hole = next;
  }
  FSlots[hole] = {nullptr, 0};
}

void TMessageStoreIndex::Clear() {
  std::vector<TSlot>().swap(FSlots);
  FCount = 0;
}

}  // namespace gs
