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

// The position of key in names (sorted, upper case); False when absent.
template <size_t N>
bool FindVersitName(const std::string_view (&names)[N], std::string_view key, size_t& n) {
  std::string upper;
  if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    upper = VersitUpperCase(std::string(key));
    key = upper;
  }
  const auto hit = std::lower_bound(std::begin(names), std::end(names), key);
  if (hit == std::end(names) || *hit != key) return false;
  n = static_cast<size_t>(hit - std::begin(names));
  return true;
}

// Indexes the parser's properties by names; isList(n) tells the list names.
template <size_t N, class IsList>
TVersitNameIndex<N> IndexVersitNames(TVersitParser& parser, const std::string_view (&names)[N], IsList isList) {
  TVersitNameIndex<N> ix;
  const size_t maxEntries = static_cast<size_t>(std::max(parser.Limits.MaxEntries, 0));
  for (TVersitItem& item : parser.Data.Items) {
    size_t n = 0;
    if (!FindVersitName(names, TVersitParser::ItemKeyView(item.Name), n)) continue;
    ix.Last[n] = &item;
    if (isList(n) && ix.All[n].size() < maxEntries) ix.All[n].push_back(&item);
  }
  return ix;
}

}  // namespace gs
