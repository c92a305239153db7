// Part of unit SMTPUnit; include SMTPUnit.h.
// Single header lines of a message file changed on a copy: each edit writes
// a new temporary file (the changed header block, then the rest of the
// message unchanged) and points the caller's file name at it. A failed edit
// leaves the name and the file as they were.
#pragma once

#include <string>

namespace gs {

inline constexpr const char* kEditedFileExtension = ".tmp";

// Header names carry their colon and blank ("Subject: "). DeleteOld: the
// file the name pointed to is deleted once the copy exists. Each gives True
// when FileName was switched to a new copy.

// Replaces the first Name header by Name + Value; a missing one is added at
// the end of the header block when AddIfMissing.
bool ReplaceMessageFileHeader(std::string& FileName, const std::string& Name, const std::string& Value,
                              bool DeleteOld, bool AddIfMissing);
// Removes the Name header with its continuation lines; with Pattern, Name
// is a wildcard for the names ("X-*:") and every header it matches goes.
bool RemoveMessageFileHeader(std::string& FileName, const std::string& Name, bool DeleteOld, bool Pattern);
// Adds Name + Value after the last line of the header block.
bool AddMessageFileHeader(std::string& FileName, const std::string& Name, const std::string& Value,
                          bool DeleteOld);

}  // namespace gs
