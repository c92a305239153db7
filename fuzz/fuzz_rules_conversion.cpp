// A rules text from outside bytes turned into content filters: the
// conversion gives one filter per non-empty line, written by the content
// filter and read back whole by its own reader with the same conditions.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/BWUnit.h"
#include "security/ContentFilterUnitFiles.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string rules(reinterpret_cast<const char*>(data), size);
  std::vector<gs::TRuleFilterItem> items;
  const std::string xml = gs::RulesToContentFilterXML(rules, items, true, true);
  FUZZ_CHECK(items.size() == gs::SplitRuleLines(rules).size());
  FUZZ_CHECK(!xml.empty());
  gs::TXMLObject document;
  FUZZ_CHECK(document.ParseXML(xml));
  gs::TContentFilters filters;
  gs::ParseContentFiltersXML(document, filters, false);
  FUZZ_CHECK(filters.size() == items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    FUZZ_CHECK(filters[i].Active == items[i].Active);
    FUZZ_CHECK(filters[i].Conditions.size() == items[i].Conditions.size());
  }
  return 0;
}
