// The string list, search, mask matching and builder beside their
// standard-library peers on the same input. Keys are lower-case ASCII so both
// sides order them alike; the comparison locale is pinned to "C".
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/RbStringBuilder.h"
#include "Components/Lib/StringUnit.h"
#include "plugin/UnitTable.h"

namespace {

// Times the project's string list, substring search, mask matcher and builder, each in a pair with
// a standard-library or C-library peer that reads the same prepared input. The inputs are built
// once from fixed seeds and then shared read-only, so both halves of a pair see the same strings
// in the same order. Containers for the insert, sort and append pairs are created inside the timed
// loop, while the lookup pairs prepare theirs before it. Results go through DoNotOptimize so the
// measured work cannot be dropped.
constexpr int kKeys = 100000;

// Makes count random keys of 6 to 18 letters each. The same seed gives the same keys on every run
// with the same standard library. Nothing removes duplicates, so callers must accept repeated
// keys.
std::vector<std::string> MakeKeys(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letter('a', 'z'), length(6, 18);
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string k(static_cast<size_t>(length(rng)), ' ');
    for (char& c : k) c = static_cast<char>(letter(rng));
    keys.push_back(std::move(k));
  }
  return keys;
}

// The vector is allocated once and never deleted, so the reference stays valid for every benchmark
// and no destructor runs for it at exit.
const std::vector<std::string>& Keys() {
  static const auto* keys = new std::vector<std::string>(MakeKeys(kKeys, 1));
  return *keys;
}

// ---- sorted insert, one key at a time --------------------------------------

void BM_ListSortedAdd(benchmark::State& state) {
  for (auto _ : state) {
    gs::TAnsiStringList list;
    // Sorting is switched on while the list is still empty, so the cost of keeping order falls on
    // the individual Add calls.
    list.SetSorted(true);
    for (const auto& k : Keys()) list.Add(k);
    benchmark::DoNotOptimize(list.Count());
  }
}
BENCHMARK(BM_ListSortedAdd)->Unit(benchmark::kMillisecond);

void BM_VectorSortedInsert(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> v;
    for (const auto& k : Keys()) {
      // lower_bound gives the first element not less than k, which is both the insert position and
      // the only place an equal key could start. A key already present is skipped, and a new one
      // shifts all later elements.
      auto it = std::lower_bound(v.begin(), v.end(), k);
      if (it == v.end() || *it != k) v.insert(it, k);
    }
    benchmark::DoNotOptimize(v.size());
  }
}
BENCHMARK(BM_VectorSortedInsert)->Unit(benchmark::kMillisecond);

// ---- add all, then sort ----------------------------------------------------

void BM_ListAddThenSort(benchmark::State& state) {
  for (auto _ : state) {
    gs::TAnsiStringList list;
    for (const auto& k : Keys()) list.Add(k);
    list.SetSorted(true);
    benchmark::DoNotOptimize(list.Count());
  }
}
BENCHMARK(BM_ListAddThenSort)->Unit(benchmark::kMillisecond);

void BM_VectorPushThenSort(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> v;
    for (const auto& k : Keys()) v.push_back(k);
    // Unlike the sorted insert above, this keeps duplicate keys, so v.size() is always kKeys here.
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.size());
  }
}
BENCHMARK(BM_VectorPushThenSort)->Unit(benchmark::kMillisecond);

// ---- lookups ---------------------------------------------------------------

void BM_ListFind(benchmark::State& state) {
  gs::TAnsiStringList list;
  for (const auto& k : Keys()) list.Add(k);
  // The list is filled and sorted before timing starts, so the loop measures lookups alone. Keys
  // are looked up in their random creation order, not in sorted order.
  list.SetSorted(true);
  for (auto _ : state) {
    int found = 0;
    int32_t index;
    for (const auto& k : Keys()) found += list.Find(k, index);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ListFind)->Unit(benchmark::kMillisecond);

void BM_VectorLowerBound(benchmark::State& state) {
  std::vector<std::string> v(Keys());
  std::sort(v.begin(), v.end());
  for (auto _ : state) {
    int found = 0;
    for (const auto& k : Keys()) {
      auto it = std::lower_bound(v.begin(), v.end(), k);
      // The end test must come first, because lower_bound returns end() for a key above all
      // elements and that must not be dereferenced.
      found += it != v.end() && *it == k;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_VectorLowerBound)->Unit(benchmark::kMillisecond);

// ---- substring search ------------------------------------------------------

struct TSearchInput {
  std::string text;
  std::vector<std::string> needles;
};

const TSearchInput& SearchInput() {
  static const auto* input = [] {
    auto* in = new TSearchInput;
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> letter('a', 'h');
    in->text.resize(64 * 1024);
    for (char& c : in->text) c = static_cast<char>(letter(rng));
    // The needles are cut from the text itself, so each is sure to be found. The last one ends at
    // 60012, inside the 65536 characters, so all three have the full 12 letters.
    for (size_t at : {100u, 20000u, 60000u}) in->needles.push_back(in->text.substr(at, 12));
    // The text uses only the letters a to h, so this needle forces a search through to the end.
    in->needles.push_back("zzzzzzzz");  // absent
    return in;
  }();
  return *input;
}

void BM_FindStr(benchmark::State& state) {
  const auto& in = SearchInput();
  for (auto _ : state)
    for (const auto& n : in.needles) benchmark::DoNotOptimize(gs::FindStr(n, in.text));
}
BENCHMARK(BM_FindStr);

void BM_StringViewFind(benchmark::State& state) {
  const auto& in = SearchInput();
  const std::string_view text(in.text);
  for (auto _ : state)
    for (const auto& n : in.needles) benchmark::DoNotOptimize(text.find(n));
}
BENCHMARK(BM_StringViewFind);

// ---- mask matching ---------------------------------------------------------

const std::vector<std::string> kMasks = {"*.example.com", "mail?.*.org", "*a*b*c*", "*spam*", "x*y*z*w"};

const std::vector<std::string>& Subjects() {
  static const auto* subjects = [] {
    auto* out = new std::vector<std::string>(MakeKeys(2000, 3));
    // The suffix depends on the length before appending: a 6-letter key gets ".example.com", a
    // 7-letter key ".mail.org". With at least 6 letters before the first dot, "mail?.*.org" cannot
    // match, and no subject ends in w, so "x*y*z*w" fails too. The masks thus cover hits as well
    // as misses.
    for (auto& s : *out) s += (s.size() % 3 == 0) ? ".example.com" : ".mail.org";
    return out;
  }();
  return *subjects;
}

void BM_WildcardMatch(benchmark::State& state) {
  for (auto _ : state) {
    int hits = 0;
    for (const auto& m : kMasks)
      for (const auto& s : Subjects()) hits += gs::WildcardMatch(s, m, true);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_WildcardMatch)->Unit(benchmark::kMicrosecond);

void BM_Fnmatch(benchmark::State& state) {
  for (auto _ : state) {
    int hits = 0;
    // fnmatch returns 0 for a match, so the comparison turns it into a count of one. With flags 0,
    // a star also runs across dots.
    for (const auto& m : kMasks)
      for (const auto& s : Subjects()) hits += fnmatch(m.c_str(), s.c_str(), 0) == 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Fnmatch)->Unit(benchmark::kMicrosecond);

// ---- appends ---------------------------------------------------------------

void BM_StringBuilderAppend(benchmark::State& state) {
  for (auto _ : state) {
    gs::StringBuilder sb;
    for (const auto& k : Keys()) sb.Append(k).Append(',');
    benchmark::DoNotOptimize(sb.ToString());
  }
}
BENCHMARK(BM_StringBuilderAppend)->Unit(benchmark::kMicrosecond);

void BM_StdStringAppend(benchmark::State& state) {
  for (auto _ : state) {
    // The string starts empty with no reserve, so its regrowth is part of the measured time.
    std::string s;
    for (const auto& k : Keys()) s.append(k).push_back(',');
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StdStringAppend)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Units are initialized before the locale is set and before any list is used, and they are
  // finalized only after all benchmark bodies have returned and destroyed their lists.
  gs::InitializeUnits();
  gs::SetUserLocale("C");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  return 0;
}
