// The conference party's jitter buffer: where each datagram goes (ring,
// late, side store, compression), the store's runs, the wrap of sequence
// numbers, framing of packets of other lengths, the voice/silence
// hysteresis, the automatic gain, logging levels, and a recorded stream
// replayed with loss, reordering and bursts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"
#include "voip/JitterBufferUnit.h"
#include "voip/RTPConference.h"
#include "voip/RTLoggerUnit.h"
#include "voip/VoIPSettings.h"

namespace gs::test {
extern const char* const kTestDataDir;
}

namespace gs {
namespace {

// A party whose log identity is fixed, for exact log lines.
class TNamedParty : public TRTPCallParty {
public:
  uint64_t JitterLogIdentity() const override { return 0xABC; }
};

// A faulty party claiming more samples than a packet holds.
class TOverstatingParty : public TRTPCallParty {
public:
  void DecodePacket(const uint8_t* Datagram, int64_t Len, TRTPPacket& Packet) override {
    TRTPCallParty::DecodePacket(Datagram, Len, Packet);
    Packet.DataSize = 100000;
  }
};

std::string Datagram(uint16_t Seq, const std::vector<uint8_t>& Payload, uint8_t PayloadType = 0) {
  TRTPHeader header;
  header.Version = 2;
  header.Payload = PayloadType;
  header.Sequence = Seq;
  header.TimeStamp = Seq * 160u;
  header.SSRC = 0x1234;
  std::string out = BuildRTPHeader(header);
  out.append(Payload.begin(), Payload.end());
  return out;
}

// µ-law payload of N samples all carrying the linear value nearest Level.
std::vector<uint8_t> Level(int16_t Value, size_t N = 160) { return std::vector<uint8_t>(N, LinearToMuLaw(Value)); }
// Voice: a loud square wave; silence: zero.
std::vector<uint8_t> Voice(size_t N = 160) {
  std::vector<uint8_t> out(N);
  for (size_t i = 0; i < N; ++i) out[i] = LinearToMuLaw((i / 4) % 2 ? 8000 : -8000);
  return out;
}
std::vector<uint8_t> Silence(size_t N = 160) { return Level(0, N); }

class JitterBufferTest : public ::testing::Test {
protected:
  void SetUp() override { Publish(false, true, 0); }
  void TearDown() override { PublishVoIPSettings(MailServer()); }

  static void Publish(bool DisableSilence, bool DisableGain, uint8_t LogLevel) {
    TVoIPSettings unrecorded;
    unrecorded.DisableSilenceDetection = DisableSilence;
    unrecorded.DisableAutoAmplification = DisableGain;
    unrecorded.SIPLogLevel = LogLevel;
    PublishVoIPSettings(MailServer(), unrecorded);
  }

  void Put(TJitterBuffer& Buffer, uint16_t Seq, const std::vector<uint8_t>& Payload, uint8_t PayloadType = 0) {
    const std::string d = Datagram(Seq, Payload, PayloadType);
    Buffer.Put(reinterpret_cast<const uint8_t*>(d.data()), static_cast<int64_t>(d.size()));
  }
  // Payload whose samples are all the value decoded from code Seq % 100 + 1:
  // frames name the packet they came from.
  static std::vector<uint8_t> Marked(uint16_t Seq, size_t N = 160) {
    return std::vector<uint8_t>(N, static_cast<uint8_t>(Seq % 100 + 1));
  }
  static int16_t MarkOf(uint16_t Seq) { return MuLawToLinear(static_cast<uint8_t>(Seq % 100 + 1)); }

  static std::vector<int> RingSequences(const TJitterBuffer& Buffer) {
    std::vector<int> out;
    for (uint32_t i = 0; i < Buffer.FPackets->GetCount(); ++i) {
      const TRTPPacket* p = Buffer.FPackets->GetIth(i);
      out.push_back(p ? p->Info.Header.Sequence : -1);
    }
    return out;
  }

  // The conference party the buffers decode through.
  TRTPCallParty FParty;
};

// ---- where each datagram goes ------------------------------------------------------

struct TPlacementCase {
  const char* Name;
  std::vector<uint16_t> Sequences;  // put in this order
  uint32_t Late, Dropped, Added;
  uint32_t StoreAdded, StoreDropped;
  bool StoreFuture;  // when the store holds packets
  uint16_t StoreCount;
  std::vector<int> Ring;  // sequence per offset, -1 for a gap
  bool KeepMin;
};

TEST_F(JitterBufferTest, EachPacketGoesToTheRingTheStoreOrIsCounted) {
  std::vector<uint16_t> future25 = {100};
  for (uint16_t s = 200; s < 225; ++s) future25.push_back(s);
  const TPlacementCase cases[] = {
      {"first four fill offsets 0-3", {100, 101, 102, 103}, 0, 0, 4, 0, 0, true, 0, {100, 101, 102, 103}, true},
      {"gap kept inside the window", {100, 102}, 0, 0, 2, 0, 0, true, 0, {100, -1, 102}, true},
      {"99 is late", {100, 101, 102, 103, 99}, 1, 0, 4, 0, 0, true, 0, {100, 101, 102, 103}, true},
      {"123 is the last offset", {100, 101, 102, 103, 123}, 0, 0, 5, 0, 0, true, 0,
       {100, 101, 102, 103, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 123}, true},
      // Compress finds no gap and drops the four; 124 opens the ring again.
      {"124 compresses", {100, 101, 102, 103, 124}, 0, 4, 5, 0, 0, true, 0, {124}, true},
      {"135 still compresses", {100, 101, 102, 103, 135}, 0, 4, 5, 0, 0, true, 0, {135}, true},
      {"136 is stored as future", {100, 101, 102, 103, 136}, 0, 0, 4, 1, 0, true, 1, {100, 101, 102, 103}, false},
      {"50 below minimum 100 is late", {100, 50}, 1, 0, 1, 0, 0, true, 0, {100}, true},
      {"808 below minimum 1000 is late", {1000, 809}, 1, 0, 1, 0, 0, true, 0, {1000}, true},
      {"700 below minimum 1000 is stored as past", {1000, 700}, 0, 0, 1, 1, 0, false, 1, {1000}, false},
      {"a duplicate replaces", {100, 101, 101}, 0, 0, 3, 0, 0, true, 0, {100, 101}, true},
      // While the store holds packets every new one goes there; one of the
      // other kind empties it first.
      {"in-window packet joins a busy store", {1000, 2000, 1001}, 0, 0, 1, 2, 0, true, 2, {1000}, false},
      {"past packet drops stored future ones", {1000, 2000, 2001, 700}, 0, 0, 1, 3, 2, false, 1, {1000}, false},
      {"25th of one kind drops the oldest", future25, 0, 0, 1, 25, 1, true, 24, {100}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TJitterBuffer buffer(&FParty);
    for (uint16_t s : c.Sequences) Put(buffer, s, Voice());
    EXPECT_EQ(buffer.Received, c.Sequences.size());
    EXPECT_EQ(buffer.Late, c.Late);
    EXPECT_EQ(buffer.Dropped, c.Dropped);
    EXPECT_EQ(buffer.Added, c.Added);
    EXPECT_EQ(buffer.Storage->Added, c.StoreAdded);
    EXPECT_EQ(buffer.Storage->Dropped, c.StoreDropped);
    EXPECT_EQ(buffer.Storage->Count, c.StoreCount);
    if (c.StoreCount) {
      EXPECT_EQ(buffer.Storage->FuturePackets, c.StoreFuture);
    }
    EXPECT_EQ(RingSequences(buffer), c.Ring);
    EXPECT_EQ(buffer.KeepMin, c.KeepMin);
  }
}

TEST_F(JitterBufferTest, PlaybackWaitsForFourPacketsThenPlaysOnePerCall) {
  TJitterBuffer buffer(&FParty);
  for (uint16_t s = 100; s < 103; ++s) {
    Put(buffer, s, Marked(s));
    EXPECT_EQ(buffer.Get(), nullptr) << "with " << (s - 99) << " packets";
  }
  Put(buffer, 103, Marked(103));
  for (uint16_t s = 100; s < 104; ++s) {
    auto frame = buffer.Get();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->DataSize, kRTPFrameSamples);
    EXPECT_EQ(frame->Data[0], MarkOf(s));
    EXPECT_EQ(frame->Data[159], MarkOf(s));
  }
  // The last packet taken set the gate again: a single new packet waits.
  EXPECT_TRUE(buffer.KeepMin);
  Put(buffer, 104, Marked(104));
  EXPECT_EQ(buffer.Get(), nullptr);
  EXPECT_EQ(buffer.Sent, 8u);
}

TEST_F(JitterBufferTest, DrainedRingLoadsTheStoredRunInOrder) {
  TJitterBuffer buffer(&FParty);
  for (uint16_t s = 100; s < 104; ++s) Put(buffer, s, Marked(s));
  const std::vector<uint16_t> stored = {905, 900, 910, 903, 901, 909, 902, 904, 908, 906, 907};
  for (uint16_t s : stored) Put(buffer, s, Marked(s));
  // A stray past the run's span is stored too and freed at the load.
  Put(buffer, 950, Marked(950));
  EXPECT_EQ(buffer.Storage->Count, 12);
  for (uint16_t s = 100; s < 103; ++s) ASSERT_NE(buffer.Get(), nullptr);
  EXPECT_EQ(buffer.BufferEmpty, 0u);
  auto last = buffer.Get();  // takes 103; the ring runs dry and reloads
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Data[0], MarkOf(103));
  EXPECT_EQ(buffer.BufferEmpty, 1u);
  std::vector<int> expected(11);
  std::iota(expected.begin(), expected.end(), 900);
  EXPECT_EQ(RingSequences(buffer), expected);
  EXPECT_EQ(buffer.FPackets->GetMinSequence(), 900);
  EXPECT_TRUE(buffer.Storage->IsEmpty());
  for (uint16_t s = 900; s <= 910; ++s) {
    auto frame = buffer.Get();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->Data[0], MarkOf(s));
  }
}

TEST_F(JitterBufferTest, StoreKeepsTheLargestRunEarliestOnTies) {
  TJitterBuffer buffer(&FParty);
  Put(buffer, 100, Marked(100));
  // Runs 1000-1002 (3), 2000-2002 (3), 3000-3003 (4): the last wins.
  for (uint16_t s : {2000, 1000, 3000, 2001, 1001, 3001, 2002, 1002, 3002, 3003}) Put(buffer, s, Marked(s));
  ASSERT_NE(buffer.Get(), nullptr);  // 100 (the gate was cleared by the store)
  EXPECT_EQ(RingSequences(buffer), (std::vector<int>{3000, 3001, 3002, 3003}));

  TJitterBuffer tie(&FParty);
  Put(tie, 100, Marked(100));
  for (uint16_t s : {2000, 1000, 2001, 1001}) Put(tie, s, Marked(s));
  ASSERT_NE(tie.Get(), nullptr);
  EXPECT_EQ(RingSequences(tie), (std::vector<int>{1000, 1001}));
}

// Across 65535 -> 0 the stream stays in the ring: nothing late, nothing
// stored, every packet played once in order.
TEST_F(JitterBufferTest, SequenceWrapIsSeamless) {
  TJitterBuffer buffer(&FParty);
  std::vector<uint16_t> played;
  uint16_t seq = 65530;
  for (int i = 0; i < 4; ++i, ++seq) Put(buffer, seq, Marked(seq));
  for (int i = 0; i < 16; ++i) {
    // One packet reordered across the wrap.
    if (seq == 65535) {
      Put(buffer, 0, Marked(0));
      Put(buffer, 65535, Marked(65535));
      seq = 1;
    } else {
      Put(buffer, seq, Marked(seq));
      ++seq;
    }
    auto frame = buffer.Get();
    ASSERT_NE(frame, nullptr);
    played.push_back(static_cast<uint16_t>(frame->Data[0]));
  }
  EXPECT_EQ(buffer.Late, 0u);
  EXPECT_EQ(buffer.Dropped, 0u);
  EXPECT_EQ(buffer.Storage->Added, 0u);
  std::vector<uint16_t> expected;
  for (uint16_t s = 65530; expected.size() < played.size(); ++s) expected.push_back(static_cast<uint16_t>(MarkOf(s)));
  EXPECT_EQ(played, expected);

  // A packet from before the wrap is late after it; one far behind is past.
  Put(buffer, 65500, Marked(0));
  EXPECT_EQ(buffer.Late, 1u);
  Put(buffer, 60000, Marked(0));
  EXPECT_EQ(buffer.Storage->Count, 1);
  EXPECT_FALSE(buffer.Storage->FuturePackets);
}

// ---- framing ---------------------------------------------------------------------------

TEST_F(JitterBufferTest, FramesAreCutFromPacketsOfAnyLength) {
  // 240-sample packets with a ramp: three frames take two packets.
  {
    TJitterBuffer buffer(&FParty);
    for (uint16_t s = 1; s <= 4; ++s) {
      std::vector<uint8_t> payload(240);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(s * 16 + i / 60);
      Put(buffer, s, payload);
    }
    EXPECT_EQ(buffer.PacketSize, 240);
    auto code = [](int packet, int sample) { return MuLawToLinear(static_cast<uint8_t>(packet * 16 + sample / 60)); };
    auto f1 = buffer.Get(), f2 = buffer.Get(), f3 = buffer.Get();
    ASSERT_TRUE(f1 && f2 && f3);
    for (int i = 0; i < 160; ++i) {
      EXPECT_EQ(f1->Data[i], code(1, i)) << i;
      EXPECT_EQ(f2->Data[i], i < 80 ? code(1, 160 + i) : code(2, i - 80)) << i;
      EXPECT_EQ(f3->Data[i], code(2, 80 + i)) << i;
    }
    EXPECT_EQ(RingSequences(buffer), (std::vector<int>{3, 4}));
    EXPECT_EQ(buffer.Position, 0);
  }
  // 80-sample packets: two to a frame; a lost one leaves its half at zero.
  {
    TJitterBuffer buffer(&FParty);
    for (uint16_t s : {1, 2, 4, 5, 6, 7, 8}) Put(buffer, s, Marked(s, 80));
    auto f1 = buffer.Get(), f2 = buffer.Get(), f3 = buffer.Get();
    ASSERT_TRUE(f1 && f2 && f3);
    EXPECT_EQ(f1->Data[0], MarkOf(1));
    EXPECT_EQ(f1->Data[80], MarkOf(2));
    for (int i = 0; i < 80; ++i) ASSERT_EQ(f2->Data[i], 0) << i;
    EXPECT_EQ(f2->Data[80], MarkOf(4));
    EXPECT_EQ(f3->Data[0], MarkOf(5));
    EXPECT_EQ(f3->Data[159], MarkOf(6));
  }
}

// A header-only packet cannot set the frame size to 0 (Get would never fill
// a frame); a party claiming more samples than a packet holds is held to
// the packet.
TEST_F(JitterBufferTest, PacketsWithoutSamplesOrTooManyAreHeldOff) {
  TJitterBuffer buffer(&FParty);
  for (uint16_t s = 1; s <= 4; ++s) Put(buffer, s, Marked(s));
  Put(buffer, 5, {}, 0);
  Put(buffer, 6, {}, 8);
  EXPECT_EQ(buffer.Empty, 2u);
  EXPECT_EQ(buffer.PacketSize, 160);
  EXPECT_EQ(buffer.Added, 4u);
  for (uint16_t s = 1; s <= 4; ++s) ASSERT_NE(buffer.Get(), nullptr);
  EXPECT_EQ(buffer.Get(), nullptr);

  TOverstatingParty overstating;
  TJitterBuffer big(&overstating);
  for (uint16_t s = 1; s <= 4; ++s) Put(big, s, Marked(s));
  EXPECT_EQ(big.PacketSize, kRTPPacketSamples);
  auto f = big.Get();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Data[0], MarkOf(1));
}

TEST_F(JitterBufferTest, OtherDatagramsAreCounted) {
  TJitterBuffer buffer(&FParty);
  const uint8_t shortOne[5] = {0x80, 0, 0, 1, 0};
  buffer.Put(shortOne, sizeof shortOne);
  std::string v0 = Datagram(1, Voice());
  v0[0] = 0;  // version 0
  buffer.Put(reinterpret_cast<const uint8_t*>(v0.data()), static_cast<int64_t>(v0.size()));
  Put(buffer, 2, Voice(), 18);
  Put(buffer, 3, Voice(), 101);
  EXPECT_EQ(buffer.Received, 4u);
  EXPECT_EQ(buffer.Dummy, 2u);
  EXPECT_EQ(buffer.Unsupported, 2u);
  EXPECT_TRUE(buffer.FPackets->Empty());
}

// ---- silence -----------------------------------------------------------------------------

// With three packets queued behind the head, a change of state needs the
// silent packets queued plus the silent frames already played to reach 4.
TEST_F(JitterBufferTest, SilenceNeedsFourSupportingPacketsAndFrames) {
  Publish(false, true, 0);
  TJitterBuffer buffer(&FParty);
  // One packet is put after each Get, so three wait behind the head.
  const std::string kinds = "VVVVSSSSSSSSVVVVVVVV";
  uint16_t next = 0;
  auto putNext = [&] {
    if (next < kinds.size()) Put(buffer, next, kinds[next] == 'V' ? Voice() : Silence());
    ++next;
  };
  for (int i = 0; i < 4; ++i) putNext();
  std::string heard;
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto frame = buffer.Get();
    heard += !frame ? '-' : frame->SilenceState == ssVoice ? 'v' : '?';
    putNext();
  }
  // The first silent frame plays as voice (3 silent packets queued + 0
  // silent frames before); the second has 3 queued + 1 before and is
  // suppressed. Back to voice the same way: the first voice frame has 3
  // queued + 0 before and stays suppressed, the second switches.
  EXPECT_EQ(heard, "vvvvv--------vvvvvvv");
  EXPECT_EQ(buffer.LastSilenceState, ssVoice);
}

// ---- gain --------------------------------------------------------------------------------

TEST_F(JitterBufferTest, SuggestedGainIsBoundedAndClippingHalvesTheExcess) {
  TJitterBuffer buffer(&FParty);
  TJitterIntensityAnalyzer analyzer(&buffer);
  struct {
    double Level;
    bool Needed;
    double Gain;
  } const cases[] = {{5797, false, 1.0}, {2000, true, 5797.0 / 2000}, {500, true, 4.0},
                     {20000, true, 0.4}, {6000, false, 1.0},          {0, false, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Level);
    analyzer.SuggestAmplification(c.Level);
    EXPECT_EQ(analyzer.AmplificationNeeded, c.Needed);
    EXPECT_DOUBLE_EQ(analyzer.GetAmplification(), c.Gain);
  }
  EXPECT_NEAR(5797.0 / 2000, 2.90, 0.005);

  analyzer.Amplification = 3.0;
  analyzer.AmplificationNeeded = true;
  TRTPPacket frame;
  frame.DataSize = kRTPFrameSamples;
  for (int i = 0; i < 4; ++i) frame.Data[i] = i % 2 ? -20000 : 20000;
  frame.Data[4] = 1001;
  analyzer.AmplifyIfNeeded(frame);
  EXPECT_EQ(frame.Data[0], 32767);
  EXPECT_EQ(frame.Data[1], -32767);
  EXPECT_DOUBLE_EQ(analyzer.Amplification, 2.0);
  EXPECT_EQ(analyzer.OverDrivenCount, 0);
  EXPECT_EQ(frame.Data[4], 2002);  // the next sample takes the new gain
}

// Frames scaled sample by sample as the rule reads: rounded half to even,
// held within +/-32767, every fourth overdriven sample halving the excess
// gain. Frames that stay in range and frames that leave it late (after
// samples already scaled) come out the same.
TEST_F(JitterBufferTest, GainScalesEveryFrameAsTheSampleRuleDoes) {
  TJitterBuffer buffer(&FParty);
  auto expected = [](TRTPPacket frame, double& gain) {
    int overdriven = 0;
    for (int32_t i = 0; i < kRTPFrameSamples; ++i) {
      const double v = std::nearbyint(frame.Data[i] * gain);
      frame.Data[i] = static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0));
      if (v > 32767 || v < -32767) ++overdriven;
      if (overdriven >= 4) {
        gain = (gain + 1) / 2;
        overdriven = 0;
      }
    }
    return frame;
  };
  std::mt19937 random(11);
  for (double gain : {0.4, 1.1, 2.5, 2.9, 4.0}) {
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(testing::Message() << "gain " << gain << " kind " << kind);
      TRTPPacket frame;
      frame.DataSize = kRTPFrameSamples;
      // Odd samples: products ending in .5 at gains 2.5 and 1.1 x 10.
      for (int32_t i = 0; i < kRTPFrameSamples; ++i)
        frame.Data[i] = static_cast<int16_t>(static_cast<int32_t>(random() % 4001) - 2000) | 1;
      if (kind == 1) frame.Data[kRTPFrameSamples - 1] = 32000;  // out of range on the last sample only
      if (kind == 2)
        for (int32_t i = 100; i < 110; ++i) frame.Data[i] = i % 2 ? -30000 : 30000;
      if (kind == 3) frame.Data[7] = -32768;
      TJitterIntensityAnalyzer analyzer(&buffer);
      analyzer.Amplification = gain;
      analyzer.AmplificationNeeded = true;
      double expectedGain = gain;
      const TRTPPacket want = expected(frame, expectedGain);
      analyzer.AmplifyIfNeeded(frame);
      EXPECT_EQ(frame.Data, want.Data);
      EXPECT_DOUBLE_EQ(analyzer.Amplification, expectedGain);
    }
  }
  // Halves go to the even neighbour, either sign.
  TJitterIntensityAnalyzer analyzer(&buffer);
  analyzer.Amplification = 2.5;
  analyzer.AmplificationNeeded = true;
  TRTPPacket frame;
  frame.DataSize = kRTPFrameSamples;
  const int16_t in[] = {1, 3, -1, -3, 5, 0};
  const int16_t out[] = {2, 8, -2, -8, 12, 0};
  std::copy(std::begin(in), std::end(in), frame.Data.begin());
  analyzer.AmplifyIfNeeded(frame);
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(frame.Data[i], out[i]) << in[i];
}

// 300 voice packets measure the speaker: the gain brings the fifth loudest
// to the target level, and frames come out amplified.
TEST_F(JitterBufferTest, ThreeHundredVoicePacketsSetTheGain) {
  Publish(false, false, 0);
  TJitterBuffer buffer(&FParty);
  ASSERT_NE(buffer.IntensityAnalyzer, nullptr);
  uint16_t seq = 0;
  for (; seq < 299; ++seq) {
    Put(buffer, seq, Voice());
    buffer.Get();
  }
  EXPECT_FALSE(buffer.IntensityAnalyzer->AmplificationNeeded);
  std::vector<uint8_t> quiet(160);
  for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = LinearToMuLaw((i / 4) % 2 ? 2000 : -2000);
  // Five quieter packets do not move the fifth largest energy.
  Put(buffer, seq++, quiet);
  const double energy = [&] {
    TRTPPacket p;
    p.DataSize = 160;
    for (int i = 0; i < 160; ++i) p.Data[i] = MuLawToLinear(Voice()[i]);
    p.DetectSilence(1);
    return p.Energy;
  }();
  ASSERT_TRUE(buffer.IntensityAnalyzer->AmplificationNeeded);
  EXPECT_NEAR(buffer.IntensityAnalyzer->Amplification, 5797 / std::sqrt(energy), 1e-9);
  EXPECT_EQ(buffer.IntensityAnalyzer->ProcessedPacketCount, 0);
  EXPECT_FALSE(buffer.IntensityAnalyzer->Initial);
}

// ---- logging -------------------------------------------------------------------------------

class JitterLogTest : public JitterBufferTest {
protected:
  void SetUp() override {
    JitterBufferTest::SetUp();
    FSettings->LogTexts[lxLogPath] = FLogs.Path() + "/";
    FRecord.FileName = "rt.log";
    FRecord.Init = true;
  }
  // One buffer's life at the level: a late packet, then the buffer goes.
  std::string Run(uint8_t LogLevel) {
    Publish(false, true, LogLevel);
    {
      auto logger = std::make_unique<TRTLogger>(&FRecord);
      SetRTLogger(logger.get());
      {
        TNamedParty party;
        TJitterBuffer buffer(&party);
        for (uint16_t s = 100; s < 104; ++s) Put(buffer, s, Voice());
        Put(buffer, 99, Voice());
        Put(buffer, 124, Voice());
      }
      SetRTLogger(nullptr);
    }
    std::string text = test::Get(FLogs / "rt.log");
    std::remove((FLogs / "rt.log").c_str());
    return text;
  }

  test::TempDir FLogs;
  test::TScopedSettings FSettings;
  TDebugStruct FRecord;
};

TEST_F(JitterLogTest, PacketLinesAtFourOnlyFinalStatisticsFromAnyLevel) {
  const std::string four = Run(4);
  EXPECT_NE(four.find(" RTP <<< Party: 0ABC Too late packet sequence: 99\r\n"), std::string::npos) << four;
  EXPECT_NE(four.find("Dropping packets because of new packet sequence: 124  status:(100,101,102,103,N,"),
            std::string::npos)
      << four;
  EXPECT_NE(four.find("Compressed packets in buffer: 4 to 0"), std::string::npos) << four;
  const std::string stats =
      "RTP <<< Final statistics:\r\n"
      " Received packets:      6\r\n"
      " ------------------------------\r\n"
      " Dummy version:         0\r\n"
      " Unsupported codec:     0\r\n"
      " Late packets:          1\r\n"
      " Dropped (buffer):      4\r\n"
      " Dropped (storage):     0\r\n"
      " Added (buffer):        5\r\n"
      " Added (storage):       0\r\n"
      " Buffer empty:          1\r\n"
      " ------------------------------\r\n"
      " Sent packets:          0\r\n";
  EXPECT_NE(four.find(stats), std::string::npos) << four;

  const std::string five = Run(5);
  EXPECT_EQ(five.find("Too late"), std::string::npos) << five;
  EXPECT_EQ(five.find("Compressed"), std::string::npos) << five;
  EXPECT_NE(five.find(stats), std::string::npos) << five;

  EXPECT_EQ(Run(0), "");
}

// ---- a recorded stream through a bad network -------------------------------------------

// Tone bursts with silences (made with sox, µ-law, 8000 Hz), played three
// times from sequence 65300 so the run crosses the wrap. Each packet's first
// two bytes carry its index, so every output frame names its packet. The
// network loses 5 %, swaps 10 % with the next packet and holds bursts of up
// to three cycles' packets back, delivering them at once.
TEST_F(JitterBufferTest, StreamWithLossReorderAndBurstsPlaysEachReceivedPacketOnce) {
  Publish(true, true, 0);
  const std::string ul = test::Get(std::string(test::kTestDataDir) + "/jitter/tone-bursts-silences.ul");
  ASSERT_GE(ul.size(), 160u * 100);
  const size_t perPass = ul.size() / 160;
  const size_t total = perPass * 3;
  auto code = [](size_t v) {  // a µ-law code that decodes to a unique value
    const uint8_t c = static_cast<uint8_t>(v % 126 + 1);
    return c;
  };
  std::vector<std::string> packets;
  for (size_t i = 0; i < total; ++i) {
    std::vector<uint8_t> payload(ul.begin() + (i % perPass) * 160, ul.begin() + (i % perPass + 1) * 160);
    payload[0] = code(i / 126);
    payload[1] = code(i);
    packets.push_back(Datagram(static_cast<uint16_t>(65300 + i), payload));
  }
  auto indexOf = [&](const TRTPPacket& f) {
    const size_t hi = LinearToMuLaw(f.Data[0]) - 1, lo = LinearToMuLaw(f.Data[1]) - 1;
    return hi * 126 + lo;
  };

  std::mt19937 rng(158);
  std::uniform_real_distribution<double> chance(0, 1);
  std::vector<size_t> order;  // what the network delivers, by cycle
  std::vector<std::vector<size_t>> cycles(total + 8);
  std::set<size_t> lost;
  for (size_t i = 0; i < total; ++i) {
    if (chance(rng) < 0.05) {
      lost.insert(i);
      continue;
    }
    cycles[i].push_back(i);
  }
  for (size_t i = 0; i + 1 < total; ++i)
    if (chance(rng) < 0.10 && cycles[i].size() == 1 && cycles[i + 1].size() == 1) std::swap(cycles[i], cycles[i + 1]);
  for (size_t i = 10; i + 3 < total; i += 40) {  // a burst: three cycles arrive together
    for (size_t k = 0; k < 2; ++k) {
      auto& from = cycles[i + k];
      cycles[i + 2].insert(cycles[i + 2].begin(), from.begin(), from.end());
      from.clear();
    }
  }

  TJitterBuffer buffer(&FParty);
  std::vector<size_t> heard;
  for (auto& cycle : cycles) {
    for (size_t i : cycle) buffer.Put(reinterpret_cast<const uint8_t*>(packets[i].data()), packets[i].size());
    // A lost packet's cycle gives no frame (its whole share is missing).
    if (auto frame = buffer.Get()) heard.push_back(indexOf(*frame));
  }
  while (!buffer.FPackets->Empty()) {
    if (auto frame = buffer.Get()) heard.push_back(indexOf(*frame));
  }
  // Nothing late or dropped at this depth: every received packet once, in
  // sending order.
  EXPECT_EQ(buffer.Late, 0u);
  EXPECT_EQ(buffer.Dropped, 0u);
  std::vector<size_t> expected;
  for (size_t i = 0; i < total; ++i)
    if (!lost.count(i)) expected.push_back(i);
  EXPECT_EQ(heard, expected);
  EXPECT_EQ(buffer.Received, total - lost.size());
  EXPECT_EQ(buffer.Added + buffer.Late + buffer.Dropped + buffer.Storage->Added, buffer.Received);
  // The bursts ran the ring dry, and playback waited for four again.
  EXPECT_GE(buffer.BufferEmpty, total / 40);
}

}  // namespace
}  // namespace gs
