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

// An empty line, bare or CR LF, starts at offset at (a line start).
bool IsEmptyLineAt(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '\n') return true;
  return at < text.size() && text[at] == '\r' && (at + 1 == text.size() || text[at + 1] == '\n');
}

bool IsFoldBlank(char c) { return c == ' ' || c == '\t'; }

// The line feed that ends the header field starting at lineStart, past the
// continuation lines folded under it (those starting with a blank or tab);
// npos when its last line has none.
size_t FieldEnd(std::string_view text, size_t lineStart) {
  size_t lf = text.find('\n', lineStart);
  while (lf != std::string_view::npos && lf + 1 < text.size() && IsFoldBlank(text[lf + 1]))
    lf = text.find('\n', lf + 1);
  return lf;
}

// The first header line at or after the line feed at from that starts with
// one of the trimmed names key or other (empty: none); second tells which.
size_t FindLineOf(std::string_view text, std::string_view key, std::string_view other, size_t from, bool* second) {
  const auto startsWith = [](const char* line, const char* end, std::string_view k) {
    return !k.empty() && static_cast<size_t>(end - line) >= k.size() && SameTextAscii(std::string_view(line, k.size()), k);
  };
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* at = from < text.size() ? begin + from : end;
  while (at < end) {
    const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (!lf) break;
    const char* line = static_cast<const char*>(lf) + 1;
    // The headers end at the empty line: the body's lines are never headers.
    if (IsEmptyLineAt(text, static_cast<size_t>(line - begin))) break;
    const bool first = startsWith(line, end, key);
    if (first || startsWith(line, end, other)) {
      if (second) *second = !first;
      return static_cast<size_t>(line - begin);
    }
    at = line;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view SIPCompactHeaderName(std::string_view name) {
  for (const TCompactName& entry : kCompactNames)
    if (entry.Long == name) return entry.Compact;
  return {};
}

size_t HeaderBlockEnd(std::string_view text) {
  size_t line = text.find('\n');
  while (line != std::string_view::npos) {
    ++line;
    if (IsEmptyLineAt(text, line)) return line;
    line = text.find('\n', line);
  }
  return text.size();
}

size_t FindHeaderLine(std::string_view text, std::string_view name, size_t from) {
  const std::string_view key = TrimView(name);
  if (key.empty()) return std::string_view::npos;
  return FindLineOf(text, key, std::string_view(), from, nullptr);
}

size_t FindSIPHeaderLine(std::string_view text, std::string_view name, size_t from, std::string_view* lineName) {
  const std::string_view key = TrimView(name);
  if (key.empty()) return std::string_view::npos;
  const std::string_view compact = SIPCompactHeaderName(name);
  bool second = false;
  const size_t line = FindLineOf(text, key, TrimView(compact), from, &second);
  if (lineName) *lineName = second ? compact : name;
  return line;
}

std::string HeaderLineValue(std::string_view text, size_t lineStart, std::string_view name, size_t* lineEnd) {
  const size_t valueStart = lineStart + TrimView(name).size();
  const size_t lf = FieldEnd(text, valueStart);
  if (lineEnd) *lineEnd = lf;
  if (lf == std::string_view::npos) return std::string();
  // Unfolded: each line break with the blanks after it reads as one blank.
  std::string value;
  const std::string_view field = text.substr(valueStart, lf - valueStart);
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n') continue;
    if (field[i] != '\n') {
      value += field[i];
      continue;
    }
    while (i + 1 < field.size() && IsFoldBlank(field[i + 1])) ++i;
    value += ' ';
  }
  return Trim(value);
}

bool RemoveHeaderLines(std::string& text, std::string_view name, bool first, TCompactForm form) {
  // Only a line with a value counts as the header, as the readers see it: a
  // bare "Via:" is dropped with the others but leaves the compact form to
  // be removed.
  const bool both = form == TCompactForm::SameHeader;
  bool removed = false;
  size_t from = 0;
  for (;;) {
    std::string_view lineName = name;
    const size_t line = both ? FindSIPHeaderLine(text, name, from, &lineName) : FindHeaderLine(text, name, from);
    if (line == std::string::npos) break;
    size_t lf = 0;
    const bool hasValue = !HeaderLineValue(text, line, lineName, &lf).empty();
    if (first && !hasValue) {
      if (lf == std::string::npos) break;
      from = lf;
      continue;
    }
    text.erase(line, (lf == std::string::npos ? text.size() : lf + 1) - line);
    removed = removed || hasValue;
    if (first) break;
    // The line feed before the removed line starts the next search.
    from = line - 1;
  }
  if (!removed && !both) {
    const std::string_view compact = SIPCompactHeaderName(name);
    if (!compact.empty()) return RemoveHeaderLines(text, compact, first);
  }
  return removed;
}

void InsertHeaderLine(std::string& text, std::string_view name, std::string_view value, bool atTop,
                      TCompactForm form) {
  std::string line;
  line.reserve(name.size() + value.size() + kLineEnd.size());
  line.append(name).append(TrimView(value)).append(kLineEnd);
  size_t at;
  if (atTop) {
    at = form == TCompactForm::SameHeader ? FindSIPHeaderLine(text, name, 0, nullptr) : FindHeaderLine(text, name);
    // After the first line with the lines folded under it, which would
    // otherwise fold into the new one.
    if (at == std::string::npos) {
      const size_t lf = FieldEnd(text, 0);
      at = lf == std::string::npos ? text.size() : lf + 1;
    }
  } else {
    at = HeaderBlockEnd(text);
    // A last field without its line feed holds no value as the readers see
    // it: the new line goes before it, as it would otherwise read as the
    // rest of it (or give it the line feed that makes it a value).
    if (at == text.size() && !text.empty() && text.back() != '\n') {
      size_t start = text.rfind('\n') + 1;  // 0 when there is no line feed
      while (start > 0 && start < text.size() && IsFoldBlank(text[start])) {
        const size_t lf = start >= 2 ? text.rfind('\n', start - 2) : std::string::npos;
        start = lf == std::string::npos ? 0 : lf + 1;
      }
      if (start > 0) at = start;
    }
  }
  // An unended first line ends before the new line.
  if (at == text.size() && !text.empty() && text.back() != '\n') line.insert(0, kLineEnd);
  text.insert(at, line);
}

void SetHeaderLine(std::string& text, std::string_view name, std::string_view value, TCompactForm form) {
  RemoveHeaderLines(text, name, true, form);
  InsertHeaderLine(text, name, value, true, form);
}

}  // namespace gs
