// The mail flow's shared paths under eight threads at once:
// - ClaimDueFiles taking 20,000 due spool files (oldest first, 16 a call,
//   as the spool manager asks) from one folder, against a plain readdir and
//   rename(2) loop in each thread making the same claims (".tmp" renamed to
//   ".tm$"; a failed rename is another thread's claim);
// - RequireConnection and ReleaseConnection of TIPConnectionCounter over
//   1,000 client addresses, against abseil's flat_hash_map of the same
//   limit and count under one std::mutex.
// The folder lies in a fresh temporary folder on the disk, refilled outside
// the timed part of each run, and removed at the end. Each side's claims and
// answers are compared once, before the runs.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailflow/IPConnectionCounterUnit.h"
#include "mailflow/MailQueueUnit.h"
#include "bench/BenchMain.h"
#include "plugin/UnitTable.h"

namespace {

constexpr int kThreads = 8;
constexpr int kFiles = 20000;
constexpr int kClaimBatch = 16;
constexpr int kAddresses = 1000;
constexpr int kConnectionsPerThread = 200000;

// ---- claims -----------------------------------------------------------------------

const std::string& Root() { return gs::bench::ScratchRoot("bench_mailflow"); }

// A fresh folder of due spool files (none carries a retry suffix), each
// written a second after the one before.
std::string FillFolder(int run) {
  const std::string folder = Root() + "spool" + std::to_string(run) + "/";
  std::filesystem::create_directories(folder);
  const time_t base = time(nullptr) - kFiles;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = folder + "2026121012000000" + std::to_string(10000 + i) + ".tmp";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "x", 1) != 1) std::abort();
    const timespec times[2] = {{base + i, 0}, {base + i, 0}};
    futimens(fd, times);
    close(fd);
  }
  return folder;
}

template <class Claim>
int64_t ClaimFromThreads(Claim claim) {
  std::atomic<int64_t> claimed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { claimed += claim(); });
  for (std::thread& t : threads) t.join();
  return claimed;
}

int64_t OurClaims(const std::string& folder) {
  return ClaimFromThreads([&folder] {
    int64_t mine = 0;
    for (;;) {
      const std::vector<std::string> got = gs::ClaimDueFiles(folder, kClaimBatch, false, false);
      if (got.empty()) return mine;
      mine += static_cast<int64_t>(got.size());
    }
  });
}

int64_t PeerClaims(const std::string& folder) {
  return ClaimFromThreads([&folder] {
    int64_t mine = 0;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return mine;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
      const std::string path = folder + name;
      const std::string claimed = path.substr(0, path.size() - 4) + ".tm$";
      if (rename(path.c_str(), claimed.c_str()) == 0) ++mine;
    }
    closedir(dir);
    return mine;
  });
}

int gRun = 0;

template <int64_t (*Claims)(const std::string&)>
void ClaimBench(benchmark::State& state) {
  int64_t claimed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = FillFolder(++gRun);
    state.ResumeTiming();
    claimed = Claims(folder);
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    gs::ForgetFolderListing(folder);
    state.ResumeTiming();
  }
  state.counters["claimed"] = static_cast<double>(claimed);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// ---- connections per address ------------------------------------------------------------

const std::vector<std::string>& Addresses() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> a;
    for (int i = 0; i < kAddresses; ++i)
      a.push_back("10." + std::to_string(i % 7) + "." + std::to_string(i / 7 % 256) + "." + std::to_string(i % 251));
    return a;
  }();
  return addresses;
}

// Each thread connects and disconnects kConnectionsPerThread times, each
// time from the next address of its own walk; the number allowed.
template <class Require, class Release>
int64_t ConnectFromThreads(Require require, Release release) {
  std::atomic<int64_t> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<std::string>& addresses = Addresses();
      int64_t mine = 0;
      for (int i = 0; i < kConnectionsPerThread; ++i) {
        const std::string& ip = addresses[(static_cast<size_t>(i) * 13 + static_cast<size_t>(t) * 127) % kAddresses];
        mine += require(ip) ? 1 : 0;
        release(ip);
      }
      allowed += mine;
    });
  }
  for (std::thread& t : threads) t.join();
  return allowed;
}

// A limit of 4: with eight threads an address is sometimes refused.
constexpr int32_t kLimit = 4;

int64_t OurConnections() {
  gs::TIPConnectionCounter counter;
  return ConnectFromThreads([&](const std::string& ip) { return counter.RequireConnection(ip, kLimit); },
                            [&](const std::string& ip) { counter.ReleaseConnection(ip); });
}

struct TPeerInfo {
  int32_t Limit;
  int32_t Count;
};

int64_t PeerConnections() {
  std::mutex lock;
  absl::flat_hash_map<std::string, TPeerInfo> counts;
  return ConnectFromThreads(
      [&](const std::string& ip) {
        std::lock_guard<std::mutex> guard(lock);
        TPeerInfo& info = counts.try_emplace(ip, TPeerInfo{kLimit, 0}).first->second;
        const bool allowed = info.Limit == 0 || (info.Limit > 0 && info.Count < info.Limit);
        ++info.Count;
        return allowed;
      },
      [&](const std::string& ip) {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = counts.find(ip);
        if (it == counts.end()) return;
        if (it->second.Count > 0) --it->second.Count;
        if (it->second.Count <= 0) counts.erase(it);
      });
}

template <int64_t (*Connections)()>
void ConnectionBench(benchmark::State& state) {
  int64_t allowed = 0;
  for (auto _ : state) allowed = Connections();
  state.counters["allowed"] = static_cast<double>(allowed);
  state.SetItemsProcessed(state.iterations() * kThreads * kConnectionsPerThread);
}

BENCHMARK(ClaimBench<OurClaims>)
    ->Name("claims/20000 due files x 8 threads/ClaimDueFiles")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(ClaimBench<PeerClaims>)
    ->Name("claims/20000 due files x 8 threads/readdir + rename")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(ConnectionBench<OurConnections>)
    ->Name("connections/1000 addresses x 8 threads/TIPConnectionCounter")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ConnectionBench<PeerConnections>)
    ->Name("connections/1000 addresses x 8 threads/absl::flat_hash_map + std::mutex")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Every file is claimed exactly once on both sides, and both counters
// answer alike for one thread.
bool SameResults() {
  const std::string ours = FillFolder(++gRun), peer = FillFolder(++gRun);
  const int64_t ourClaims = OurClaims(ours), peerClaims = PeerClaims(peer);
  size_t ourLeft = 0, peerLeft = 0;
  for (const auto& e : std::filesystem::directory_iterator(ours)) ourLeft += e.path().extension() == ".tmp";
  for (const auto& e : std::filesystem::directory_iterator(peer)) peerLeft += e.path().extension() == ".tmp";
  std::filesystem::remove_all(ours);
  std::filesystem::remove_all(peer);
  gs::ForgetFolderListing(ours);
  std::printf("claims: ours %lld (%zu left), peer %lld (%zu left), of %d\n", static_cast<long long>(ourClaims),
              ourLeft, static_cast<long long>(peerClaims), peerLeft, kFiles);

  gs::TIPConnectionCounter counter;
  absl::flat_hash_map<std::string, TPeerInfo> counts;
  bool same = true;
  for (int i = 0; i < 3 * kLimit; ++i) {
    TPeerInfo& info = counts.try_emplace("10.0.0.1", TPeerInfo{kLimit, 0}).first->second;
    const bool peerAllowed = info.Count++ < info.Limit;
    same = same && counter.RequireConnection("10.0.0.1", kLimit) == peerAllowed;
  }
  return same && ourClaims == kFiles && peerClaims == kFiles && ourLeft == 0 && peerLeft == 0;
}

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, SameResults); }
