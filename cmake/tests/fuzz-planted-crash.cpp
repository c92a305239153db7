// A harness that aborts on any input that starts with "crash": the check of
// scripts/fuzz hands it such an input and expects it saved as a finding.
// Before it aborts it leaves a file in the folder the script gives the
// harnesses for their files (GS_FUZZ_SCRATCH), which the script must remove
// although the harness's exit handlers never run; without that folder it
// does not abort, and the check fails for want of a finding. An input that
// starts with "leak" loses a block, which the replay of the corpora must
// report.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

void* volatile gLastBlock = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4 && std::memcmp(data, "leak", 4) == 0) {
    gLastBlock = std::malloc(64);
    gLastBlock = nullptr;
    return 0;
  }
  if (size < 5 || std::memcmp(data, "crash", 5) != 0) return 0;
  const char* files = std::getenv("GS_FUZZ_SCRATCH");
  if (!files || !*files) return 0;
  std::ofstream(std::string(files) + "/left-by-the-crash") << "x";
  std::abort();
}
