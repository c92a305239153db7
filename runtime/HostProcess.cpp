#include "runtime/HostProcess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

// What the host said wrongly of itself, kept until the log writer runs (the
// unit starts before it), and the control process's claim on its folder.
std::vector<std::string>* gFaults = nullptr;
int gControlLock = -1;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

void Fault(const std::string& line) {
  if (gFaults) gFaults->push_back(line);
}

// Whether the folder is there (or could be made) and this process may make
// its sockets and lock files in it.
bool RuntimeFolderUsable() {
  if (!EnsureRuntimeFolder()) {
    Fault(FormatAnsi(kRuntimeFolderMissingText, {RuntimeFolder(), std::string(std::strerror(errno))}));
    return false;
  }
  if (access(RuntimeFolder().c_str(), W_OK | X_OK) != 0) {
    Fault(FormatAnsi(kRuntimeFolderMissingText, {RuntimeFolder(), std::string(std::strerror(errno))}));
    return false;
  }
  return true;
}

// One control process a run-time folder: its command socket is the folder's.
// The claim is a lock on a file there, held for the life of the process.
bool ClaimControlFolder() {
  const std::string name = RuntimeFolder() + "/" + kControlLockFile;
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    gControlLock = fd;
    return true;
  }
  if (fd >= 0) close(fd);
  Fault(FormatAnsi(kSecondControlText, {RuntimeFolder()}));
  return false;
}

}  // namespace

void ApplyHostEnvironment() {
  if (std::string folder = Variable(kConfigFolderVariable); !folder.empty()) {
    if (folder.back() != '/') folder += '/';
    SetConfigPath(folder);
  }
  const std::string runtimeFolder = Variable(kRuntimeFolderVariable);
  if (!runtimeFolder.empty()) SetRuntimeFolder(runtimeFolder);
  const std::string service = Variable(kServiceVariable);
  if (service.empty()) {
    if (!runtimeFolder.empty()) RuntimeFolderUsable();
    return;
  }
  // A process of a kind it cannot be, or without its folder, serves as no
  // kind at all (greetings are still screened): nothing half-started.
  TServiceType type = stNone;
  if (!ServiceTypeByName(service, type)) {
    Fault(FormatAnsi(kUnknownServiceText, {service}));
    return;
  }
  if (!RuntimeFolderUsable()) return;
  if (type == stControl && !ClaimControlFolder()) return;
  SetCurrentServiceType(type);
}

std::vector<std::string> HostProcessFaults() { return gFaults ? *gFaults : std::vector<std::string>(); }

void InitializeHostProcess() {
  if (!gFaults) gFaults = new std::vector<std::string>();
  ApplyHostEnvironment();
}

// What was applied lives in the snapshot, which its own unit frees.
void FinalizeHostProcess() {
  if (gControlLock >= 0) close(gControlLock);
  gControlLock = -1;
  delete gFaults;
  gFaults = nullptr;
}

}  // namespace gs
