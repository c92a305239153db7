#include "Components/Lib/XMLTextWriter.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/XMLUnitInternal.h"

namespace gs {

namespace {
constexpr std::string_view kLineEnd = "\r\n";

// Copies text to p and moves p past it.
void Put(char*& p, std::string_view text) {
  if (text.empty()) return;
  std::memcpy(p, text.data(), text.size());
  p += text.size();
}
}  // namespace

TXMLTextWriter::TXMLTextWriter(size_t Reserve) { FOut.reserve(Reserve); }

// A document's elements start at level 1, written without indentation.
void TXMLTextWriter::Indent() { FOut.append(2 * OpenDepth(), ' '); }

void TXMLTextWriter::PushOpenName(std::string_view Name) {
  FOpenStarts.push_back(static_cast<uint32_t>(FOpenNames.size()));
  FOpenNames.append(Name.data(), Name.size());
}


void TXMLTextWriter::Text(std::string_view Value) {
  if (!FStartTagOpen || Value.empty()) return;
  FOut.push_back('>');
  AppendXMLEncoded(FOut, Value, false);
  FStartTagOpen = false;
  FTextOnly = true;
}

void TXMLTextWriter::Open(std::string_view TagName) {
  EndStartTag();
  Indent();
  FOut.push_back('<');
  FOut.append(TagName);
  PushOpenName(TagName);
  FStartTagOpen = true;
}

void TXMLTextWriter::Attribute(std::string_view Name, std::string_view Value) {
  if (!FStartTagOpen) return;
  FOut.push_back(' ');
  FOut.append(Name);
  FOut.append("=\"");
  AppendXMLEncoded(FOut, Value, false);
  FOut.push_back('"');
}

void TXMLTextWriter::Leaf(std::string_view Prefix, std::string_view LocalName, std::string_view Value) {
  EndStartTag();
  // The start (or empty) tag goes in with one growth of the text; so does
  // the whole element when the value has nothing to escape (most have not).
  const size_t indent = 2 * OpenDepth(), name = Prefix.size() + LocalName.size();
  const bool plain =
      std::none_of(Value.begin(), Value.end(), [](char c) { return kXMLEscapedBytes[static_cast<uint8_t>(c)]; });
  const size_t at = FOut.size();
  const size_t end = Value.empty() ? 4 : plain ? 1 + Value.size() + 2 + name + 3 : 1;
  FOut.resize(at + indent + 1 + name + end);
  char* p = FOut.data() + at;
  std::memset(p, ' ', indent);
  p += indent;
  *p++ = '<';
  // The end tag copies the name from the start tag: one copy, not two.
  const size_t nameAt = static_cast<size_t>(p - FOut.data());
  Put(p, Prefix);
  Put(p, LocalName);
  if (Value.empty()) {
    Put(p, "/>\r\n");
    return;
  }
  *p++ = '>';
  if (plain) {
    Put(p, Value);
  } else {
    AppendXMLEncoded(FOut, Value, false);
    const size_t close = FOut.size();
    FOut.resize(close + 2 + name + 3);
    p = FOut.data() + close;
  }
  Put(p, "</");
  std::memcpy(p, FOut.data() + nameAt, name);
  p += name;
  Put(p, ">\r\n");
}

void TXMLTextWriter::Close() {
  if (FOpenStarts.empty()) return;
  const size_t start = FOpenStarts.back();
  FOpenStarts.resize(FOpenStarts.size() - 1);
  if (FStartTagOpen) {
    FOut.append("/>");
  } else {
    if (!FTextOnly) Indent();
    FOut.append("</");
    FOut.append(OpenNames().substr(start));
    FOut.push_back('>');
  }
  FOut.append(kLineEnd);
  FStartTagOpen = FTextOnly = false;
  FOpenNames.resize(start);
}

std::string TXMLTextWriter::Take() {
  while (!FOpenStarts.empty()) Close();
  return std::move(FOut);
}

}  // namespace gs
