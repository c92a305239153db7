// The properties of a parsed object that a document class maps to fields,
// found in one pass instead of one lookup per field: the class lists the
// names it reads in a sorted table, and the index gives, per name, the last
// property of that name (the one GetItemValue finds) and, for the names it
// reads as lists, all of them in document order up to MaxEntries. Names
// compare by key (a group prefix ignored), ignoring ASCII case.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "versit/VersitTypes.h"

namespace gs {

template <size_t N>
struct TVersitNameIndex {
  std::array<PVersitItem, N> Last{};
  std::array<std::vector<PVersitItem>, N> All;

  const std::string& Value(size_t n) const {
    static const std::string kNone;
    return Last[n] ? Last[n]->Value : kNone;
  }
};

// The names (sorted, upper case) by their first byte: the names that start
// with byte c are names[From[c]] to names[To[c] - 1], so a lookup compares a
// key with a few names of its own length only.
template <size_t N>
struct TVersitNameBuckets {
  static_assert(N < 0xFFFF);
  std::array<uint16_t, 256> From{}, To{};

  explicit TVersitNameBuckets(const std::string_view (&names)[N]) {
    for (size_t i = N; i-- > 0;) {
      if (names[i].empty()) continue;
      const uint8_t c = static_cast<uint8_t>(names[i][0]);
      if (To[c] == 0) To[c] = static_cast<uint16_t>(i + 1);
      From[c] = static_cast<uint16_t>(i);
    }
  }
};

inline char VersitUpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The position of key (ASCII case ignored) in names; False when absent.
template <size_t N>
bool FindVersitName(const std::string_view (&names)[N], const TVersitNameBuckets<N>& buckets, std::string_view key,
                    size_t& n) {
  if (key.empty()) return false;
  const uint8_t first = static_cast<uint8_t>(VersitUpperChar(key[0]));
  for (size_t i = buckets.From[first]; i < buckets.To[first]; ++i) {
    const std::string_view name = names[i];
    if (name.size() != key.size()) continue;
    size_t k = 1;
    while (k < key.size() && VersitUpperChar(key[k]) == name[k]) ++k;
    if (k == key.size()) {
      n = i;
      return true;
    }
  }
  return false;
}

// Indexes the parser's properties by names; isList(n) tells the list names.
// buckets: those of names, which a caller builds once and keeps.
template <size_t N, class IsList>
TVersitNameIndex<N> IndexVersitNames(TVersitParser& parser, const std::string_view (&names)[N],
                                     const TVersitNameBuckets<N>& buckets, IsList isList) {
  TVersitNameIndex<N> ix;
  const size_t maxEntries = static_cast<size_t>(std::max(parser.Limits.MaxEntries, 0));
  for (TVersitItem& item : parser.Data.Items) {
    size_t n = 0;
    if (!FindVersitName(names, buckets, TVersitParser::ItemKeyView(item.Name), n)) continue;
    ix.Last[n] = &item;
    if (!isList(n) || ix.All[n].size() >= maxEntries) continue;
    if (ix.All[n].empty()) ix.All[n].reserve(4);  // lists hold a few entries: one allocation, not a growth each
    ix.All[n].push_back(&item);
  }
  return ix;
}

}  // namespace gs
