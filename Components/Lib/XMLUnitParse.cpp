// The tolerant XML parser and the writer of the XML tree.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "StringUnit.h"
#include "UtilsUnit.h"
#include "XMLUnit.h"

namespace gs {

// ---- attribute tokenizer -----------------------------------------------------

void XMLParseAttributes(std::string_view Text, TXMLAttributes& Attributes, TXMLEncodeType Decode,
                        const std::string& Name) {
  Attributes.clear();
  if (Text.size() <= 2) return;
  int state = 0;
  size_t nameStart = 0;
  size_t nameEnd = 0;
  size_t valueStart = 0;
  char quote = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    switch (state) {
      case 0:
        if (c == '<') state = 1;
        break;
      case 1:
        if (c == '\t' || c == ' ') state = 2;
        else if (c == '/' || c == '>') return;
        break;
      case 2:
        if (c == '/' || c == '>') return;
        if (c != '\t' && c != ' ' && c != '"' && c != '\'' && c != '<' && c != '=') {
          nameStart = i;
          state = 3;
        }
        break;
      case 3:
        if (c == '=') {
          nameEnd = i;
          state = 4;
        }
        break;
      case 4:
        if (c == '"' || c == '\'') {
          quote = c;
          valueStart = i + 1;
          state = 5;
        }
        break;
      case 5:
        if (c == quote) {
          std::string attrName = Trim(Text.substr(nameStart, nameEnd - nameStart));
          if (Name.empty() || Name == attrName) {
            std::string value(Text.substr(valueStart, i - valueStart));
            if (Decode == xetXML) value = XMLDecodeText(value, Decode);
            Attributes.push_back({std::move(attrName), std::move(value)});
          }
          state = 2;
        }
        break;
    }
  }
}

// ---- parser ----------------------------------------------------------------

namespace {

// Converts a whole text from a charset to UTF-8, skipping what does not
// convert; false when the charset is unknown.
bool ConvertTextToUTF8(const std::string& charset, std::string_view text, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.assign(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
    if (errno == EILSEQ) {
      ++in;
      --inLeft;
    } else if (errno == E2BIG) {
      const size_t used = out.size() - dstLeft;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dstLeft = out.size() - used;
    } else {
      break;  // an incomplete sequence at the end
    }
  }
  out.resize(out.size() - dstLeft);
  iconv_close(cd);
  return true;
}

bool IsTagNameChar(char c) {
  return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == ':' || (c >= 'A' && c <= 'Z') || c == '_' ||
         (c >= 'a' && c <= 'z');
}

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// One parse: the text and the position are shared by all nesting levels.
class TXMLParser {
public:
  explicit TXMLParser(const std::string& text) : FText(text) {}
  TXMLParser(const TXMLParser&) = delete;
  TXMLParser& operator=(const TXMLParser&) = delete;

  // False when nesting went too deep.
  bool ParseLevel(TXMLObject* node, bool parseDeclaration, int32_t depth);

private:
  // Searches that failed once fail from every later position too, as long as
  // the text stays the same; remembering that keeps bad input linear.
  size_t Find(const char* what, size_t from, size_t& noneFrom) const {
    if (from >= noneFrom) return std::string::npos;
    const size_t at = FText.find(what, from);
    if (at == std::string::npos) noneFrom = from;
    return at;
  }
  void TextReplaced() { FNoGt = FNoCDATAEnd = FNoCommentEnd = std::string::npos; }
  void MoveValueToTextChild(TXMLObject* node);

  std::string_view FText;       // the caller's text, or FConvertedText
  std::string FConvertedText;  // the text after a charset conversion
  size_t FPos = 0;
  bool FConverted = false;
  mutable size_t FNoGt = std::string::npos;
  mutable size_t FNoCDATAEnd = std::string::npos;
  mutable size_t FNoCommentEnd = std::string::npos;
  TXMLAttributes FAttrs;  // reused for every tag
};

void TXMLParser::MoveValueToTextChild(TXMLObject* node) {
  if (node->FValue.empty()) return;
  auto text = std::make_unique<TXMLObject>();
  text->FValue = std::move(node->FValue);
  node->FValue.clear();
  node->AddChild(std::move(text));
}

bool TXMLParser::ParseLevel(TXMLObject* node, bool parseDeclaration, int32_t depth) {
  size_t runStart = FPos;
  while (FPos < FText.size()) {
    const size_t n = FText.size();
    const void* lt = std::memchr(FText.data() + FPos, '<', n - FPos);
    if (!lt) {
      FPos = n;
      break;
    }
    FPos = static_cast<size_t>(static_cast<const char*>(lt) - FText.data());

    // Text before the tag, unless it is all whitespace.
    if (FPos > runStart) {
      bool allSpace = true;
      for (size_t i = runStart; i < FPos && allSpace; ++i) allSpace = IsXMLSpace(FText[i]);
      if (!allSpace) node->FValue.assign(FText, runStart, FPos - runStart);
    }

    if (n - FPos > 9 && FText[FPos + 1] == '!' && FText.compare(FPos, 9, "<![CDATA[") == 0) {
      const size_t close = Find("]]>", FPos + 9, FNoCDATAEnd);
      if (close != std::string::npos) {
        const size_t start = FPos + 9;
        if (node->FBinarySafeCDATA) node->FValue.append(FText, start, close - start);
        else node->FValue += XMLEncodeText(std::string(FText.substr(start, close - start)), xetXML, false);
        node->FDataType = xdtCDATA;
        FPos = runStart = close + 3;
        continue;
      }
    }

    size_t gt = std::string::npos;
    if (FPos < FNoGt) {
      const void* found = std::memchr(FText.data() + FPos, '>', n - FPos);
      if (found) gt = static_cast<size_t>(static_cast<const char*>(found) - FText.data());
      else FNoGt = FPos;
    }
    if (gt == std::string::npos) break;
    const size_t tagStart = FPos;
    FPos = gt;
    runStart = gt + 1;
    if (FText[tagStart + 1] == '/') break;  // any end tag closes this level

    std::string_view name(FText.data() + tagStart + 1, gt - tagStart - 1);
    bool declaration = false;
    if (name.substr(0, 3) == "!--") {
      if (name.size() > 4 && name.substr(name.size() - 2) == "--") {
        name = {};
      } else {
        const size_t close = Find("-->", FPos, FNoCommentEnd);
        if (close != std::string::npos) {
          FPos = close + 2;
          runStart = FPos + 1;
          name = {};
        }
      }
    } else if (name.size() >= 2 && name.front() == '?' && name.back() == '?') {
      name = name.substr(1, name.size() - 2);
      declaration = true;
    }
    size_t nameLen = 0;
    while (nameLen < name.size() && IsTagNameChar(name[nameLen])) ++nameLen;
    if (nameLen == 0) {
      ++FPos;
      continue;
    }

    MoveValueToTextChild(node);
    auto element = std::make_unique<TXMLObject>();
    element->FTagName.assign(name.data(), nameLen);
    element->FNSTag = element->FTagName.find(':') != std::string::npos;
    element->FBinarySafeCDATA = node->FBinarySafeCDATA;
    bool selfClosing = FText[gt - 1] == '/';
    if (declaration && parseDeclaration) {
      element->FType = xtXMLDeclaration;
      selfClosing = true;
    }
    // Values stay as written; like AddAttribute without Find, empty ones are not added.
    XMLParseAttributes(FText.substr(tagStart, gt - tagStart + 1), FAttrs, xetNone);
    element->FAttributes.reserve(FAttrs.size());
    for (TXMLAttribute& a : FAttrs)
      if (!a.Value.empty()) element->FAttributes.push_back(std::move(a));

    if (declaration) {
      const std::string encoding = LowerCaseAscii(element->Attribute("encoding", xetXML, false));
      // Converted once per parse: converting again would re-encode the
      // already converted bytes (and could grow the text without bound).
      if (!encoding.empty() && encoding != "utf-8" && !FConverted) {
        FConverted = true;
        std::string converted;
        if (ConvertTextToUTF8(encoding, FText, converted)) {
          FConvertedText = std::move(converted);
          FText = FConvertedText;
          TextReplaced();
        }
      }
      if (!parseDeclaration) {
        ++FPos;
        continue;
      }
    }

    if (node->FChildren.empty()) node->FChildren.reserve(4);  // fewer regrowths for small elements
    TXMLObject* added = node->AddChild(std::move(element));
    if (!selfClosing) {
      if (depth >= TXMLObject::MaxParseDepth) return false;
      ++FPos;
      if (!ParseLevel(added, false, depth + 1)) return false;
      runStart = FPos + 1;
    }
    ++FPos;
  }
  if (!node->FChildren.empty()) MoveValueToTextChild(node);
  return true;
}

bool TXMLObject::ParseXML(const std::string& XML, bool ParseXMLDeclaration, bool ABinarySafeCDATA) {
  FBinarySafeCDATA = ABinarySafeCDATA;
  const size_t oldCount = FChildren.size();
  const std::string oldValue = FValue;
  const TXMLDataType oldDataType = FDataType;
  TXMLParser parser(XML);
  if (parser.ParseLevel(this, ParseXMLDeclaration, 0)) return true;
  // Too deep: undo everything this call added.
  for (size_t i = oldCount; i < FChildren.size(); ++i) delete FChildren[i];
  FChildren.resize(oldCount);
  FValue = oldValue;
  FDataType = oldDataType;
  return false;
}

bool TXMLObject::ParseXMLFile(const std::string& FileName, bool ParseXMLDeclaration, bool UTF8) {
  const std::string text = LoadFileToString(FileName, false, UTF8, true);
  if (text.empty()) return false;
  return ParseXML(text, ParseXMLDeclaration, false);
}

std::unique_ptr<TXMLObject> TXMLObject::CreateFromFile(const std::string& InFile) {
  return std::make_unique<TXMLObject>(LoadFileToString(InFile, false, true, false));
}

std::string TXMLObject::ReadAttribut(const std::string& Filename, const std::string& AXPath) {
  TXMLObject doc;
  if (!doc.ParseXMLFile(Filename, false, false)) return std::string();
  return doc.XPath(AXPath, xetXML, nullptr, false);
}

// ---- writer ----------------------------------------------------------------

void TXMLObject::AppendXML(std::string& out, bool Format, int32_t Level) const {
  const bool indent = Format && Level > 0;
  if (indent) out.append(static_cast<size_t>(2 * (Level - 1)), ' ');
  if (FTagName.empty()) {
    out += FValue;
    for (const TXMLObject* c : FChildren) c->AppendXML(out, Format, Level + 1);
    return;
  }
  out.push_back('<');
  if (FType == xtEndTag) out.push_back('/');
  else if (FType == xtXMLDeclaration) out.push_back('?');
  out += FTagName;
  for (const TXMLAttribute& a : FAttributes) {
    out.push_back(' ');
    out += a.Item;
    out += "=\"";
    out += a.Value;
    out.push_back('"');
  }
  if (FChildren.empty() && FValue.empty()) {
    switch (FType) {
      case xtNone: out += "/>"; break;
      case xtXMLDeclaration: out += "?>"; break;
      default: out.push_back('>');
    }
  } else {
    out.push_back('>');
    if (FDataType == xdtCDATA && !FValue.empty()) {
      // The section holds the text itself, not its escaped stored form (which
      // readers would take literally); "]]>" inside is split across two
      // sections so that it cannot end the first one early.
      const std::string text = FBinarySafeCDATA ? FValue : XMLDecodeText(FValue, xetXML);
      out += "<![CDATA[";
      size_t from = 0;
      size_t at;
      while ((at = text.find("]]>", from)) != std::string::npos) {
        out.append(text, from, at - from);
        out += "]]]]><![CDATA[>";
        from = at + 3;
      }
      out.append(text, from, std::string::npos);
      out += "]]>";
    } else {
      out += FValue;
    }
    if (Format && !FChildren.empty()) out += "\r\n";
    for (const TXMLObject* c : FChildren) c->AppendXML(out, Format, Level + 1);
    if (indent && !FChildren.empty()) out.append(static_cast<size_t>(2 * (Level - 1)), ' ');
    out += "</";
    out += FTagName;
    out.push_back('>');
  }
  if (Format) out += "\r\n";
}

namespace {
const char* const kXMLDeclarationLine = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
}  // namespace

std::string TXMLObject::XML(bool Format, bool ID, int32_t Level) const {
  std::string out;
  if (ID) out = kXMLDeclarationLine;
  AppendXML(out, Format, Level);
  return out;
}

bool TXMLObject::SaveToFile(const std::string& FileName, bool Format, bool ID, bool Safe, bool UTF8) const {
  // An empty tree is judged without the declaration line, which alone would
  // make a file with no element.
  std::string text = XML(Format, false, 0);
  if (text.empty()) return false;
  if (ID) text.insert(0, kXMLDeclarationLine);
  return SaveStringToFile(text, FileName, false, false, UTF8, Safe);
}

}  // namespace gs
