// A conference party's jitter buffer beside speexdsp's, in one run: 100,000
// G.711 packets of 20 ms (50 a second) of which 5 % arrive swapped with the
// next, put as they arrive and one 160-sample frame taken per 20 ms cycle.
// Our side decodes each packet in Put (through the party, with the silence
// decision and gain as a party runs them); the peer's side puts the payload
// bytes, takes the packet back with jitter_buffer_get, ticks, and decodes the
// packet it got with the same G.711 decoder, so both hand the mixer linear
// samples. A second row runs ours without silence detection and gain.
// Read the CPU medians of the five repetitions.
#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchMain.h"
#include "db/StructureUnit.h"
#include "voip/G711Codec.h"
#include "voip/JitterBufferUnit.h"
#include "voip/VoIPSettings.h"

namespace {

constexpr int kPackets = 100000;
constexpr int kFrame = 160;

std::vector<std::string> gDatagrams;           // by sequence
std::vector<std::vector<int>> gCycles;         // the packets arriving in each 20 ms cycle

class TBenchParty : public gs::IJitterParty {
public:
  void DecodePacket(const uint8_t* Datagram, int64_t Len, gs::TRTPPacket& Packet) override {
    int64_t payloadLen = 0;
    const uint8_t* payload = gs::GetRTPPayload(Datagram, Len, Packet.Info, payloadLen);
    int64_t written = 0;
    Codec.decode(payload, payloadLen, Packet.Data.data(), written);
    Packet.DataSize = static_cast<int32_t>(written / 2);
  }
  uint64_t JitterLogIdentity() const override { return 1; }
  gs::TG711Codec Codec;
};

void MakeInputs() {
  // A square wave at the gain's target level: voice, and no gain change.
  std::vector<uint8_t> payload(kFrame);
  for (int i = 0; i < kFrame; ++i) payload[i] = gs::LinearToMuLaw((i / 20) % 2 ? 5797 : -5797);
  gDatagrams.reserve(kPackets);
  for (int i = 0; i < kPackets; ++i) {
    gs::TRTPHeader h;
    h.Version = 2;
    h.Sequence = static_cast<uint16_t>(i);
    h.TimeStamp = static_cast<uint32_t>(i) * kFrame;
    h.SSRC = 0x5eed;
    std::string d = gs::BuildRTPHeader(h);
    payload[0] = static_cast<uint8_t>(i % 126 + 1);  // names the packet
    d.append(payload.begin(), payload.end());
    gDatagrams.push_back(std::move(d));
  }
  gCycles.assign(kPackets, {});
  for (int i = 0; i < kPackets; ++i) gCycles[i].push_back(i);
  std::mt19937 rng(158);
  std::uniform_real_distribution<double> chance(0, 1);
  for (int i = 0; i + 1 < kPackets; ++i)
    if (chance(rng) < 0.05) {
      std::swap(gCycles[i], gCycles[i + 1]);
      ++i;
    }
}

void Publish(bool Plain) {
  gs::TVoIPSettings unrecorded;
  unrecorded.DisableSilenceDetection = Plain;
  unrecorded.DisableAutoAmplification = Plain;
  gs::PublishVoIPSettings(gs::MailServer(), unrecorded);
}

// The whole stream through our buffer; the sum of the samples heard.
int64_t RunOurs(int& Frames) {
  TBenchParty party;
  gs::TJitterBuffer buffer(&party);
  int64_t sum = 0;
  Frames = 0;
  for (const auto& cycle : gCycles) {
    for (int i : cycle)
      buffer.Put(reinterpret_cast<const uint8_t*>(gDatagrams[i].data()), static_cast<int64_t>(gDatagrams[i].size()));
    if (auto frame = buffer.Get()) {
      ++Frames;
      sum += frame->Data[0];
    }
  }
  return sum;
}

int64_t RunPeer(int& Frames) {
  JitterBuffer* jb = jitter_buffer_init(kFrame);
  gs::TG711Codec codec;
  char data[2048];
  int16_t samples[kFrame];
  int64_t sum = 0;
  Frames = 0;
  for (const auto& cycle : gCycles) {
    for (int i : cycle) {
      const std::string& d = gDatagrams[i];
      JitterBufferPacket p;
      p.data = const_cast<char*>(d.data()) + 12;
      p.len = static_cast<spx_uint32_t>(d.size() - 12);
      p.timestamp = static_cast<spx_uint32_t>(i) * kFrame;
      p.span = kFrame;
      p.sequence = static_cast<spx_uint16_t>(i);
      p.user_data = 0;
      jitter_buffer_put(jb, &p);
    }
    JitterBufferPacket out;
    out.data = data;
    out.len = sizeof data;
    spx_int32_t offset = 0;
    if (jitter_buffer_get(jb, &out, kFrame, &offset) == JITTER_BUFFER_OK) {
      int64_t written = 0;
      codec.decode(reinterpret_cast<const uint8_t*>(out.data), out.len, samples, written);
      ++Frames;
      sum += samples[0];
    }
    jitter_buffer_tick(jb);
  }
  jitter_buffer_destroy(jb);
  return sum;
}

void Ours(benchmark::State& state, bool Plain) {
  Publish(Plain);
  int frames = 0;
  for (auto _ : state) benchmark::DoNotOptimize(RunOurs(frames));
  state.counters["frames"] = frames;
  state.SetItemsProcessed(state.iterations() * kPackets);
}

void Peer(benchmark::State& state) {
  int frames = 0;
  for (auto _ : state) benchmark::DoNotOptimize(RunPeer(frames));
  state.counters["frames"] = frames;
  state.SetItemsProcessed(state.iterations() * kPackets);
}

// Both sides hear every packet once, in order, apart from the few each
// holds back at the start and end.
bool Agree() {
  Publish(false);
  int ours = 0, peer = 0;
  const int64_t ourSum = RunOurs(ours);
  const int64_t peerSum = RunPeer(peer);
  std::printf("frames heard: ours %d, speexdsp %d of %d; first-sample sums %jd, %jd\n", ours, peer, kPackets,
              static_cast<intmax_t>(ourSum), static_cast<intmax_t>(peerSum));
  return ours >= kPackets - static_cast<int>(gs::kJitterKeepMin) && peer > kPackets * 99 / 100;
}

}  // namespace

BENCHMARK_CAPTURE(Ours, party_settings, false)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Ours, no_silence_no_gain, true)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Peer)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  MakeInputs();
  return gs::bench::RunBenchmarks(argc, argv, Agree);
}
