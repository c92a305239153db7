// A full wave of the directory cache over a tree of 200,000 files in 5,000
// folders (50 folders of 99 sub-folders each plus themselves, 40 files in
// every folder, made by the benchmark in a temporary folder) against
// nftw(3) walking the same tree (FTW_PHYS) and summing the file sizes.
// - BM_Wave_NoWrites: the wave's walk (enumeration, counting, the checks it
//   makes after every entry, the child lists) with the folder rows' writes
//   left out; only its journal row is written.
// - BM_Wave_WithWrites: the whole wave into a SQLite database, every
//   folder's sub-folder list in one transaction.
// - BM_Nftw: the peer.
// Pacing is off on the wave's side (no pause between entries), since the
// peer has none. Both sides' totals are compared once, before timing. The
// tree lives in /dev/shm where it can, so that both sides read the same
// memory and the program ends promptly.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/dircache/DirectoryCacheScan.h"
#include "platform/RuntimeFolder.h"
#include "plugin/UnitTable.h"

namespace {

constexpr int kTop = 50, kSub = 99, kFilesPerFolder = 40;

std::atomic<int64_t> gSeconds{1700000000};
int64_t NextSecond() { return gSeconds.fetch_add(1); }

// The wave without the folder rows' writes.
class TDryWaves : public gs::TDiskCacheWaves {
public:
  using TDiskCacheWaves::TDiskCacheWaves;
  bool UpdateDirectoryRow(const std::string&, gs::TDirectoryNode&) override { return true; }
  bool UpdateList(const std::string&, const std::vector<std::unique_ptr<gs::TDirectoryNode>>&, bool) override {
    return true;
  }
};

struct TWaveBench {
  std::string Dir, Root;
  int64_t Files = 0, Bytes = 0;
  std::unique_ptr<gs::TDirectoryCache> Cache;

  TWaveBench() {
    gs::InitializeUnits();
    // In memory where it can be: removing 200,000 files from a disk took
    // minutes after the last row on a busy machine.
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/gsbenchwaves.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    Dir = pattern;
    Root = Dir + "/Mail/";
    gs::SetRuntimeFolder(Dir);
    gs::TDirCacheSettings settings;
    settings.MailRoot = Root;
    settings.DirectoryCacheConnectionString = Dir + "/cache.db;;;;7;3";
    settings.DBPoolSize = 4;
    gs::SetDirCacheSettings(settings);
    if (!gs::TDirectoryCache::UpdateDB(settings.DirectoryCacheConnectionString)) std::abort();
    // Waves start in seconds of their own without waiting for the clock.
    gs::SetWaveClock(NextSecond);
    const std::string content(2048, 'm');
    for (int t = 0; t < kTop; ++t) {
      const std::string top = Root + "domain" + std::to_string(t) + "/";
      for (int s = -1; s < kSub; ++s) {
        const std::string folder = s < 0 ? top : top + "user" + std::to_string(s) + "/";
        std::filesystem::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
          const size_t size = static_cast<size_t>((t * 7 + (s + 1) * 13 + f * 31) % 2048);
          std::ofstream(folder + std::to_string(f) + ".msg", std::ios::binary).write(content.data(), size);
          ++Files;
          Bytes += static_cast<int64_t>(size);
        }
      }
    }
    Cache = std::make_unique<gs::TDirectoryCache>();
    if (!Cache->DBCacheInit(false)) std::abort();
  }
  ~TWaveBench() {
    Cache.reset();
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
};

TWaveBench& Bench() {
  static TWaveBench bench;
  return bench;
}

int64_t gNftwFiles = 0, gNftwBytes = 0;
int SumFile(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F) {
    ++gNftwFiles;
    gNftwBytes += st->st_size;
  }
  return 0;
}

bool Nftw(const std::string& root) {
  gNftwFiles = gNftwBytes = 0;
  return nftw(root.c_str(), SumFile, 64, FTW_PHYS) == 0;
}

void CompareOnce(benchmark::State& state) {
  static bool compared = false;
  if (compared) return;
  compared = true;
  TWaveBench& b = Bench();
  gs::TDiskCacheWaves waves(*b.Cache);
  int64_t size = 0, count = 0;
  if (!waves.DoWave(b.Root, INT_MAX, 0, "", false) || !b.Cache->GetDirectoryStats(b.Root, size, count, true) ||
      !Nftw(b.Root) || size != gNftwBytes || count != gNftwFiles || count != b.Files)
    state.SkipWithError("the wave and nftw disagree");
  std::printf("tree: %lld files, %lld bytes; the wave stored and nftw summed the same\n",
              static_cast<long long>(count), static_cast<long long>(size));
}

void BM_Wave_NoWrites(benchmark::State& state) {
  CompareOnce(state);
  TWaveBench& b = Bench();
  TDryWaves waves(*b.Cache);
  for (auto _ : state)
    if (!waves.DoWave(b.Root, INT_MAX, 0, "", false)) state.SkipWithError("wave failed");
  state.counters["files"] = static_cast<double>(b.Files);
}
BENCHMARK(BM_Wave_NoWrites)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Wave_WithWrites(benchmark::State& state) {
  CompareOnce(state);
  TWaveBench& b = Bench();
  gs::TDiskCacheWaves waves(*b.Cache);
  for (auto _ : state)
    if (!waves.DoWave(b.Root, INT_MAX, 0, "", false)) state.SkipWithError("wave failed");
  state.counters["files"] = static_cast<double>(b.Files);
}
BENCHMARK(BM_Wave_WithWrites)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Nftw(benchmark::State& state) {
  CompareOnce(state);
  TWaveBench& b = Bench();
  for (auto _ : state)
    if (!Nftw(b.Root)) state.SkipWithError("nftw failed");
  state.counters["files"] = static_cast<double>(gNftwFiles);
}
BENCHMARK(BM_Nftw)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
