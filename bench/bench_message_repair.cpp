// Repair of a 100 MB message whose lines end in a bare LF: the detector
// (which stops at the first problem) and RepairMessageFile writing the CR LF
// copy, against Debian's unix2dos converting the same file to a new one.
// Both outputs are compared once, outside the timed loops; each output is
// removed with the clock stopped. Wall time: the peer runs in a child.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/UnitTable.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitRepair.h"

extern char** environ;

namespace {

constexpr size_t kMessageSize = 100u << 20;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Unix2Dos(const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"unix2dos", "-q", "-n", in, out};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "unix2dos", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Our side: the detector, then the repair of a hard link to the message
// (the repair deletes the name it was given). Gives the repaired file.
std::string DetectAndRepair(const std::string& message, const std::string& link) {
  if (::link(message.c_str(), link.c_str()) != 0) return std::string();
  gs::TSMTPConnection c;
  c.FileName = link;
  if (!gs::MessageFileNeedsRepair(c, gs::kRepairLineEnds | gs::kRepairLoneDot | gs::kRepairCtrlZ)) {
    unlink(link.c_str());
    return std::string();
  }
  std::string name = link;
  return gs::RepairMessageFile(name) ? name : std::string();
}

struct TMessage {
  std::string Dir, File, Link, PeerOut, Error;
  TMessage() {
    gs::InitializeUnits();
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/gsbench_repair.XXXXXX";
    Dir = mkdtemp(pattern.data());
    // The repair's temporary files go to the same file system.
    setenv("TMPDIR", Dir.c_str(), 1);
    File = Dir + "/m.eml";
    Link = Dir + "/link.eml";
    PeerOut = Dir + "/peer.eml";
    std::ofstream out(File, std::ios::binary);
    out << "Received: from a by b\nFrom: a@example.org\nTo: b@example.org\nSubject: bare LF\n"
           "MIME-Version: 1.0\n\n";
    const std::string line(72, 'x');
    size_t written = 0;
    for (int i = 0; written < kMessageSize; ++i) {
      const std::string text = std::to_string(i) + " " + line + "\n";
      out << text;
      written += text.size();
    }
    out.close();
    // Both sides give the same file.
    const std::string ours = DetectAndRepair(File, Link);
    if (ours.empty() || !Unix2Dos(File, PeerOut)) {
      Error = "a conversion failed (is unix2dos installed?)";
    } else if (ReadAll(ours) != ReadAll(PeerOut)) {
      Error = "the repaired file differs from unix2dos's";
    }
    if (!ours.empty()) unlink(ours.c_str());
    unlink(PeerOut.c_str());
  }
  ~TMessage() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
};

TMessage& Fixture() {
  static TMessage m;
  return m;
}

void BM_DetectAndRepair(benchmark::State& state) {
  TMessage& m = Fixture();
  if (!m.Error.empty()) {
    state.SkipWithError(m.Error.c_str());
    return;
  }
  for (auto _ : state) {
    const std::string out = DetectAndRepair(m.File, m.Link);
    state.PauseTiming();
    if (out.empty()) state.SkipWithError("repair failed");
    unlink(out.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessageSize));
}

void BM_Unix2Dos(benchmark::State& state) {
  TMessage& m = Fixture();
  if (!m.Error.empty()) {
    state.SkipWithError(m.Error.c_str());
    return;
  }
  for (auto _ : state) {
    const bool ok = Unix2Dos(m.File, m.PeerOut);
    state.PauseTiming();
    if (!ok) state.SkipWithError("unix2dos failed");
    unlink(m.PeerOut.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessageSize));
}

}  // namespace

BENCHMARK(BM_DetectAndRepair)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Unix2Dos)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK_MAIN();
