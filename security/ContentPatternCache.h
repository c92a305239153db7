// Unit ContentPatternCache: the content filter's rule patterns prepared once
// per thread and kept: regular expressions compiled (JIT where the machine
// allows it) and ";"-separated word lists built into one automaton, so that
// a rule tested against many texts is not prepared again for each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace gs {

// Entries one thread keeps of each kind; past that its cache starts afresh.
inline constexpr size_t kPatternCacheEntries = 512;

// Pattern searched in Text without regard to case, bounded by MatchLimit:
// 1 found, 0 not found, kRegExLimitReached (Components/Lib/RegEx.h), or
// another negative value for a pattern that does not compile.
int32_t CachedRegExSearch(const std::string& Pattern, const std::string& Text, uint32_t MatchLimit);

// Whether some non-empty item (trimmed) of the ";"-separated List occurs in
// Text; with WholeWord only where it is bounded by non-word characters
// (ASCII letters and digits are word characters); with Fold letters compare
// as LowerFilterText makes them. Without Fold, the answer of
// ContainsAnyItem (Components/Lib/StringUnitText.h) for a list,
// case-sensitive; with it, that answer on both sides lowered.
bool CachedListContains(const std::string& List, const std::string& Text, bool WholeWord, bool Fold);

// The automaton CachedListContains builds for List, to be kept by whoever
// tests the same list against many texts: it stays valid after the
// thread's cache starts afresh, and answers for the text it was built from
// whatever becomes of List later.
class TWordSetMatcher;
std::shared_ptr<const TWordSetMatcher> CachedWordSet(const std::string& List, bool Fold);
// CachedListContains(List, Text, WholeWord, Fold) for the Set of List.
bool WordSetContains(const TWordSetMatcher& Set, const std::string& Text, bool WholeWord);

namespace detail {
// CachedListContains with the skip over text that starts no word in 16-byte
// vectors wherever the processor could take 32, so that both ways are
// tested on one machine.
bool CachedListContainsNarrow(const std::string& List, const std::string& Text, bool WholeWord, bool Fold);
}  // namespace detail

// The filter's own lowering, the same whatever the locale: the ASCII
// letters and the Windows-1252 upper-case letters.
inline uint8_t LowerFilterByte(uint8_t c) {
  const bool letter = static_cast<uint8_t>(c - 'A') < 26 || (static_cast<uint8_t>(c - 0xC0) < 0x1F && c != 0xD7);
  const bool pair = c == 0x8A || c == 0x8C || c == 0x8E;  // S, OE, Z with caron
  return static_cast<uint8_t>(c + (letter ? 0x20 : 0) + (pair ? 0x10 : 0) + (c == 0x9F ? 0x60 : 0));
}
std::string LowerFilterText(const std::string& Text);

}  // namespace gs
