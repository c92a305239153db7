// Cutting, trimming, padding and wrapping.
#include "Components/Lib/StringUnitTrim.h"

#include <algorithm>
#include <array>

#include "Components/Lib/RbStringBuilder.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"

namespace gs {

namespace {

constexpr const char* kPadStringError = "Crittical exception in PadString";

// Narrower than Trim, which removes every byte up to 32: a NUL or another control byte at an end
// stops this trimming.
constexpr TSysCharSet kSpaces("\t\n\r ");

constexpr std::array<const char*, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Returns a length, not an index, so a string made up wholly of set bytes gives 0 and the unsigned
// counter never wraps.
size_t TrimmedEnd(const std::string& s, const TSysCharSet& set) {
  size_t last = s.size();
  while (last > 0 && set.Contains(s[last - 1])) --last;
  return last;
}

// Continuation bytes a UTF-8 lead byte announces; -1 for none.
int LeadLength(uint8_t b) {
  // Each mask also covers the zero bit after the leading ones, so a byte can match one test at
  // most: 0xE2 & 0xF0 is 0xE0, giving 2.
  if ((b & 0xE0) == 0xC0) return 1;
  if ((b & 0xF0) == 0xE0) return 2;
  if ((b & 0xF8) == 0xF0) return 3;
  if ((b & 0xFC) == 0xF8) return 4;
  if ((b & 0xFE) == 0xFC) return 5;
  return -1;
}

template <typename Char>
bool HasNonAscii(const std::basic_string<Char>& s, int32_t mode) {
  if (mode < 0 || mode > 2) return false;
  return std::any_of(s.begin(), s.end(), [mode](Char c) {
    // Where char is signed, 0xE9 would be negative and pass for a control byte.
    const auto v = static_cast<std::make_unsigned_t<Char>>(c);
    return (mode != 1 && v >= 128) || (mode != 0 && v < 32);
  });
}

}  // namespace

std::string MidStrA(const std::string& s, int32_t start, int32_t count) {
  if (start < 1) start = 1;
  // Also keeps substr from throwing when start lies past the end.
  if (count <= 0 || static_cast<size_t>(start) > s.size()) return std::string();
  return s.substr(static_cast<size_t>(start) - 1, static_cast<size_t>(count));
}

std::string CopyRange(const std::string& s, int32_t first, int32_t last) {
  // Worked out in 64 bits because a negative first with a large last would overflow; a last before
  // first gives count 0 and so an empty string.
  return MidStrA(s, first, static_cast<int32_t>(std::clamp<int64_t>(int64_t{last} - first + 1, 0, INT32_MAX)));
}

std::string LeftStrA(const std::string& s, int32_t n) { return MidStrA(s, 1, n); }

std::string RightStrA(const std::string& s, int32_t n) {
  // Must precede the cast, where a negative n would turn into a huge size and return all of s.
  if (n <= 0) return std::string();
  return static_cast<size_t>(n) >= s.size() ? s : s.substr(s.size() - static_cast<size_t>(n));
}

void SetStrFromBuffer(std::string& s, const void* buffer, int32_t length) {
  if (length <= 0 || !buffer) {
    s.clear();
    return;
  }
  s.assign(static_cast<const char*>(buffer), static_cast<size_t>(length));
}

std::string StrUntilNul(const std::string& s) { return s.substr(0, s.find('\0')); }

char LastChar(const std::string& s) { return s.empty() ? '\0' : s.back(); }

// The system code page has one byte per character.
const char* LastCharPtr(const std::string& s) { return s.empty() ? nullptr : s.data() + s.size() - 1; }

bool IsEmptyOrSemicolon(const std::string& s) { return s.empty() || s == ";"; }

std::string AddBackslash(const std::string& s) {
  // A drive such as "C:" stays as it is, and an empty path does not become the root.
  if (s.empty() || s.back() == '\\' || s.back() == ':') return s;
  return s + '\\';
}

std::string TrimCharSet(const std::string& s, const TSysCharSet& set) {
  const size_t last = TrimmedEnd(s, set);
  size_t first = 0;
  while (first < last && set.Contains(s[first])) ++first;
  return s.substr(first, last - first);
}

std::string TrimRightCharSet(const std::string& s, const TSysCharSet& set) { return s.substr(0, TrimmedEnd(s, set)); }

std::string TrimSpaces(const std::string& s) { return TrimCharSet(s, kSpaces); }

std::string TrimRightSpaces(const std::string& s) { return TrimRightCharSet(s, kSpaces); }

std::string PadLeft(const std::string& s, int32_t width, char padChar, bool truncate) {
  // Truncation keeps the left end here too, as in PadRight.
  if (truncate && static_cast<int64_t>(s.size()) > width) return LeftStrA(s, width);
  if (static_cast<int64_t>(s.size()) >= width) return s;
  return std::string(static_cast<size_t>(width) - s.size(), padChar) + s;
}

std::string PadRight(const std::string& s, int32_t width, char padChar, bool truncate) {
  if (truncate && static_cast<int64_t>(s.size()) > width) return LeftStrA(s, width);
  if (static_cast<int64_t>(s.size()) >= width) return s;
  return s + std::string(static_cast<size_t>(width) - s.size(), padChar);
}

// Walks back from the cut, with k counting the continuation bytes passed, until a complete
// character or an ASCII byte ends the prefix. For 61 E2 82 AC and n = 3, 82 makes k 1, E2 needs 2
// and is dropped, and 61 returns 1; with n = 4, k is 2 at E2 and the result is 4.
int32_t UTF8SafeLength(const std::string& s, int32_t n) {
  n = static_cast<int32_t>(std::min<int64_t>(n, static_cast<int64_t>(s.size())));
  int k = 0;
  for (int32_t i = n; i >= 1; --i) {
    const auto b = static_cast<uint8_t>(s[static_cast<size_t>(i) - 1]);
    if (b < 0x80) return i;
    if ((b & 0xC0) == 0x80) {
      ++k;
      continue;
    }
    if (k <= 5 && LeadLength(b) == k) return i + k;
    k = 0;  // an incomplete sequence: the text before its lead byte is the candidate
  }
  return 0;
}

int32_t QPSafeLength(const std::string& s, int32_t n) {
  n = static_cast<int32_t>(std::min<int64_t>(n, static_cast<int64_t>(s.size())));
  // Keeps CR together with a following LF, and "=" with its two digits: "ab=41" cut at 3 gives 2,
  // and cut at 4 the next test also gives 2.
  if (n > 1 && (s[static_cast<size_t>(n) - 1] == '\r' || s[static_cast<size_t>(n) - 1] == '=')) return n - 1;
  if (n > 2 && s[static_cast<size_t>(n) - 2] == '=') return n - 2;
  return n;
}

std::string TrimIncompleteUTF8(const std::string& s) {
  return s.substr(0, static_cast<size_t>(UTF8SafeLength(s, static_cast<int32_t>(s.size()))));
}

void TrimIncompleteUTF8InPlace(std::string& s) {
  s.resize(static_cast<size_t>(UTF8SafeLength(s, static_cast<int32_t>(s.size()))));
}

std::string PadString(const std::string& data, const std::string& prefix, const std::string& suffix, int32_t width,
                      uint32_t options, bool fixDeviceNames) {
  StringBuilder out;
  const int64_t len = static_cast<int64_t>(data.size());
  int64_t p = 1;
  while (p <= len) {
    // Window end, kept within 32 bits for the length helpers.
    const int32_t windowEnd = static_cast<int32_t>(std::clamp<int64_t>(p + width - 1, INT32_MIN, len));
    int64_t c;
    bool bare = false;
    if (options & psUTF8) {
      // The helper measures from the start of data, so the part before p is taken off to get the
      // chunk length.
      c = UTF8SafeLength(data, windowEnd) - p + 1;
    } else if (options & psQuotedPrintable) {
      const int32_t f = width > 0 ? PosCharEx('\n', data, static_cast<int32_t>(p), windowEnd) : 0;
      if (f > 0) {
        c = f - p + 1;
        // The chunk already ends in its own line break, so it gets no prefix or suffix.
        bare = true;
      } else {
        c = QPSafeLength(data, windowEnd) - p + 1;
        if (c <= 0) {
          // No cut fits in the window, so all the remaining data goes out as one chunk, whatever
          // its length.
          c = len - p + 1;
          bare = true;
        }
      }
    } else {
      // May run past the end: substr shortens the last chunk, and p then passes len and ends the
      // loop.
      c = width;
    }
    // An empty chunk would leave p where it is and the loop would never end.
    if (c <= 0) throw Exception(kPadStringError);
    std::string chunk = data.substr(static_cast<size_t>(p) - 1, static_cast<size_t>(c));
    if (fixDeviceNames) FixReservedFileName(chunk);
    // Advances by the bytes taken from data, not by the chunk's size, which an added "@" may have
    // changed. It comes before the test below, where p > len marks the last chunk.
    p += c;
    if (bare || ((options & psLastBare) && p > len))
      out.Append(chunk);
    else
      out.Append(prefix).Append(std::move(chunk)).Append(suffix);
  }
  return out.ToString();
}

std::string LowerCaseAscii(const std::string& s) {
  std::string out = s;
  // Bytes of 128 and more stay unchanged, so UTF-8 text remains intact.
  for (char& c : out) c = LowerAscii(c);
  return out;
}

char LowerCaseChar(char c) { return LowerAscii(c); }

bool HasNonAsciiChars(const std::string& s, int32_t mode) { return HasNonAscii(s, mode); }

bool HasNonAsciiCharsW(const std::u16string& s, int32_t mode) { return HasNonAscii(s, mode); }

bool IsReservedFileName(const std::string& s) {
  if (s.size() < 3 || s.size() > 4) return false;  // no device name has another length
  return std::any_of(kReservedNames.begin(), kReservedNames.end(),
                     [&](const char* name) { return SameTextLocale(s, name); });
}

void FixReservedFileName(std::string& s) {
  if (s.size() <= 4 && IsReservedFileName(s)) s += '@';
}

}  // namespace gs
