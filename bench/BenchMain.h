// What the benchmark programs share: a scratch folder that goes away with
// the program, and the main that starts the units, checks that both sides
// of the comparison agree and runs the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "plugin/UnitTable.h"

namespace gs::bench {

// A folder made under the temporary folder on first use (its name starts with
// Name) and removed, with all it holds, when the program ends; with a
// trailing "/". One per program: later calls give the first folder whatever
// Name they pass. The text outlives every static, so the removal can still
// read it.
inline const std::string& ScratchRoot(const char* Name) {
  static const std::string* const root = [Name] {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(Name) + ".XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    auto* made = new std::string(pattern + "/");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*root, ignored);
    });
    return made;
  }();
  return *root;
}

// Runs the benchmarks the command line selects; 1 when it names options
// Google Benchmark does not know.
inline int RunSelectedBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Says that the two sides of a comparison gave different results.
inline int Disagree() {
  std::fprintf(stderr, "the two sides disagree\n");
  return 1;
}

// The body of a benchmark program's main: starts the units, refuses to
// measure when Agree finds the two sides giving different results, runs the
// benchmarks the command line selects and stops the units.
inline int RunBenchmarks(int argc, char** argv, bool (*Agree)()) {
  InitializeUnits();
  if (Agree && !Agree()) return Disagree();
  const int result = RunSelectedBenchmarks(argc, argv);
  FinalizeUnits();
  return result;
}

}  // namespace gs::bench
