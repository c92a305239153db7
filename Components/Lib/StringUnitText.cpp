// Token, split/join, search, match and replace functions.
#include "Components/Lib/StringUnitText.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/StringItems.h"
#include "Components/Lib/StringUnitCore.h"

namespace gs {

namespace {

// The cast matters where char is signed: byte 0xC3 would otherwise read as -61, pass the test, and
// letters beyond ASCII would be trimmed off. Control bytes, including zero, count as blanks.
inline bool IsTrimmed(char c) { return static_cast<uint8_t>(c) <= 32; }

}  // namespace

// Returns a view into the caller's memory, which must outlive it. For " ab " first stops at 1 and
// last at 3, giving the 2 bytes from 1. For an all-blank text first runs up to last, the second
// loop does nothing and the view is empty.
std::string_view TrimView(std::string_view s) {
  size_t first = 0, last = s.size();
  while (first < last && IsTrimmed(s[first])) ++first;
  while (last > first && IsTrimmed(s[last - 1])) --last;
  return s.substr(first, last - first);
}

namespace {

// Changes bytes in place and keeps the length, so positions found in the result also hold for the
// original text.
std::string LowerAsciiStr(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// Reads n bytes from both pointers without a check; the callers make sure beforehand that the
// occurrence fits into the text.
inline bool SameBytes(const char* a, const char* b, size_t n, bool ignoreCase) {
  return ignoreCase ? SameTextAscii(std::string_view(a, n), std::string_view(b, n)) : std::memcmp(a, b, n) == 0;
}

// Whole-word edges: the byte before position i (1-based) unless i is the
// left edge, the byte after the occurrence unless it reaches the right edge.
inline bool WordEdgesFree(const std::string& s, int32_t i, int32_t subLen, int32_t leftEdge, int32_t rightEdge) {
  // Position i is 1-based, so the byte before it has the 0-based index i - 2. The test against
  // leftEdge comes first and keeps that index from going below 0 at the start of the text.
  if (i != leftEdge && IsWordChar(s[static_cast<size_t>(i) - 2])) return false;
  // The 1-based position of the last byte is also the 0-based index of the byte after it: for i =
  // 3 and subLen = 3, end is 5 and s[5] is the sixth byte. Testing rightEdge first keeps that read
  // inside the text.
  const int32_t end = i + subLen - 1;
  return end >= rightEdge || !IsWordChar(s[static_cast<size_t>(end)]);
}

// Calls visit(item) for each separator-terminated item (trimmed) of s, which
// ends with the separator; stops when visit returns true.
template <typename Visit>
bool AnyItem(const std::string& s, char separator, Visit visit) {
  // Text after the last separator is not visited, which is why callers append one. Empty items are
  // passed on too: "a,,b," visits "a", "" and "b". The views point into s and are valid only while
  // it lives.
  size_t begin = 0;
  for (size_t p = s.find(separator); p != std::string::npos; p = s.find(separator, begin)) {
    if (visit(TrimView(std::string_view(s).substr(begin, p - begin)))) return true;
    begin = p + 1;
  }
  return false;
}

// Reduces every run of "*" to one star.
std::string CollapseStars(const std::string& mask) {
  std::string out;
  out.reserve(mask.size());
  // A second star in a row adds nothing, since a star also matches an empty run: "a***b" becomes
  // "a*b".
  for (char c : mask)
    if (c != '*' || out.empty() || out.back() != '*') out.push_back(c);
  return out;
}

// "*" any run, "?" any one byte. Greedy with a single resume point: the
// last star seen is retried one byte later, which covers every earlier star,
// so the work stays within text length times mask length.
bool MatchMask(std::string_view text, std::string_view mask, bool caseSensitive) {
  size_t t = 0, m = 0;
  size_t starMask = std::string_view::npos, starText = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so that a "*" in the text can't use up a
    // mask star as an ordinary byte. The star first takes an empty run; starText marks where that
    // run ends.
    if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starText = t;
    } else if (m < mask.size() &&
               (mask[m] == '?' || mask[m] == text[t] ||
                (!caseSensitive && LowerAscii(mask[m]) == LowerAscii(text[t])))) {
      ++t;
      ++m;
    } else if (starMask != std::string_view::npos) {
      // Mismatch after a star: let the star take one more byte and try the rest of the mask again.
      // For text "abcbd" and mask "a*bd", "b" matches at index 1 but "c" is not "d"; the star
      // grows, the search below jumps to the "b" at index 3, and the rest matches.
      m = starMask + 1;
      t = ++starText;
      // The jump needs an exact byte to look for, so it is left out when case is ignored or the
      // next mask byte is a wildcard.
      if (caseSensitive && m < mask.size() && mask[m] != '?' && mask[m] != '*') {
        // The star must swallow everything up to the next copy of the literal after it.
        const void* hit = std::memchr(text.data() + t, mask[m], text.size() - t);
        // Without another copy of this literal no longer run of the star can succeed either, so
        // the match fails at once.
        if (!hit) return false;
        t = starText = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      }
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // The text is used up here. Leftover stars match nothing and were skipped; any other leftover
  // mask byte still needs a text byte, so the match fails.
  return m == mask.size();
}

// Keeps the text before the first marker, trimmed; a doubled marker ("##")
// stands for the marker itself and is kept once.
std::string CutAtMarker(std::string s, const std::string& marker) {
  size_t from = 0;
  for (;;) {
    const size_t p = s.find(marker, from);
    // Without a cutting marker the text comes back as it is, outer blanks included; trimming
    // happens only when something is cut.
    if (p == std::string::npos) return s;
    // Doubling is judged by the marker's first byte alone. Searching goes on after the first byte
    // of the marker that was kept: "a###b" loses one "#" to become "a##b", the next "#" found is
    // not doubled, and the result is "a#".
    if (p + marker.size() < s.size() && s[p + marker.size()] == marker[0]) {
      s.erase(p, marker.size());
      from = p + 1;
      continue;
    }
    return std::string(TrimView(std::string_view(s).substr(0, p)));
  }
}

}  // namespace

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string TrimLeft(std::string_view s) {
  size_t first = 0;
  while (first < s.size() && IsTrimmed(s[first])) ++first;
  return std::string(s.substr(first));
}

std::string TrimRight(std::string_view s) {
  size_t last = s.size();
  while (last > 0 && IsTrimmed(s[last - 1])) --last;
  return std::string(s.substr(0, last));
}

// ---- tokens, split and join ------------------------------------------------

std::string GetToken(const std::string& s, int32_t index, char separator, bool rest, bool keepSourceUntrimmed,
                     bool keepFieldUntrimmed, uint32_t options) {
  // The flags only add to options: passing false does not clear a bit that the caller already set
  // there.
  if (rest) options |= gtRest;
  if (keepSourceUntrimmed) options |= gtKeepSource;
  if (keepFieldUntrimmed) options |= gtKeepField;
  if (s.empty()) return std::string();
  // Declared outside the block below because text may become a view of it and must stay valid
  // until the field is copied out.
  std::string collapsed;
  std::string_view text = s;
  if (options & gtCollapse) {
    collapsed.reserve(s.size());
    for (char c : s)
      if (c != separator || collapsed.empty() || collapsed.back() != separator) collapsed.push_back(c);
    text = collapsed;
  }
  // Trimming before the fields are counted matters when the separator is itself a blank: field 0
  // of " a b" split at blanks is "a", but with gtKeepSource it is the empty field before the first
  // blank.
  if (!(options & gtKeepSource)) {
    text = TrimView(text);
    if (text.empty()) return std::string();
  }
  size_t fieldStart = 0, fieldEnd = text.size();
  int32_t counter = 0;
  bool stopped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != separator) continue;
    // For "a;b;c" and index 1, the first ";" moves fieldStart to 2 and the counter to 1; the
    // second ends the field at 3, giving "b", or "b;c" with gtRest.
    if (counter == index) {
      fieldEnd = i;
      stopped = true;
      break;
    }
    fieldStart = i + 1;
    ++counter;
  }
  // The last field has no separator behind it, so it is recognized by the counter. An index past
  // the last field, or a negative one, gives an empty string.
  if (!stopped && counter != index) return std::string();
  if (options & gtRest) fieldEnd = text.size();
  std::string_view field = text.substr(fieldStart, fieldEnd - fieldStart);
  if (!(options & gtKeepField)) field = TrimView(field);
  return std::string(field);
}

std::string GetTokenCollapsed(const std::string& s, int32_t index, char separator, bool rest,
                              bool keepSourceUntrimmed, bool keepFieldUntrimmed) {
  // Runs of separators count as one here: field 1 of "a;;b" is "b", where GetToken without
  // gtCollapse finds an empty field.
  return GetToken(s, index, separator, rest, keepSourceUntrimmed, keepFieldUntrimmed, gtCollapse);
}

// Reads one field per call; position is 1-based and carries the state between calls. With "a,b",
// position 1 gives "a" and moves to 3, then "b" and moves to 4. An empty result may be an empty
// field, so test position against the length to see the end.
std::string FetchToken(const std::string& s, char separator, int32_t& position) {
  const int32_t len = static_cast<int32_t>(s.size());
  if (position > len) return std::string();
  const int32_t start = std::max(position, 1);
  const int32_t p = PosCharEx(separator, s, start, len);
  const int32_t end = p == 0 ? len + 1 : p;  // just past the field
  position = end + (p == 0 ? 0 : 1);
  return Trim(std::string_view(s).substr(static_cast<size_t>(start) - 1, static_cast<size_t>(end - start)));
}

bool SplitToArray(const std::string& s, char separator, TAnsiStringArray& items, bool trim) {
  items.clear();
  return SplitItems(s, separator, trim, [&](std::string item) { items.push_back(std::move(item)); });
}

bool SplitToArrayW(const std::u16string& s, char separator, TAnsiStringArray& items, bool trim) {
  return SplitToArray(UnicodeToAnsi(s), separator, items, trim);
}

std::string JoinArray(const TAnsiStringArray& items, const std::string& separator, bool dropLastSeparator) {
  return JoinItems(items, separator, dropLastSeparator);
}

bool HasCommonItem(const std::string& a, const std::string& b, char separator) {
  // A blank list has no items, so even two blank lists have nothing in common.
  if (TrimView(a).empty() || TrimView(b).empty()) return false;
  std::string la = LowerAsciiStr(a), lb = LowerAsciiStr(b);
  // Two texts without a separator are compared whole, with neither the trimming nor the length
  // limit of the item loop below.
  if (la.find(separator) == std::string::npos && lb.find(separator) == std::string::npos) return la == lb;
  // AnyItem visits only terminated items, so each list gets a closing separator if it lacks one.
  // Calling back() is fine because neither string is empty after the first check.
  if (la.back() != separator) la.push_back(separator);
  if (lb.back() != separator) lb.push_back(separator);
  return AnyItem(la, separator, [&](std::string_view itemA) {
    // Items of b take part with their first 255 bytes only.
    return AnyItem(lb, separator, [&](std::string_view itemB) { return itemA == itemB.substr(0, 255); });
  });
}

bool ContainsAnyItem(const std::string& wordList, const std::string& text, bool caseSensitive, bool wholeWord,
                     char separator) {
  // Both texts are lower-cased once here, so each FindStr call can compare exact bytes instead of
  // folding case again for every word.
  const std::string words = caseSensitive ? wordList : LowerAsciiStr(wordList);
  const std::string subject = caseSensitive ? text : LowerAsciiStr(text);
  if (words.find(separator) == std::string::npos) return FindStr(words, subject, 0, 0, wholeWord, false) > 0;
  // The separator is added even if the list already ends with one; the extra empty item is
  // skipped. The joined temporary lives until the call returns, so the item views stay valid.
  return AnyItem(words + separator, separator, [&](std::string_view item) {
    return !item.empty() && FindStr(std::string(item), subject, 0, 0, wholeWord, false) > 0;
  });
}

std::string CopyAfterChar(const std::string& s, char c) {
  const size_t p = s.find(c);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

// Without c in the text, find returns npos and substr copies everything, so the whole string comes
// back where CopyAfterChar gives an empty one.
std::string CopyBeforeChar(const std::string& s, char c) { return s.substr(0, s.find(c)); }

// ---- search and compare ----------------------------------------------------

int32_t FindStr(const std::string& sub, const std::string& s, int32_t start, int32_t last, bool wholeWord,
                bool ignoreCase) {
  if (sub.empty() || s.empty()) return 0;
  const int32_t len = static_cast<int32_t>(s.size());
  const int32_t subLen = static_cast<int32_t>(sub.size());
  // Positions are 1-based and inclusive. A start below 1 means the beginning, and a last below 1
  // or past the end means the end of the text.
  if (start < 1) start = 1;
  if (last < 1 || last > len) last = len;
  if (last < start) return 0;
  if (!wholeWord && !ignoreCase) {
    const size_t p = std::string_view(s).find(sub, static_cast<size_t>(start) - 1);
    if (p == std::string::npos) return 0;
    const int32_t i = static_cast<int32_t>(p) + 1;
    // The whole occurrence must lie within last. "ab" is found in "xxab" at 3 but ends at 4, so
    // last = 3 gives 0. If the first occurrence does not fit, later ones don't either.
    return i + subLen - 1 <= last ? i : 0;
  }
  const char first = ignoreCase ? LowerAscii(sub[0]) : sub[0];
  for (int32_t i = start; i <= last; ++i) {
    const char c = s[static_cast<size_t>(i) - 1];
    if ((ignoreCase ? LowerAscii(c) : c) != first) continue;
    // An occurrence starting here would run past the text, and so would any later one. Stopping
    // also keeps SameBytes from reading beyond the end.
    if (i + subLen - 1 > len) return 0;
    if (!SameBytes(s.data() + i - 1, sub.data(), sub.size(), ignoreCase)) continue;
    // The limits of the search count as word edges: "cat" in "concat" with start 4 is accepted,
    // because the byte before position 4 is not looked at.
    if (wholeWord && !WordEdgesFree(s, i, subLen, start, last)) continue;
    return i + subLen - 1 <= last ? i : 0;
  }
  return 0;
}

int32_t FindStrBack(const std::string& sub, const std::string& s, int32_t from, int32_t lowest, bool wholeWord,
                    bool ignoreCase) {
  if (sub.empty() || s.empty()) return 0;
  const int32_t len = static_cast<int32_t>(s.size());
  const int32_t subLen = static_cast<int32_t>(sub.size());
  if (from <= 0 || from > len) from = len;
  if (lowest < 1) lowest = 1;
  if (from < lowest) return 0;
  // Occurrences may reach beyond `from`; whole words are judged at the text's own ends.
  for (int32_t i = std::min(from, len - subLen + 1); i >= lowest; --i) {
    if (!SameBytes(s.data() + i - 1, sub.data(), sub.size(), ignoreCase)) continue;
    if (wholeWord && !WordEdgesFree(s, i, subLen, 1, len)) continue;
    return i;
  }
  // Also reached when sub is longer than s: the first position tried is then 0 or less, below
  // lowest, and the loop does not run.
  return 0;
}

int32_t PosNoCase(const std::string& sub, const std::string& s) { return FindStr(sub, s, 1, 0, false, true); }

int32_t LastPos(const std::string& sub, const std::string& s) {
  // rfind would report an empty string as found at the end of s; here it counts as not found.
  if (sub.empty()) return 0;
  const size_t p = s.rfind(sub);
  return p == std::string::npos ? 0 : static_cast<int32_t>(p) + 1;
}

int32_t RPosChar(char c, const std::string& s, int32_t from) {
  const int32_t len = static_cast<int32_t>(s.size());
  // Only 0 or a value past the end means the end of the text. A negative from stays as it is, the
  // loop does not run and the result is 0, whereas FindStrBack searches from the end.
  if (from == 0 || from > len) from = len;
  for (int32_t i = from; i >= 1; --i)
    if (s[static_cast<size_t>(i) - 1] == c) return i;
  return 0;
}

int32_t PosCharEx(char c, const std::string& s, int32_t start, int32_t last) {
  return PosCharFast(c, s, start, last);
}

// Counts from zero, and gives the last occurrence when there are fewer than asked for. For commas
// in "a,b,c", n = 0 gives 2, n = 1 gives 4 and n = 5 gives 4 as well; n = -1 gives 0.
int32_t PosCharNth(char c, const std::string& s, int32_t n) {
  if (n == -1) return 0;
  int32_t result = 0, seen = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != c) continue;
    result = static_cast<int32_t>(i) + 1;
    if (++seen == n) break;
  }
  return result;
}

int32_t PosCharFast(char c, const std::string& s, int32_t start, int32_t last) {
  const int32_t len = static_cast<int32_t>(s.size());
  if (start < 1) start = 1;
  if (last <= 0 || last > len) last = len;
  if (last < start) return 0;
  const void* p = s.data() + start - 1;
  int32_t count = last - start + 1;
  // After a hit, count holds the number of bytes before it, so start + count is its 1-based
  // position: with start 3 and the byte found 2 further on, the result is 5.
  return ScanForByte(p, count, static_cast<uint8_t>(c)) ? start + count : 0;
}

// Changes both arguments. On a hit memory points just past the byte and count is the number of
// bytes before it; on a miss memory points to the end and count keeps its value. With a count of 0
// or less neither changes.
bool ScanForByte(const void*& memory, int32_t& count, uint8_t value) {
  if (count <= 0) return false;
  const auto* base = static_cast<const uint8_t*>(memory);
  const auto* hit = static_cast<const uint8_t*>(std::memchr(base, value, static_cast<size_t>(count)));
  if (!hit) {
    memory = base + count;
    return false;
  }
  memory = hit + 1;
  count = static_cast<int32_t>(hit - base);
  return true;
}

int32_t PosCharSet(const std::string& s, const TSysCharSet& set, int32_t start) {
  for (size_t i = static_cast<size_t>(std::max(start, 1)) - 1; i < s.size(); ++i)
    if (set.Contains(s[i])) return static_cast<int32_t>(i) + 1;
  return 0;
}

int32_t CountChar(const std::string& s, char c) { return static_cast<int32_t>(std::count(s.begin(), s.end(), c)); }

bool BufStartsWith(const std::string& sub, const void* buffer, int32_t length) {
  // The negative test must come before the cast, which would turn -1 into a huge size and let
  // memcmp read past the buffer.
  return length >= 0 && static_cast<size_t>(length) >= sub.size() && std::memcmp(buffer, sub.data(), sub.size()) == 0;
}

bool BufEndsWith(const std::string& sub, const void* buffer, int32_t length) {
  return length >= 0 && static_cast<size_t>(length) >= sub.size() &&
         std::memcmp(static_cast<const char*>(buffer) + length - sub.size(), sub.data(), sub.size()) == 0;
}

bool StartsWithStr(const std::string& s, const std::string& prefix, bool caseSensitive) {
  // An empty prefix counts as no match, unlike the usual convention that every string starts with
  // the empty one.
  if (prefix.empty() || s.size() < prefix.size()) return false;
  if (s.compare(0, prefix.size(), prefix) == 0) return true;
  return !caseSensitive && LowerCaseLocale(s.substr(0, prefix.size())) == LowerCaseLocale(prefix);
}

bool HasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

bool WildcardMatch(const std::string& s, const std::string& mask, bool caseSensitive) {
  // Without wildcards the whole strings are compared, ignoring case by the locale's rules; masks
  // with wildcards go through MatchMask, which folds ASCII letters only.
  if (!HasWildcards(mask)) return caseSensitive ? s == mask : SameTextLocale(s, mask);
  // With a single star in front, the rest of the mask has a fixed length and must match the end of
  // the text. For "*.txt" the tail is 4 bytes, so only the last 4 bytes of s are compared.
  if (mask[0] == '*' && mask.find('*', 1) == std::string::npos) {
    const size_t tail = mask.size() - 1;
    if (s.size() < tail) return false;
    return MatchMask(std::string_view(s).substr(s.size() - tail), std::string_view(mask).substr(1), caseSensitive);
  }
  // No refusal of masks with many stars: the matcher is polynomial.
  if (mask.find("**") == std::string::npos) return MatchMask(s, mask, caseSensitive);
  return MatchMask(s, CollapseStars(mask), caseSensitive);
}

// ---- replace and rewrite ---------------------------------------------------

std::string ReplaceFlags(const std::string& s, const std::string& oldText, const std::string& newText,
                         uint32_t flags) {
  if (s.empty() || oldText.empty()) return s;
  const bool all = flags & rfReplaceAll;
  const bool ignoreCase = flags & rfIgnoreCase;
  const size_t oldLen = oldText.size();
  // Translates between the 0-based offsets used here and the 1-based positions of FindStr, where 0
  // means not found.
  auto next = [&](size_t from) -> size_t {
    if (from >= s.size()) return std::string::npos;
    const int32_t p = FindStr(oldText, s, static_cast<int32_t>(from) + 1, 0, false, ignoreCase);
    return p == 0 ? std::string::npos : static_cast<size_t>(p) - 1;
  };
  uint64_t estimate = all ? (s.size() / oldLen + 1) * uint64_t{newText.size()}
                          : uint64_t{s.size()} - oldLen + newText.size() + 2;
  estimate = std::max<uint64_t>(estimate, s.size());
  // The estimate only sizes the reserve, so a very large one is replaced by an exact size from a
  // trial pass over the matches. The single-replacement estimate also comes here when oldText is
  // so much longer than s that the unsigned subtraction wraps; the pass then finds no match and
  // settles on the size of s.
  if (estimate > 50'000'000) {
    int64_t size = static_cast<int64_t>(s.size());
    for (size_t p = next(0); p != std::string::npos; p = all ? next(p + oldLen) : std::string::npos)
      size += static_cast<int64_t>(newText.size()) - static_cast<int64_t>(oldLen);
    estimate = static_cast<uint64_t>(size);
  }
  std::string out;
  out.reserve(estimate);
  size_t done = 0;
  // The search goes on in s behind the replaced text, so newText is not searched again. Replacing
  // every "aa" in "aaa" with "a" gives "aa", not "a".
  for (size_t p = next(0); p != std::string::npos; p = all ? next(done) : std::string::npos) {
    out.append(s, done, p - done).append(newText);
    done = p + oldLen;
  }
  out.append(s, done, std::string::npos);
  return out;
}

void ReplaceInPlace(std::string& s, const std::string& oldText, const std::string& newText, bool caseSensitive,
                    bool replaceAll) {
  // The result is built in a separate string before s is overwritten, so oldText or newText may
  // even refer to s itself.
  s = ReplaceFlags(s, oldText, newText, (replaceAll ? rfReplaceAll : 0) | (caseSensitive ? 0 : rfIgnoreCase));
}

std::string StripComments(const std::string& s, uint32_t keep) {
  std::string out = s;
  // The marker includes the blank after the slashes, so "a//b" stays whole; slashes without the
  // blank are removed only when they are the entire text.
  if (!(keep & scKeepSlashes)) {
    if (out.find("// ") != std::string::npos)
      out = CutAtMarker(std::move(out), "// ");
    else if (out == "//")
      out.clear();
  }
  if (!(keep & scKeepHash)) out = CutAtMarker(std::move(out), "#");
  if (!(keep & scKeepBlock)) {
    const size_t open = out.find("/*");
    if (open != std::string::npos) {
      // An unclosed block comment runs to the end of the text.
      const size_t close = out.find("*/", open + 2);
      out.erase(open, close == std::string::npos ? std::string::npos : close + 2 - open);
      out = Trim(out);
    }
  }
  return out;
}

std::string CSVQuote(const std::string& s, char separator) {
  std::string out;
  out.reserve(s.size() + 2);
  bool wrap = false;
  for (char c : s) {
    // Inner quotes are doubled, and a quote also forces wrapping, so a doubled quote does not
    // appear without the outer pair. A comma forces wrapping even when another separator is in
    // use.
    if (c == '"') out.push_back('"');
    out.push_back(c);
    wrap = wrap || c == '\r' || c == '\n' || c == '"' || c == ',' || c == separator;
  }
  return wrap ? '"' + out + '"' : out;
}

std::string DequoteStr(const std::string& s) {
  // The length test keeps a lone quote from serving as both ends. Only the outer pair is removed;
  // quotes doubled inside by CSVQuote stay doubled.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

std::string AngleBracket(const std::string& s) {
  // Text already in brackets is returned unchanged, so applying this twice gives the same as once.
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') return s;
  return '<' + s + '>';
}

std::string EscapeCharSet(const std::string& s, const TSysCharSet& set, char escape) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The escape char is itself escaped only if the set contains it; include it there if the
    // result has to be turned back without ambiguity.
    if (set.Contains(c)) out.push_back(escape);
    out.push_back(c);
  }
  return out;
}

std::string FilterCharSet(const std::string& s, const TSysCharSet& set) {
  std::string out;
  for (char c : s)
    if (set.Contains(c)) out.push_back(c);
  return out;
}

}  // namespace gs
