// Compressed-RTF values of arbitrary bytes: the result is empty, the stored
// content, or exactly the size the header claims (never more than the
// content can produce).
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mime/TNEFParserUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string out = gs::TTNEFParser::UnpackCompressedRTF(value);
  if (size >= 16 && value.compare(8, 4, "LZFu") == 0) {
    const uint32_t rawSize = data[4] | data[5] << 8 | data[6] << 16 | static_cast<uint32_t>(data[7]) << 24;
    FUZZ_CHECK(out.empty() || out.size() == rawSize);
    FUZZ_CHECK(out.size() <= (size - 16) * 17 / 2 + 17);
  }
  return 0;
}
