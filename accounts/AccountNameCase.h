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

inline uint64_t Load8(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof(word));
  return word;
}

}  // namespace name_case

// A name of eight bytes or more is read in words, the last one ending at the
// name's end (it may overlap the word before); a shorter one byte by byte.
inline bool HasUpperAscii(std::string_view name) {
  const size_t size = name.size();
  if (size < 8) return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  for (size_t i = 0; i + 8 < size; i += 8)
    if (AsciiCapitalBytes(name_case::Load8(name.data() + i)) != 0) return true;
  return AsciiCapitalBytes(name_case::Load8(name.data() + size - 8)) != 0;
}

// The lower-cased copy of LowerCaseKey, kept out of the callers' way.
[[gnu::noinline]] inline const std::string& LowerCaseCopy(const std::string& name, std::string& lowered) {
  lowered.assign(name);
  for (char& c : lowered) c = LowerAscii(c);
  return lowered;
}

// The name's lower-case key: the name itself when it has no capitals,
// otherwise lowered, filled with the lower-cased copy.
inline const std::string& LowerCaseKey(const std::string& name, std::string& lowered) {
  return HasUpperAscii(name) ? LowerCaseCopy(name, lowered) : name;
}

// Writes the name lower-cased to to (room for name.size() bytes, not
// overlapping the name); gives the end of what was written.
inline char* LowerAsciiInto(std::string_view name, char* to) {
  const size_t size = name.size();
  if (size < 8) return std::transform(name.begin(), name.end(), to, LowerAscii);
  const auto lower = [&](size_t at) {
    const uint64_t word = name_case::Load8(name.data() + at);
    const uint64_t lowered = LowerAsciiWord(word);
    std::memcpy(to + at, &lowered, sizeof(lowered));
  };
  for (size_t i = 0; i + 8 < size; i += 8) lower(i);
  lower(size - 8);
  return to + size;
}

// Whether the name lower-cases to the key (LowerCaseAscii(name) == key).
inline bool LowersTo(std::string_view name, std::string_view key) {
  const size_t size = name.size();
  if (size != key.size()) return false;
  if (size < 8) {
    for (size_t i = 0; i < size; ++i)
      if (LowerAscii(name[i]) != key[i]) return false;
    return true;
  }
  // A capital's 0x80 moved down to 0x20 is the bit lower-casing sets.
  const auto same = [&](size_t at) {
    const uint64_t word = name_case::Load8(name.data() + at);
    return LowerAsciiWord(word) == name_case::Load8(key.data() + at);
  };
  for (size_t i = 0; i + 8 < size; i += 8)
    if (!same(i)) return false;
  return same(size - 8);
}

}  // namespace gs
