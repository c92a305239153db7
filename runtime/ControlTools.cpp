/*
 * Runs backups and hands out directory locks by id. A backup starts through TBackupScheduler,
 * which allows one TBackupThread at a time; the thread calls RunBackup, which checks the
 * destination, copies databases for a system backup, packs through BackupConfiguration, then logs
 * the outcome and mails a warning on failure. TDirLockContainer keeps each lock alive between Lock
 * and UnLock. InitializeControlTools must run before either accessor is used, and
 * FinalizeControlTools waits for a running backup.
 */
#include "runtime/ControlTools.h"

#include <atomic>
#include <exception>
#include <filesystem>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "runtime/CommandUnitSettings.h"
#include "Components/Lib/ServerSettings.h"

namespace gs {

namespace {

constexpr const char* kLogSource = "SYSTEM";
constexpr uint8_t kBackupLogLevel = 3;

constinit TBackupScheduler* gScheduler = nullptr;
constinit TDirLockContainer* gDirLocks = nullptr;

void BackupLog(const std::string& text) { WriteLogLine(0, ltControl, kLogSource, text, kBackupLogLevel, 0); }

}  // namespace

std::string BackupArchiveName(const std::string& pattern, TDateTime now) {
  return ReplaceDateTags(ConfigFilePathIn(FolderWithDelimiter(InstallPath()), pattern), now, '"');
}

// Refuses an archive that would lie inside a folder the system backup packs, since it would then
// be packing its own output. The pattern is expanded first, so the check sees the real path, and
// both sides are lower-cased.
bool IsValidBackupDestination(const std::string& pattern) {
  const std::string trimmed = Trim(pattern);
  if (trimmed.empty()) return false;
  // Whole path components, case ignored.
  const std::string full = LowerCaseAscii(BackupArchiveName(trimmed, NowLocal()));
  const std::string calendar = InstallPath().empty() ? std::string() : FolderWithDelimiter(InstallPath()) + "calendar";
  for (const std::string& folder : {ConfigPath(), SpamPath(), ServerSettings().LogTexts[lxLogPath], calendar,
                                    ServerSettings().MailPath}) {
    if (PathIsBelow(LowerCaseAscii(folder), full, false)) return false;
  }
  return true;
}

void BackupDatabases(const std::string& folder) {
  const TBackupSettings b = ServerSettings().Backup;
  // The accounts are copied only when they are kept in a database; in other storage modes the
  // switch alone has no effect.
  const bool accounts = b.BackupAccountsDB != 0 && b.AccountStorage == kAccountStorageDatabase;
  const bool due = accounts || b.BackupAntispamDB != 0 || b.BackupGroupwareDB != 0 || b.BackupDirectoryCacheDB != 0;
  if (!due) return;
  BackupLog(FormatAnsi(kBackupStartedText, {kDatabaseBackupTitle}));
  const std::string logFolder = FolderWithDelimiter(folder);
  if (IBackupServices* services = BackupServices()) {
    // The database is initialised only when its copy is wanted, as the test stops at the first
    // false part.
    if (accounts && services->InitAccountsDatabase()) {
      services->CopySchemaDatabase(kAccountsSchemaKind, b.AccountsDBConnection, b.AccountsBackupConnection,
                                   logFolder + kAccountsBackupLog);
    }
    if (b.BackupAntispamDB != 0 && services->DBLibraryAvailable()) {
      services->CopySchemaDatabase(kAntispamSchemaKind, b.AntispamDBConnection, b.AntispamBackupConnection,
                                   logFolder + kAntispamBackupLog);
    }
    if (b.BackupDirectoryCacheDB != 0) {
      services->MigrateDirectoryCache(b.DirectoryCacheDBConnection, b.DirectoryCacheBackupConnection,
                                      logFolder + kDirectoryCacheBackupLog);
    }
    if (b.BackupGroupwareDB != 0) {
      services->InitCalendarCore();
      const std::string session =
          services->CallGroupWareCommand(kGroupwareLoginCommand, {b.GroupwareAdminUser, b.GroupwareAdminPassword});
      // An empty session means the login failed, so there is nothing to migrate or log out of.
      // After the logout the calendar's log is moved beside the other copy logs.
      if (!session.empty()) {
        services->CallGroupWareCommand(kGroupwareMigrateCommand,
                                       {session, b.GroupwareDBConnection, b.GroupwareBackupConnection});
        services->CallGroupWareCommand(kGroupwareLogoutCommand, {session});
        MoveFileWriteThrough(FolderWithDelimiter(InstallPath()) + "calendar/" + kCalendarBackupLog,
                             logFolder + kCalendarBackupLog, true);
      }
    }
  }
  BackupLog(FormatAnsi(kBackupDoneText, {kDatabaseBackupTitle}));
}

void SendBackupWarning(const std::vector<std::string>& backedUp, const std::vector<std::string>& skipped,
                       const std::string& title) {
  (void)backedUp;
  IBackupServices* services = BackupServices();
  if (!services) return;
  const std::string to = services->PrimaryDomainAdminEmail();
  if (to.empty()) return;
  const std::string subject = FormatAnsi(kBackupWarningSubject, {title});
  std::string body = subject + "\r\n\r\n";
  // A backup can fail without naming a single file, and then the message holds only the subject
  // text.
  if (!skipped.empty()) {
    body += std::string(kBackupWarningSkippedLine) + "\r\n";
    for (const std::string& name : skipped) body += name + "\r\n";
  }
  IDomainServices* domains = DomainServices();
  services->SendComposedMessage(ServerSenderAddress(domains ? domains->PrimaryDomain() : std::string()), to, subject,
                                body);
}

bool RunBackup(const std::string& password, bool mailArchive, bool append, int32_t option) {
  std::string pattern = Trim(ServerSettings().Backup.BackupDestination);
  // The default destination goes through the same check as a configured one.
  if (pattern.empty()) pattern = kDefaultBackupDestination;
  if (!IsValidBackupDestination(pattern)) {
    BackupLog(FormatAnsi(kBackupWrongDestinationText, {pattern}));
    return false;
  }
  std::vector<std::string> backedUp;
  std::vector<std::string> skipped;
  std::string title;
  std::string destination;
  std::string firstSource;
  std::string secondSource;
  if (mailArchive) {
    const TBackupSettings b = ServerSettings().Backup;
    title = kMailArchiveBackupTitle;
    destination = b.ArchiveBackupDestination;
    const TDateTime now = NowLocal();
    // Two neighbouring days are packed. With ArchiveBackupDays 7 on 10 March, the first source is
    // the folder of 2 March and the second that of 3 March.
    firstSource = ReplaceDateTags(ArchivePath(), now - b.ArchiveBackupDays - 1, '"');
    secondSource = ReplaceDateTags(ArchivePath(), now - b.ArchiveBackupDays, '"');
  } else {
    title = kSystemBackupTitle;
    const std::string archive = BackupArchiveName(pattern, NowLocal());
    // The databases' logs go into the folder that will hold the archive. firstSource stays empty
    // in this branch, which is what makes BackupConfiguration run its system steps.
    BackupDatabases(std::filesystem::path(archive).parent_path().string());
    destination = pattern;
  }
  BackupLog(FormatAnsi(kBackupStartedText, {title}));
  bool ok = false;
  try {
    ok = BackupConfiguration(destination, password, firstSource, mailArchive, append, option, backedUp, skipped);
    // If the archive path has no tag that changes with the day, both sources are the same folder
    // and it is packed only once.
    if (ok && mailArchive && secondSource != firstSource) {
      // The second day goes into the same archive, after the first.
      ok = BackupConfiguration(destination, password, secondSource, mailArchive, true, option, backedUp, skipped);
    }
  } catch (const std::exception&) {
    // Names gathered before the exception stay in the lists, so the failure report still gives
    // their counts.
    ok = false;
  }
  // One skipped file is enough to fail the backup, even when the packer itself reported success.
  ok = ok && skipped.empty();
  if (ok) {
    BackupLog(FormatAnsi(kBackupSuccessText, {title, std::to_string(backedUp.size())}));
  } else {
    BackupLog(FormatAnsi(kBackupFailedText, {title, std::to_string(backedUp.size()), std::to_string(skipped.size())}));
    SendBackupWarning(backedUp, skipped, title);
  }
  return ok;
}

TBackupThread::TBackupThread(const std::string& pass, bool mailArchive)
    : TSafeThread(false), FMailArchive(mailArchive), FPass(pass) {}

TBackupThread::~TBackupThread() = default;

void TBackupThread::Execute() {
  // In slave mode no backup runs, but the thread still ends in the normal way.
  if (!SlaveMode()) {
    try {
      RunBackup(FPass, FMailArchive, false, 0);
    } catch (const std::exception&) {
      // RunBackup reports its own failures; nothing may escape the thread.
    }
  }
  // StartBackup recognises a finished thread by this flag; without it, each later start would be
  // refused until WaitForBackup is called.
  Terminate();
}

TBackupScheduler::~TBackupScheduler() { WaitForBackup(); }

bool TBackupScheduler::StartBackup(const std::string& pass, bool mailArchive) {
  std::lock_guard<std::mutex> guard(CS);
  // A finished thread object is kept until the next start or wait, and is released here before a
  // new one takes its place.
  if (BThread && BThread->IsTerminated()) BThread.reset();
  if (BThread) return false;
  // The fields are set before the body may start.
  BThread = MakeThread<TBackupThread>(pass, mailArchive);
  return true;
}

void TBackupScheduler::WaitForBackup() {
  std::lock_guard<std::mutex> guard(CS);
  if (!BThread) return;
  // The mutex stays held while waiting, so a StartBackup call made meanwhile blocks until the
  // backup ends and does not return false at once.
  BThread->WaitFor();
  BThread.reset();
}

TDirLockContainer::~TDirLockContainer() = default;

std::string TDirLockContainer::Lock(const std::string& path) {
  std::unique_ptr<TDirectoryLock> lock = CreatePHPLock(path);
  TDirectoryLock* raw = lock.get();
  // The object's address in decimal is the id. It is unique while the lock exists, but a later
  // lock may get the same address, so an id must not be used after UnLock.
  const std::string id = std::to_string(reinterpret_cast<uintptr_t>(raw));
  {
    std::lock_guard<std::mutex> guard(CS);
    Locks[id] = std::move(lock);
  }
  // Entered outside the mutex, so waiting for a busy directory does not stop other threads from
  // locking or, above all, unlocking. The pointer stays valid because the caller learns the id
  // only when this returns.
  raw->Enter(true);
  return id;
}

bool TDirLockContainer::UnLock(const std::string& lockId) {
  std::unique_ptr<TDirectoryLock> lock;
  {
    std::lock_guard<std::mutex> guard(CS);
    auto it = Locks.find(lockId);
    if (it == Locks.end()) return false;
    // Taking the lock out of the map under the mutex means only one caller can release it; a
    // second call with the same id returns false.
    lock = std::move(it->second);
    Locks.erase(it);
  }
  lock->Leave();
  return true;
}

// Neither accessor tests for null, so both are usable only between initialisation and
// finalisation.
TBackupScheduler& BackupScheduler() { return *gScheduler; }
TDirLockContainer& DirLockContainer() { return *gDirLocks; }

void InitializeControlTools() {
  // Existing objects are kept, so a repeated call does not lose a running backup or held locks.
  if (!gDirLocks) gDirLocks = new TDirLockContainer;
  if (!gScheduler) gScheduler = new TBackupScheduler;
}

void FinalizeControlTools() {
  // Deleting the scheduler blocks until a running backup has ended. The pointers are then cleared,
  // so that the tools can be initialised again.
  delete gScheduler;
  gScheduler = nullptr;
  delete gDirLocks;
  gDirLocks = nullptr;
}

}  // namespace gs
