// The SIP proxy and registrar under sipp: 2,000 calls, each a REGISTER of
// alice's phone (challenged, then sent again with the digest) and a call from
// alice to bob@example.org (INVITE, 180, 200, ACK, BYE along the recorded
// route). Ours: the SIP host of the tests (request processing, registrar,
// call table, media relay off) inside this process. Peer: Kamailio as a
// stateful proxy and registrar (tm, rr, registrar, usrloc; auth for the same
// challenge), bench/data/sip_proxy/kamailio.cfg. Both carry the same sipp
// scenarios (register.xml, uac.xml and uas.xml there) over UDP. Reported:
// CPU per call (our process less the thread sampler; every Kamailio
// process), medians of three runs, each side's idle CPU rate beside it, and
// the most threads our process held during the run. sipp must count every
// call successful on both sides, or the run is refused.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "bench/BenchMain.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestServer.h"
#include "voip/VoIPSettings.h"

namespace gs::bench {
namespace {

constexpr int kCalls = 2000;
constexpr int kCallsPerSecond = 200;
constexpr const char* kDomain = "example.org";
constexpr const char* kPassword = "secret";
// The domain's bit that lets its accounts use the VoIP service.
constexpr uint8_t kDomainVoIPAccess = 0x02;

std::string Data(const std::string& name) { return std::string(GS_BENCH_DATA_DIR) + "/sip_proxy/" + name; }

double ThreadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// utime + stime of one /proc/<pid>/stat, with the process group; false when
// unreadable.
bool ReadStat(const std::string& path, int& group, double& cpu) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  uint64_t user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 5) group = std::stoi(field);
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  cpu = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

// CPU seconds of every live process of a process group.
double GroupCpuSeconds(int group) {
  double total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    int itsGroup = 0;
    double cpu = 0;
    if (ReadStat(entry.path().string() + "/stat", itsGroup, cpu) && itsGroup == group) total += cpu;
  }
  return total;
}

int OwnThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

// Samples this process's thread count until stopped.
class TThreadPeak {
public:
  TThreadPeak() : FThread([this] {
      while (!FStop.load()) {
        FPeak.store(std::max(FPeak.load(), OwnThreads()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  ~TThreadPeak() { Stop(); }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  int Peak() const { return FPeak.load(); }
  double CpuSeconds() { return ThreadCpuSeconds(FThread.native_handle()); }

private:
  std::atomic<bool> FStop{false};
  std::atomic<int> FPeak{0};
  std::thread FThread;
};

// Something holds UDP port on 127.0.0.3.
bool UDPPortTaken(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

// The start of the error log of the calling sipp in its folder.
std::string FirstErrors(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::filesystem::path& log = entry.path();
    if (!log.filename().string().starts_with("uac") || !log.filename().string().ends_with("_errors.log")) continue;
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return "; " + log.filename().string() + ": " + text.substr(0, 1500);
  }
  return std::string();
}

// The calls through the proxy at 127.0.0.1:proxyPort over UDP: bob's phone
// registers once from the port it then answers on (sipp on 127.0.0.3), then
// alice's sipp on 127.0.0.2 places the calls. True when both counted every
// call successful.
bool RunCalls(int proxyPort, std::string& error) {
  // A folder per run for sipp's logs.
  static int runs = 0;
  const std::string work = ScratchRoot("bench_sip_proxy") + "run" + std::to_string(++runs) + "/";
  std::filesystem::create_directories(work);
  const std::string sipp = test::FindTool("sipp");
  if (sipp.empty()) {
    error = "sipp is not installed (Debian sip-tester)";
    return false;
  }
  const std::string proxy = "127.0.0.1:" + std::to_string(proxyPort);
  const std::string phonePort = std::to_string(test::FreeLoopbackPort());
  TSpawnOptions options;
  options.WorkDir = work;
  std::string out;
  if (RunProgram({sipp, proxy, "-sf", Data("register.xml"), "-i", "127.0.0.3", "-p", phonePort, "-m", "1",
                  "-timeout", "20s", "-nostdin", "-trace_err"},
                 &out, 60000, options) != 0) {
    error = "bob's phone did not register: " + out.substr(0, 2000) + FirstErrors(work);
    return false;
  }
  options.OutputFile = work + "phone.log";
  test::TChildProcess phone;
  if (!phone.Start({sipp, "-sf", Data("uas.xml"), "-i", "127.0.0.3", "-p", phonePort, "-m", std::to_string(kCalls),
                    "-timeout", "120s", "-nostdin", "-trace_err"},
                   options)) {
    error = "bob's sipp did not start";
    return false;
  }
  // The phone listens before the first call is routed to it.
  bool listening = false;
  for (int i = 0; i < 250 && !(listening = UDPPortTaken(std::stoi(phonePort))); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!listening) {
    error = "bob's sipp does not listen";
    return false;
  }
  options.OutputFile.clear();
  const int caller = RunProgram({sipp, proxy, "-sf", Data("uac.xml"), "-i", "127.0.0.2", "-p",
                                 std::to_string(test::FreeLoopbackPort()), "-m", std::to_string(kCalls), "-r",
                                 std::to_string(kCallsPerSecond), "-timeout", "120s", "-nostdin", "-trace_err"},
                                &out, 180000, options);
  const bool phoneDone = phone.Wait(30000);
  if (caller != 0 || !phoneDone || phone.ExitCode() != 0) {
    const size_t failed = out.find("Failed call");
    error = "sipp counted failed calls (alice " + std::to_string(caller) + ", bob " +
            (phoneDone ? std::to_string(phone.ExitCode()) : std::string("running")) + "): " +
            (failed == std::string::npos ? out.substr(0, 2000) : out.substr(failed, 200)) + FirstErrors(work);
    return false;
  }
  return true;
}

// CPU a side spends idle (its timers), measured over this long before the
// calls and reported beside them: the per-call figure includes it.
constexpr auto kIdle = std::chrono::seconds(2);

template <class CpuSeconds>
double IdleCpuMsPerSecond(CpuSeconds cpu) {
  const double before = cpu();
  std::this_thread::sleep_for(kIdle);
  return (cpu() - before) * 1000.0 / std::chrono::duration<double>(kIdle).count();
}

void Report(benchmark::State& state, double cpuSeconds, int threads, double idle) {
  state.SetIterationTime(cpuSeconds);
  state.counters["idle_cpu_ms_per_s"] = idle;
  state.counters["cpu_us_per_call"] = cpuSeconds * 1e6 / kCalls;
  state.counters["calls"] = kCalls;
  if (threads > 0) state.counters["threads_peak"] = threads;
}

// ---- ours ----

// example.org served with alice and bob, whose phones may use VoIP; the
// host on a free port of 127.0.0.1 shows that address to the phones.
void MakeWorld(test::TSIPTestHost& host) {
  const std::string root = ScratchRoot("bench_sip_proxy");
  const std::string mail = root + "mail/", config = root + "config/";
  std::filesystem::create_directories(mail);
  std::filesystem::create_directories(config + kDomain);
  MailServer().Set(TMailServer::MailPath, mail);
  MailServer().Set(TMailServer::LogPath, root + "log/");
  MailServer().Set(TMailServer::PathStyle, 1);
  MailServer().Set(TMailServer::AccountStorage, 0);
  PublishMailServerSettings();
  SetConfigPath(config);
  ClearDomainList();
  AddDomain(kDomain, 1);
  TDomainConfig domain;
  domain.Set(TDomainConfig::OtherAccess, kDomainVoIPAccess);
  test::Put(DomainConfigFileName(kDomain), DomainConfigFileImage(domain));
  for (const char* alias : {"alice", "bob"}) {
    TUserSetting user;
    user.Set(TUserSetting::Attribute, aaUser);
    user.Set(TUserSetting::Alias, alias);
    user.Set(UserFields::Password, std::string(kPassword));
    user.Set(UserFields::MailBoxPath, std::string(kDomain) + "/" + alias + "/");
    WriteAccountRecord(kDomain, user, FindAccountRecordIndex(kDomain, alias));
  }
  test::TSIPHostOptions options;
  options.IPv6 = false;
  options.TimerMs = 100;  // the periodic work runs as in a service
  if (!host.Start(options)) return;
  TVoIPSettings settings;
  settings.SIPPort = host.Port();
  settings.SIPLocalAddress = "127.0.0.1";
  settings.SIPLocalNetworks = "127.0.0.*";
  // The peer does not touch media: neither do we.
  settings.SIPDisableMediaRelay = true;
  PublishVoIPSettings(MailServer(), settings);
}

void BM_Ours(benchmark::State& state) {
  for (auto _ : state) {
    test::TSIPTestHost host;
    MakeWorld(host);
    if (!host.Running()) {
      state.SkipWithError(("the SIP host does not start: " + host.Error()).c_str());
      break;
    }
    TThreadPeak threads;
    const double idle = IdleCpuMsPerSecond([&] { return ProcessCpuSeconds() - threads.CpuSeconds(); });
    const double before = ProcessCpuSeconds() - threads.CpuSeconds();
    std::string error;
    const bool done = RunCalls(host.Port(), error);
    const double cpu = ProcessCpuSeconds() - threads.CpuSeconds() - before;
    threads.Stop();
    host.Stop();
    if (!done) {
      state.SkipWithError(error.c_str());
      break;
    }
    Report(state, cpu, threads.Peak(), idle);
  }
}

// ---- Kamailio ----

test::TTestServer::TConfig KamailioConfig() {
  test::TTestServer::TConfig config;
  config.Name = "kamailio";
  config.Command = [](const test::TTestServer& s) {
    const std::string port = std::to_string(s.Port());
    return std::vector<std::string>{"kamailio", "-f", Data("kamailio.cfg"), "-DD", "-E", "-l",
                                    "udp:127.0.0.1:" + port, "-l", "tcp:127.0.0.1:" + port, "-Y", s.DataDir(), "-w",
                                    s.DataDir(), "-P", s / "kamailio.pid", "-m", "256", "-M", "16"};
  };
  return config;
}

int KamailioGroup(const test::TTestServer& kamailio) {
  std::ifstream in(kamailio / "kamailio.pid");
  int pid = 0, group = 0;
  double cpu = 0;
  in >> pid;
  return pid > 0 && ReadStat("/proc/" + std::to_string(pid) + "/stat", group, cpu) ? group : 0;
}

void BM_Kamailio(benchmark::State& state) {
  for (auto _ : state) {
    test::TTestServer kamailio;
    if (!kamailio.Start(KamailioConfig())) {
      state.SkipWithError(("kamailio does not start (Debian kamailio): " + kamailio.Error()).c_str());
      break;
    }
    const int group = KamailioGroup(kamailio);
    if (group == 0) {
      state.SkipWithError("kamailio wrote no pid file");
      break;
    }
    const double idle = IdleCpuMsPerSecond([group] { return GroupCpuSeconds(group); });
    const double before = GroupCpuSeconds(group);
    std::string error;
    const bool done = RunCalls(kamailio.Port(), error);
    const double cpu = GroupCpuSeconds(group) - before;
    kamailio.Stop();
    if (!done) {
      state.SkipWithError(error.c_str());
      break;
    }
    Report(state, cpu, 0, idle);
  }
}

BENCHMARK(BM_Ours)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kamailio)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gs::bench

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, nullptr); }
