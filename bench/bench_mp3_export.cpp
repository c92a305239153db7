// The MP3 export beside libmp3lame called directly: a 60-second 8 kHz mono
// 16-bit PCM recording (a 1 kHz tone with a slow sweep) encoded at 16 kbit/s
// mono. Ours: WavToMP3 from the WAV file to an MP3 file. Peer: the file read,
// lame_encode_buffer over the same chunks of one frame, lame_encode_flush,
// the MP3 file written, with the settings the export gives the encoder. The
// two MP3 files must be the same bytes (their sizes are printed before the
// timed runs). CPU time, medians of fifteen runs (the encoder's time swings
// between runs on a loaded machine).
#include <benchmark/benchmark.h>
#include <lame/lame.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "voip/MP3Export.h"

namespace {

constexpr int kRate = 8000, kSeconds = 60, kKbps = 16;

const std::string& WavFile() {
  static const std::string path = [] {
    const std::string file = gs::bench::ScratchRoot("bench_mp3_export") + "tone.wav";
    const uint32_t samples = kRate * kSeconds, bytes = samples * 2;
    std::string wav = "RIFF";
    const auto le = [&wav](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(36 + bytes, 4);
    wav += "WAVEfmt ";
    le(16, 4), le(1, 2), le(1, 2), le(kRate, 4), le(kRate * 2, 4), le(2, 2), le(16, 2);
    wav += "data";
    le(bytes, 4);
    for (uint32_t i = 0; i < samples; ++i) {
      const double t = static_cast<double>(i) / kRate;
      le(static_cast<uint16_t>(static_cast<int16_t>(12000 * std::sin(2 * M_PI * (1000 + 200 * std::sin(t)) * t))), 2);
    }
    std::ofstream(file, std::ios::binary) << wav;
    return file;
  }();
  return path;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t Ours(const std::string& mp3) {
  if (!gs::WavToMP3(WavFile(), mp3, kRate, 3, kKbps)) return 0;
  std::ifstream in(mp3, std::ios::binary | std::ios::ate);
  return static_cast<size_t>(in.tellg());
}

size_t Peer(const std::string& mp3) {
  // The samples after the 44-byte header, read into an aligned buffer.
  std::ifstream in(WavFile(), std::ios::binary | std::ios::ate);
  const auto size = static_cast<size_t>(in.tellg());
  std::vector<short> pcm((size - 44) / 2);
  in.seekg(44);
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  const short* samples = pcm.data();
  const int count = static_cast<int>(pcm.size());
  lame_global_flags* flags = lame_init();
  lame_set_in_samplerate(flags, kRate);
  lame_set_out_samplerate(flags, kRate);
  lame_set_num_channels(flags, 1);
  lame_set_mode(flags, MONO);
  lame_set_VBR(flags, vbr_off);
  lame_set_brate(flags, kKbps);
  lame_set_copyright(flags, 1);
  lame_set_original(flags, 1);
  lame_set_error_protection(flags, 0);
  lame_set_extension(flags, 0);
  lame_set_emphasis(flags, 0);
  lame_set_bWriteVbrTag(flags, 0);
  lame_init_params(flags);
  const int frame = lame_get_framesize(flags);
  std::vector<unsigned char> buffer(static_cast<size_t>(frame + frame / 4 + 7200));
  std::ofstream out(mp3, std::ios::binary | std::ios::trunc);
  size_t written = 0;
  for (int at = 0; at < count; at += frame) {
    const int n = std::min(frame, count - at);
    const int got = lame_encode_buffer(flags, samples + at, samples + at, n, buffer.data(), static_cast<int>(buffer.size()));
    out.write(reinterpret_cast<const char*>(buffer.data()), got);
    written += static_cast<size_t>(got);
  }
  const int last = lame_encode_flush(flags, buffer.data(), static_cast<int>(buffer.size()));
  out.write(reinterpret_cast<const char*>(buffer.data()), last);
  lame_close(flags);
  return written + static_cast<size_t>(last);
}

bool Agree() {
  const std::string root = gs::bench::ScratchRoot("bench_mp3_export");
  const size_t ours = Ours(root + "ours.mp3"), peer = Peer(root + "peer.mp3");
  std::printf("60 s of 8 kHz mono PCM (%zu bytes): MP3 ours %zu bytes, libmp3lame %zu bytes\n",
              Slurp(WavFile()).size(), ours, peer);
  return ours > 0 && Slurp(root + "ours.mp3") == Slurp(root + "peer.mp3");
}

void Run(benchmark::State& state, size_t (*once)(const std::string&), const char* name) {
  const std::string mp3 = gs::bench::ScratchRoot("bench_mp3_export") + name;
  size_t sum = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sum += once(mp3));
}
void BM_Ours(benchmark::State& state) { Run(state, Ours, "ours.mp3"); }
void BM_Peer(benchmark::State& state) { Run(state, Peer, "peer.mp3"); }
BENCHMARK(BM_Ours)->Name("wav_60s_8k_mono_to_mp3/ours")->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly();
BENCHMARK(BM_Peer)->Name("wav_60s_8k_mono_to_mp3/libmp3lame")->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
