// Content-filter rule files from outside bytes: whatever the XML reader
// takes, the rule set read from it is written and read back with the same
// filters and conditions, and a second round writes the same bytes.
#include <cstdint>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "security/ContentFilterUnit.h"

GS_FUZZ_START_UNITS()

namespace {

gs::TContentFilters ReadBack(const std::string& text) {
  gs::TXMLObject document;
  FUZZ_CHECK(document.ParseXML(text));
  gs::TContentFilters filters;
  gs::ParseContentFiltersXML(document, filters, false);
  return filters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  gs::TXMLObject document;
  try {
    if (!document.ParseXML(input)) return 0;
  } catch (const std::exception&) {
    return 0;  // refused by the reader's limits
  }
  gs::TContentFilters filters;
  const bool read = gs::ParseContentFiltersXML(document, filters, false);
  FUZZ_CHECK(read == !filters.empty());

  const std::string written = gs::ContentFiltersXML(filters);
  const gs::TContentFilters again = ReadBack(written);
  FUZZ_CHECK(again.size() == filters.size());
  for (size_t i = 0; i < filters.size(); ++i) {
    FUZZ_CHECK(again[i].Conditions.size() == filters[i].Conditions.size());
    FUZZ_CHECK(again[i].Action.NextFilter == filters[i].Action.NextFilter);
    FUZZ_CHECK(again[i].Action.Score == filters[i].Action.Score);
    FUZZ_CHECK(again[i].ContentID == filters[i].ContentID);
  }
  const std::string second = gs::ContentFiltersXML(again);
  FUZZ_CHECK(gs::ContentFiltersXML(ReadBack(second)) == second);
  return 0;
}
