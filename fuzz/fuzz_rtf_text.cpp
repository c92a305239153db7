// RTF to text over arbitrary bytes: text that is not RTF comes back as it
// is; RTF yields at most three output bytes per input byte (UTF-8 of an
// 8-bit character), so nothing in the scan multiplies its input.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mime/RTFToolsUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string out = gs::RTFToText(text);
  if (!gs::IsRTF(text))
    FUZZ_CHECK(out == text);
  else
    FUZZ_CHECK(out.size() <= 3 * size);
  return 0;
}
