// Walking, splitting and joining the items of a separated list: the text
// functions and the string lists share these.
#pragma once

#include <cstdint>
#include <string>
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

// Splits s at every separator; a separator at the very end gives no empty item after it.
template <class Add>
bool SplitItems(const std::string& s, char separator, bool trim, Add add) {
  const size_t n = s.size();
  if (trim) {
    ForEachTrimmedItem(s, separator, [&](std::string_view item) { add(std::string(item)); });
    return n > 0;
  }
  size_t begin = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool isSep = s[i] == separator;
    if (!isSep && i + 1 < n) continue;
    add(std::string(s.data() + begin, (isSep ? i : i + 1) - begin));
    begin = i + 1;
  }
  return n > 0;
}

// The items, each followed by separator; without the last separator when
// dropLastSeparator.
template <class Items>
std::string JoinItems(const Items& items, const std::string& separator, bool dropLastSeparator) {
  std::string out;
  for (const std::string& item : items) out.append(item).append(separator);
  if (dropLastSeparator && !out.empty()) out.resize(out.size() - separator.size());
  return out;
}

}  // namespace gs
