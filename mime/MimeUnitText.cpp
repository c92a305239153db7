// Part of unit MimeUnit: URL and form encoding, parameter lists, URL and path
// edits, HTML text and wildcard mask lists.
#include "mime/MimeUnitText.h"

#include <atomic>
#include <set>
#include <vector>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/TopReplyAnalyzerUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/iconvunit.h"

namespace gs {

namespace {

constexpr const char* kHexDigits = "0123456789ABCDEF";
// The single capture group takes the charset name as letters, digits and hyphens. It may match
// nothing, as with a name in single quotes, and HTMLToUTF8Text then sees an empty charset.
constexpr const char* kMetaCharsetPattern = "<meta.*charset=\"?([a-z-0-9]*)\"?.*>";
constexpr const char* kUTF8Target = "utf-8//ignore";
constexpr const char* kURLSchemeMark = "://";

// Null until SetTopReplyAnalyzer stores a pointer. Nothing here deletes the object, so it stays
// its registrant's to free.
std::atomic<TTopReplyAnalyzer*> gTopReplyAnalyzer{nullptr};

bool IsURLSafe(uint32_t c, bool strict) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '_' || (c == '/' && !strict);
}

void AppendPercent(std::string& out, uint8_t byte) {
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 15];
}

// Works byte by byte, so a character of several UTF-8 bytes gives one escape per byte: C3 A9
// becomes "%C3%A9". A literal "+" is escaped as "%2B", which keeps it distinct from a blank
// written as "+".
std::string Encode(const std::string& text, bool strict, bool spaceAsPlus) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (IsURLSafe(c, strict)) out += ch;
    else if (c == ' ' && spaceAsPlus) out += '+';
    else AppendPercent(out, c);
  }
  return out;
}

// 0-based start of separator + name + "=" in list; npos when absent.
size_t FindParam(const std::string& name, const std::string& list, char separator, bool ignoreCase) {
  // The leading separator keeps "id=" from matching inside "uid=". It also means that an item at
  // the very start of the list is not found here; URLParamValue tests for that one itself.
  const std::string key = std::string(1, separator) + name + "=";
  if (ignoreCase) {
    // PosNoCase counts from 1 and gives 0 for no match.
    const int32_t at = PosNoCase(key, list);
    return at == 0 ? std::string::npos : static_cast<size_t>(at - 1);
  }
  return list.find(key);
}

}  // namespace

std::string URLEncode(const std::string& text, bool spaceAsPlus) { return Encode(text, false, spaceAsPlus); }

std::string URLEncodeStrict(const std::string& text) { return Encode(text, true, false); }

std::string EscapeUnicodeURL(const std::string& text) {
  std::string out;
  for (char16_t unit : UTF8ToUTF16(text)) {  // outside the BMP: both units of the pair
    // Units above 0x7F take the four-digit form, so U+2019 becomes "%u2019"; a blank takes the
    // two-digit form "%20".
    if (unit > 0x7F) {
      out += "%u";
      out += IntToHexA(unit, 4);
    } else if (IsURLSafe(unit, false)) {
      out += static_cast<char>(unit);
    } else {
      AppendPercent(out, static_cast<uint8_t>(unit));
    }
  }
  return out;
}

std::string URLParamValue(const std::string& name, const std::string& list, char separator, bool set,
                          const std::string& newValue, bool ignoreCase, bool* found) {
  // found is not written on this path.
  if (list.empty() && newValue.empty()) return std::string();
  size_t itemStart = std::string::npos;  // where the separator in front (or the list) starts
  size_t valueStart = 0;
  const size_t at = FindParam(name, list, separator, ignoreCase);
  if (at != std::string::npos) {
    itemStart = at;
    // Skips the separator, the name and the "=". For "b" in "a=1&b=2" the match is at 3 and the
    // value starts at 6.
    valueStart = at + 1 + name.size() + 1;
  } else if (list.size() > name.size() && list[name.size()] == '=' &&
             StartsWithStr(list, name, false)) {
    itemStart = 0;
    valueStart = name.size() + 1;
  }
  const bool isFound = itemStart != std::string::npos;
  if (found) *found = isFound;
  const size_t sepAfter = isFound ? list.find(separator, valueStart) : std::string::npos;
  const size_t valueEnd = sepAfter == std::string::npos ? list.size() : sepAfter;

  // A missing item and an item with an empty value both read as an empty string; only found tells
  // them apart.
  if (!set) return isFound ? URLDecode(list.substr(valueStart, valueEnd - valueStart)) : std::string();

  // Strict encoding escapes "&", ";" and "=" inside the value, so none of them can end the item
  // early. The name is written as given.
  const std::string item = name + "=" + URLEncodeStrict(newValue);
  if (!isFound) {
    if (list.empty()) return item;
    // A list that ends in a separator keeps that style: "a=1&" becomes "a=1&b=2&", while "a=1"
    // becomes "a=1&b=2".
    if (list.back() == separator) return list + item + separator;
    return list + separator + item;
  }
  if (newValue.empty()) {
    // The item goes with the separator in front of it; an item at the start
    // leaves the separator that followed it.
    return list.substr(0, itemStart) + list.substr(valueEnd);
  }
  // Only the value is replaced, so the name keeps the letter case it has in the list.
  return list.substr(0, valueStart) + URLEncodeStrict(newValue) + list.substr(valueEnd);
}

// Walks the items from last to first, so the last of several equal names wins and the result comes
// out in reverse order: "a=1&b=2&A=3" gives "A=3&b=2".
std::string RemoveDuplicateParams(const std::string& list) {
  TAnsiStringArray items;
  SplitToArray(list, '&', items, false);
  std::set<std::string> seen;
  std::string out;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    // An item without "=" is keyed by its whole text, since substr then runs to the end.
    const std::string key = LowerCaseAscii(Trim(std::string_view(*it).substr(0, it->find('='))));
    if (!seen.insert(key).second) continue;
    out += *it;
    out += '&';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string GetURLHost(const std::string& url) {
  const size_t mark = url.find(kURLSchemeMark);
  const size_t start = mark == std::string::npos ? 0 : mark + std::string_view(kURLSchemeMark).size();
  const size_t slash = url.find('/', start);
  return url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

std::string TextToHTML(const std::string& text) { return XMLEncodeText(text, xetXML, true); }

std::string HTMLToUTF8Text(const std::string& html, const std::string& defaultCharset) {
  if (html.empty()) return std::string();
  std::string charset = defaultCharset;
  // Compiled once for the process and kept: each match has its own match
  // data, so threads share the code.
  static const TRegExHandle re = RegExCompile(kMetaCharsetPattern, REGEX_CASELESS);
  if (re) {
    int32_t vector[6] = {};
    // Elements 2 and 3 hold the start and end of the charset name. A matching tag overrides
    // defaultCharset even when the name is empty, and the HTML is then used without conversion.
    if (RegExExecAt(re, html.c_str(), 0, vector, 6) > 0)
      charset = vector[2] >= 0 ? html.substr(static_cast<size_t>(vector[2]), static_cast<size_t>(vector[3] - vector[2]))
                               : std::string();
  }
  const std::string text = charset.empty() ? html : IconvConvert(charset, kUTF8Target, html);
  return HTMLToText(text, htDecodeEntities | htLayout);
}

bool MatchesWildcardList(const std::string& text, const std::string& masks, bool isList) {
  if (!isList) return WildcardMatch(text, masks, true);
  size_t start = 0;
  for (;;) {
    const size_t semi = masks.find(';', start);
    if (WildcardMatch(text, masks.substr(start, semi == std::string::npos ? std::string::npos : semi - start), true))
      return true;
    // The last mask has no ";" after it, so the list ends only after that mask has been tried.
    if (semi == std::string::npos) return false;
    start = semi + 1;
  }
}

void SetTopReplyAnalyzer(TTopReplyAnalyzer* analyzer) {
  NoteSeam("SetTopReplyAnalyzer", analyzer != nullptr);
  gTopReplyAnalyzer.store(analyzer);
}

bool SplitTopReply(const std::string& text, std::string& reply, std::string& quoted) {
  // Cleared before text is read, so text must not be the same string as reply or quoted. Without
  // an analyzer both stay empty and the result is false.
  reply.clear();
  quoted.clear();
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces it. No lock is held, so a replaced analyzer must outlive calls already running.
  TTopReplyAnalyzer* analyzer = gTopReplyAnalyzer.load();
  return analyzer && analyzer->SplitReply(text, reply, quoted);
}

}  // namespace gs
