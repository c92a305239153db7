#include "Components/Lib/HeaderText.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"

namespace gs {

namespace {

bool IsBoundaryByte(char c) { return c == '\n' || c == ' ' || c == ',' || c == ':' || c == ';'; }

// 0x80 in each byte of Word that is "%", or "+" where PlusBytes has its
// bits, up to and including the first such byte (above it a byte may be
// marked that is neither: only the lowest mark counts).
inline uint64_t EscapeBytes(uint64_t Word, uint64_t PlusBytes) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x80 * kOnes;
  const uint64_t percent = Word ^ ('%' * kOnes);
  const uint64_t plus = Word ^ ('+' * kOnes);
  return (((percent - kOnes) & ~percent) | ((plus - kOnes) & ~plus & PlusBytes)) & kHigh;
}

}  // namespace

std::string EscapeQuotedString(const std::string& text, bool addQuotes) {
  std::string out;
  out.reserve(text.size() + 2);
  if (addQuotes) out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  if (addQuotes) out += '"';
  return out;
}

std::string QuotedPrintableEncode(const std::string& text, bool headerMode, bool keepLineBreaks, bool lowerCaseHex) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    const bool special = c == '=' || c == '?' || c == '_' || c >= 0x80 || c < 0x20;
    if (!special) {
      out += headerMode && c == ' ' ? '_' : ch;
    } else if ((c == '_' && !headerMode) || ((c == '\r' || c == '\n') && keepLineBreaks)) {
      out += ch;
    } else {
      out += '=';
      out += HexDigitChar(c >> 4, lowerCaseHex);
      out += HexDigitChar(c, lowerCaseHex);
    }
  }
  return out;
}

char* URLDecodeTo(std::string_view Text, char* To, bool KeepPlus) {
  const char* in = Text.data();
  const size_t n = Text.size();
  char* to = To;
  const char plus = KeepPlus ? '+' : ' ';
  const uint64_t plusBytes = KeepPlus ? 0 : ~uint64_t{0};
  size_t i = 0;
  while (i < n) {
    const char c = in[i];
    if (c == '+') {
      *to++ = plus;
      ++i;
      continue;
    }
    if (c != '%') {
      if constexpr (std::endian::native == std::endian::little) {
        // Plain bytes eight at a time: all eight are copied (the output
        // never runs ahead of the input, so they fit), but only those
        // before the next "%" or "+" are passed.
        if (n - i >= 8) {
          uint64_t word;
          std::memcpy(&word, in + i, 8);
          std::memcpy(to, &word, 8);
          const uint64_t special = EscapeBytes(word, plusBytes);
          const size_t plain = special == 0 ? 8 : static_cast<size_t>(std::countr_zero(special)) / 8;
          to += plain;
          i += plain;
          continue;
        }
      }
      *to++ = c;
      ++i;
      continue;
    }
    const size_t left = n - i - 1;  // bytes after the "%"
    const int high = left >= 2 ? HexDigitValue(in[i + 1]) : -1;
    const int low = left >= 2 ? HexDigitValue(in[i + 2]) : -1;
    if ((high | low) >= 0) {
      *to++ = static_cast<char>(high << 4 | low);
      i += 3;
      continue;
    }
    const int32_t unit = left >= 5 && in[i + 1] == 'u' ? ReadHexDigits(in + i + 2, 4) : -1;
    if (unit < 0) {
      *to++ = '%';
      ++i;
      continue;
    }
    // The 8-bit text form of this system is UTF-8: a high surrogate with its
    // low one right after it is one character outside the BMP.
    const int32_t low16 = unit >= 0xD800 && unit <= 0xDBFF && left >= 11 && in[i + 6] == '%' && in[i + 7] == 'u'
                              ? ReadHexDigits(in + i + 8, 4)
                              : -1;
    std::string piece;
    if (low16 >= 0xDC00 && low16 <= 0xDFFF) {
      AppendUTF8(piece, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (low16 - 0xDC00));
      i += 6;
    } else {
      piece = WideToUTF8BMP(std::u16string(1, static_cast<char16_t>(unit)));
    }
    to = std::copy(piece.begin(), piece.end(), to);
    i += 6;
  }
  return to;
}

std::string URLDecode(std::string_view Text, bool KeepPlus) {
  // Decoding never lengthens a text (an escape of 3 or 6 bytes gives at
  // most 1 or 3, a pair of 12 gives 4): the result is written in place and
  // cut to length once.
  std::string out(Text.size(), '\0');
  out.resize(static_cast<size_t>(URLDecodeTo(Text, out.data(), KeepPlus) - out.data()));
  return out;
}

std::string ExtendedValueToHeaderWord(const std::string& value) {
  const size_t q1 = value.find('\'');
  if (q1 == std::string::npos) return value;
  const size_t q2 = value.find('\'', q1 + 1);
  std::string charset = Trim(std::string_view(value).substr(0, q1));
  const std::string text = q2 == std::string::npos ? "" : Trim(std::string_view(value).substr(q2 + 1));
  if (charset.empty()) charset = "utf-8";
  return "=?" + charset + "?Q?" + QuotedPrintableEncode(URLDecode(text), true, false, false) + "?=";
}

std::string ExtractParamValue(const std::string& name, const std::string& text, char separator, bool wholeName,
                              bool tryVariants, char quote) {
  const std::string lowerText = LowerCaseAscii(text);
  const std::string key = LowerCaseAscii(name) + "=";
  size_t at = lowerText.find(key);
  while (at != std::string::npos && wholeName && at > 0 && !IsBoundaryByte(text[at - 1]))
    at = lowerText.find(key, at + name.size());

  if (at != std::string::npos) {
    const std::string rest = Trim(std::string_view(text).substr(at + key.size()));
    std::string value;
    if (!rest.empty() && rest[0] == quote) {
      size_t i = 1;
      while (i < rest.size() && rest[i] != quote) i += rest[i] == '\\' ? 2 : 1;
      value = rest.substr(1, i - 1);
    } else {
      const size_t end = rest.find(separator);
      for (char c : Trim(std::string_view(rest).substr(0, end)))
        if (c != quote) value += c;
    }
    return EscapeQuotedString(value, false);
  }

  if (!tryVariants || text.find(name) == std::string::npos) return "";
  std::string result = ExtractParamValue(name + " ", text, separator, wholeName, false, '"');
  if (result.empty() && text.find('*') != std::string::npos) {
    result = ExtractParamValue(name + "*", text, separator, wholeName, false, '"');
    if (!result.empty()) return ExtendedValueToHeaderWord(result);
    for (int i = 0;; ++i) {
      const std::string segment = ExtractParamValue(name + "*" + std::to_string(i), text, separator, wholeName, false, '"');
      if (segment.empty()) break;
      result += ExtendedValueToHeaderWord(segment);
    }
  }
  return result;
}

std::string ExtractURL(const std::string& Text, const std::string& Prefix, intptr_t StartPos, int32_t StopMode,
                       intptr_t* EndPos) {
  if (EndPos) *EndPos = StartPos;
  const std::string prefix = Prefix.empty() ? std::string("http://") : Prefix;
  size_t begin;
  if (StartPos > 0) {
    begin = static_cast<size_t>(StartPos - 1);
  } else {
    begin = LowerCaseAscii(Text).find(prefix);
    if (begin == std::string::npos) return std::string();
  }
  if (begin >= Text.size()) return std::string();
  size_t stop = std::min(begin + prefix.size(), Text.size());
  while (stop < Text.size()) {
    const char c = Text[stop];
    const bool stops = StopMode == 1 ? (c == '\n' || c == ' ' || c == '"' || c == '<') : (c == ' ' || c == '"' || c == '/');
    if (stops) break;
    ++stop;
  }
  if (EndPos) *EndPos = static_cast<intptr_t>(stop);  // 1-based position of the last byte
  return URLDecode(Trim(std::string_view(Text).substr(begin, stop - begin)));
}


std::string CollapseParentPaths(const std::string& path) {
  std::string s = path;
  for (;;) {
    size_t at = s.find("../");
    if (at == std::string::npos) at = s.find("..\\");
    if (at == std::string::npos) break;
    s.erase(at, 3);
    // The "/" in front of the step: with two, the step went to the root;
    // with more, the segment before the step goes.
    std::vector<size_t> slashes;
    for (size_t i = 0; i < at; ++i)
      if (s[i] == '/') slashes.push_back(i);
    const size_t count = slashes.size();
    if (count == 2) {
      s = "/" + s.substr(slashes[1] + 1);
    } else if (count >= 3) {
      s = s.substr(0, slashes[count - 2]) + "/" + s.substr(slashes[count - 1] + 1);
    }
  }
  return s;
}

}  // namespace gs
