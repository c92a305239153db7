// The DER reader over arbitrary bytes: walks every item, stepping into each
// SEQUENCE and out again at its end, as the MIME records are read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/ASN1Class.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read flags and how integers are read.
  const int32_t flags = data[0] & 3;
  const bool asInteger = data[0] & 4;
  gs::TASN1Class asn(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  int32_t type = 0;
  // Every read consumes at least one byte, so size + depth bounds the loop.
  size_t steps = 0;
  for (int depth = 0; depth < 64 && steps <= size + 64; ++depth) {
    while (!asn.Eof() && steps++ <= size + 64) {
      if (asInteger && (steps & 1)) {
        asn.ReadInteger(type);
      } else {
        asn.ReadObject(type, true, flags);
      }
    }
    asn.Pop();
  }
  if (steps > size + 64) __builtin_trap();  // a read that made no progress
  return 0;
}
