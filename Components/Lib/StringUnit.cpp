// Conversions of unit StringUnit: numbers to text and UTF-8/UTF-16.
#include "Components/Lib/StringUnitCore.h"

#include <charconv>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <string_view>

#include "Components/Lib/ByteScan.h"
#include "platform/CharsetConverter.h"

namespace gs {

// ---- numbers to text -------------------------------------------------------

namespace {
// Turns integers into decimal and hexadecimal text, converts between UTF-8, UTF-16 and raw
// two-byte data, and repairs text that is not well-formed UTF-8. The lenient decoder from the
// header checks little, while the strict code here tests lead byte, length and range before it
// accepts a sequence. The repair functions share WellFormedLength, so they judge a sequence by the
// same rules. InitializeStringUnit creates the locale that LowerCaseLocale reads, and
// FinalizeStringUnit frees it; without that locale, lower-casing changes ASCII letters only.
template <typename T>
std::string ToDecimal(T value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  (void)ec;
  return std::string(buffer, end);
}
}  // namespace

std::string IntToStrA(int32_t value) { return ToDecimal(value); }
std::string IntToAnsi(int32_t value) { return ToDecimal(value); }
std::string Int64ToStrA(int64_t value) { return ToDecimal(value); }
std::string Int64ToAnsi(int64_t value) { return ToDecimal(value); }
std::string NativeIntToStrA(intptr_t value) { return ToDecimal(value); }
std::string NativeIntToAnsi(intptr_t value) { return ToDecimal(value); }

// The parameter is unsigned and 32 bits wide, so a negative int32_t passed here shows its own
// eight digits: -1 gives "FFFFFFFF", not sixteen digits.
std::string IntToHexA(uint32_t value, int32_t digits) { return HexText(value, digits); }

// Shifts the number left four bits for each digit: "1F" gives 1, then 1 * 16 + 15 = 31. Seven
// digits stay below 2^28, so a valid result can't be confused with -1. The caller guarantees that
// count bytes can be read.
int32_t ReadHexDigits(const char* s, int count) {
  int32_t v = 0;
  for (int i = 0; i < count; ++i) {
    const int d = HexDigitValue(s[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

std::string HexText(uint64_t value, int32_t minDigits) {
  char buf[16];
  char* p = buf + sizeof(buf);
  // Digits are written from the end of buf backwards, lowest first. The body runs before the test
  // so that 0 still gives one digit; 64 bits fill at most the 16 places.
  do {
    *--p = HexDigitChar(static_cast<uint32_t>(value));
    value >>= 4;
  } while (value != 0);
  std::string result;
  const size_t len = static_cast<size_t>(buf + sizeof(buf) - p);
  // The comparison is signed, so a zero or negative minDigits adds nothing. With value 0x2F and
  // minDigits 4, two zeros go in front: "002F".
  if (minDigits > static_cast<int32_t>(len)) result.assign(static_cast<size_t>(minDigits) - len, '0');
  result.append(p, len);
  return result;
}

// ---- UTF-8 and UTF-16 ------------------------------------------------------

std::u16string UTF8ToWide(const std::string& s) {
  std::u16string result;
  // One byte never gives more than one UTF-16 unit, so this reservation is enough.
  result.reserve(s.size());
  AppendUTF8AsWide(result, s.data(), s.size(), false);
  return result;
}

std::u16string UTF8ToUTF16(const std::string& s) {
  std::u16string result;
  result.reserve(s.size());
  AppendUTF8AsWide(result, s.data(), s.size(), true);
  return result;
}

std::u16string UTF8ToUnicode(const std::string& s) { return UTF8ToWide(s); }

// Encodes each UTF-16 unit by itself in one to three bytes. A surrogate pair therefore becomes two
// three-byte forms, six bytes in all, where StandardUTF8 writes four.
std::string WideToUTF8BMP(const std::u16string& s) {
  std::string result(s.size() * 3, '\0');
  size_t out = 0;
  for (char16_t c : s) {
    if (c < 0x80) {
      result[out++] = static_cast<char>(c);
    } else if (c < 0x800) {
      result[out++] = static_cast<char>(0xC0 | (c >> 6));
      result[out++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      result[out++] = static_cast<char>(0xE0 | (c >> 12));
      result[out++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result[out++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // The buffer was sized for the worst case of three bytes per unit; cut it to what was written.
  result.resize(out);
  return result;
}

namespace {


// The standard encoder: pairs of surrogates form one code point; a lone
// surrogate becomes U+FFFD.
std::string StandardUTF8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i skips the low half just used.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUTF8(out, c);
  }
  return out;
}

// Strict UTF-8 decoding into code points; each invalid byte gives U+FFFD.
std::u32string DecodeUTF8Strict(const std::string& s) {
  std::u32string out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // 0xC0 and 0xC1 are not accepted as lead bytes, since they could only begin an overlong form
      // of an ASCII character.
      cp = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      len = 4;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The length test comes first and guards the loop, so a sequence cut off by the end of the
    // text is never read past it.
    bool ok = i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF, which the bit patterns alone
    // would let through.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Step over the lead byte only, so that a valid character right behind a broken sequence
      // survives: E2 82 41 gives U+FFFD, U+FFFD, "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Owned here: set by InitializeStringUnit and freed by FinalizeStringUnit. It is null outside that
// span or when the C library has no "C.UTF-8".
locale_t gUtf8Locale = nullptr;

}  // namespace

// The caller provides room for four bytes. Nothing is validated: a surrogate or a value above
// U+10FFFF is encoded by its bits, so callers filter those out first.
char* PutUTF8(char* d, uint32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<size_t>(PutUTF8(bytes, cp) - bytes));
}

// The two encoders differ only on surrogates; for other text the flag changes nothing.
std::string WideToStr(const std::u16string& s, bool useOwnEncoder) {
  return useOwnEncoder ? WideToUTF8BMP(s) : StandardUTF8(s);
}

std::string UnicodeToAnsi(const std::u16string& s) { return WideToStr(s, false); }

std::string LowerCaseLocale(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // Works on code points, not bytes, so the result can differ in length from s, and each invalid
  // byte comes out as U+FFFD.
  for (char32_t cp : DecodeUTF8Strict(s)) {
    const wint_t lower = gUtf8Locale ? towlower_l(static_cast<wint_t>(cp), gUtf8Locale)
                                     : (cp < 0x80 ? static_cast<wint_t>(std::tolower(static_cast<int>(cp)))
                                                  : static_cast<wint_t>(cp));
    AppendUTF8(out, static_cast<uint32_t>(lower));
  }
  return out;
}

std::u16string RawToWideString(const std::string& s, bool bigEndian) {
  // Two bytes make one unit, so an odd last byte is dropped.
  std::u16string out(s.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t a = static_cast<uint8_t>(s[2 * i]);
    const uint8_t b = static_cast<uint8_t>(s[2 * i + 1]);
    // Bytes 41 00 give U+0041 in little-endian order and U+4100 in big-endian order.
    out[i] = bigEndian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
  }
  return out;
}

// Surrogates are written as the two units they are, and no byte order mark is added.
std::string WideToUCS2Bytes(const std::u16string& s, bool bigEndian) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) {
    const char hi = static_cast<char>(c >> 8);
    const char lo = static_cast<char>(c & 0xFF);
    out.push_back(bigEndian ? hi : lo);
    out.push_back(bigEndian ? lo : hi);
  }
  return out;
}

void StripUTF8BOM(std::string& s) {
  if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
}

namespace {

// Length of the well-formed sequence at s[i] (RFC 3629, without U+FFFE and
// U+FFFF), or 0 when the byte starts none.
size_t WellFormedLength(const std::string& s, size_t i, bool refuse4ByteForms) {
  // The index i must lie inside s, as the lead byte is read without a test. Later bytes are read
  // only after left has shown that they exist.
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto in = [](uint8_t v, uint8_t lo, uint8_t hi) { return v >= lo && v <= hi; };
  const size_t left = s.size() - i;
  const uint8_t b = at(0);
  if (in(b, 0xC2, 0xDF)) return left >= 2 && in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b, 0xE0, 0xEF)) {
    if (left < 3 || !in(at(2), 0x80, 0xBF)) return 0;
    const uint8_t b1 = at(1);
    // The second byte's range narrows for some lead bytes: after E0 it excludes overlong forms,
    // after ED the surrogates D800 to DFFF.
    if (b == 0xE0) return in(b1, 0xA0, 0xBF) ? 3 : 0;
    if (b == 0xED) return in(b1, 0x80, 0x9F) ? 3 : 0;
    if (!in(b1, 0x80, 0xBF)) return 0;
    if (b == 0xEF && b1 == 0xBF && (at(2) == 0xBE || at(2) == 0xBF)) return 0;
    return 3;
  }
  if (refuse4ByteForms || !in(b, 0xF0, 0xF4)) return 0;
  if (left < 4 || !in(at(2), 0x80, 0xBF) || !in(at(3), 0x80, 0xBF)) return 0;
  const uint8_t b1 = at(1);
  // After F0 the lower bound excludes overlong forms; after F4 the upper bound stops at U+10FFFF.
  if (b == 0xF0) return in(b1, 0x90, 0xBF) ? 4 : 0;
  if (b == 0xF4) return in(b1, 0x80, 0x8F) ? 4 : 0;
  return in(b1, 0x80, 0xBF) ? 4 : 0;
}

}  // namespace

// Works in place, one byte for one byte, so the size never changes. A refused four-byte character
// thus becomes four replacements, since its continuation bytes start no sequence either.
void SanitizeUTF8(std::string& s, char replacement, bool replaceControls, bool refuse4ByteForms) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      // Carriage return and line feed stay; a tab is replaced like the other control characters.
      if (replaceControls && b < 32 && b != 13 && b != 10) s[i] = replacement;
      ++i;
      continue;
    }
    const size_t len = WellFormedLength(s, i, refuse4ByteForms);
    if (len == 0) {
      s[i] = replacement;
      ++i;
    } else {
      i += len;
    }
  }
}

std::string SanitizedUTF8(const std::string& s, char replacement, bool replaceControls, bool refuse4ByteForms) {
  std::string copy = s;
  SanitizeUTF8(copy, replacement, replaceControls, refuse4ByteForms);
  return copy;
}

namespace {
constexpr char kSystemCodePage[] = "WINDOWS-1252";
constexpr char kReplacementUTF8[] = "\xEF\xBF\xBD";  // U+FFFD

// Bytes of the well-formed sequence at s[i]: 1 for ASCII, 0 for none.
size_t SequenceLength(const std::string& s, size_t i) {
  return static_cast<uint8_t>(s[i]) < 0x80 ? 1 : WellFormedLength(s, i, false);
}

// Appends the bytes of run, none of which starts a well-formed sequence, as
// Windows-1252 text; what does not convert becomes U+FFFD.
void AppendFromCodePage(std::string& out, std::string_view run) {
  std::string copy(run);
  char* in = copy.data();
  size_t left = copy.size();
  TCharsetConversion cv("UTF-8", kSystemCodePage);
  // Each failed pass gives one U+FFFD and steps over one byte, so the loop ends. If the converter
  // could not be opened, every byte of the run becomes U+FFFD.
  while (left > 0) {
    if (cv.Ok() && cv.ConvertAppend(in, left, out)) break;
    out += kReplacementUTF8;
    ++in;
    --left;
  }
}
}  // namespace

void RecodeInvalidUTF8(std::string& s) {
  // Most text is ASCII: 64 bytes at a time while none has its high bit
  // (one test for four blocks, where SSE2 is there), then 32 (one test for
  // four words), then eight at a time.
  size_t i = 0;
#ifdef __SSE2__
  // A block with a high bit ends the loop without moving i, so the narrower loops below take over
  // at the same place and get closer to the first non-ASCII byte.
  for (; i + 64 <= s.size(); i += 64) {
    const char* p = s.data() + i;
    const __m128i any = _mm_or_si128(_mm_or_si128(LoadBlock(p), LoadBlock(p + 16)),
                                     _mm_or_si128(LoadBlock(p + 32), LoadBlock(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
#endif
  for (uint64_t w[4]; i + 32 <= s.size(); i += 32) {
    // Copying into words avoids an unaligned read through a cast pointer.
    std::memcpy(w, s.data() + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080u) break;
  }
  for (uint64_t word; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) break;
  }
  // Passes over valid sequences up to the first byte that starts none. Text that is valid to its
  // end returns below without an allocation.
  for (size_t len; i < s.size() && (len = SequenceLength(s, i)) > 0;) i += len;
  if (i == s.size()) return;
  std::string out(s, 0, i);
  out.reserve(s.size() + s.size() / 4);
  while (i < s.size()) {
    // A zero length opens a run, which grows until a valid sequence begins. In "caf", E9, " x" the
    // run is E9 alone, because the space is ASCII; it becomes C3 A9.
    size_t len = SequenceLength(s, i);
    if (len > 0) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    while (i + len < s.size() && SequenceLength(s, i + len) == 0) ++len;
    AppendFromCodePage(out, std::string_view(s).substr(i, len));
    i += len;
  }
  // Only now is s replaced, since the runs above are views into it.
  s = std::move(out);
}

// Lead bytes give one "?" and continuation bytes give nothing, so a valid character of two to four
// bytes becomes a single "?": C3 A9 counts once.
std::string NonAsciiToQuestionMark(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x80)
      out.push_back(c);
    else if (b >= 0xC0)
      out.push_back('?');
  }
  return out;
}

namespace detail {
// Shared with the formatting code, where TimeOfDayToBuffer stops writing once it is set.
bool gStringUnitFinalized = false;
void InitializeFormatSettings();
void FinalizeFormatSettings();
}  // namespace detail

void InitializeStringUnit() {
  // Cleared so that the unit can be started again after it was finalized.
  detail::gStringUnitFinalized = false;
  gUtf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  detail::InitializeFormatSettings();
}

void FinalizeStringUnit() {
  // Raised before anything is freed, so the time writer is already off while the settings and
  // locales go away.
  detail::gStringUnitFinalized = true;
  detail::FinalizeFormatSettings();
  ReleaseUserLocale();
  if (gUtf8Locale) freelocale(gUtf8Locale);
  // Back to null, so that a later LowerCaseLocale takes its ASCII branch and does not use a freed
  // locale.
  gUtf8Locale = nullptr;
}

}  // namespace gs
