// Files only the service user may read (pid files, scrambled records): written
// 0600 under a temporary name in the same folder and renamed over the target,
// so a reader sees the old or the new file, never a half-written one, and a
// failed save leaves the old file in place.
#pragma once

#include <string>
#include <string_view>

namespace gs {

bool WritePrivateFile(const std::string& path, std::string_view data);

// The whole file, refused (False) when it is not a regular file or holds more
// than maxBytes. With ownerOnly (files that hold secrets), also refused
// unless it belongs to this user and no one else may read or write it.
bool ReadSmallFile(const std::string& path, std::string& data, size_t maxBytes, bool ownerOnly = false);

}  // namespace gs
