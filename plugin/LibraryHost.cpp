#include "plugin/LibraryHost.h"

#include <exception>
#include <string>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "plugin/SettingsLoader.h"
#include "plugin/UnitTable.h"

namespace gs {

namespace {

void ReloadChangedSettings() {
  if (SettingsFilesChanged()) ReloadSettings();
}

constexpr TPeriodicWork kPeriodicWork[] = {
    {"settings", ReloadChangedSettings},
};

}  // namespace

void StartLibrary(TUnitObserver observer) {
  InitializeUnits(observer);
  LoadSettings();
}

void StopLibrary(TUnitObserver observer) { FinalizeUnits(observer); }

std::span<const TPeriodicWork> PeriodicWork() { return kPeriodicWork; }

void LibraryTick() {
  // The host's thread must not see a failure of the work it lends itself to.
  for (const TPeriodicWork& work : kPeriodicWork) {
    try {
      work.Run();
    } catch (const std::exception& e) {
      LogErrorFmt(kPeriodicWorkFailed, {std::string(work.Name), std::string(e.what())});
    }
  }
}

}  // namespace gs
