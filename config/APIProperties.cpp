#include "config/APIProperties.h"

#include <array>
#include <bit>
#include <cstring>

namespace gs {

namespace {

static_assert(std::endian::native == std::endian::little, "names are hashed as little-endian words");

// Open addressing over a power of two, about a third full: a hit is nearly
// always found in the first slot. Slots hold row index + 1 (0 = empty).
constexpr unsigned kSlotBits = 12;
constexpr size_t kSlotCount = size_t{1} << kSlotBits;
static_assert(kAPIPropertyCount * 2 < kSlotCount);

constexpr size_t LongestName() {
  size_t longest = 0;
  for (const TAPIPropertyRow& row : kAPIPropertyRows)
    if (row.Name.size() > longest) longest = row.Name.size();
  return longest;
}
constexpr size_t kLongestName = LongestName();
constexpr size_t kLowerBuffer = (kLongestName + 7) / 8 * 8;

// The name is hashed eight bytes at a time (the last word zero-padded), so
// the same function runs on the table's names at compile time and on the
// lower-cased words of a looked-up name at run time.
constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
constexpr uint64_t Mix(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * kMultiplier;
  return hash ^ (hash >> 29);
}
constexpr size_t SlotOf(uint64_t hash, size_t length) {
  return static_cast<size_t>(Mix(hash, length) >> (64 - kSlotBits));
}

constexpr uint64_t NameHash(std::string_view name) {
  uint64_t hash = 0;
  for (size_t i = 0; i < name.size(); i += 8) {
    uint64_t word = 0;
    for (size_t j = 0; j < 8 && i + j < name.size(); ++j)
      word |= static_cast<uint64_t>(static_cast<uint8_t>(name[i + j])) << (8 * j);
    hash = Mix(hash, word);
  }
  return hash;
}

constexpr std::array<uint16_t, kSlotCount> BuildSlots() {
  std::array<uint16_t, kSlotCount> slots{};
  for (size_t row = 0; row < kAPIPropertyCount; ++row) {
    const std::string_view name = kAPIPropertyRows[row].Name;
    size_t slot = SlotOf(NameHash(name), name.size());
    while (slots[slot] != 0) slot = (slot + 1) & (kSlotCount - 1);
    slots[slot] = static_cast<uint16_t>(row + 1);
  }
  return slots;
}
constexpr std::array<uint16_t, kSlotCount> kSlots = BuildSlots();

// A..Z of eight bytes turned into a..z, every other byte (digits, "_", bytes
// of 128 and more) kept.
constexpr uint64_t kOnes = 0x0101010101010101ull;
inline uint64_t LowerWord(uint64_t word) {
  const uint64_t low7 = word & (0x7F * kOnes);
  const uint64_t aboveA = low7 + (0x80 - 'A') * kOnes;      // high bit set from 'A' on
  const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;  // high bit set after 'Z'
  const uint64_t upper = (aboveA ^ aboveZ) & ~word & (0x80 * kOnes);
  return word | (upper >> 2);
}

}  // namespace

const TAPIPropertyRow* FindAPIPropertyRow(std::string_view name) {
  const size_t length = name.size();
  if (length == 0 || length > kLongestName) return nullptr;
  char lower[kLowerBuffer];
  uint64_t hash = 0;
  for (size_t i = 0; i < length; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, name.data() + i, length - i < 8 ? length - i : 8);
    word = LowerWord(word);
    std::memcpy(lower + i, &word, 8);
    hash = Mix(hash, word);
  }
  for (size_t slot = SlotOf(hash, length);; slot = (slot + 1) & (kSlotCount - 1)) {
    const uint16_t entry = kSlots[slot];
    if (entry == 0) return nullptr;
    const TAPIPropertyRow& row = kAPIPropertyRows[entry - 1];
    if (row.Name.size() == length && std::memcmp(row.Name.data(), lower, length) == 0) return &row;
  }
}

intptr_t FindAPIProperty(std::string_view name, TCommandType& propType) {
  const TAPIPropertyRow* row = FindAPIPropertyRow(name);
  if (!row) return -1;
  propType = row->PropType;
  return row->Command;
}

}  // namespace gs
