// Copying, moving and deleting files and folder trees on native paths (see
// PathLayer.h), with the fall-backs the file layer promises: a move across
// file systems copies and deletes, a failed copy leaves no destination, and a
// destination is only ever replaced by a rename. Failures set the last error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace gs {

// Suffix of the copy a move or a copy "via temp" makes before its rename.
inline constexpr const char* kCopyTempSuffix = ".cpy";

// Path helpers of the workers below.
std::string WithTrailingSlash(std::string native);
std::string WithoutTrailingSlash(std::string native);
// One "/" between parts, one at the end.
std::string NormalizedNativeDir(const std::string& native);
// Any entry, a dangling link included.
bool LstatExists(const std::string& native);
bool IsNativeDir(const std::string& native);
// Creates the folder and its missing parents.
void ForceNativeDir(std::string native);
bool FsyncPath(const std::string& native, bool directory);
// The folder of a native path, "." when it has none.
std::string ParentDirOf(const std::string& native);

// Copies the bytes and the time stamps of a plain file; a failed copy leaves
// no destination. `sync`: the copy reaches the disk before it counts.
bool CopyNative(const std::string& src, const std::string& dst, bool failIfExists, bool sync);
// rename(2), else copy-and-delete that never removes what was at `dst`.
bool MoveNative(const std::string& src, const std::string& dst, bool writeThrough);
bool MoveDirByCopy(const std::string& src, const std::string& dst);

// What a tree deletion reports: each file it could not delete, and counts of
// the folders listed and files tried. Any part may be left empty.
struct TTreeDeleteReport {
  std::function<void(const std::string& native)> Failed;
  uint64_t* DirCount = nullptr;
  uint64_t* FileCount = nullptr;
};

// Deletes the entries of `dir` matching `mask` (and, with `recurse`, matching
// folders below), then `dir` itself unless `keepRoot`. `passKeepRoot`: nested
// folders are kept too when the root is kept. `nested`: a folder below the
// root, never listed through a symbolic link. Links are removed, never followed.
bool DeleteTreeNative(const std::string& dir, const std::string& mask, bool recurse, bool keepRoot,
                      bool passKeepRoot, bool resetAttributes, const TTreeDeleteReport& report,
                      bool nested = false);
// Copies (or moves) the tree `src`+`subPath` to `dst`+`subPath`; links are
// copied as links. `errText` collects a line per failure unless `utf8Names`.
bool CopyTreeNative(const std::string& src, const std::string& dst, const std::string& subPath, bool recurse,
                    bool move, std::string* errText, bool skipExisting, bool utf8Names);

}  // namespace gs
