// A main for benchmarks whose figures depend on how glibc's malloc returns
// memory: the parsers and file loaders here allocate tens of megabytes per
// document, and with glibc's defaults each such block is mapped afresh and
// paid for in page faults on first touch. The benchmarks run twice in one
// program, first with malloc as it comes and then with freed memory kept in
// the process (no mapping of big blocks, no trimming), and each pass is
// headed by the setting, so both verdicts are printed side by side.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchmalloc {

inline void Heading(const char* text) {
  std::printf("\n==== malloc: %s ====\n", text);
  std::fflush(stdout);
}

inline int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A reporter of its own for each pass: the library's default one does not
  // survive a second run.
  benchmark::ConsoleReporter plain(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::ConsoleReporter kept(benchmark::ConsoleReporter::OO_Tabular);
  Heading("glibc defaults (big blocks mapped and returned on free)");
  benchmark::RunSpecifiedBenchmarks(&plain);
  // The same as GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=...:top_pad=256M.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_TOP_PAD, 256 << 20);
  Heading("freed memory kept (mmap_max=0, no trim, top_pad 256 MiB)");
  benchmark::RunSpecifiedBenchmarks(&kept);
  benchmark::Shutdown();
  return 0;
}

// For programs whose threads' arenas matter (a setting that must hold from
// the first allocation on): once the first pass is done, the program runs
// itself again with MALLOC_ARENA_MAX=1 MALLOC_TOP_PAD_=0 in its environment
// and the same arguments, so both verdicts print in one run. True in the
// second pass (which must not start a third).
inline bool InArenaLimitedPass() { return std::getenv("GS_BENCH_ARENA_LIMITED_PASS") != nullptr; }

// Runs this program again with argv and the environment entries given
// (each "NAME=value") in place of any of the same names, and waits for it.
inline int RunSelf(char** argv, std::vector<std::string> entries) {
  // The environment is made before the fork: the child only calls execve.
  const size_t given = entries.size();
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (size_t i = 0; i < given && !replaced; ++i) {
      replaced = entry.compare(0, entries[i].find('=') + 1, entries[i], 0, entries[i].find('=') + 1) == 0;
    }
    if (!replaced) entries.push_back(entry);
  }
  std::vector<char*> env;
  for (std::string& entry : entries) env.push_back(entry.data());
  env.push_back(nullptr);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    execve("/proc/self/exe", argv, env.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

inline int RunAgainWithArenaLimits(char** argv) {
  if (InArenaLimitedPass()) return 0;
  return RunSelf(argv, {"MALLOC_ARENA_MAX=1", "MALLOC_TOP_PAD_=0", "GS_BENCH_ARENA_LIMITED_PASS=1"});
}

}  // namespace benchmalloc

#define BENCHMARK_MAIN_BOTH_MALLOC_MODES() \
  int main(int argc, char** argv) { return benchmalloc::Main(argc, argv); }
