// RTF to text over arbitrary bytes: text that is not RTF comes back as it
// is; RTF yields at most three output bytes per input byte (UTF-8 of an
// 8-bit character), so nothing in the scan multiplies its input.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "mime/RTFToolsUnit.h"
#include "plugin/UnitTable.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::InitializeUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string out = gs::RTFToText(text);
  if (!gs::IsRTF(text))
    FUZZ_CHECK(out == text);
  else
    FUZZ_CHECK(out.size() <= 3 * size);
  return 0;
}
