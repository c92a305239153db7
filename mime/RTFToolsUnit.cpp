#include "mime/RTFToolsUnit.h"

#include <cstdint>
#include <string_view>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/iconvunit.h"
#include "platform/CodePageCharsets.h"

namespace gs {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Decimal digits from the start of s, modulo 2^32.
uint32_t LeadingNumber(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

// Result text. Under a code page with one byte a character every byte
// converts through a table made by one conversion call; other code pages'
// pieces wait in Pending and are converted together, so a double-byte
// character split over two escapes converts as one.
class TRTFOutput {
public:
  std::string Result;

  void SetCharset(const std::string& charset, uint32_t codePage) {
    Flush();
    FCharset = charset;
    FTable = IsAsciiSingleByteCodePage(codePage) && BuildTable();
  }
  void Text(std::string_view piece) {
    if (FCharset.empty()) {
      Result.append(piece);
    } else if (FTable) {
      for (char c : piece) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x80)
          Result += c;
        else
          Result.append(FMap[b], FLen[b]);
      }
    } else {
      FPending.append(piece);
    }
  }
  void Plain(std::string_view piece) {
    Flush();
    Result.append(piece);
  }
  void Flush() {
    if (FPending.empty()) return;
    Result += IconvConvert(FCharset, "utf-8//IGNORE", FPending);
    FPending.clear();
  }

private:
  // Each byte but LF followed by an LF, converted at once; LF stays LF in
  // every such code page. False when the result does not split into 255
  // pieces of at most 4 bytes.
  bool BuildTable() {
    std::string all;
    for (int b = 0; b < 256; ++b)
      if (b != '\n') {
        all += static_cast<char>(b);
        all += '\n';
      }
    const std::string converted = IconvConvert(FCharset, "utf-8//IGNORE", all);
    size_t at = 0;
    for (int b = 0; b < 256; ++b) {
      if (b == '\n') {
        FMap[b][0] = '\n';
        FLen[b] = 1;
        continue;
      }
      const size_t end = converted.find('\n', at);
      if (end == std::string::npos || end - at > 4) return false;
      FLen[b] = static_cast<uint8_t>(end - at);
      converted.copy(FMap[b], end - at, at);
      at = end + 1;
    }
    return at == converted.size();
  }

  std::string FPending, FCharset;
  bool FTable = false;
  char FMap[256][4];
  uint8_t FLen[256];
};

// The token starts with one of the words whose tokens are dropped.
bool IsDroppedToken(std::string_view t) {
  switch (t[0]) {
    case 'g': return StartsWith(t, "generator");
    case 'H': return StartsWith(t, "HYPERLINK");
    case 'p': return StartsWith(t, "pntxta") || StartsWith(t, "pntxtb");
    case 'w': return StartsWith(t, "wgrffmtfilter");
    default: return false;
  }
}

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
  const char* const begin = Text.data();
  const char* const end = begin + Text.size();
  auto nextDelimiter = [end](const char* p) {
    while (p < end && *p != '\\' && *p != '{' && *p != '}') ++p;
    return p;
  };
  const char* d = nextDelimiter(begin);
  while (d < end) {
    const char c = *d;
    if (skipDepth > 0) {
      if (c == '}') --skipDepth;
      if (c == '{') ++skipDepth;
    }
    const char* next = nextDelimiter(d + 1);
    // The run after the last delimiter is never a token.
    if (next == end) break;
    const std::string_view token(d + 1, static_cast<size_t>(next - d - 1));
    d = next;
    if (token.empty() || skipDepth > 0) continue;
    const bool dropFallback = dropHexFallback;
    dropHexFallback = false;

    if (IsDroppedToken(token)) continue;
    if (token[0] == 'f' ? token == "fonttbl" : token[0] == 'x' && StartsWith(token, "xmlnstbl")) {
      skipDepth = 1;
      continue;
    }
    if (token[0] == 'a' && StartsWith(token, "ansicpg")) {
      const uint32_t codePage = LeadingNumber(token.substr(7));
      const std::string name = CodePageToCharsetName(codePage);
      if (!name.empty()) out.SetCharset(name, codePage);
      continue;
    }
    if (token[0] == '~') {
      out.Text(" ");
      out.Text(token.substr(1));
      continue;
    }
    if (token[0] == '\'' && token.size() >= 3) {
      const int hi = HexDigitValue(token[1]), lo = HexDigitValue(token[2]);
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
      size_t digitsEnd = 0;
      while (digitsEnd < digits.size() && digits[digitsEnd] >= '0' && digits[digitsEnd] <= '9') ++digitsEnd;
      dropHexFallback =
          digitsEnd == digits.size() || (digitsEnd + 1 == digits.size() && digits[digitsEnd] == ' ');
      std::string utf8;
      // A lone surrogate has no UTF-8 form.
      if (unit < 0xD800 || unit > 0xDFFF) AppendUTF8(utf8, unit);
      out.Plain(utf8);
      continue;
    }
    if (token.back() == ';') continue;

    // Control words with text after them: the text starts after the first
    // blank, or after the blank, tab, CR or LF that ends a known word.
    const size_t blank = token.find(' ');
    int textStart = blank == std::string_view::npos ? 0 : static_cast<int>(blank) + 1;
    if (token[0] == 'e' || token[0] == 'p') {
      const std::string tokenText(token);
      if (MatchControlWord("endash", tokenText, textStart))
        out.Plain("-");
      else if (MatchControlWord("emdash", tokenText, textStart))
        out.Plain("--");
      else if (MatchControlWord("par", tokenText, textStart))
        out.Plain("\r\n");
    }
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
