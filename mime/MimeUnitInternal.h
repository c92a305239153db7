// Helpers shared by the source files of unit MimeUnit.
#pragma once

#include <cstdint>

namespace gs::mimeunit {

// The value of a hexadecimal digit; -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads count hexadecimal digits at s; -1 when any is not one.
inline int32_t ReadHex(const char* s, int count) {
  int32_t v = 0;
  for (int i = 0; i < count; ++i) {
    const int d = HexValue(s[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

}  // namespace gs::mimeunit
