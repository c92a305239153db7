#include "mime/RTFToolsUnit.h"

#include <cstdint>
#include <string_view>

#include "Components/Lib/iconvunit.h"
#include "platform/CodePageCharsets.h"

namespace gs {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits from the start of s, modulo 2^32.
uint32_t LeadingNumber(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

void AppendUTF8(std::string& out, uint32_t unit) {
  if (unit < 0x80) {
    out += static_cast<char>(unit);
  } else if (unit < 0x800) {
    out += static_cast<char>(0xC0 | (unit >> 6));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  }
}

// Result text: 8-bit pieces wait in Pending and are converted together, so
// a double-byte character split over two escapes converts as one, and the
// converter runs once per run of text rather than once per token.
struct TRTFOutput {
  std::string Result, Pending, Charset;

  void Text(std::string_view piece) {
    if (Charset.empty())
      Result.append(piece);
    else
      Pending.append(piece);
  }
  void Plain(std::string_view piece) {
    Flush();
    Result.append(piece);
  }
  void Flush() {
    if (Pending.empty()) return;
    Result += IconvConvert(Charset, "utf-8//IGNORE", Pending);
    Pending.clear();
  }
};

}  // namespace

bool IsRTF(const std::string& Text) { return Text.compare(0, 6, "{\\rtf1") == 0; }

bool MatchControlWord(const std::string& Word, const std::string& Token, int& TextStart) {
  if (Token.compare(0, Word.size(), Word) != 0) return false;
  if (Token.size() == Word.size()) {
    TextStart = -1;
    return true;
  }
  const char next = Token[Word.size()];
  if (next == '\t' || next == '\n' || next == '\r' || next == ' ') {
    TextStart = static_cast<int>(Word.size()) + 1;
    return true;
  }
  return false;
}

std::string RTFToText(const std::string& Text) {
  if (Text.empty() || !IsRTF(Text)) return Text;
  TRTFOutput out;
  out.Result.reserve(Text.size() / 2);
  int skipDepth = 0;
  // A \uN whose fallback is not in its own token has it as the next \'xx.
  bool dropHexFallback = false;
  const std::string_view text(Text);
  size_t d = text.find_first_of("\\{}");
  while (d != std::string_view::npos) {
    const char c = text[d];
    if (skipDepth > 0) {
      if (c == '}') --skipDepth;
      if (c == '{') ++skipDepth;
    }
    const size_t next = text.find_first_of("\\{}", d + 1);
    // The run after the last delimiter is never a token.
    if (next == std::string_view::npos) break;
    const std::string_view token = text.substr(d + 1, next - d - 1);
    d = next;
    if (token.empty() || skipDepth > 0) continue;
    const bool dropFallback = dropHexFallback;
    dropHexFallback = false;

    if (StartsWith(token, "generator") || StartsWith(token, "HYPERLINK") || StartsWith(token, "pntxta") ||
        StartsWith(token, "pntxtb") || StartsWith(token, "wgrffmtfilter"))
      continue;
    if (token == "fonttbl" || StartsWith(token, "xmlnstbl")) {
      skipDepth = 1;
      continue;
    }
    if (StartsWith(token, "ansicpg")) {
      const std::string name = CodePageToCharsetName(LeadingNumber(token.substr(7)));
      if (!name.empty()) {
        out.Flush();
        out.Charset = name;
      }
      continue;
    }
    if (token[0] == '~') {
      out.Text(" ");
      out.Text(token.substr(1));
      continue;
    }
    if (token[0] == '\'' && token.size() >= 3) {
      const int hi = HexValue(token[1]), lo = HexValue(token[2]);
      if (hi >= 0 && lo >= 0 && !dropFallback) {
        const char byte = static_cast<char>(hi * 16 + lo);
        out.Text(std::string_view(&byte, 1));
      }
      out.Text(token.substr(3));
      continue;
    }
    if (token[0] == 'u' && token.size() >= 2 && token[1] >= '0' && token[1] <= '9') {
      const std::string_view digits = token.substr(1);
      const uint32_t unit = LeadingNumber(digits) & 0xFFFF;
      size_t end = 0;
      while (end < digits.size() && digits[end] >= '0' && digits[end] <= '9') ++end;
      dropHexFallback = end == digits.size() || (end + 1 == digits.size() && digits[end] == ' ');
      std::string utf8;
      // A lone surrogate has no UTF-8 form.
      if (unit < 0xD800 || unit > 0xDFFF) AppendUTF8(utf8, unit);
      out.Plain(utf8);
      continue;
    }
    if (token.back() == ';') continue;

    const std::string tokenText(token);
    const size_t blank = tokenText.find(' ');
    int textStart = blank == std::string::npos ? 0 : static_cast<int>(blank) + 1;
    if (MatchControlWord("endash", tokenText, textStart))
      out.Plain("-");
    else if (MatchControlWord("emdash", tokenText, textStart))
      out.Plain("--");
    else if (MatchControlWord("par", tokenText, textStart))
      out.Plain("\r\n");
    if (textStart > 0 && textStart < static_cast<int>(token.size())) out.Text(token.substr(textStart));
  }
  out.Flush();
  std::string& r = out.Result;
  size_t w = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    r[w++] = r[i];
    if (r[i] == '\n' && i + 1 < r.size() && r[i + 1] == '\n') ++i;
  }
  r.resize(w);
  return r;
}

}  // namespace gs
