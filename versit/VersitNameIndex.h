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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/InlineArray.h"
#include "versit/VersitTypes.h"

namespace gs {

// TVersitParser::ItemKeyView without a call for a name that has no group,
// as most have: their few bytes are looked at in place.
inline std::string_view VersitKeyView(std::string_view name) {
  for (const char c : name)
    if (c == '.') return TVersitParser::ItemKeyView(name);
  return name;
}

template <size_t N>
struct TVersitNameIndex {
  std::array<PVersitItem, N> Last{};
  // The properties of the list names in one list, each name's in a run of
  // it: All[n] is name n's, in document order.
  // An object of usual size keeps the list in the room here (no
  // allocation per parse), a larger one on the heap.
  struct TLists {
    TInlineArray<PVersitItem, 48> Items;
    std::array<uint32_t, N + 1> Start{};
    std::span<const PVersitItem> operator[](size_t n) const {
      return std::span<const PVersitItem>(Items.data() + Start[n], Start[n + 1] - Start[n]);
    }
  } All;

  // Taken for every field a card or event reads: without a call.
  [[gnu::always_inline]] const std::string& Value(size_t n) const {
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
  std::vector<TVersitItem>& items = parser.Data.Items;
  // Each property's name (N for none the index lists), on the stack for an
  // object of usual size.
  TInlineArray<uint32_t, 128> listed(items.size());
  std::array<uint32_t, N + 1> count{};
  for (size_t i = 0; i < items.size(); ++i) {
    size_t n = 0;
    listed[i] = N;
    if (!FindVersitName(names, buckets, VersitKeyView(items[i].Name), n)) continue;
    ix.Last[n] = &items[i];
    if (!isList(n) || count[n] >= maxEntries) continue;
    ++count[n];
    listed[i] = static_cast<uint32_t>(n);
  }
  for (size_t n = 0; n < N; ++n) ix.All.Start[n + 1] = ix.All.Start[n] + count[n];
  ix.All.Items.resize(ix.All.Start[N]);
  PVersitItem* const all = ix.All.Items.data();
  std::array<uint32_t, N + 1> next = ix.All.Start;
  for (size_t i = 0; i < items.size(); ++i)
    if (listed[i] != N) all[next[listed[i]]++] = &items[i];
  return ix;
}

}  // namespace gs
