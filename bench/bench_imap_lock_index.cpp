// A folder's store files and its lock beside their plain floors, in one run:
// LoadBox and SaveBox of a 200,000-message folder against reading the same
// index lines with std::getline and std::from_chars and writing the same
// bytes once; LockBox/UnlockBox of one folder with its lock files on, from 1
// and 8 threads, against flock(2) on one open file under one std::mutex.
// Compare the CPU medians. The save side also syncs and renames its files,
// which the floor does not; the bytes written are printed beside the times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "Components/Lib/ServerSettings.h"
#include "bench/BenchMain.h"
#include "db/StructureUnit.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MailboxIndexFiles.h"
#include "imap/tests/MailboxStoreTestSupport.h"

namespace {

constexpr int kMessages = 200000;

const std::string& Folder() {
  static const std::string folder = gs::bench::ScratchRoot("bench_imap_lock_index") + "INBOX/";
  return folder;
}

std::string IndexText() {
  std::string text;
  for (int i = 1; i <= kMessages; ++i)
    text += gs::test::IndexLine("5f" + std::to_string(100000000 + i), static_cast<uint32_t>(i),
                                static_cast<uint64_t>(i), i % 3 == 0 ? 2 : 0) +
            "\r\n";
  return text;
}

void PrepareFolder() {
  std::filesystem::create_directories(Folder());
  std::ofstream(Folder() + gs::kIMAPIndexFile, std::ios::binary) << IndexText();
  std::ofstream(Folder() + gs::kIMAPFlagsFile, std::ios::binary)
      << "00000000" << "00030D40" << "\r\n5F000000\r\n0\r\n1\r\n200000";
  gs::TServerSettings settings = gs::ServerSettings();
  settings.MailPath = gs::bench::ScratchRoot("bench_imap_lock_index");
  gs::PublishServerSettings(settings);
}

// The stand-in store's item list and name indexes are sized beforehand and
// freed outside the timing: they are the store object's, not the files'.
void BM_LoadBox_200k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<gs::test::TTestStore>(Folder());
    store->Items.reserve(kMessages);
    store->Hash.reserve(kMessages);
    store->FullHash.reserve(kMessages);
    state.ResumeTiming();
    if (!store->LoadBox(false, nullptr) || store->GetItemCount() != kMessages) return state.SkipWithError("load");
    benchmark::DoNotOptimize(store->MailboxUID);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadBox_200k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same files with every line read into one reused item and no name
// indexes: what the store files and the index-line reader cost by themselves.
class TReadOnlyList : public gs::IMailboxItemList {
public:
  void ForgetItems() override { Count = 0; }
  gs::TMessageStoreItem* AddIndexLine(bool, std::string_view Line) override {
    if (!Item.ImportString(Line, false, ++Count, 1, false)) return nullptr;
    return &Item;
  }
  int32_t GetItemCount() override { return Count; }
  gs::TMessageStoreItem* GetItem(int32_t) override { return &Item; }
  bool GWLinkGetChangeID(int32_t&) override { return false; }

  gs::TMessageStoreItem Item{nullptr, "item"};
  int32_t Count = 0;
};

void BM_LoadBox_200k_OneItem(benchmark::State& state) {
  for (auto _ : state) {
    TReadOnlyList list;
    gs::TMailboxStoreFiles files(list);
    files.Path = Folder();
    if (!files.LoadBox(false, nullptr) || list.Count != kMessages) return state.SkipWithError("load");
    benchmark::DoNotOptimize(files.MailboxUID);
  }
}
BENCHMARK(BM_LoadBox_200k_OneItem)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor: every line read with getline, its numbers with from_chars.
void BM_Floor_GetlineFromChars_200k(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(Folder() + gs::kIMAPIndexFile, std::ios::binary);
    uint64_t sum = 0;
    int lines = 0;
    for (std::string line; std::getline(in, line);) {
      const char* p = line.data();
      const char* end = p + line.size();
      const char* comma = std::find(p, end, ',');
      for (int field = 1; comma != end; ++field) {
        p = comma + 1;
        comma = std::find(p, end, ',');
        uint64_t value = 0;
        std::from_chars(p, comma, value);
        sum += value;
      }
      ++lines;
    }
    if (lines != kMessages) return state.SkipWithError("lines");
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Floor_GetlineFromChars_200k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

uintmax_t StoreBytes() {
  uintmax_t total = 0;
  for (const char* name : {gs::kIMAPIndexFile, gs::kIMAPFlagsFile, gs::kIMAPExpungedFile})
    total += std::filesystem::file_size(Folder() + name);
  return total;
}

void BM_SaveBox_200k(benchmark::State& state) {
  gs::test::TTestStore store(Folder());
  if (!store.LoadBox(false, nullptr)) return state.SkipWithError("load");
  for (auto _ : state)
    if (!store.SaveBox(nullptr)) return state.SkipWithError("save");
  state.counters["bytes"] = static_cast<double>(StoreBytes());
}
BENCHMARK(BM_SaveBox_200k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor: the same three texts written once each, in place.
void BM_Floor_WriteOnce_200k(benchmark::State& state) {
  gs::test::TTestStore store(Folder());
  if (!store.LoadBox(false, nullptr)) return state.SkipWithError("load");
  std::string index;
  for (int32_t i = 0; i < store.GetItemCount(); ++i) {
    store.GetItem(i)->AppendExportString(index, true, false);
    index += "\r\n";
  }
  const std::string flags = gs::MailboxCountersText({0, kMessages, 0x5F000001, 0, 1, kMessages});
  const std::string expunged = store.ExpungedDB.SaveToString();
  const std::string floor = gs::bench::ScratchRoot("bench_imap_lock_index") + "floor/";
  std::filesystem::create_directories(floor);
  for (auto _ : state) {
    std::ofstream(floor + gs::kIMAPIndexFile, std::ios::binary) << index;
    std::ofstream(floor + gs::kIMAPFlagsFile, std::ios::binary) << flags;
    std::ofstream(floor + gs::kIMAPExpungedFile, std::ios::binary) << expunged;
  }
  state.counters["bytes"] = static_cast<double>(index.size() + flags.size() + expunged.size());
}
BENCHMARK(BM_Floor_WriteOnce_200k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LockBox_UnlockBox(benchmark::State& state) {
  gs::test::TTestStore store(Folder());
  for (auto _ : state) {
    auto info = store.LockBox(false);
    if (!info) return state.SkipWithError("lock");
    store.UnlockBox(info, false);
  }
}
BENCHMARK(BM_LockBox_UnlockBox)->Threads(1)->Threads(8)->Repetitions(5)->ReportAggregatesOnly(true);

std::mutex gFloorMutex;
int gFloorFd = -1;

void BM_Floor_FlockUnderMutex(benchmark::State& state) {
  if (gFloorFd < 0) return state.SkipWithError("no lock file");
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(gFloorMutex);
    flock(gFloorFd, LOCK_EX);
    flock(gFloorFd, LOCK_UN);
  }
}
BENCHMARK(BM_Floor_FlockUnderMutex)->Threads(1)->Threads(8)->Repetitions(5)->ReportAggregatesOnly(true);

// Both load sides see the same lines, and the lock files are in use.
bool Agree() {
  PrepareFolder();
  gs::TIMAPStoreSettings settings;
  settings.FolderLockFiles = true;
  gs::PublishIMAPStoreSettings(gs::MailServer(), settings);
  gs::test::TTestStore store(Folder());
  if (!store.LoadBox(false, nullptr) || store.GetItemCount() != kMessages) return false;
  std::string text;
  for (int32_t i = 0; i < store.GetItemCount(); ++i) {
    store.GetItem(i)->AppendExportString(text, true, false);
    text += "\r\n";
  }
  if (text != IndexText()) return false;
  auto info = store.LockBox(false);
  const bool locked = info != nullptr && std::filesystem::exists(Folder() + gs::kFolderLockFile);
  store.UnlockBox(info, false);
  // The floor's lock file, open before any thread uses it.
  gFloorFd = open((Folder() + "floor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return locked && gFloorFd >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  return gs::bench::RunBenchmarks(argc, argv, Agree);
}
