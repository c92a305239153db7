// The G.711 codec: the known values of both laws, every input and code
// against spandsp, a sine that sox encodes and decodes, and the buffer calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"
#include "voip/G711Codec.h"

#ifdef GS_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace gs {
namespace {

TEST(G711Codec, KnownValues) {
  struct {
    int16_t Linear;
    uint8_t ALaw, MuLaw;
  } const encodes[] = {
      {0, 0xD5, 0xFF},      {32767, 0xAA, 0x80},  {32635, 0xAA, 0x80}, {-32768, 0x2A, 0x02},
      {-32635, 0x2A, 0x02}, {-1, 0x55, 0x7F},     {-8, 0x55, 0x7E},    {8, 0xD5, 0xFE},
  };
  for (const auto& c : encodes) {
    EXPECT_EQ(LinearToALaw(c.Linear), c.ALaw) << c.Linear;
    EXPECT_EQ(LinearToMuLaw(c.Linear), c.MuLaw) << c.Linear;
  }
  struct {
    uint8_t Code;
    int16_t ALaw, MuLaw;
  } const decodes[] = {
      {0xD5, 8, 716}, {0x55, -8, -716}, {0xFF, 848, 0}, {0x80, 5504, 32124}, {0x02, -6016, -30076},
  };
  for (const auto& c : decodes) {
    EXPECT_EQ(ALawToLinear(c.Code), c.ALaw) << int(c.Code);
    EXPECT_EQ(MuLawToLinear(c.Code), c.MuLaw) << int(c.Code);
  }
  for (auto [s, seg] : {std::pair{-5, 0}, {255, 0}, {256, 1}, {4095, 4}, {4096, 5}, {32767, 7}, {32768, 8}})
    EXPECT_EQ(SearchSegment(s), seg) << s;
}

// The A-law encoder of the G.711 reference, in its own 13-bit terms: the
// sample is shifted right by 3 (toward minus infinity), a negative value is
// complemented, and the segment is found among 13-bit ends.
uint8_t ReferenceALaw(int linear) {
  int value = linear >> 3;
  int mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    value = -value - 1;
  }
  static constexpr int kEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int seg = 0;
  while (seg < 8 && value > kEnds[seg]) ++seg;
  if (seg == 8) return static_cast<uint8_t>(0x7F ^ mask);
  const int quant = seg < 2 ? (value >> 1) & 0x0F : (value >> seg) & 0x0F;
  return static_cast<uint8_t>((seg << 4 | quant) ^ mask);
}

TEST(G711Codec, ALawEveryInputAsTheReference) {
  int differing = 0;
  for (int s = -32768; s <= 32767; ++s)
    if (LinearToALaw(static_cast<int16_t>(s)) != ReferenceALaw(s)) ++differing;
  EXPECT_EQ(differing, 0);
  // Negative samples just past a step end, where rounding toward zero gives
  // the neighbouring code.
  for (auto [s, code] : {std::pair{-31751, 0x2A}, {-257, 0x45}, {-4097, 0x05}, {-9, 0x55}, {-1, 0x55}})
    EXPECT_EQ(LinearToALaw(static_cast<int16_t>(s)), code) << s;
}

#ifdef GS_HAVE_SPANDSP
TEST(G711Codec, EveryInputAndCodeAgainstSpandsp) {
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(ALawToLinear(static_cast<uint8_t>(code)), alaw_to_linear(static_cast<uint8_t>(code))) << code;
    EXPECT_EQ(MuLawToLinear(static_cast<uint8_t>(code)), ulaw_to_linear(static_cast<uint8_t>(code))) << code;
  }
  int trapped = 0;
  for (int s = -32768; s <= 32767; ++s) {
    const int16_t sample = static_cast<int16_t>(s);
    // µ-law: the same code, except that we never send the all-zero code.
    const uint8_t peerMu = linear_to_ulaw(s);
    if (peerMu == 0) {
      ++trapped;
      EXPECT_EQ(LinearToMuLaw(sample), 0x02) << s;
    } else {
      ASSERT_EQ(LinearToMuLaw(sample), peerMu) << s;
    }
    // A-law: the same code for every input.
    ASSERT_EQ(LinearToALaw(sample), linear_to_alaw(s)) << s;
  }
  EXPECT_EQ(trapped, 32768 - 31612 + 1);  // -31612 to -32768 fall in the top step

  // The buffer calls agree with spandsp's buffer calls.
  std::vector<int16_t> samples(1000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7919) % 30000);
  for (TG711Law law : {uLaw, aLaw}) {
    g711_state_t* state = g711_init(nullptr, law == aLaw ? G711_ALAW : G711_ULAW);
    std::vector<uint8_t> ours(samples.size()), theirs(samples.size());
    TG711Codec codec;
    codec.FCodec = law;
    int64_t outlen = 0;
    codec.Encode(samples.data(), static_cast<int64_t>(samples.size() * 2), ours.data(), outlen);
    g711_encode(state, theirs.data(), samples.data(), static_cast<int>(samples.size()));
    EXPECT_EQ(ours, theirs) << int(law);
    std::vector<int16_t> back(samples.size()), peerBack(samples.size());
    codec.decode(ours.data(), static_cast<int64_t>(ours.size()), back.data(), outlen);
    g711_decode(state, peerBack.data(), ours.data(), static_cast<int>(ours.size()));
    EXPECT_EQ(back, peerBack) << int(law);
    g711_free(state);
  }
}
#else
TEST(G711Codec, EveryInputAndCodeAgainstSpandsp) {
  if (test::UnderCI()) FAIL() << "spandsp (libspandsp-dev) is not installed";
  GTEST_SKIP() << "spandsp (libspandsp-dev) is not installed";
}
#endif

// A bound on the step between a level and its neighbours in either law:
// one sixteenth of the octave the level lies in, 32 at least.
int StepOf(int16_t level) {
  const int magnitude = std::max(std::abs(static_cast<int>(level)), 256);
  return 1 << (std::bit_width(static_cast<unsigned>(magnitude)) - 4);
}

TEST(G711Codec, DecodesWhatSoxEncodes) {
  GS_REQUIRE_TOOL("sox");
  const std::string sox = test::FindTool("sox");
  test::TempDir dir;
  struct {
    const char* Encoding;
    TG711Law Law;
  } const laws[] = {{"u-law", uLaw}, {"a-law", aLaw}};
  for (const auto& law : laws) {
    const std::string coded = dir / (std::string(law.Encoding) + ".raw");
    const std::string linear = dir / (std::string(law.Encoding) + ".s16");
    std::string output;
    ASSERT_EQ(RunProgram({sox, "-n", "-r", "8000", "-c", "1", "-e", law.Encoding, "-t", "raw", coded, "synth", "0.1",
                          "sine", "1000", "vol", "0.9"},
                         &output),
              0)
        << output;
    ASSERT_EQ(RunProgram({sox, "-t", "raw", "-r", "8000", "-c", "1", "-e", law.Encoding, coded, "-e", "signed", "-b",
                          "16", "-L", "-t", "raw", linear},
                         &output),
              0)
        << output;
    const std::string codes = test::Get(coded);
    const std::string peer = test::Get(linear);
    ASSERT_EQ(codes.size(), 800u) << law.Encoding;
    ASSERT_EQ(peer.size(), 2 * codes.size()) << law.Encoding;

    TG711Codec codec;
    codec.FCodec = law.Law;
    std::vector<int16_t> ours(codes.size());
    int64_t outlen = 0;
    codec.decode(reinterpret_cast<const uint8_t*>(codes.data()), static_cast<int64_t>(codes.size()), ours.data(),
                 outlen);
    ASSERT_EQ(outlen, 1600);
    int16_t peak = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      const int16_t theirs =
          static_cast<int16_t>(static_cast<uint8_t>(peer[2 * i]) | static_cast<uint8_t>(peer[2 * i + 1]) << 8);
      EXPECT_LE(std::abs(ours[i] - theirs), StepOf(theirs)) << law.Encoding << " sample " << i;
      peak = std::max<int16_t>(peak, ours[i]);
    }
    // It is the sine: near 0.9 of full scale.
    EXPECT_GT(peak, 27000) << law.Encoding;
    EXPECT_LT(peak, 31000) << law.Encoding;
  }
}

TEST(G711Codec, BufferCallsAndTheLawOfEachCall) {
  std::vector<int16_t> in(161, 1000);
  std::vector<uint8_t> out(200, 0xEE);
  TG711Codec codec;
  EXPECT_EQ(codec.FCodec, uLaw);
  int64_t outlen = -1;
  codec.Encode(in.data(), 321, out.data(), outlen);
  EXPECT_EQ(outlen, 160);
  EXPECT_EQ(out[159], LinearToMuLaw(1000));
  EXPECT_EQ(out[160], 0xEE);  // the odd byte converts nothing

  codec.FCodec = aLaw;
  codec.Encode(in.data(), 2, out.data(), outlen);
  EXPECT_EQ(outlen, 1);
  EXPECT_EQ(out[0], LinearToALaw(1000));

  std::vector<int16_t> samples(160, 0);
  codec.decode(out.data(), 160, samples.data(), outlen);
  EXPECT_EQ(outlen, 320);
  EXPECT_EQ(samples[0], ALawToLinear(out[0]));
  codec.FCodec = uLaw;
  codec.decode(out.data(), 1, samples.data(), outlen);
  EXPECT_EQ(outlen, 2);
  EXPECT_EQ(samples[0], MuLawToLinear(out[0]));
  codec.decode(out.data(), 0, samples.data(), outlen);
  EXPECT_EQ(outlen, 0);
}

}  // namespace
}  // namespace gs
