// URL helpers of unit MimeUnit.
#include "mime/MimeUnit.h"

#include <algorithm>

#include "Components/Lib/StringUnit.h"

namespace gs {

// Cuts one URL out of running text, from a 1-based StartPos or, when that is 0 or less, from the
// first occurrence of the prefix, and returns it trimmed and URL-decoded.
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

}  // namespace gs
