// Unit HostProcess: what the host process says of itself before it loads the
// library, in its environment: the configuration folder, its kind of service
// process (a service type's short name such as "SMTP" or "Control", or its
// number) and the run-time folder. The unit's start-up puts them into the
// settings snapshot and the platform, before the units above read them; an
// unset variable changes nothing. A kind that is unknown, a run-time folder
// that cannot be used and a second control process on one folder leave the
// process of no kind, each with one line for the library to log once its
// log writer runs.
#pragma once

#include <string>
#include <vector>

namespace gs {

inline constexpr const char* kConfigFolderVariable = "GATESIFTER_CONFIG";
inline constexpr const char* kServiceVariable = "GATESIFTER_SERVICE";
inline constexpr const char* kRuntimeFolderVariable = "GATESIFTER_RUNTIME";
inline constexpr const char* kUnknownServiceText = "Unknown service type in GATESIFTER_SERVICE: %s";
inline constexpr const char* kRuntimeFolderMissingText =
    "The run-time folder %s cannot be used (%s); this process serves no service";
inline constexpr const char* kSecondControlText =
    "Another control process runs on the run-time folder %s; this process serves no service";
// Held by the control process of a run-time folder.
inline constexpr const char* kControlLockFile = "control.lock";

void ApplyHostEnvironment();
// The lines of what was refused at the last start-up.
std::vector<std::string> HostProcessFaults();

void InitializeHostProcess();
void FinalizeHostProcess();

}  // namespace gs
