// Whole-file load against plain read(2), and TFileObj line reading against
// std::getline, on the same files in one run. Lines end in CR LF, as the
// server's own files do; getline splits at LF and drops the CR afterwards.
// A 50 MB load pays for fresh pages unless malloc keeps freed memory, so the
// program runs with glibc's defaults and with memory kept (MallocModes.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "plugin/UnitTable.h"
#include "Components/Lib/UtilsUnit.h"
#include "bench/MallocModes.h"

namespace {

struct TFiles {
  std::string Dir, Big, Lines;
  TFiles() {
    gs::InitializeUnits();
    char pattern[] = "/tmp/gsbench.XXXXXX";
    Dir = mkdtemp(pattern);
    Big = Dir + "/big.bin";
    Lines = Dir + "/lines.txt";
    std::string data(50u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 12));
    std::ofstream(Big, std::ios::binary) << data;
    std::ofstream out(Lines, std::ios::binary);
    for (int i = 0; i < 1000000; ++i) out << "line " << i << " of the benchmark file, some text\r\n";
  }
  ~TFiles() {
    unlink(Big.c_str());
    unlink(Lines.c_str());
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
};

TFiles& Files() {
  static TFiles files;
  return files;
}

void BM_LoadFileToString_50MB(benchmark::State& state) {
  Files();  // written outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(gs::LoadFileToString(Files().Big, false, true, false));
  state.SetBytesProcessed(state.iterations() * (50 << 20));
}

void BM_PlainRead_50MB(benchmark::State& state) {
  Files();  // written outside the timing
  for (auto _ : state) {
    const int fd = open(Files().Big.c_str(), O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    std::string s;
    s.resize(static_cast<size_t>(size));
    for (off_t done = 0; done < size;) {
      const ssize_t r = read(fd, s.data() + done, static_cast<size_t>(size - done));
      if (r <= 0) break;
      done += r;
    }
    close(fd);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * (50 << 20));
}

void BM_FileObjReadln_1MLines(benchmark::State& state) {
  Files();  // written outside the timing
  for (auto _ : state) {
    auto f = gs::TFileObj::CreateReset(Files().Lines);
    std::string line;
    size_t total = 0;
    while (!f->Eof()) {
      f->Readln(line);
      total += line.size();
    }
    benchmark::DoNotOptimize(total);
  }
}

void BM_StdGetline_1MLines(benchmark::State& state) {
  Files();  // written outside the timing
  for (auto _ : state) {
    std::ifstream in(Files().Lines, std::ios::binary);
    std::string line;
    size_t total = 0;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      total += line.size();
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_LoadFileToString_50MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead_50MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileObjReadln_1MLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdGetline_1MLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN_BOTH_MALLOC_MODES()
