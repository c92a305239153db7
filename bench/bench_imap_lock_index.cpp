// A folder's store files and its lock beside their plain floors, in one run.
//
// Load and save, each at 2,000, 20,000 and 200,000 messages:
// - LoadBox of the folder's store object against two floors: reading the
//   same index lines with std::getline and std::from_chars (the plain
//   reader, goal 1.5), and the work every load must do beyond that (the
//   file read whole, each line trimmed and split, its numbers read, its
//   name checked, one record per line with its name and file name, both
//   names indexed in reserved hash maps; goal 1.2).
// - SaveBox against two floors: the three texts written once each in place
//   (the plain writer), and what every save must do beyond that (each text
//   through a temporary file: one write, fsync, rename, the folder synced;
//   the index's time stamp set; goal 1.2). The bytes are printed beside the
//   times.
// LockBox/UnlockBox of one folder with its lock files on, from 1 and 8
// threads, against flock(2) on one kept descriptor under one std::mutex, and
// against what the lock must do each time (the lock file opened, flocked and
// closed under one std::mutex; goal 1.2): a lock is taken for one use and
// its file is not held open between uses.
// Compare the CPU medians; the save rows also wait for the disk, so read
// their wall times too.
//
// The store's item per line and its two name indexes are the store's own
// (lookups by name and by file name need them), so the plain reader is out
// of reach; the records floor holds the load to the same work. Where the
// time goes in LoadBox (perf, 20,000 messages): the first probe of each
// name-index insert, a cache miss (about 40 %), the line reader and the
// index line fields (about 25 %), one allocation for the item and one for
// its file name.
//
// Figures, pinned to one core of a busy machine, CPU medians of 5 (ms;
// lock rows ns a cycle), before the flat name indexes -> after (the lock
// is unchanged: two runs of it):
//   LoadBox 2k / 20k / 200k      1.05 / 19.7 / 344  ->  0.57 / 7.93 / 139
//   getline floor                0.20 / 1.93 / 20.2     0.13 / 1.36 / 17.2
//   records floor                0.72 / 9.62 / 206      0.50 / 7.01 / 161
//   SaveBox 2k / 20k / 200k      4.55 / 6.23 / 30.5     4.77 / 7.41 / 38.1
//   write-once floor             0.93 / 0.82 / 3.30     1.15 / 1.70 / 5.66
//   temp+fsync+rename floor      2.67 / 6.42 / 37.0     8.28 / 15.2 / 38.8
//   LockBox/UnlockBox 1 / 8 thr   6112 / 6335            9794 / 10502
//   open+flock+close floor        5629 / 5592            8479 / 8497
//   flock on a kept descriptor    2993 / 2784            4001 / 4095
//
// SaveBox beyond its floor: the floor does what the store must (each text
// through a temporary file, its fsync, the rename, the folder synced; two
// time stamps), with the same six fsyncs in the same order, so it is not
// the weaker side; the three folder syncs stay, as they keep the flags
// file (the UID and modification counters) on disk before the index that
// relies on it, and the index before the expunged list. What the store does
// beyond it is system calls: each temporary file written and closed,
// opened again to be synced, stat'ed twice more, and the replaced size and
// the stamp looked at for a directory cache that may not be there. Tried
// and dropped: each file synced on the descriptor that wrote it and the
// move only renaming and syncing the folder took a save from 56 to 38
// system calls (strace, 2,000 messages; the floor makes 26), but gained no
// wall time the disk's swing let us see, and it bypassed the library's
// whole-file save and move, whose lines an administrator reads in the
// performance log. Wall medians of 5 (ms), three runs on a quieter
// machine, the store as it is -> with that change:
//   SaveBox 2k / 20k / 200k   2.73/6.34/37.5 2.29/5.18/32.2 2.79/5.77/32.9
//                          -> 3.14/6.71/35.0 2.93/5.52/36.9 3.34/6.37/34.9
//   temp+fsync+rename floor   3.20/6.80/37.1 2.03/5.63/34.6 3.27/6.24/34.1
//                          -> 3.69/7.57/34.9 2.93/5.73/34.7 3.09/7.02/37.3
//   ratio (medians)           0.85 / 0.92 / 0.96  ->  1.00 / 0.91 / 1.00
// The 1.39 / 1.37 of the last round did not come back in either build:
// the disk's flushes swing both sides by more than the whole difference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "bench/BenchMain.h"
#include "db/StructureUnit.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MailboxIndexFiles.h"
#include "imap/MessageStoreObject.h"
#include "imap/tests/MailboxStoreTestSupport.h"

namespace {

constexpr int kMessages = 200000;
constexpr int kSizes[] = {2000, 20000, 200000};

const std::string& Root() {
  static const std::string root = gs::bench::ScratchRoot("bench_imap_lock_index");
  return root;
}

// The folder of Messages messages; the lock rows use the largest.
std::string Folder(int64_t Messages = kMessages) { return Root() + "n" + std::to_string(Messages) + "/INBOX/"; }

std::string IndexText(int Messages) {
  std::string text;
  for (int i = 1; i <= Messages; ++i)
    text += gs::test::IndexLine("5f" + std::to_string(100000000 + i), static_cast<uint32_t>(i),
                                static_cast<uint64_t>(i), i % 3 == 0 ? 2 : 0) +
            "\r\n";
  return text;
}

void PrepareFolder(int Messages) {
  std::filesystem::create_directories(Folder(Messages));
  char counters[17];
  std::snprintf(counters, sizeof counters, "%08X%08X", 0u, static_cast<unsigned>(Messages));
  std::ofstream(Folder(Messages) + gs::kIMAPIndexFile, std::ios::binary) << IndexText(Messages);
  std::ofstream(Folder(Messages) + gs::kIMAPFlagsFile, std::ios::binary)
      << counters << "\r\n5F000000\r\n0\r\n1\r\n" << Messages;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : kSizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

// The folder's own store object, made and freed outside the timing.
void BM_LoadBox(benchmark::State& state) {
  const auto messages = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<gs::TMessageStoreObject>(false);
    store->Path = Folder(messages);
    state.ResumeTiming();
    if (!store->LoadBox(false, nullptr) || store->GetItemCount() != messages) return state.SkipWithError("load");
    benchmark::DoNotOptimize(store->MailboxUID);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadBox)->Apply(Sizes);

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

void BM_LoadBox_OneItem(benchmark::State& state) {
  const auto messages = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    TReadOnlyList list;
    gs::TMailboxStoreFiles files(list);
    files.Path = Folder(messages);
    if (!files.LoadBox(false, nullptr) || list.Count != messages) return state.SkipWithError("load");
    benchmark::DoNotOptimize(files.MailboxUID);
  }
}
BENCHMARK(BM_LoadBox_OneItem)->Apply(Sizes);

// The plain reader: every line read with getline, its numbers with from_chars.
void BM_Floor_GetlineFromChars(benchmark::State& state) {
  const auto messages = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::ifstream in(Folder(messages) + gs::kIMAPIndexFile, std::ios::binary);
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
    if (lines != messages) return state.SkipWithError("lines");
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Floor_GetlineFromChars)->Apply(Sizes);

// What a load must keep of a line, in plain form.
struct TFloorRecord {
  std::string Name, Full, Keywords;
  uint32_t UID = 0, Flags = 0;
  int64_t Size = 0;
  int32_t Time = 0, Extended = 0;
  uint64_t ModSeq = 0;
};

struct TFloorFolder {
  std::vector<TFloorRecord> Records;
  std::unordered_map<std::string_view, uint32_t> Names, Fulls;
};

bool PlainName(std::string_view Name) {
  if (Name.empty()) return false;
  for (size_t i = 0; i < Name.size(); ++i) {
    const auto c = static_cast<unsigned char>(Name[i]);
    if (c < ' ' || c == 0x7f || c == '/' || c == '\\' || (c == '.' && i > 0 && Name[i - 1] == '.')) return false;
  }
  return true;
}

template <class T>
T Number(std::string_view Field) {
  T value{};
  std::from_chars(Field.data(), Field.data() + Field.size(), value);
  return value;
}

// The load's own work with plain code: the file read whole, lines split at
// LF and trimmed, eight fields each, a record per line with its names, both
// names indexed.
void LoadFloor(const std::string& Name, TFloorFolder& Folder) {
  std::string text;
  {
    const int fd = open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return;
    text.resize(static_cast<size_t>(st.st_size));
    if (read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.clear();
    close(fd);
  }
  const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  Folder.Records.reserve(lines);
  Folder.Names.reserve(lines);
  Folder.Fulls.reserve(lines);
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ') line.remove_prefix(1);
    if (line.empty()) continue;
    std::string_view fields[8];
    for (std::string_view& field : fields) {
      const size_t comma = line.find(',');
      field = line.substr(0, comma);
      line.remove_prefix(comma == std::string_view::npos ? line.size() : comma + 1);
    }
    if (!PlainName(fields[0])) continue;
    TFloorRecord& record = Folder.Records.emplace_back();
    record.Name.assign(fields[0].substr(0, fields[0].find('-')));
    record.Full.assign(fields[0]);
    record.Full += ".imap";
    record.UID = Number<uint32_t>(fields[1]);
    record.Flags = Number<uint32_t>(fields[2]);
    record.Keywords.assign(fields[3]);
    record.Keywords += '&';
    record.Size = Number<int64_t>(fields[4]);
    record.Time = Number<int32_t>(fields[5]);
    record.ModSeq = Number<uint64_t>(fields[6]);
    record.Extended = Number<int32_t>(fields[7]);
    const auto at = static_cast<uint32_t>(Folder.Records.size() - 1);
    Folder.Names[record.Name] = at;
    Folder.Fulls[record.Full] = at;
  }
}

void BM_Floor_RecordsAndIndexes(benchmark::State& state) {
  const auto messages = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<TFloorFolder>();
    state.ResumeTiming();
    LoadFloor(Folder(messages) + gs::kIMAPIndexFile, *folder);
    if (folder->Records.size() != static_cast<size_t>(messages) || folder->Fulls.size() != folder->Records.size())
      return state.SkipWithError("records");
    benchmark::DoNotOptimize(folder->Records.data());
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Floor_RecordsAndIndexes)->Apply(Sizes);

uintmax_t StoreBytes(const std::string& Path) {
  uintmax_t total = 0;
  for (const char* name : {gs::kIMAPIndexFile, gs::kIMAPFlagsFile, gs::kIMAPExpungedFile})
    total += std::filesystem::file_size(Path + name);
  return total;
}

void BM_SaveBox(benchmark::State& state) {
  const auto messages = static_cast<int32_t>(state.range(0));
  gs::TMessageStoreObject store(false);
  store.Path = Folder(messages);
  if (!store.LoadBox(false, nullptr)) return state.SkipWithError("load");
  for (auto _ : state)
    if (!store.SaveBox(nullptr)) return state.SkipWithError("save");
  state.counters["bytes"] = static_cast<double>(StoreBytes(store.Path));
}
BENCHMARK(BM_SaveBox)->Apply(Sizes);

// The three texts of a save, made once from the loaded folder.
struct TSaveTexts {
  std::string Index, Flags, Expunged;
  size_t Bytes() const { return Index.size() + Flags.size() + Expunged.size(); }
};

TSaveTexts SaveTexts(int32_t Messages) {
  gs::test::TTestStore store(Folder(Messages));
  TSaveTexts texts;
  if (!store.LoadBox(false, nullptr)) return texts;
  for (int32_t i = 0; i < store.GetItemCount(); ++i) {
    store.GetItem(i)->AppendExportString(texts.Index, true, false);
    texts.Index += "\r\n";
  }
  texts.Flags = gs::MailboxCountersText({0, static_cast<uint32_t>(Messages), 0x5F000001, 0, 1, Messages});
  texts.Expunged = store.ExpungedDB.SaveToString();
  return texts;
}

std::string FloorFolder(int64_t Messages) {
  const std::string floor = Root() + "floor" + std::to_string(Messages) + "/";
  std::filesystem::create_directories(floor);
  return floor;
}

// The plain writer: the same three texts written once each, in place.
void BM_Floor_WriteOnce(benchmark::State& state) {
  const auto messages = static_cast<int32_t>(state.range(0));
  const TSaveTexts texts = SaveTexts(messages);
  const std::string floor = FloorFolder(messages);
  for (auto _ : state) {
    std::ofstream(floor + gs::kIMAPIndexFile, std::ios::binary) << texts.Index;
    std::ofstream(floor + gs::kIMAPFlagsFile, std::ios::binary) << texts.Flags;
    std::ofstream(floor + gs::kIMAPExpungedFile, std::ios::binary) << texts.Expunged;
  }
  state.counters["bytes"] = static_cast<double>(texts.Bytes());
}
BENCHMARK(BM_Floor_WriteOnce)->Apply(Sizes);

bool SyncFolder(const std::string& Path) {
  const int fd = open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// A whole file through its temporary name: one write, fsync, rename, the
// folder synced.
bool WriteWhole(const std::string& Target, const std::string& Text) {
  const std::string temp = Target + gs::kIMAPTempSuffix;
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = write(fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size()) && fsync(fd) == 0;
  close(fd);
  return written && rename(temp.c_str(), Target.c_str()) == 0 && SyncFolder(Target.substr(0, Target.rfind('/') + 1));
}

template <class T>
void AppendNumber(std::string& Out, T Value) {
  char buffer[24];
  Out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, Value).ptr);
}

// The index text of the plain records: one line each, as the store writes it.
void IndexTextOf(const TFloorFolder& Folder, std::string& Text) {
  Text.clear();
  Text.reserve(Folder.Records.size() * 64);
  for (const TFloorRecord& record : Folder.Records) {
    Text.append(record.Full, 0, record.Full.rfind('.'));
    Text += ',';
    AppendNumber(Text, record.UID);
    Text += ',';
    AppendNumber(Text, record.Flags);
    Text += ',';
    Text.append(record.Keywords, 0, record.Keywords.size() - 1);
    Text += ',';
    AppendNumber(Text, record.Size);
    Text += ',';
    AppendNumber(Text, record.Time);
    Text += ',';
    AppendNumber(Text, record.ModSeq);
    Text += ',';
    AppendNumber(Text, record.Extended);
    Text += "\r\n";
  }
}

// What every save must do, with plain calls: the index text made from the
// records, then each text through its temporary file.
void BM_Floor_TempSyncRename(benchmark::State& state) {
  const auto messages = static_cast<int32_t>(state.range(0));
  const TSaveTexts texts = SaveTexts(messages);
  TFloorFolder records;
  LoadFloor(Folder(messages) + gs::kIMAPIndexFile, records);
  const std::string floor = FloorFolder(messages);
  const std::string stamp = floor + gs::kIMAPIndexFile + gs::kIMAPTimestampSuffix;
  close(open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  std::string index;
  IndexTextOf(records, index);
  if (index != texts.Index) return state.SkipWithError("index text");
  for (auto _ : state) {
    IndexTextOf(records, index);
    if (!WriteWhole(floor + gs::kIMAPFlagsFile, texts.Flags) ||
        utimensat(AT_FDCWD, (floor + gs::kIMAPFlagsFile).c_str(), nullptr, 0) != 0 ||
        !WriteWhole(floor + gs::kIMAPIndexFile, index) ||
        utimensat(AT_FDCWD, stamp.c_str(), nullptr, 0) != 0 ||
        !WriteWhole(floor + gs::kIMAPExpungedFile, texts.Expunged))
      return state.SkipWithError("write");
  }
  state.counters["bytes"] = static_cast<double>(texts.Bytes());
}
BENCHMARK(BM_Floor_TempSyncRename)->Apply(Sizes);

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

// The plain lock on a kept descriptor.
void BM_Floor_FlockUnderMutex(benchmark::State& state) {
  if (gFloorFd < 0) return state.SkipWithError("no lock file");
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(gFloorMutex);
    flock(gFloorFd, LOCK_EX);
    flock(gFloorFd, LOCK_UN);
  }
}
BENCHMARK(BM_Floor_FlockUnderMutex)->Threads(1)->Threads(8)->Repetitions(5)->ReportAggregatesOnly(true);

// What the folder lock must do each time, with plain calls: the lock file
// opened (made when missing), locked, and closed, which unlocks it.
void BM_Floor_OpenFlockClose(benchmark::State& state) {
  const std::string name = Folder() + "floor.lock";
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(gFloorMutex);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return state.SkipWithError("lock file");
    close(fd);
  }
}
BENCHMARK(BM_Floor_OpenFlockClose)->Threads(1)->Threads(8)->Repetitions(5)->ReportAggregatesOnly(true);

// Every load side sees the same lines at every size, and the lock files are
// in use.
bool Agree() {
  gs::TServerSettings server = gs::ServerSettings();
  server.MailPath = Root();
  gs::PublishServerSettings(server);
  gs::TIMAPStoreSettings settings;
  settings.FolderLockFiles = true;
  gs::PublishIMAPStoreSettings(gs::MailServer(), settings);
  for (int n : kSizes) {
    PrepareFolder(n);
    gs::TMessageStoreObject store(false);
    store.Path = Folder(n);
    if (!store.LoadBox(false, nullptr) || store.GetItemCount() != n) return false;
    std::string text;
    for (int32_t i = 0; i < store.GetItemCount(); ++i) {
      store.GetItem(i)->AppendExportString(text, true, false);
      text += "\r\n";
    }
    if (text != IndexText(n)) return false;
    TFloorFolder floor;
    LoadFloor(Folder(n) + gs::kIMAPIndexFile, floor);
    for (int32_t i = 0; i < n; ++i) {
      const TFloorRecord& record = floor.Records[static_cast<size_t>(i)];
      const gs::TMessageStoreItem* item = store.GetItem(i);
      if (record.Full != item->Full() || record.UID != item->UID() || record.ModSeq != item->ModSeq() ||
          store.FindByFull(record.Full) != item || store.Find(record.Name, true) != item)
        return false;
    }
  }
  gs::test::TTestStore store(Folder());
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
