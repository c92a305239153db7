/*
 * Advances a CRC-32 register over a buffer by two methods that give the same result. CRC32Update
 * hands the whole 16-byte blocks of a longer buffer to carry-less multiplication where the
 * processor has it, then passes the register on to the table loop, which takes the remaining bytes
 * or the entire buffer. Both work on the raw register, so data may be fed in consecutive pieces;
 * StringCRC32 adds the inversions at start and end.
 */
#include "Components/Lib/CRC32Unit.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GS_CRC32_CLMUL 1
#endif

namespace gs {

namespace {

// Slicing-by-16: table 0 is the classic byte table; table k advances a byte
// that sits k positions before the end of a 16-byte block.
constexpr size_t kSlices = 16;
using TCrcTables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr TCrcTables MakeTables() {
  TCrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // The polynomial is bit-reversed, so the register shifts right and the bit that falls out
    // decides the XOR.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  // Entry t[k][i] is t[k - 1][i] pushed through one more zero byte, so for each i the tables are
  // filled in rising order of k.
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < kSlices; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr TCrcTables kTables = MakeTables();

inline uint32_t Load32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t TableUpdate(uint32_t crc, const uint8_t* p, size_t length) {
  while (length >= kSlices) {
    // The register is mixed into the first four bytes only. p[0] has 15 bytes after it in the
    // block and so uses table 15, while p[15] uses table 0.
    const uint32_t a = Load32LE(p) ^ crc;
    const uint32_t b = Load32LE(p + 4);
    const uint32_t c = Load32LE(p + 8);
    const uint32_t d = Load32LE(p + 12);
    crc = kTables[15][a & 0xFF] ^ kTables[14][(a >> 8) & 0xFF] ^ kTables[13][(a >> 16) & 0xFF] ^
          kTables[12][a >> 24] ^ kTables[11][b & 0xFF] ^ kTables[10][(b >> 8) & 0xFF] ^
          kTables[9][(b >> 16) & 0xFF] ^ kTables[8][b >> 24] ^ kTables[7][c & 0xFF] ^
          kTables[6][(c >> 8) & 0xFF] ^ kTables[5][(c >> 16) & 0xFF] ^ kTables[4][c >> 24] ^
          kTables[3][d & 0xFF] ^ kTables[2][(d >> 8) & 0xFF] ^ kTables[1][(d >> 16) & 0xFF] ^ kTables[0][d >> 24];
    p += kSlices;
    length -= kSlices;
  }
  while (length-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#ifdef GS_CRC32_CLMUL
// Carry-less multiplication folding (the method of Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ"), with the folding
// constants of the reflected polynomial. Needs length >= 64, a multiple of 16.
#define GS_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

GS_CLMUL_TARGET inline __m128i Load128(const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// Moves 128 bits forward over the distance the constants k stand for.
GS_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

GS_CLMUL_TARGET uint32_t ClmulUpdate(uint32_t crc, const uint8_t* p, size_t length) {
  const __m128i k2k1 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k4k3 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);  // u and P(x)
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  // The old register goes into the lowest 32 bits, over the first four message bytes, as in
  // TableUpdate.
  __m128i x1 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load128(p + 16), x3 = Load128(p + 32), x4 = Load128(p + 48);
  p += 64;
  length -= 64;
  for (; length >= 64; p += 64, length -= 64) {
    x1 = _mm_xor_si128(Fold(x1, k2k1), Load128(p));
    x2 = _mm_xor_si128(Fold(x2, k2k1), Load128(p + 16));
    x3 = _mm_xor_si128(Fold(x3, k2k1), Load128(p + 32));
    x4 = _mm_xor_si128(Fold(x4, k2k1), Load128(p + 48));
  }
  // The four lanes lie 16 bytes apart, so x1 is folded forward one block at a time into x2, x3 and
  // x4 before the remaining single blocks follow.
  x1 = _mm_xor_si128(Fold(x1, k4k3), x2);
  x1 = _mm_xor_si128(Fold(x1, k4k3), x3);
  x1 = _mm_xor_si128(Fold(x1, k4k3), x4);
  for (; length >= 16; p += 16, length -= 16) x1 = _mm_xor_si128(Fold(x1, k4k3), Load128(p));

  // 128 to 64 bits, then 64 to 32 (both append 32 zero bits), then Barrett.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k4k3, x1, 0x01));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HasClmul() {
  // The processor is asked once. ClmulUpdate may run only after a yes, since its instructions are
  // illegal on a processor without them.
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

uint32_t CRC32Update(uint32_t crc, const void* buffer, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
#ifdef GS_CRC32_CLMUL
  if (length >= 64 && HasClmul()) {
    // For 100 bytes bulk is 96: ClmulUpdate loads 64, folds in two blocks of 16, and 4 bytes are
    // left to TableUpdate.
    const size_t bulk = length & ~size_t(15);
    crc = ClmulUpdate(crc, p, bulk);
    p += bulk;
    length -= bulk;
  }
#endif
  return TableUpdate(crc, p, length);
}

uint32_t StringCRC32(const std::string& s) {
  return ~CRC32Update(0xFFFFFFFFu, s.data(), s.size());
}

}  // namespace gs
