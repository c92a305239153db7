#include "plugin/LibraryHost.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "accounts/dircache/DirectoryCache.h"
#include "plugin/SettingsLoader.h"
#include "plugin/UnitTable.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/HostProcess.h"
#include "security/ContentFilterUnit.h"

namespace gs {

namespace {

void ReloadChangedSettings() {
  if (SettingsFilesChanged()) ReloadSettings();
}

// Each runs no more often than its interval, whatever the tick's rate; the
// work keeps finer intervals of its own. The directory cache waits on a lock
// that other processes share, for as long as they hold it: it runs beside
// the tick, never in it.
constexpr TPeriodicWork kPeriodicWork[] = {
    {"settings", ReloadChangedSettings, 0, false},
    {"content filters", ReloadChangedContentFilters, 0, false},
    {"log buffers", FlushLogBuffers, 5000, false},
    {"directory cache", DirectoryCachePeriodicWork, 0, true},
};
constexpr size_t kWorkCount = std::size(kPeriodicWork);

// Under gTickLock: the monotonic millisecond of each work's last run (0:
// never), and the thread of a work that runs beside the tick. One tick at a
// time: a host may tick from any thread.
std::mutex gTickLock;
int64_t gLastRun[kWorkCount] = {};
std::thread* gBeside[kWorkCount] = {};
std::atomic<bool> gBesideRunning[kWorkCount] = {};

// The host's thread must not see a failure of the work it lends itself to.
void RunGuarded(const TPeriodicWork& work) {
  try {
    work.Run();
  } catch (const std::exception& e) {
    LogErrorFmt(kPeriodicWorkFailed, {std::string(work.Name), std::string(e.what())});
  }
}

// Under gTickLock.
void JoinBeside(size_t i) {
  if (!gBeside[i]) return;
  gBeside[i]->join();
  delete gBeside[i];
  gBeside[i] = nullptr;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void StartLibrary(TUnitObserver observer) {
  InitializeUnits(observer);
  LoadSettings();
  ReloadChangedContentFilters();
  // Logged once the settings name the log folder.
  for (const std::string& fault : HostProcessFaults()) LogError(fault);
}

void StopLibrary(TUnitObserver observer) {
  WaitForPeriodicWork();
  FinalizeUnits(observer);
}

void WaitForPeriodicWork() {
  std::lock_guard<std::mutex> guard(gTickLock);
  for (size_t i = 0; i < kWorkCount; ++i) JoinBeside(i);
}

std::span<const TPeriodicWork> PeriodicWork() { return kPeriodicWork; }

void LibraryTick() {
  std::lock_guard<std::mutex> guard(gTickLock);
  const int64_t now = NowMs();
  for (size_t i = 0; i < kWorkCount; ++i) {
    const TPeriodicWork& work = kPeriodicWork[i];
    if (gLastRun[i] != 0 && now - gLastRun[i] < work.IntervalMs) continue;
    if (!work.BesideTheTick) {
      gLastRun[i] = now;
      RunGuarded(work);
      continue;
    }
    // Still at it (waiting on another process, say): a later tick tries again.
    if (gBesideRunning[i].load()) continue;
    JoinBeside(i);
    gLastRun[i] = now;
    gBesideRunning[i] = true;
    gBeside[i] = new std::thread([&work, i] {
      RunGuarded(work);
      gBesideRunning[i] = false;
    });
  }
}

}  // namespace gs
