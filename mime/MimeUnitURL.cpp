// URL helpers of unit MimeUnit.
#include "mime/MimeUnit.h"
#include "mime/MimeUnitInternal.h"

#include <algorithm>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"

namespace gs {

std::string URLDecode(const std::string& Text, bool KeepPlus) {
  std::string out;
  out.reserve(Text.size());
  const size_t n = Text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = Text[i];
    if (c == '+' && !KeepPlus) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    const size_t left = n - i - 1;  // bytes after the "%"
    if (left >= 2 && Text[i + 1] == 'u') {
      const int32_t unit = left >= 5 ? mimeunit::ReadHex(Text.data() + i + 2, 4) : -1;
      if (unit >= 0) {
        // The 8-bit text form of this system is UTF-8.
        out += WideToUTF8BMP(std::u16string(1, static_cast<char16_t>(unit)));
        i += 5;
      } else {
        out.push_back('%');
      }
      continue;
    }
    const int32_t byte = left >= 2 ? mimeunit::ReadHex(Text.data() + i + 1, 2) : -1;
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back('%');
    }
  }
  return out;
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

void InitializeMimeUnit() { SetExtractURLFunc(&ExtractURL); }
void FinalizeMimeUnit() { SetExtractURLFunc(nullptr); }

}  // namespace gs
