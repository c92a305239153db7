#include "runtime/HostProcess.h"

#include <cstdlib>
#include <string>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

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

void InitializeHostProcess() { ApplyHostEnvironment(); }

// What was applied lives in the snapshot, which its own unit frees.
void FinalizeHostProcess() {}

}  // namespace gs
