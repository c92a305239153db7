// An ENUM answer from a name server: the NAPTR lines as the resolver lists
// them, their regular expression applied to a number. Only a sip: or sips:
// target may come of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPTools.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte picks how much of the number is used.
  const std::string number = std::string("+4201234567890").substr(0, 2 + data[0] % 13);
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string target = gs::ENUMTargetFromNAPTR(answer, number);
  FUZZ_CHECK(target.empty() || gs::IsSIPScheme(target));
  return 0;
}
