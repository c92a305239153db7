// A name -> object index laid out for lookups among many short names (the
// account list cache's aliases and mailbox names): one flat array of slots,
// open addressing with linear probing. A slot holds the name's hash, its
// length, the name itself when it has at most InlineBytes (else a pointer
// to a copy) and the object, so a lookup of a short name reads one slot and
// then only the object it found; a node-based map reads a bucket, the node
// before and the node. A slot takes InlineBytes + 16 bytes (32 or 64).
//
// Names are compared byte for byte (callers lower-case them); an index holds
// one object per name, and adding a name that is there keeps the first.
// Objects are not owned. Not thread-safe: the owner serialises.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace gs {

template <class T, size_t InlineBytes = 16>
class TAccountNameIndex {
public:
  TAccountNameIndex() = default;
  ~TAccountNameIndex() { Clear(); }
  TAccountNameIndex(const TAccountNameIndex&) = delete;
  TAccountNameIndex& operator=(const TAccountNameIndex&) = delete;
  TAccountNameIndex(TAccountNameIndex&& other) noexcept { Swap(other); }
  TAccountNameIndex& operator=(TAccountNameIndex&& other) noexcept {
    if (this != &other) {
      Clear();
      Swap(other);
    }
    return *this;
  }

  // The object of the name, or nullptr.
  T* Find(std::string_view name) const {
    if (Count == 0) return nullptr;
    const uint32_t hash = HashOf(name);
    for (size_t i = hash & Mask;; i = (i + 1) & Mask) {
      const TSlot& s = Slots[i];
      if (!s.Value) return nullptr;
      if (s.Hash == hash && s.Equals(name)) return s.Value;
    }
  }

  // Adds the name; False (and nothing changed) when the name is there.
  bool Insert(std::string_view name, T* value) {
    if ((Count + 1) * 2 > Capacity) Grow();
    const uint32_t hash = HashOf(name);
    size_t i = hash & Mask;
    for (; Slots[i].Value; i = (i + 1) & Mask)
      if (Slots[i].Hash == hash && Slots[i].Equals(name)) return false;
    TSlot& s = Slots[i];
    // The long name's copy first: a failed allocation leaves the slot empty.
    if (name.size() <= kInline) {
      std::memcpy(s.Name.Inline, name.data(), name.size());
    } else {
      char* copy = new char[name.size()];
      std::memcpy(copy, name.data(), name.size());
      s.Name.Heap = copy;
    }
    s.Value = value;
    s.Hash = hash;
    s.Length = static_cast<uint32_t>(name.size());
    ++Count;
    return true;
  }

  // Takes the name out; with only set, only when the name holds that object.
  bool Erase(std::string_view name, const T* only = nullptr) {
    if (Count == 0) return false;
    const uint32_t hash = HashOf(name);
    for (size_t i = hash & Mask;; i = (i + 1) & Mask) {
      TSlot& s = Slots[i];
      if (!s.Value) return false;
      if (s.Hash == hash && s.Equals(name)) {
        if (only && s.Value != only) return false;
        EraseAt(i);
        return true;
      }
    }
  }

  // Takes out every name of the object.
  void EraseValue(const T* value) {
    std::vector<std::string> names;
    ForEach([&](std::string_view name, T* v) {
      if (v == value) names.emplace_back(name);
    });
    for (const std::string& name : names) Erase(name);
  }

  // f(name, object) for every entry, in no particular order.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < Capacity; ++i)
      if (Slots[i].Value) f(Slots[i].View(), Slots[i].Value);
  }

  size_t Size() const { return Count; }

  // Makes room for count names without a further growth.
  void Reserve(size_t count) {
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, count * 2));
    if (capacity > Capacity) Rehash(capacity);
  }

  // The slot array and its size in one word, for a thread that does not
  // hold the owner's lock: the owner publishes it (e.g. in an atomic) after
  // each change, and StartOf gives where a lookup of a name would start.
  // 0 while there are no slots. Such an address is only fit for a prefetch:
  // the slots may have moved or been freed since.
  uintptr_t LocationWord() const {
    const size_t bits = static_cast<size_t>(std::countr_zero(Capacity));
    if (!Slots || bits >= alignof(TSlot)) return 0;
    return reinterpret_cast<uintptr_t>(Slots.get()) | bits;
  }
  static const void* StartOf(uintptr_t word, std::string_view name) {
    if (word == 0) return nullptr;
    const uintptr_t mask = (uintptr_t{1} << (word & (alignof(TSlot) - 1))) - 1;
    return reinterpret_cast<const void*>((word & ~(alignof(TSlot) - 1)) + (HashOf(name) & mask) * sizeof(TSlot));
  }

  void Clear() {
    for (size_t i = 0; i < Capacity; ++i) Slots[i].Free();
    Slots.reset();
    Capacity = Count = Mask = 0;
  }

private:
  static constexpr size_t kInline = InlineBytes;

  struct alignas(InlineBytes + 16) TSlot {
    T* Value = nullptr;  // nullptr: empty
    uint32_t Hash = 0;
    uint32_t Length = 0;
    union {
      char Inline[kInline];
      char* Heap;
    } Name{};

    const char* Bytes() const { return Length <= kInline ? Name.Inline : Name.Heap; }
    std::string_view View() const { return {Bytes(), Length}; }
    bool Equals(std::string_view name) const {
      return Length == name.size() && std::memcmp(Bytes(), name.data(), name.size()) == 0;
    }
    void Free() {
      if (Value && Length > kInline) delete[] Name.Heap;
      Value = nullptr;
    }
  };
  static_assert(sizeof(TSlot) == kInline + 16 && (kInline == 16 || kInline == 48));

  static uint32_t HashOf(std::string_view name) {
    const uint64_t h = std::hash<std::string_view>()(name);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  // Backward-shift removal: the entries after the hole that may stand in
  // it move up, so no lookup needs markers of removed entries.
  void EraseAt(size_t hole) {
    Slots[hole].Free();
    for (size_t j = (hole + 1) & Mask; Slots[j].Value; j = (j + 1) & Mask) {
      const size_t home = Slots[j].Hash & Mask;
      const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (!movable) continue;
      Slots[hole] = Slots[j];
      Slots[j].Value = nullptr;
      hole = j;
    }
    --Count;
  }

  void Grow() { Rehash(Capacity ? Capacity * 2 : 16); }

  void Rehash(size_t capacity) {
    std::unique_ptr<TSlot[]> old = std::exchange(Slots, std::make_unique<TSlot[]>(capacity));
    const size_t oldCapacity = std::exchange(Capacity, capacity);
    Mask = capacity - 1;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (!old[i].Value) continue;
      size_t j = old[i].Hash & Mask;
      while (Slots[j].Value) j = (j + 1) & Mask;
      Slots[j] = old[i];  // the name's copy moves with the slot
    }
  }

  void Swap(TAccountNameIndex& other) noexcept {
    std::swap(Slots, other.Slots);
    std::swap(Capacity, other.Capacity);
    std::swap(Count, other.Count);
    std::swap(Mask, other.Mask);
  }

  std::unique_ptr<TSlot[]> Slots;
  size_t Capacity = 0;
  size_t Count = 0;
  size_t Mask = 0;
};

}  // namespace gs
