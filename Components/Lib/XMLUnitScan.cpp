// Scanning XML text without building a tree, and HTML to plain text.
#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"

namespace gs {

namespace {

// Also accepts tabs and line breaks, unlike IsTagEnd. XMLTypeFindNext checks the character after a
// match with it, so a search for "a" passes over "<ab>".
bool IsNameDelimiter(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>'; }
bool IsTagEnd(char c) { return c == ' ' || c == '/' || c == '>'; }

}  // namespace

// ---- cursor ----------------------------------------------------------------

bool XMLTypeInit(TXMLType& X, const std::string& Source, const std::string& Item) {
  X.Source = Source;
  X.Item = Item;
  X.Pos = 0;
  return true;
}

// Source is kept, and resetting Pos makes the next XMLTypeFindNext search it from the start.
bool XMLTypeSetItem(TXMLType& X, const std::string& Item) {
  X.Item = Item;
  X.Pos = 0;
  return true;
}

void XMLTypeClear(TXMLType& X) {
  X.Source.clear();
  X.Item.clear();
}

// A failed load leaves X empty, because XMLTypeInit runs first and Source is assigned after the
// whole read has succeeded. Item is emptied too, so a name must be set before XMLTypeFindNext is
// used.
bool XMLTypeLoadFromFile(TXMLType& X, const std::string& FileName) {
  XMLTypeInit(X, std::string(), std::string());
  if (FileName.empty()) return false;
  TFileRec f;
  AssignFileUtf8(f, FileName, false);
  ResetFileUtf8(f, 0, 1, false);
  if (IOResult() != 0) return false;
  try {
    std::string content(static_cast<size_t>(FileSize64(f)), '\0');
    InOutCheck();
    BlockReadCheck64(f, content.data(), static_cast<int64_t>(content.size()));
    X.Source = std::move(content);
  } catch (...) {
    CloseFileVar(f);
    throw;
  }
  CloseFileVar(f);
  IOResult();
  return true;
}

bool XMLTypeFirstTag(TXMLType& X, std::string& Name) {
  X.Pos = 0;
  X.Item.clear();
  return XMLTypeNextTag(X, Name);
}

// A closing tag counts as a tag with an empty name, since its slash is the delimiter right after
// "<". In "<a><b>" the first call stops at index 2 and stores Pos 4; the next one searches from
// index 3 and yields "b".
bool XMLTypeNextTag(TXMLType& X, std::string& Name) {
  const std::string& s = X.Source;
  size_t from = static_cast<size_t>(X.Pos > 1 ? X.Pos - 1 : 0);
  while (from < s.size()) {
    const size_t lt = s.find('<', from);
    if (lt == std::string::npos) return false;
    size_t d = lt + 1;
    while (d < s.size() && !IsTagEnd(s[d])) ++d;
    if (d < s.size()) {
      Name.assign(s, lt + 1, d - lt - 1);
      X.Pos = static_cast<intptr_t>(d) + 2;  // 1-based, one past the delimiter
      return true;
    }
    // No delimiter after this "<", so none after any later one either.
    return false;
  }
  return false;
}

bool XMLTypeFindFirst(TXMLType& X, const std::string& Item, std::string& Value, bool Whole, TXMLEncodeType Decode) {
  X.Item = Item;
  X.Pos = 0;
  return XMLTypeFindNext(X, Value, Whole, Decode);
}

// Without Whole, an element with no content gives true and an empty Value, so callers must test
// the return value. A false return leaves Value empty, as it is cleared first and filled last.
bool XMLTypeFindNext(TXMLType& X, std::string& Value, bool Whole, TXMLEncodeType Decode) {
  Value.clear();
  const std::string& src = X.Source;
  const size_t d = X.Item.size();
  const std::string open = "<" + X.Item;
  const std::string close = "</" + X.Item + ">";
  // Last 0-based start the scan may take (1-based L - d - 2).
  const intptr_t lastStart = static_cast<intptr_t>(src.size()) - static_cast<intptr_t>(d) - 3;
  size_t s = std::string::npos;
  size_t from = static_cast<size_t>(X.Pos);  // 0-based index of 1-based Pos + 1
  if (X.Pos == 0) {
    const size_t direct = src.find(open);
    if (direct != std::string::npos && direct + 1 + d < src.size() && IsNameDelimiter(src[direct + 1 + d]))
      s = direct;
  }
  while (s == std::string::npos) {
    const size_t at = src.find(open, from);
    // lastStart keeps the delimiter index below inside the text: for "<a/>" it is 4 - 1 - 3 = 0,
    // and index 0 + 1 + 1 is the slash. It is signed because short texts make it negative.
    if (at == std::string::npos || static_cast<intptr_t>(at) > lastStart) return false;
    if (IsNameDelimiter(src[at + 1 + d])) s = at;
    else from = at + 1;
  }
  const size_t gt = src.find('>', s);
  if (gt == std::string::npos) return false;
  // Pos moves before the closing tag is looked for, so after a failure on an unclosed element
  // another call continues behind its opening tag.
  X.Pos = static_cast<intptr_t>(gt) + 1;
  if (src[gt - 1] == '/') {
    if (Whole) Value.assign(src, s, gt - s + 1);
  } else {
    const size_t end = src.find(close, gt + 1);
    if (end == std::string::npos) return false;
    const size_t endGt = end + close.size() - 1;
    if (Whole) Value.assign(src, s, endGt - s + 1);
    else Value.assign(src, gt + 1, end - gt - 1);
    X.Pos = static_cast<intptr_t>(endGt) + 1;
  }
  if (Decode == xetXML && !Value.empty()) Value = XMLDecodeText(Value, xetXML);
  return true;
}

// ---- one-shot functions ------------------------------------------------------

std::string XMLFirstTagName(const std::string& Text) {
  // With no "<" the scan starts at the first character, so the inside of a tag, such as item
  // id="1", yields "item" as well.
  const size_t lt = Text.find('<');
  const size_t start = lt == std::string::npos ? 0 : lt + 1;
  for (size_t i = start; i < Text.size(); ++i)
    if (IsTagEnd(Text[i])) return Text.substr(start, i - start);
  return std::string();
}

std::string XMLGetAttribute(const std::string& Text, const std::string& Name, TXMLEncodeType Decode) {
  TXMLAttributes attrs;
  XMLParseAttributes(Text, attrs, Decode, Name);
  return attrs.empty() ? std::string() : attrs.front().Value.str();
}

std::string XMLGetValue(const std::string& Text, const std::string& Name, bool Whole, TXMLEncodeType Decode) {
  TXMLType x;
  XMLTypeInit(x, Text, Name);
  std::string value;
  XMLTypeFindNext(x, value, Whole, Decode);
  return value;
}

std::string XMLGetValues(const std::string& Text, const std::string& Name, bool Whole, TXMLEncodeType Decode,
                         bool DropLastSeparator) {
  TXMLType x;
  XMLTypeInit(x, Text, Name);
  std::string result;
  std::string value;
  // An element without a closing tag ends the collection. Values "x" and "y" give "x;;y;;";
  // dropping the last separator cuts two characters and leaves "x;;y".
  while (XMLTypeFindNext(x, value, Whole, Decode)) {
    result += value;
    result += ";;";
  }
  if (DropLastSeparator && !result.empty()) result.resize(result.size() - 2);
  return result;
}

// ---- HTML to text --------------------------------------------------------------

std::string HTMLToText(const std::string& Text, int32_t Flags) {
  const bool layout = (Flags & htLayout) != 0;
  const bool breakAsSpace = (Flags & htBreakAsSpace) != 0;
  std::string out;
  out.reserve(Text.size() + Text.size() / 2);
  bool inTag = false;
  bool inComment = false;
  size_t tagStart = 0;
  constexpr size_t kNoMark = std::string::npos;
  size_t mark = kNoMark;  // output length right after the last paragraph break
  const size_t n = Text.size();
  auto endsWith = [&out](char c) { return !out.empty() && out.back() == c; };
  for (size_t i = 0; i < n; ++i) {
    const char c = Text[i];
    if (c == '<' && !inComment) {
      if (inTag) {
        // In "1 < 2 <b>" the second "<" shows that "< 2 " was no tag, so it is written after all.
        out.append(Text, tagStart, i - tagStart);  // the unfinished tag was text
      } else {
        inTag = true;
        inComment = i + 3 < n && Text.compare(i + 1, 3, "!--") == 0;
      }
      tagStart = i;
      continue;
    }
    if (c == '>') {
      if (inComment) {
        if (i >= 3 && Text[i - 1] == '-' && Text[i - 2] == '-') inComment = inTag = false;
        continue;
      }
      if (!inTag) {
        out.push_back(c);
        continue;
      }
      inTag = false;
      std::string name = LowerCaseAscii(Text.substr(tagStart + 1, i - tagStart - 1));
      // Cutting at the first space comes before the slash test, so a slash in an attribute value
      // does not count as closing. Both "br/" and "/br" end up as "br".
      const size_t space = name.find(' ');
      if (space != std::string::npos) name.resize(space);
      const bool closing = name.find('/') != std::string::npos;
      if (!name.empty() && name[0] == '/') name.erase(0, 1);
      const size_t slash = name.find('/');
      if (slash != std::string::npos) name.resize(slash);
      if (layout) {
        if ((name == "tr" && closing) || name == "br") {
          out += "\r\n";
        } else if (name == "div") {
          // mark equals the output length when nothing was written since the last break. The
          // second half of a "</div><div>" pair then adds no line and just uses up the mark.
          if (mark == out.size()) {
            mark = kNoMark;
          } else if (endsWith('\n')) {
            mark = out.size();
          } else if (!out.empty()) {
            out += "\r\n";
            mark = out.size();
          }
        } else if (name == "p") {
          if (mark == out.size()) {
            mark = kNoMark;
          } else if (endsWith('\n')) {
            // An empty paragraph adds one more line: "a</p><p></p><p>b" gives "a", three line
            // breaks and "b".
            out += "\r\n";
            mark = out.size();
          } else if (!out.empty()) {
            out += "\r\n\r\n";
            mark = out.size();
          }
        }
      } else if (breakAsSpace && name == "br") {
        out.push_back(' ');
      }
      continue;
    }
    if (inTag || inComment) continue;
    if (layout) {
      if (c == '\r') continue;
      if (c == '\n') {
        // A line break in the source acts as a space, and is dropped at the start or after a space
        // or line break already written.
        if (!out.empty() && !endsWith('\n') && !endsWith(' ')) out.push_back(' ');
        continue;
      }
      if (c == ' ' && (out.empty() || endsWith(' '))) continue;
    }
    out.push_back(c);
  }
  // Decoding comes last, so "&lt;" in the text cannot be taken for the start of a tag.
  if ((Flags & htDecodeEntities) != 0 && out.find('&') != std::string::npos) return XMLDecodeEntities(out);
  return out;
}

std::string HTMLToPlainText(const std::string& Text, bool AppendLink, bool BreakAsSpace, bool DecodeEntities) {
  const int32_t flags = (BreakAsSpace ? htBreakAsSpace : 0) | (DecodeEntities ? htDecodeEntities : 0);
  // The link is appended before stripping, because an address inside a tag would vanish with it.
  // The lowercase copy is for this test alone.
  if (AppendLink && LowerCaseAscii(Text).find("http://") != std::string::npos) {
    // The host of the first link stays visible in the plain text.
    return HTMLToText(Text + " " + ExtractURL(Text, std::string(), 0, 0, nullptr), flags);
  }
  return HTMLToText(Text, flags);
}

}  // namespace gs
