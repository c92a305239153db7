// Date texts, file-name date tags and version texts over arbitrary bytes:
// never crash or hang, and what they return stays consistent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "fuzz/FuzzHarness.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: delimiter for the date tags; the rest split at the first NUL.
  const char delim = static_cast<char>(data[0]);
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = input.find('\0');
  const std::string a = input.substr(0, nul);
  const std::string b = nul == std::string::npos ? std::string() : input.substr(nul + 1);

  const gs::TDateTime date = gs::ParseDateText(a);
  if (date != 0) {
    // A parsed date prints and parses back to itself.
    if (gs::ParseDateText(gs::DateToSlashText(date, true)) != date) std::abort();
  }
  const std::string tagged = gs::ReplaceDateTags(a, 45000.25, delim);
  // Each tag shrinks by its two delimiters at least and grows by a bounded date text.
  if (tagged.size() > 64 * (a.size() + 1)) std::abort();

  const bool ab = gs::VersionAtLeast(a, b, true, true);
  const bool ba = gs::VersionAtLeast(b, a, true, true);
  if (!ab && !ba) std::abort();  // one of any two versions is at least the other
  gs::VersionNumber(a, true);
  gs::IsRCVersion(a);
  return 0;
}
