// Account and domain names match without regard to ASCII case, and the
// caches key them lower-cased (LowerCaseAscii). Nearly every name a login
// or a delivery brings is lower-case already, so these give the same keys
// and answers without the copy LowerCaseAscii makes each time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Components/Lib/StringUnitText.h"

namespace gs {

// Eight bytes at a time: a name is mostly a word or two of them.
namespace name_case {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x80 * kOnes;

inline uint64_t Load8(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof(word));
  return word;
}

// 0x80 in each byte of the word that is an ASCII capital, 0 elsewhere. The
// sums stay within their bytes (at most 0x7F + 0x3F), and a byte with the top
// bit set (non-ASCII) is no capital.
inline uint64_t CapitalBytes(uint64_t word) {
  const uint64_t low = word & ~kHigh;
  const uint64_t fromA = low + (0x80 - 'A') * kOnes;
  const uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;
  return fromA & ~pastZ & ~word & kHigh;
}

}  // namespace name_case

inline bool HasUpperAscii(std::string_view name) {
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8)
    if (name_case::CapitalBytes(name_case::Load8(name.data() + i)) != 0) return true;
  return std::any_of(name.begin() + static_cast<std::ptrdiff_t>(i), name.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The name's lower-case key: the name itself when it has no capitals,
// otherwise lowered, filled with the lower-cased copy.
inline const std::string& LowerCaseKey(const std::string& name, std::string& lowered) {
  if (!HasUpperAscii(name)) return name;
  lowered.assign(name);
  for (char& c : lowered) c = LowerAscii(c);
  return lowered;
}

// Whether the name lower-cases to the key (LowerCaseAscii(name) == key).
inline bool LowersTo(std::string_view name, std::string_view key) {
  if (name.size() != key.size()) return false;
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    // A capital's 0x80 moved down to 0x20 is the bit lower-casing sets.
    const uint64_t word = name_case::Load8(name.data() + i);
    if ((word | name_case::CapitalBytes(word) >> 2) != name_case::Load8(key.data() + i)) return false;
  }
  for (; i < name.size(); ++i)
    if (LowerAscii(name[i]) != key[i]) return false;
  return true;
}

}  // namespace gs
