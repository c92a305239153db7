// The tolerant XML parser and the writer of the XML tree.
#include <array>
#include <cstring>
#include <utility>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "Components/Lib/InlineArray.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/XMLUnitInternal.h"
#include "Components/Lib/iconvunit.h"

namespace gs {

// ---- scanning and the attribute tokenizer ----------------------------------

namespace {

bool IsTrimmedByte(char c) { return static_cast<uint8_t>(c) <= 32; }

// Characters of a tag name: "-", ".", digits, ":", letters and "_"; the
// colon is marked apart (a prefixed name).
constexpr uint8_t kNameChar = 1;
constexpr uint8_t kNameColon = 2;
constexpr auto kTagNameChars = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' ||
                   (c >= 'a' && c <= 'z')
               ? kNameChar
               : 0;
  t[':'] = kNameChar | kNameColon;
  return t;
}();

bool IsTagNameChar(char c) { return kTagNameChars[static_cast<uint8_t>(c)] != 0; }

constexpr auto kXMLSpaces = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}();

// The search for marks looks at 16 bytes at a time where SSE2 is there;
// most runs between marks are short, where a call to memchr costs more than
// the search.

#ifdef __SSE2__
inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Bytes16(char c) { return _mm_set1_epi8(c); }
inline unsigned Mask16(__m128i x) { return static_cast<unsigned>(_mm_movemask_epi8(x)); }
#endif

// The first c in [p, end), or end.
const char* FindByte(const char* p, const char* end, char c) {
#ifdef __SSE2__
  for (; end - p >= 16; p += 16) {
    const unsigned mask = Mask16(_mm_cmpeq_epi8(Load16(p), Bytes16(c)));
    if (mask) return p + __builtin_ctz(mask);
  }
#endif
  while (p < end && *p != c) ++p;
  return p;
}

// The same where the bytes up to readable (not before end) may be read: a
// short range inside a longer text is searched in blocks too.
[[gnu::always_inline]] inline const char* FindByte(const char* p, const char* end, char c, const char* readable) {
#ifdef __SSE2__
  if (readable - p >= 16) {
    const unsigned mask = Mask16(_mm_cmpeq_epi8(Load16(p), Bytes16(c)));
    if (mask) {
      const char* at = p + __builtin_ctz(mask);
      return at < end ? at : end;
    }
    if (end - p <= 16) return end;
  }
#else
  (void)readable;
#endif
  return FindByte(p, end, c);
}

// True when unescaping the escaped form of text gives text back: escaping
// turns control bytes other than tab, line feed and return into spaces.
bool Unescapable(std::string_view text) {
#ifdef __SSE2__
  for (; text.size() >= 16; text.remove_prefix(16)) {
    const __m128i x = Load16(text.data());
    const __m128i kept = _mm_or_si128(_mm_cmpeq_epi8(x, Bytes16('\t')),
                                      _mm_or_si128(_mm_cmpeq_epi8(x, Bytes16('\n')), _mm_cmpeq_epi8(x, Bytes16('\r'))));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, Bytes16(31)), x);
    if (Mask16(_mm_andnot_si128(kept, control))) return false;
  }
#endif
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 32 && b != '\t' && b != '\n' && b != '\r') return false;
  }
  return true;
}

// The parser's text is a std::string's, which ends in a NUL byte: the
// loops over spaces and names stop there without a bound.

// The first byte from p on that is not an XML space.
const char* SkipXMLSpaces(const char* p) {
  // Four at a time: each byte is read only behind one that was no NUL.
  for (;; p += 4) {
    if (!kXMLSpaces[static_cast<uint8_t>(p[0])]) return p;
    if (!kXMLSpaces[static_cast<uint8_t>(p[1])]) return p + 1;
    if (!kXMLSpaces[static_cast<uint8_t>(p[2])]) return p + 2;
    if (!kXMLSpaces[static_cast<uint8_t>(p[3])]) return p + 3;
  }
}

#ifdef __SSE2__
// Bit k set for each byte k of x that is a tag-name character: the bytes
// of kTagNameChars as ranges, each tested unsigned (x - lo at most hi - lo).
inline unsigned NameCharMask16(__m128i x) {
  const auto in = [](__m128i v, char lo, char hi) {
    const __m128i d = _mm_sub_epi8(v, Bytes16(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, Bytes16(static_cast<char>(hi - lo))), d);
  };
  const __m128i letters = in(_mm_or_si128(x, Bytes16(0x20)), 'a', 'z');  // A-Z and a-z
  const __m128i digitsColon = in(x, '0', ':');
  const __m128i dashDot = in(x, '-', '.');
  const __m128i underscore = _mm_cmpeq_epi8(x, Bytes16('_'));
  return Mask16(_mm_or_si128(_mm_or_si128(letters, digitsColon), _mm_or_si128(dashDot, underscore)));
}
#endif

// The first byte from p on that is not a tag-name character; sets colon
// when one was passed. Names of prefixed elements are long: 16 bytes at a
// time where SSE2 is there and the text (up to end) has them.
const char* SkipNameChars(const char* p, const char* end, bool& colon) {
#ifdef __SSE2__
  for (; end - p >= 16; p += 16) {
    const __m128i x = Load16(p);
    const unsigned names = NameCharMask16(x), colons = Mask16(_mm_cmpeq_epi8(x, Bytes16(':')));
    if (names == 0xFFFF) {
      if (colons) colon = true;
      continue;
    }
    const unsigned length = static_cast<unsigned>(__builtin_ctz(~names));
    if (colons & ((1u << length) - 1)) colon = true;
    return p + length;
  }
#else
  (void)end;
#endif
  uint8_t seen = 0;
  const auto at = [p](size_t i) { return kTagNameChars[static_cast<uint8_t>(p[i])]; };
  size_t i = 0;
  // Four at a time, as above.
  for (uint8_t t;; i += 4) {
    if (!(t = at(i))) break;
    seen |= t;
    if (!(t = at(i + 1))) {
      i += 1;
      break;
    }
    seen |= t;
    if (!(t = at(i + 2))) {
      i += 2;
      break;
    }
    seen |= t;
    if (!(t = at(i + 3))) {
      i += 3;
      break;
    }
    seen |= t;
  }
  if (seen & kNameColon) colon = true;
  return p + i;
}

// The attribute part of a tag: p is just behind the tab or space that ends
// the tag name, end just behind the tag. Calls
// found(name, value) for each attribute: a name runs to "=" and is trimmed,
// a value lies between matching quotes and is passed as written; "/" or ">"
// where a name could start ends the tag. The bytes up to readable (not
// before end) may be read.
template <class F>
[[gnu::always_inline]] inline void ForEachAttributeAfterName(const char* p, const char* const end, F&& found,
                                                             const char* readable) {
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '/' || c == '>') return;
    if (c == '\t' || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '=') continue;
    const char* nameStart = p;
    const char* eq = FindByte(p, end, '=', readable);
    if (eq == end) return;
    p = eq + 1;
    while (p < end && *p != '"' && *p != '\'') ++p;
    if (p == end) return;
    const char quote = *p;
    const char* valueStart = p + 1;
    const char* close = FindByte(valueStart, end, quote, readable);
    if (close == end) return;
    const char* nameEnd = eq;
    while (nameStart < nameEnd && IsTrimmedByte(*nameStart)) ++nameStart;
    while (nameEnd > nameStart && IsTrimmedByte(nameEnd[-1])) --nameEnd;
    found(std::string_view(nameStart, static_cast<size_t>(nameEnd - nameStart)),
          std::string_view(valueStart, static_cast<size_t>(close - valueStart)));
    p = close;
  }
}

// Calls found(name, value) for each attribute of the first tag of Text.
// Attributes start after a tab or space behind the tag name.
template <class F>
void ForEachXMLAttribute(std::string_view Text, F&& found) {
  if (Text.size() <= 2) return;
  const char* p = Text.data();
  const char* const end = p + Text.size();
  while (p < end && *p != '<') ++p;
  if (p == end) return;
  for (++p;; ++p) {
    if (p == end) return;
    const char c = *p;
    if (c == '\t' || c == ' ') break;
    if (c == '/' || c == '>') return;
  }
  ForEachAttributeAfterName(p + 1, end, found, end);
}

}  // namespace

void XMLParseAttributes(std::string_view Text, TXMLAttributes& Attributes, TXMLEncodeType Decode,
                        const std::string& Name) {
  Attributes.clear();
  ForEachXMLAttribute(Text, [&](std::string_view name, std::string_view value) {
    if (!Name.empty() && Name != name) return;
    std::string v(value);
    if (Decode == xetXML) v = XMLDecodeText(v, Decode);
    Attributes.push_back({TXMLText(name), TXMLText(v)});
  });
}

// ---- parser ----------------------------------------------------------------

namespace {
// What a declared encoding is converted to.
constexpr const char* kXMLConvertTarget = "utf-8//ignore";
}  // namespace

// One parse: the text and the position are shared by all nesting levels.
// The nodes it makes, with their names, texts and arrays, are placed in the
// arena; the node parsed into (the host) keeps only storage of its own, as
// the arena lives only as long as the host's children.
class TXMLParser {
public:
  TXMLParser(const std::string& text, TXMLObject* host, TXMLArena* arena)
      : FText(text), FHost(host), FArena(arena), FMemory(&arena->Memory), FCopy(FMemory->CopyText(text)) {}
  TXMLParser(const TXMLParser&) = delete;
  TXMLParser& operator=(const TXMLParser&) = delete;

  // Parses the whole text into root. False when nesting went too deep.
  bool Parse(TXMLObject* root, bool parseDeclaration);

private:
  // Searches that failed once fail from every later position too, as long as
  // the text stays the same; remembering that keeps bad input linear.
  size_t Find(std::string_view what, size_t from, size_t& noneFrom) const {
    if (from >= noneFrom) return std::string::npos;
    const char* const end = FText.data() + FText.size();
    for (const char* p = FText.data() + from;; ++p) {
      p = FindByte(p, end, what[0]);
      if (static_cast<size_t>(end - p) < what.size()) break;
      if (std::memcmp(p, what.data(), what.size()) == 0) return static_cast<size_t>(p - FText.data());
    }
    noneFrom = from;
    return std::string::npos;
  }
  void TextReplaced() {
    FNoGt = FNoCDATAEnd = FNoCommentEnd = std::string::npos;
    FTextFits = FText.size() <= UINT32_MAX;
  }

  // Where a piece of the current text lies in its copy.
  const char* InCopy(std::string_view piece) const { return FCopy + (piece.data() - FText.data()); }
  // Sets a node's text to a piece of the current text, or (inText false)
  // to any other text.
  void SetText(TXMLObject* node, TXMLText& field, std::string_view text, bool inText = true) {
    if (node == FHost) field.assign(text);
    else if (inText) field = PieceInCopy(text);
    else field.borrow(FMemory->CopyText(text), text.size());
    node->FValueUnescaped = false;
  }
  // A new node in the arena, already among the pending children.
  template <class... A>
  [[gnu::always_inline]] TXMLObject* NewPendingNode(A... fields) {
    // Each field is set once, by the constructor. Should the list fail to
    // grow, the node holds nothing but its arena memory.
    auto* node = new (FMemory->Allocate(sizeof(TXMLObject), alignof(TXMLObject))) TXMLObject(FArena, fields...);
    FPending.push_back(node);
    return node;
  }
  void MoveValueToTextChild(TXMLObject* node) {
    if (!node->FValue.empty()) MoveValueToNewChild(node);
  }
  void MoveValueToNewChild(TXMLObject* node) {
    TXMLObject* text = NewPendingNode();
    if (node != FHost) {
      text->FValue = std::move(node->FValue);
      text->FValueUnescaped = std::exchange(node->FValueUnescaped, false);
      return;
    }
    // The host's text is its own: the node in the arena gets a copy there.
    text->FValue.borrow(FMemory->CopyText(node->FValue), node->FValue.size());
    text->FValueUnescaped = std::exchange(node->FValueUnescaped, false);
    node->FValue.clear();
  }
  // Called from one place, in the loop over every node: inlined.
  [[gnu::always_inline]] bool ParseStep(TXMLObject* node, bool parseDeclaration);  // see there
  // A piece of the current text as a text in its copy.
  TXMLText PieceInCopy(std::string_view piece) const {
    if (FTextFits) return TXMLText(InCopy(piece), piece.size(), TXMLText::TPieceOfChecked{});
    return TXMLText(InCopy(piece), piece.size(), TXMLText::TBorrowed{});
  }
  // The attributes of the current tag, placed in the arena one behind the
  // other as they are found, so that they end up as the element's array with
  // no copy. Where the arena's block runs out, those before move along into
  // an array with room for as many again.
  struct TTagAttributes {
    TXMLAttribute* items = nullptr;
    size_t count = 0;
    size_t room = 0;  // of items
  };
  [[gnu::always_inline]] void AddAttribute(TTagAttributes& attrs, std::string_view name, std::string_view value) {
    TXMLAttribute* slot = attrs.items + attrs.count;
    if (attrs.count == attrs.room) {
      slot = static_cast<TXMLAttribute*>(FMemory->Allocate(sizeof(TXMLAttribute), alignof(TXMLAttribute)));
      if (attrs.count == 0) {
        attrs.items = slot;
        attrs.room = 1;
      } else if (slot == attrs.items + attrs.count) {
        ++attrs.room;
      } else {
        const size_t room = attrs.count * 2;
        auto* moved =
            static_cast<TXMLAttribute*>(FMemory->Allocate(room * sizeof(TXMLAttribute), alignof(TXMLAttribute)));
        for (size_t i = 0; i < attrs.count; ++i) new (moved + i) TXMLAttribute(std::move(attrs.items[i]));
        attrs.items = moved;
        attrs.room = room;
        slot = moved + attrs.count;
      }
    }
    new (slot) TXMLAttribute{PieceInCopy(name), PieceInCopy(value)};
    ++attrs.count;
  }
  // Hands the children collected since base to node, in one allocation.
  [[gnu::always_inline]] void Flush(TXMLObject* node, size_t base) noexcept {
    if (FPending.size() > base) FlushPending(node, base);
  }
  [[gnu::always_inline]] void FlushPending(TXMLObject* node, size_t base) noexcept;

  std::string_view FText;       // the caller's text, or FConvertedText
  std::string FConvertedText;  // the text after a charset conversion
  TXMLObject* const FHost;
  TXMLArena* const FArena;
  TNodeArena* const FMemory;  // FArena's
  // A copy of the text in the arena: the nodes' names and texts point into
  // it, as a parsed tree holds most of the text anyway.
  const char* FCopy;
  size_t FPos = 0;
  bool FConverted = false;
  // Every piece of the text has a size a TXMLText can hold.
  bool FTextFits = FText.size() <= UINT32_MAX;
  mutable size_t FNoGt = std::string::npos;
  mutable size_t FNoCDATAEnd = std::string::npos;
  mutable size_t FNoCommentEnd = std::string::npos;
  std::string FScratch;  // a value being extended
  // Children of the open elements, innermost last: an element's child array
  // is made once, at the right size, when the element ends. Those of a
  // usual document fit in the parser itself.
  TInlineArray<TXMLObject*, 64> FPending;
  TXMLObject* FOpened = nullptr;  // the element the last step left open
};

inline void TXMLParser::FlushPending(TXMLObject* node, size_t base) noexcept {
  const size_t count = FPending.size() - base;
  try {
    if (node == FHost || !node->FChildren.empty()) {
      node->FChildren.reserve(node->FChildren.size() + count);
      for (size_t i = base; i < FPending.size(); ++i) node->FChildren.push_back(FPending[i]);
    } else {
      auto** items = static_cast<TXMLObject**>(FMemory->Allocate(count * sizeof(TXMLObject*), alignof(TXMLObject*)));
      // Mostly a few children: a call to memcpy costs more.
      TXMLObject* const* from = FPending.data() + base;
      for (size_t i = 0; i < count; ++i) items[i] = from[i];
      node->FChildren.borrow(items, count);
    }
  } catch (...) {
    for (size_t i = base; i < FPending.size(); ++i) TXMLObject::DestroyChild(FPending[i]);
  }
  FPending.resize(base);
}

bool TXMLParser::Parse(TXMLObject* root, bool parseDeclaration) {
  // The open elements, innermost last. Whatever way the parse ends, each
  // gets the children collected for it (innermost first), so that every
  // node made is owned.
  struct TLevel {
    TXMLObject* node;
    size_t base;  // where its children start in FPending
  };
  // levels[0, depth) are open; the list grows ahead of need, so that
  // opening a level is two stores. A usual document's fit on the stack.
  using TLevels = TInlineArray<TLevel, 16>;
  TLevels levels(16);
  size_t depth = 0;
  struct TFlushAll {
    TXMLParser* parser;
    TLevels& levels;
    size_t& depth;
    ~TFlushAll() {
      for (size_t i = depth; i-- > 0;) parser->Flush(levels[i].node, levels[i].base);
    }
  } flushAll{this, levels, depth};
  levels[depth++] = {root, FPending.size()};
  TXMLObject* node = root;
  for (;;) {
    if (ParseStep(node, parseDeclaration && depth == 1)) {
      if (depth > static_cast<size_t>(TXMLObject::MaxParseDepth)) return false;
      if (depth == levels.size()) levels.resize(depth * 2);
      levels[depth++] = {FOpened, FPending.size()};
      node = FOpened;
      continue;
    }
    // The innermost level ends; the one around it goes on behind it.
    const TLevel level = levels[depth - 1];
    if (!node->FChildren.empty() || FPending.size() > level.base) MoveValueToTextChild(node);
    --depth;
    Flush(level.node, level.base);
    if (depth == 0) return true;
    node = levels[depth - 1].node;
    ++FPos;
  }
}

// Reads the current level on: text, CDATA sections, comments, declarations
// and tags. True when an element that stays open was made (FOpened, with
// FPos just inside it); false when the level ends (an end tag, the end of
// the text, a tag that never closes).
inline bool TXMLParser::ParseStep(TXMLObject* node, bool parseDeclaration) {
  FOpened = nullptr;
  // Each round starts right behind what the last one consumed.
  while (FPos < FText.size()) {
    const size_t n = FText.size();
    const size_t runStart = FPos;
    // Text before the tag, unless it is all whitespace.
    const char* p = FText.data() + FPos;
    const char* const end = FText.data() + n;
    p = SkipXMLSpaces(p);
    const bool text = *p != '<';  // the NUL at end is no "<" either
    if (text) p = FindByte(p, end, '<');
    FPos = static_cast<size_t>(p - FText.data());
    if (FPos == n) return false;
    if (text) SetText(node, node->FValue, std::string_view(FText.data() + runStart, FPos - runStart));

    if (FText.data()[FPos + 1] == '!' && n - FPos > 9 && FText.compare(FPos, 9, "<![CDATA[") == 0) {
      const size_t close = Find("]]>", FPos + 9, FNoCDATAEnd);
      if (close != std::string::npos) {
        const std::string_view section = FText.substr(FPos + 9, close - FPos - 9);
        if (node != FHost && node->FValue.empty() && !node->FBinarySafeCDATA && Unescapable(section)) {
          // Kept as it is: most sections are only written out again, as they
          // came, or read unescaped.
          SetText(node, node->FValue, section);
          node->FValueUnescaped = true;
        } else {
          FScratch.clear();
          node->AppendStoredValue(FScratch);
          if (node->FBinarySafeCDATA) FScratch.append(section);
          else AppendXMLEncoded(FScratch, section, false);
          SetText(node, node->FValue, FScratch, false);
        }
        node->FDataType = xdtCDATA;
        FPos = close + 3;
        continue;
      }
    }

    size_t gt = std::string::npos;
    const char* nameEnd = nullptr;  // behind the name characters that follow "<"
    bool nameColon = false;         // one of them is a colon
    if (FPos < FNoGt) {
      // The first ">" is usually right behind the name: no search then.
      p = FText.data() + FPos + 1;
      if (*p == '/') {
        p = FindByte(p + 1, end, '>');  // an end tag: its name does not matter
      } else {
        p = nameEnd = SkipNameChars(p, end, nameColon);
        if (*p != '>') p = FindByte(p, end, '>');
      }
      gt = static_cast<size_t>(p - FText.data());
      if (gt == n) {
        gt = std::string::npos;
        FNoGt = FPos;
      }
    }
    if (gt == std::string::npos) return false;
    const size_t tagStart = FPos;
    FPos = gt;
    if (FText[tagStart + 1] == '/') return false;  // any end tag closes this level

    std::string_view name(FText.data() + tagStart + 1, gt - tagStart - 1);
    bool declaration = false;
    // A name character right behind "<" (most tags) starts neither a comment
    // nor a declaration.
    if (nameEnd == name.data()) {
      if (name.substr(0, 3) == "!--") {
        if (name.size() > 4 && name.substr(name.size() - 2) == "--") {
          name = {};
        } else {
          const size_t close = Find("-->", FPos, FNoCommentEnd);
          if (close != std::string::npos) {
            FPos = close + 2;
            name = {};
          }
        }
      } else if (name.size() >= 2 && name.front() == '?' && name.back() == '?') {
        name = name.substr(1, name.size() - 2);
        declaration = true;
      }
    }
    size_t nameLen = 0;
    bool colon = false;
    const bool plainTag = !declaration && name.data() == FText.data() + tagStart + 1;
    if (plainTag) {
      nameLen = static_cast<size_t>(nameEnd - name.data());
      colon = nameColon;
    } else {
      for (; nameLen < name.size() && IsTagNameChar(name[nameLen]); ++nameLen) colon |= name[nameLen] == ':';
    }
    if (nameLen == 0) {
      ++FPos;
      continue;
    }
    name = name.substr(0, nameLen);
    const bool selfClosing = FText[gt - 1] == '/' || (declaration && parseDeclaration);
    // Values stay as written; like AddAttribute without Find, empty ones are
    // not added. They point into the copy of the text, which stays in the
    // arena when a conversion below replaces it.
    TTagAttributes attrs;
    const auto keep = [&](std::string_view attr, std::string_view value) __attribute__((always_inline)) {
      if (!value.empty()) AddAttribute(attrs, attr, value);
    };
    if (!plainTag) {
      ForEachXMLAttribute(FText.substr(tagStart, gt - tagStart + 1), keep);
    } else if (*nameEnd == ' ' || *nameEnd == '\t') {
      // Attributes start right behind the name; "/" or ">" there means none.
      ForEachAttributeAfterName(nameEnd + 1, FText.data() + gt + 1, keep, FText.data() + FText.size());
    } else if (*nameEnd != '>' && *nameEnd != '/') {
      ForEachXMLAttribute(FText.substr(tagStart, gt - tagStart + 1), keep);
    }

    // Text before any tag that makes a node, even a declaration that is then
    // dropped, becomes a text node of its own.
    MoveValueToTextChild(node);
    if (declaration) {
      std::string encoding;
      for (size_t i = 0; i < attrs.count; ++i) {
        if (attrs.items[i].Item == "encoding") {
          encoding = LowerCaseAscii(XMLDecodeText(attrs.items[i].Value.str(), xetXML));
          break;
        }
      }
      // Converted once per parse: converting again would re-encode the
      // already converted bytes (and could grow the text without bound).
      if (!encoding.empty() && encoding != "utf-8" && !FConverted) {
        FConverted = true;
        // Through the charset layer: its aliases and its failure log apply;
        // with "//ignore" a text cut inside a character converts up to the cut.
        std::string converted = IconvConvert(encoding, kXMLConvertTarget, std::string(FText));
        if (converted != FText) {
          FConvertedText = std::move(converted);
          FText = FConvertedText;
          FCopy = FMemory->CopyText(FText);
          TextReplaced();
        }
      }
      if (!parseDeclaration) {
        ++FPos;
        continue;
      }
    }

    if (name.size() > UINT32_MAX) throw std::length_error("XML text too long");
    // A declaration's name and attributes were read before its encoding
    // may have replaced the text.
    TXMLObject* element = NewPendingNode(declaration ? FMemory->CopyText(name) : InCopy(name), name.size(), colon,
                                         node->FBinarySafeCDATA);
    if (declaration) element->FType = xtXMLDeclaration;
    if (attrs.count) element->FAttributes.borrow(attrs.items, attrs.count);

    ++FPos;
    if (!selfClosing) {
      FOpened = element;
      return true;
    }
  }
  return false;
}

bool TXMLObject::ParseXML(const std::string& XML, bool ParseXMLDeclaration, bool ABinarySafeCDATA) {
  // Whatever the outcome, a parsed node parsed into holds storage of its own.
  Touch();
  FBinarySafeCDATA = ABinarySafeCDATA;
  const size_t oldCount = FChildren.size();
  const TXMLText oldValue = FValue;
  const bool oldUnescaped = FValueUnescaped;
  const TXMLDataType oldDataType = FDataType;
  auto arena = std::make_unique<TXMLArena>(XML.size() * 4);
  // Undoes everything this call added (the nodes live in the arena).
  const auto undo = [&] {
    for (size_t i = oldCount; i < FChildren.size(); ++i) DestroyChild(FChildren[i]);
    FChildren.truncate(oldCount);
    FValue = oldValue;
    FValueUnescaped = oldUnescaped;
    FDataType = oldDataType;
  };
  bool ok;
  try {
    TXMLParser parser(XML, this, arena.get());
    ok = parser.Parse(this, ParseXMLDeclaration);
  } catch (...) {
    undo();
    throw;
  }
  if (!ok) {
    undo();  // too deep
    return false;
  }
  if (!arena->Memory.Used()) return true;
  if (FInArena) {
    // This node goes with the arena it lives in: the new one is registered
    // there, to be freed with this node's children.
    arena->Owner = this;
    arena->Next = FArena->Subs;
    FArena->Subs = arena.release();
  } else {
    arena->Next = FArena;
    FArena = arena.release();
  }
  return true;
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
    AppendStoredValue(out);
    for (const TXMLObject* c : FChildren) c->AppendXML(out, Format, Level + 1);
    return;
  }
  out.push_back('<');
  if (FType == xtEndTag) out.push_back('/');
  else if (FType == xtXMLDeclaration) out.push_back('?');
  out += FTagName.view();
  for (const TXMLAttribute& a : FAttributes) {
    out.push_back(' ');
    out += a.Item.view();
    out += "=\"";
    out += a.Value.view();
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
      const std::string text = FBinarySafeCDATA  ? StoredValue()
                               : FValueUnescaped ? FValue.str()
                                                 : XMLDecodeText(FValue.str(), xetXML);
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
      AppendStoredValue(out);
    }
    if (Format && !FChildren.empty()) out += "\r\n";
    for (const TXMLObject* c : FChildren) c->AppendXML(out, Format, Level + 1);
    if (indent && !FChildren.empty()) out.append(static_cast<size_t>(2 * (Level - 1)), ' ');
    out += "</";
    out += FTagName.view();
    out.push_back('>');
  }
  if (Format) out += "\r\n";
}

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
