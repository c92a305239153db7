// tStringHash against std::unordered_map, and AnsiToInt / IntToStrA against
// std::from_chars / std::to_chars, on the same inputs in one run.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/hashtable.h"

namespace {

// Times a million string keys going into a hash table and being looked up again, and 4096 integers
// converted to and from text, for the gs code and for the standard library. Keys and number texts
// are built once, on first use and outside the timed loops, and are shared, so both sides get
// identical input. Every loop adds its results into a value handed to DoNotOptimize, which keeps
// the work from being removed.
constexpr int kKeys = 1000000;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(kKeys);
    // The product needs 64 bits: the last key is built from 999,999 * 7919 = 7,918,992,081. All
    // keys differ, so a table ends up with kKeys entries.
    for (int i = 0; i < kKeys; ++i) k.push_back("key" + std::to_string(static_cast<int64_t>(i) * 7919));
    return k;
  }();
  return keys;
}

const std::vector<std::string>& NumberTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    uint32_t x = 1;
    for (int i = 0; i < 4096; ++i) {
      x = x * 1664525u + 1013904223u;
      // The shift grows from 0 to 30 and starts over, so the texts range from ten-digit numbers
      // down to single digits, with both signs. The first is "1015568748".
      t.push_back(std::to_string(static_cast<int32_t>(x) >> (i % 31)));
    }
    return t;
  }();
  return texts;
}

// Every key maps to this one object, since the lookups only test for a pointer that is not null.
gs::TObject gValue;

void BM_tStringHash_InsertLookup(benchmark::State& state) {
  const auto& keys = Keys();
  const bool caseSensitive = state.range(0) != 0;
  for (auto _ : state) {
    // A new table per iteration puts its growth and its destruction into the measured time.
    gs::tStringHash hash(caseSensitive, 10);
    for (const auto& k : keys) hash.setValue(k, &gValue);
    size_t found = 0;
    for (const auto& k : keys) found += hash.getValue(k) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  // An item is one key, inserted once and looked up once.
  state.SetItemsProcessed(state.iterations() * kKeys);
}
// Three runs each, so the median leaves out the first run's fresh-page cost.
BENCHMARK(BM_tStringHash_InsertLookup)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(3);

// The peer of the case-insensitive table folds ASCII case in its hash and
// its comparison, as ours does.
struct TFoldHash {
  // Keys that differ only in ASCII case must get the same hash, because TFoldEqual calls them
  // equal. The cast to unsigned char keeps bytes above 127 from being sign-extended over the upper
  // bits.
  size_t operator()(const std::string& s) const {
    size_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(gs::LowerAscii(c))) * 1099511628211ull;
    return h;
  }
};
struct TFoldEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    // Checked first so that the loop can index both strings by the length of one.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (gs::LowerAscii(a[i]) != gs::LowerAscii(b[i])) return false;
    return true;
  }
};

// The map type carries the hash and the comparison, so one body serves both the case-sensitive and
// the folding peer.
template <class TMap>
void MapInsertLookup(benchmark::State& state) {
  const auto& keys = Keys();
  for (auto _ : state) {
    TMap map;
    for (const auto& k : keys) map[k] = &gValue;
    size_t found = 0;
    for (const auto& k : keys) found += map.find(k) != map.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// Arg 1: case-sensitive (std::hash), 0: case-insensitive (folding hash), as for tStringHash.
void BM_unordered_map_InsertLookup(benchmark::State& state) {
  if (state.range(0) != 0)
    MapInsertLookup<std::unordered_map<std::string, gs::TObject*>>(state);
  else
    MapInsertLookup<std::unordered_map<std::string, gs::TObject*, TFoldHash, TFoldEqual>>(state);
}
BENCHMARK(BM_unordered_map_InsertLookup)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_AnsiToInt(benchmark::State& state) {
  const auto& texts = NumberTexts();
  for (auto _ : state) {
    // 64 bits wide, because a sum of 4096 values of 32 bits can exceed 32 bits.
    int64_t sum = 0;
    for (const auto& t : texts) sum += gs::AnsiToInt(t);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_AnsiToInt);

void BM_from_chars(benchmark::State& state) {
  const auto& texts = NumberTexts();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const auto& t : texts) {
      int32_t v = 0;
      // The error code can be ignored, since each text was made from an int32_t and so parses and
      // fits.
      std::from_chars(t.data(), t.data() + t.size(), v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_from_chars);

void BM_IntToStrA(benchmark::State& state) {
  const auto& texts = NumberTexts();
  std::vector<int32_t> values;
  // Parsed before the timed loop, so only the formatting is measured.
  for (const auto& t : texts) values.push_back(gs::AnsiToInt(t));
  for (auto _ : state) {
    size_t total = 0;
    for (int32_t v : values) total += gs::IntToStrA(v).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_IntToStrA);

// to_chars into a buffer, then the std::string that IntToStrA also returns.
void BM_to_chars(benchmark::State& state) {
  const auto& texts = NumberTexts();
  std::vector<int32_t> values;
  for (const auto& t : texts) values.push_back(gs::AnsiToInt(t));
  for (auto _ : state) {
    size_t total = 0;
    for (int32_t v : values) {
      // The longest value, -2147483648, takes 11 characters. to_chars writes no terminating zero,
      // so the string is built up to res.ptr.
      char buf[16];
      const auto res = std::to_chars(buf, buf + sizeof(buf), v);
      total += std::string(buf, res.ptr).size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_to_chars);

}  // namespace

BENCHMARK_MAIN();
