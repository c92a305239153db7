// Helpers shared by the source files of unit MimeUnit.
#pragma once

#include <cstdint>
#include <string_view>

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

// s without bytes of value 32 or less at either end.
inline std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= 32) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace gs::mimeunit
