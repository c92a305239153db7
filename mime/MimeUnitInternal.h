// Helpers shared by the source files of unit MimeUnit.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace gs::mimeunit {

constexpr std::array<int8_t, 256> MakeHexValues() {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1);
  return t;
}
inline constexpr std::array<int8_t, 256> kHexValues = MakeHexValues();

// The value of a hexadecimal digit; -1 for any other byte (a table: the
// quoted-printable decoder calls this for every escape).
inline int HexValue(char c) { return kHexValues[static_cast<uint8_t>(c)]; }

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
