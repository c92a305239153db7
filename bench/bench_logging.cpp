// Log lines per second: the central log writer (a buffered type, 64 KiB
// buffer, the way a busy server runs it) and the fast logger's caller side,
// from 1 and 8 threads, against spdlog's synchronous file sink (basic_file_sink_mt,
// stdio buffering). Both sides write the same message with a prefix of the
// same shape (padded source, thread id, time) and CR LF; the bytes each side
// wrote are printed after the run. Every run starts with the files written
// before it on disk, so no row pays for writing back an earlier row's lines,
// and with their pages dropped from the page cache: the rows write gigabytes
// in a fixed order, and a row that started with the earlier rows' pages
// still cached would pay for the kernel's reclaim of them (in the writing
// thread, as system time) where an earlier row did not.
#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "bench/MallocModes.h"
#include "platform/DateTimeCore.h"
#include "plugin/UnitTable.h"
#include "runtime/CommandUnit.h"
#include "runtime/FastLoggingUnit.h"
#include "runtime/ServiceUnit.h"

namespace {

// 100 bytes of message, about 132 with the prefix.
const char kMessage[] =
    "<<< 250 2.1.5 Recipient <someone@example.org> OK, message queued as 4F3A2B1C0D for delivery now..";

void SetFastLogger(bool on) {
  gs::ChangeServerSettings([on](gs::TServerSettings& s) { s.Log[gs::lsFastLoggerEnabled] = on; });
}

std::shared_ptr<spdlog::logger> gSpdlog;
const std::string kSource = "SMTP";

void WriteLogLineBench(benchmark::State& state) {
  const std::string message = kMessage;
  for (auto _ : state) gs::WriteLog(gs::ltSMTP, kSource, message, 1, 0);
  state.SetItemsProcessed(state.iterations());
}

void FastLoggerWriteLog(benchmark::State& state) {
  if (state.thread_index() == 0) SetFastLogger(true);
  const std::string message = kMessage;
  for (auto _ : state) gs::WriteLog(gs::ltIMAP, kSource, message, 1, 0);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) SetFastLogger(false);
}

// The caller's side alone: a formatted line handed over.
void FastLoggerAddLine(benchmark::State& state) {
  gs::TFastLogger* logger = gs::FastLogger();
  const std::string line = gs::FormatLogLine(1, kSource, kMessage, gs::NowLocal(), 0, false) + "\r\n";
  for (auto _ : state) logger->AddLine(gs::NowLocal(), gs::ltIMAP, line);
  state.SetItemsProcessed(state.iterations());
}

void SpdlogFileSink(benchmark::State& state) {
  for (auto _ : state) gSpdlog->info(kMessage);
  state.SetItemsProcessed(state.iterations());
}

// Bytes in the folder's files whose names start with the prefix.
uintmax_t FolderBytes(const std::filesystem::path& folder, char prefix) {
  uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] == prefix) total += entry.file_size();
  }
  return total;
}

std::filesystem::path gRoot;  // the folder both sides write in

// The kernel holds a process's writes back once too much written data waits
// for the disk: a row that starts with the last row's lines waiting would be
// held for them. Once written, the files' pages are let go of as well.
void WrittenToDisk(const benchmark::State&) {
  ::sync();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(gRoot)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

}  // namespace

BENCHMARK(WriteLogLineBench)->Name("1 thread/WriteLogLine (buffered type)")->UseRealTime()->Setup(WrittenToDisk);
BENCHMARK(SpdlogFileSink)->Name("1 thread/spdlog basic_file_sink_mt")->UseRealTime()->Setup(WrittenToDisk);
BENCHMARK(FastLoggerWriteLog)
    ->Name("1 thread/WriteLogLine through the fast logger")
    ->UseRealTime()
    ->Setup(WrittenToDisk);
BENCHMARK(FastLoggerAddLine)->Name("1 thread/TFastLogger::AddLine (caller side)")->UseRealTime()->Setup(WrittenToDisk);
BENCHMARK(WriteLogLineBench)
    ->Name("8 threads/WriteLogLine (buffered type)")
    ->Threads(8)
    ->UseRealTime()
    ->Setup(WrittenToDisk);
BENCHMARK(SpdlogFileSink)->Name("8 threads/spdlog basic_file_sink_mt")->Threads(8)->UseRealTime()->Setup(WrittenToDisk);
BENCHMARK(FastLoggerWriteLog)
    ->Name("8 threads/WriteLogLine through the fast logger")
    ->Threads(8)
    ->UseRealTime()
    ->Setup(WrittenToDisk);
BENCHMARK(FastLoggerAddLine)
    ->Name("8 threads/TFastLogger::AddLine (caller side)")
    ->Threads(8)
    ->UseRealTime()
    ->Setup(WrittenToDisk);

int main(int argc, char** argv) {
  // Whether the fast logger keeps up depends on how freed memory comes
  // back: both malloc settings are printed, one pass each.
  const std::vector<char*> args(argv, argv + argc + 1);  // for the second pass, before Initialize edits argv
  benchmalloc::Heading(benchmalloc::InArenaLimitedPass() ? "MALLOC_ARENA_MAX=1 MALLOC_TOP_PAD_=0" : "glibc defaults");
  gs::InitializeUnits();
  char pattern[] = "/tmp/gsbench-log.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path root = pattern;
  gRoot = root;
  std::filesystem::create_directories(root / "ours");
  std::filesystem::create_directories(root / "spdlog");
  // This process writes its own files; its writing thread takes every line
  // on each pass (its clock runs 3 s ahead), so the caches stay small.
  gs::ChangeServerSettings([&](gs::TServerSettings& s) {
    s.Log[gs::lsSMTPLogMode] = 1;
    s.Log[gs::lsIMAPLogMode] = 1;
    s.Log[gs::lsLogBufferSize] = 65536;
    s.LogTexts[gs::lxLogPath] = (root / "ours").string() + "/";
    s.CurrentServiceType = gs::stControl;
  });
  gs::FastLogger()->SetClock([] { return gs::NowLocal() + 3.0 / 86400; });
  gs::FastLogger()->SetWriteInterval(20);

  gSpdlog = spdlog::basic_logger_mt("SMTP", (root / "spdlog" / "s.log").string(), true);
  gSpdlog->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%-15n [%t] %T %v", spdlog::pattern_time_type::local, "\r\n"));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  gs::FlushLogBuffers();
  gSpdlog->flush();
  spdlog::shutdown();
  gSpdlog.reset();
  gs::FinalizeUnits();  // writes what the fast logger still holds
  std::printf("bytes written: WriteLogLine %ju, through the fast logger %ju, spdlog %ju\n",
              FolderBytes(root / "ours", 's'), FolderBytes(root / "ours", 'm'), FolderBytes(root / "spdlog", 's'));
  std::filesystem::remove_all(root);
  return benchmalloc::RunAgainWithArenaLimits(const_cast<char**>(args.data()));
}
