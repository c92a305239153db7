#include "mime/MimeUnitHeaderLines.h"

#include <cstring>

#include "Components/Lib/StringUnitText.h"

namespace gs {

namespace {

struct TCompactName {
  std::string_view Long;
  std::string_view Compact;
};

// RFC 3261's compact header forms.
constexpr TCompactName kCompactNames[] = {
    {"Contact: ", "m: "}, {"Content-Encoding: ", "e: "}, {"Call-ID: ", "i: "}, {"Content-Length: ", "l: "},
    {"Content-Type: ", "c: "}, {"From: ", "f: "}, {"To: ", "t: "}, {"Subject: ", "s: "},
    {"Via: ", "v: "}, {"Supported: ", "k: "},
};

constexpr std::string_view kLineEnd = "\r\n";

size_t LineEndAfter(std::string_view text, size_t lineStart) {
  const size_t lf = text.find('\n', lineStart);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

}  // namespace

std::string_view SIPCompactHeaderName(std::string_view name) {
  for (const TCompactName& entry : kCompactNames)
    if (entry.Long == name) return entry.Compact;
  return {};
}

size_t FindHeaderLine(std::string_view text, std::string_view name, size_t from) {
  const std::string_view key = TrimView(name);
  if (key.empty()) return std::string_view::npos;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* at = from < text.size() ? begin + from : end;
  while (at < end) {
    const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (!lf) break;
    const char* line = static_cast<const char*>(lf) + 1;
    if (static_cast<size_t>(end - line) >= key.size() && SameTextAscii(std::string_view(line, key.size()), key))
      return static_cast<size_t>(line - begin);
    at = line;
  }
  return std::string_view::npos;
}

std::string HeaderLineValue(std::string_view text, size_t lineStart, std::string_view name, size_t* lineEnd) {
  const size_t valueStart = lineStart + TrimView(name).size();
  const size_t lf = text.find('\n', valueStart);
  if (lineEnd) *lineEnd = lf;
  if (lf == std::string_view::npos) return std::string();
  return Trim(text.substr(valueStart, lf - valueStart));
}

bool RemoveHeaderLines(std::string& text, std::string_view name, bool first) {
  bool removed = false;
  size_t from = 0;
  for (;;) {
    const size_t line = FindHeaderLine(text, name, from);
    if (line == std::string::npos) break;
    text.erase(line, LineEndAfter(text, line) - line);
    removed = true;
    if (first) break;
    // The line feed before the removed line starts the next search.
    from = line - 1;
  }
  if (!removed) {
    const std::string_view compact = SIPCompactHeaderName(name);
    if (!compact.empty()) return RemoveHeaderLines(text, compact, first);
  }
  return removed;
}

void InsertHeaderLine(std::string& text, std::string_view name, std::string_view value, bool atTop) {
  std::string line;
  line.reserve(name.size() + value.size() + kLineEnd.size());
  line.append(name).append(TrimView(value)).append(kLineEnd);
  size_t at;
  if (atTop) {
    at = FindHeaderLine(text, name);
    if (at == std::string::npos) at = LineEndAfter(text, 0);
  } else {
    at = text.find("\r\n\r\n");
    at = at == std::string::npos ? text.size() : at + 2;
  }
  text.insert(at, line);
}

void SetHeaderLine(std::string& text, std::string_view name, std::string_view value) {
  RemoveHeaderLines(text, name, true);
  InsertHeaderLine(text, name, value, true);
}

}  // namespace gs
