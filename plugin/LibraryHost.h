// Unit LibraryHost: the library in its host's process. The host says what it
// is before it loads the library, in its environment: the configuration
// folder, the kind of service process (the runtime's service types by name:
// "SMTP", "Control", ...) and the run-time folder. At load the unit table
// runs, then these settings are applied and the settings files read
// (SettingsLoader.h); at unload the table runs backwards.
//
// Periodic work runs from one tick that the host drives, through MilterProc
// with the stage "tick" (a second or so apart): a changed settings file is
// read again and every subsystem's periodic work runs, each no more often
// than its own interval.
#pragma once

#include <span>

#include "platform/UnitList.h"

namespace gs {

inline constexpr const char* kConfigFolderVariable = "GATESIFTER_CONFIG";
inline constexpr const char* kServiceVariable = "GATESIFTER_SERVICE";
inline constexpr const char* kRuntimeFolderVariable = "GATESIFTER_RUNTIME";
inline constexpr const char* kPeriodicWorkFailed = "Periodic work %s failed: %s";
inline constexpr const char* kUnknownServiceText = "Unknown service type in GATESIFTER_SERVICE: %s";

// What the load and unload hooks run (the observer sees the units).
void StartLibrary(TUnitObserver observer = nullptr);
void StopLibrary(TUnitObserver observer = nullptr);
// Reads the host's environment into the settings snapshot (service type,
// configuration and run-time folders); unset variables change nothing.
void ApplyHostEnvironment();

struct TPeriodicWork {
  const char* Name;
  void (*Run)();
};
// The periodic work in the order the tick runs it.
std::span<const TPeriodicWork> PeriodicWork();
void LibraryTick();

}  // namespace gs
