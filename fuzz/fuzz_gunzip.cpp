// gzip bodies from HTTP peers: a malformed member raises EZDecompressionError,
// never anything worse.
#include <cstdint>
#include <string>

#include "Components/Lib/Zlibex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string name, comment;
  gs::TDateTime time = 0;
  try {
    gs::GunzipStrEx(input, name, comment, time, 1 << 20);
  } catch (const gs::EZDecompressionError&) {
  }
  return 0;
}
