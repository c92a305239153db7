// Catalog entries of any element text: the reader never faults, keeps the
// short fields within 255 bytes, and always answers.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "security/CatalogItemReader.h"
#include "smtp/SMTPUnit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string element(reinterpret_cast<const char*>(data), size);
  TCatalogItem item;
  FUZZ_CHECK(ReadCatalogItem(element, item));
  FUZZ_CHECK(item.Name.size() <= 255 && item.Pass.size() <= 255 && item.Path.size() <= 255 &&
             item.PackageName.size() <= 255);
  FUZZ_CHECK(item.Items.size() <= element.size());
  return 0;
}
