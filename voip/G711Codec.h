// Unit G711Codec: whole buffers between signed 16-bit linear samples and the
// 8-bit companded samples of G.711, A-law or µ-law. Table- and shift-based,
// allocation-free, in the caller's buffers: it runs for every packet of
// every conference party.
#pragma once

#include <cstdint>

#include "platform/VclBase.h"

namespace gs {

enum TG711Law : uint8_t { uLaw, aLaw };

class TG711Codec : public TObject {
public:
  TG711Codec() = default;

  // Converts inlen div 2 samples (an odd last byte is ignored) into one byte
  // each; outlen := inlen div 2. outbuf holds at least that many bytes.
  void Encode(const int16_t* inbuf, int64_t inlen, uint8_t* outbuf, int64_t& outlen) const;
  // Converts inlen bytes into inlen samples; outlen := 2 x inlen, the bytes
  // written. Nothing for inlen 0 or less.
  void decode(const uint8_t* inbuf, int64_t inlen, int16_t* outbuf, int64_t& outlen) const;

  // Users set the law directly before converting; each call uses the one
  // current at that call.
  TG711Law FCodec = uLaw;
};

// Per-sample conversions.
uint8_t LinearToMuLaw(int16_t s);
int16_t MuLawToLinear(uint8_t u);
uint8_t LinearToALaw(int16_t s);
int16_t ALawToLinear(uint8_t a);
// The A-law segment (0-7) of a magnitude: the first segment end not below s;
// 8 above all of them.
int32_t SearchSegment(int32_t s);

}  // namespace gs
