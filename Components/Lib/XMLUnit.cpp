// The XML tree: nodes, attributes, values, paths, escaping and names.
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/XMLUnitInternal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

namespace xmldetail {

// The integer prefix rules of the framework's text-to-integer reading (as
// AnsiToInt reads them), for character references:
// leading spaces, then an optional sign (decimal digits follow) or a
// hexadecimal prefix ("$", "x", "X", "0x"). Returns where the digits start.
size_t ReadIntPrefix(std::string_view s, bool& negative, bool& hex) {
  // At most one of the two flags ends up set: a sign rules out a hexadecimal prefix. "x41" gives
  // hex and start 1, "0x41" hex and start 2, "-5" negative and start 1. The result can equal
  // s.size(), so the caller has to check that digits follow.
  size_t i = 0;
  negative = hex = false;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  } else if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  return i;
}

}  // namespace xmldetail

using namespace xmldetail;

// ---- escaping --------------------------------------------------------------


void AppendXMLEncoded(std::string& out, std::string_view Text, bool HTML) {
  // One eighth on top of the text length is a guess at what the escapes add; a text with more of
  // them still fits, as the string grows on its own.
  out.reserve(out.size() + Text.size() + Text.size() / 8);
  bool inSpaceRun = false;
  const size_t n = Text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of bytes that stay as they are go in whole.
    size_t j = i;
    while (j < n && !kXMLEscapedBytes[static_cast<uint8_t>(Text[j])] && !(HTML && Text[j] == ' ')) ++j;
    // j equals i when two bytes to replace stand next to each other. Then nothing is copied and
    // inSpaceRun keeps its value, which is what lets the second of two blanks be recognised below.
    if (j > i) {
      out.append(Text.data() + i, j - i);
      inSpaceRun = false;
      if (j == n) break;
    }
    const char ch = Text[j];
    i = j + 1;
    if (!HTML) {
      out += XMLEscapeOf(ch);
      continue;
    }
    const uint8_t c = static_cast<uint8_t>(ch);
    switch (c) {
      case '&': case '<': case '>': case '"': out += XMLEscapeOf(ch); break;
      case '\'': out.push_back('\''); break;
      case ' ':
        // The first blank of a run stays a plain one and the rest become "&nbsp;": "a  b" is
        // written as "a &nbsp;b".
        if (inSpaceRun) out += "&nbsp;";
        else out.push_back(' ');
        break;
      // LF writes the break and CR writes nothing, so a CRLF pair gives one break, not two.
      case 10: out += "<br>\r\n"; break;
      case 9: case 13: break;
      default: out.push_back(c < 32 ? ' ' : ch);
    }
    // Tested on the input byte, not on what was written: a control byte replaced by a blank does
    // not start a run.
    inSpaceRun = c == ' ';
  }
}

// Only xetXML escapes; with any other Encode the text comes back unchanged and HTML has no effect.
std::string XMLEncodeText(const std::string& Text, TXMLEncodeType Encode, bool HTML) {
  if (Encode != xetXML) return Text;
  std::string out;
  AppendXMLEncoded(out, Text, HTML);
  return out;
}

namespace {

// HTML 4 Latin-1 entity names for U+00A1 to U+00FF, in code point order.
constexpr const char* kLatin1Names[] = {
    "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",
    "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34",
    "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave",
    "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve",
    "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",
    "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",
    "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave", "uacute",
    "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
// EntityReplacement turns an index into a code point as 0xA1 + index, so a missing or extra name
// would shift all that follow. "agrave" at index 63 gives 0xA1 + 63 = 0xE0.
static_assert(sizeof(kLatin1Names) / sizeof(kLatin1Names[0]) == 0xFF - 0xA1 + 1);

// A character reference's code point, read by the integer rules above;
// false for one that names no character (no digits, a negative value, or
// beyond U+10FFFF).
bool ReadCharRef(std::string_view s, uint32_t& cp) {
  bool negative;
  bool hex;
  uint32_t v = 0;
  bool any = false;
  for (size_t i = ReadIntPrefix(s, negative, hex); i < s.size(); ++i) {
    const int d = DigitValue(s[i], hex);
    if (d < 0) break;
    any = true;
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    // Checked after each digit, which also keeps v from overflowing: it is at most 0x10FFFF before
    // the next step, and sixteen times that plus a digit still fits in 32 bits.
    if (v > 0x10FFFF) return false;
  }
  cp = v;
  // A minus sign is accepted only in front of zero. For "x41" the digits give 4, then 4 * 16 + 1 =
  // 65, the letter A.
  return any && (!negative || v == 0);
}

// The character of one of the five names every XML text may use (ASCII
// case ignored), or NUL. Told apart by length first: nearly every reference
// in a text is one of them.
char PredefinedEntity(std::string_view name) {
  switch (name.size()) {
    case 2:
      if (SameTextAscii(name, "lt")) return '<';
      if (SameTextAscii(name, "gt")) return '>';
      return 0;
    case 3: return SameTextAscii(name, "amp") ? '&' : 0;
    case 4:
      if (SameTextAscii(name, "quot")) return '"';
      if (SameTextAscii(name, "apos")) return '\'';
      return 0;
    default: return 0;
  }
}

// The replacement for one reference name; empty when the name is unknown.
std::string EntityReplacement(std::string_view name) {
  std::string out;
  // Reads the first byte unchecked, so name must not be empty; DecodeEntities handles "&;" before
  // it calls here.
  if (name[0] == '#') {
    uint32_t cp;
    if (ReadCharRef(name.substr(1), cp)) AppendUTF8(out, cp);
    return out;
  }
  if (const char c = PredefinedEntity(name)) return std::string(1, c);
  if (SameTextAscii(name, "nbsp")) return " ";
  // No name in the table is longer than six letters, so longer ones skip the search. The
  // comparison is case-sensitive, unlike those above, because case tells entries apart: "Agrave"
  // is U+00C0 and "agrave" U+00E0.
  if (name.size() >= 2 && name.size() <= 6) {
    for (size_t i = 0; i < std::size(kLatin1Names); ++i) {
      if (name == kLatin1Names[i]) {
        AppendUTF8(out, static_cast<uint32_t>(0xA1 + i));
        break;
      }
    }
  }
  return out;
}

// XMLDecodeEntities of a text wherever it lies: a node's stored value is
// decoded without a copy of it first.
std::string DecodeEntities(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  const size_t n = Text.size();
  // While this is npos, text is copied straight through. Once it is set, nothing from that "&" on
  // has been written yet, and either a ";", another "&" or the end of the text decides what
  // becomes of it.
  size_t open = std::string::npos;  // position of the pending "&"
  size_t i = 0;
  while (i < n) {
    if (open == std::string::npos) {
      // Copy the stretch up to the next "&" in one go.
      const void* amp = std::memchr(Text.data() + i, '&', n - i);
      const size_t next = amp ? static_cast<size_t>(static_cast<const char*>(amp) - Text.data()) : n;
      out.append(Text, i, next - i);
      if (next == n) break;
      open = next;
      i = next + 1;
      continue;
    }
    const char c = Text[i];
    if (c == '&') {
      // A second "&" shows that the first began no reference, so the bytes between go out
      // unchanged and the wait starts anew. In "a & b &lt;" this writes "& b ", and the later ";"
      // then finds the name "lt".
      out.append(Text, open, i - open);
      open = i;
    } else if (c == ';') {
      const std::string_view name(Text.data() + open + 1, i - open - 1);
      if (name.empty()) {
        out += "&;";
      } else {
        if (const char c = PredefinedEntity(name)) {
          out += c;
        } else {
          const std::string rep = EntityReplacement(name);
          // An unknown name or an invalid character reference stays in the text exactly as it
          // stood, with its "&" and ";".
          if (rep.empty()) out.append(Text, open, i - open + 1);
          else out += rep;
        }
      }
      open = std::string::npos;
    }
    ++i;
  }
  // A reference without its ";" at the end of the text is kept as plain text.
  if (open != std::string::npos) out.append(Text, open, std::string::npos);
  return out;
}

}  // namespace

std::string XMLDecodeEntities(const std::string& Text) { return DecodeEntities(Text); }

// The search for "&" spares texts without references the decoding pass.
std::string XMLDecodeText(const std::string& Text, TXMLEncodeType Decode) {
  if (Decode == xetXML && Text.find('&') != std::string::npos) return XMLDecodeEntities(Text);
  return Text;
}

// ---- small helpers ---------------------------------------------------------

std::string BoolToDigit(bool B) { return B ? "1" : "0"; }

// "true" and "yes" count in any ASCII case; any other text is true when AnsiToInt reads a nonzero
// number from it.
bool TextToBool(const std::string& S) {
  const std::string lower = LowerCaseAscii(S);
  return lower == "true" || lower == "yes" || AnsiToInt(S) != 0;
}

// The empty text for zero lets callers leave the item out: AddChildIfSet adds no child for it, and
// AddAttribute without Find no attribute.
std::string IntToStrOrEmpty(int32_t N) { return N == 0 ? std::string() : IntToStrA(N); }

// Tests bytes, not code points. Digits, "-", "." and byte 183 are refused only in first place:
// "a-1" passes, "-a" does not. An empty name passes, since the loop finds nothing to refuse.
bool IsValidXMLName(std::string_view S) {
  for (size_t i = 0; i < S.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(S[i]);
    const bool anywhere = c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= 192 && c != 215 && c != 247);
    const bool later = c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 183;
    if (!anywhere && !(i > 0 && later)) return false;
  }
  return true;
}

std::string XMLChildValue(const TXMLObject* Parent, const std::string& TagName, TXMLEncodeType Decode,
                          const std::string& Default, bool DefaultIfEmpty, bool* Found) {
  const TXMLObject* child = Parent ? Parent->Child(TagName) : nullptr;
  // Found tells whether the child exists, not where the result came from: with DefaultIfEmpty an
  // empty child gives Default while Found is true. A null Parent counts as a missing child.
  if (Found) *Found = child != nullptr;
  if (!child) return Default;
  std::string v = child->Value(Decode);
  if (DefaultIfEmpty && v.empty()) return Default;
  return v;
}

// ---- nodes -----------------------------------------------------------------

TXMLObject::TXMLObject(const std::string& InXML) {
  if (!InXML.empty()) ParseXML(InXML, false, false);
}

TXMLObject::TXMLObject(const TXMLObject& XML)
    : TObject(),
      FAttributes(XML.FAttributes),
      FValue(XML.FValue),
      FTagName(XML.FTagName),
      FNSTag(XML.FNSTag),
      FType(XML.FType),
      FDataType(XML.FDataType),
      FValueUnescaped(XML.FValueUnescaped) {
  // A deep copy: each descendant becomes a heap node of its own, even where the source's nodes lie
  // in an arena. The arena members and FBinarySafeCDATA are not taken over, so DetachChild copies
  // the latter itself.
  FChildren.reserve(XML.FChildren.size());
  for (const TXMLObject* c : XML.FChildren) FChildren.push_back(new TXMLObject(*c));
}

// The children have to go before the arenas, because parsed children lie in the arenas' memory.
TXMLObject::~TXMLObject() {
  // What Reset would empty the members' own destructors free.
  DestroyChildren();
  if (FArena) ReleaseArenas();
}

void TXMLObject::DestroyChildren() noexcept {
  // The parsed children of a node whose parses were left unchanged hold
  // nothing of their own (nor do their descendants): they go with the
  // arenas' memory.
  bool dropParsed = !FInArena;
  // A node outside any arena heads a list of the arenas of its own parses. One touched arena is
  // enough to have all parsed children ended one by one, as some node may then hold memory that
  // freeing the arena would not release.
  for (const TXMLArena* a = dropParsed ? FArena : nullptr; a; a = a->Next) {
    if (a->Touched.load(std::memory_order_relaxed)) {
      dropParsed = false;
      break;
    }
  }
  // Children of a large tree are rarely still in the cache: asking for the
  // next one while ending this one overlaps the waits.
  const size_t n = FChildren.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n) __builtin_prefetch(FChildren[i + 1]);
    // Children added by hand are heap nodes and are destroyed here in either case; only arena
    // nodes may be skipped.
    if (!(dropParsed && FChildren[i]->FInArena)) DestroyChild(FChildren[i]);
  }
  FChildren.clear();
}

void TXMLObject::ReleaseArenas() noexcept {
  // For a node inside an arena, FArena is the arena it lives in, which must survive this call.
  // Only the entries under Subs that this node owns are removed.
  if (FInArena) {
    // Parses into this node registered their arenas with the one it lives in.
    for (TXMLArena** link = &FArena->Subs; *link;) {
      TXMLArena* sub = *link;
      if (sub->Owner == this) {
        *link = sub->Next;
        delete sub;
      } else {
        // The link moves on only past an entry that stays. After a removal it already points at
        // the next one, and a further step would skip that.
        link = &sub->Next;
      }
    }
    return;
  }
  while (FArena) {
    TXMLArena* next = FArena->Next;
    delete FArena;
    FArena = next;
  }
}

void TXMLObject::TouchArena() noexcept {
  // Written once: readers of a shared tree do not keep claiming the line.
  if (!FArena->Touched.load(std::memory_order_relaxed)) FArena->Touched.store(true, std::memory_order_relaxed);
}

// The attributes go as well, not only the children. Pointers to any node below this one are
// invalid afterwards.
void TXMLObject::ClearChildren() {
  ClearAttributes();
  DestroyChildren();
  // Every node of this node's parses was below it, and is gone now.
  ReleaseArenas();
}

void TXMLObject::Reset() {
  ClearChildren();
  FValue.clear();
  FValueUnescaped = false;
  FTagName.clear();
}

TXMLObject* TXMLObject::AddChild(const std::string& TagName, const std::string& Value, TXMLEncodeType Encode,
                                 TXMLDataType ValueDataType) {
  auto child = std::make_unique<TXMLObject>();
  child->FTagName.assign(TagName);
  // Remembers that the name holds a colon, so NameMatches can turn down a node without a prefix
  // before searching its name. Whoever sets FTagName has to set this too.
  child->FNSTag = TagName.find(':') != std::string::npos;
  child->FDataType = ValueDataType;
  if (!Value.empty()) child->SetValue(Value, Encode, ValueDataType);
  return AddChild(std::move(child));
}

TXMLObject* TXMLObject::AddChild(std::unique_ptr<TXMLObject> Value) {
  if (!Value) return nullptr;
  // The list of children may now hold memory or heap nodes that the arena's release would not
  // free, so the arena is marked before the change.
  Touch();
  FChildren.push_back(Value.get());
  // Ownership passes to this node only after push_back has succeeded; if that throws, the
  // unique_ptr still frees the child. The returned pointer is for use, not for deletion.
  return Value.release();
}

bool TXMLObject::RemoveChild(size_t Index) {
  if (Index >= FChildren.size()) return false;
  TXMLObject* child = FChildren[Index];
  FChildren.erase_at(Index);
  DestroyChild(child);
  return true;
}

std::unique_ptr<TXMLObject> TXMLObject::DetachChild(size_t Index) {
  if (Index >= FChildren.size()) return nullptr;
  TXMLObject* child = FChildren[Index];
  std::unique_ptr<TXMLObject> result;
  // An arena node cannot be handed out, since the unique_ptr would delete memory that belongs to
  // the arena. The caller gets a heap copy at another address, so older pointers to the child do
  // not refer to the result.
  if (child->FInArena) {
    result = std::make_unique<TXMLObject>(*child);
    result->FBinarySafeCDATA = child->FBinarySafeCDATA;
  } else {
    result.reset(child);
  }
  FChildren.erase_at(Index);
  // Only the arena original is ended here; a heap child now belongs to result.
  if (child->FInArena) DestroyChild(child);
  return result;
}

TXMLObject* TXMLObject::AddChild(const std::string& TagName, int32_t Value) {
  return AddChild(TagName, IntToStrA(Value), xetXML, xdtPCDATA);
}

TXMLObject* TXMLObject::AddChild(const std::string& TagName, bool Value) {
  return AddChild(TagName, BoolToDigit(Value), xetXML, xdtPCDATA);
}

void TXMLObject::AddChilds(const std::string& TagName, const std::string& Value, TXMLEncodeType Encode,
                           TXMLDataType ValueDataType) {
  if (Value.empty()) return;
  // The added separator lets the last item end like the others. "a;; b;;;;c" gives the children
  // "a", "b" and "c": items are trimmed and the empty one is dropped.
  const std::string all = Value + ";;";
  size_t start = 0;
  size_t sep;
  while ((sep = all.find(";;", start)) != std::string::npos) {
    const std::string item = Trim(std::string_view(all).substr(start, sep - start));
    if (!item.empty()) AddChild(TagName, item, Encode, ValueDataType);
    start = sep + 2;
  }
}

TXMLObject* TXMLObject::SetChild(const std::string& TagName, const std::string& Value, TXMLEncodeType Encode,
                                 TXMLDataType ValueDataType) {
  TXMLObject* node = Child(TagName);
  if (!node) node = AddChild(std::make_unique<TXMLObject>());
  // Needed before the name is assigned, because SetValue marks the arena only after that.
  node->Touch();
  // Child also finds a node by its local name, so a node "ns:a" found as "a" is renamed to "a".
  node->FTagName.assign(TagName);
  node->FNSTag = TagName.find(':') != std::string::npos;
  node->SetValue(Value, Encode, ValueDataType);
  return node;
}

void TXMLObject::AddChildIfSet(TXMLObject* Node, const std::string& TagName, const std::string& Value,
                               TXMLEncodeType Encode) {
  if (Node && !Value.empty()) Node->AddChild(TagName, Value, Encode, xdtPCDATA);
}

// ---- attributes ------------------------------------------------------------

namespace {
bool NameEquals(std::string_view a, std::string_view b, bool caseInsensitive) {
  return caseInsensitive ? SameTextAscii(a, b) : a == b;
}
}  // namespace

// Without Find there is no search: an empty value is ignored and a name already present is added a
// second time, of which Attribute returns the first. With Find, an existing attribute has its
// value replaced, or is removed when the new value is empty.
void TXMLObject::AddAttribute(const std::string& Attribute, const std::string& Value, TXMLEncodeType Encode,
                              bool Find, bool CaseInsensitive) {
  if (Value.empty() && !Find) return;
  Touch();
  int32_t found = -1;
  if (Find) {
    for (size_t i = 0; i < FAttributes.size(); ++i) {
      if (NameEquals(FAttributes[i].Item, Attribute, CaseInsensitive)) {
        found = static_cast<int32_t>(i);
        break;
      }
    }
  }
  if (Value.empty() && found >= 0) {
    DeleteAttribute(Attribute, CaseInsensitive, found);
    return;
  }
  std::string stored = Encode == xetNone ? Value : XMLEncodeText(Value, Encode, false);
  if (found >= 0) FAttributes[static_cast<size_t>(found)].Value.assign(stored);
  else FAttributes.push_back({TXMLText(Attribute), TXMLText(stored)});
}

// A missing attribute and an empty one both give an empty string.
std::string TXMLObject::Attribute(const std::string& Attribute, TXMLEncodeType Decode, bool CaseInsensitive) const {
  for (const TXMLAttribute& a : FAttributes)
    if (NameEquals(a.Item, Attribute, CaseInsensitive)) return Decode == xetNone ? a.Value.str() : XMLDecodeText(a.Value.str(), Decode);
  return std::string();
}

TXMLText* TXMLObject::GetAttribute(const std::string& Attribute, bool CaseInsensitive) {
  // The caller may write through the returned pointer, so the arena is marked up front, even if
  // nothing is found. The pointer leads into FAttributes: do not keep it across adding or deleting
  // attributes.
  Touch();
  for (TXMLAttribute& a : FAttributes)
    if (NameEquals(a.Item, Attribute, CaseInsensitive)) return &a.Value;
  return nullptr;
}

// An AIndex of -1 means search by name; any other index is used as given, without comparing the
// name, and refused when out of range. The order of attributes is not kept: removing the first of
// a, b, c leaves c, b.
bool TXMLObject::DeleteAttribute(const std::string& Attribute, bool CaseInsensitive, int32_t AIndex) {
  if (AIndex == -1) {
    for (size_t i = 0; i < FAttributes.size(); ++i) {
      if (NameEquals(FAttributes[i].Item, Attribute, CaseInsensitive)) {
        AIndex = static_cast<int32_t>(i);
        break;
      }
    }
    if (AIndex == -1) return false;
  }
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FAttributes.size()) return false;
  // The last attribute takes the freed slot.
  FAttributes[static_cast<size_t>(AIndex)] = std::move(FAttributes.back());
  FAttributes.pop_back();
  return true;
}

// ---- values ----------------------------------------------------------------

void TXMLObject::SetValue(const std::string& Value, TXMLEncodeType Encode, TXMLDataType ValueDataType) {
  Touch();
  if (Encode == xetNone) FValue.assign(Value);
  else FValue.assign(XMLEncodeText(Value, Encode, false));
  // FValue now holds the stored, escaped form. Were the flag left set, StoredValue would escape it
  // once more and turn "&lt;" into "&amp;lt;".
  FValueUnescaped = false;
  FDataType = ValueDataType;
}

std::string TXMLObject::Value(TXMLEncodeType Decode) const {
  // An unescaped value holds no byte that escaping would not restore.
  if (FValueUnescaped) return Decode == xetXML ? FValue.str() : StoredValue();
  if (Decode == xetXML && FValue.view().find('&') != std::string_view::npos) return DecodeEntities(FValue.view());
  return FValue.str();
}

// Gives the decoded value and fills scratch only when there is something to decode. The view
// points into either the node or scratch, so it lasts only while both stay alive and unchanged.
std::string_view TXMLObject::ValueView(std::string& scratch) const {
  if (FValueUnescaped || FValue.view().find('&') == std::string_view::npos) return FValue.view();
  scratch = DecodeEntities(FValue.view());
  return scratch;
}

// The value in its escaped form, as it stands in XML text. While FValueUnescaped is set, FValue
// holds plain text and the escaping is done here, at each call.
std::string TXMLObject::StoredValue() const {
  if (!FValueUnescaped) return FValue.str();
  std::string out;
  AppendXMLEncoded(out, FValue.view(), false);
  return out;
}

void TXMLObject::AppendStoredValue(std::string& out) const {
  if (FValueUnescaped) AppendXMLEncoded(out, FValue.view(), false);
  else out += FValue.view();
}

int32_t TXMLObject::AsInteger() const { return AnsiToInt(Value(xetXML)); }
void TXMLObject::SetAsInteger(int32_t v) { SetValue(IntToStrA(v), xetXML, xdtPCDATA); }
bool TXMLObject::AsBoolean() const { return TextToBool(Value(xetXML)); }
void TXMLObject::SetAsBoolean(bool v) { SetValue(BoolToDigit(v), xetXML, xdtPCDATA); }

// ---- children and conditions -------------------------------------------------

struct TXPathCondition {
  std::string Name;
  std::string Attr;
  std::string Value;
  // Position among the parent's children, counted from 1. Matches applies it only when above zero,
  // so 0 means no position was asked for.
  int64_t Index = 0;
};

namespace {

bool IsPlainInteger(const std::string& s, int64_t& v) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return false;
  int64_t r = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Past 2^40 further digits are still checked but no longer added, so r cannot overflow. The
    // result is then not exact, but far beyond any real position.
    if (r < (int64_t(1) << 40)) r = r * 10 + (s[i] - '0');
  }
  v = negative ? -r : r;
  return true;
}

// Splits at the first "=", then the name part at "@". 'id="5"' gives Name "id" and Value "5";
// "b@c=1" gives Name "b", Attr "c" and Value "1"; "3" alone gives Index 3 and no Name.
TXPathCondition ParseCondition(const std::string& cond) {
  TXPathCondition c;
  const size_t eq = cond.find('=');
  c.Name = Trim(std::string_view(cond).substr(0, eq));
  if (eq != std::string::npos) {
    c.Value = Trim(std::string_view(cond).substr(eq + 1));
    c.Value.erase(std::remove(c.Value.begin(), c.Value.end(), '"'), c.Value.end());
  }
  const size_t at = c.Name.find('@');
  if (at != std::string::npos) {
    c.Attr = c.Name.substr(at + 1);
    c.Name.resize(at);
  }
  int64_t index;
  if (c.Value.empty() && IsPlainInteger(c.Name, index)) {
    c.Index = index;
    c.Name.clear();
  }
  return c;
}

// A node "ns:item" answers to "ns:item" and to "item", whereas a search for "ns:item" does not
// find a plain "item".
bool NameMatches(std::string_view name, bool nsTag, std::string_view TagName) {
  if (name == TagName) return true;
  if (!nsTag || name.find(':') == std::string::npos) return false;
  return XMLLocalName(name) == TagName;
}

}  // namespace

std::string_view XMLLocalName(std::string_view Name) {
  const size_t first = Name.find(':');
  if (first == std::string::npos) return Name;
  const size_t second = Name.find(':', first + 1);
  // Only the part between the first two colons counts: "a:b:c" gives "b". The result is a view
  // into Name and lives no longer than it.
  return TrimView(Name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
}

bool TXMLObject::Matches(const TXMLObject* child, size_t position, std::string_view TagName,
                         const TXPathCondition* cond) const {
  if (!NameMatches(child->FTagName, child->FNSTag, TagName)) return false;
  if (!cond) return true;
  // The position counts all children, not just those named TagName: with children a, b the
  // condition "b[2]" matches and "b[1]" does not.
  if (cond->Index > 0 && static_cast<int64_t>(position) + 1 != cond->Index) return false;
  const TXMLObject* target = nullptr;
  if (cond->Name.empty() || cond->Name == ".") {
    target = child;
  } else if (!cond->Value.empty()) {
    // Every child of that name is tried, since a later one may hold the wanted value when the
    // first does not.
    for (const TXMLObject* sub : child->FChildren) {
      if (NameMatches(sub->FTagName, sub->FNSTag, cond->Name) && sub->StoredValueIs(cond->Value)) {
        target = sub;
        break;
      }
    }
  } else {
    target = child->Child(cond->Name);
  }
  if (!target) return false;
  if (!cond->Attr.empty()) return target->Attribute(cond->Attr, xetXML, false) == cond->Value;
  if (!cond->Value.empty()) return target->StoredValueIs(cond->Value);
  return true;
}

TXMLObject* TXMLObject::Child(const std::string& TagName, const std::string& XPathCond) const {
  TXPathCondition cond;
  const bool hasCond = !XPathCond.empty();
  // Parsed once, ahead of the loop, and shared by the tests of all children.
  if (hasCond) cond = ParseCondition(XPathCond);
  for (size_t i = 0; i < FChildren.size(); ++i)
    if (Matches(FChildren[i], i, TagName, hasCond ? &cond : nullptr)) return FChildren[i];
  return nullptr;
}

TXMLChildren TXMLObject::ChildArray(const std::string& TagName, const std::string& XPathCond) const {
  TXMLChildren result;
  TXPathCondition cond;
  const bool hasCond = !XPathCond.empty();
  if (hasCond) cond = ParseCondition(XPathCond);
  for (size_t i = 0; i < FChildren.size(); ++i)
    if (Matches(FChildren[i], i, TagName, hasCond ? &cond : nullptr)) result.push_back(FChildren[i]);
  return result;
}

// ---- paths -----------------------------------------------------------------

namespace {

// Path steps: split at "/", trimmed, empty steps dropped.
TAnsiStringArray SplitPath(const std::string& Path) {
  // As empty steps vanish, "/a//b" means the same as "a/b": a leading "/" does not lead to the
  // root, the walk starts at the node it is called on.
  TAnsiStringArray steps;
  SplitToArray(Path, '/', steps, true);
  return steps;
}

// Cuts "[...]" out of a step; returns the condition.
std::string CutCondition(std::string& step) {
  const size_t lb = step.find('[');
  if (lb == std::string::npos) return std::string();
  const size_t rb = step.find(']');
  std::string cond;
  if (rb != std::string::npos && rb > lb) {
    // Text after the "]" stays in the step: "item[2]@id" leaves "item@id" and returns "2". XPath
    // relies on this to find the attribute afterwards, and on an "@" inside the brackets being
    // gone by then.
    cond = step.substr(lb + 1, rb - lb - 1);
    step.erase(lb, rb - lb + 1);
  } else {
    // Without a "]" after the "[", the rest of the step is the condition.
    cond = step.substr(lb + 1);
    step.erase(lb);
  }
  return cond;
}

}  // namespace

std::string TXMLObject::XPath(const std::string& Path, TXMLEncodeType Decode, PXMLObject PXML, bool Create_) {
  if (PXML) *PXML = nullptr;
  TXMLObject* node = this;
  std::string attr;
  for (std::string& step : SplitPath(Path)) {
    const std::string cond = CutCondition(step);
    // Cleared at each step, so only an attribute named in the last step decides the result.
    attr.clear();
    const size_t at = step.find('@');
    if (at != std::string::npos) {
      attr = step.substr(at + 1);
      step.resize(at);
    }
    TXMLObject* child = node->Child(step, cond);
    if (!child) {
      if (!Create_) return std::string();
      child = node->AddChild(step, std::string(), xetXML, xdtPCDATA);
      if (!cond.empty()) {
        const TXPathCondition c = ParseCondition(cond);
        // The new node gets what the condition asks for, so the same path finds it next time:
        // "item[id=5]" creates an item with a child id holding 5.
        if (!c.Name.empty()) child->AddChild(c.Name, c.Value, xetXML, xdtPCDATA);
        else child->AddAttribute(c.Attr, c.Value, xetXML, false, false);
      }
    }
    node = child;
  }
  if (PXML) *PXML = node;
  // PXML receives the element even when the path names an attribute. An empty path gives this
  // node's own value.
  return attr.empty() ? node->Value(Decode) : node->Attribute(attr, Decode, false);
}

TXMLChildren TXMLObject::XPathArray(const std::string& Path) const {
  // The set starts with this node, which is therefore the result for an empty path. Each step
  // replaces it by the matching children of all its nodes, grouped by parent in the order of the
  // set.
  TXMLChildren set{const_cast<TXMLObject*>(this)};
  for (std::string& step : SplitPath(Path)) {
    const std::string cond = CutCondition(step);
    TXMLChildren next;
    for (const TXMLObject* node : set) {
      TXMLChildren found = node->ChildArray(step, cond);
      next.reserve(next.size() + found.size());
      for (TXMLObject* f : found) next.push_back(f);
    }
    set = std::move(next);
    if (set.empty()) break;
  }
  return set;
}

void TXMLObject::SetXPath(const std::string& Path, const std::string& Val) {
  TXMLObject* node = nullptr;
  XPath(Path, xetXML, &node, true);
  if (node) node->SetValue(Val, xetXML, xdtPCDATA);
}

// ---- names -----------------------------------------------------------------

bool TXMLObject::Sanitize(bool bFix) {
  // A false result concerns this node itself, which cannot remove itself; with bFix the parent's
  // loop below removes it together with its subtree. Nodes without a tag name skip these checks,
  // and a declaration skips only the one on its name.
  if (!FTagName.empty()) {
    if (FType != xtXMLDeclaration && !IsValidXMLName(FTagName.view())) return false;
    for (const TXMLAttribute& a : FAttributes)
      if (a.Value.empty() || !IsValidXMLName(a.Item)) return false;
  }
  size_t i = 0;
  while (i < FChildren.size()) {
    if (FChildren[i]->Sanitize(bFix)) {
      ++i;
    } else if (!bFix) {
      return false;
    } else {
      // The slot is read before erase_at closes the gap. i stays put, because the next child has
      // moved into this place.
      DestroyChild(FChildren[i]);
      FChildren.erase_at(i);
    }
  }
  return true;
}

}  // namespace gs
