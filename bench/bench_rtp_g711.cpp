// The media path's per-packet work beside its peers, in one run:
//   - G.711 encode and decode of one million samples in each law, against
//     spandsp's g711_encode and g711_decode;
//   - parsing and building 100,000 RTP headers (a quarter with a CSRC list
//     and a header extension), against oRTP's header access on the same
//     datagrams (its accessors over mblk_t, and allocb plus its setters);
//   - the real-time logger's Debug from 1 and 8 threads, against spdlog's
//     async logger (one worker, blocking queue of 8192) writing the same
//     lines to a file: the caller's CPU per line (what a media thread pays)
//     with loggers that live through the rows, and the whole process's CPU
//     for 400,000 lines through a fresh logger until all is written (each
//     side's writer thread counts). The bytes each side wrote are printed
//     after.
// Read the CPU medians of the five repetitions (for the drained rows, the
// manual time is that CPU).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <benchmark/benchmark.h>
#include <ortp/ortp.h>
#include <spandsp.h>
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "bench/BenchMain.h"
#include "voip/G711Codec.h"
#include "voip/RTLoggerUnit.h"
#include "voip/RTPUnit.h"

namespace {

constexpr int kSamples = 1000000;
constexpr int kHeaders = 100000;

std::vector<int16_t> gLinear;                 // speech-like: a sine with noise, full range
std::vector<uint8_t> gULaw, gALaw;            // the same, encoded
std::vector<std::string> gDatagrams;          // RTP datagrams with 160-byte payloads
std::vector<mblk_t*> gBlocks;                 // the same datagrams as oRTP holds them
std::vector<gs::TRTPHeader> gHeaders;         // what they were built from

// ---- G.711 ----------------------------------------------------------------------

void OursEncode(benchmark::State& state, gs::TG711Law law) {
  gs::TG711Codec codec;
  codec.FCodec = law;
  std::vector<uint8_t> out(kSamples);
  int64_t outlen = 0;
  for (auto _ : state) {
    codec.Encode(gLinear.data(), 2 * kSamples, out.data(), outlen);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void SpandspEncode(benchmark::State& state, int mode) {
  g711_state_t* s = g711_init(nullptr, mode);
  std::vector<uint8_t> out(kSamples);
  for (auto _ : state) {
    g711_encode(s, out.data(), gLinear.data(), kSamples);
    benchmark::DoNotOptimize(out.data());
  }
  g711_free(s);
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void OursDecode(benchmark::State& state, gs::TG711Law law) {
  gs::TG711Codec codec;
  codec.FCodec = law;
  const std::vector<uint8_t>& in = law == gs::aLaw ? gALaw : gULaw;
  std::vector<int16_t> out(kSamples);
  int64_t outlen = 0;
  for (auto _ : state) {
    codec.decode(in.data(), kSamples, out.data(), outlen);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void SpandspDecode(benchmark::State& state, int mode) {
  g711_state_t* s = g711_init(nullptr, mode);
  const std::vector<uint8_t>& in = mode == G711_ALAW ? gALaw : gULaw;
  std::vector<int16_t> out(kSamples);
  for (auto _ : state) {
    g711_decode(s, out.data(), in.data(), kSamples);
    benchmark::DoNotOptimize(out.data());
  }
  g711_free(s);
  state.SetItemsProcessed(state.iterations() * kSamples);
}

// ---- RTP headers ----------------------------------------------------------------

// What oRTP's side reads into: the same fields and lists as ours.
struct TPeerHeader {
  int Version, Padding, Extension, CC, Marker, Payload;
  uint16_t Sequence;
  uint32_t TimeStamp, SSRC;
  std::vector<uint32_t> CSRC, X;
  uint16_t Profile;
  int PayloadStart;
};

void PeerParse(mblk_t* mp, TPeerHeader& h) {
  h.Version = rtp_get_version(mp);
  h.Padding = rtp_get_padbit(mp);
  h.Extension = rtp_get_extbit(mp);
  h.CC = rtp_get_cc(mp);
  h.Marker = rtp_get_markbit(mp);
  h.Payload = rtp_get_payload_type(mp);
  h.Sequence = ntohs(rtp_get_seqnumber(mp));
  h.TimeStamp = ntohl(rtp_get_timestamp(mp));
  h.SSRC = ntohl(rtp_get_ssrc(mp));
  h.CSRC.resize(static_cast<size_t>(h.CC));
  for (int i = 0; i < h.CC; ++i) h.CSRC[static_cast<size_t>(i)] = ntohl(rtp_get_csrc(mp, i));
  h.X.clear();
  h.Profile = 0;
  if (h.Extension) {
    uint8_t* ext = nullptr;
    const int size = rtp_get_extheader(mp, &h.Profile, &ext);
    h.X.resize(static_cast<size_t>(size > 0 ? size / 4 : 0));
    for (size_t i = 0; i < h.X.size(); ++i) {
      uint32_t word;
      std::memcpy(&word, ext + 4 * i, 4);
      h.X[i] = ntohl(word);
    }
  }
  unsigned char* payload = nullptr;
  rtp_get_payload(mp, &payload);
  h.PayloadStart = static_cast<int>(payload - mp->b_rptr);
}

void OursParse(benchmark::State& state) {
  gs::TRTPDataInfo info;
  for (auto _ : state)
    for (const std::string& d : gDatagrams) {
      gs::ParseRTPHeaderString(d, info);
      benchmark::DoNotOptimize(info.PayloadStart);
    }
  state.SetItemsProcessed(state.iterations() * kHeaders);
}

void ORTPParse(benchmark::State& state) {
  TPeerHeader h{};
  for (auto _ : state)
    for (mblk_t* mp : gBlocks) {
      PeerParse(mp, h);
      benchmark::DoNotOptimize(h.PayloadStart);
    }
  state.SetItemsProcessed(state.iterations() * kHeaders);
}

void OursBuild(benchmark::State& state) {
  for (auto _ : state)
    for (const gs::TRTPHeader& h : gHeaders) {
      std::string wire = gs::BuildRTPHeader(h);
      benchmark::DoNotOptimize(wire.data());
    }
  state.SetItemsProcessed(state.iterations() * kHeaders);
}

// A header as oRTP makes one: allocb and its setters, the lists written
// after the fixed part.
mblk_t* PeerBuild(const gs::TRTPHeader& h) {
  const size_t size = 12 + 4 * h.CSRC + (h.Extension ? 4 + 4 * h.XList.size() : 0);
  mblk_t* mp = allocb(size, 0);
  rtp_set_version(mp, h.Version);
  rtp_set_padbit(mp, h.Padding);
  rtp_set_extbit(mp, h.Extension);
  rtp_set_cc(mp, h.CSRC);
  rtp_set_markbit(mp, h.Marker);
  rtp_set_payload_type(mp, h.Payload);
  rtp_set_seqnumber(mp, htons(h.Sequence));
  rtp_set_timestamp(mp, htonl(h.TimeStamp));
  rtp_set_ssrc(mp, htonl(h.SSRC));
  uint32_t* word = reinterpret_cast<uint32_t*>(mp->b_wptr + 12);
  for (uint32_t c : h.CSRCList) *word++ = htonl(c);
  if (h.Extension) {
    *word++ = htonl(static_cast<uint32_t>(h.XProfile) << 16 | static_cast<uint32_t>(h.XList.size()));
    for (uint32_t x : h.XList) *word++ = htonl(x);
  }
  mp->b_wptr += size;
  return mp;
}

void ORTPBuild(benchmark::State& state) {
  for (auto _ : state)
    for (const gs::TRTPHeader& h : gHeaders) {
      mblk_t* mp = PeerBuild(h);
      benchmark::DoNotOptimize(mp->b_rptr);
      freemsg(mp);
    }
  state.SetItemsProcessed(state.iterations() * kHeaders);
}

// ---- loggers ----------------------------------------------------------------------

const char kLine[] = "12:00:00.5 RTP 127.0.0.1:40000 -> 127.0.0.1:40002 seq 4242 ts 160000 ssrc 0708090A 172";
constexpr int kDrainedLines = 400000;

gs::TDebugStruct* gRecord = nullptr;
gs::TRTLogger* gRT = nullptr;             // lives through the caller rows, like a service's
std::shared_ptr<spdlog::logger> gAsync;   // the same for spdlog
std::filesystem::path gRoot;

std::map<std::string, uintmax_t> gWritten;  // bytes per file, counted before each truncation

// Every row starts with the lines written before it on disk and their pages
// dropped from the page cache: a row that found the earlier rows' dirty pages
// waiting would pay for their write-back. The files are then cut to nothing
// (their sizes counted first): the rows write gigabytes, more than a shared
// disk should hold. Both sides append, so a cut file just grows again.
void CountAndCut() {
  ::sync();
  for (const auto& entry : std::filesystem::directory_iterator(gRoot)) {
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0) gWritten[entry.path().filename().string()] += static_cast<uintmax_t>(st.st_size);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (::ftruncate(fd, 0) != 0) std::perror("ftruncate");
    ::close(fd);
  }
}
void WrittenToDisk(const benchmark::State&) { CountAndCut(); }

// The caller's side, what a media thread pays for a line: thread CPU.
void RTLoggerDebug(benchmark::State& state) {
  const std::string line = std::string(kLine) + "\r\n";
  for (auto _ : state) gRT->Debug(line);
  state.SetItemsProcessed(state.iterations());
}

void SpdlogAsync(benchmark::State& state) {
  for (auto _ : state) gAsync->info(kLine);
  state.SetItemsProcessed(state.iterations());
}

double ProcessCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The whole work, writers included: a fresh logger takes kDrainedLines
// lines from the given number of threads and is gone (everything written)
// before the clock stops; the time reported is the process's CPU.
template <class Make, class Write, class Drain>
void Drained(benchmark::State& state, Make make, Write write, Drain drain) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double start = ProcessCPUSeconds();
    auto logger = make();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < kDrainedLines / threads; ++i) write(*logger);
      });
    for (auto& w : writers) w.join();
    drain(logger);
    state.SetIterationTime(ProcessCPUSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kDrainedLines);
}

void RTLoggerDrained(benchmark::State& state) {
  const std::string line = std::string(kLine) + "\r\n";
  Drained(
      state, [] { return std::make_unique<gs::TRTLogger>(gRecord); },
      [&](gs::TRTLogger& logger) { logger.Debug(line); },
      [](std::unique_ptr<gs::TRTLogger>& logger) { logger.reset(); });
}

struct TSpdlogAsync {
  std::shared_ptr<spdlog::details::thread_pool> Pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  std::shared_ptr<spdlog::async_logger> Logger;
};

void SpdlogDrained(benchmark::State& state) {
  Drained(
      state,
      [] {
        auto side = std::make_unique<TSpdlogAsync>();
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((gRoot / "spdlog-drained.log").string());
        side->Logger = std::make_shared<spdlog::async_logger>("drained", sink, side->Pool,
                                                              spdlog::async_overflow_policy::block);
        side->Logger->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\r\n"));
        return side;
      },
      [](TSpdlogAsync& side) { side.Logger->info(kLine); },
      [](std::unique_ptr<TSpdlogAsync>& side) {
        // The pool's last owner joins its worker once the queue is empty.
        side->Logger.reset();
        side.reset();
      });
}

// ---- agreement ------------------------------------------------------------------

bool Agree() {
  std::vector<uint8_t> ours(kSamples), theirs(kSamples);
  std::vector<int16_t> back(kSamples), peerBack(kSamples);
  int64_t outlen = 0;
  gs::TG711Codec codec;
  g711_state_t* u = g711_init(nullptr, G711_ULAW);
  g711_state_t* a = g711_init(nullptr, G711_ALAW);
  codec.Encode(gLinear.data(), 2 * kSamples, ours.data(), outlen);
  g711_encode(u, theirs.data(), gLinear.data(), kSamples);
  bool same = ours == theirs;  // the input stays above the zero-trap range
  codec.FCodec = gs::aLaw;
  codec.Encode(gLinear.data(), 2 * kSamples, ours.data(), outlen);
  // A-law too gives spandsp's code for every sample.
  g711_encode(a, theirs.data(), gLinear.data(), kSamples);
  same = same && ours == theirs;
  for (auto [law, state] : {std::pair{gs::uLaw, u}, std::pair{gs::aLaw, a}}) {
    codec.FCodec = law;
    const std::vector<uint8_t>& in = law == gs::aLaw ? gALaw : gULaw;
    codec.decode(in.data(), kSamples, back.data(), outlen);
    g711_decode(state, peerBack.data(), in.data(), kSamples);
    same = same && back == peerBack;
  }
  g711_free(u);
  g711_free(a);

  gs::TRTPDataInfo info;
  TPeerHeader peer{};
  for (size_t i = 0; i < gDatagrams.size() && same; ++i) {
    same = gs::ParseRTPHeaderString(gDatagrams[i], info);
    PeerParse(gBlocks[i], peer);
    const gs::TRTPHeader& h = info.Header;
    same = same && h.Version == peer.Version && h.Padding == peer.Padding && h.Extension == peer.Extension &&
           h.CSRC == peer.CC && h.Marker == peer.Marker && h.Payload == peer.Payload && h.Sequence == peer.Sequence &&
           h.TimeStamp == peer.TimeStamp && h.SSRC == peer.SSRC && h.CSRCList == peer.CSRC && h.XList == peer.X &&
           h.XProfile == peer.Profile && info.PayloadStart == peer.PayloadStart;
    mblk_t* built = PeerBuild(gHeaders[i]);
    const std::string wire = gs::BuildRTPHeader(gHeaders[i]);
    same = same && wire == std::string(reinterpret_cast<char*>(built->b_rptr), built->b_wptr - built->b_rptr);
    freemsg(built);
  }
  return same;
}

void MakeInputs() {
  gLinear.resize(kSamples);
  uint32_t x = 1;
  for (int i = 0; i < kSamples; ++i) {
    x = x * 1103515245u + 12345u;
    const double noise = static_cast<double>((x >> 16) % 2001) - 1000;
    gLinear[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::lround(29000 * std::sin(i * 2 * M_PI * 440 / 8000) * ((i / 8000) % 3 + 1) / 3 + noise));
  }
  gULaw.resize(kSamples);
  gALaw.resize(kSamples);
  int64_t outlen = 0;
  gs::TG711Codec codec;
  codec.Encode(gLinear.data(), 2 * kSamples, gULaw.data(), outlen);
  codec.FCodec = gs::aLaw;
  codec.Encode(gLinear.data(), 2 * kSamples, gALaw.data(), outlen);

  const std::string payload(160, '\xD5');
  for (int i = 0; i < kHeaders; ++i) {
    gs::TRTPHeader h;
    h.Version = 2;
    h.Marker = i % 50 == 0;
    h.Payload = i % 2 ? 0 : 8;
    h.Sequence = static_cast<uint16_t>(i);
    h.TimeStamp = 160u * static_cast<uint32_t>(i);
    h.SSRC = 0x0708090Au + static_cast<uint32_t>(i % 7);
    if (i % 4 == 0) {
      h.CSRC = 2;
      h.CSRCList = {0x11111111u, static_cast<uint32_t>(i)};
      h.Extension = 1;
      h.XProfile = 0xBEDE;
      h.XList = {0x10203040u};
    }
    gHeaders.push_back(h);
    gDatagrams.push_back(gs::BuildRTPHeader(h) + payload);
    mblk_t* mp = allocb(gDatagrams.back().size(), 0);
    std::memcpy(mp->b_wptr, gDatagrams.back().data(), gDatagrams.back().size());
    mp->b_wptr += gDatagrams.back().size();
    gBlocks.push_back(mp);
  }
}


}  // namespace

#define MEDIA_BENCH(fn, name, ...) \
  BENCHMARK_CAPTURE(fn, name, __VA_ARGS__)->Repetitions(5)->ReportAggregatesOnly(true)
MEDIA_BENCH(OursEncode, uLaw ours, gs::uLaw);
MEDIA_BENCH(SpandspEncode, uLaw spandsp, G711_ULAW);
MEDIA_BENCH(OursEncode, aLaw ours, gs::aLaw);
MEDIA_BENCH(SpandspEncode, aLaw spandsp, G711_ALAW);
MEDIA_BENCH(OursDecode, uLaw ours, gs::uLaw);
MEDIA_BENCH(SpandspDecode, uLaw spandsp, G711_ULAW);
MEDIA_BENCH(OursDecode, aLaw ours, gs::aLaw);
MEDIA_BENCH(SpandspDecode, aLaw spandsp, G711_ALAW);
BENCHMARK(OursParse)->Name("RTP parse 100000/ours")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ORTPParse)->Name("RTP parse 100000/oRTP")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(OursBuild)->Name("RTP build 100000/ours")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ORTPBuild)->Name("RTP build 100000/oRTP")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(RTLoggerDebug)
    ->Name("1 thread/RTLogger Debug, caller CPU")
    ->Setup(WrittenToDisk)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(SpdlogAsync)->Name("1 thread/spdlog async, caller CPU")->Setup(WrittenToDisk)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(RTLoggerDebug)
    ->Name("8 threads/RTLogger Debug, caller CPU")
    ->Threads(8)
    ->Setup(WrittenToDisk)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(SpdlogAsync)
    ->Name("8 threads/spdlog async, caller CPU")
    ->Threads(8)
    ->Setup(WrittenToDisk)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// Manual time is the process's CPU for kDrainedLines lines.
BENCHMARK(RTLoggerDrained)
    ->Name("RTLogger, 400000 lines written, process CPU/threads")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(3)
    ->Setup(WrittenToDisk)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(SpdlogDrained)
    ->Name("spdlog async, 400000 lines written, process CPU/threads")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(3)
    ->Setup(WrittenToDisk)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  const std::filesystem::path root = gs::bench::ScratchRoot("gsbench-media");
  gRoot = root;
  gs::InitializeUnits();
  gs::ChangeServerSettings([&](gs::TServerSettings& s) { s.LogTexts[gs::lxLogPath] = root.string(); });
  gs::TDebugStruct record;
  record.FileName = "rtlogger.log";
  record.Init = true;
  gRecord = &record;
  spdlog::init_thread_pool(8192, 1);
  gAsync = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("media", (root / "spdlog.log").string(), true);
  gAsync->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\r\n"));

  MakeInputs();
  if (!Agree()) return gs::bench::Disagree();
  gRT = new gs::TRTLogger(gRecord);
  // A service's logger has run for a while: its two buffers have grown to
  // the size of a busy tenth of a second. Warm this one up the same way
  // before the caller rows (the drained rows show a fresh logger's cost).
  const std::string warmLine = std::string(kLine) + "\r\n";
  for (int i = 0; i < 3000000; ++i) gRT->Debug(warmLine);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int result = gs::bench::RunSelectedBenchmarks(argc, argv);
  delete gRT;  // writes what is still buffered

  gAsync->flush();
  spdlog::shutdown();
  gAsync.reset();
  CountAndCut();
  std::printf("bytes written (each RTLogger write is closed by CR LF): RTLogger %ju, spdlog %ju, drained spdlog %ju\n",
              gWritten["rtlogger.log"], gWritten["spdlog.log"], gWritten["spdlog-drained.log"]);
  for (mblk_t* mp : gBlocks) freemsg(mp);
  gs::FinalizeUnits();
  return result;
}
