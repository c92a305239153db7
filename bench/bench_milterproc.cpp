// MilterProc at "helo" beside its peer: PCRE2 with the same pattern compiled
// and JIT-compiled once, doing the same work per call (stage check, the query
// callback, the match, the action callback on a match). Single-threaded rows
// report CPU time; the 8-thread rows show that calls from many threads at
// once do not serialise. PCRE2 compiling and matching per call is printed as
// a reference. Both sides' answers are compared once before the timed runs.
// Ours first looks for the text the pattern cannot match without and runs
// the pattern only when it is there; the peer runs it on every reply.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstring>

#include "plugin/MilterProc.h"
#include "plugin/UnitTable.h"

namespace {

constexpr const char* kPattern = "<result>(helo|ehlo)[ ]+.*ylmf\\-pc.*</result>";
constexpr const char* kHelo = "helo";
constexpr const char* kQuery = "<command><name>getprop</name><arg1>%%temp%%</arg1></command>";
constexpr const char* kAction =
    "<command><name>setprop</name><arg1>responsestr</arg1><arg2>500 5.5.1 ylmf not welcome</arg2></command>";
constexpr const char* kMatching = "<result>EHLO ylmf-pc</result>";
constexpr const char* kOther = "<result>EHLO mail.example.org</result>";

// The host's answer to the query is the context; the action is answered too.
const char* Reply(void* context, const char* command) {
  return command[1] == 'c' && command[15] == 'g' ? static_cast<const char*>(context) : "<result>1</result>";
}

// The peer: the pattern compiled and JIT-compiled once, one match data block.
struct TPeer {
  pcre2_code* Code = nullptr;
  pcre2_match_data* MatchData = nullptr;
  TPeer() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error, &offset,
                         nullptr);
    pcre2_jit_compile(Code, PCRE2_JIT_COMPLETE);
    MatchData = pcre2_match_data_create(1, nullptr);
  }
  ~TPeer() {
    pcre2_match_data_free(MatchData);
    pcre2_code_free(Code);
  }
  int32_t Call(void* context, TMilterCallback callback, const char* stage) const {
    if (!stage || std::strcmp(stage, kHelo) != 0) return 0;
    const char* reply = callback(context, kQuery);
    if (!reply ||
        pcre2_match(Code, reinterpret_cast<PCRE2_SPTR>(reply), std::strlen(reply), 0, 0, MatchData, nullptr) < 0)
      return 0;
    callback(context, kAction);
    return 3;
  }
};

void* Context(const char* reply) { return const_cast<char*>(reply); }

void BM_MilterProc(benchmark::State& state, const char* reply) {
  for (auto _ : state) benchmark::DoNotOptimize(MilterProc(Context(reply), Reply, kHelo));
}
void BM_Peer(benchmark::State& state, const char* reply) {
  const TPeer peer;  // one per thread: the peer's match data is not shared
  for (auto _ : state) benchmark::DoNotOptimize(peer.Call(Context(reply), Reply, kHelo));
}
void BM_MilterProc_OtherStage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MilterProc(Context(kMatching), Reply, "mailfrom"));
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
void BM_Pcre2_CompileMatch(benchmark::State& state, const char* reply) {
  for (auto _ : state) benchmark::DoNotOptimize(CompileAndMatch(reply));
}

// Both sides give the same answer for every reply the rows use, and for a
// few more; a difference ends the program before anything is timed.
bool SameAnswers() {
  const TPeer peer;
  bool same = true;
  for (const char* reply : {kMatching, kOther, "", "<result>helo\tylmf-pc</result>", "<RESULT>HELO YLMF-PC</RESULT>"}) {
    const int32_t ours = MilterProc(Context(reply), Reply, kHelo);
    const int32_t theirs = peer.Call(Context(reply), Reply, kHelo);
    std::printf("answer for %-36s ours %d, PCRE2 %d\n", reply, ours, theirs);
    same = same && ours == theirs;
  }
  return same;
}

}  // namespace

BENCHMARK_CAPTURE(BM_MilterProc, helo_match, kMatching);
BENCHMARK_CAPTURE(BM_Peer, pcre2_jit_once_helo_match, kMatching);
BENCHMARK_CAPTURE(BM_MilterProc, helo_no_match, kOther);
BENCHMARK_CAPTURE(BM_Peer, pcre2_jit_once_helo_no_match, kOther);
BENCHMARK_CAPTURE(BM_MilterProc, helo_match, kMatching)->Threads(8);
BENCHMARK_CAPTURE(BM_Peer, pcre2_jit_once_helo_match, kMatching)->Threads(8);
BENCHMARK(BM_MilterProc_OtherStage);
BENCHMARK_CAPTURE(BM_Pcre2_CompileMatch, reference_compile_per_call_match, kMatching);

int main(int argc, char** argv) {
  gs::InitializeUnits();
  if (!SameAnswers()) {
    std::printf("the answers differ: no timing\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  return 0;
}
