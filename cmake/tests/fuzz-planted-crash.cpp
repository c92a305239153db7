// A harness that aborts on any input that starts with "crash": the check of
// scripts/fuzz hands it such an input and expects it saved as a finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 5 && std::memcmp(data, "crash", 5) == 0) std::abort();
  return 0;
}
