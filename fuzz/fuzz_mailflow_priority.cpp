// The "X-Priority" header from outside bytes: a message file gives one of
// the five priorities, the one its header's value gives, and a value 1 to 5
// maps to 4 down to 0; every priority modifier keeps it within the five.
#include <cstdint>
#include <string>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/UtilsUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/SpoolManagerUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = gs::fuzz::ScratchFolder() + "message.eml";
  gs::SaveStringToFile(input, path, false, false, true, false);

  const gs::TSpoolPriority fromFile = gs::PriorityFromMessage(path);
  FUZZ_CHECK(fromFile <= gs::spHighest);
  FUZZ_CHECK(fromFile == gs::PriorityFromHeaderValue(gs::GetHeaderValue(path, gs::kXPriorityHeader, gs::rhFirst, "", "")));
  const gs::TSpoolPriority fromValue = gs::PriorityFromHeaderValue(input);
  const int32_t a = gs::AnsiToInt(input);
  FUZZ_CHECK(a >= 1 && a <= 5 ? fromValue == 5 - a : fromValue == gs::spStandard);
  for (const gs::TPriorityModifers modifier : {gs::pmDefault, gs::pmMailingList, gs::pmBackupDomain,
                                              gs::pmDistributedDomain})
    for (const char* prefix : {"", "ip_given_"}) {
      const gs::TSpoolPriority adjusted = gs::AdjustPriority(fromFile, modifier, prefix);
      FUZZ_CHECK(adjusted <= gs::spHighest);
      const int step = adjusted - fromFile;
      FUZZ_CHECK(step >= -1 && step <= 1);
    }
  return 0;
}
