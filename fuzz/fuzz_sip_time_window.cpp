// The dial plan's time window over outside rule text: the first eight
// bytes pick the moment. A window repeats every week, holds through the
// whole of a minute, and needs a day of the week in its text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPRulesProcess.h"

GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 4096) return 0;
  uint64_t pick = 0;
  std::memcpy(&pick, data, sizeof pick);
  // Whole minutes from 1990 on, for about a hundred years.
  const double minute = static_cast<double>(pick % (100ull * 366 * 1440));
  const gs::TDateTime now = 32874.0 + minute / 1440.0 + 15.0 / 86400.0;
  const std::string time(reinterpret_cast<const char*>(data) + 8, size - 8);

  const bool holds = gs::RuleTimeHolds(time, now);
  FUZZ_CHECK(gs::RuleTimeHolds(time, now + 7) == holds);
  FUZZ_CHECK(gs::RuleTimeHolds(time, now + 40.0 / 86400.0) == holds);
  if (holds) FUZZ_CHECK(!time.empty() && time[0] != ' ');
  return 0;
}
