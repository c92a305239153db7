// Unit DirectoryCacheScan: the waves that recount folders from the file
// system and bring the database level in line with the disk. A wave walks a
// folder depth first at a measured pace, writes each folder's sub-folder
// list and counters and keeps a journal row so that a wave cut short
// resumes after the last folder it finished. Folders the database level
// could not answer for wait in the rescan schedule until the background
// thread (TDiskCacheThread, started by CheckDiskCache) counts them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "accounts/dircache/DirectoryCacheCore.h"

namespace gs {

inline constexpr size_t kWavePathLimit = 400;
inline constexpr int64_t kWaveJournalIntervalMs = 20 * 1000;
// ".cpy" files (copies under way) older than this are left-overs.
inline constexpr int64_t kStaleCopySeconds = 86400;
inline constexpr int32_t kWaveDefaultSafeCount = 200;
inline constexpr int32_t kWaveDefaultSleep = 5;

// Unix seconds of the waves' journal (time(nullptr) unless a test sets one).
using TWaveClock = int64_t (*)();
TWaveClock SetWaveClock(TWaveClock clock);
int64_t WaveNow();

// One row of the rescan schedule: the folder ("" every root) and the text
// stored for it.
struct TScheduledPath {
  std::string Path;
  std::string Stored;
};

class TDiskCacheWaves;

// The counting and pacing of one wave, with its journal row: written at the
// start (when journalled), saved at most every 20 seconds as folders finish
// and closed when the run ends.
class TWaveRun {
public:
  TWaveRun(TDiskCacheWaves* journal, const std::string& path, int32_t sleepMs, int32_t safeCount);
  ~TWaveRun();
  TWaveRun(const TWaveRun&) = delete;
  TWaveRun& operator=(const TWaveRun&) = delete;

  // One directory entry; pauses after every WaveSafeCount of them.
  void AddFile();
  // Child index (1-based) of the folder level whose progress started at
  // oldPercentage has finished.
  void AddDir(int32_t oldPercentage, int32_t index, const std::string& lastPath);

  TWaveProgress Progress;
  int32_t CurrentFiles = 0;
  int64_t CurrentDepth = 1;  // divisor of one folder's share at this level

private:
  TDiskCacheWaves* FJournal;  // nullptr: no journal row
  int64_t FLastSaved;         // DirCacheNowMs()
};

class TDiskCacheThread;

class TDiskCacheWaves : public IDirCacheWaves {
public:
  explicit TDiskCacheWaves(TDirectoryCache& cache);
  ~TDiskCacheWaves() override;
  TDiskCacheWaves(const TDiskCacheWaves&) = delete;
  TDiskCacheWaves& operator=(const TDiskCacheWaves&) = delete;

  // ---- the rescan schedule ----
  // True when the folder ("" = every root) is in the schedule afterwards;
  // False for a folder that is missing or under no root.
  bool InsertScheduleRow(const std::string& path) override;
  bool GetScheduledPaths(std::vector<TScheduledPath>& list);
  // True when every delete ran.
  bool DeleteScheduledPaths(const std::vector<TScheduledPath>& list);
  // Starts the background thread over the wave a previous run left
  // unfinished, else the schedule, else (when due) every root.
  void CheckDiskCache() override;

  // ---- what a wave writes ----
  // (Virtual so that a measurement can walk a tree without the writes.)
  // A counted folder's row (own counters and flags), then its children
  // totals from its sub-folders' rows.
  virtual bool UpdateDirectoryRow(const std::string& fullPath, TDirectoryNode& node);
  // A counted folder's sub-folders, in one transaction: rows updated or
  // added and, with deleteMissing, stored sub-folders gone from disk
  // removed with everything below them. Children marked with Flag were
  // skipped by a resumed wave: their stored counters stay.
  virtual bool UpdateList(const std::string& fullPath, const std::vector<std::unique_ptr<TDirectoryNode>>& children,
                          bool deleteMissing);
  // The folder's children totals := the sums over its direct sub-folders'
  // rows.
  bool RecalcChildrenTotals(TDBQuery& query, const TDirectoryNode& node, int32_t rootId, const std::string& basePath);

  // ---- the wave journal ----
  enum TJournalAction : uint8_t {
    jaStarted = 0,
    jaEnded = 1,
    jaProgress = 2,
    jaFindUnfinished = 3,
    jaForgetUnfinished = 4,
  };
  // For jaFindUnfinished: True when an unfinished wave was found (its
  // Path, LastPath and counters filled in).
  bool UpdateWaveJournal(TWaveProgress* progress, TJournalAction action);
  // The newest waves first, at most maxRows (0: all); True when any.
  bool GetJournalList(std::vector<TWaveProgress>& list, int32_t maxRows);
  // The same as a ";"-separated file in the temporary folder, field names
  // first; its name ("" on failure). The caller owns the file.
  std::string GetJournalCSVfile(int32_t maxRows);

  // ---- waves ----
  // Counts the folder and everything below it and stores the result; a
  // failed wave schedules the folder again. Nothing happens (False) for a
  // folder missing on disk.
  bool DoWave(const std::string& path, int32_t safeCount, int32_t sleepMs, const std::string& lastPath,
              bool fromBackground) override;
  // Every root, resuming a wave a previous run left unfinished.
  void DoInitialWave(int32_t safeCount, int32_t sleepMs);
  // One folder of a wave and everything below it (depth first).
  bool ScanFolder(const std::string& path, TDirectoryNode& node, TWaveRun& run, bool blackHole,
                  const std::string& lastPath, bool fromBackground);
  // Pacing for a number of files: 1 entry per 5 ms pause up to 2,160,000
  // files per entry, at most 200.
  static void ComputeSpeedParams(int64_t count, int32_t& safeCount, int32_t& sleepMs);
  void ObtainSpeedParams(int32_t& safeCount, int32_t& sleepMs);
  int64_t GetTotalFilesCount();

  bool WaveRunning() override;
  void StopWave() override;
  void WaitForWave() override;

  TDirectoryCache& Cache() { return FCache; }
  // Whether a background wave was asked to stop.
  bool StopRequested() const { return FStopRequested.load(); }

private:
  friend class TDiskCacheThread;
  // The waves over every root in order (mail, archive, external
  // directories), from rootId on when given.
  void WaveAllRoots(int32_t safeCount, int32_t sleepMs, const std::string& lastPath, bool fromBackground,
                    int32_t fromRootId);

  TDirectoryCache& FCache;
  bool FirstRun = true;
  double LastSchedule = 0;
  std::mutex FThreadLock;  // guards DiskCacheThread
  TThreadPtr<TDiskCacheThread> DiskCacheThread;
  std::atomic<bool> FStopRequested{false};
};

// One pass of background waves over the paths it was given, then it ends.
class TDiskCacheThread : public TSafeThread {
public:
  TDiskCacheThread(TDiskCacheWaves& waves, std::vector<TScheduledPath> paths, std::string lastPath);
  // Asks the thread to stop.
  void Finalize();

protected:
  void Execute() override;

private:
  TDiskCacheWaves& FWaves;
  std::vector<TScheduledPath> BasePaths;
  std::string LastPath;
};

}  // namespace gs
