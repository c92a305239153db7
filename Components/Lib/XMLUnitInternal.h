// Helpers shared by the files of unit XMLUnit.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "Components/Lib/NodePool.h"

namespace gs {

// Bytes that escaping changes (in HTML mode spaces as well).
inline constexpr auto kXMLEscapedBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 32; ++c) t[c] = true;
  t['&'] = t['<'] = t['>'] = t['"'] = t['\''] = true;
  return t;
}();

// What the XML form (not HTML) writes for a byte kXMLEscapedBytes marks:
// the entity, a character reference for TAB, LF and CR, a space for the
// other control bytes.
inline std::string_view XMLEscapeOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    default: return " ";
  }
}

class TXMLObject;

// Appends Text escaped as XMLEncodeText(Text, xetXML, HTML) would.
void AppendXMLEncoded(std::string& out, std::string_view Text, bool HTML);

// The memory of one parse into a node, and what the tree needs to know to
// free it. While no node placed in it was changed after the parse (Touched
// unset), none of them holds anything of its own, and the nodes are dropped
// with the memory instead of being destroyed one by one.
struct TXMLArena {
  explicit TXMLArena(size_t FirstBlock) : Memory(FirstBlock) {}
  TXMLArena(const TXMLArena&) = delete;
  TXMLArena& operator=(const TXMLArena&) = delete;
  ~TXMLArena() {
    while (Subs) {
      TXMLArena* next = Subs->Next;
      delete Subs;
      Subs = next;
    }
  }

  TNodeArena Memory;
  TXMLArena* Next = nullptr;  // the next arena of the same owner
  // Arenas of parses into nodes placed here, each with the node it belongs to.
  TXMLArena* Subs = nullptr;
  const TXMLObject* Owner = nullptr;  // of a sub-arena
  // Set through calls that may come from several threads reading one tree
  // (Children() of a non-const node, say): atomic, so they do not race.
  std::atomic<bool> Touched{false};
};

}  // namespace gs
