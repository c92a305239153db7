#include "Components/Lib/XMLTextWriter.h"

#include <cstring>

#include "Components/Lib/ByteScan.h"
#include "Components/Lib/XMLUnitInternal.h"

namespace gs {

namespace {
constexpr std::string_view kLineEnd = "\r\n";
// Room made beyond what is asked for: the text grows a few times per
// document, each time zero-filling only the bytes it adds.
constexpr size_t kLeastGrowth = 256;
constexpr char kSpaces[] = "                ";
constexpr size_t kSpacesRoom = sizeof(kSpaces) - 1;

// Copies text to p and moves p past it. Names and values are mostly short:
// those go in as two overlapping moves of a size class, in place, instead
// of a library call whose branches on the size are shared by every caller.
[[gnu::always_inline]] inline void Put(char*& p, std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  if (n >= 8 && n <= 32) {
    if (n <= 16) {
      uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(p, &a, 8);
      std::memcpy(p + n - 8, &b, 8);
    } else {
      char a[16], b[16];
      std::memcpy(a, s, 16);
      std::memcpy(b, s + n - 16, 16);
      std::memcpy(p, a, 16);
      std::memcpy(p + n - 16, b, 16);
    }
  } else if (n < 8) {
    for (size_t i = 0; i < n; ++i) p[i] = s[i];
  } else {
    std::memcpy(p, s, n);
  }
  p += n;
}

// Copies text to p up to its first byte that needs escaping (those of
// kXMLEscapedBytes); the number of bytes copied (all of them for most texts).
[[gnu::always_inline]] inline size_t PutUnescaped(char* p, std::string_view text) {
  const size_t n = PlainPrefixLength<false, '&', '<', '>', '"', '\''>(text);
  Put(p, text.substr(0, n));
  return n;
}

// Two blanks for each open level; the room holds 16 more bytes than asked
// for, so usual nesting is one move of blanks.
void PutIndent(char*& p, size_t indent) {
  if (indent <= kSpacesRoom) std::memcpy(p, kSpaces, kSpacesRoom);
  else std::memset(p, ' ', indent);
  p += indent;
}
}  // namespace

TXMLTextWriter::TXMLTextWriter(size_t Reserve) { FOut.reserve(Reserve); }

// The string's own growth doubles its buffer when it moves.
void TXMLTextWriter::Grow(size_t n) { FOut.resize(FSize + n + kLeastGrowth); }

void TXMLTextWriter::Append(std::string_view Text) {
  char* p = Room(Text.size());
  Put(p, Text);
  Commit(p);
}

// Most texts have nothing to escape and are copied into the room.
void TXMLTextWriter::AppendEncoded(std::string_view Text) {
  char* p = Room(Text.size());
  const size_t copied = PutUnescaped(p, Text);
  Commit(p + copied);
  if (copied != Text.size()) AppendEscaped(Text.substr(copied));
}

// The value is copied as it is checked; at the first byte to escape the
// copy stops and the value goes in escaped. p has room for the value as it
// is; the result, room for after more bytes.
[[gnu::always_inline]] inline char* TXMLTextWriter::PutValue(char* p, std::string_view Value, size_t after) {
  const size_t copied = PutUnescaped(p, Value);
  if (copied == Value.size()) return p + copied;
  Commit(p + copied);
  AppendEscaped(Value.substr(copied));
  return Room(after);
}

// Escaped as the tree escapes it (XMLEscapeOf), in the room: a run of
// bytes to keep and the byte after it at a time, with one size check for
// both. Going through the string's own appends gave the room up, so the
// next element grew the text again.
void TXMLTextWriter::AppendEscaped(std::string_view Text) {
  constexpr size_t kLongestEscape = 6;  // "&quot;", "&apos;"
  while (!Text.empty()) {
    const size_t plain = PlainPrefixLength<false, '&', '<', '>', '"', '\''>(Text);
    char* p = Room(plain + kLongestEscape);
    Put(p, Text.substr(0, plain));
    if (plain == Text.size()) {
      Commit(p);
      return;
    }
    Put(p, XMLEscapeOf(Text[plain]));
    Commit(p);
    Text.remove_prefix(plain + 1);
  }
}

// A document's elements start at level 1, written without indentation.
void TXMLTextWriter::Indent() {
  const size_t indent = 2 * OpenDepth();
  char* p = Room(indent + kSpacesRoom);
  PutIndent(p, indent);
  Commit(p);
}

void TXMLTextWriter::PushOpenName(std::string_view Name) {
  FOpenStarts.push_back(static_cast<uint32_t>(FOpenNames.size()));
  FOpenNames.append(Name.data(), Name.size());
}


void TXMLTextWriter::Text(std::string_view Value) {
  if (!FStartTagOpen || Value.empty()) return;
  Append(">");
  AppendEncoded(Value);
  FStartTagOpen = false;
  FTextOnly = true;
}

void TXMLTextWriter::Open(std::string_view TagName) {
  EndStartTag();
  Indent();
  Append("<");
  Append(TagName);
  PushOpenName(TagName);
  FStartTagOpen = true;
}

// Room for the whole attribute is made once, as for a leaf: most values
// have nothing to escape.
void TXMLTextWriter::Attribute(std::string_view Name, std::string_view Value) {
  if (!FStartTagOpen || Value.empty()) return;
  char* p = Room(1 + Name.size() + 2 + Value.size() + 1);
  *p++ = ' ';
  Put(p, Name);
  std::memcpy(p, "=\"", 2);
  p += 2;
  p = PutValue(p, Value, 1);
  *p++ = '"';
  Commit(p);
}

void TXMLTextWriter::Leaf(std::string_view Prefix, std::string_view LocalName, std::string_view Value) {
  EndStartTag();
  const size_t indent = 2 * OpenDepth(), name = Prefix.size() + LocalName.size();
  // Room for the whole element when the value has nothing to escape (most
  // have not), and for the blanks' move.
  char* p = Room(indent + kSpacesRoom + 1 + name + 1 + Value.size() + 2 + name + 3);
  PutIndent(p, indent);
  *p++ = '<';
  // The end tag copies the name from the start tag: one copy, not two.
  const size_t nameAt = static_cast<size_t>(p - FOut.data());
  Put(p, Prefix);
  Put(p, LocalName);
  if (Value.empty()) {
    std::memcpy(p, "/>\r\n", 4);
    Commit(p + 4);
    return;
  }
  *p++ = '>';
  p = PutValue(p, Value, 2 + name + 3);
  std::memcpy(p, "</", 2);
  p += 2;
  Put(p, std::string_view(FOut.data() + nameAt, name));
  std::memcpy(p, ">\r\n", 3);
  Commit(p + 3);
}

void TXMLTextWriter::Close() {
  if (FOpenStarts.empty()) return;
  const size_t start = FOpenStarts.back();
  FOpenStarts.resize(FOpenStarts.size() - 1);
  if (FStartTagOpen) {
    Append("/>");
  } else {
    if (!FTextOnly) Indent();
    Append("</");
    Append(OpenNames().substr(start));
    Append(">");
  }
  Append(kLineEnd);
  FStartTagOpen = FTextOnly = false;
  FOpenNames.resize(start);
}

std::string TXMLTextWriter::Take() {
  while (!FOpenStarts.empty()) Close();
  FOut.resize(FSize);
  FSize = 0;
  return std::move(FOut);
}

}  // namespace gs
