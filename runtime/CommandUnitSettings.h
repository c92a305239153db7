// Part of unit CommandUnit; include CommandUnit.h.
// The per-domain journal of account renames and the directory lock that
// serialises PHP work.
#pragma once

#include <memory>
#include <string>

#include "Components/Lib/SystemSyncObjects.h"
#include "platform/DateTimeCore.h"

namespace gs {

inline constexpr const char* kRenameJournalFile = "renamed.dat";
inline constexpr const char* kPHPLockPrefix = "tarnvek_php_lock_";

// "day@old@new" and CR LF, the day counted from 30 December 1899 in local time.
std::string AccountRenameLine(const std::string& oldName, const std::string& newName, TDateTime localNow);
// Appends the rename to the domain's journal in the configuration folder
// (one retry after 100 ms). A domain that is not one folder name is refused.
bool LogAccountRename(const std::string& oldName, const std::string& newName, const std::string& domain);
// A lock on the temporary folder named after name. The lock file's name is a
// digest of name, so any text stays one file inside that folder.
std::unique_ptr<TDirectoryLock> CreatePHPLock(const std::string& name);

}  // namespace gs
