// "respond.dat" and "norespond.dat" texts from outside. The first byte picks
// the reader. A rewritten "respond.dat" holds the answered address exactly
// once, with the day given, and every other line it read; a "norespond.dat"
// line match never faults, and a line of the sender itself always matches.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    const std::string address = "<ann@remote.net>";
    int64_t day = -1;
    const bool found = gs::FindRespondLine(input, address, day);
    FUZZ_CHECK(found ? day >= 0 : day == -1);
    const std::string rewritten = gs::RespondFileWithAnswer(input, address, 46000);
    int64_t after = 0;
    FUZZ_CHECK(gs::FindRespondLine(rewritten, address, after) && after == 46000);
    FUZZ_CHECK(gs::WasRespondedRecently(rewritten, address, gs::rOnce, 0, 46000));
    FUZZ_CHECK(!gs::WasRespondedRecently(rewritten, address, gs::rPeriod, 1, 46001));
    FUZZ_CHECK(gs::RespondFileWithAnswer(rewritten, address, 46000) == rewritten);
  } else {
    (void)gs::MatchNoRespondLine(input, "ann@remote.net", "remote.net");
    FUZZ_CHECK(gs::MatchNoRespondLine(input + ";ann@remote.net", "ann@remote.net", "remote.net"));
  }
  return 0;
}
