// The file catalog's entries: one "CATALOG" element read into the record the
// SMTP engine's catalog replies use.
#pragma once

#include <string>

namespace gs {

struct TCatalogItem;

// Fills Item from the children of one "CATALOG" element (its inner text):
// a missing child reads empty (false). Boolean children are true for "true"
// or "yes" in any case or a non-zero number; short fields are cut to 255
// bytes. Always True.
bool ReadCatalogItem(const std::string& Element, TCatalogItem& Item);

}  // namespace gs
