// One line of an account's rule file from outside bytes, read as the rules
// engine reads it with and without host mode: the digit stays 0 to 5, only
// a one-character line sets the default digit, the condition and each
// test's value are trimmed texts taken from the line, the tests split at the
// markers lose every marker, and the action items split back into the text
// they came from.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/BWUnit.h"

namespace {

bool Trimmed(const std::string& s) {
  return s.empty() || (static_cast<unsigned char>(s.front()) > 32 && static_cast<unsigned char>(s.back()) > 32);
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  for (const bool host : {false, true}) {
    uint8_t digit = 0;
    const gs::TRuleLine rule = gs::ParseRuleLine(line, digit, host);
    FUZZ_CHECK(rule.Digit <= 5 && digit <= 5);
    FUZZ_CHECK(rule.Kind != gs::rkDefaultDigit || (!host && line.size() == 1));
    FUZZ_CHECK(rule.Kind != gs::rkExpression || !host);
    FUZZ_CHECK(line.find(rule.Actions) != std::string::npos);
    FUZZ_CHECK(rule.Kind == gs::rkDefaultDigit || Trimmed(rule.Condition) || rule.Condition == line);

    const std::vector<std::string> items = gs::SplitRuleItems(rule.Actions);
    std::string joined = items.at(0);
    for (size_t i = 1; i < items.size(); ++i) joined += "," + items[i];
    FUZZ_CHECK(joined == rule.Actions);
    gs::ParseRuleActions(rule.Actions);

    for (const gs::TRuleConditionPart& part : gs::SplitRuleConditions(rule.Condition)) {
      FUZZ_CHECK(part.Text.find(gs::kRuleConditionMarker) == std::string::npos);
      FUZZ_CHECK(rule.Condition.find(part.Text) != std::string::npos);
      const gs::TRuleCondition cond = gs::ParseConditionPrefix(part.Text);
      FUZZ_CHECK(Trimmed(cond.Value));
      FUZZ_CHECK(part.Text.find(cond.Value) != std::string::npos);
      FUZZ_CHECK(cond.Flags <= 7);
      FUZZ_CHECK(gs::NegateContainType(gs::NegateContainType(cond.ContainType)) == cond.ContainType);
    }
  }
  return 0;
}
