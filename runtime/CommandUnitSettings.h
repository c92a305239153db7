// Part of unit CommandUnit; include CommandUnit.h.
// The per-domain journal of account renames and the directory lock that
// serialises PHP work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/SystemSyncObjects.h"
#include "crypto/DataUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

inline constexpr const char* kRenameJournalFile = "renamed.dat";
inline constexpr const char* kSettingsFile = "settings.cfg";
inline constexpr const char* kDomainsFile = "domains.cfg";
inline constexpr const char* kSaveTempSuffix = ".tmp";
inline constexpr int32_t kSettingsRecordSize = 57358;
inline constexpr int kSettingsMoveRetries = 6;
inline constexpr int kSettingsMoveStepMs = 200;
inline constexpr const char* kConfigNotLoadedText = ": Attempt to save not loaded Config";
inline constexpr const char* kInvalidSettingsText = " Attempt to save invalid settings into file";
inline constexpr const char* kSettingsWriteFailedText = "Could not write settings to file";
inline constexpr const char* kSettingsMoveRetryText = "Could not move saved config %s, retrying";
inline constexpr const char* kSettingsMoveFailedText = "Could not move saved config %s, err=%d";
inline constexpr const char* kTouchedAction = "Touched";
inline constexpr const char* kLDAPLogConfigFolder = "ldap/";
inline constexpr const char* kLDAPLogConfigFile = "tklog.conf";
inline constexpr const char* kLDAPLogFile = "slapd.log";
inline constexpr const char* kBackupFileFailedText = "Backup/Restore of %s failed.";
inline constexpr const char* kVersionCommentPrefix = "version=";
// Entry-name prefixes of the folders a system backup stores beside the
// configuration folder's own entries.
inline constexpr const char* kBackupSpamPrefix = "..\\spam\\";
inline constexpr const char* kBackupSpamRulesPrefix = "..\\spam\\rules\\";
inline constexpr const char* kBackupSpamReportsPrefix = "..\\spam\\reports\\";
inline constexpr const char* kBackupLogsPrefix = "..\\logs\\";
inline constexpr const char* kBackupCalendarPrefix = "..\\calendar\\";
inline constexpr const char* kBackupAttachmentsPrefix = "..\\calendar\\attachments\\";
inline constexpr const char* kBackupMailPrefix = "..\\mail\\";


// Saves "settings.cfg" (and, unless settingsOnly or a record is given,
// "domains.cfg") through a temporary name, 0600, or with touchOnly only
// touches "settings.cfg". False when anything was not saved.
bool SaveSettings(bool settingsOnly, bool touchOnly, const std::string& who, const void* record = nullptr,
                  int32_t size = 0);
inline constexpr const char* kPHPLockPrefix = "tarnvek_php_lock_";

// The LDAP server's log configuration line for a log folder: "logfile", a
// tab and the folder (forward slashes) with "slapd.log", quoted.
std::string LDAPLogConfigLine(const std::string& logPath);

// What a backup run reports while it packs (optional).
struct TBackupProgress {
  std::string Folder;    // the folder of the current step
  std::string FileName;  // the last file packed
  int64_t Files = 0;
};

// Packs one source folder (relative: under the installation folder), or for
// an empty source the server's configuration and data folders step by step,
// into the archive (a name pattern with quoted date formats, relative to the
// installation folder). Packed files go to backedUp, files that could not be
// packed to failed. archiveMode is recorded but changes nothing in the packer:
// it never deletes what it packed.
bool BackupConfiguration(const std::string& archiveName, const std::string& password, const std::string& source,
                         bool archiveMode, bool append, int32_t option, std::vector<std::string>& backedUp,
                         std::vector<std::string>& failed, TBackupProgress* progress = nullptr,
                         const std::vector<std::string>* exclusions = nullptr);

// The server's folders by the prefix a system backup gives their entries
// ("..\\spam\\", "..\\mail\\", each extra backup folder as written, ...), from
// the current settings.
std::vector<TArchiveRoot> BackupRoots();
// Unpacks a system backup (a name relative to the installation folder) into
// the configuration folder, replacing what is there; entries under one of
// the BackupRoots prefixes go to that folder, confined to it. Entries of a
// prefix with no folder here (an unset calendar path) stop the run with
// errorCode 5. restored and failed list the files as the backup does.
bool RestoreConfiguration(const std::string& archiveName, const std::string& password, int32_t& errorCode,
                          std::vector<std::string>& restored, std::vector<std::string>& failed);

// "day@old@new" and CR LF, the day counted from 30 December 1899 in local time.
std::string AccountRenameLine(const std::string& oldName, const std::string& newName, TDateTime localNow);
// Appends the rename to the domain's journal in the configuration folder
// (one retry after 100 ms). A domain that is not one folder name is refused.
bool LogAccountRename(const std::string& oldName, const std::string& newName, const std::string& domain);
// A lock on the temporary folder named after name. The lock file's name is a
// digest of name, so any text stays one file inside that folder.
std::unique_ptr<TDirectoryLock> CreatePHPLock(const std::string& name);

}  // namespace gs
