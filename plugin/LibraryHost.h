// Unit LibraryHost: the library in its host's process. At load the unit
// table runs (its start-up takes what the host says of itself from its
// environment, runtime/HostProcess.h), then the settings files are read
// (SettingsLoader.h); at unload the table runs backwards.
//
// Periodic work runs from one tick that the host drives, through MilterProc
// with the stage "tick" (a second or so apart): a changed settings file is
// read again and every subsystem's periodic work runs, each no more often
// than its own interval. Work that may wait on another process runs beside
// the tick, so a tick returns without waiting for it.
#pragma once

#include <cstdint>
#include <span>

#include "platform/UnitList.h"

namespace gs {

inline constexpr const char* kPeriodicWorkFailed = "Periodic work %s failed: %s";

// What the load and unload hooks run (the observer sees the units).
void StartLibrary(TUnitObserver observer = nullptr);
void StopLibrary(TUnitObserver observer = nullptr);

struct TPeriodicWork {
  const char* Name;
  void (*Run)();
  int64_t IntervalMs;  // the least time between two runs
  // Run on a thread of the library's, so that the tick never waits for it;
  // a run still going when it is due again is not started twice.
  bool BesideTheTick;
};
// The periodic work in the order the tick runs it.
std::span<const TPeriodicWork> PeriodicWork();
void LibraryTick();
// Waits until the work started beside the ticks is done (the unload does).
void WaitForPeriodicWork();

}  // namespace gs
