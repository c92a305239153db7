#include "voip/G711Codec.h"

#include <array>
#include <bit>

namespace gs {

namespace {

constexpr int32_t kMuLawBias = 0x84;
constexpr int32_t kMuLawClip = 32635;

// The segment ends are 255, 511, ... 32767: one more bit each.
constexpr int32_t SegmentOf(int32_t s) {
  if (s <= 255) return 0;
  const int32_t seg = std::bit_width(static_cast<uint32_t>(s)) - 8;
  return seg > 8 ? 8 : seg;
}

constexpr uint8_t EncodeALaw(int32_t s) {
  int32_t mask = 0xD5;
  if (s < 0) {
    mask = 0x55;
    // The one's complement: the 13-bit reference rounds a negative sample
    // toward minus infinity, so -1 to -8 share the smallest negative step and
    // -32768 becomes 32767. Peers decode what we send exactly as they would
    // their own encoder's output.
    s = -s - 1;
  }
  const int32_t seg = SegmentOf(s);
  if (seg == 8) return static_cast<uint8_t>(0x7F ^ mask);
  const int32_t q = seg < 2 ? (s >> 4) & 0x0F : (s >> (seg + 3)) & 0x0F;
  return static_cast<uint8_t>((seg << 4 | q) ^ mask);
}

constexpr int16_t DecodeALaw(uint8_t code) {
  const int32_t a = code ^ 0x55;
  int32_t t = (a & 0x0F) << 4;
  const int32_t seg = (a & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 264;
  else
    t = (t + 264) << (seg - 1);
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

constexpr uint8_t EncodeMuLaw(int32_t s) {
  const int32_t sign = s < 0 ? 0x80 : 0;
  int32_t m = s < 0 ? -s : s;
  if (m > kMuLawClip) m = kMuLawClip;
  m += kMuLawBias;
  // The position of the highest set bit of bits 14-7 (0 for none).
  const int32_t high = (m >> 7) & 0xFF;
  const int32_t exponent = high ? std::bit_width(static_cast<uint32_t>(high)) - 1 : 0;
  const int32_t mantissa = (m >> (exponent + 3)) & 0x0F;
  const uint8_t code = static_cast<uint8_t>(~(sign | exponent << 4 | mantissa));
  // The all-zero code is never sent.
  return code == 0 ? 0x02 : code;
}

constexpr int16_t DecodeMuLaw(uint8_t code) {
  const int32_t u = static_cast<uint8_t>(~code);
  const int32_t exponent = (u >> 4) & 7;
  const int32_t mantissa = u & 0x0F;
  const int32_t t = kMuLawBias * ((1 << exponent) - 1) + (mantissa << (exponent + 3));
  return static_cast<int16_t>((u & 0x80) ? -t : t);
}

template <int16_t (*Decode)(uint8_t)>
constexpr std::array<int16_t, 256> DecodeTable() {
  std::array<int16_t, 256> table{};
  for (int32_t code = 0; code < 256; ++code) table[code] = Decode(static_cast<uint8_t>(code));
  return table;
}

constexpr std::array<int16_t, 256> kALawDecode = DecodeTable<DecodeALaw>();
constexpr std::array<int16_t, 256> kMuLawDecode = DecodeTable<DecodeMuLaw>();

// Encoding looks every sample up in a table of all 65,536 inputs (64 KiB a
// law, made on first use): one load a sample instead of a branch and a
// bit scan.
using TEncodeTable = std::array<uint8_t, 65536>;

template <uint8_t (*Encode)(int32_t)>
TEncodeTable EncodeTable() {
  TEncodeTable table;
  for (int32_t s = -32768; s <= 32767; ++s) table[static_cast<uint16_t>(s)] = Encode(s);
  return table;
}

const uint8_t* EncodeTableOf(TG711Law law) {
  static const TEncodeTable aLawTable = EncodeTable<EncodeALaw>();
  static const TEncodeTable muLawTable = EncodeTable<EncodeMuLaw>();
  return law == aLaw ? aLawTable.data() : muLawTable.data();
}

}  // namespace

int32_t SearchSegment(int32_t s) { return SegmentOf(s); }
uint8_t LinearToALaw(int16_t s) { return EncodeALaw(s); }
int16_t ALawToLinear(uint8_t a) { return kALawDecode[a]; }
uint8_t LinearToMuLaw(int16_t s) { return EncodeMuLaw(s); }
int16_t MuLawToLinear(uint8_t u) { return kMuLawDecode[u]; }

void TG711Codec::Encode(const int16_t* inbuf, int64_t inlen, uint8_t* outbuf, int64_t& outlen) const {
  const int64_t n = inlen > 0 ? inlen / 2 : 0;
  const uint8_t* table = EncodeTableOf(FCodec);
  for (int64_t i = 0; i < n; ++i) outbuf[i] = table[static_cast<uint16_t>(inbuf[i])];
  outlen = n;
}

void TG711Codec::decode(const uint8_t* inbuf, int64_t inlen, int16_t* outbuf, int64_t& outlen) const {
  const int64_t n = inlen > 0 ? inlen : 0;
  const int16_t* table = FCodec == aLaw ? kALawDecode.data() : kMuLawDecode.data();
  for (int64_t i = 0; i < n; ++i) outbuf[i] = table[inbuf[i]];
  outlen = n * 2;
}

}  // namespace gs
