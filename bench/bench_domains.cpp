// Whether a domain is served: IsLocalDomain over 10,000 served domains
// (thread lock 7 and the unit's name index, case ignored) against a
// std::unordered_set<std::string> of the same lower-cased names. One
// iteration is 1,000,000 lookups of the same names in the same order, half
// of them not served; both sides must count the same hits, checked once
// before the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "accounts/DomainUnit.h"
#include "plugin/UnitTable.h"

namespace {

constexpr int kServed = 10000;
constexpr int kLookups = 1000000;

struct TWorkload {
  std::vector<std::string> Served;
  std::vector<std::string> Lookups;
  size_t Hits = 0;
};

std::string DomainName(std::mt19937& random, int n) {
  static const char* const kTops[] = {"com", "org", "net", "de", "co.uk", "example"};
  return "mail" + std::to_string(n) + "." + std::to_string(random() % 100000) + "-customer." +
         kTops[random() % std::size(kTops)];
}

const TWorkload& Workload() {
  static const TWorkload work = [] {
    TWorkload w;
    std::mt19937 random(46);
    for (int i = 0; i < kServed; ++i) w.Served.push_back(DomainName(random, i));
    w.Lookups.reserve(kLookups);
    for (int i = 0; i < kLookups; ++i) {
      if (i % 2 == 0) {
        w.Lookups.push_back(w.Served[random() % kServed]);
        ++w.Hits;
      } else {
        // Shaped like the served names, numbered past them.
        w.Lookups.push_back(DomainName(random, kServed + static_cast<int>(random() % kServed)));
      }
    }
    return w;
  }();
  return work;
}

void BM_IsLocalDomain(benchmark::State& state) {
  const TWorkload& w = Workload();
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const std::string& name : w.Lookups) hits += gs::IsLocalDomain(name);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLookups);
}

void BM_UnorderedSet(benchmark::State& state) {
  const TWorkload& w = Workload();
  const std::unordered_set<std::string> served(w.Served.begin(), w.Served.end());
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const std::string& name : w.Lookups) hits += served.count(name);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLookups);
}

BENCHMARK(BM_IsLocalDomain)->Name("IsLocalDomain/10000 served, 1000000 lookups")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedSet)
    ->Name("std::unordered_set<std::string>/10000 served, 1000000 lookups")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  const TWorkload& w = Workload();
  gs::ClearDomainList();
  gs::AddDomain("", kServed);
  for (const std::string& name : w.Served) gs::AddDomain(name, 1);
  // The same verdicts on both sides, outside the timing.
  const std::unordered_set<std::string> served(w.Served.begin(), w.Served.end());
  size_t ours = 0, peers = 0;
  for (const std::string& name : w.Lookups) {
    ours += gs::IsLocalDomain(name);
    peers += served.count(name);
  }
  if (ours != peers || gs::GetDomainCount() != static_cast<int32_t>(served.size())) {
    std::fprintf(stderr, "verdicts differ: %zu against %zu hits\n", ours, peers);
    return 1;
  }
  std::printf("hits per run: %zu of %d lookups (%zu expected)\n", ours, kLookups, w.Hits);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::ClearDomainList();
  gs::FinalizeUnits();
  return 0;
}
