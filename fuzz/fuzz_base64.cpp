// Base64 and uudecode over arbitrary bytes: never crash, and decoding what
// was encoded gives the input back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = gs::Base64DecodeStr(input, false);
  if (decoded.size() > size) std::abort();
  gs::Base64DecodeStr(input, true);
  if (gs::Base64DecodeStr(gs::Base64EncodeStr(input)) != input) std::abort();
  if (gs::Base64DecodeStr(gs::Base64EncodeLines(input)) != input) std::abort();
  return 0;
}
