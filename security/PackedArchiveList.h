// Entry names of archives that are not ZIP (RAR, 7z, tar and its compressed
// forms, ISO, CAB, ...), read through libarchive, which is loaded at run time
// on first use. Listing only: no entry is ever extracted. The walk is
// bounded, so a hostile archive can neither run the listing on for ever nor
// make it unpack without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/VclBase.h"

namespace gs {

class EPackedArchiveError : public Exception {
public:
  using Exception::Exception;
};

// The bounds of one archive walk (the ZIP walk keeps the first two as well).
struct TArchiveLimits {
  int64_t MaxEntries = 50000;
  size_t MaxNameLength = 4096;
  // What the archive's compression layers may unpack to reach the headers.
  int64_t MaxUnpackedBytes = int64_t{1} << 30;
};
inline constexpr TArchiveLimits kArchiveLimits{};

enum class TArchiveWalk {
  Done,        // every entry was visited
  Stopped,     // the visitor ended the walk
  LimitPassed  // a bound was passed: the rest is unread
};

// Hands each entry's name (Windows-1252, as the rules compare it) to Visit,
// which returns True to stop. Raises EPackedArchiveError when libarchive
// cannot be loaded or the file is not an archive it can read.
TArchiveWalk ListPackedArchive(const std::string& FileName, const TArchiveLimits& Limits,
                               const std::function<bool(const std::string& Name)>& Visit);

// libarchive was loaded (by an earlier walk).
bool PackedArchiveLibraryLoaded();

void InitializePackedArchiveList();
void FinalizePackedArchiveList();

}  // namespace gs
