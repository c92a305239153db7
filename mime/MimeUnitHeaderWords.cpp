// Part of unit MimeUnit: quoted-printable decoding, RFC 2047 encoded words
// and header folding.
#include "mime/MimeUnitHeaderWords.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/Base64.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/iconvunit.h"
#include "mime/MimeUnitInternal.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

constexpr const char* kDefaultWordCharset = "utf-8";
constexpr const char* kUTF8Target = "utf-8//ignore";

bool IsLinearWhiteSpace(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + len > s.size()) return false;
    const uint8_t b1 = static_cast<uint8_t>(s[i + 1]);
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F))
      return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Bytes of one encoded word, in the named charset, as UTF-8. The common
// charsets whose conversion is plain are done here; the rest goes to iconv.
std::string WordToUTF8(std::string charset, const std::string& bytes) {
  NormalizeCharset(charset);
  if (charset == "utf-8" || charset == "utf8") {
    if (IsValidUTF8(bytes)) return bytes;
  } else if (charset == "us-ascii" || charset == "ascii" || charset.starts_with("iso-8859-") ||
             charset.starts_with("windows-125")) {
    if (IsAscii(bytes)) return bytes;
    if (charset == "iso-8859-1") {
      std::string out;
      out.reserve(bytes.size() * 2);
      for (char c : bytes) AppendUTF8(out, static_cast<uint8_t>(c));
      return out;
    }
  }
  return IconvConvert(charset, kUTF8Target, bytes);
}

}  // namespace

std::string QuotedPrintableDecode(const std::string& text, bool headerMode, bool appendLineBreak, char escape) {
  std::string input;
  const std::string* src = &text;
  if (appendLineBreak) {
    input.reserve(text.size() + 2);
    input = text;
    input += "\r\n";
    src = &input;
  }
  const char* s = src->data();
  const size_t n = src->size();
  // Every escape shrinks or keeps the length, except "= " which gives CR LF
  // for two bytes: the output never exceeds the input.
  std::string out(n, '\0');
  char* d = out.data();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c != escape) {
      *d++ = headerMode && c == '_' ? ' ' : c;
      ++i;
      continue;
    }
    if (i + 1 >= n) break;  // a final escape is dropped
    const char next = s[i + 1];
    if (next == '\r') {
      i += 3;  // the escape, CR and the byte after it (its LF)
    } else if (next == '\n') {
      i += 2;
    } else if (next == ' ') {
      *d++ = '\r';
      *d++ = '\n';
      i += 2;
    } else {
      const int hi = i + 2 < n ? mimeunit::HexValue(next) : -1;
      const int lo = hi >= 0 ? mimeunit::HexValue(s[i + 2]) : -1;
      if (lo >= 0) {
        *d++ = static_cast<char>(hi << 4 | lo);
        i += 3;
      } else {
        ++i;  // drop the escape, keep what follows
      }
    }
  }
  out.resize(static_cast<size_t>(d - out.data()));
  return out;
}

std::string EncodeHeaderWord(const std::string& text, const std::string& charset, TMIMEEncoding encoding) {
  std::string letter, encoded;
  if (encoding == meBase64) {
    letter = "B";
    encoded = Base64EncodeStr(text);
  } else if (encoding == meQuoted) {
    letter = "Q";
    encoded = QuotedPrintableEncode(text, true, false, false);
  } else {
    encoded = text;
  }
  const std::string& cs = charset.empty() ? std::string(kDefaultWordCharset) : charset;
  std::string out;
  out.reserve(cs.size() + encoded.size() + 7);
  out.append("=?").append(cs).append("?").append(letter).append("?").append(encoded).append("?=");
  return out;
}

int32_t FindEncodedWordStart(const std::string& text) {
  const size_t at = text.find("=?");
  return at == std::string::npos ? 0 : static_cast<int32_t>(at + 1);
}

std::string DecodeHeaderText(const std::string& text, int32_t outputMode, bool convert8Bit,
                             const std::string& defaultCharset) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
    --end;
  const std::string_view all(text.data(), end);
  std::string result;
  result.reserve(end);
  // Adjacent words in one charset are converted together: senders split a
  // character across two words often enough that converting each word
  // alone would lose it.
  std::string pending, pendingCharset;
  bool havePending = false;
  const auto flush = [&] {
    if (!havePending) return;
    if (pendingCharset.empty() || outputMode == dhRaw) {
      result += pending;
    } else {
      std::string converted = WordToUTF8(pendingCharset, pending);
      result += outputMode == dhAnsi ? Utf8ToCp1252(converted) : converted;
    }
    pending.clear();
    havePending = false;
  };
  size_t pos = 0;  // start of what is left of the input
  for (;;) {
    const size_t start = all.find("=?", pos);
    if (start == std::string_view::npos) {
      if (convert8Bit && !defaultCharset.empty() && !IsAscii(all.substr(pos))) {
        flush();
        result += IconvConvert(defaultCharset, kUTF8Target, std::string(all.substr(pos)));
        pos = end;
      }
      break;
    }
    // Three "?" after "=?": end of charset, end of letter, end of text; the
    // last must be followed by "=".
    size_t marks[3];
    size_t from = start + 2;
    int found = 0;
    for (; found < 3; ++found) {
      const size_t q = all.find('?', from);
      if (q == std::string_view::npos || q + 1 >= end) break;
      marks[found] = q;
      from = q + 1;
    }
    if (found < 3 || all[marks[2] + 1] != '=') break;

    const std::string_view before = all.substr(pos, start - pos);
    std::string charset(all.substr(start + 2, marks[0] - start - 2));
    const std::string_view letter = all.substr(marks[0] + 1, marks[1] - marks[0] - 1);
    const std::string encoded(all.substr(marks[1] + 1, marks[2] - marks[1] - 1));
    pos = marks[2] + 2;

    std::string word;
    if (letter.size() == 1 && (letter[0] == 'Q' || letter[0] == 'q')) {
      word = QuotedPrintableDecode(encoded, true, false, '=');
    } else if (letter.size() == 1 && (letter[0] == 'B' || letter[0] == 'b')) {
      word = Base64DecodeStr(encoded);
    } else {
      word = encoded;
    }
    // RFC 2231 lets a language follow the charset ("us-ascii*en").
    const size_t star = charset.find('*');
    if (star != std::string::npos) charset.resize(star);

    const bool dropBefore = IsLinearWhiteSpace(before) && (!result.empty() || !pending.empty());
    if (havePending && (before.empty() || dropBefore) && LowerCaseAscii(charset) == LowerCaseAscii(pendingCharset)) {
      pending += word;
      continue;
    }
    flush();
    if (!dropBefore) result.append(before);
    pending = std::move(word);
    pendingCharset = std::move(charset);
    havePending = true;
  }
  flush();
  result.append(all.substr(pos));
  if (outputMode == dhUTF8) SanitizeUTF8(result, ' ');
  return result;
}

std::string EncodeHeaderValueIfNeeded(const std::string& text, const std::string& charset,
                                      TMIMEEncoding encoding) {
  bool control = false, eightBit = false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') control = true;
    else if (static_cast<uint8_t>(c) >= 0x80) eightBit = true;
  }
  if (!control && !eightBit) return text;
  // Only the B and Q forms hide a line break or a NUL.
  if (control && encoding != meBase64) encoding = meQuoted;
  return EncodeHeaderWord(text, charset, encoding);
}

void FoldHeaderText(std::string& text, char foldChar, int32_t width) {
  if (width <= 0 || static_cast<size_t>(width) >= text.size()) return;
  // Positions are 1-based, as the mark counts bytes from the text's start.
  size_t mark = 0;
  size_t searchFloor = 0;  // never search back into the fold just made
  for (;;) {
    mark += static_cast<size_t>(width);
    if (mark >= text.size()) break;
    const size_t from = std::max(mark - 1, searchFloor);
    const size_t blank = text.find_first_of(" \t", from);
    if (blank == std::string::npos) break;  // none further on either
    text[blank] = foldChar;
    text.insert(blank, "\r\n");
    mark = blank + 1;           // the inserted CR
    searchFloor = blank + 3;    // after CR, LF and the fold byte
  }
}

}  // namespace gs
