// A selected folder's check beside its floor, in one run: CheckBox on an
// unchanged 200,000-message folder, and after another store of the folder
// added one message, against stat(2) of the folder's three store files
// (the least a check can do to learn that nothing changed). Compare the CPU
// medians. The store of the second case merges the whole index again, which
// the floor does not; its response bytes are printed beside the times.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/UtilsUnit.h"
#include "bench/BenchMain.h"
#include "db/StructureUnit.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/IMAPUnit.h"
#include "imap/MessageStoreObject.h"
#include "imap/tests/MailboxStoreTestSupport.h"
#include "platform/DateTimeCore.h"

namespace {

constexpr int kMessages = 200000;

const std::string& Root() {
  static const std::string root = gs::bench::ScratchRoot("bench_imap_store_object");
  return root;
}
const std::string& Folder() {
  static const std::string folder = Root() + "INBOX/";
  return folder;
}

gs::TMailboxInfo Info() {
  gs::TMailboxInfo info;
  info.Specific.FullFolderPath = Folder();
  return info;
}

// The selected store of the check and the other store that adds, both kept
// open for the whole run.
std::unique_ptr<gs::TMessageStoreObject> gReader, gAdder;
int gAdded = 0;

// The folder's files as the adder saves them, the index time moved back out
// of the two seconds a saved time shares with a load. The folder holds no
// message files, so its next file scan is set a year ahead, as a scanned
// folder's is: a scan due now would find every message gone and have the
// reader's load drop them all.
bool PrepareFolder() {
  std::filesystem::create_directories(Folder());
  std::string text;
  for (int i = 1; i <= kMessages; ++i)
    text += gs::test::IndexLine("5f" + std::to_string(100000000 + i), static_cast<uint32_t>(i),
                                static_cast<uint64_t>(i), i % 3 == 0 ? gs::kFlagSeen : 0) +
            "\r\n";
  std::ofstream(Folder() + gs::kIMAPIndexFile, std::ios::binary) << text;
  const auto nextScanMs = static_cast<int64_t>((gs::NowLocal() + 365) * 86400000.0);
  std::ofstream(Folder() + gs::kIMAPFlagsFile, std::ios::binary)
      << "00000000" << "00030D40" << "\r\n5F000000\r\n" << nextScanMs << "\r\n1\r\n200000";
  gs::TServerSettings settings = gs::ServerSettings();
  settings.MailPath = Root();
  gs::PublishServerSettings(settings);
  gAdder = std::make_unique<gs::TMessageStoreObject>(false);
  std::unique_ptr<gs::TIMAPLockInfo> lock;
  if (!gAdder->OpenBox("bench@example.org", Info(), &lock, false, nullptr)) return false;
  const bool saved = gAdder->SaveBox(lock.get());
  gAdder->UnlockBox(lock, false);
  const std::string stamp = Folder() + gs::kIMAPIndexFile + gs::kIMAPTimestampSuffix;
  return saved &&
         gs::FileSetDateUtf8(stamp, gs::DateTimeToFileDate(gs::NowLocal() - 10.0 / 86400), true);
}

// Another store adds one message and saves.
bool AddOne() {
  std::unique_ptr<gs::TIMAPLockInfo> lock;
  if (!gAdder->RefreshBox(true, &lock, false, false)) return false;
  const uint32_t uid = gAdder->NextUID();
  const bool added =
      gAdder->AddIndexLine(false, gs::test::IndexLine("6a" + std::to_string(++gAdded), uid, gAdder->NextModSeq(),
                                                      gs::kFlagRecent)) != nullptr;
  const bool saved = added && gAdder->SaveBox(lock.get());
  gAdder->UnlockBox(lock, false);
  return saved;
}

void BM_CheckBox_Unchanged_200k(benchmark::State& state) {
  for (auto _ : state) {
    const std::string text = gReader->CheckBox(false);
    if (!text.empty()) return state.SkipWithError("a change was reported");
  }
}
BENCHMARK(BM_CheckBox_Unchanged_200k)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Floor_StatThreeFiles(benchmark::State& state) {
  const std::string names[] = {Folder() + gs::kIMAPIndexFile, Folder() + gs::kIMAPFlagsFile,
                               Folder() + gs::kIMAPExpungedFile};
  for (auto _ : state) {
    struct stat st;
    int64_t sum = 0;
    for (const std::string& name : names) {
      if (stat(name.c_str(), &st) != 0) return state.SkipWithError("stat");
      sum += st.st_mtime;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Floor_StatThreeFiles)->Repetitions(5)->ReportAggregatesOnly(true);

// The other store's add is outside the timing; the check merges the index.
void BM_CheckBox_OneNewMessage_200k(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!AddOne()) return state.SkipWithError("add");
    state.ResumeTiming();
    const std::string text = gReader->CheckBox(false);
    if (text.find(" EXISTS") == std::string::npos) return state.SkipWithError("no EXISTS");
    bytes = text.size();
  }
  state.counters["response_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CheckBox_OneNewMessage_200k)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The check of an unchanged folder reports nothing and a new message gives
// its EXISTS and RECENT; the floor finds the three files.
bool Agree() {
  if (!PrepareFolder()) return false;
  gReader = std::make_unique<gs::TMessageStoreObject>(true);
  if (!gReader->OpenBox("bench@example.org", Info(), nullptr, false, nullptr)) return false;
  if (gReader->GetItemCount() != kMessages || !gReader->CheckBox(false).empty()) return false;
  if (!AddOne()) return false;
  const std::string expected = "* " + std::to_string(kMessages + 1) + " EXISTS\r\n* 1 RECENT\r\n";
  if (gReader->CheckBox(false) != expected) return false;
  // Out of the shared two seconds again before the unchanged check is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  if (!gReader->CheckBox(false).empty()) return false;
  struct stat st;
  for (const char* name : {gs::kIMAPIndexFile, gs::kIMAPFlagsFile, gs::kIMAPExpungedFile})
    if (stat((Folder() + name).c_str(), &st) != 0) return false;
  return true;
}

}  // namespace

// The stores let go of their folder lock before the units stop.
int main(int argc, char** argv) {
  gs::InitializeUnits();
  const bool agree = Agree();
  const int result = agree ? gs::bench::RunSelectedBenchmarks(argc, argv) : gs::bench::Disagree();
  gReader.reset();
  gAdder.reset();
  gs::FinalizeUnits();
  return result;
}
