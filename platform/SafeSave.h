// Replacing a file's whole content so that it holds either the old or the
// new content, never a part: the data goes to a temporary name in the same
// folder, reaches the disk, and is renamed over the file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace gs {

// The file a native path names once its symbolic links are followed (the
// path itself when it is no link; the missing target of a dangling link);
// empty when the links go round in a loop.
std::string ResolveLinkTarget(const std::string& native);

// Writes `data` to the file that `native` names. Through a symbolic link the
// link stays and its target is replaced; the temporary file (the target's
// name + `tempSuffix`) is made in the target's folder with the target's mode
// and, where the system allows, owner. A missing folder is created. On
// failure the target is untouched, no temporary file is left and the last
// error is set.
bool SaveFileSafely(const std::string& native, const std::string& data, const char* tempSuffix);

// The same with the content written by `fill` into the open temporary file
// (for content too large to hold in memory); a false result from `fill`
// abandons the save.
bool SaveFileSafelyWith(const std::string& native, const char* tempSuffix, const std::function<bool(int fd)>& fill);

// Writes all of `size` bytes to fd, retrying short writes.
bool WriteWholeFd(int fd, const char* data, size_t size);

}  // namespace gs
