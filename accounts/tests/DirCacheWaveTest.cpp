// The waves: folders counted from disk into the database level, their
// pacing, progress and resumption, the clean-up they do on the way, the
// background thread over the rescan schedule and its stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Components/Lib/Numbers.h"
#include "accounts/dircache/DirectoryCacheScan.h"
#include "accounts/tests/DirCacheTestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, size_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

void SetAge(const std::string& path, int64_t seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

// Every wave starts in a second of its own, without waiting for the clock.
std::atomic<int64_t> gWaveSeconds{1700000000};
int64_t NextSecond() { return gWaveSeconds.fetch_add(1); }

// Sees each folder as a wave starts on it (the IMAP update it queues).
class TFolderWatch : public IDirectoryCache {
public:
  std::function<void(const std::string&)> OnFolder;
  void QueueIMAPUpdate(const std::string& path, bool) override {
    if (OnFolder) OnFolder(path);
  }
  void AddFile(const std::string&, int64_t, bool) override {}
  void DeleteFile(const std::string&, int64_t) override {}
  void DeleteFiles(const std::string&, const std::vector<TDirCacheFileInfo>&) override {}
  void MoveFile(const std::string&, const std::string&, int64_t, bool, int64_t) override {}
  void CopyDirectory(const std::string&, const std::string&, bool, bool) override {}
  void DeleteDirectory(const std::string&) override {}
  void AddDirectory(const std::string&, uint32_t) override {}
  void DBCacheInit(bool) override {}
  void QueueIMAPUpdateTree(const std::string&, bool, bool) override {}
};

TEST(DirCacheWavePacing, ComputeSpeedParams) {
  const struct {
    int64_t files;
    int32_t count, sleep;
  } cases[] = {
      {0, 1, 5},          {1000000, 1, 5},          {2000000, 1, 5},      {2160000, 1, 5},
      {43200000, 20, 5},  {44280000, 20, 5},  // 20.5: halves to even
      {10000000000, 200, 5},
  };
  for (const auto& c : cases) {
    int32_t count = -1, sleep = -1;
    TDiskCacheWaves::ComputeSpeedParams(c.files, count, sleep);
    EXPECT_EQ(count, c.count) << c.files;
    EXPECT_EQ(sleep, c.sleep) << c.files;
  }
}

TEST(DirCacheWavePacing, ProgressMarksOfThreeFolders) {
  TWaveRun run(nullptr, "/x/", 0, 0);
  EXPECT_EQ(run.Progress.WaveSafeCount, 200);
  EXPECT_EQ(run.Progress.WaveSleep, 5);
  run.CurrentDepth = 3;
  std::vector<int32_t> marks;
  for (int32_t i = 1; i <= 3; ++i) {
    run.AddDir(0, i, "/x/" + std::to_string(i) + "/");
    marks.push_back(run.Progress.Percentage);
  }
  EXPECT_EQ(marks, (std::vector<int32_t>{333, 667, 1000}));
  EXPECT_EQ(run.Progress.TotalDirs, 3);
  EXPECT_EQ(run.Progress.LastPath, "/x/3/");
}

class DirCacheWaveTest : public DirCacheTablesTest {
protected:
  void SetUp() override {
    DirCacheTablesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    previousClock = SetWaveClock(NextSecond);
    previousHook = SetDirectoryCache(&watch);
    fs::create_directories(Mail(""));
    auto owned = std::make_unique<TDiskCacheWaves>(cache);
    waves = owned.get();
    cache.SetWaves(std::move(owned));
    ASSERT_TRUE(cache.DBCacheInit(false));
  }
  void TearDown() override {
    // The waves go (with their thread) before the settings and folders.
    cache.SetWaves(nullptr);
    waves = nullptr;
    cache.SetWaveSynchronizer(nullptr);
    SetDirectoryCache(previousHook);
    SetWaveClock(previousClock);
    DirCacheTablesTest::TearDown();
  }
  // Settings with the wave switches on top of the fixture's.
  void Settings(const std::function<void(TDirCacheSettings&)>& edit) {
    TDirCacheSettings s = DirCacheSettings();
    edit(s);
    SetDirCacheSettings(s);
  }
  size_t Count(const std::string& sql) { return static_cast<size_t>(AnsiToInt(Scalar(sql))); }
  size_t Unfinished() {
    return Count("SELECT COUNT(*) FROM DirectoryCacheJournal WHERE end_timestamp IS NULL OR end_timestamp=0");
  }
  std::vector<std::string> JournalPaths() {
    std::vector<TWaveProgress> list;
    waves->GetJournalList(list, 0);
    std::vector<std::string> out;
    for (const TWaveProgress& p : list) out.push_back(p.Path);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool WaitUntil(const std::function<bool()>& done, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  test::TDirCacheClockFake clock;
  TWaveClock previousClock = nullptr;
  IDirectoryCache* previousHook = nullptr;
  TFolderWatch watch;
  // A background wave's progress, for the tests that read it while the wave
  // runs (it outlives the wave's thread).
  TWaveSynchronizer progress;
  TDirectoryCache cache;
  TDiskCacheWaves* waves = nullptr;  // owned by the cache
};

TEST_P(DirCacheWaveTest, AWaveCountsTheTreeAndClosesItsJournalRow) {
  Write(Mail("f1"), 10);
  Write(Mail("a/f1"), 100);
  Write(Mail("a/f2"), 200);
  Write(Mail("a/b/f1"), 1000);
  Write(Mail("c/f1"), 5);
  Write(Mail("c/size.dat"), 0);  // counted as a file, then dropped with the disk level
  Write(Mail("c/new.cpy"), 77);
  Write(Mail("c/old.cpy"), 77);
  Write(Mail("c/undated.cpy"), 77);
  SetAge(Mail("c/new.cpy"), 3600);
  SetAge(Mail("c/old.cpy"), 2 * 86400);
  const struct timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Mail("c/undated.cpy").c_str(), epoch, 0), 0);
  AddRow(kMailRootId, "gone\\", "gone", 9, 9);  // no longer on disk

  ASSERT_TRUE(waves->DoWave(Mail(""), 0, 0, "", false));
  EXPECT_EQ(Counters(""), "10/1 1305/5");
  EXPECT_EQ(Counters("a\\"), "300/2 1000/1");
  EXPECT_EQ(Counters("a\\b\\"), "1000/1 0/0");
  // ".cpy" files are never counted; only the one older than a day goes.
  EXPECT_EQ(Counters("c\\"), "5/2 0/0");
  EXPECT_TRUE(fs::exists(Mail("c/new.cpy")));
  EXPECT_FALSE(fs::exists(Mail("c/old.cpy")));
  EXPECT_FALSE(fs::exists(Mail("c/size.dat")));
  EXPECT_EQ(Counters("gone\\"), "<none>");

  std::vector<TWaveProgress> list;
  ASSERT_TRUE(waves->GetJournalList(list, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Percentage, 1000);
  EXPECT_EQ(list[0].TotalDirs, 3);  // a, a/b and c
  EXPECT_GT(list[0].EndTimeStamp, list[0].StartTimeStamp);
  // Entries with "." and "..": 1 file and 2 folders at the top, 2 + 1 in
  // a, 1 in a/b, 2 in c (".cpy" files not counted).
  EXPECT_EQ(list[0].TotalFiles, 5 + 5 + 3 + 4);

  // A folder that does not exist: nothing journalled or scheduled.
  EXPECT_FALSE(waves->DoWave(Mail("nowhere/"), 0, 0, "", false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheJournal"), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 0u);
}

TEST_P(DirCacheWaveTest, ProgressMarksReachTheSynchroniser) {
  for (const char* d : {"x/", "y/", "z/"}) fs::create_directories(Mail(d));
  TWaveSynchronizer sync;
  cache.SetWaveSynchronizer(&sync);
  std::vector<int32_t> seen;
  watch.OnFolder = [&](const std::string&) {
    sync.Lock();
    seen.push_back(sync.Progres.Percentage);
    sync.Unlock();
  };
  ASSERT_TRUE(waves->DoWave(Mail(""), 0, 0, "", false));
  cache.SetWaveSynchronizer(nullptr);
  // At the start of each folder: the mark of the ones finished before.
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 0, 333, 667}));
  EXPECT_EQ(sync.Progres.Percentage, 1000);
  EXPECT_EQ(sync.Progres.LastPath, Mail("z/"));
}

TEST_P(DirCacheWaveTest, AResumedWaveStartsAfterTheLastPathAndKeepsWhatWasCounted) {
  for (int i = 1; i <= 6; ++i) Write(Mail("d1/u" + std::to_string(i) + "/m"), 10);
  Write(Mail("d2/m"), 20);
  // What the interrupted wave stored for the folders finished before.
  AddRow(kMailRootId, "", "");
  AddRow(kMailRootId, "d1\\", "d1");
  for (int i = 1; i <= 5; ++i) AddRow(kMailRootId, "d1\\u" + std::to_string(i) + "\\", "u" + std::to_string(i), 11, 1);
  std::vector<std::string> scanned;
  watch.OnFolder = [&](const std::string& path) { scanned.push_back(path); };

  ASSERT_TRUE(waves->DoWave(Mail(""), 0, 0, Mail("d1/u5/"), false));
  const std::vector<std::string> expected{Mail("*"), Mail("d1/*"), Mail("d1/u6/*"), Mail("d2/*")};
  EXPECT_EQ(scanned, expected);
  // Skipped folders keep their counters; the parents sum stored rows.
  EXPECT_EQ(Counters("d1\\u1\\"), "11/1 0/0");
  EXPECT_EQ(Counters("d1\\u6\\"), "10/1 0/0");
  EXPECT_EQ(Counters("d1\\"), "0/0 65/6");
  EXPECT_EQ(Counters(""), "0/0 85/7");

  // A last path outside the folder is dropped: everything is counted.
  scanned.clear();
  ASSERT_TRUE(waves->DoWave(Mail("d1/"), 0, 0, tmp / "other/x/", false));
  EXPECT_EQ(scanned.size(), 7u);
  EXPECT_EQ(Counters("d1\\u1\\"), "10/1 0/0");
}

// A folder name holding a backslash names another path in the cache's
// terms ("..\\." the parent): such folders are left out, not followed.
TEST_P(DirCacheWaveTest, FoldersWhoseNamesHoldABackslashAreLeftOut) {
  Write(Mail("f1"), 10);
  Write(Mail("..\\./f1"), 100);
  Write(Mail("x\\y/f1"), 1000);
  Write(Mail("a/f1"), 5);
  ASSERT_TRUE(waves->DoWave(Mail(""), 0, 0, "", false));
  EXPECT_EQ(Counters(""), "10/1 5/1");
  EXPECT_EQ(Counters("a\\"), "5/1 0/0");
  EXPECT_EQ(Counters("x\\y\\"), "<none>");
}

// Two folders at each of 64 levels: the progress divisor, the product of
// the child counts down the tree, passes what a counter holds.
TEST_P(DirCacheWaveTest, ADeepTreeOfTwoFoldersALevelIsCounted) {
  std::string path;
  for (int level = 0; level < 64; ++level) {
    Write(Mail(path + "b/m"), 1);
    path += "a/";
  }
  Write(Mail(path + "m"), 2);
  ASSERT_TRUE(waves->DoWave(Mail(""), 0, 0, "", false));
  EXPECT_EQ(Counters("a\\"), "0/0 65/64");
  std::vector<TWaveProgress> list;
  ASSERT_TRUE(waves->GetJournalList(list, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].TotalDirs, 128);
  EXPECT_EQ(list[0].Percentage, 1000);
}

TEST_P(DirCacheWaveTest, LongPathsAndSuspensionFailTheWave) {
  std::string deep = "deep/";
  while (Mail(deep).size() <= kWavePathLimit) deep += "nested-folder-name/";
  fs::create_directories(Mail(deep));
  Write(Mail("deep/m"), 3);
  EXPECT_FALSE(waves->DoWave(Mail("deep/"), 0, 0, "", false));
  // Nothing below a failed folder's parent is written; the wave waits in
  // the schedule for another try.
  EXPECT_EQ(Counters("deep\\"), "<none>");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 1u);
  EXPECT_EQ(Unfinished(), 0u);

  // Suspended while counting: the wave ends at once without its rows.
  fs::remove_all(Mail("deep"));
  for (const char* d : {"p/", "q/", "r/"}) Write(Mail(std::string(d) + "m"), 1);
  watch.OnFolder = [&](const std::string& path) {
    if (path == Mail("q/*")) cache.ManageSuspendStatus(true);
  };
  EXPECT_FALSE(waves->DoWave(Mail(""), 0, 0, "", false));
  cache.ManageSuspendStatus(false);
  EXPECT_EQ(Counters("p\\"), "<none>");
  EXPECT_EQ(Counters("r\\"), "<none>");
}

TEST_P(DirCacheWaveTest, TheThreadWavesTheFewestCoveringPaths) {
  for (const char* d : {"A/B/", "C/", "D/"}) Write(Mail(std::string(d) + "m"), 4);
  for (const char* d : {"A/", "A/B/", "C/"}) ASSERT_TRUE(waves->InsertScheduleRow(Mail(d)));
  Settings([](TDirCacheSettings& s) {
    s.DirectoryCacheWaveSafeCount = 1000;
    s.DirectoryCacheWaveSleep = 1;
  });
  waves->CheckDiskCache();
  ASSERT_TRUE(WaitUntil([&] { return !waves->WaveRunning(); }, 10000));
  EXPECT_EQ(JournalPaths(), (std::vector<std::string>{Mail("A/"), Mail("C/")}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 0u);
  EXPECT_EQ(Counters("a\\"), "0/0 4/1");
  EXPECT_EQ(Counters("d\\"), "<none>");

  // With the empty path among them, one wave over every root.
  ASSERT_TRUE(waves->InsertScheduleRow(Mail("C/")));
  ASSERT_TRUE(waves->InsertScheduleRow(""));
  waves->CheckDiskCache();
  ASSERT_TRUE(WaitUntil([&] { return !waves->WaveRunning(); }, 10000));
  EXPECT_EQ(JournalPaths(), (std::vector<std::string>{Mail(""), Mail("A/"), Mail("C/")}));
  EXPECT_EQ(Counters("d\\"), "4/1 0/0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 0u);

  // Nothing scheduled and no periodic wave due: no thread.
  waves->CheckDiskCache();
  EXPECT_FALSE(waves->WaveRunning());
}

TEST_P(DirCacheWaveTest, TheFirstCheckResumesAnUnfinishedWave) {
  for (int i = 1; i <= 3; ++i) Write(Mail("u" + std::to_string(i) + "/m"), 10);
  AddRow(kMailRootId, "u1\\", "u1", 11, 1);
  TWaveProgress left;
  left.StartTimeStamp = 5;
  left.Path = Mail("");
  ASSERT_TRUE(waves->UpdateWaveJournal(&left, TDiskCacheWaves::jaStarted));
  left.LastPath = Mail("u1/");
  ASSERT_TRUE(waves->UpdateWaveJournal(&left, TDiskCacheWaves::jaProgress));
  ASSERT_TRUE(waves->InsertScheduleRow(Mail("u3/")));  // waits for the next check

  waves->CheckDiskCache();
  ASSERT_TRUE(WaitUntil([&] { return !waves->WaveRunning(); }, 10000));
  EXPECT_EQ(Unfinished(), 0u);
  EXPECT_EQ(JournalPaths(), std::vector<std::string>{Mail("")});  // the old row went, the new one is finished
  EXPECT_EQ(Counters("u1\\"), "11/1 0/0");
  EXPECT_EQ(Counters("u2\\"), "10/1 0/0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DirectoryCacheSchedule"), 1u);
}

TEST_P(DirCacheWaveTest, TheThreadStopsAtTheNextEntryMidWave) {
  // Paced to a pause of 500 ms after every entry: reading the 100 entries of
  // s/ alone would take 50 s. The stop is seen at the next entry: the count
  // of entries read goes on by one at most. The time from asking to the
  // thread's end (the pause in hand and the wave's closing writes to the
  // database, seconds on a loaded machine) stays under half of what the
  // rest of the wave would take, so a wave that ignored the stop fails it.
  for (int i = 0; i < 100; ++i) Write(Mail("s/f" + std::to_string(i)), 1);
  Settings([](TDirCacheSettings& s) {
    s.DirectoryCacheWaveSafeCount = 1;
    s.DirectoryCacheWaveSleep = 500;
  });
  cache.SetWaveSynchronizer(&progress);
  const auto entriesRead = [&] {
    progress.Lock();
    const int64_t read = progress.Progres.TotalFiles;
    progress.Unlock();
    return read;
  };
  std::atomic<bool> inside{false};
  watch.OnFolder = [&](const std::string& path) {
    if (path == Mail("s/*")) inside = true;
  };
  ASSERT_TRUE(waves->InsertScheduleRow(""));
  waves->CheckDiskCache();
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 20000));
  ASSERT_TRUE(WaitUntil([&] { return entriesRead() >= 3; }, 20000));
  ASSERT_TRUE(waves->WaveRunning());
  const auto start = std::chrono::steady_clock::now();
  waves->StopWave();
  const int64_t atStop = entriesRead();
  waves->WaitForWave();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(entriesRead(), atStop + 1);
  EXPECT_LT(took, std::chrono::milliseconds(500) * (101 - atStop) / 2);
  EXPECT_FALSE(waves->WaveRunning());
  EXPECT_EQ(Counters("s\\"), "<none>");
}

TEST_P(DirCacheWaveTest, AnInitialWaveResumesAndForgetsUnfinishedRows) {
  for (int i = 1; i <= 2; ++i) Write(Mail("u" + std::to_string(i) + "/m"), 10);
  AddRow(kMailRootId, "u1\\", "u1", 11, 1);
  for (int64_t start : {5, 6}) {
    TWaveProgress left;
    left.StartTimeStamp = start;
    left.Path = Mail("");
    left.LastPath = start == 6 ? Mail("u1/") : Mail("");  // the newest one counts
    ASSERT_TRUE(waves->UpdateWaveJournal(&left, TDiskCacheWaves::jaStarted));
    ASSERT_TRUE(waves->UpdateWaveJournal(&left, TDiskCacheWaves::jaProgress));
  }
  waves->DoInitialWave(1000, 1);
  EXPECT_EQ(Unfinished(), 0u);
  EXPECT_EQ(JournalPaths(), std::vector<std::string>{Mail("")});
  EXPECT_EQ(Counters("u1\\"), "11/1 0/0");
  EXPECT_EQ(Counters("u2\\"), "10/1 0/0");

  // A slave server leaves the waves to its master.
  Settings([](TDirCacheSettings& s) { s.SlaveServerMode = true; });
  waves->DoInitialWave(1000, 1);
  waves->CheckDiskCache();
  EXPECT_FALSE(waves->WaveRunning());
  EXPECT_EQ(JournalPaths().size(), 1u);
}

TEST_P(DirCacheWaveTest, AWaveWithinOneSecondWaitsBeforeItsEnd) {
  SetWaveClock([] { return int64_t{1700000000}; });
  const auto start = std::chrono::steady_clock::now();
  {
    TWaveRun run(waves, Mail(""), 0, 0);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  std::vector<TWaveProgress> list;
  ASSERT_TRUE(waves->GetJournalList(list, 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].StartTimeStamp, 1700000000);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DirCacheWaveTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
