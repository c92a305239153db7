/*
 * Converts text to numbers and numbers to text, with a few wrapping arithmetic, bit and comparison
 * helpers after them. Integer parsing runs through ValInteger, which settles sign and base, lets
 * ReadDigits gather the digits and returns raw 64 bits that the public forms narrow to their own
 * types. Parsing raises no errors: the integer forms keep whatever they read before the first
 * foreign character, so "12abc" gives 12 and "abc" gives 0, while AnsiToFloat returns 0 unless the
 * entire string fits. Nothing here keeps state, but AnsiToFloat reads the decimal separator from
 * the shared format settings.
 */
#include "Components/Lib/Numbers.h"

#include <bit>
#include <charconv>
#include <cmath>

namespace gs {

namespace {

// Reads digits of one base while the value so far is within limit; the digit
// that is still accepted may carry the value past the type's range.
template <bool Hex>
inline uint64_t ReadDigits(const char* p, const char* end, uint64_t limit) {
  uint64_t value = 0;
  for (; p < end; ++p) {
    int d;
    if constexpr (Hex) {
      d = DigitValue(*p, true);
      if (d < 0) break;
    } else {
      d = static_cast<unsigned char>(*p) - '0';
      if (d < 0 || d > 9) break;
    }
    // Tested before the digit is added, so the value can pass the limit once. In the 32-bit
    // decimal form "2147483648" is read in full and becomes -2147483648 in Val32, while
    // "21474836480" stops before its last digit and gives the same result.
    if (value > limit) break;
    value = value * (Hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  return value;
}

// The integer rules shared by every AnsiTo form. Returns the two's-complement
// bits of the value read; the 32-bit form's result is in the low 32 bits.
// Unsigned arithmetic makes the wrap of the last accepted digit well defined.
uint64_t ValInteger(const std::string& s, bool wide) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end && *p == ' ') ++p;
  bool negative = false, signed_ = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    signed_ = true;
    ++p;
  }
  // A sign therefore changes what a prefix means: "-$10" is -16 in the wide form, but 0 in the
  // 32-bit form, where the "$" ends the digits at once.
  bool hex = false;
  // The 32-bit form reads only decimal digits after a sign.
  if (p < end && (wide || !signed_)) {
    if (*p == '$' || *p == 'x' || *p == 'X') {
      hex = true;
      ++p;
    } else if (*p == '0' && p + 1 < end && (p[1] == 'x' || p[1] == 'X')) {
      hex = true;
      p += 2;
    }
  }
  // The hex limits are one digit short of the full width, so exactly 8 or 16 significant digits
  // fit and leading zeros cost nothing. The decimal limits are the signed maximum divided by ten.
  const uint64_t value = hex ? ReadDigits<true>(p, end, wide ? 0x0FFFFFFFFFFFFFFFull : 0x0FFFFFFFull)
                             : ReadDigits<false>(p, end, wide ? 922337203685477580ull : 214748364ull);
  return negative ? 0 - value : value;
}

inline int32_t Val32(const std::string& s) { return static_cast<int32_t>(static_cast<uint32_t>(ValInteger(s, false))); }
inline int64_t Val64(const std::string& s) { return static_cast<int64_t>(ValInteger(s, true)); }


}  // namespace

// ---- text to numbers ------------------------------------------------------------

int32_t AnsiToInt(const std::string& s, bool via64Bit) {
  // The two routes differ beyond the 32-bit range: "4294967295" wraps to -1 through 64 bits, but
  // Val32 stops after nine digits and gives 429496729.
  return via64Bit ? static_cast<int32_t>(static_cast<uint32_t>(ValInteger(s, true))) : Val32(s);
}
int32_t AnsiToInteger(const std::string& s) { return Val32(s); }
int32_t AnsiToLongInt(const std::string& s) { return Val32(s); }
// Keeps the low 16 bits, so "65537" gives 1 and "-1" gives 65535.
uint16_t AnsiToWord(const std::string& s) { return static_cast<uint16_t>(ValInteger(s, false)); }
// Needs the wide form, since the 32-bit limit would cut off values such as 4294967295.
uint32_t AnsiToCardinal(const std::string& s) { return static_cast<uint32_t>(ValInteger(s, true)); }
int64_t AnsiToInt64(const std::string& s) { return Val64(s); }
int64_t AnsiToLargeInt(const std::string& s) { return Val64(s); }

intptr_t AnsiToNativeInt(const std::string& s) {
  if constexpr (sizeof(intptr_t) == 8) return static_cast<intptr_t>(Val64(s));
  return static_cast<intptr_t>(Val32(s));
}

intptr_t AnsiToNativeIntEx(const std::string& s, bool via64Bit) {
  if constexpr (sizeof(intptr_t) == 8) return static_cast<intptr_t>(Val64(s));
  return static_cast<intptr_t>(AnsiToInt(s, via64Bit));
}

double AnsiToFloat(const std::string& s) {
  if (s.empty()) return 0;
  const char decimal = FormatSettings().DecimalSeparator;
  // The accepted shape: spaces, sign, digits with at most one decimal point,
  // an optional exponent, spaces. Normalised to "." for from_chars.
  std::string text;
  text.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    // A plus sign is dropped because from_chars does not accept a leading one.
    if (s[i] == '-') text.push_back('-');
    ++i;
  }
  bool digits = false, point = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      text.push_back(c);
    } else if (c == '.' || c == ',' || c == decimal) {
      // Point, comma and the configured separator all count as the decimal point, and none as a
      // thousands separator: "1,5" gives 1.5, but "1,234.5" gives 0.
      if (point) return 0;
      point = true;
      text.push_back('.');
    } else {
      break;
    }
  }
  if (!digits) return 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    text.push_back('e');
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) text.push_back(s[i++]);
    bool expDigits = false;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
      expDigits = true;
      text.push_back(s[i]);
    }
    if (!expDigits) return 0;
  }
  while (i < n && s[i] == ' ') ++i;
  if (i != n) return 0;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An exponent out of range, as in "1e999", also ends as 0 rather than infinity.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

uint8_t HexCharValue(char c) {
  const int d = DigitValue(c, true);
  return d < 0 ? 0 : static_cast<uint8_t>(d);
}

int32_t HexToInt(const std::string& s) {
  uint32_t result = 0;
  // A character without a hex value still shifts in a zero digit. Beyond eight digits the unsigned
  // value wraps, leaving the last eight.
  for (char c : s) result = result * 16u + HexCharValue(c);
  return static_cast<int32_t>(result);
}

std::string HexToStr(const std::string& hex, int32_t digitsPerByte) {
  if (digitsPerByte <= 0) return std::string();
  const size_t per = static_cast<size_t>(digitsPerByte);
  // The division drops an incomplete last group: "414" at two digits per byte gives the single
  // byte 0x41.
  std::string out(hex.size() / per, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(HexToInt(hex.substr(i * per, per)) & 0xFF);
  return out;
}

bool IsNumeric(const std::string& s, bool allowHex) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 0 && (c == '+' || c == '-')) continue;
    if (DigitValue(c, allowHex) < 0) return false;
  }
  return true;
}

// ---- numbers to text ------------------------------------------------------------

char HexDigit(uint32_t n) { return HexDigitChar(n); }

std::string IntToHexFast(uint64_t value) {
  if (value <= 0xFFFF) return HexText(value, 4);
  if (value <= 0xFFFFFFFF) return HexText(value, 8);
  return HexText(value, 16);
}

std::string IntToHexEven(int64_t value, bool noPad) {
  const uint64_t bits = static_cast<uint64_t>(value);
  std::string out = HexText(bits);
  if (!noPad && (out.size() & 1)) out.insert(out.begin(), '0');
  return out;
}

std::string IntToHex8(int64_t value) {
  std::string out = IntToHexEven(value);
  if (out.size() < 8) out.insert(0, 8 - out.size(), '0');
  out.resize(8);
  return out;
}

std::string StrToHex(const std::string& s, bool upperCase) {
  std::string out(s.size() * 2, '0');
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, a byte above 0x7F could be sign-extended and spoil the shift for
    // the high digit.
    const uint8_t b = static_cast<uint8_t>(s[i]);
    out[2 * i] = HexDigitChar(b >> 4, !upperCase);
    out[2 * i + 1] = HexDigitChar(b, !upperCase);
  }
  return out;
}

std::string FloatToStrDec(double value, int32_t decimals) {
  if (decimals <= 0) {
    // Ties go to the even neighbour; values beyond the 64-bit range are held
    // at its ends rather than converted out of range.
    const double rounded = std::nearbyint(value);
    // NaN must be caught first: it fails both range tests below and would reach the integer cast,
    // which is undefined for it.
    if (std::isnan(rounded)) return "0";
    // As a double this literal is 2^63, the first value that no longer fits, so the test must
    // include equality.
    if (rounded >= 9223372036854775807.0) return Int64ToStrA(INT64_MAX);
    if (rounded <= -9223372036854775808.0) return Int64ToStrA(INT64_MIN);
    return Int64ToStrA(static_cast<int64_t>(rounded));
  }
  return FormatAnsi("%." + IntToStrA(decimals) + "f", {value});
}

std::string ByteSizeText(int64_t bytes, bool showBytes) {
  const double n = static_cast<double>(bytes);
  // Each larger unit starts above half of itself, so 600 MiB reads "0.59 GB". Without showBytes,
  // 512 bytes is a tie that rounds to "0 kB".
  if (bytes > 536870912) return FloatToStrDec(n / 1073741824.0, 2) + " GB";
  if (bytes > 524288) return FloatToStrDec(n / 1048576.0, 2) + " MB";
  if (showBytes && bytes <= 512) return Int64ToStrA(bytes) + " B";
  return FloatToStrDec(n / 1024.0, 0) + " kB";
}

// ---- arithmetic and bits --------------------------------------------------------

int32_t PowerInt(int32_t base, int32_t exponent) {
  // Squaring gives the same wrapped product as repeated multiplication, in
  // log(exponent) steps.
  uint32_t result = 1, factor = static_cast<uint32_t>(base);
  // A zero or negative exponent skips the loop and gives 1. For 3 to the 5th, bit 0 multiplies in
  // 3 and bit 2 multiplies in 81, giving 243.
  for (uint32_t e = exponent > 0 ? static_cast<uint32_t>(exponent) : 0; e != 0; e >>= 1) {
    if (e & 1) result *= factor;
    factor *= factor;
  }
  return static_cast<int32_t>(result);
}

uint32_t RotateLeft32(uint32_t value, uint32_t n) { return std::rotl(value, static_cast<int>(n & 31)); }
uint32_t RotateRight32(uint32_t value, uint32_t n) { return std::rotr(value, static_cast<int>(n & 31)); }
uint16_t SwapWord(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }
uint32_t SwapDWord(uint32_t value) { return __builtin_bswap32(value); }
uint32_t SwapLong(uint32_t value) { return SwapDWord(value); }
uint32_t SwapCardinal(uint32_t value) { return SwapDWord(value); }

int32_t CompareDouble(double a, double b) {
  // A NaN difference fails both tests and gives 0, which also makes two equal infinities compare
  // as equal.
  const double d = a - b;
  if (d > 0) return 1;
  if (d < 0) return -1;
  return 0;
}

// Compares instead of subtracting, because the difference of two distant values could overflow.
int32_t CompareInt64(const int64_t& a, const int64_t& b) { return a > b ? 1 : (a < b ? -1 : 0); }
int32_t CompareInt64Desc(const int64_t& a, const int64_t& b) { return -CompareInt64(a, b); }

void SumInt64(int64_t& accumulator, const int64_t& x) {
  // Added as unsigned so that overflow wraps instead of being undefined.
  accumulator = static_cast<int64_t>(static_cast<uint64_t>(accumulator) + static_cast<uint64_t>(x));
}

void SumSquaresInt64(int64_t& accumulator, const int64_t& x) {
  // The unsigned product has the same low 64 bits as the signed one, so -3 still adds 9.
  const uint64_t square = static_cast<uint64_t>(x) * static_cast<uint64_t>(x);
  accumulator = static_cast<int64_t>(static_cast<uint64_t>(accumulator) + square);
}

}  // namespace gs
