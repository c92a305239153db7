// The waves: folders recounted from the file system at a measured pace, the
// background thread that works through the rescan schedule and the start of
// that thread.
#include "accounts/dircache/DirectoryCacheScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_set>

#include "Components/Lib/BaseClassUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitSchedule.h"

namespace gs {

namespace {

constexpr const char* kCopyExtension = ".cpy";
constexpr const char* kSizeFile = "size.dat";
constexpr const char* kSubdirsFile = "subdirs.dat";
constexpr const char* kSystemSource = "SYSTEM";

constexpr const char* kErrInit = "Directory cache error - wave processing interrupted- initialization Error";
constexpr const char* kErrLongPath =
    "Directory cache error - wave processing interrupted- long path detected - possibility of a loop:";
constexpr const char* kErrList = "Directory cache error - wave processing interrupted- could not update directory list:";
constexpr const char* kErrRoot = "Directory cache error - wave processing interrupted- Directory info could not be set";
constexpr const char* kErrDoWave = "Directory Cache: DoWave:";
constexpr const char* kInvalidPath = "Invalid path found in schedule, skipping: ";
constexpr const char* kInvalidPathError = "Directory cache: Invalid path found in schedule, skipping: ";
constexpr const char* kWaveStart = "Directory cache - Start count=%u sleep=%u";
constexpr const char* kWaveEnd = "Directory cache - End";
constexpr const char* kAllRoots = " ALL ";

// Pacing is computed for at least this many files; one entry between
// pauses of 4 x 5 ms per 43,200,000 / 20 files.
constexpr int64_t kSpeedMinFiles = 2000000;
constexpr double kSpeedBasis = 43200000.0;

int64_t SystemUnixTime() { return static_cast<int64_t>(time(nullptr)); }
// A null pointer selects the system clock. Constant initialisation sets it before any dynamic
// initialiser could call WaveNow, and the atomic lets one thread swap the clock while a wave on
// another reads it.
constinit std::atomic<TWaveClock> gWaveClock{nullptr};

// Folder names in the order of the platform's collation: letter case
// ignored first, then telling names apart that differ only in case.
int CompareNames(std::string_view a, std::string_view b) {
  // Bytes are compared as unsigned, so those above 127 sort after ASCII even where char is signed.
  // A name that is a prefix of another comes first. "Mail" and "mail" tie once folded, and the
  // last comparison then puts "Mail" first, so 0 means identical names.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = LowerAscii(a[i]), y = LowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// Whether a resumed wave passes over a child of folder: it was finished
// before lastPath (which lies under folder) or is lastPath itself. Names
// are compared, not whole paths, so that the test follows the children's
// order ("a" before "a b" although "/" sorts after " ").
bool SkippedOnResume(const std::string& folder, const std::string& name, const std::string& lastPath) {
  // With folder "/m/" and lastPath "/m/b/c/", step is "b": child "a" is skipped, while "b" is
  // entered again because lastPath goes on below it. With lastPath "/m/b/" the text ends right
  // after the step, so "b" itself is skipped. Folders that do not contain lastPath skip nothing.
  if (lastPath.size() <= folder.size() || !IsSubPath(folder, lastPath, true, false)) return false;
  const size_t end = lastPath.find('/', folder.size());
  const std::string_view step = std::string_view(lastPath).substr(folder.size(), end - folder.size());
  const int order = CompareNames(name, step);
  return order < 0 || (order == 0 && end + 1 == lastPath.size());
}

void LogBoth(const std::string& text) {
  WriteLogLine(CurrentLogThreadId(), ltControl, kSystemSource, text, 2, 0);
  DirectoryCacheLog(text, 2);
}

// The results of unlink are ignored, so a folder that has neither file is no error.
void DeleteDiskLevelFiles(const std::string& folder) {
  unlink(NativePath(folder + kSizeFile, true).c_str());
  unlink(NativePath(folder + kSubdirsFile, true).c_str());
}

// The setting is read anew at each call, so switching it on ends a background wave that is already
// under way.
bool WavesStopped() { return DirCacheSettings().DirectoryCacheWavesStopped; }

}  // namespace

// Returns the clock that was in force, so a caller can put it back afterwards; nullptr returns to
// the system time.
TWaveClock SetWaveClock(TWaveClock clock) { return gWaveClock.exchange(clock); }

int64_t WaveNow() {
  const TWaveClock clock = gWaveClock.load();
  return clock ? clock() : SystemUnixTime();
}

// ---- progress ---------------------------------------------------------------------------------

TWaveRun::TWaveRun(TDiskCacheWaves* journal, const std::string& path, int32_t sleepMs, int32_t safeCount)
    : FJournal(journal), FLastSaved(DirCacheNowMs()) {
  Progress.Path = path;
  Progress.StartTimeStamp = WaveNow();
  // Zero or negative values fall back to the defaults. A count of zero would otherwise make
  // AddFile pause after every single entry.
  Progress.WaveSafeCount = safeCount > 0 ? safeCount : kWaveDefaultSafeCount;
  Progress.WaveSleep = sleepMs > 0 ? sleepMs : kWaveDefaultSleep;
  // The row is inserted with StartTimeStamp, which the later progress and end updates use to find
  // it again. LastPath is not part of this insert.
  if (FJournal) FJournal->UpdateWaveJournal(&Progress, TDiskCacheWaves::jaStarted);
}

// Closing the row here covers success, failure, a stop and an exception that DoWave catches alike.
// A row without an end therefore points to a process that died in the middle of a wave, or to an
// update that failed.
TWaveRun::~TWaveRun() {
  if (!FJournal) return;
  // The end differs from the start, and so does the next wave's start
  // (the row's key).
  if (WaveNow() == Progress.StartTimeStamp) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  FJournal->UpdateWaveJournal(&Progress, TDiskCacheWaves::jaEnded);
}

void TWaveRun::AddFile() {
  ++Progress.TotalFiles;
  // The counter belongs to the run and not to a folder, so many small folders are paced like one
  // large one. With 200 and 5 ms, 1000 entries cost five pauses. The test is >= because ScanFolder
  // may lower WaveSafeCount below the current count.
  if (++CurrentFiles >= Progress.WaveSafeCount) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Progress.WaveSleep));
    CurrentFiles = 0;
  }
}

void TWaveRun::AddDir(int32_t oldPercentage, int32_t index, const std::string& lastPath) {
  ++Progress.TotalDirs;
  // The value is in thousandths and is worked out from the level's starting figure, so rounding
  // errors do not add up. With 4 folders at the top, the first one done gives 250. If the second
  // holds 5 folders, the divisor is 20 and its third one gives 250 + 150 = 400.
  Progress.Percentage =
      oldPercentage + static_cast<int32_t>(std::nearbyint(index * 1000.0 / static_cast<double>(CurrentDepth)));
  Progress.LastPath = lastPath;
  const int64_t now = DirCacheNowMs();
  // The start counts as a save, so a wave shorter than the interval writes no progress row update.
  if (FJournal && now - FLastSaved > kWaveJournalIntervalMs) {
    FJournal->UpdateWaveJournal(&Progress, TDiskCacheWaves::jaProgress);
    FLastSaved = now;
  }
}

// ---- waves ----------------------------------------------------------------------------------------

TDiskCacheWaves::TDiskCacheWaves(TDirectoryCache& cache) : FCache(cache) {}

TDiskCacheWaves::~TDiskCacheWaves() {
  // StopWave has to come before the guard: it locks the same mutex, which is not recursive, and it
  // tells the thread to end before its handle is released.
  StopWave();
  std::lock_guard<std::mutex> guard(FThreadLock);
  DiskCacheThread.reset();
}

// Works from the bottom up: reads the folder's entries, descends into its children, then stores
// the children's rows through UpdateList. The folder's own row is left to the caller, which is the
// parent's UpdateList or, for the top folder, DoWave. False means that the wave was stopped or
// that something in this subtree failed.
bool TDiskCacheWaves::ScanFolder(const std::string& path, TDirectoryNode& node, TWaveRun& run, bool blackHole,
                                 const std::string& lastPath, bool fromBackground) {
  node.OwnSize = 0;
  node.OwnCount = 0;
  node.DetectWrapper(path);
  if (!FCache.DBCacheInit(false)) {
    DirectoryCacheLog(kErrInit + path, 2);
    return false;
  }
  const std::string folder = NormalizeCachePath(path);
  // The walk keeps no record of folders visited. Each level lengthens the path, so this limit is
  // what bounds the recursion; a path of exactly 400 bytes still passes. The False returned here
  // also makes the folders above it fail.
  if (folder.size() > kWavePathLimit) {
    LogError(kErrLongPath + folder);
    DirectoryCacheLog(kErrLongPath + folder, 2);
    return false;
  }
  TWaveSynchronizer* sync = FCache.WaveSynchronizer();
  // Another thread can change the pace while the wave runs. The new values are picked up at the
  // start of each folder, and zero or less leaves the run's own pace in place.
  if (sync) {
    sync->Lock();
    if (sync->Progres.WaveSafeCount > 0) run.Progress.WaveSafeCount = sync->Progres.WaveSafeCount;
    if (sync->Progres.WaveSleep > 0) run.Progress.WaveSleep = sync->Progres.WaveSleep;
    sync->Unlock();
  }
  // The state is handed down through the recursion, so everything below a black hole counts as one
  // too.
  const bool inBlackHole = blackHole || IsBlackHolePath(folder, false);
  if (IDirectoryCache* updates = DirectoryCache()) updates->QueueIMAPUpdate(folder + "*", true);

  // The stop request and the setting end only background waves; suspended operations end both
  // kinds.
  const auto stopAsked = [&] {
    return (fromBackground && (WavesStopped() || StopRequested())) || FCache.OperationsSuspended();
  };
  std::vector<std::unique_ptr<TDirectoryNode>> children;
  {
    DIR* dir = opendir(NativePath(folder, true).c_str());
    if (dir) {
      std::unordered_set<std::string> known;
      const int fd = dirfd(dir);
      const time_t staleBefore = time(nullptr) - kStaleCopySeconds;
      bool stopped = false;
      while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        struct stat st {};
        bool isDir = entry->d_type == DT_DIR;
        // Some file systems do not report the entry's type, and only then is a stat needed to tell
        // folders from files. Its result is kept in st, so the file branch below does not ask a
        // second time.
        const bool statted = entry->d_type == DT_UNKNOWN && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (statted) isDir = S_ISDIR(st.st_mode);
        if (isDir) {
          // The cache's paths part folders at "\\" as well as "/": a folder
          // whose name holds one would name another folder (".." and "." for
          // "..\\.", a scan without end), so it is left out.
          if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '\\') &&
              known.insert(LowerCaseAscii(name)).second)
            children.push_back(std::make_unique<TDirectoryNode>(std::string(name)));
          // Every directory entry read here takes part in the pacing, "." and ".." included, so
          // TotalFiles grows by entries handled and is not the sum of the OwnCount values.
          run.AddFile();
        } else {
          // Links are not followed: a link counts as the small file it is.
          if (!statted && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          const char* dot = strrchr(name, '.');
          // Only the text from the last dot counts, and case matters: "a.cpy" is a copy under way,
          // "a.cpy.eml" and "a.CPY" are ordinary files.
          if (dot && strcmp(dot, kCopyExtension) == 0) {
            // An unfinished copy: never counted; removed once a day old.
            if (st.st_mtime > 0 && st.st_mtime < staleBefore) unlinkat(fd, name, 0);
          } else {
            node.OwnSize += st.st_size;
            ++node.OwnCount;
            run.AddFile();
          }
        }
        if (sync) {
          sync->Lock();
          sync->Progres.TotalFiles = run.Progress.TotalFiles;
          sync->Unlock();
        }
        // Asking after each entry lets a stop take effect inside a very large folder. The loop is
        // left by break so that the directory handle is closed before the return, and nothing of
        // the partly read folder is stored.
        if (stopAsked()) {
          stopped = true;
          break;
        }
      }
      closedir(dir);
      if (stopped) return false;
    }
  }
  // The order in which readdir delivers names is arbitrary. Resuming relies on the same order in
  // every run, since SkippedOnResume takes each child that sorts before lastPath as finished.
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return CompareNames(a->Name, b->Name) < 0; });

  bool result = true;
  // Each level multiplies its number of children into the run's divisor. The old value is restored
  // after the loop, so that the next sibling starts from the parent's divisor again.
  const int64_t depth = run.CurrentDepth;
  // The product of the child counts down a deep, wide tree can pass what a
  // counter holds; there a folder's share of the progress is nil anyway.
  if (!children.empty() &&
      __builtin_mul_overflow(static_cast<int64_t>(children.size()), depth, &run.CurrentDepth))
    run.CurrentDepth = INT64_MAX;
  const int32_t percentage = run.Progress.Percentage;
  for (size_t i = 0; i < children.size(); ++i) {
    TDirectoryNode& child = *children[i];
    const std::string childPath = folder + child.Name + "/";
    if (!lastPath.empty() && SkippedOnResume(folder, child.Name, lastPath)) {
      // The child's counters stay at zero here; the flag tells UpdateList to leave the stored ones
      // alone. AddDir still runs for it, so the progress moves on past skipped folders.
      child.Flag = true;
    } else {
      // The call stands before "&& result" so that the remaining children are still scanned after
      // one has failed.
      result = ScanFolder(childPath, child, run, inBlackHole, lastPath, fromBackground) && result;
    }
    // Asked before AddDir, so that a child cut short by the stop is not recorded as finished in
    // LastPath.
    if (fromBackground && (WavesStopped() || StopRequested())) return false;
    run.AddDir(percentage, static_cast<int32_t>(i + 1), childPath);
    if (sync) {
      sync->Lock();
      sync->Progres.Percentage = run.Progress.Percentage;
      sync->Progres.LastPath = run.Progress.LastPath;
      sync->Progres.TotalDirs = run.Progress.TotalDirs;
      sync->Unlock();
    }
    if (FCache.OperationsSuspended()) return false;
  }
  run.CurrentDepth = depth;

  // After a failed child its counters may be incomplete, so the list of this folder is not written
  // at all.
  if (result) {
    // The session is opened only for the write and not held through the paced walk. Only the call
    // that entered it leaves it, so a session opened further out stays open.
    const bool entered = DBThreadSession(true);
    result = UpdateList(folder, children, true);
    if (entered) DBThreadSession(false);
    if (!result) {
      DirectoryCacheLog(kErrList + folder, 2);
      return false;
    }
    // Comes after the database list was stored, so a failed update leaves the disk level's files
    // in place.
    for (const auto& child : children) DeleteDiskLevelFiles(folder + child->Name + "/");
  }
  // The folder was walked all the same, so its sub-folders have been listed; only its own figures
  // are dropped.
  if (inBlackHole) {
    node.OwnSize = 0;
    node.OwnCount = 0;
  }
  return result;
}

bool TDiskCacheWaves::DoWave(const std::string& path, int32_t safeCount, int32_t sleepMs,
                             const std::string& lastPath, bool fromBackground) {
  if (!FCache.DBCacheInit(false)) return false;
  const std::string folder = NormalizeCachePath(path);
  // Returns before a journal row is written and before the folder could be scheduled again.
  if (!DirectoryExistsUtf8(folder, true)) return false;
  bool result = false;
  {
    TDirectoryNode root(folder);
    // The inner block ends the run, and with it closes the journal row, before the folder may be
    // scheduled again below.
    TWaveRun run(this, folder, sleepMs, safeCount);
    std::string resume = NormalizeCachePath(lastPath);
    // WaveAllRoots passes the same resume path to each root. A root that does not contain it drops
    // it here and is counted in full.
    if (!resume.empty() && !IsSubPath(folder, resume, false, false)) resume.clear();
    try {
      result = ScanFolder(folder, root, run, false, resume, fromBackground);
    } catch (const std::exception& e) {
      WriteLogLine(CurrentLogThreadId(), ltError, kSystemSource,
                   std::string(kErrDoWave) + e.what() + " " + TExceptionHelper::GetStackTrace(e), 1, 1);
      result = false;
    }
    if (result) {
      const bool entered = DBThreadSession(true);
      // Within the recursion a folder's row is written by its parent. The top folder has no parent
      // in this wave, so its row is written here, after the rows of its sub-folders that its
      // totals are summed from.
      result = UpdateDirectoryRow(folder, root);
      if (entered) DBThreadSession(false);
      if (!result) DirectoryCacheLog(kErrRoot + folder, 2);
    }
    if (result) DeleteDiskLevelFiles(folder);
  }
  // This also catches a wave that was stopped. The schedule holds only the folder and no resume
  // point, so the next wave counts it from the beginning.
  if (!result) FCache.ScheduleWave(folder);
  return result;
}

void TDiskCacheWaves::WaveAllRoots(int32_t safeCount, int32_t sleepMs, const std::string& lastPath,
                                   bool fromBackground, int32_t fromRootId) {
  const TDirCacheSettings& settings = DirCacheSettings();
  const auto stop = [&] { return fromBackground && (WavesStopped() || StopRequested()); };
  // Roots numbered below fromRootId were finished before the interruption and are passed over. The
  // results are not needed here, because DoWave itself schedules a root that failed.
  if (fromRootId <= kMailRootId && !settings.MailRoot.empty())
    DoWave(settings.MailRoot, safeCount, sleepMs, lastPath, fromBackground);
  if (settings.ArchiveEnabled && fromRootId <= kArchiveRootId && !stop())
    DoWave(settings.ArchivePath, safeCount, sleepMs, lastPath, fromBackground);
  // The paths are taken under the list's readers lock and waved after it:
  // every wave reads the list again to find its folders' roots.
  std::vector<std::string> external;
  if (TExternalDirectories* dirs = ExternalDirectories()) {
    for (const TExternalDirEntry& entry : dirs->GetLockedData())
      if (entry.Id >= fromRootId) external.push_back(NormalizeCachePath(entry.Path));
    dirs->UnlockData();
  }
  for (const std::string& dir : external) {
    if (stop()) return;
    DoWave(dir, safeCount, sleepMs, lastPath, fromBackground);
  }
}

void TDiskCacheWaves::DoInitialWave(int32_t safeCount, int32_t sleepMs) {
  if (!FCache.DBCacheInit(false) || DirCacheSettings().SlaveServerMode) return;
  TWaveProgress unfinished;
  // The search must come before the forgetting, which deletes the very rows it looks for, and both
  // must come before the new waves add rows of their own.
  const bool found = UpdateWaveJournal(&unfinished, jaFindUnfinished);
  {
    const bool entered = DBThreadSession(true);
    UpdateWaveJournal(nullptr, jaForgetUnfinished);
    if (entered) DBThreadSession(false);
  }
  std::string resume, basePath, dirName;
  int32_t rootId = kNoRootId;
  if (found) {
    resume = unfinished.LastPath;
    TDirectoryCache::AnalyzeFolder(resume, basePath, rootId, dirName);
  }
  // Without an unfinished wave rootId is still kNoRootId and the resume path is empty, so the
  // waves start with the first root.
  WaveAllRoots(safeCount, sleepMs, resume, false, rootId);
}

void TDiskCacheWaves::ComputeSpeedParams(int64_t count, int32_t& safeCount, int32_t& sleepMs) {
  const double files = static_cast<double>(std::max(count, kSpeedMinFiles));
  // x is the number of entries between two pauses. 10,000,000 files give 4.63, rounded to 5
  // entries per 5 ms. At the minimum of 2,000,000 x is 0.93, so the other branch takes one entry
  // and 43,200,000 / 8,000,000 = 5.4, rounded to 5 ms. The bound of 1e9 keeps the conversion to
  // int32_t in range before the clamp.
  const double x = files * 20.0 / kSpeedBasis;
  if (x >= 1) {
    safeCount = static_cast<int32_t>(std::min(std::nearbyint(x), 1e9));
    sleepMs = kWaveDefaultSleep;
  } else {
    safeCount = 1;
    sleepMs = static_cast<int32_t>(std::nearbyint(kSpeedBasis / (files * 4)));
  }
  safeCount = std::clamp(safeCount, 1, 200);
  sleepMs = std::clamp(sleepMs, 5, 100);
}

int64_t TDiskCacheWaves::GetTotalFilesCount() {
  const TDirCacheSettings& settings = DirCacheSettings();
  std::vector<std::string> roots{settings.MailRoot};
  if (settings.ArchiveEnabled) roots.push_back(settings.ArchivePath);
  if (TExternalDirectories* dirs = ExternalDirectories()) {
    for (const TExternalDirEntry& entry : dirs->GetLockedData()) roots.push_back(NormalizeCachePath(entry.Path));
    dirs->UnlockData();
  }
  int64_t total = 0;
  for (const std::string& root : roots) {
    int64_t size = 0, count = 0;
    // The count comes from the cache's figures, not from a walk. A root without figures adds
    // nothing, and ComputeSpeedParams raises a low total to its minimum.
    if (!root.empty() && FCache.GetDirectoryStats(root, size, count, true)) total += count;
  }
  return total;
}

void TDiskCacheWaves::ObtainSpeedParams(int32_t& safeCount, int32_t& sleepMs) {
  ComputeSpeedParams(GetTotalFilesCount(), safeCount, sleepMs);
}

// ---- the background thread ------------------------------------------------------------------------

void TDiskCacheWaves::CheckDiskCache() {
  const TDirCacheSettings& settings = DirCacheSettings();
  if (!FCache.DBCacheInit(false) || settings.SlaveServerMode || settings.DirectoryCacheWavesStopped) return;
  std::lock_guard<std::mutex> guard(FThreadLock);
  // At most one background thread exists at a time; the object of a finished one is released
  // before a new one is made.
  if (DiskCacheThread) {
    if (!DiskCacheThread->Finished()) return;
    DiskCacheThread.reset();
  }
  TWaveProgress unfinished;
  bool found = false;
  // The journal is searched only once for each object. Later on, a row without an end may belong
  // to a wave running in this process, and forgetting it would remove that wave's row.
  if (FirstRun) {
    try {
      found = UpdateWaveJournal(&unfinished, jaFindUnfinished);
    } catch (const std::exception&) {
      found = false;
    }
    const bool entered = DBThreadSession(true);
    UpdateWaveJournal(nullptr, jaForgetUnfinished);
    if (entered) DBThreadSession(false);
    FirstRun = false;
  }
  std::vector<TScheduledPath> paths;
  std::string resume;
  if (found) {
    // A resumed wave goes alone, and the schedule waits for a later call. The stored text is
    // supplied so that a schedule row for the same folder is deleted once the wave succeeds.
    paths.push_back({unfinished.Path, EncodeDBPath(unfinished.Path)});
    resume = unfinished.LastPath;
  } else {
    const bool entered = DBThreadSession(true);
    GetScheduledPaths(paths);
    if (entered) DBThreadSession(false);
  }
  if (paths.empty()) {
    // LastSchedule is set only when a wave over every root is really due, so calls in between do
    // not postpone it.
    if (settings.DirectoryCacheWaveSchedule.empty() || !IsScheduleDue(LastSchedule, settings.DirectoryCacheWaveSchedule))
      return;
    LastSchedule = NowLocal();
    paths.push_back({"", ""});
  }
  // An earlier StopWave leaves the flag raised. It is cleared before the new thread exists, which
  // would otherwise end at its first check.
  FStopRequested.store(false);
  DiskCacheThread = MakeThread<TDiskCacheThread>(*this, std::move(paths), resume);
}

bool TDiskCacheWaves::WaveRunning() {
  std::lock_guard<std::mutex> guard(FThreadLock);
  return DiskCacheThread && !DiskCacheThread->Finished();
}

void TDiskCacheWaves::StopWave() {
  // Raised before the lock is taken, because WaitForWave holds the mutex while it waits. The wave
  // sees the flag, ends, and so frees the lock for the line below. This method does not itself
  // wait for the thread.
  FStopRequested.store(true);
  std::lock_guard<std::mutex> guard(FThreadLock);
  if (DiskCacheThread) DiskCacheThread->Finalize();
}

void TDiskCacheWaves::WaitForWave() {
  // The lock is held for the whole wait, so CheckDiskCache and WaveRunning block until the wave
  // has ended.
  std::lock_guard<std::mutex> guard(FThreadLock);
  if (DiskCacheThread) DiskCacheThread->WaitFor();
}

TDiskCacheThread::TDiskCacheThread(TDiskCacheWaves& waves, std::vector<TScheduledPath> paths, std::string lastPath)
    : TSafeThread(false), FWaves(waves), BasePaths(std::move(paths)), LastPath(std::move(lastPath)) {}

void TDiskCacheThread::Finalize() { Terminate(); }

void TDiskCacheThread::Execute() {
  const auto stop = [&] { return IsTerminated() || FWaves.StopRequested(); };
  const auto removeFromSchedule = [&](std::vector<TScheduledPath>& done) {
    const bool entered = DBThreadSession(true);
    FWaves.DeleteScheduledPaths(done);
    if (entered) DBThreadSession(false);
    done.clear();
  };
  // The fewest waves that cover every scheduled path.
  std::vector<TScheduledPath> work, done;
  for (TScheduledPath& s : BasePaths) {
    // System calls would end such a path at the null character and so name another folder. Its row
    // goes to done so that it leaves the schedule.
    if (s.Path.find('\0') != std::string::npos) {
      DirectoryCacheLog(kInvalidPath + s.Stored, 2);
      LogError(kInvalidPathError + s.Stored);
      done.push_back(std::move(s));
      continue;
    }
    const auto contains = [](const std::string& outer, const std::string& inner) {
      return outer.empty() || IsSubPath(outer, inner, false, false);
    };
    // From "/m/a/", "/m/a/b/" and "/m/", the second is covered by the first and the third then
    // replaces the first, which leaves "/m/" as the only wave. An empty path stands for every root
    // and covers all others.
    if (std::any_of(work.rbegin(), work.rend(), [&](const TScheduledPath& w) { return contains(w.Path, s.Path); })) {
      done.push_back(std::move(s));
      continue;
    }
    for (auto w = work.begin(); w != work.end();) {
      if (contains(s.Path, w->Path)) {
        done.push_back(std::move(*w));
        w = work.erase(w);
      } else {
        ++w;
      }
    }
    work.push_back(std::move(s));
  }
  BasePaths.clear();
  // Covered rows can go before any wave has run, because the row of the folder covering them is
  // still in the schedule.
  removeFromSchedule(done);
  if (stop()) return;

  const TDirCacheSettings& settings = DirCacheSettings();
  for (TScheduledPath& w : work) {
    int32_t safeCount = settings.DirectoryCacheWaveSafeCount, sleepMs = settings.DirectoryCacheWaveSleep;
    // If either value is zero, both are computed, so a single configured value is not mixed with a
    // computed one.
    if (safeCount == 0 || sleepMs == 0) FWaves.ObtainSpeedParams(safeCount, sleepMs);
    const std::string label = w.Path.empty() ? std::string(kAllRoots) : " " + w.Path;
    LogBoth(FormatAnsi(kWaveStart, {safeCount, sleepMs}) + label);
    if (w.Path.empty()) {
      FWaves.WaveAllRoots(safeCount, sleepMs, LastPath, true, kNoRootId);
      done.push_back(w);
    } else {
      int32_t rootId = kNoRootId;
      size_t rootLength = 0;
      const std::string folder = NormalizeCachePath(w.Path);
      // A folder under no root or gone from disk is marked done without a wave, since it could
      // never be counted and would stay in the schedule for good. A wave that fails is not marked,
      // so its row stays.
      if (!TDirectoryCache::FindRoot(folder, rootId, rootLength) || !DirectoryExistsUtf8(folder, true) ||
          FWaves.DoWave(folder, safeCount, sleepMs, LastPath, true))
        done.push_back(w);
    }
    LogBoth(kWaveEnd + label);
    // A stop leaves before the removal below, so the rows of this pass stay in the schedule and
    // are taken up again later.
    if (stop()) return;
  }
  removeFromSchedule(done);
}

}  // namespace gs
