// The media relay beside rtpengine (forwarding in user space, no kernel
// table), set up over its ng control protocol: 100 calls, two directions
// each, so 200 streams of 50 packets a second for 10 seconds between the
// same loopback phones (127.0.0.2 and 127.0.0.3). Reported: relay CPU time
// per relayed packet (our relay threads; rtpengine's whole process) and the
// 99th percentile of the latency the relay adds (send to receive on the
// phones' side). Both sides must deliver every packet byte for byte.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "db/StructureUnit.h"
#include "platform/ProcessSpawn.h"
#include "voip/RTPRelay.h"
#include "voip/SIPService.h"
#include "voip/VoIPSettings.h"

namespace gs::bench {
namespace {

// Sends identical UDP traffic through two relays and charges each for the processor time it
// spends. Each benchmark starts its relay, opens the phone sockets with MakePhones, and has the
// relay assign ports that are kept in TCall. Traffic then runs between two CPU readings, and
// Report turns its TRun into counters. The ports must be known before Traffic starts, and the
// second CPU reading must come while the relay still lives, because its thread clocks or its /proc
// entry vanish with it.
constexpr int kCalls = 100;
constexpr int kStreams = 2 * kCalls;
constexpr int kPacketsPerSecond = 50;
constexpr int kSeconds = 10;
constexpr size_t kPacketBytes = 12 + 160;
constexpr int kOurFirstPort = 30000, kPeerFirstPort = 34000, kPortCount = 1000;
constexpr uint16_t kNgPort = 22299;

// The steady clock never steps back, and sender and reader share this process, so two stamps can
// be subtracted directly.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int BindUdp(const char* address, uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
  // for the caller.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  // Asks for 1 MiB of receive buffer, so packets can wait in the socket while the single reader
  // thread is busy with the other phones.
  const int buffer = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

// The phones of one call and the relay ports each sends to.
struct TCall {
  int Alice = -1, Bob = -1;
  uint16_t AlicePort = 0, BobPort = 0;
  uint16_t ToAlice = 0, ToBob = 0;  // relay ports reaching them
};

// The sending thread writes only Sent and the reader writes the other fields, so no lock is
// needed; the totals may be read only after the reader is joined.
struct TRun {
  uint64_t Sent = 0, Received = 0, Corrupt = 0;
  std::vector<uint64_t> LatencyNs;
};

// Every phone sends one packet each 20 ms to the other through the relay;
// one thread reads all phones and checks each packet's bytes.
TRun Traffic(const std::vector<TCall>& calls) {
  TRun run;
  std::atomic<bool> sending{true};
  std::vector<pollfd> fds;
  for (const TCall& call : calls) {
    fds.push_back({call.Alice, POLLIN, 0});
    fds.push_back({call.Bob, POLLIN, 0});
  }
  std::thread reader([&] {
    uint8_t buffer[2048];
    uint64_t quietSince = 0;
    while (true) {
      // The 50 ms timeout lets the reader notice that sending has ended even when no packet
      // arrives.
      const int ready = poll(fds.data(), fds.size(), 50);
      if (ready <= 0) {
        if (!sending.load()) {
          // The reader quits only after more than 500 ms of silence following the last send, so
          // packets still inside the relay are counted. Any arrival sets quietSince back to zero
          // and the wait starts again.
          if (quietSince == 0) quietSince = NowNs();
          if (NowNs() - quietSince > 500000000ull) break;
        }
        continue;
      }
      quietSince = 0;
      for (pollfd& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        // One poll wakeup may stand for several queued packets, so the socket is read until it is
        // empty; MSG_DONTWAIT makes that last recv return instead of blocking.
        while (true) {
          const ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) break;
          const uint64_t now = NowNs();
          uint64_t stamp = 0;
          std::memcpy(&stamp, buffer + 12, sizeof stamp);
          bool intact = static_cast<size_t>(n) == kPacketBytes;
          // Bytes 0 to 11 are the RTP header and 12 to 19 the send time, which change between
          // packets, so the comparison starts at 20. From there each byte is its index times 7,
          // modulo 256: byte 40 holds 280 - 256 = 24.
          for (size_t i = 20; intact && i < kPacketBytes; ++i) intact = buffer[i] == static_cast<uint8_t>(i * 7);
          ++run.Received;
          if (!intact) ++run.Corrupt;
          run.LatencyNs.push_back(now - stamp);
        }
      }
    }
  });
  uint8_t packet[kPacketBytes];
  for (size_t i = 0; i < kPacketBytes; ++i) packet[i] = static_cast<uint8_t>(i * 7);
  // 0x80 is RTP version 2 with no padding, extension or CSRC entries, and the zero after it is
  // payload type 0 (PCMU) with the marker clear. The timestamp and SSRC bytes keep the fill
  // pattern, the same in every packet.
  packet[0] = 0x80;
  packet[1] = 0;
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
  // Each wakeup is computed from the previous deadline, not from the current time, so the time
  // spent sending does not stretch the 20 ms period. 500 ticks of 200 packets make 100,000 sends.
  auto next = std::chrono::steady_clock::now();
  for (int tick = 0; tick < kPacketsPerSecond * kSeconds; ++tick) {
    for (const TCall& call : calls) {
      for (const bool fromAlice : {true, false}) {
        const uint64_t stamp = NowNs();
        std::memcpy(packet + 12, &stamp, sizeof stamp);
        // The sequence number goes out high byte first: tick 300 becomes 1 and 44. Both directions
        // of every call use the same number within a tick.
        packet[2] = static_cast<uint8_t>(tick >> 8);
        packet[3] = static_cast<uint8_t>(tick);
        relay.sin_port = htons(fromAlice ? call.ToBob : call.ToAlice);
        sendto(fromAlice ? call.Alice : call.Bob, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&relay),
               sizeof relay);
        // Counted whatever sendto returned, so a send that failed shows up as lost.
        ++run.Sent;
      }
    }
    next += std::chrono::milliseconds(1000 / kPacketsPerSecond);
    std::this_thread::sleep_until(next);
  }
  // The flag must be cleared before the join, since the reader does not leave its loop while it is
  // set.
  sending = false;
  reader.join();
  return run;
}

std::vector<TCall> MakePhones() {
  std::vector<TCall> calls(kCalls);
  for (TCall& call : calls) {
    call.Alice = BindUdp("127.0.0.2", call.AlicePort);
    call.Bob = BindUdp("127.0.0.3", call.BobPort);
  }
  return calls;
}

void ClosePhones(std::vector<TCall>& calls) {
  for (TCall& call : calls) {
    close(call.Alice);
    close(call.Bob);
  }
}

// Reorders the values in place, since nth_element only puts the wanted one where sorting would.
// For 100,000 values the index is 99,000; for a single value it is 0, and the index stays below
// the size.
uint64_t P99(std::vector<uint64_t>& values) {
  if (values.empty()) return 0;
  const size_t at = values.size() * 99 / 100;
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(at), values.end());
  return values[at];
}

void Report(benchmark::State& state, TRun& run, double cpuSeconds) {
  // Divides by packets received, not sent: 0.5 s of CPU over 100,000 packets gives 5,000 ns each.
  // With nothing received the result is 0 instead of a division by zero.
  const double perPacket = run.Received ? cpuSeconds * 1e9 / static_cast<double>(run.Received) : 0;
  state.SetIterationTime(cpuSeconds);
  state.counters["cpu_ns_per_packet"] = perPacket;
  state.counters["p99_added_latency_us"] = static_cast<double>(P99(run.LatencyNs)) / 1000.0;
  state.counters["relayed"] = static_cast<double>(run.Received);
  // The min keeps the unsigned subtraction from wrapping to a huge number should more packets
  // arrive than were sent.
  state.counters["lost"] = static_cast<double>(run.Sent - std::min(run.Sent, run.Received));
  state.counters["corrupt"] = static_cast<double>(run.Corrupt);
}

// ---- ours ----

double ThreadsCpuSeconds(const TSIPService& service) {
  double total = 0;
  for (const auto& thread : service.RTPThreads) {
    // Each thread has its own CPU clock, which can be read only while the thread exists; a thread
    // whose clock cannot be read adds nothing.
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(static_cast<pthread_t>(thread->Handle()), &clock) == 0 && clock_gettime(clock, &t) == 0)
      total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  return total;
}

void BM_OurRelay(benchmark::State& state) {
  // The port range is set and published before the service starts.
  MailServer().Set(TMailServer::RTPPortStart, kOurFirstPort);
  MailServer().Set(TMailServer::RTPPortCount, kPortCount);
  PublishVoIPSettings(MailServer());
  for (auto _ : state) {
    TSIPService* service = StartSIPService();
    if (!service || !StartRTPRelay(*service, 2 * kStreams)) {
      state.SkipWithError("cannot start the relay");
      break;
    }
    std::vector<TCall> calls = MakePhones();
    for (int i = 0; i < kCalls; ++i) {
      // Both registrations of a call share this id, which ties Alice's and Bob's sides together.
      TCall& call = calls[static_cast<size_t>(i)];
      const std::string id = "bench-" + std::to_string(i);
      RTPNATAdd(id, id, "sip:alice@x", "", true, 0, "audio", rsmSendRecv, "127.0.0.2", call.AlicePort, "127.0.0.1",
                "127.0.0.2", call.ToAlice, "", "");
      RTPNATAdd(id, id, "sip:bob@x", "", false, 0, "audio", rsmSendRecv, "127.0.0.3", call.BobPort, "127.0.0.1",
                "127.0.0.3", call.ToBob, "", "");
    }
    // Taken after the ports are set up, so the difference covers the traffic and not the setup.
    const double before = ThreadsCpuSeconds(*service);
    TRun run = Traffic(calls);
    const double cpu = ThreadsCpuSeconds(*service) - before;
    StopRTPRelay(*service);
    StopSIPService();
    ClosePhones(calls);
    Report(state, run, cpu);
  }
}

// ---- rtpengine over its ng protocol ----

std::string Bencode(const std::vector<std::pair<std::string, std::string>>& items) {
  // Every string is preceded by its length in bytes, so command=ping becomes d7:command4:pinge.
  std::string out = "d";
  for (const auto& [key, value] : items)
    out += std::to_string(key.size()) + ":" + key + std::to_string(value.size()) + ":" + value;
  return out + "e";
}

// The string value of key in a flat bencoded reply; "" when absent.
std::string BencodedValue(const std::string& reply, const std::string& key) {
  const std::string tag = std::to_string(key.size()) + ":" + key;
  const size_t at = reply.find(tag);
  if (at == std::string::npos) return "";
  // In 3:sdp5:hello the tag 3:sdp is found first, the digits up to the next colon give 5, and the
  // five bytes after it are returned.
  size_t p = at + tag.size();
  const size_t colon = reply.find(':', p);
  if (colon == std::string::npos) return "";
  const size_t length = std::strtoul(reply.substr(p, colon - p).c_str(), nullptr, 10);
  return reply.substr(colon + 1, length);
}

// Owns the rtpengine child process and the UDP socket that controls it; both end with the object,
// also when Start fails halfway.
class TEngine {
public:
  bool Start() {
    const std::string program = TSpawnedProcess::FindProgram("rtpengine");
    if (program.empty()) return false;
    TSpawnOptions options;
    options.OutputFile = ScratchRoot("bench_rtp_relay") + "rtpengine.log";
    const std::string ng = "127.0.0.1:" + std::to_string(kNgPort);
    if (!FProcess.Spawn({program, "--config-file=none", "--foreground", "--log-stderr", "--table=-1",
                         "--interface=127.0.0.1", "--listen-ng=" + ng, "--port-min=" + std::to_string(kPeerFirstPort),
                         "--port-max=" + std::to_string(kPeerFirstPort + kPortCount - 1), "--log-level=3",
                         "--num-threads=4", "--delete-delay=0"},
                        options))
      return false;
    FControl = socket(AF_INET, SOCK_DGRAM, 0);
    // Replies are awaited for at most 200 ms, so a lost datagram cannot hang Command.
    timeval wait{0, 200000};
    setsockopt(FControl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The process needs time before it listens, so pings are repeated until one is answered: 50
    // tries of 200 ms, about 10 seconds at most.
    for (int i = 0; i < 50; ++i)
      if (Command(Bencode({{"command", "ping"}})).find("pong") != std::string::npos) return true;
    return false;
  }
  ~TEngine() {
    if (FControl >= 0) close(FControl);
    FProcess.Stop(2000);
  }
  std::string Command(const std::string& body) {
    // rtpengine repeats the cookie at the head of its reply. A reply to an earlier command carries
    // another number and yields an empty string, as a timeout does; the trailing space keeps
    // cookie 1 from matching cookie 12.
    const std::string cookie = std::to_string(++FCookie) + " ";
    const std::string message = cookie + body;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kNgPort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(FControl, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buffer[8192];
    const ssize_t n = recv(FControl, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    const std::string reply(buffer, static_cast<size_t>(n));
    return reply.compare(0, cookie.size(), cookie) == 0 ? reply.substr(cookie.size()) : "";
  }
  // The port of the SDP rtpengine gives back for a party's SDP.
  uint16_t Offer(const std::string& command, const std::string& callID, const std::string& address, uint16_t port) {
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address +
                            "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    std::vector<std::pair<std::string, std::string>> items{
        {"command", command}, {"call-id", callID}, {"from-tag", "alice"}, {"sdp", sdp}};
    if (command == "answer") items.push_back({"to-tag", "bob"});
    const std::string answer = BencodedValue(Command(Bencode(items)), "sdp");
    // The port follows the 8 characters of the tag, and strtoul stops at the space after it. A
    // refusal or timeout leaves no such line and gives 0, which the caller takes as failure.
    const size_t m = answer.find("m=audio ");
    return m == std::string::npos ? 0 : static_cast<uint16_t>(std::strtoul(answer.c_str() + m + 8, nullptr, 10));
  }
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(FProcess.Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // counting starts after the last one, at field 3. Fields 14 and 15 are user and system time in
    // clock ticks: 250 + 50 ticks at 100 a second are 3 seconds.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

private:
  TSpawnedProcess FProcess;
  int FControl = -1;
  int FCookie = 0;
};

void BM_Rtpengine(benchmark::State& state) {
  for (auto _ : state) {
    TEngine engine;
    if (!engine.Start()) {
      state.SkipWithError("rtpengine does not start (Debian rtpengine-daemon)");
      break;
    }
    std::vector<TCall> calls = MakePhones();
    bool ready = true;
    for (int i = 0; i < kCalls && ready; ++i) {
      TCall& call = calls[static_cast<size_t>(i)];
      const std::string id = "bench-" + std::to_string(i);
      // Alice's offer goes to Bob with the port that reaches Alice, and
      // Bob's answer to Alice with the one that reaches Bob.
      call.ToAlice = engine.Offer("offer", id, "127.0.0.2", call.AlicePort);
      call.ToBob = engine.Offer("answer", id, "127.0.0.3", call.BobPort);
      ready = call.ToAlice != 0 && call.ToBob != 0;
    }
    if (!ready) {
      ClosePhones(calls);
      state.SkipWithError("rtpengine refused an offer or answer");
      break;
    }
    const double before = engine.CpuSeconds();
    TRun run = Traffic(calls);
    const double cpu = engine.CpuSeconds() - before;
    ClosePhones(calls);
    Report(state, run, cpu);
  }
}

// One iteration already holds the full 10 seconds of traffic, so the count is fixed at one; the
// manual time is the CPU seconds handed over by Report, not elapsed time.
BENCHMARK(BM_OurRelay)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rtpengine)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gs::bench

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, nullptr); }
