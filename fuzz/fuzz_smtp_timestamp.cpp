// Timestamp files from outside: any content reads as 0 or a finite time, and
// a plain count of seconds reads back as that many seconds after 1970.
#include <cmath>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const gs::TDateTime value = gs::TimestampFromText(input);
  FUZZ_CHECK(std::isfinite(value));
  if (!input.empty() && input.size() < 12 && input.find_first_not_of("0123456789") == std::string::npos) {
    const long long seconds = std::stoll(input);
    FUZZ_CHECK(seconds == 0 ? value == 0 : std::llround((value - 25569.0) * 86400) == seconds);
  }
  return 0;
}
