// MilterProc per call beside plain PCRE2 on the same pattern: compiled and
// matched per call (the peer), and compiled once with JIT (the floor).
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>

#include "plugin/MilterProc.h"
#include "plugin/UnitTable.h"

namespace {

constexpr const char* kPattern = "<result>(helo|ehlo)[ ]+.*ylmf\\-pc.*</result>";
constexpr const char* kMatching = "<result>EHLO ylmf-pc</result>";
constexpr const char* kOther = "<result>EHLO mail.example.org</result>";

const char* Reply(void* context, const char*) { return static_cast<const char*>(context); }

void BM_MilterProc_HeloMatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MilterProc(const_cast<char*>(kMatching), Reply, "helo"));
}
void BM_MilterProc_HeloNoMatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MilterProc(const_cast<char*>(kOther), Reply, "helo"));
}
void BM_MilterProc_OtherStage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MilterProc(const_cast<char*>(kMatching), Reply, "mailfrom"));
}

int CompileAndMatch(const char* subject) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                                   &error, &offset, nullptr);
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), std::strlen(subject), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  return rc;
}

void BM_Pcre2_CompileMatch_Match(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CompileAndMatch(kMatching));
}
void BM_Pcre2_CompileMatch_NoMatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CompileAndMatch(kOther));
}

void BM_Pcre2_JitOnce_Match(benchmark::State& state) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                                   &error, &offset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  const size_t length = std::strlen(kMatching);
  for (auto _ : state)
    benchmark::DoNotOptimize(pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(kMatching), length, 0, 0, md, nullptr));
  pcre2_match_data_free(md);
  pcre2_code_free(code);
}

}  // namespace

BENCHMARK(BM_MilterProc_HeloMatch);
BENCHMARK(BM_Pcre2_CompileMatch_Match);
BENCHMARK(BM_MilterProc_HeloNoMatch);
BENCHMARK(BM_Pcre2_CompileMatch_NoMatch);
BENCHMARK(BM_Pcre2_JitOnce_Match);
BENCHMARK(BM_MilterProc_OtherStage);

int main(int argc, char** argv) {
  gs::InitializeUnits();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  return 0;
}
