// Part of unit StringUnit (gathered by StringUnit.h).
// Token, split/join, search, match and replace functions over 8-bit strings.
// Positions are 1-based, 0 meaning none; ranges start..last are inclusive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gs {

using TAnsiStringArray = std::vector<std::string>;

// A set of byte values.
class TSysCharSet {
public:
  constexpr TSysCharSet() = default;
  constexpr TSysCharSet(std::string_view chars) {
    for (char c : chars) Include(c);
  }
  constexpr TSysCharSet& Include(char c) {
    const auto b = static_cast<uint8_t>(c);
    FBits[b >> 6] |= uint64_t{1} << (b & 63);
    return *this;
  }
  constexpr TSysCharSet& IncludeRange(char first, char last) {
    for (int b = static_cast<uint8_t>(first); b <= static_cast<uint8_t>(last); ++b) Include(static_cast<char>(b));
    return *this;
  }
  constexpr bool Contains(char c) const {
    const auto b = static_cast<uint8_t>(c);
    return (FBits[b >> 6] >> (b & 63)) & 1;
  }

private:
  uint64_t FBits[4] = {};
};

// Bytes of value 32 or less (space and every control byte) removed.
std::string Trim(std::string_view s);
// The same without a copy: a view into s.
std::string_view TrimView(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// Only "A".."Z" folded; every other byte kept.
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Eight bytes at once: 0x80 in each byte of word that is an ASCII capital,
// 0 elsewhere. The sums stay within their bytes (at most 0x7F + 0x3F), and a
// byte with the top bit set (non-ASCII) is no capital.
inline uint64_t AsciiCapitalBytes(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x80 * kOnes;
  const uint64_t low = word & ~kHigh;
  const uint64_t fromA = low + (0x80 - 'A') * kOnes;
  const uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;
  return fromA & ~pastZ & ~word & kHigh;
}
// LowerAscii on each of the eight bytes of word.
inline uint64_t LowerAsciiWord(uint64_t word) { return word | (AsciiCapitalBytes(word) >> 2); }
// Equal but for the case of ASCII letters.
inline bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (LowerAscii(a[k]) != LowerAscii(b[k])) return false;
  return true;
}
// Whether s holds CR, LF or NUL: text that would end a stored line or a
// header early.
inline bool HoldsLineBreakOrNul(std::string_view s) {
  for (const char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}
// s with each CR, LF and NUL made a blank.
inline std::string BlankLineBreaksAndNul(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return s;
}
// "0".."9", "A".."Z", "a".."z": the characters of a whole word.
inline bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ---- tokens, split and join ------------------------------------------------

// GetToken option bits (or-ed with its Boolean arguments).
constexpr uint32_t gtCollapse = 1, gtKeepSource = 2, gtKeepField = 4, gtRest = 8;

std::string GetToken(const std::string& s, int32_t index, char separator, bool rest = false,
                     bool keepSourceUntrimmed = false, bool keepFieldUntrimmed = false, uint32_t options = 0);
std::string GetTokenCollapsed(const std::string& s, int32_t index, char separator, bool rest = false,
                              bool keepSourceUntrimmed = false, bool keepFieldUntrimmed = false);
std::string FetchToken(const std::string& s, char separator, int32_t& position);
bool SplitToArray(const std::string& s, char separator, TAnsiStringArray& items, bool trim);
bool SplitToArrayW(const std::u16string& s, char separator, TAnsiStringArray& items, bool trim);
std::string JoinArray(const TAnsiStringArray& items, const std::string& separator, bool dropLastSeparator);
bool HasCommonItem(const std::string& a, const std::string& b, char separator);
bool ContainsAnyItem(const std::string& wordList, const std::string& text, bool caseSensitive, bool wholeWord,
                     char separator);
std::string CopyAfterChar(const std::string& s, char c);
std::string CopyBeforeChar(const std::string& s, char c);

// ---- search and compare ----------------------------------------------------

int32_t FindStr(const std::string& sub, const std::string& s, int32_t start = 1, int32_t last = 0,
                bool wholeWord = false, bool ignoreCase = false);
int32_t FindStrBack(const std::string& sub, const std::string& s, int32_t from = 0, int32_t lowest = 1,
                    bool wholeWord = false, bool ignoreCase = false);
int32_t PosNoCase(const std::string& sub, const std::string& s);
int32_t LastPos(const std::string& sub, const std::string& s);
int32_t RPosChar(char c, const std::string& s, int32_t from = 0);
int32_t PosCharEx(char c, const std::string& s, int32_t start = 1, int32_t last = 0);
int32_t PosCharNth(char c, const std::string& s, int32_t n);
int32_t PosCharFast(char c, const std::string& s, int32_t start = 1, int32_t last = 0);
bool ScanForByte(const void*& memory, int32_t& count, uint8_t value);
int32_t PosCharSet(const std::string& s, const TSysCharSet& set, int32_t start = 0);
int32_t CountChar(const std::string& s, char c);
bool BufStartsWith(const std::string& sub, const void* buffer, int32_t length);
bool BufEndsWith(const std::string& sub, const void* buffer, int32_t length);
bool StartsWithStr(const std::string& s, const std::string& prefix, bool caseSensitive);
bool HasWildcards(const std::string& s);
bool WildcardMatch(const std::string& s, const std::string& mask, bool caseSensitive);

// ---- replace and rewrite ---------------------------------------------------

constexpr uint32_t rfReplaceAll = 1, rfIgnoreCase = 2;
std::string ReplaceFlags(const std::string& s, const std::string& oldText, const std::string& newText,
                         uint32_t flags);
void ReplaceInPlace(std::string& s, const std::string& oldText, const std::string& newText, bool caseSensitive,
                    bool replaceAll);
// Keep bits: 1 keeps "// " comments, 2 keeps "#" comments, 4 keeps block comments.
constexpr uint32_t scKeepSlashes = 1, scKeepHash = 2, scKeepBlock = 4;
std::string StripComments(const std::string& s, uint32_t keep);
std::string CSVQuote(const std::string& s, char separator);
std::string DequoteStr(const std::string& s);
std::string AngleBracket(const std::string& s);
std::string EscapeCharSet(const std::string& s, const TSysCharSet& set, char escape);
std::string FilterCharSet(const std::string& s, const TSysCharSet& set);

}  // namespace gs
