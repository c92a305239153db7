/*
 * Turns versit text into generic XML and back, and hands text to the ActiveSync and SIF writers.
 * ConvertVersitFormat picks the direction from the target text. RenderObject and ReadObject mirror
 * each other and recurse once per nested block: such a block travels as the text of a single
 * property, so each level has a parser of its own. IsVersitName and HasLineBreak are applied on
 * the way back from XML. GetXMLItemClass stands apart and looks only at the outer elements of an
 * item.
 */
#include "versit/VersitConvert.h"

#include <cstdint>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "mime/MimeUnitText.h"
#include "versit/EASCalendar.h"
#include "versit/EASContacts.h"
#include "versit/VersitUnitCalendar.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

constexpr char kXMLFormat[] = "xml";
constexpr char kEASFormat[] = "eas";
constexpr char kSIFFormat[] = "sif";
constexpr char kFilterParam[] = "filter";
constexpr char kProdIDElement[] = "PRODID";
constexpr char kVersionElement[] = "VERSION";
constexpr char kMethodElement[] = "METHOD";
constexpr char kCalendarObject[] = "VCALENDAR";
// The underscores matter: IsVersitName refuses them, so ReadObject does not take the two
// placeholder attributes for versit parameters.
constexpr char kAttachIDAttribute[] = "TK_ATTACH_ID";
constexpr char kAttachSizeAttribute[] = "TK_ATTACH_SIZE";
constexpr char kUnixTimeAttribute[] = "X-UNIXTIME";
constexpr char kBeginPrefix[] = "BEGIN:";
constexpr char kCDATAOpen[] = "<![CDATA[";
constexpr char kAirSyncBaseNS[] = "AirSyncBase:";
// In the order of the times array in AddUnixTimes, which pairs the two by index.
constexpr const char* kTimedProperties[] = {"DTSTART", "DTEND", "DUE", "COMPLETED"};

// Letters, digits and "-", in dot-separated groups (ITEM1.EMAIL).
bool IsVersitName(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  // Holds the previous character, so that "A..B" fails at its second dot; dots at either end are
  // refused above.
  char last = 0;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    (c == '.' && last != '.');
    if (!ok) return false;
    last = c;
  }
  return true;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The leading decimal digits as a number; 0 without any.
int32_t LeadingNumber(const std::string& text) {
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Tested after each digit, so n stays far below the 64-bit limit however long the text is.
    // "72abc" gives 72, and a number too large gives INT32_MAX.
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

TXMLObject* ChildNamed(const TXMLObject* parent, const std::string& name) {
  // Accepting a null parent lets lookups be nested: a missing outer element simply makes the inner
  // search return null.
  if (!parent) return nullptr;
  for (TXMLObject* c : parent->Children())
    if (c->XMLTagView() == name) return c;
  return nullptr;
}

// Times of the first component as Unix times on their elements.
void AddUnixTimes(TXMLObject& parent, const std::string& text) {
  TvCalendar calendar;
  calendar.SetVersit(text);
  const TvCalendarObject* o = calendar.Object0();
  // A floating time belongs to no zone, so it has no single Unix time.
  if (!o || o->TimeFormat == tfFloating) return;
  const TDateTime times[] = {o->DTStart, o->DTEnd, o->Due, o->Completed};
  TXMLObject* component =
      ChildNamed(ChildNamed(&parent, kCalendarObject), std::string(VersitCalendarTypeTexts[o->Type_]));
  for (size_t i = 0; i < std::size(times); ++i) {
    // Skips unset times and negated all-day dates; in this form the test skips a NaN as well.
    if (!(times[i] > 0)) continue;
    TXMLObject* element = ChildNamed(component, kTimedProperties[i]);
    if (!element) continue;
    const auto seconds = static_cast<uint32_t>(DateTimeToUnixTime(times[i]));
    element->AddAttribute(kUnixTimeAttribute, std::to_string(seconds));
  }
}

// Parses one object's text and adds its element, header values and properties under parent. Each
// nested block lengthens path and raises depth, but depth counts from 0 at the outer call even if
// path is not empty there.
void RenderObject(TXMLObject& parent, const std::string& text, const std::string& path, const std::string& filter,
                  int32_t depth) {
  if (text.empty()) return;
  TVersitParser parser;
  parser.SetVersit(text, true, false);
  // Nested blocks deeper than the parser keeps are dropped by it already;
  // this bounds the recursion on our side as well.
  if (depth > parser.Limits.MaxDepth) return;
  const TVersitContent& d = parser.Data;
  TXMLObject* object = parent.AddChild(d.ObjectType, std::string());
  if (!d.ProdID.empty()) object->AddChild(kProdIDElement, d.ProdID);
  if (!d.Version.empty()) object->AddChild(kVersionElement, d.Version);
  if (!d.Method.empty()) object->AddChild(kMethodElement, d.Method);
  // The added comma lets the last name of the filter match too. With an empty filter the list is
  // just ",", which no named property matches.
  const std::string list = filter + ",";
  for (size_t i = 0; i < d.Items.size(); ++i) {
    const TVersitItem& item = d.Items[i];
    // The position counts all properties, filtered ones included, so "_2_0" is property 0 of the
    // block at property 2 whatever the filter is.
    const std::string index = path + "_" + std::to_string(i);
    // A nested block is known by its value, which holds its whole text; 7 is "BEGIN:" and at least
    // one character of a type name.
    if (item.Value.size() >= 7 && item.Value.compare(0, 6, kBeginPrefix) == 0) {
      RenderObject(*object, item.Value, index, filter, depth + 1);
      continue;
    }
    TXMLObject* element;
    // A substring test, as clients have always sent it: "X-ATTACH" in the
    // list filters ATTACH too.
    if (list.find(item.Name + ",") != std::string::npos) {
      // Other filtered properties vanish, while an attachment leaves an element without its data.
      // It still gets the property's own parameters in the loop below.
      if (item.Name != kVersitAttachName) continue;
      element = object->AddChild(kVersitAttachName, std::string());
      element->AddAttribute(kAttachIDAttribute, index);
      element->AddAttribute(kAttachSizeAttribute, std::to_string(item.Value.size()));
    } else {
      // Base64 values are encoded afresh here because the item holds them as bytes; the size given
      // for a placeholder is therefore that of the bytes.
      element = object->AddChild(item.Name, item.Encoding == veBase64 ? Base64EncodeLines(item.Value) : item.Value);
    }
    for (const TVersitAttribute& a : item.Attributes) element->AddAttribute(a.Name, a.Value);
  }
  // Must follow the loop, since it attaches to elements already added. It gets parent, not object,
  // because it looks for the calendar element from above.
  if (d.ObjectType == kCalendarObject) AddUnixTimes(parent, text);
}

// Writes the versit text of one element and calls itself for children that have children. Any
// refusal gives an empty text, not an error.
std::string ReadObject(const TXMLObject& node, int32_t level) {
  ++level;
  if (node.Children().empty()) return std::string();
  // level is already raised: 1 means node is the parsed document and its first element is the
  // object, while deeper calls get the object element itself.
  const TXMLObject* object = level == 1 ? FirstXMLElement(node) : &node;
  if (!object) return std::string();
  TVersitParser parser;
  if (level > parser.Limits.MaxDepth) return std::string();
  const std::string type = object->XMLTagName();
  if (!IsVersitName(type)) return std::string();
  parser.Data.ObjectType = type;
  if (level == 1) {
    // Written on header lines as they are: a line break would start a line.
    const std::string prodID = XMLChildValue(object, kProdIDElement, xetXML, std::string(), false);
    const std::string version = XMLChildValue(object, kVersionElement, xetXML, std::string(), false);
    if (!HasLineBreak(prodID)) parser.Data.ProdID = prodID;
    if (!HasLineBreak(version)) parser.Data.Version = version;
  }
  for (const TXMLObject* c : object->Children()) {
    const std::string name = c->XMLTagName();
    // Passes over text and other nodes that are not plain elements.
    if (name.empty() || c->XMLType() != xtNone) continue;
    if (!c->Children().empty()) {
      const std::string nested = ReadObject(*c, level);
      const PVersitItem item = parser.AddItem(kVersitBeginName, nested, vePlain);
      if (!item) continue;
      // The nested text starts with "BEGIN:" and the item is itself named BEGIN, so the part up to
      // the first colon is cut off to keep it from being written twice.
      const size_t colon = item->Value.find(':');
      item->Value = Trim(colon == std::string::npos ? std::string() : item->Value.substr(colon + 1));
      continue;
    }
    // Both were taken into the header fields above; adding them here would write them a second
    // time.
    if (level == 1 && (name == kProdIDElement || name == kVersionElement)) continue;
    if (!IsVersitName(name)) continue;
    const PVersitItem item = parser.AddItem(name, c->Value(xetXML), veNone);
    if (!item) continue;
    for (const TXMLAttribute& a : c->Attributes()) {
      const std::string param = a.Item.str();
      // Decoded before the test, so that a line feed given as a character reference is found as
      // well.
      const std::string value = XMLDecodeText(a.Value.str());
      if (!IsVersitName(param) || HasLineBreak(value)) continue;
      parser.AddAttribute(*item, param, value);
    }
  }
  return parser.GetVersit(true);
}

}  // namespace

std::string ConvertVersitFormat(const std::string& Text, const std::string& Target) {
  const size_t semicolon = Target.find(';');
  const std::string format = LowerCaseAscii(Trim(Target.substr(0, semicolon)));
  const std::string params = semicolon == std::string::npos ? std::string() : Trim(Target.substr(semicolon + 1));
  // Taken from Target as given, not from the lower-cased format, because the filter is compared
  // with property names by exact case.
  const std::string filter = params.empty() ? std::string() : URLParamValue(kFilterParam, params, ';', false, "", true);
  std::string name = format;
  int32_t options = 0;
  const size_t equals = format.find('=');
  // "eas=72" gives the name "eas" and options 72; without "=" the options stay 0.
  if (equals != std::string::npos) {
    name = Trim(format.substr(0, equals));
    options = LeadingNumber(Trim(format.substr(equals + 1)));
  }
  if (name == kXMLFormat) {
    TXMLObject doc;
    VersitToXML(doc, Text, std::string(), filter);
    doc.Sanitize(true);
    std::string xml = doc.XML(true, false, 0);
    RecodeInvalidUTF8(xml);  // an object of an old writer keeps its code-page bytes
    return xml;
  }
  if (name == kEASFormat || name == kSIFFormat) {
    const bool eas = name == kEASFormat;
    TvCalendar calendar;
    calendar.SetVersit(Text);
    const std::string result = VCalendarToEASXML(calendar, eas, options);
    // An empty calendar result means the text held nothing for that form, so the same text is then
    // tried as a card.
    if (!result.empty()) return result;
    TvCard card;
    card.SetVersit(Text);
    return VCardToEASXML(card, eas, options);
  }
  // Reached by an empty target, and also by one that starts with ";" or "=".
  if (name.empty()) {
    TXMLObject doc;
    doc.ParseXML(Text);
    return XMLToVersit(doc, 0);
  }
  return std::string();
}

void VersitToXML(TXMLObject& Parent, const std::string& Text, const std::string& Path, const std::string& Filter) {
  RenderObject(Parent, Text, Path, Filter, 0);
}

std::string XMLToVersit(const TXMLObject& Node, int32_t Level) { return ReadObject(Node, Level); }

void GetXMLItemClass(std::string& XML, std::string& ItemClass, bool Prefix) {
  // Cleared first, so each early return below leaves an empty class. The "<" must be the very
  // first character; leading white space ends the call.
  ItemClass.clear();
  if (XML.empty() || XML[0] != '<') return;
  const size_t cdata = XML.find(kCDATAOpen);
  // Changes the caller's text. With the marker in place, a parser would take the elements inside
  // for plain text; sizeof less 1 leaves out the terminating zero.
  if (cdata != std::string::npos) XML.erase(cdata, sizeof(kCDATAOpen) - 1);
  TXMLObject doc;
  doc.ParseXML(XML);
  const TXMLObject* root = FirstXMLElement(doc);
  if (!root) return;
  if (!Prefix) {
    ItemClass = root->XMLTagName();
    return;
  }
  for (const TXMLObject* c : root->Children()) {
    if (c->XMLTagView().empty()) continue;
    // Set before the test, so an item whose named children are all in "AirSyncBase:" returns that
    // namespace.
    ItemClass = EASChildNamespace(*c);
    if (ItemClass != kAirSyncBaseNS) break;
  }
}

}  // namespace gs
