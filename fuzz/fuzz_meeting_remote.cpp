// The answer of another server's meeting service: either the value of a
// "result" answer with no error, or an empty value with an error code.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/MeetingAPI.h"

GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int32_t err = 0;
  const std::string value = gs::ReadRemoteAnswer(std::string(reinterpret_cast<const char*>(data), size), err);
  FUZZ_CHECK(err >= 0);
  FUZZ_CHECK(err == 0 || value.empty());
  return 0;
}
