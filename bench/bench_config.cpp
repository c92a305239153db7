// API property names and account conditions.
//
// Name lookup: FindAPIProperty over the 1,475 property names, against the
// perfect hash gperf makes of the same names at build time (--ignore-case)
// and a std::unordered_map of the lower-case names (a lower-cased copy of each
// name looked up, in a stack buffer, as FindAPIProperty makes). One iteration
// is 100 passes over all names in a shuffled order, once as stored (lower
// case) and once with the first letter of every part upper-cased; every side
// must find the same id for every name, checked once before the timing.
//
// Conditions: EvaluateAccountCondition of a three-term condition over
// 100,000 account records, evaluated by mail flow's expression engine (the
// unit table serves it); the rewriting alone is timed beside it. The count of accounts accepted is checked against the
// fields once before the timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <unordered_map>
#include <vector>

#include "api_names_gperf.h"
#include "config/APIProperties.h"
#include "config/AccountCondition.h"
#include "db/AccountRecords.h"
#include "plugin/UnitTable.h"

namespace {

using namespace gs;

constexpr int kPasses = 100;
constexpr int kAccounts = 100000;
// Bracketed: the engine binds comparisons looser than AND.
constexpr const char* kCondition = "(U_Type = 0) and (u_alias like 'a%') and (u_maxbox = 1)";

struct TNames {
  std::vector<std::string> Lower;
  std::vector<std::string> Mixed;
};

const TNames& Names() {
  static const TNames names = [] {
    TNames n;
    for (const TAPIPropertyRow& row : kAPIPropertyRows) n.Lower.emplace_back(row.Name);
    std::shuffle(n.Lower.begin(), n.Lower.end(), std::mt19937(55));
    for (const std::string& name : n.Lower) {
      std::string mixed = name;
      for (size_t i = 0; i < mixed.size(); ++i)
        if (i == 0 || mixed[i - 1] == '_') mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
      n.Mixed.push_back(mixed);
    }
    return n;
  }();
  return names;
}

intptr_t Ours(const std::string& name) {
  TCommandType kind = ctNumber;
  return FindAPIProperty(name, kind);
}

intptr_t Gperf(const std::string& name) {
  const TGperfName* found = TGperfNames::Find(name.data(), name.size());
  return found ? found->id : -1;
}

class TLowerCaseMap {
public:
  TLowerCaseMap() {
    for (const TAPIPropertyRow& row : kAPIPropertyRows) FMap.emplace(std::string(row.Name), row.Command);
  }
  intptr_t Find(const std::string& name) const {
    char lower[128];
    if (name.size() > sizeof lower) return -1;
    for (size_t i = 0; i < name.size(); ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    const auto found = FMap.find(std::string_view(lower, name.size()));
    return found == FMap.end() ? -1 : found->second;
  }

private:
  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, int32_t, THash, std::equal_to<>> FMap;
};

template <typename Lookup>
void RunLookups(benchmark::State& state, const std::vector<std::string>& names, Lookup lookup) {
  int64_t sum = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < kPasses; ++pass)
      for (const std::string& name : names) sum += lookup(name);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPasses * static_cast<int64_t>(names.size()));
}

void BM_FindAPIProperty(benchmark::State& state, bool mixed) {
  RunLookups(state, mixed ? Names().Mixed : Names().Lower, Ours);
}
void BM_Gperf(benchmark::State& state, bool mixed) {
  RunLookups(state, mixed ? Names().Mixed : Names().Lower, Gperf);
}
void BM_UnorderedMap(benchmark::State& state, bool mixed) {
  const TLowerCaseMap map;
  RunLookups(state, mixed ? Names().Mixed : Names().Lower, [&map](const std::string& name) { return map.Find(name); });
}

BENCHMARK_CAPTURE(BM_FindAPIProperty, lower, false)->Name("FindAPIProperty/lower case")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Gperf, lower, false)->Name("gperf perfect hash/lower case")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnorderedMap, lower, false)
    ->Name("std::unordered_map/lower case")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FindAPIProperty, mixed, true)->Name("FindAPIProperty/Mixed_Case")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Gperf, mixed, true)->Name("gperf perfect hash/Mixed_Case")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnorderedMap, mixed, true)->Name("std::unordered_map/Mixed_Case")->Unit(benchmark::kMicrosecond);

// ---- conditions -------------------------------------------------------------------

const std::vector<TUserSetting>& Accounts() {
  static const std::vector<TUserSetting> accounts = [] {
    std::vector<TUserSetting> list(kAccounts);
    std::mt19937 random(113);
    for (TUserSetting& a : list) {
      a.Set(TUserSetting::Attribute, random() % 10 < 7 ? aaUser : aaMailingList);
      std::string alias(1, static_cast<char>('a' + random() % 26));
      alias += std::to_string(random() % 100000) + ";alias" + std::to_string(random() % 1000);
      a.Set(TUserSetting::Alias, alias);
      a.Set(TUserSetting::Name, "Account " + alias);
      if (a.Get(TUserSetting::Attribute) == aaUser) a.Set(UserFields::MaxBox, random() % 2 == 0);
    }
    return list;
  }();
  return accounts;
}

size_t ExpectedMatches() {
  size_t count = 0;
  for (const TUserSetting& a : Accounts())
    count += a.Get(TUserSetting::Attribute) == aaUser && (a.Get(TUserSetting::Alias)[0] == 'a') &&
             a.Get(UserFields::MaxBox);
  return count;
}

void BM_EvaluateAccountCondition(benchmark::State& state) {
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const TUserSetting& a : Accounts()) matches += EvaluateAccountCondition(kCondition, a);
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAccounts);
  state.counters["accepted"] = static_cast<double>(matches);
}

void BM_RewriteAccountCondition(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const TUserSetting& a : Accounts()) bytes += RewriteAccountCondition(kCondition, a).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAccounts);
}

BENCHMARK(BM_EvaluateAccountCondition)
    ->Name("EvaluateAccountCondition/3 terms, 100000 accounts")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteAccountCondition)
    ->Name("RewriteAccountCondition/3 terms, 100000 accounts")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  // The same ids on every side, outside the timing.
  const TLowerCaseMap map;
  for (const std::vector<std::string>* names : {&Names().Lower, &Names().Mixed}) {
    for (const std::string& name : *names) {
      const intptr_t ours = Ours(name), gperf = Gperf(name), mapped = map.Find(name);
      if (ours != gperf || ours != mapped || !FindAPIPropertyRow(name)) {
        std::fprintf(stderr, "%s: %zd, gperf %zd, map %zd\n", name.c_str(), static_cast<ssize_t>(ours),
                     static_cast<ssize_t>(gperf), static_cast<ssize_t>(mapped));
        return 1;
      }
    }
  }
  size_t accepted = 0;
  for (const TUserSetting& a : Accounts()) accepted += EvaluateAccountCondition(kCondition, a);
  if (accepted != ExpectedMatches() || accepted == 0) {
    std::fprintf(stderr, "condition accepted %zu accounts, %zu expected\n", accepted, ExpectedMatches());
    return 1;
  }
  std::printf("names per pass: %zu; accounts accepted by \"%s\": %zu of %d\n", Names().Lower.size(), kCondition,
              accepted, kAccounts);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  return 0;
}
