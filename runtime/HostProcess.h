// Unit HostProcess: what the host process says of itself before it loads the
// library, in its environment: the configuration folder, its kind of service
// process (a service type's short name such as "SMTP" or "Control", or its
// number) and the run-time folder. The unit's start-up puts them into the
// settings snapshot and the platform, before the units above read them; an
// unset variable changes nothing.
#pragma once

namespace gs {

inline constexpr const char* kConfigFolderVariable = "GATESIFTER_CONFIG";
inline constexpr const char* kServiceVariable = "GATESIFTER_SERVICE";
inline constexpr const char* kRuntimeFolderVariable = "GATESIFTER_RUNTIME";
inline constexpr const char* kUnknownServiceText = "Unknown service type in GATESIFTER_SERVICE: %s";

void ApplyHostEnvironment();

void InitializeHostProcess();
void FinalizeHostProcess();

}  // namespace gs
