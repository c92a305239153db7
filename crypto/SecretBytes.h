// Secrets held in strings: compared without telling by the time taken where
// they differ, and wiped before their memory is given back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/CryptoBits.h"

namespace gs {

// Equal texts, compared so that the time taken tells nothing about where
// they differ (only their lengths show).
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// Overwrites a string's bytes and empties it.
inline void WipeString(std::string& s) {
  cryptobits::SecureZero(s.data(), s.size());
  s.clear();
}

}  // namespace gs
