// An address checked against a 10,000-entry IP list, prepared against a
// linear scan of the same entries with the same pattern matcher, and through
// "relay.dat" as the server reads it; unique file names against mkstemp(3),
// both creating and removing the file in the same folder.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/UnitTable.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"

namespace {

constexpr int kEntries = 10000;

// One set of data behind the timed functions: the same 10,000 entries as plain text, as a prepared
// list and as relay.dat, so the three lookups answer the same question.
struct TLists {
  std::string Dir;
  std::vector<std::string> Entries;
  gs::TIPList Prepared;
  // Addresses checked in turn: hits spread over the list and misses.
  std::vector<std::string> Probes;

  TLists() {
    gs::InitializeUnits();
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a literal.
    char pattern[] = "/tmp/gsbench.XXXXXX";
    Dir = mkdtemp(pattern);
    gs::SetConfigPath(Dir + "/");
    mkdir((Dir + "/spool").c_str(), 0700);
    std::string list;
    for (int i = 0; i < kEntries; ++i) {
      const int a = 10 + i % 200, b = (i * 7) % 256, c = (i * 13) % 256;
      Entries.push_back(i % 2 ? std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + ".0/24"
                              : std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + ".9");
      list += Entries.back() + "\r\n";
    }
    std::ofstream(Dir + "/relay.dat", std::ios::binary) << list;
    for (const std::string& entry : Entries) Prepared.AddList(entry);
    Prepared.Finish();
    for (int i = 0; i < 64; ++i) {
      const std::string& e = Entries[static_cast<size_t>(i) * 151 % kEntries];
      Probes.push_back(i % 2 ? e.substr(0, e.rfind('.')) + ".9" : "203.0.113." + std::to_string(i));
    }
  }
  ~TLists() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
};

TLists& Lists() {
  // Built on the first call, which each benchmark makes before its loop, so the setup stays out of
  // the timings.
  static TLists lists;
  return lists;
}

void BM_IPList10k_Prepared(benchmark::State& state) {
  TLists& l = Lists();
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += l.Prepared.Matches(l.Probes[i++ % l.Probes.size()]);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_IPList10k_LinearScan(benchmark::State& state) {
  TLists& l = Lists();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const std::string& ip = l.Probes[i++ % l.Probes.size()];
    bool hit = false;
    // The scan stops at the first match; a miss, which is every second probe, walks all 10,000
    // entries.
    for (const std::string& entry : l.Entries) {
      if (gs::MatchIPPattern(ip, entry)) {
        hit = true;
        break;
      }
    }
    hits += hit;
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_IPList10k_RelayFile(benchmark::State& state) {
  TLists& l = Lists();
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += gs::IPInList(l.Probes[i++ % l.Probes.size()], "", true);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_UniqueFileName(benchmark::State& state) {
  const std::string folder = Lists().Dir + "/spool/";
  for (auto _ : state) {
    const std::string name = gs::UniqueFileName(folder, ".tmp", false, "");
    unlink(name.c_str());
  }
}

void BM_mkstemp(benchmark::State& state) {
  const std::string folder = Lists().Dir + "/spool/";
  for (auto _ : state) {
    std::string name = folder + "XXXXXX.tmp";
    // The 4 is the length of ".tmp", which the X's must directly precede. mkstemps overwrites them
    // in place, so the name is built anew each round.
    const int fd = mkstemps(name.data(), 4);
    close(fd);
    unlink(name.c_str());
  }
}

BENCHMARK(BM_IPList10k_Prepared);
BENCHMARK(BM_IPList10k_LinearScan);
BENCHMARK(BM_IPList10k_RelayFile);
BENCHMARK(BM_UniqueFileName);
BENCHMARK(BM_mkstemp);

}  // namespace

BENCHMARK_MAIN();
