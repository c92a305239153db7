// Part of unit VersitTypes: the writer, from the content model back to text.
#include <string_view>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "versit/VersitTypes.h"

namespace gs {

namespace {

constexpr char kCRLF[] = "\r\n";
constexpr char kBeginPrefix[] = "BEGIN:";
constexpr size_t kFoldWidth = 160;
constexpr size_t kBase64LineWidth = 72;
constexpr char kBinaryWord[] = "BINARY";
constexpr char kUTF8Word[] = "UTF-8";

// The length of the longest prefix of text of at most width bytes that does
// not end inside a UTF-8 sequence. A run of continuation bytes longer than a
// sequence can be (bytes that are not UTF-8 at all) is cut at the width, so a
// piece is never empty.
size_t FoldCut(std::string_view text, size_t width) {
  if (text.size() <= width) return text.size();
  size_t cut = width;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80 || cut == 0) return width;
  return cut;
}

// Cuts text into pieces of at most width bytes, each led by prefix and
// followed by CR LF, and trims the whole: the first piece loses its prefix
// and the last its line break, and so do blanks at either end of the text.
// The reader trims the property line, so the first piece does not end with
// a blank: those blanks start the next piece, where they are kept.
std::string FoldLines(std::string_view text, size_t width, std::string_view prefix, bool keepUTF8) {
  std::string out;
  out.reserve(text.size() + text.size() / width * (prefix.size() + 2) + 2);
  bool first = true;
  while (!text.empty()) {
    size_t n = keepUTF8 ? FoldCut(text, width) : std::min(width, text.size());
    if (first && n < text.size()) {
      size_t keep = n;
      while (keep > 0 && static_cast<uint8_t>(text[keep - 1]) <= ' ') --keep;
      if (keep > 0) n = keep;
    }
    if (!first) {
      out += kCRLF;
      out += prefix;
    }
    first = false;
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  if (!out.empty() && (static_cast<uint8_t>(out.front()) <= ' ' || static_cast<uint8_t>(out.back()) <= ' '))
    return Trim(out);
  return out;
}

// A parameter name that the line can carry: one holding a separator, a
// quote or a control byte would change where the parameters or the value
// begin, so such a parameter (only hostile text gives one) is left out.
bool WritableParamName(const std::string& name) {
  for (char ch : name)
    if (ch == ';' || ch == ':' || ch == ',' || ch == '"' || ch == '=' || static_cast<uint8_t>(ch) < 32) return false;
  return !name.empty();
}

bool HasHighByte(const std::string& s) {
  for (char ch : s)
    if (static_cast<uint8_t>(ch) >= 0x80) return true;
  return false;
}

// Room for the lines of the items (escaping and folding may need a little
// more): the text grows once or not at all.
size_t ItemsTextSize(const std::vector<TVersitItem>& items) {
  size_t size = 0;
  for (const TVersitItem& item : items) {
    size += item.Name.size() + item.Value.size() + item.Value.size() / 8 + 8;
    for (const TVersitAttribute& a : item.Attributes) size += a.Name.size() + a.Value.size() + 4;
  }
  return size;
}

}  // namespace

std::string TVersitParser::GetVersit(bool) { return GetVersitFromDataItems(); }

std::string TVersitParser::GetVersitFromDataItems() {
  std::string out;
  out.reserve(HeaderTextSize() + ItemsTextSize(Data.Items));
  AppendVersitHeader(out);
  AppendVersitItems(out);  // into the text sized above, not through a copy
  AppendVersitFooter(out);
  return out;
}

size_t TVersitParser::HeaderTextSize() const {
  return 96 + 2 * Data.ObjectType.size() + Data.Method.size() + Data.Version.size() + Data.ProdID.size() +
         Data.Other.size();
}

void TVersitParser::AppendVersitHeader(std::string& Out) const {
  Out += kBeginPrefix;
  Out += Data.ObjectType;
  Out += kCRLF;
  if (!Data.Method.empty()) Out.append("METHOD:").append(Data.Method).append(kCRLF);
  if (!Data.Version.empty()) Out.append("VERSION:").append(Data.Version).append(kCRLF);
  if (!Data.ProdID.empty()) Out.append("PRODID:").append(Data.ProdID).append(kCRLF);
  Out += Data.Other;
}

void TVersitParser::AppendVersitFooter(std::string& Out) const {
  Out += "END:";
  Out += Data.ObjectType;
  Out += kCRLF;
}

// A property whose name was cleared (RemoveItem of an item) is left out: a
// nameless line would come back as a different property.
std::string TVersitParser::GetVersitItems() {
  std::string out;
  out.reserve(ItemsTextSize(Data.Items));
  AppendVersitItems(out);
  return out;
}

void TVersitParser::AppendVersitItems(std::string& Out) {
  const bool only = !Filter.empty() && Filter[0] == '+';
  const std::string list = only ? Filter.substr(1) : Filter;
  for (TVersitItem& item : Data.Items) {
    if (item.Name.empty()) continue;
    if (!Filter.empty() && HasCommonItem(item.Name, list, ',') != only) continue;
    AppendVersitItem(Out, item);
    Out += kCRLF;
  }
}

std::string TVersitParser::GetVersitItem(TVersitItem& Item) {
  std::string line;
  AppendVersitItem(line, Item);
  return line;
}

// The parameters the value needs are added first; the value is then
// escaped straight into the line, and folded there when it is long.
void TVersitParser::AppendVersitItem(std::string& Out, TVersitItem& Item) {
  std::string base64;
  switch (Item.Encoding) {
    case veBase64:
      AddAttribute(Item, kVersitEncodingParam, kVersitBase64Word, veNone, false);
      AddAttribute(Item, kVersitValueParam, kBinaryWord, veNone, false);
      base64 = FoldLines(Base64EncodeStr(Item.Value), kBase64LineWidth, "  ", false);
      break;
    case vePlain:
      break;
    default:
      if (Data.Format == vf7bit) CheckFormatAttributes(Item, std::string());  // else it adds nothing
      break;
  }
  size_t size = Item.Name.size() + Item.Value.size() + base64.size() + 1;
  for (const TVersitAttribute& a : Item.Attributes) size += a.Name.size() + a.Value.size() + 4;
  Out.reserve(Out.size() + size);
  Out += Item.Name;
  for (const TVersitAttribute& a : Item.Attributes) {
    if (!WritableParamName(a.Name)) continue;
    Out += ';';
    Out += a.Name;
    if (a.Value.empty()) continue;
    Out += '=';
    if (a.Encoding == veNone || a.Encoding == veQuoted)
      AppendQuotedVersitParam(Out, a.Value);
    else
      AppendVerbatimVersitParam(Out, a.Value);
  }
  Out += ':';
  switch (Item.Encoding) {
    case veBase64:
      Out += base64;
      break;
    case vePlain:
      Out += Item.Value;
      break;
    default:
      AppendVersitTextValue(Out, Item.Value, Data.Format);
      break;
  }
}

void AppendVersitTextValue(std::string& Out, std::string_view Text, TVersitFormat Format) {
  const size_t at = Out.size();
  AppendEscapedVersitText(Out, Text, Format);
  if (Out.size() - at > kFoldWidth) {
    const std::string folded = FoldLines(std::string_view(Out).substr(at), kFoldWidth, " ", true);
    Out.resize(at);
    Out += folded;
  }
}

void TVersitParser::CheckFormatAttributes(TVersitItem& Item, const std::string& Value) {
  if (Data.Format != vf7bit) return;
  const std::string& text = Value.empty() ? Item.Value : Value;
  const bool high = HasHighByte(text);
  if (high) AddAttribute(Item, kVersitCharsetParam, kUTF8Word, veNone, true);
  if (high || text.find('\n') != std::string::npos)
    AddAttribute(Item, kVersitEncodingParam, kVersitQuotedPrintableWord, veNone, true);
}

PVersitItem TVersitParser::AddNestedObject(TVersitParser& Nested) {
  Nested.Data.Format = Data.Format;
  std::string text = Trim(Nested.GetVersit());
  text.erase(0, sizeof(kBeginPrefix) - 1);
  return AddItem(kVersitBeginName, text, vePlain);
}

void TVersitParser::SetVersion(const std::string& Version) {
  if (Version.empty()) return;
  Data.Version = Version;
  if (!VersionAtLeast(Version, Data.DefaultFormatVersion, false, false)) Data.Format = vf7bit;
}

}  // namespace gs
