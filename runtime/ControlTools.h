// The control service's backup machinery (one backup at a time, each on its
// own thread) and a registry of cross-process directory locks handed out by
// identifier. The databases, the groupware service, the primary domain and
// mail sending belong to subsystems above this one and are reached through
// IBackupServices, which their owners serve; while none is served the
// database part of a backup is skipped and no warning mail goes out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadTools.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

inline constexpr const char* kBackupWrongDestinationText =
    "Backup couldn't be started, wrong destination directory: %s";
inline constexpr const char* kBackupStartedText = "%s started...";
inline constexpr const char* kBackupDoneText = "%s done...";
inline constexpr const char* kBackupSuccessText = "%s successful, %s files backed up";
inline constexpr const char* kBackupFailedText = "%s failed, %s files backed up, %s files skipped";
inline constexpr const char* kMailArchiveBackupTitle = "Mail archive backup";
inline constexpr const char* kSystemBackupTitle = "System backup";
inline constexpr const char* kDatabaseBackupTitle = "Database backup";
inline constexpr const char* kBackupWarningSubject = "Warning: %s problem";
inline constexpr const char* kBackupWarningSkippedLine = "The following files could not be backed up:";
inline constexpr const char* kDefaultBackupDestination = "backup\\\"yyyy-mm-dd-HHnn\".zip";
inline constexpr const char* kAccountsBackupLog = "account.log";
inline constexpr const char* kAntispamBackupLog = "antispam.log";
inline constexpr const char* kDirectoryCacheBackupLog = "directorycache.log";
inline constexpr const char* kCalendarBackupLog = "calendar.log";
inline constexpr const char* kGroupwareLoginCommand = "LoginUser";
inline constexpr const char* kGroupwareMigrateCommand = "MigrateData";
inline constexpr const char* kGroupwareLogoutCommand = "LogoutUser";
inline constexpr int kAccountsSchemaKind = 0;
inline constexpr int kAntispamSchemaKind = 1;


// The archive name pattern with its quoted date-time formats filled in for
// now, under the installation folder unless absolute.
std::string BackupArchiveName(const std::string& pattern, TDateTime now);
// False for an empty pattern and for one that lands inside the server's own
// configuration, spam, log, calendar or mail folders.
bool IsValidBackupDestination(const std::string& pattern);

// One backup run; True when it succeeded (nothing skipped). The last two
// arguments are handed on to BackupConfiguration.
bool RunBackup(const std::string& password, bool mailArchive, bool append, int32_t option);
// The database part of a system backup; progress logs go into folder.
void BackupDatabases(const std::string& folder);
// Mails the administrator of the primary domain the list of skipped files.
void SendBackupWarning(const std::vector<std::string>& backedUp, const std::vector<std::string>& skipped,
                       const std::string& title);

class TBackupThread : public TSafeThread {
public:
  TBackupThread(const std::string& pass, bool mailArchive);
  ~TBackupThread() override;

protected:
  void Execute() override;

private:
  bool FMailArchive;
  std::string FPass;
};

class TBackupScheduler : public TObject {
public:
  ~TBackupScheduler() override;
  // Starts a backup unless one is running; True when started.
  bool StartBackup(const std::string& pass, bool mailArchive);
  // Waits for the current backup (if any) to end; for shut-down and tests.
  void WaitForBackup();

private:
  std::mutex CS;
  TThreadPtr<TBackupThread> BThread;
};

class TDirLockContainer : public TObject {
public:
  ~TDirLockContainer() override;
  // Takes the directory lock of path, waiting as long as it takes; gives
  // the identifier that unlocks it.
  std::string Lock(const std::string& path);
  // False for an identifier that is not registered.
  bool UnLock(const std::string& lockId);

private:
  std::mutex CS;
  std::unordered_map<std::string, std::unique_ptr<TDirectoryLock>> Locks;
};

// The unit's singletons (created at unit start-up).
TBackupScheduler& BackupScheduler();
TDirLockContainer& DirLockContainer();
void InitializeControlTools();
void FinalizeControlTools();

}  // namespace gs
