// A name index of a folder's items (item name or file name to item), kept
// as an open-addressing table of item pointers. A slot's key is read from
// its item, so a folder of 200,000 messages is indexed without a key copy
// or a node allocation per item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gs {

class TMessageStoreItem;

class TMessageStoreIndex {
public:
  // The key an item is indexed under; it must not change while the item is
  // in the index.
  using TKeyOf = const std::string& (*)(const TMessageStoreItem& Item);

  explicit TMessageStoreIndex(TKeyOf KeyOf) : FKeyOf(KeyOf) {}

  // nullptr when no item holds Key.
  TMessageStoreItem* Find(std::string_view Key) const;
  // Key (which is KeyOf(*Item)) now names Item; the item it named before
  // leaves the index.
  void Set(std::string_view Key, TMessageStoreItem* Item);
  // Drops Key with whichever item it names.
  void Erase(std::string_view Key);
  // Forgets every key and frees the table.
  void Clear();
  // Room for Count keys without growing on the way.
  void Reserve(size_t Count);
  size_t Size() const { return FCount; }

private:
  struct TSlot {
    TMessageStoreItem* Item;
    size_t Hash;
  };
  static size_t HashOf(std::string_view Key);
  // The slot of Key, or the empty slot where it would go.
  size_t SlotOf(std::string_view Key, size_t Hash) const;
  // Moves the keys into a table of Slots slots.
  void Rehash(size_t Slots);

  TKeyOf FKeyOf;
  std::vector<TSlot> FSlots;  // empty, or a power of two at most half full
  size_t FCount = 0;
};

}  // namespace gs
