#include "plugin/LibraryHost.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "accounts/dircache/DirectoryCache.h"
#include "plugin/SettingsLoader.h"
#include "plugin/UnitTable.h"
#include "runtime/CommandUnitLog.h"
#include "security/ContentFilterUnit.h"

namespace gs {

namespace {

void ReloadChangedSettings() {
  if (SettingsFilesChanged()) ReloadSettings();
}

// Each runs no more often than its interval, whatever the tick's rate; the
// work keeps finer intervals of its own.
constexpr TPeriodicWork kPeriodicWork[] = {
    {"settings", ReloadChangedSettings, 0},
    {"content filters", ReloadChangedContentFilters, 0},
    {"log buffers", FlushLogBuffers, 5000},
    {"directory cache", DirectoryCachePeriodicWork, 0},
};
constexpr size_t kWorkCount = std::size(kPeriodicWork);

// Under gTickLock: the monotonic millisecond of each work's last run (0:
// never). One tick at a time: a host may tick from any thread.
std::mutex gTickLock;
int64_t gLastRun[kWorkCount] = {};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void StartLibrary(TUnitObserver observer) {
  InitializeUnits(observer);
  LoadSettings();
  ReloadChangedContentFilters();
}

void StopLibrary(TUnitObserver observer) { FinalizeUnits(observer); }

std::span<const TPeriodicWork> PeriodicWork() { return kPeriodicWork; }

void LibraryTick() {
  std::lock_guard<std::mutex> guard(gTickLock);
  const int64_t now = NowMs();
  for (size_t i = 0; i < kWorkCount; ++i) {
    const TPeriodicWork& work = kPeriodicWork[i];
    if (gLastRun[i] != 0 && now - gLastRun[i] < work.IntervalMs) continue;
    gLastRun[i] = now;
    // The host's thread must not see a failure of the work it lends itself to.
    try {
      work.Run();
    } catch (const std::exception& e) {
      LogErrorFmt(kPeriodicWorkFailed, {std::string(work.Name), std::string(e.what())});
    }
  }
}

}  // namespace gs
