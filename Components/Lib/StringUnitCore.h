// Part of unit StringUnit: numbers to text, hexadecimal digits, UTF-8 and
// UTF-16 conversions, formatting and the unit's start-up.
//
// 8-bit strings are std::string (bytes, no encoding assumed); UTF-16 strings
// are std::u16string. Positions are 1-based with 0 for "not found".
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/VclBase.h"

namespace gs {

// ---- numbers to text -------------------------------------------------------
std::string IntToStrA(int32_t value);
std::string IntToAnsi(int32_t value);
std::string Int64ToStrA(int64_t value);
std::string Int64ToAnsi(int64_t value);
std::string NativeIntToStrA(intptr_t value);
std::string NativeIntToAnsi(intptr_t value);
std::string IntToHexA(uint32_t value, int32_t digits);

// ---- hexadecimal digits: the one table and reader every hex form uses -----
// The digit for the low four bits of n, upper case unless lowerCase.
inline char HexDigitChar(uint32_t n, bool lowerCase = false) {
  return (lowerCase ? "0123456789abcdef" : "0123456789ABCDEF")[n & 15];
}
// Each byte's value as a hexadecimal digit, -1 for the other bytes: the
// decoders read it for every byte after an escape sign, where one load is
// faster than the three range tests.
inline constexpr std::array<int8_t, 256> kHexDigitValues = [] {
  std::array<int8_t, 256> digits{};
  for (int c = 0; c < 256; ++c)
    digits[c] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                           : -1);
  return digits;
}();
// The value of a hexadecimal digit ("0"-"9", "A"-"F", "a"-"f"); -1 for any
// other byte.
inline int HexDigitValue(char c) { return kHexDigitValues[static_cast<uint8_t>(c)]; }
// The value of a decimal digit, or with hex of a hexadecimal one; -1 for any
// other byte.
inline int DigitValue(char c, bool hex) {
  if (hex) return HexDigitValue(c);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}
// count (at most 7) hexadecimal digits at s as one number; -1 when any byte
// is not a digit.
int32_t ReadHexDigits(const char* s, int count);
// Upper-case hex of value without leading zeros, padded with "0" to minDigits.
std::string HexText(uint64_t value, int32_t minDigits = 0);

// ---- UTF-8 and UTF-16 ------------------------------------------------------
// UTF-8 to UTF-16 as the framework decodes it: one to three bytes, no
// validation, a truncated last sequence dropped. With surrogatePairs a
// well-formed four-byte sequence becomes its surrogate pair (JSON strings);
// without, it is read as a three-byte one. Wide: any UTF-16 container.
template <class Wide>
void AppendUTF8AsWide(Wide& out, const char* s, size_t n, bool surrogatePairs) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else if ((b & 0x20) == 0) {
      if (i + 1 >= n) break;
      out.push_back(static_cast<char16_t>(((b & 0x3F) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3F)));
      i += 2;
    } else {
      if (i + 2 >= n) break;
      const uint8_t b1 = static_cast<uint8_t>(s[i + 1]);
      const uint8_t b2 = static_cast<uint8_t>(s[i + 2]);
      if (surrogatePairs && b >= 0xF0 && b <= 0xF4 && i + 3 < n) {
        const uint8_t b3 = static_cast<uint8_t>(s[i + 3]);
        if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && (b3 & 0xC0) == 0x80) {
          const uint32_t cp = ((b & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu);
          if (cp >= 0x10000 && cp <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            i += 4;
            continue;
          }
        }
      }
      out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)));
      i += 3;
    }
  }
}
std::u16string UTF8ToWide(const std::string& s);
// UTF-8 to UTF-16 for text that crosses into UTF-16 and back (names in
// binary records, database text, IMAP folder names): as UTF8ToWide, but a
// well-formed four-byte sequence becomes its surrogate pair, which the
// standard encoder (WideToStr without its flag) turns back into the same
// four bytes.
std::u16string UTF8ToUTF16(const std::string& s);
std::u16string UTF8ToUnicode(const std::string& s);
std::string WideToUTF8BMP(const std::u16string& s);
std::string WideToStr(const std::u16string& s, bool useOwnEncoder);
std::string UnicodeToAnsi(const std::u16string& s);
std::string LowerCaseLocale(const std::string& s);
std::u16string RawToWideString(const std::string& s, bool bigEndian);
std::string WideToUCS2Bytes(const std::u16string& s, bool bigEndian);
void StripUTF8BOM(std::string& s);
void SanitizeUTF8(std::string& s, char replacement = ' ', bool replaceControls = false,
                  bool refuse4ByteForms = false);
std::string SanitizedUTF8(const std::string& s, char replacement = ' ', bool replaceControls = false,
                          bool refuse4ByteForms = false);
// Makes s well-formed UTF-8 for a reader that refuses anything else (XML):
// each run of bytes that starts no well-formed sequence (text of an old
// writer in a single-byte charset) is re-coded from the system code page,
// Windows-1252; a byte that code page leaves undefined becomes U+FFFD.
// Well-formed text is left as it is.
void RecodeInvalidUTF8(std::string& s);
std::string NonAsciiToQuestionMark(const std::string& s);
// Appends the UTF-8 form (1 to 4 bytes) of one code point.
void AppendUTF8(std::string& out, uint32_t codePoint);
// Writes the UTF-8 form of codePoint (one to four bytes) at d; returns the
// end of what it wrote.
char* PutUTF8(char* d, uint32_t codePoint);

// ---- formatting ------------------------------------------------------------

// One typed argument of FormatAnsi (the platform's "array of const" entry).
struct TVarRec {
  enum TKind : uint8_t { vtInteger, vtInt64, vtExtended, vtString, vtChar, vtPointer, vtBoolean };
  TKind Kind;
  int64_t Int = 0;
  double Float = 0;
  std::string Str;
  const void* Ptr = nullptr;

  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>, int> = 0>
  TVarRec(T v) : Kind(sizeof(T) <= 4 ? vtInteger : vtInt64), Int(static_cast<int64_t>(v)) {
    // 32-bit unsigned values keep their bits as a 32-bit integer argument would.
    if constexpr (sizeof(T) == 4 && std::is_unsigned_v<T>) Int = static_cast<int32_t>(v);
  }
  TVarRec(bool v) : Kind(vtBoolean), Int(v ? 1 : 0) {}
  TVarRec(char v) : Kind(vtChar), Str(1, v) {}
  TVarRec(double v) : Kind(vtExtended), Float(v) {}
  TVarRec(float v) : Kind(vtExtended), Float(v) {}
  TVarRec(const char* v) : Kind(vtString), Str(v ? v : "") {}
  TVarRec(const std::string& v) : Kind(vtString), Str(v) {}
  // A string made for the argument list is taken, not copied.
  TVarRec(std::string&& v) : Kind(vtString), Str(std::move(v)) {}
  TVarRec(const void* v) : Kind(vtPointer), Ptr(v) {}
};

// Process-wide number and date format settings, taken from the user's locale.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  std::string CurrencyString = "$";
  uint8_t CurrencyFormat = 0;     // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 0;      // 0 "($1)", 1 "-$1", ... as the platform numbers them
  uint8_t CurrencyDecimals = 2;
  std::string ShortDateFormat = "yyyy/mm/dd";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortMonthNames[12];
  std::string LongMonthNames[12];
  std::string ShortDayNames[7];  // Sunday first
  std::string LongDayNames[7];
};

const TFormatSettings& FormatSettings();
TFormatSettings ThreadLocaleFormatSettings();

std::string FormatAnsi(const std::string& format, std::initializer_list<TVarRec> args);
// The same over an argument array built at run time.
std::string FormatAnsiArray(const std::string& format, const TVarRec* args, size_t argCount);
std::string FormatDateTimeAnsi(const std::string& format, TDateTime value);
void TimeOfDayToBuffer(char* buffer, TDateTime value, bool withMilliseconds);

// ---- locale comparison -----------------------------------------------------
// Sorting, searching and the plain-mask and device-name tests compare text by
// the user's locale: the collation and case mapping of the C library's locale
// named by LC_ALL / LC_COLLATE / LANG (read once, on first use).

// -1, 0 or 1. Exact (still by collation) or ignoring case.
int32_t CompareStrLocale(const std::string& s1, const std::string& s2, bool ignoreCase);
inline bool SameTextLocale(const std::string& s1, const std::string& s2) {
  return CompareStrLocale(s1, s2, true) == 0;
}
// Replaces the user locale, "" meaning the environment's. For start-up and
// tests only: no comparison may run on another thread meanwhile. False when
// the C library does not know the name (the locale is then left as it was).
bool SetUserLocale(const std::string& name);
// Frees the user locale; the next comparison takes it afresh.
void ReleaseUserLocale();

void InitializeStringUnit();
void FinalizeStringUnit();

}  // namespace gs
