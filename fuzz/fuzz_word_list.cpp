// A content filter's word list against a text, both of outside bytes: the
// first byte holds the flags (case, whole words), the rest is the list, a
// NUL, and the text. Every way the filter answers "does the text hold a
// word of the list" must agree with the plain one (ContainsAnyItem on the
// filter's lowering): the thread cache's automaton, its 16-byte skip, an
// automaton kept apart from the cache, and a prepared pattern against the
// pattern as text.
#include <cstdint>
#include <cstring>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "FuzzCheck.h"
#include "security/ContentFilterConditions.h"
#include "security/ContentPatternCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0] & (gs::saCaseSensitive | gs::saWholeWords);
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  const char* split = static_cast<const char*>(std::memchr(rest, '\0', length));
  const size_t listLength = split ? static_cast<size_t>(split - rest) : length;
  const std::string list(rest, listLength);
  const std::string text = split ? std::string(split + 1, rest + length) : std::string();
  const bool fold = !(flags & gs::saCaseSensitive);
  const bool whole = (flags & gs::saWholeWords) != 0;

  // The automaton trims its items; without a ";" the plain way takes the
  // whole list as one word as it stands, so only lists that trimming
  // leaves alone compare there (the filter sends it no other).
  const bool listForm = list.find(';') != std::string::npos || list.empty() ||
                        (static_cast<uint8_t>(list.front()) > ' ' && static_cast<uint8_t>(list.back()) > ' ');
  const bool cached = gs::CachedListContains(list, text, whole, fold);
  if (listForm) {
    const bool plain = gs::ContainsAnyItem(fold ? gs::LowerFilterText(list) : list,
                                           fold ? gs::LowerFilterText(text) : text, true, whole, ';');
    FUZZ_CHECK(cached == plain);
  }
  FUZZ_CHECK(gs::detail::CachedListContainsNarrow(list, text, whole, fold) == cached);
  FUZZ_CHECK(gs::WordSetContains(*gs::CachedWordSet(list, fold), text, whole) == cached);

  for (const gs::TContainType type : {gs::ctContainList, gs::ctNoContainList, gs::ctContain, gs::ctNoContain}) {
    const gs::TPreparedPattern prepared(list, type, flags);
    FUZZ_CHECK(gs::MatchContainText(type, prepared, text, flags, true) ==
               gs::MatchContainText(type, list, text, flags, true));
  }
  return 0;
}
