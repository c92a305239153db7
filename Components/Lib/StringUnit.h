// Unit StringUnit: the framework's 8-bit text helpers. This header declares the
// conversions and formatting; the text functions, string lists and trimming
// helpers of the same unit are declared in the headers included at the end.
//
// 8-bit strings are std::string (bytes, no encoding assumed); UTF-16 strings
// are std::u16string. Positions are 1-based with 0 for "not found".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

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

// ---- UTF-8 and UTF-16 ------------------------------------------------------
std::u16string UTF8ToWide(const std::string& s);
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

void InitializeStringUnit();
void FinalizeStringUnit();

}  // namespace gs

#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
