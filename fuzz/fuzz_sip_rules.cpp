// The dial plan's rule files over outside input: the input is the file as
// written by hand (or a user's rule as the account interface hands it in).
// Whatever is read is written again and read back with the same number of
// entries; the written bytes settle, and so does a user's rule text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPUnitRules.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  using gs::TSIPRulesObject;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const gs::SIPUnit::TSIPRule rule = TSIPRulesObject::SetUserXML(text);
  const std::string once = TSIPRulesObject::GetUserXML(rule);
  FUZZ_CHECK(once.find_first_of("\r\n") == std::string::npos);
  // Settled on the second writing, as the file below.
  const std::string twice = TSIPRulesObject::GetUserXML(TSIPRulesObject::SetUserXML(once));
  FUZZ_CHECK(TSIPRulesObject::GetUserXML(TSIPRulesObject::SetUserXML(twice)) == twice);

  const std::string file = gs::fuzz::ScratchFolder() + "siprules.dat";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The writer turns a control character into a blank and the reader takes
  // a value of blanks as empty, so the bytes settle on the second writing.
  gs::TSIPRules rules;
  std::string written;
  for (int round = 0; round < 3; ++round) {
    const size_t count = rules.Rules.size() + rules.Devices.size() + rules.Extensions.size();
    TSIPRulesObject::Load(file, rules);
    if (round > 0) FUZZ_CHECK(rules.Rules.size() + rules.Devices.size() + rules.Extensions.size() == count);
    FUZZ_CHECK(TSIPRulesObject::Save(file, rules));
    const std::string now = gs::fuzz::FileText(file);
    if (round == 2) FUZZ_CHECK(now == written);
    written = now;
  }
  return 0;
}
