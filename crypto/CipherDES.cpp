// Single DES: block function and key schedule, with tables derived at
// compile time from the standard's permutations and S-boxes.
#include <array>
#include <cstring>

#include "crypto/Cipher.h"
#include "crypto/CryptoBits.h"

namespace gs {

using namespace cryptobits;

namespace {

// Bit positions count from 1 at the most significant bit, as the standard does.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11,
     9,  5,  3,  8, 4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9, 7, 3, 10, 5,  0,  15, 12, 8,  2,  4,  9, 1,  7,
     5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9,  7, 2,  13, 12, 0,  5,  10, 3, 13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10,
     6,  9,  11, 5,  0,  14, 7, 11, 10, 4, 13, 1,  5,  8,  12, 6,  9, 3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,
     11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8, 13, 7, 0,  9,  3,  4,  6,  10, 2,  8,  5, 14,
     12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1,  2,  12, 5, 10, 14, 7,  1,  10, 13, 0,  6,  9,  8, 7,
     4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0, 6,  9,  10, 1,  2, 8,  5,  11, 12, 4, 15, 13, 8,  11, 5,  6,  15, 0, 3,  4,  7,  2, 12,
     1,  10, 14, 9,  10, 6, 9,  0,  12, 11, 7, 13, 15, 1,  3,  14, 5, 2,  8,  4,  3,  15, 0, 6,  10, 1,  13, 8,
     9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,  13, 1,  5, 0,  15, 10,
     3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9, 12, 5,  6,  3,  0,  14, 11, 8,  12, 7,  1, 14, 2,  13,
     6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5, 11, 10, 15, 4,  2,  7,  12, 9,  5,  6,  1, 13, 14,
     0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10, 1,  13, 11, 6,  4,  3,  2,  12, 9,  5, 15, 10,
     11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,  1, 10, 14, 3,  5, 12,
     2,  15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,
     9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1, 10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8,  10, 3,  7, 4,  12, 5,  6, 11,
     0,  14, 9,  2,  7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,  2,  1,  14, 7, 4,  10, 8, 13,
     15, 12, 9,  0,  3,  5,  6,  11}};

// SP[j][x]: S-box j on the six bits x, placed in its nibble and put through P.
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSP() {
  std::array<std::array<uint32_t, 64>, 8> sp{};
  for (int j = 0; j < 8; ++j) {
    for (int x = 0; x < 64; ++x) {
      const int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
      const uint32_t pre = static_cast<uint32_t>(kS[j][row * 16 + col]) << (28 - 4 * j);
      uint32_t out = 0;
      for (int i = 0; i < 32; ++i)
        if (pre & (1u << (32 - kP[i]))) out |= 1u << (31 - i);
      sp[j][x] = out;
    }
  }
  return sp;
}
constexpr auto kSP = MakeSP();

// A 64-bit permutation as eight byte-indexed tables, ORed together.
using TPermTable = std::array<std::array<uint64_t, 256>, 8>;
constexpr TPermTable MakePerm(bool inverse) {
  uint8_t map[64] = {};  // map[outBit] = inBit, 0-based from the MSB
  for (int i = 0; i < 64; ++i) {
    if (inverse)
      map[kIP[i] - 1] = static_cast<uint8_t>(i);
    else
      map[i] = static_cast<uint8_t>(kIP[i] - 1);
  }
  TPermTable t{};
  for (int out = 0; out < 64; ++out) {
    const int in = map[out], byte = in / 8, bit = 7 - in % 8;
    for (int v = 0; v < 256; ++v)
      if (v & (1 << bit)) t[byte][v] |= uint64_t{1} << (63 - out);
  }
  return t;
}
constexpr TPermTable kIPTable = MakePerm(false);
constexpr TPermTable kFPTable = MakePerm(true);

// The key schedule's two choices as byte-indexed tables, so a key is set up
// with table look-ups rather than bit by bit (NTLM keys every block anew).
// PC-1 takes the 64 key bits to the 56 of C and D; PC-2 takes those 56 to
// one round's 48, eight 6-bit groups from the most significant bit down.
template <size_t InBytes, size_t Count>
constexpr std::array<std::array<uint64_t, 256>, InBytes> MakeChoice(const uint8_t (&choice)[Count]) {
  std::array<std::array<uint64_t, 256>, InBytes> t{};
  for (size_t out = 0; out < Count; ++out) {
    const int in = choice[out] - 1, byte = in / 8, bit = 7 - in % 8;
    for (int v = 0; v < 256; ++v)
      if (v & (1 << bit)) t[byte][v] |= uint64_t{1} << (Count - 1 - out);
  }
  return t;
}
constexpr TPermTable kPC1Table = MakeChoice<8>(kPC1);
constexpr auto kPC2Table = MakeChoice<7>(kPC2);

inline uint64_t Permute(const TPermTable& t, const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= t[i][p[i]];
  return v;
}

inline uint64_t Permute(const TPermTable& t, uint64_t x) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= t[i][(x >> (56 - 8 * i)) & 0xFF];
  return v;
}

// Round keys: 16 rounds of eight 6-bit groups, one byte each, in the order
// of enciphering; deciphering takes them from the last round back.
template <bool Decipher>
void Crypt(const uint8_t* keys, uint8_t* block) {
  const uint64_t x = Permute(kIPTable, block);
  uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
  for (int round = 0; round < 16; ++round) {
    const uint8_t* k = keys + 8 * (Decipher ? 15 - round : round);
    uint32_t f = 0;
    // Group j of E(R) is bits 4j .. 4j+5 of R, counted cyclically from bit 0 = bit 32.
    f |= kSP[0][(std::rotl(r, 31) >> 26) ^ k[0]];
    f |= kSP[1][(std::rotl(r, 3) >> 26) ^ k[1]];
    f |= kSP[2][(std::rotl(r, 7) >> 26) ^ k[2]];
    f |= kSP[3][(std::rotl(r, 11) >> 26) ^ k[3]];
    f |= kSP[4][(std::rotl(r, 15) >> 26) ^ k[4]];
    f |= kSP[5][(std::rotl(r, 19) >> 26) ^ k[5]];
    f |= kSP[6][(std::rotl(r, 23) >> 26) ^ k[6]];
    f |= kSP[7][(std::rotl(r, 27) >> 26) ^ k[7]];
    const uint32_t t = l ^ f;
    l = r;
    r = t;
  }
  const uint64_t out = Permute(kFPTable, (static_cast<uint64_t>(r) << 32) | l);
  for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(out >> (56 - 8 * i));
}

}  // namespace

void TCipher_1DES::Encode(void* data) { Crypt<false>(User(), static_cast<uint8_t*>(data)); }
void TCipher_1DES::Decode(void* data) { Crypt<true>(User(), static_cast<uint8_t*>(data)); }

void TCipher_1DES::Init(const void* key, intptr_t size, const void* iVector) {
  InitBegin(size);
  uint8_t k[8] = {};
  std::memcpy(k, key, static_cast<size_t>(size));
  // PC-1 gives C and D, 28 bits each (parity bits are dropped).
  const uint64_t cd0 = Permute(kPC1Table, k);
  uint32_t c = static_cast<uint32_t>(cd0 >> 28), d = static_cast<uint32_t>(cd0) & 0x0FFFFFFF;
  uint8_t* keys = User();
  for (int round = 0; round < 16; ++round) {
    const int n = kShifts[round];
    c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
    d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
    const uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;
    uint64_t chosen = 0;
    Unroll<7>([&](auto i) { chosen |= kPC2Table[i][(cd >> (48 - 8 * i)) & 0xFF]; });
    // The 48 bits spread to eight bytes of six, halving the field width at
    // each step; the last group lands in the lowest byte, so the bytes are
    // stored most significant first.
    uint64_t g = (chosen & 0xFFFFFF) | ((chosen & 0xFFFFFF000000) << 8);
    g = (g & 0x00000FFF00000FFF) | ((g & 0x00FFF00000FFF000) << 4);
    g = (g & 0x003F003F003F003F) | ((g & 0x0FC00FC00FC00FC0) << 2);
    StoreBE64(keys + 8 * round, g);
  }
  c = d = 0;
  SecureZero(k, sizeof(k));
  InitEnd(iVector);
}

}  // namespace gs
