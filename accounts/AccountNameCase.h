// Account and domain names match without regard to ASCII case, and the
// caches key them lower-cased (LowerCaseAscii). Nearly every name a login
// or a delivery brings is lower-case already, so these give the same keys
// and answers without the copy LowerCaseAscii makes each time.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "Components/Lib/StringUnitText.h"

namespace gs {

inline bool HasUpperAscii(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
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
  for (size_t i = 0; i < name.size(); ++i)
    if (LowerAscii(name[i]) != key[i]) return false;
  return true;
}

}  // namespace gs
