// Groupware queue tasks with any arguments (an owner's folder list, an
// address, a folder name: any bytes), queued on a queue of the harness's own
// whose worker records what it runs (one queue for the whole run, as in the
// server, idle again after each input). The input is a kind byte and two
// arguments per task, cut at "\n--\n". Every task queued is run, with its
// kind and arguments as they were given, and no other task; the batch text
// of raw input splits into trimmed, non-empty lines that each read as a task.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/sessions/GWGroupwareQueue.h"


namespace {

using TTask = std::tuple<int32_t, std::string, std::string>;

std::mutex gRunLock;
std::set<TTask> gRun;

void Record(int32_t Kind, const std::string& First, const std::string& Second) {
  std::lock_guard<std::mutex> lock(gRunLock);
  gRun.emplace(Kind, First, Second);
}

gs::TGroupwareQueue* gQueue = nullptr;

size_t RunCount() {
  std::lock_guard<std::mutex> lock(gRunLock);
  return gRun.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gQueue = new gs::TGroupwareQueue(Record);
  gQueue->PauseMs = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const std::string& line : TGroupwareQueueThread::TaskLines(text)) {
    FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos && line == Trim(line));
    int32_t kind = 0;
    std::string first, second;
    ParseGroupwareQueueTask(line, kind, first, second);
  }

  // Tasks: a kind byte, then the two arguments.
  std::set<TTask> queued;
  const std::vector<std::string> parts = fuzz::CutAtMarks(text, 16);
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty()) continue;
    queued.emplace(static_cast<uint8_t>(parts[i][0]), parts[i].substr(1), parts[i + 1]);
  }
  if (queued.empty()) return 0;
  {
    std::lock_guard<std::mutex> lock(gRunLock);
    gRun.clear();
  }
  for (const auto& [kind, first, second] : queued) FUZZ_CHECK(AddGroupwareQueueTask(gQueue, kind, first, second));
  // Bounded: a lost task shows as a failed check, not a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (RunCount() < queued.size() && std::chrono::steady_clock::now() < deadline) {
    ProcessGroupwareQueue(*gQueue);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  std::lock_guard<std::mutex> lock(gRunLock);
  FUZZ_CHECK(gRun == queued);
  return 0;
}
