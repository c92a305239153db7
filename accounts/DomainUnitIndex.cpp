#include "accounts/DomainUnitIndex.h"

#include <cstring>

namespace gs {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Eight bytes with their ASCII capitals made small (bytes from 128 up stay).
inline uint64_t LowerWord(uint64_t x) {
  const uint64_t low7 = x & ~kHighBits;
  const uint64_t fromA = low7 + 0x3f3f3f3f3f3f3f3full;   // top bit set from 'A' on
  const uint64_t pastZ = low7 + 0x2525252525252525ull;   // top bit set past 'Z'
  return x | ((fromA & ~pastZ & ~x & kHighBits) >> 2);
}

inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Fewer than eight bytes as one word, the rest zero.
inline uint64_t LoadShort(const char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return w;
}

inline char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr uint64_t kWordMultiplier = 0x9fb21c651e98df25ull;

}  // namespace

// A name is read as whole words and, for its last bytes, the word that ends
// with the name (overlapping the one before); a name below eight bytes as
// one word. Hash and comparison read the same words.
uint64_t HashNameNoCase(std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (n * 0xff51afd7ed558ccdull);
  if (n >= 8) {
    const char* last = p + n - 8;
    for (; p < last; p += 8) h = (h ^ LowerWord(Load8(p))) * kWordMultiplier;
    h = (h ^ LowerWord(Load8(last))) * kWordMultiplier;
  } else {
    h = (h ^ LowerWord(LoadShort(p, n))) * kWordMultiplier;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  return h ^ (h >> 32);
}

bool TDomainNameIndex::KeyEquals(const TSlot& slot, std::string_view name) const {
  const size_t n = name.size();
  if (slot.KeyLength != n) return false;
  const char* key = FKeys.data() + slot.KeyAt;
  const char* p = name.data();
  if (n < 8) return LowerWord(LoadShort(p, n)) == LoadShort(key, n);
  for (size_t at = 0; at + 8 < n; at += 8) {
    if (LowerWord(Load8(p + at)) != Load8(key + at)) return false;
  }
  return LowerWord(Load8(p + n - 8)) == Load8(key + n - 8);
}

size_t TDomainNameIndex::Locate(std::string_view name, uint32_t hash) const {
  const size_t mask = FSlots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const TSlot& slot = FSlots[i];
    if (slot.Value == 0 || (slot.Hash == hash && KeyEquals(slot, name))) return i;
  }
}

int32_t TDomainNameIndex::Find(std::string_view name) const {
  if (FCount == 0) return 0;
  return FSlots[Locate(name, static_cast<uint32_t>(HashNameNoCase(name)))].Value;
}

void TDomainNameIndex::Put(std::string_view name, int32_t value) {
  if (name.empty() || value < 1) return;
  // At most half the slots in use keeps the runs short.
  if ((FCount + 1) * 2 > FSlots.size()) Rebuild(FCount + 1);
  const uint32_t hash = static_cast<uint32_t>(HashNameNoCase(name));
  TSlot& slot = FSlots[Locate(name, hash)];
  if (slot.Value != 0) {
    slot.Value = value;
    return;
  }
  slot.Hash = hash;
  slot.Value = value;
  slot.KeyAt = static_cast<uint32_t>(FKeys.size());
  slot.KeyLength = static_cast<uint32_t>(name.size());
  for (char c : name) FKeys.push_back(LowerByte(c));
  ++FCount;
}

bool TDomainNameIndex::Remove(std::string_view name, int32_t onlyValue) {
  if (FCount == 0) return false;
  size_t hole = Locate(name, static_cast<uint32_t>(HashNameNoCase(name)));
  if (FSlots[hole].Value == 0 || (onlyValue > 0 && FSlots[hole].Value != onlyValue)) return false;
  FUnusedKeyBytes += FSlots[hole].KeyLength;
  --FCount;
  // Later members of the run move back over the hole when their home slot
  // does not lie between the hole and them, so no run is ever broken.
  const size_t mask = FSlots.size() - 1;
  for (size_t i = (hole + 1) & mask; FSlots[i].Value != 0; i = (i + 1) & mask) {
    const size_t home = FSlots[i].Hash & mask;
    const bool homeBetween = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (!homeBetween) {
      FSlots[hole] = FSlots[i];
      hole = i;
    }
  }
  FSlots[hole] = TSlot{};
  if (FUnusedKeyBytes > 4096 && FUnusedKeyBytes > FKeys.size() / 2) Rebuild(FCount);
  return true;
}

void TDomainNameIndex::Clear() {
  FSlots.clear();
  FKeys.clear();
  FCount = 0;
  FUnusedKeyBytes = 0;
}

void TDomainNameIndex::Rebuild(size_t minCount) {
  size_t size = 16;
  while (size < minCount * 2) size *= 2;
  std::vector<TSlot> slots(size);
  std::string keys;
  keys.reserve(FKeys.size() - FUnusedKeyBytes);
  for (const TSlot& old : FSlots) {
    if (old.Value == 0) continue;
    size_t i = old.Hash & (size - 1);
    while (slots[i].Value != 0) i = (i + 1) & (size - 1);
    slots[i] = old;
    slots[i].KeyAt = static_cast<uint32_t>(keys.size());
    keys.append(FKeys, old.KeyAt, old.KeyLength);
  }
  FSlots.swap(slots);
  FKeys.swap(keys);
  FUnusedKeyBytes = 0;
}

}  // namespace gs
