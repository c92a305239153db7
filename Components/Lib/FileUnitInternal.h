// Part of unit FileUnit: the native-path workers shared by its source files.
#pragma once

#include <string>

#include "Components/Lib/FileUnit.h"

namespace gs::detail {

// Copies the bytes and the time stamps; a failed copy leaves no destination.
bool CopyNative(const std::string& src, const std::string& dst, bool failIfExists, bool sync);
// rename(2), else copy-and-delete that never removes what was at `dst`.
bool MoveNative(const std::string& src, const std::string& dst, bool writeThrough);
bool MoveDirByCopy(const std::string& src, const std::string& dst);
// `passKeepRoot`: nested folders are kept too when the root is kept. `nested`:
// a folder below the root, never listed through a symbolic link.
bool DeleteTreeNative(const std::string& dir, const std::string& mask, bool recurse, bool keepRoot,
                      bool passKeepRoot, bool logFailures, bool resetAttributes, TDeleteDirCounters* counters,
                      bool utf8, bool nested = false);
bool CopyTreeNative(const std::string& src, const std::string& dst, const std::string& subPath, bool recurse,
                    bool move, std::string* errText, bool skipExisting, bool utf8Names);

}  // namespace gs::detail
