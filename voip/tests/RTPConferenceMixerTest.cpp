// The conference mixer: the mix of one cycle over stand-alone parties, the
// parties' decoding, the mixing thread's pacing on a stepped clock, and
// whole cycles inside the test SIP host whose mix goes out over loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include "voip/RTPConferenceMixer.h"
#include "voip/tests/RTPConferenceFixture.h"

namespace gs {
namespace {

struct TParties {
  std::vector<std::unique_ptr<TRTPCallParty>> Owned;
  std::vector<TRTPCallParty*> Parties;
  explicit TParties(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Owned.push_back(std::make_unique<TRTPCallParty>());
      Parties.push_back(Owned.back().get());
    }
  }
};

std::unique_ptr<TRTPPacket> Frame(int16_t value, int32_t samples = kRTPFrameSamples) {
  auto packet = std::make_unique<TRTPPacket>();
  packet->DataSize = samples;
  std::fill_n(packet->Data.begin(), samples, value);
  return packet;
}

// Where a frame starts in the comfort-noise table; -1 when it is no stretch of it.
int32_t NoiseOffset(const TRTPDataArr& frame) {
  const TComfortNoise& noise = ComfortNoise();
  const auto found = std::search(noise.begin(), noise.end(), frame.begin(), frame.end());
  return found == noise.end() ? -1 : static_cast<int32_t>(found - noise.begin());
}

TEST(RTPConferenceMixerTest, ComfortNoiseTable) {
  const TComfortNoise& noise = ComfortNoise();
  double sum = 0, squares = 0;
  for (int16_t v : noise) {
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double mean = sum / kComfortNoiseSize;
  const double deviation = std::sqrt(squares / kComfortNoiseSize - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.6);
  EXPECT_NEAR(deviation, kComfortNoiseDeviation, 0.6);
}

// One cycle over three parties: who hears what.
TEST(RTPConferenceMixerTest, MixTable) {
  struct TCase {
    const char* Name;
    std::vector<int16_t> Values;  // 0: no packet
    std::vector<int32_t> Sizes;
    // Expected first and last sample of each output; kNoise: comfort noise.
    std::vector<std::pair<int32_t, int32_t>> Heard;
  };
  constexpr int32_t kNoise = 99999;
  const TCase cases[] = {
      {"one speaks", {1000, 0, 0}, {160, 0, 0}, {{kNoise, kNoise}, {1000, 1000}, {1000, 1000}}},
      {"nobody speaks", {0, 0, 0}, {0, 0, 0}, {{kNoise, kNoise}, {kNoise, kNoise}, {kNoise, kNoise}}},
      {"two speak", {100, 200, 0}, {160, 160, 0}, {{200, 200}, {100, 100}, {300, 300}}},
      {"80 beside 160", {100, 200, 0}, {80, 160, 0}, {{200, 0}, {100, 0}, {300, 200}}},
      {"clip high", {30000, 30000, 30000}, {160, 160, 160}, {{32767, 32767}, {32767, 32767}, {32767, 32767}}},
      {"clip low", {-30000, -30000, -30000}, {160, 160, 160}, {{-32767, -32767}, {-32767, -32767}, {-32767, -32767}}},
  };
  std::minstd_rand random(7);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TParties parties(3);
    std::vector<std::unique_ptr<TRTPPacket>> owned;
    std::vector<TRTPPacket*> packets;
    for (size_t i = 0; i < 3; ++i) {
      owned.push_back(c.Sizes[i] ? Frame(c.Values[i], c.Sizes[i]) : nullptr);
      packets.push_back(owned.back().get());
    }
    TRTPDataArrays out;
    MergeData(packets, parties.Parties, out, false, random);
    ASSERT_EQ(out.size(), 3u);
    std::set<int32_t> offsets;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      if (c.Heard[i].first == kNoise) {
        const int32_t offset = NoiseOffset(out[i]);
        EXPECT_GE(offset, 0);
        offsets.insert(offset);
      } else {
        EXPECT_EQ(out[i][0], c.Heard[i].first);
        EXPECT_EQ(out[i][kRTPFrameSamples - 1], c.Heard[i].second);
      }
      EXPECT_EQ(parties.Parties[i]->VoiceStat, c.Sizes[i] ? 1 : 0);
      EXPECT_EQ(parties.Parties[i]->SilenceStat, c.Sizes[i] ? 0 : 1);
    }
    if (std::string(c.Name) == "nobody speaks") EXPECT_EQ(offsets.size(), 3u) << "each hears its own stretch";
  }
}

TEST(RTPConferenceMixerTest, VoiceStatistics) {
  TParties parties(3);
  auto speaker = Frame(500);
  std::vector<TRTPPacket*> packets = {speaker.get(), nullptr, nullptr};
  TRTPDataArrays out;
  std::minstd_rand random(1);
  MergeData(packets, parties.Parties, out, true, random);
  EXPECT_EQ(parties.Parties[0]->SingleSpeakStat, 1);
  EXPECT_EQ(parties.Parties[0]->ProperSilenceStat, 0);
  EXPECT_EQ(parties.Parties[1]->ProperSilenceStat, 1);
  EXPECT_EQ(parties.Parties[2]->ProperSilenceStat, 1);
  MergeData(packets, parties.Parties, out, false, random);
  EXPECT_EQ(parties.Parties[0]->SingleSpeakStat, 1) << "counted only with the setting";
  parties.Parties[0]->ClearStatistics();
  EXPECT_EQ(parties.Parties[0]->VoiceStat + parties.Parties[0]->SingleSpeakStat, 0);
}

std::string Datagram(uint8_t payloadType, size_t payloadBytes, uint8_t fill) {
  TRTPHeader header;
  header.Version = 2;
  header.Payload = payloadType;
  header.Sequence = 9;
  header.SSRC = 0x51;
  header.Marker = 1;
  return BuildRTPHeader(header) + std::string(payloadBytes, static_cast<char>(fill));
}

TEST(RTPConferenceMixerTest, DecodePacket) {
  struct TCase {
    uint8_t Type;
    size_t Bytes;
    int32_t Size;    // DataSize after decoding (-1 kept as it was)
    int16_t First;   // first sample
  };
  const TCase cases[] = {
      {0, 160, 160, MuLawToLinear(0x20)},
      {8, 160, 160, ALawToLinear(0x20)},
      {0, 400, kRTPPacketSamples, MuLawToLinear(0x20)},  // at most the packet's store
      {0, 0, 0, 0},
      {18, 20, -1, 0},  // neither law: left undecoded
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Type) * 1000 + static_cast<int>(c.Bytes));
    TRTPCallParty party;
    const std::string datagram = Datagram(c.Type, c.Bytes, 0x20);
    TRTPPacket packet;
    packet.DataSize = -1;
    ASSERT_TRUE(ParseRTPHeaderString(datagram, packet.Info));
    std::lock_guard guard(party.CS);
    party.DecodePacket(reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<int64_t>(datagram.size()),
                       packet);
    EXPECT_EQ(packet.DataSize, c.Size);
    if (c.Size > 0) EXPECT_EQ(packet.Data[0], c.First);
    EXPECT_EQ(party.Header.Payload, c.Type) << "the header is the template of the outgoing stream";
    EXPECT_EQ(party.Header.Marker, 1);
  }
}

// The thread's pacing, on a stepped clock: each cycle takes 3 ms of work,
// the thread sleeps until the step's time; once the clock stalls for 105 ms.
TEST(RTPConferenceMixerTest, ScheduleOnSteppedClock) {
  TMixSchedule schedule;
  int64_t clock = 0;
  std::vector<int64_t> runs, reports;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    const TMixSchedule::TStep step = schedule.Next(clock);
    clock = std::max(clock, step.RunAt);
    runs.push_back(clock);
    if (step.Report) reports.push_back(clock);
    clock += 3;
    if (cycle == 500) clock += 105;
  }
  // No tick runs twice: a late cycle is not made up by a burst.
  std::set<int64_t> ticks;
  for (int64_t run : runs) EXPECT_TRUE(ticks.insert(run / kMixPeriodMs).second) << run;
  // On the grid except the one late cycle after the stall.
  size_t offGrid = 0;
  for (int64_t run : runs) offGrid += run % kMixPeriodMs != 0;
  EXPECT_EQ(offGrid, 1u);
  // No drift: the stall dropped the four ticks it covered entirely, every
  // other period is 20 ms.
  EXPECT_EQ(runs.back(), static_cast<int64_t>(runs.size() - 1 + 4) * kMixPeriodMs);
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0], 4520);  // the first cycle past 4.5 s
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_NEAR(reports[i] - reports[i - 1], 1520, 130) << i;
}

// Three phones on 127.0.0.2-4 join a conference through the relay; the
// conference application's side is played by a socket on 127.0.0.5.
class RTPConferenceMixing : public test::TRTPConferenceHost {};

std::string Tone(uint8_t payloadType, uint16_t seq, uint32_t ssrc, double hz, double amplitude) {
  TRTPHeader header;
  header.Version = 2;
  header.Payload = payloadType;
  header.Sequence = seq;
  header.TimeStamp = seq * 160u;
  header.SSRC = ssrc;
  std::string packet = BuildRTPHeader(header);
  for (int i = 0; i < kRTPFrameSamples; ++i) {
    const double t = (static_cast<double>(seq) * kRTPFrameSamples + i) / 8000.0;
    const auto sample = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * t));
    packet += static_cast<char>(payloadType == 8 ? LinearToALaw(sample) : LinearToMuLaw(sample));
  }
  return packet;
}

// The root mean square of a received packet's samples.
double Level(const std::string& datagram) {
  TRTPDataInfo info;
  if (!ParseRTPHeaderString(datagram, info) || datagram.size() <= static_cast<size_t>(info.PayloadStart)) return -1;
  double squares = 0;
  const size_t count = datagram.size() - info.PayloadStart;
  for (size_t i = info.PayloadStart; i < datagram.size(); ++i) {
    const auto code = static_cast<uint8_t>(datagram[i]);
    const double v = info.Header.Payload == 8 ? ALawToLinear(code) : MuLawToLinear(code);
    squares += v * v;
  }
  return std::sqrt(squares / count);
}

// What one phone received from the mixer.
struct THeard {
  int Received = 0, Gaps = 0, Loud = 0;
  double MeanLevel = 0;
  std::vector<std::vector<double>> Frames;  // the decoded samples of each packet, in order
  // The relative power at a frequency (Goertzel), per sample squared, taken
  // over each packet on its own, through a Hann window, and averaged. One sum
  // over the whole stream would need the tone's phase to run on unbroken, and
  // a frame the mixer takes a tick late (on a busy machine) moves it by 0.8 of
  // a cycle at 440 Hz, cancelling much of the tone. The window keeps the
  // other two tones, 140 Hz away, out of a packet's 50 Hz bins: the own
  // frequency reads about 1e3 where the others read about 8e6.
  double Power(double hz) const {
    const double coefficient = 2 * std::cos(2 * M_PI * hz / 8000.0);
    double sum = 0;
    for (const std::vector<double>& frame : Frames) {
      double s1 = 0, s2 = 0, weights = 0;
      for (size_t k = 0; k < frame.size(); ++k) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (k + 0.5) / frame.size());
        weights += w;
        const double s0 = w * frame[k] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      if (weights > 0) sum += (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (weights * weights);
    }
    return Frames.empty() ? 0 : sum / Frames.size();
  }
};

// Three legs merge into "room" after the application's stream reached each
// phone; then for a second each phone sends a tone of Amplitudes[i] (A-law
// for the first phone, µ-law for the others; 0: one quiet packet only, to
// be learned), Muted[i] muting it first. Reads 45 packets per phone.
std::vector<THeard> Conference(RTPConferenceMixing& Test, const std::vector<double>& Amplitudes,
                               const std::vector<bool>& Muted) {
  test::TEndpoint app("127.0.0.5");
  std::vector<std::unique_ptr<test::TEndpoint>> phones;
  std::vector<uint16_t> toApp, toPhone;
  const std::vector<std::string> calls = {"leg-a", "leg-b", "leg-c"};
  std::vector<THeard> heard(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    phones.push_back(std::make_unique<test::TEndpoint>("127.0.0." + std::to_string(2 + i)));
    uint16_t appPort = 0;
    toApp.push_back(Test.Leg(calls[i], *phones[i], app, appPort));
    toPhone.push_back(appPort);
  }
  const auto payload = [](size_t i) -> uint8_t { return i == 0 ? 8 : 0; };
  // Before the merge: the application's stream reaches each phone relayed,
  // and the phone's first datagram teaches the relay its address.
  for (size_t i = 0; i < calls.size(); ++i) {
    for (uint16_t seq = 500; seq < 503; ++seq) app.SendTo(toPhone[i], Tone(0, seq, 0xA000 + i, 300, 100));
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(phones[i]->Receive().empty()) << calls[i];
    phones[i]->SendTo(toApp[i], Tone(payload(i), 1, 0xB000 + i, 0, 0));
    EXPECT_FALSE(app.Receive().empty());
  }
  for (const std::string& call : calls) Test.Merge(call);
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t seq = 2; seq < 52; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (seq - 2)));
    for (size_t i = 0; i < calls.size(); ++i) {
      if (seq == 3 && Muted[i]) Test.SetMuted(calls[i]);
      if (Amplitudes[i] > 0 || seq == 2)
        phones[i]->SendTo(toApp[i], Tone(payload(i), seq, 0xB000 + i, 300 + 140.0 * i, Amplitudes[i]));
    }
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    THeard& h = heard[i];
    uint16_t lastSeq = 502;
    uint32_t lastStamp = 502 * 160u;
    double levels = 0;
    for (std::string packet = phones[i]->Receive(500); !packet.empty() && h.Received < 45;
         packet = phones[i]->Receive(100)) {
      TRTPDataInfo info;
      if (!ParseRTPHeaderString(packet, info) || info.Header.SSRC != 0xA000u + i) {
        ++h.Gaps;
        continue;
      }
      h.Gaps += info.Header.Sequence != static_cast<uint16_t>(lastSeq + 1) || info.Header.TimeStamp != lastStamp + 160;
      lastSeq = info.Header.Sequence;
      lastStamp = info.Header.TimeStamp;
      ++h.Received;
      std::vector<double>& frame = h.Frames.emplace_back();
      for (size_t k = static_cast<size_t>(info.PayloadStart); k < packet.size(); ++k) {
        const auto code = static_cast<uint8_t>(packet[k]);
        frame.push_back(info.Header.Payload == 8 ? ALawToLinear(code) : MuLawToLinear(code));
      }
      const double level = Level(packet);
      levels += level;
      h.Loud += level > 1000;
    }
    if (h.Received) h.MeanLevel = levels / h.Received;
  }
  return heard;
}

// One phone talks (A-law), two listen (µ-law); each phone hears the mix
// as the continuation of the stream the application sent it before the
// merge: same SSRC, sequence and timestamp without a gap.
TEST_F(RTPConferenceMixing, OneSpeakerThroughTheRelay) {
  const std::vector<THeard> heard = Conference(*this, {8000, 0, 0}, {false, false, false});
  for (size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard[i].Gaps, 0);
    EXPECT_EQ(heard[i].Received, 45);
    if (i == 0)
      EXPECT_EQ(heard[i].Loud, 0) << "the speaker hears comfort noise";
    else
      EXPECT_GE(heard[i].Loud, 30) << "the listeners hear the speaker";
  }
}

// All three talk, each at its own frequency: each hears the other two and
// not itself.
TEST_F(RTPConferenceMixing, EachHearsTheOthersFrequencies) {
  const std::vector<THeard> heard = Conference(*this, {6000, 6000, 6000}, {false, false, false});
  for (size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(i);
    for (size_t other = 0; other < heard.size(); ++other) {
      const double power = heard[i].Power(300 + 140.0 * other);
      if (other == i)
        EXPECT_LT(power, 1e5) << "its own voice";
      else
        EXPECT_GT(power, 1e6) << other;
    }
  }
}

// A muted phone talks loudly, another softly: nobody hears the muted one,
// which hears the other.
TEST_F(RTPConferenceMixing, MutedPartyIsInNoMix) {
  const std::vector<THeard> heard = Conference(*this, {12000, 2500, 0}, {true, false, false});
  EXPECT_GE(heard[0].Loud, 30) << "the muted phone hears the other";
  EXPECT_EQ(heard[1].Loud, 0) << "the soft speaker hears only noise";
  EXPECT_GT(heard[2].MeanLevel, 1000);
  EXPECT_LT(heard[2].MeanLevel, 4000) << "the listener hears the soft speaker alone";
}

}  // namespace
}  // namespace gs
