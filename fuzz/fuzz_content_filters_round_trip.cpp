// Content-filter rule sets built from the input, written as a rule file and
// read back (arbitrary bytes cut at "\n--\n" into filters; in each, twelve
// bytes give the flags, numbers and kinds of the filter and its conditions,
// and the rest is cut at "\1" into the title and each condition's two
// texts): the filters read back with the same title, flags, id, score and
// conditions. Texts are taken as the rule editor's XML gives them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzText.h"
#include "security/ContentFilterUnitFiles.h"

GS_FUZZ_START_UNITS()

namespace {

constexpr size_t kHead = 12;

template <class T>
T Take(const std::string& bytes, size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

gs::TContentFilterItem Filter(const std::string& part) {
  gs::TContentFilterItem item;
  const uint8_t flags = static_cast<uint8_t>(part[0]);
  item.Active = flags & 1;
  item.ReadOnly = flags & 2;
  item.Action.NextFilter = flags & 4;
  item.ContentID = Take<uint32_t>(part, 1);
  item.Action.Score = Take<int32_t>(part, 5);
  std::vector<std::string> texts;
  gs::SplitToArray(part.substr(kHead), '\1', texts, false);
  texts.resize(std::max<size_t>(texts.size(), 1));
  item.Title = gs::fuzz::XMLTextAsRead(texts[0]);
  // One condition per two texts; the head's last three bytes, turned a
  // little per condition, give its switches, kinds and numbers.
  for (size_t k = 1; k < texts.size() && item.Conditions.size() < 8; k += 2) {
    const uint8_t seed = static_cast<uint8_t>(part[9] + 37 * item.Conditions.size());
    gs::TContentFilterCondition& c = item.Conditions.emplace_back();
    c.OperatorAnd = seed & 1;
    c.LogicalNot = seed & 2;
    c.MessageSizeSmaller = seed & 4;
    c.BracketsLeft = static_cast<uint16_t>(seed >> 5);
    c.BracketsRight = static_cast<uint16_t>(Take<uint16_t>(part, 10) >> (seed & 15));
    c.Expression = static_cast<gs::TContentExpression>(seed);
    c.HeaderType = static_cast<gs::THeaderType>(part[10] ^ seed);
    c.ContainType = static_cast<gs::TContainType>(part[11] + seed);
    c.StringAttrib = static_cast<uint8_t>(part[11] ^ seed);
    c.MessageSize = Take<int32_t>(part, 5) ^ (seed << 24);
    c.Contain = gs::fuzz::XMLTextAsRead(texts[k]);
    c.Value = k + 1 < texts.size() ? gs::fuzz::XMLTextAsRead(texts[k + 1]) : std::string();
  }
  return item;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  gs::TContentFilters filters;
  for (const std::string& part : gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), 16))
    if (part.size() >= kHead) filters.push_back(Filter(part));
  if (filters.empty()) return 0;

  gs::TXMLObject document;
  FUZZ_CHECK(document.ParseXML(gs::ContentFiltersXML(filters)));
  gs::TContentFilters back;
  FUZZ_CHECK(gs::ParseContentFiltersXML(document, back, false));
  FUZZ_CHECK(back.size() == filters.size());
  for (size_t i = 0; i < filters.size(); ++i) {
    FUZZ_CHECK(back[i].Active == filters[i].Active && back[i].ReadOnly == filters[i].ReadOnly);
    FUZZ_CHECK(back[i].Title == filters[i].Title);
    FUZZ_CHECK(back[i].ContentID == filters[i].ContentID);
    FUZZ_CHECK(back[i].Action.Score == filters[i].Action.Score);
    FUZZ_CHECK(back[i].Action.NextFilter == filters[i].Action.NextFilter);
    FUZZ_CHECK(back[i].Conditions == filters[i].Conditions);
  }
  return 0;
}
