/*
 * Fills a TCatalogItem by looking up each child of the element by its own name, cutting short text
 * and turning flag words into booleans.
 */
#include "security/CatalogItemReader.h"

#include "Components/Lib/XMLUnit.h"
#include "smtp/SMTPUnit.h"

namespace gs {

namespace {

constexpr size_t kShortString = 255;

std::string Short(std::string s) {
  if (s.size() > kShortString) s.resize(kShortString);
  return s;
}

}  // namespace

bool ReadCatalogItem(const std::string& Element, TCatalogItem& Item) {
  Item.Name = Short(XMLGetValue(Element, "NAME"));
  Item.Pass = Short(XMLGetValue(Element, "PASS"));
  Item.PathEnabled = TextToBool(XMLGetValue(Element, "PATHENABLED"));
  Item.Path = Short(XMLGetValue(Element, "PATH"));
  Item.Recursive = TextToBool(XMLGetValue(Element, "RECURSIVE"));
  Item.Package = TextToBool(XMLGetValue(Element, "PACKAGE"));
  // The one text child kept at full length; the others go through Short and lose everything after
  // byte 255.
  Item.Items = XMLGetValue(Element, "ITEMS");
  Item.PackageName = Short(XMLGetValue(Element, "PACKAGENAME"));
  return true;
}

}  // namespace gs
