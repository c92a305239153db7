// Walking the items of a separated list without copying them.
#pragma once

#include <cstdint>
#include <string_view>

namespace gs {

// Calls visit(item) for each item of s cut at separator, trimmed and
// without the empty ones, as SplitToArray(s, separator, items, true) gives
// them, but without copies.
template <class Visit>
void ForEachTrimmedItem(std::string_view s, char separator, Visit visit) {
  size_t begin = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool isSep = s[i] == separator;
    if (!isSep && i + 1 < s.size()) continue;
    size_t first = begin, last = isSep ? i : i + 1;
    begin = i + 1;
    // Bytes of value 32 or less are trimmed, as Trim does.
    while (first < last && static_cast<uint8_t>(s[first]) <= 32) ++first;
    while (last > first && static_cast<uint8_t>(s[last - 1]) <= 32) --last;
    if (last > first) visit(s.substr(first, last - first));
  }
}

}  // namespace gs
