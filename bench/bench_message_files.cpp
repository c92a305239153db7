// Changing one header of a 10 MB queued message: the header-only edit (header
// block read, body copied in blocks, temporary name and rename) against a
// plain read-modify-write of the whole file in memory, on the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "mime/MimeUnit.h"
#include "plugin/UnitTable.h"

namespace {

struct TMessageFile {
  std::string Dir, File, Out;
  TMessageFile() {
    gs::InitializeUnits();
    char pattern[] = "/tmp/gsbench.XXXXXX";
    Dir = mkdtemp(pattern);
    File = Dir + "/m.eml";
    Out = Dir + "/out.eml";
    std::ofstream out(File, std::ios::binary);
    out << "Received: from a by b\r\nFrom: a@example.org\r\nTo: b@example.org\r\nSubject: old\r\n\r\n";
    const std::string line(76, 'x');
    for (size_t written = 0; written < (10u << 20); written += line.size() + 2) out << line << "\r\n";
  }
  ~TMessageFile() {
    unlink(File.c_str());
    unlink(Out.c_str());
    rmdir(Dir.c_str());
  }
};

TMessageFile& Fixture() {
  static TMessageFile f;
  return f;
}

void BM_ChangeFileHeader(benchmark::State& state) {
  TMessageFile& f = Fixture();
  for (auto _ : state) {
    const std::string written = gs::ChangeFileHeader(f.File, "Subject: ", "new", false, f.Out, false, false);
    if (written.empty()) state.SkipWithError("edit failed");
  }
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}

// The peer: the whole message read, the line replaced in the string, all written.
void BM_ReadModifyWrite(benchmark::State& state) {
  TMessageFile& f = Fixture();
  for (auto _ : state) {
    std::ifstream in(f.File, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    const size_t at = data.find("\r\nSubject: ");
    const size_t end = data.find("\r\n", at + 2);
    data.replace(at + 2, end - at - 2, "Subject: new");
    std::ofstream(f.Out, std::ios::binary | std::ios::trunc) << data;
  }
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}

BENCHMARK(BM_ChangeFileHeader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadModifyWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
