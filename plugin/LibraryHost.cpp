#include "plugin/LibraryHost.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/RuntimeFolder.h"
#include "plugin/SettingsLoader.h"
#include "plugin/UnitTable.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

void ReloadChangedSettings() {
  if (SettingsFilesChanged()) ReloadSettings();
}

constexpr TPeriodicWork kPeriodicWork[] = {
    {"settings", ReloadChangedSettings},
};

}  // namespace

void ApplyHostEnvironment() {
  if (std::string folder = Variable(kConfigFolderVariable); !folder.empty()) {
    if (folder.back() != '/') folder += '/';
    SetConfigPath(folder);
  }
  if (const std::string folder = Variable(kRuntimeFolderVariable); !folder.empty()) SetRuntimeFolder(folder);
  if (const std::string service = Variable(kServiceVariable); !service.empty()) {
    TServiceType type = stNone;
    if (ServiceTypeByName(service, type)) {
      SetCurrentServiceType(type);
    } else {
      LogErrorFmt(kUnknownServiceText, {service});
    }
  }
}

void StartLibrary(TUnitObserver observer) {
  InitializeUnits(observer);
  ApplyHostEnvironment();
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
      LogErrorFmt(kPeriodicWorkFailed, {work.Name, e.what()});
    }
  }
}

}  // namespace gs
