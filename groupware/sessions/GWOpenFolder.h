// Unit GWOpenFolder: folder sessions. A folder path (of the primary group,
// of an open group by its title, or of another owner, "~" address "\"
// folder) becomes a folder session carrying the rights the session holds
// on that folder; several paths (one a line) become one virtual folder
// whose rights are those all members share. Names between "@@" marks stand
// for the default folder of a type, all folders of a type, the global
// address list or the trash.
#pragma once

#include <string>

namespace gs {

inline constexpr const char* kSpecialMark = "@@";
inline constexpr const char* kSpecialGAL = "@@GAL@@";
inline constexpr const char* kSpecialDefault = "@@DEFAULT@@";
inline constexpr const char* kSpecialAll = "@@ALL@@";
inline constexpr const char* kSpecialPersonal = "@@PERSONAL@@";
inline constexpr const char* kSpecialPublic = "@@PUBLIC@@";
inline constexpr const char* kSpecialTrash = "@@TRASH@@";
inline constexpr const char* kResourcesFolderPrefix = "@@resources@@";
inline constexpr const char* kFolderGALListKey = "FOLDERGALLIST";
// OpenFolder's answer for a path naming only an owner's group.
inline constexpr const char* kOwnerGroupOnly = "1";

// The new folder (or virtual folder) session id; empty when nothing was
// opened; GroupSessionID itself when that id is unknown.
std::string OpenFolder(const std::string& GroupSessionID, const std::string& Path, bool AutoOpenOwner);

}  // namespace gs
