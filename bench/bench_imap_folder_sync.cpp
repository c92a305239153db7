// A folder's full comparison with its directory beside its floor, in one
// run: SyncFiles and CheckItems of a store holding 50,000 message files of
// which 1% changed their time since the last pass, against a loop of
// readdir(3) and fstatat(2) over the same folder (the least a listing that
// needs each file's time and size can do). Compare the CPU medians.
//
// Where the time went (callgrind of the passes, 50,000 files): half of the
// store's own instructions in two localtime calls a file (the bias of now,
// and the zone time of the file's date, which the listing never used) and
// the decoding of a floating date into a DOS stamp; then the search
// record's copies of each name, the mask match of "*", the name key built
// twice and the plain-name check. Now the listing takes the bias once, the
// stamp comes from whole seconds, the directory is walked without the
// search record, the key is a part of the name, the check uses a table and
// the listing's room is reserved: 4.57 G -> 1.85 G instructions for the 26
// passes of a run (about 3,500 -> 1,400 a file). What is left is the
// kernel's (one fstatat a file, as the floor) and the item lookups.
// Figures, pinned to one core of a busy machine, CPU medians of 5 (ms),
// three runs, before -> after, the floor run beside each:
//   SyncFiles + CheckItems  193 / 238 / 237  ->  154 / 169 / 220
//   readdir + fstatat floor 148 / 150 / 152      134 / 152 / 193
//   ratio (median)          1.56                 1.14  (goal 1.3)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "bench/BenchMain.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MessageStoreObject.h"
#include "platform/DateTimeCore.h"

namespace {

constexpr int kMessages = 50000;
constexpr int kChangedEvery = 100;  // 1%

const std::string& Folder() {
  static const std::string folder = gs::bench::ScratchRoot("bench_imap_folder_sync") + "INBOX/";
  return folder;
}

std::string MessageName(int I) { return "m" + std::to_string(1000000 + I) + ".imap"; }

std::unique_ptr<gs::TMessageStoreObject> gStore;
int gRound = 0;

// Gives every hundredth file a new time (two seconds on per round).
bool ChangeOnePercent() {
  ++gRound;
  const int32_t time = gs::DateTimeToFileDate(gs::NowLocal() - 1.0 + gRound * 2.0 / 86400);
  for (int i = 0; i < kMessages; i += kChangedEvery)
    if (!gs::FileSetDateUtf8(Folder() + MessageName(i), time, true)) return false;
  return true;
}

// One full pass; the number of changed items it found.
size_t Pass() {
  std::unique_ptr<gs::TIMAPLockInfo> lock = gStore->LockBox(false);
  if (!lock) return 0;
  gStore->LocalChanges = false;
  gStore->FullResyncNeeded = true;
  gStore->SyncFiles(*lock, false);
  gStore->CheckItems(false);
  gStore->UnlockBox(lock, false);
  return static_cast<size_t>(gStore->GetItemCount());
}

void BM_SyncFilesCheckItems_50k_1pct(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!ChangeOnePercent()) return state.SkipWithError("touch");
    state.ResumeTiming();
    if (Pass() != kMessages) return state.SkipWithError("items lost");
  }
}
BENCHMARK(BM_SyncFilesCheckItems_50k_1pct)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_Floor_ReaddirFstatat_50k(benchmark::State& state) {
  for (auto _ : state) {
    DIR* dir = opendir(Folder().c_str());
    if (!dir) return state.SkipWithError("opendir");
    int64_t sum = 0;
    size_t listed = 0;
    while (dirent* entry = readdir(dir)) {
      const size_t length = std::strlen(entry->d_name);
      if (length < 5 || std::strcmp(entry->d_name + length - 5, ".imap") != 0) continue;
      struct stat st;
      if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) continue;
      sum += st.st_mtime + st.st_size;
      ++listed;
    }
    closedir(dir);
    if (listed != kMessages) return state.SkipWithError("listing");
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Floor_ReaddirFstatat_50k)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The store lists every file once with its own UID, a pass after a change
// keeps them all and takes the new times; the floor lists them all too.
bool Agree() {
  std::filesystem::create_directories(Folder());
  for (int i = 0; i < kMessages; ++i) std::ofstream(Folder() + MessageName(i)) << "Subject: x\r\n\r\n";
  gs::TServerSettings settings = gs::ServerSettings();
  settings.MailPath = gs::bench::ScratchRoot("bench_imap_folder_sync");
  gs::PublishServerSettings(settings);
  gs::TMailboxInfo info;
  info.Specific.FullFolderPath = Folder();
  gStore = std::make_unique<gs::TMessageStoreObject>(false);
  if (!gStore->OpenBox("bench@example.org", info, nullptr, false, nullptr)) return false;
  if (gStore->GetItemCount() != kMessages) return false;
  if (!ChangeOnePercent() || Pass() != kMessages || !gStore->UpdateList.empty()) return false;
  gs::TSearchRecUTF8 rec;
  if (gs::FindFirstUtf8(Folder() + MessageName(0), gs::faAnyFile, rec) != 0) return false;
  const gs::TMessageStoreItem* first = gStore->Find(MessageName(0), false);
  return first && first->Time() == gs::SearchRecTime(rec) && first->UID() != gStore->Find(MessageName(1), false)->UID();
}

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  const bool agree = Agree();
  const int result = agree ? gs::bench::RunSelectedBenchmarks(argc, argv) : gs::bench::Disagree();
  gStore.reset();
  gs::FinalizeUnits();
  return result;
}
