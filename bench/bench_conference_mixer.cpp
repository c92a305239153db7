// One conference mixing cycle for 10, 50 and 100 parties beside a plain
// loop doing the same work with spandsp's G.711, in one run. Every party
// speaks (a different tone each, µ-law and A-law alternating), so every
// frame is summed and every party's own signal taken out again. A cycle
// on each side: each party's datagram of the cycle arrives (ours: into
// the party's jitter buffer, which decodes it; the peer: its payload
// decoded by spandsp into the party's frame), the sum over all frames,
// each party's frame as the sum minus its own clipped to +/-32767, encoded
// in its law and put behind its next RTP header, ready to send (nothing is
// sent). The jitter buffer also runs its silence detection and gain on
// every frame, which the peer's loop has no counterpart of: a second row of
// ours runs with both switched off (the settings a server may set), and a
// floor row runs the peer's loop with the same work added in plain code
// (each frame's energy and zero crossings classified, its samples scaled,
// rounded and held in range). Goal: ours with default settings within 1.2
// of the floor. Measured pinned, CPU medians of three runs on a busy
// machine (ours default / floor, us): 10 parties 21.5 / 22.0, 50 107 /
// 130, 100 204 / 262; per run 0.72 to 1.42 (10 parties), 0.78 to 1.02
// (50), 0.78 to 0.94 (100). Before: 1.48 to 1.77 of the plain peer, the
// gain's per-sample rounding call and branches and the energy and
// crossing loops taking 40 % of ours. The real-time budget of a 20 ms
// cycle is 1 ms of CPU for 50 parties and 2 ms for 100: run pinned to
// one core (taskset -c 2) and read the CPU medians of the five
// repetitions.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "db/StructureUnit.h"
#include "voip/G711Codec.h"
#include "voip/RTPConferenceMixer.h"
#include "voip/RTPUnit.h"
#include "voip/VoIPSettings.h"

namespace {

constexpr int kFrame = gs::kRTPFrameSamples;
constexpr int kRing = 50;  // one second of distinct frames per party

// The datagrams party i sends, kRing of them in turn; sequence and
// timestamp are written into the one used each cycle.
struct TSource {
  uint8_t Payload = 0;
  std::vector<std::string> Datagrams;
};

std::vector<TSource> MakeSources(int n) {
  std::vector<TSource> sources(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    TSource& source = sources[static_cast<size_t>(i)];
    source.Payload = i % 2 ? 8 : 0;
    const double hz = 200 + 37.0 * i;
    for (int k = 0; k < kRing; ++k) {
      gs::TRTPHeader header;
      header.Version = 2;
      header.Payload = source.Payload;
      header.SSRC = 0x1000u + static_cast<uint32_t>(i);
      std::string datagram = gs::BuildRTPHeader(header);
      for (int s = 0; s < kFrame; ++s) {
        const auto sample = static_cast<int16_t>(3000 * std::sin(2 * M_PI * hz * (k * kFrame + s) / 8000.0));
        datagram += static_cast<char>(source.Payload == 8 ? gs::LinearToALaw(sample) : gs::LinearToMuLaw(sample));
      }
      source.Datagrams.push_back(std::move(datagram));
    }
  }
  return sources;
}

// The cycle's datagram of a source, numbered Cycle.
const std::string& Stamp(TSource& source, uint32_t cycle) {
  std::string& datagram = source.Datagrams[cycle % kRing];
  const uint16_t seq = static_cast<uint16_t>(cycle);
  const uint32_t stamp = cycle * static_cast<uint32_t>(kFrame);
  datagram[2] = static_cast<char>(seq >> 8);
  datagram[3] = static_cast<char>(seq);
  for (int b = 0; b < 4; ++b) datagram[4 + b] = static_cast<char>(stamp >> (24 - 8 * b));
  return datagram;
}

// The next packet of a party's outgoing stream: its header and the frame.
void Prepare(std::string& packet, gs::TRTPHeader& header, const uint8_t* frame, int64_t length) {
  ++header.Sequence;
  header.TimeStamp += kFrame;
  packet = gs::BuildRTPHeader(header);
  packet.append(reinterpret_cast<const char*>(frame), static_cast<size_t>(length));
}

// ---- ours ----------------------------------------------------------------------

struct TOurs {
  std::vector<std::unique_ptr<gs::TRTPCallParty>> Owned;
  std::vector<gs::TRTPCallParty*> Parties;
  std::vector<TSource> Sources;
  std::vector<gs::TRTPHeader> Headers;
  std::vector<std::string> Packets;
  std::minstd_rand Random{1};
  uint32_t Cycle = 0;
  int64_t Mixed = 0;  // frames that had a packet, over the last cycle

  explicit TOurs(int n) : Sources(MakeSources(n)), Headers(static_cast<size_t>(n)), Packets(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      Owned.push_back(std::make_unique<gs::TRTPCallParty>());
      Parties.push_back(Owned.back().get());
      Headers[static_cast<size_t>(i)].Version = 2;
      Headers[static_cast<size_t>(i)].Payload = Sources[static_cast<size_t>(i)].Payload;
    }
  }

  void RunCycle() {
    const size_t n = Parties.size();
    for (size_t i = 0; i < n; ++i) {
      const std::string& datagram = Stamp(Sources[i], Cycle);
      Parties[i]->Put(0, reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<int32_t>(datagram.size()));
    }
    ++Cycle;
    std::vector<gs::TJitterPacketPtr> owned(n);
    std::vector<gs::TRTPPacket*> packets(n);
    Mixed = 0;
    for (size_t i = 0; i < n; ++i) {
      owned[i] = Parties[i]->Get();
      packets[i] = owned[i].get();
      Mixed += packets[i] != nullptr;
    }
    gs::TRTPDataArrays frames;
    gs::MergeData(packets, Parties, frames, false, Random);
    std::array<uint8_t, 640> encoded{};
    for (size_t i = 0; i < n; ++i) {
      const int64_t length = Parties[i]->EncodeFrame(frames[i], encoded.data());
      Prepare(Packets[i], Headers[i], encoded.data(), length);
    }
  }
};

// ---- the peer: a plain loop with spandsp's G.711 -------------------------------

struct TPeer {
  std::vector<TSource> Sources;
  std::vector<g711_state_t*> Codecs;
  std::vector<std::array<int16_t, kFrame>> Frames;
  std::vector<gs::TRTPHeader> Headers;
  std::vector<std::string> Packets;
  uint32_t Cycle = 0;

  bool Level = false;  // the floor: silence detection and gain as well
  int64_t Voiced = 0;

  explicit TPeer(int n, bool level = false)
      : Sources(MakeSources(n)), Frames(static_cast<size_t>(n)), Headers(static_cast<size_t>(n)),
        Packets(static_cast<size_t>(n)), Level(level) {
    for (int i = 0; i < n; ++i) {
      Codecs.push_back(g711_init(nullptr, Sources[static_cast<size_t>(i)].Payload == 8 ? G711_ALAW : G711_ULAW));
      Headers[static_cast<size_t>(i)].Version = 2;
      Headers[static_cast<size_t>(i)].Payload = Sources[static_cast<size_t>(i)].Payload;
    }
  }
  ~TPeer() {
    for (g711_state_t* codec : Codecs) g711_free(codec);
  }

  // The frame's energy (each term (s / n) x s, summed in order) and zero
  // crossings classify it as voice or silence; its samples are scaled by a
  // fixed gain, rounded half to even and held within +/-32767: the jitter
  // buffer's work on every frame, in plain loops.
  void LevelFrame(std::array<int16_t, kFrame>& frame) {
    constexpr double kGain = 2.5;
    double energy = 0;
    for (int s = 0; s < kFrame; ++s)
      energy += (frame[static_cast<size_t>(s)] / static_cast<double>(kFrame)) * frame[static_cast<size_t>(s)];
    int crossings = 0;
    for (int s = 1; s < kFrame; ++s) {
      const int a = (frame[static_cast<size_t>(s)] > 0) - (frame[static_cast<size_t>(s)] < 0);
      const int b = (frame[static_cast<size_t>(s) - 1] > 0) - (frame[static_cast<size_t>(s) - 1] < 0);
      crossings += a == 0 || a != b;
    }
    const double e = energy * kGain * kGain;
    Voiced += e > 20000 || (e >= 10000 && crossings <= kFrame / 10);
    for (int16_t& sample : frame)
      sample = static_cast<int16_t>(std::clamp(std::nearbyint(sample * kGain), -32767.0, 32767.0));
  }

  void RunCycle() {
    const size_t n = Sources.size();
    std::array<int32_t, kFrame> sum{};
    for (size_t i = 0; i < n; ++i) {
      const std::string& datagram = Stamp(Sources[i], Cycle);
      g711_decode(Codecs[i], Frames[i].data(), reinterpret_cast<const uint8_t*>(datagram.data()) + 12, kFrame);
      if (Level) LevelFrame(Frames[i]);
      for (int s = 0; s < kFrame; ++s) sum[static_cast<size_t>(s)] += Frames[i][static_cast<size_t>(s)];
    }
    ++Cycle;
    std::array<int16_t, kFrame> mixed{};
    std::array<uint8_t, kFrame> encoded{};
    for (size_t i = 0; i < n; ++i) {
      for (int s = 0; s < kFrame; ++s)
        mixed[static_cast<size_t>(s)] = static_cast<int16_t>(
            std::clamp(sum[static_cast<size_t>(s)] - Frames[i][static_cast<size_t>(s)], -32767, 32767));
      const int length = g711_encode(Codecs[i], encoded.data(), mixed.data(), kFrame);
      Prepare(Packets[i], Headers[i], encoded.data(), length);
    }
  }
};

// The jitter buffers' silence detection and gain on or off.
void Publish(bool Plain) {
  gs::TVoIPSettings settings;
  settings.DisableSilenceDetection = Plain;
  settings.DisableAutoAmplification = Plain;
  gs::PublishVoIPSettings(gs::MailServer(), settings);
}

void OursCycle(benchmark::State& state) {
  Publish(state.range(1) != 0);
  TOurs ours(static_cast<int>(state.range(0)));
  for (int warm = 0; warm < 10; ++warm) ours.RunCycle();  // the jitter buffers fill
  for (auto _ : state) {
    ours.RunCycle();
    benchmark::DoNotOptimize(ours.Packets.data());
  }
  state.counters["mixed"] = static_cast<double>(ours.Mixed);
  Publish(false);
}

void PeerCycle(benchmark::State& state) {
  TPeer peer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    peer.RunCycle();
    benchmark::DoNotOptimize(peer.Packets.data());
  }
}

void FloorCycle(benchmark::State& state) {
  TPeer peer(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    peer.RunCycle();
    benchmark::DoNotOptimize(peer.Packets.data());
  }
  state.counters["voiced"] = static_cast<double>(peer.Voiced) / static_cast<double>(state.iterations());
}

BENCHMARK(OursCycle)
    ->ArgsProduct({{10, 50, 100}, {0, 1}})
    ->ArgNames({"parties", "plain"})
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerCycle)->ArgName("parties")->Arg(10)->Arg(50)->Arg(100)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorCycle)->ArgName("parties")->Arg(10)->Arg(50)->Arg(100)->Repetitions(5)->Unit(benchmark::kMicrosecond);

// Both sides send the same packets once the jitter buffers release a frame
// per cycle: the same header and the same mix for every party. µ-law
// frames are the same bytes; A-law ones decode to the same samples within
// one step of the law, as ours rounds a sample toward zero and spandsp
// toward minus infinity before encoding.
bool SameMix(const std::string& ours, const std::string& peer, bool aLaw) {
  if (ours.size() != peer.size() || ours.compare(0, 2, peer, 0, 2) != 0) return false;
  for (size_t k = 12; k < ours.size(); ++k) {
    const auto a = static_cast<uint8_t>(ours[k]), b = static_cast<uint8_t>(peer[k]);
    if (!aLaw) {
      if (a != b) return false;
      continue;
    }
    const int x = gs::ALawToLinear(a), y = gs::ALawToLinear(b);
    if (std::abs(x - y) > std::max(16, std::abs(y) / 8)) return false;
  }
  return true;
}

bool Agree() {
  constexpr int kParties = 10;
  TOurs ours(kParties);
  TPeer peer(kParties);
  // Ours runs a few cycles behind (the jitter buffer's depth): find it.
  for (int cycle = 0; cycle < 20; ++cycle) ours.RunCycle();
  if (ours.Mixed != kParties) return false;
  for (int cycle = 0; cycle < 20; ++cycle) {
    peer.RunCycle();
    bool same = true;
    for (size_t i = 0; i < kParties; ++i)
      same = same && SameMix(ours.Packets[i], peer.Packets[i], ours.Headers[i].Payload == 8);
    if (same) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
