#include "CRC32Unit.h"

#include <array>
#include <cstring>

namespace gs {

namespace {

// Slicing-by-8: table 0 is the classic byte table; table k advances a byte
// that sits k positions before the end of an 8-byte block.
using TCrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr TCrcTables MakeTables() {
  TCrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr TCrcTables kTables = MakeTables();

inline uint32_t Load32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint32_t CRC32Update(uint32_t crc, const void* buffer, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  while (length >= 8) {
    const uint32_t a = Load32LE(p) ^ crc;
    const uint32_t b = Load32LE(p + 4);
    crc = kTables[7][a & 0xFF] ^ kTables[6][(a >> 8) & 0xFF] ^ kTables[5][(a >> 16) & 0xFF] ^
          kTables[4][a >> 24] ^ kTables[3][b & 0xFF] ^ kTables[2][(b >> 8) & 0xFF] ^
          kTables[1][(b >> 16) & 0xFF] ^ kTables[0][b >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

uint32_t StringCRC32(const std::string& s) {
  return ~CRC32Update(0xFFFFFFFFu, s.data(), s.size());
}

}  // namespace gs
