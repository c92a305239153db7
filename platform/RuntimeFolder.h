// The run-time folder: lock files, pipe sockets and pid files of the service
// processes live here. Only the service user may write it (created 0700).
#pragma once

#include <string>

namespace gs {

inline constexpr const char* kDefaultRuntimeFolder = "/run/gatesifter";

// The folder, without a trailing "/".
std::string RuntimeFolder();
// Points the folder elsewhere (a setting; tests use a temporary folder).
void SetRuntimeFolder(const std::string& path);
// Creates the folder (mode 0700) when it is missing; False when it cannot.
bool EnsureRuntimeFolder();

}  // namespace gs
