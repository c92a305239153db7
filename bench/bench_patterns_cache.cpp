// The small-files cache's hit path beside reading the file each time, and
// pattern-list matching beside the same patterns compiled once with PCRE2 JIT.
// Both sides answer the same question on the same input; the match counts are
// printed so the work can be compared.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/PatternUnit.h"
#include "plugin/UnitTable.h"

namespace {

// Each benchmark builds its input on first use inside one shared temporary folder, whose path is
// kept here. The input builders run once and hand back the same data afterwards, so the two
// benchmarks of a pair work on identical files and addresses. The main function starts the units
// before any benchmark runs, then shuts them down and removes the folder.
std::string gDir;

std::string TempFolder() {
  if (gDir.empty()) {
    char tmpl[] = "/tmp/bench_patterns_XXXXXX";
    // mkdtemp overwrites the X's in place, so the template has to be a writable array. The
    // trailing slash lets callers append a bare file name.
    gDir = std::string(mkdtemp(tmpl)) + "/";
  }
  return gDir;
}

// ---- small-files cache -------------------------------------------------------

std::string ConfigFile() {
  // The static initialiser writes the file on the first call only; later calls just return the
  // path. The text comes to 1708 bytes: 10 lines of 25 and 54 lines of 27, line ends included.
  static const std::string path = [] {
    const std::string p = TempFolder() + "settings.cfg";
    std::string text;
    for (int i = 0; i < 64; ++i) text += "Setting" + std::to_string(i) + "=value number " + std::to_string(i) + "\r\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }();
  return path;
}

void BM_CacheHit(benchmark::State& state) {
  gs::TSmallFilesCache cache(1 << 20, 1 << 16, true);
  std::string data;
  cache.GetFile(ConfigFile(), data);  // first touch outside the timed loop
  for (auto _ : state) {
    cache.GetFile(ConfigFile(), data);
    benchmark::DoNotOptimize(data.data());
  }
  state.counters["bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_CacheHit);

void BM_ReadFileEachTime(benchmark::State& state) {
  std::string data;
  for (auto _ : state) {
    data = gs::LoadFileToString(ConfigFile(), false, false, false);
    benchmark::DoNotOptimize(data.data());
  }
  state.counters["bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_ReadFileEachTime);

// ---- pattern lists -------------------------------------------------------------

constexpr int kLines = 1000, kAddresses = 10000;

struct TPatternInput {
  std::vector<std::string> Lines, Addresses;
  std::string ListPath;
};

const TPatternInput& Input() {
  static const TPatternInput* input = [] {
    auto* in = new TPatternInput;
    // The fixed seed makes the same addresses come up on each run of a given build, so match
    // counts can be compared between runs.
    std::mt19937 rng(7);
    for (int i = 0; i < kLines; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 4) {
        case 0: in->Lines.push_back("*@spam" + n + ".example"); break;
        case 1: in->Lines.push_back("user" + n + "@host" + n + ".test"); break;
        case 2: in->Lines.push_back("junk" + n + ".example"); break;  // domain part
        default: in->Lines.push_back("*.bulk" + n + ".example"); break;
      }
    }
    std::uniform_int_distribution<int> pick(0, kLines * 10 - 1);
    for (int i = 0; i < kAddresses; ++i) {
      const int k = pick(rng);
      const std::string n = std::to_string(k % kLines);
      switch (k % 8) {  // about half of them are listed
        case 0: in->Addresses.push_back("ann@spam" + n + ".example"); break;
        case 1: in->Addresses.push_back("user" + n + "@host" + n + ".test"); break;
        case 2: in->Addresses.push_back("bob@junk" + n + ".example"); break;
        case 3: in->Addresses.push_back("carl@mx.bulk" + n + ".example"); break;
        default: in->Addresses.push_back("dora" + n + "@clean" + n + ".example"); break;
      }
    }
    in->ListPath = TempFolder() + "list.dat";
    std::string text;
    for (const std::string& line : in->Lines) text += line + "\r\n";
    std::ofstream(in->ListPath, std::ios::binary) << text;
    return in;
  }();
  return *input;
}

void BM_PatternListMatch(benchmark::State& state) {
  const TPatternInput& in = Input();
  int64_t matches = 0;
  for (auto _ : state) {
    // Reset in each pass, so the counter reports the matches of one pass whatever the iteration
    // count.
    matches = 0;
    for (const std::string& a : in.Addresses) matches += gs::MatchPatternList(a, in.ListPath, "", true, false, false, false);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["addresses/s"] = benchmark::Counter(static_cast<double>(kAddresses), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PatternListMatch)->Unit(benchmark::kMillisecond);

// Turns * into .* and ? into a dot, and escapes regex metacharacters so they match literally:
// *@spam0.example becomes .*@spam0\.example.
std::string WildcardToRegex(const std::string& mask) {
  std::string out;
  for (char c : mask) {
    if (c == '*') out += ".*";
    else if (c == '?') out += ".";
    else if (std::string("\\^$.|()[]{}+").find(c) != std::string::npos) out += std::string("\\") + c;
    else out += c;
  }
  return out;
}

pcre2_code* CompileAlternation(const std::vector<std::string>& masks) {
  // The group makes both anchors apply to every alternative; without it, ^ would bind only to the
  // first mask and $ only to the last.
  std::string pattern = "^(?:";
  for (size_t i = 0; i < masks.size(); ++i) pattern += (i ? "|" : "") + WildcardToRegex(masks[i]);
  pattern += ")$";
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_CASELESS,
                                   &err, &offset, nullptr);
  // pcre2_jit_match has no interpreter to fall back on, so a pattern without JIT code must stop
  // the run here. The caller owns the returned code and frees it.
  if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) std::abort();
  return code;
}

// The same rule on the PCRE2 side: masks with "@" see the whole address,
// masks without it the domain part.
void BM_Pcre2JitMatch(benchmark::State& state) {
  const TPatternInput& in = Input();
  std::vector<std::string> withAt, domainOnly;
  // Splits the 1000 lines evenly: kinds 0 and 1 contain an @, kinds 2 and 3 do not.
  for (const std::string& line : in.Lines) (line.find('@') != std::string::npos ? withAt : domainOnly).push_back(line);
  pcre2_code* full = CompileAlternation(withAt);
  pcre2_code* domain = CompileAlternation(domainOnly);
  pcre2_match_data* md = pcre2_match_data_create(4, nullptr);
  auto matches = [md](pcre2_code* code, const std::string& s) {
    // Negative results, both no match and errors, count as not listed.
    return pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr) >= 0;
  };
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    for (const std::string& a : in.Addresses) {
      const size_t at = a.find('@');
      const std::string part = at == std::string::npos ? a : a.substr(at + 1);
      count += matches(full, a) || matches(domain, part);
    }
  }
  state.counters["matches"] = static_cast<double>(count);
  state.counters["addresses/s"] = benchmark::Counter(static_cast<double>(kAddresses), benchmark::Counter::kIsIterationInvariantRate);
  pcre2_match_data_free(md);
  pcre2_code_free(full);
  pcre2_code_free(domain);
}
BENCHMARK(BM_Pcre2JitMatch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing, so cleanup
  // cannot change the exit status.
  std::filesystem::remove_all(TempFolder(), ec);
  return 0;
}
