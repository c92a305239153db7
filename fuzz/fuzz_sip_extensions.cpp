// Extension numbers and groups over outside input: every line but the last
// is an extension ("u" or "g", a tab, its number, a tab, its members); the
// last line is the text expanded, with the first byte's bits choosing the
// range form and the qualifying flag. Ranges and group references stay
// within their bounds, and what comes out is a ";"-terminated list or the
// text as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPUnitRules.h"

GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  using gs::TSIPRulesObject;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  gs::TSIPRules rules;
  size_t start = 0;
  std::string last;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      last = text.substr(start);
      break;
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    gs::TSIPNumber extension;
    extension.Type_ = !line.empty() && line[0] == 'g' ? gs::sntGroup : gs::sntUser;
    const size_t tab = line.find('\t');
    const size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    if (tab != std::string::npos) extension.Number = line.substr(tab + 1, tab2 == std::string::npos ? tab2 : tab2 - tab - 1);
    if (tab2 != std::string::npos) extension.Members = line.substr(tab2 + 1);
    rules.Extensions.push_back(extension);
  }
  const bool interval = mode & 1;
  const int32_t flags = (mode & 2) ? gs::kExpandQualify : 0;
  const std::string result = TSIPRulesObject::ExpandExtensionGroups(rules, last, interval, 0, flags);
  FUZZ_CHECK(result == last || result.empty() || result.back() == ';');
  if (interval && result != last) {
    size_t items = 0;
    for (char c : result) items += c == ';';
    FUZZ_CHECK(static_cast<int64_t>(items) <= gs::kMaxExtensionRange);
  }
  const std::string list = TSIPRulesObject::GetExtensionList(rules, mode & 4 ? gs::kExtensionListUsersOnly : 0);
  FUZZ_CHECK(list.empty() || (static_cast<uint8_t>(list.front()) > ' ' && static_cast<uint8_t>(list.back()) > ' '));
  return 0;
}
