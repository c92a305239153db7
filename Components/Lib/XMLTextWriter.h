// Writing XML text element by element, without a tree: the same bytes as a
// TXMLObject document built by the same adds and written by
// XML(true, false, 0) (two blanks of indentation per level, CRLF after each
// element, an element without text or children closed as "<name/>").
//
// Elements are written in document order: a child comes before its parent's
// next sibling, so a writer that fills a child after adding a later sibling
// to the tree has to add them the other way round here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Components/Lib/InlineArray.h"

namespace gs {

class TXMLTextWriter {
public:
  // Room reserved for the text at the start.
  explicit TXMLTextWriter(size_t Reserve = 0);

  // Starts an element that takes attributes and children; end it with Close.
  void Open(std::string_view TagName);
  // An attribute of the element just opened, before its first child. The
  // value is escaped; an empty one writes nothing, as the tree adds none.
  void Attribute(std::string_view Name, std::string_view Value);
  // The escaped text of the element just opened, after its attributes and
  // before any child; an empty text writes nothing.
  void Text(std::string_view Value);
  // An element with the escaped text as its only content.
  void Leaf(std::string_view TagName, std::string_view Value) { Leaf(std::string_view(), TagName, Value); }
  // The same for the element named Prefix followed by LocalName.
  void Leaf(std::string_view Prefix, std::string_view LocalName, std::string_view Value);
  // Ends the innermost open element.
  void Close();

  // The text written so far, with every open element closed.
  std::string Take();

private:
  // The text is written into FOut, whose first FSize bytes hold it: the
  // rest is room, so an element goes in with one size check and no
  // zero-filling of the bytes it is about to write.
  // Room for n more bytes; where they go.
  char* Room(size_t n) {
    if (FSize + n > FOut.size()) Grow(n);
    return FOut.data() + FSize;
  }
  void Grow(size_t n);
  // The text up to p (a pointer into the room) is written.
  void Commit(const char* p) { FSize = static_cast<size_t>(p - FOut.data()); }
  void Append(std::string_view Text);
  // Text escaped as the tree escapes it; AppendEscaped for a text known to
  // hold a byte to escape.
  void AppendEncoded(std::string_view Text);
  void AppendEscaped(std::string_view Text);
  // Value escaped at p, within the room made for it unescaped; where the
  // writing goes on, with room for after more bytes.
  char* PutValue(char* p, std::string_view Value, size_t after);
  void Indent();
  // The parent's start tag stays open until its first child or its end
  // shows whether it is written as "<name/>". Inline: every element ends
  // the one before it.
  void EndStartTag() {
    if (!FStartTagOpen && !FTextOnly) return;
    char* p = Room(3);
    if (FStartTagOpen) *p++ = '>';
    std::memcpy(p, "\r\n", 2);
    Commit(p + 2);
    FStartTagOpen = FTextOnly = false;
  }

  // The open element names' bytes, one after the other.
  std::string_view OpenNames() const { return {FOpenNames.data(), FOpenNames.size()}; }
  void PushOpenName(std::string_view Name);
  size_t OpenDepth() const { return FOpenStarts.size(); }

  std::string FOut;
  size_t FSize = 0;
  // Names of the open elements, one after the other, and where each starts:
  // held in the writer for usual nesting (no allocation per document).
  TInlineArray<char, 160> FOpenNames;
  TInlineArray<uint32_t, 8> FOpenStarts;
  bool FStartTagOpen = false;
  // The innermost element has text and, so far, no child.
  bool FTextOnly = false;
};

}  // namespace gs
