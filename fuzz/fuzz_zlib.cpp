// zlib-format and raw deflate input from outside (stored blobs, ZIP entries):
// decoding never crashes or runs past its output limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/Zlibex.h"

namespace {
// Both the one-shot calls and the raw deflate call below get this limit of 1 MB (1048576 bytes).
constexpr int32_t kLimit = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string loose = gs::ZDecompressString(input, false, kLimit);
  const std::string strict = gs::ZDecompressString(input, true, kLimit);
  // The strict result must be empty or equal to the loose one.
  if (loose.size() > kLimit || (!strict.empty() && strict != loose)) std::abort();
  try {
    // Negative window bits mean raw deflate without a zlib header; 15 stands for a 32 KB window.
    gs::ZDecompressStr2(input, -15, kLimit);
  } catch (const gs::EZDecompressionError&) {
  }
  gs::TZStreamDecompressor stream(true, 64 * 1024);
  stream.DecompressPrefix();
  // An odd byte goes to the second half: 5 bytes are fed as 2 and 3.
  const int32_t half = static_cast<int32_t>(size / 2);
  stream.Decompress(data, half, false);
  stream.ClearBuffer();
  stream.Decompress(data + half, static_cast<int32_t>(size) - half, true);
  if (stream.DecompressedBufferSize > 64 * 1024) std::abort();
  if (gs::ZDecompressString(gs::ZCompressString(input, gs::zcFastest), true) != input) std::abort();
  return 0;
}
