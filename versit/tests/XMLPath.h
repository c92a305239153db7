// The element at a path of names (prefixes included, "/" between) below a
// node, each step the first child of that name; none when a step is missing.
#pragma once

#include <string>

#include "Components/Lib/XMLUnit.h"

namespace gs::test {

inline const TXMLObject* XMLNodeAt(const TXMLObject* node, const std::string& path) {
  size_t from = 0;
  while (node) {
    const size_t slash = path.find('/', from);
    const std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    const TXMLObject* next = nullptr;
    for (const TXMLObject* c : node->Children())
      if (c->XMLTagName() == name) {
        next = c;
        break;
      }
    node = next;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return node;
}

}  // namespace gs::test
