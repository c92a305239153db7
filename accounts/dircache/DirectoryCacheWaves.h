// What the directory cache's facade needs of the scanning waves (the disk
// cache thread, the rescan schedule and the waves that recount folders from
// the file system): the progress of a wave, the synchroniser through which
// an administration tool follows one, and the calls the facade makes. The
// waves serve IDirCacheWaves on the cache (TDirectoryCache::SetWaves); until
// they do, nothing is scheduled or recounted.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace gs {

// The progress of one wave, as its journal row keeps it.
struct TWaveProgress {
  std::string Path;      // the folder the wave counts ("" for every root)
  std::string LastPath;  // the last folder it finished
  int64_t TotalFiles = 0;
  int64_t TotalDirs = 0;
  int32_t Percentage = 0;  // per mille, 0 to 1000
  // Unix seconds: the start (the key of the journal row) and the end (0
  // while the wave runs).
  int64_t StartTimeStamp = 0;
  int64_t EndTimeStamp = 0;
  // Pacing: a pause of WaveSleep ms after every WaveSafeCount entries.
  int32_t WaveSafeCount = 0;
  int32_t WaveSleep = 0;
};

// A progress shared between a running wave (or AnalyzeUserPaths) and the
// tool that shows it; both sides hold Lock while they touch Progres.
class TWaveSynchronizer {
public:
  void Lock() { CS.lock(); }
  void Unlock() { CS.unlock(); }
  TWaveProgress Progres;

private:
  std::mutex CS;
};

class IDirCacheWaves {
public:
  virtual ~IDirCacheWaves() = default;
  // Adds the folder ("" = every root) to the rescan schedule.
  virtual bool InsertScheduleRow(const std::string& path) = 0;
  // Recounts the folder from the file system at once and writes its rows;
  // safeCount entries between pauses of sleepMs, resuming after lastPath.
  virtual bool DoWave(const std::string& path, int32_t safeCount, int32_t sleepMs, const std::string& lastPath,
                      bool fromBackground) = 0;
  // A background wave is running.
  virtual bool WaveRunning() = 0;
  // Tells the running wave to finish, and waits until it has.
  virtual void StopWave() = 0;
  virtual void WaitForWave() = 0;
  // Starts a background wave when one is waiting or due (the periodic caller).
  virtual void CheckDiskCache() {}
};

}  // namespace gs
