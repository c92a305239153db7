/*
 * Saves the server's configuration, packs it and the data folders into an archive, unpacks such an
 * archive, and keeps the account rename journal. SaveSettings takes file images from the settings
 * store and writes them under thread lock 0 through SaveFile, which replaces the target only after
 * a complete write. BackupConfiguration and RestoreConfiguration share one callback that sorts
 * file names into done and failed lists. They also share the entry prefixes: what the backup
 * writes under a prefix, BackupRoots must map back to a folder.
 */
#include "runtime/CommandUnitSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "crypto/DataUnit.h"
#include "crypto/MD5.h"
#include "platform/DescriptorIO.h"
#include "platform/PathLayer.h"
#include "platform/SafeSave.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitHooks.h"
#include "Components/Lib/ServerSettings.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr int kRenameRetryMs = 100;
constexpr const char* kSaveLockTag = "CommandUnit_5401";

// Formats must take the text first and may take the number second; a format with only "%s" ignores
// the extra argument. Results longer than 1023 bytes are cut.
std::string Printf(const char* format, const std::string& text, int code = 0) {
  char buffer[1024];
  std::snprintf(buffer, sizeof(buffer), format, text.c_str(), code);
  return buffer;
}

// Writes the file through a temporary name (private, flushed, renamed over
// the target); a failed rename is retried with growing pauses while another
// process holds the file. A failed write leaves the old file whole.
bool SaveFile(const std::string& target, const std::string& data, bool logWriteFailure) {
  // There are seven attempts, numbered 0 to 6, with pauses of 200, 400 and so on up to 1200 ms
  // between them, 4.2 seconds in all. SaveSettings holds its lock meanwhile, so other savers wait
  // that long too.
  for (int attempt = 0;; ++attempt) {
    bool written = false;
    const bool saved = SaveFileSafelyWith(target, kSaveTempSuffix, [&](int fd) {
      // The mode is narrowed before any data goes in, so the contents are not readable by others
      // even briefly. The flush comes before the rename, so that a crash does not leave the target
      // name on unwritten data.
      written = fchmod(fd, 0600) == 0 && WriteFully(fd, data) && fsync(fd) == 0;
      return written;
    });
    if (saved) return true;
    // This flag separates the two kinds of failure. If the data was not written, or the callback
    // never ran, trying again is not attempted; if it was written, the rename is taken to have
    // failed and is worth repeating.
    if (!written) {
      if (logWriteFailure) RuntimeErrorLog(kSettingsWriteFailedText);
      return false;
    }
    if (attempt == kSettingsMoveRetries) {
      RuntimeErrorLog(Printf(kSettingsMoveFailedText, target, static_cast<int>(GetLastOsError())));
      return false;
    }
    RuntimeErrorLog(Printf(kSettingsMoveRetryText, target));
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettingsMoveStepMs * (attempt + 1)));
  }
}

// A domain names one folder below the configuration folder, no more.
bool IsFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Without the cast, bytes above 127 would be negative where char is signed and count as
    // control characters, so UTF-8 names would be refused.
    if (c == '/' || c == '\\' || static_cast<uint8_t>(c) < ' ') return false;
  }
  return true;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ";") + item;
  return out;
}

// "a" + ";" + "b", leaving out empty sides.
std::string JoinMasks(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // The first side may already end in a semicolon: "*.tm$;" and "*.log" give "*.tm$;*.log",
  // without an empty mask in between.
  return a.back() == ';' ? a + b : a + ";" + b;
}

// Carries the caller's lists through the packer's untyped user pointer. It owns nothing, so the
// lists must outlive the call. A restore uses BackedUp for its restored files, and Progress may be
// null.
struct TBackupRun {
  std::vector<std::string>* BackedUp;
  std::vector<std::string>* Failed;
  TBackupProgress* Progress;
};

void BackupFileCallback(bool failed, const std::string& name, TArchiveEntry&, int64_t, void* userData) {
  auto* run = static_cast<TBackupRun*>(userData);
  if (failed) {
    RuntimeErrorLog(Printf(kBackupFileFailedText, name));
    run->Failed->push_back(name);
  } else {
    run->BackedUp->push_back(name);
  }
  if (run->Progress) {
    // Failed files are counted as well, so this shows how far the run has come rather than how
    // many files were stored.
    ++run->Progress->Files;
    // If the name has no separator, find_last_of gives npos, adding one wraps to 0, and the whole
    // name is kept.
    run->Progress->FileName = name.substr(name.find_last_of("/\\") + 1);
  }
}

// A relative folder lies under the installation folder.
std::string UnderInstallPath(const std::string& folder) {
  // An empty folder counts as relative and gives the installation folder itself.
  const bool absolute = !folder.empty() && (folder.front() == '/' || folder.front() == '\\');
  return absolute ? folder : FolderWithDelimiter(InstallPath()) + folder;
}

// The entry prefix of an extra backup folder: "..\\" and the folder as written
// in the setting, with backslashes and one at the end.
std::string ExtraFolderPrefix(const std::string& entry) {
  // Turns "data/extra" into "..\\data\\extra\\". The entry must not be empty, because back() needs
  // a character; both callers skip empty entries. Backup and restore have to build the prefix here
  // alike, or restored entries would find no folder.
  std::string written = entry;
  std::replace(written.begin(), written.end(), '/', '\\');
  if (written.back() != '\\') written += '\\';
  return "..\\" + written;
}

}  // namespace

bool SaveSettings(bool settingsOnly, bool touchOnly, const std::string& who, const void* record, int32_t size) {
  ISettingsStore* store = SettingsStore();
  // Saving before the configuration was loaded would replace good files with blank settings, so
  // nothing is touched.
  if (!store || !store->ConfigLoaded()) {
    RuntimeErrorLog(ParamStrOf(0, false) + kConfigNotLoadedText);
    return false;
  }
  const std::string folder = FolderWithDelimiter(ConfigPath());
  const std::string settingsFile = folder + kSettingsFile;
  bool result = true;
  {
    TThreadLockGuard guard(0, kSaveLockTag);
    try {
      // The error is ignored because a folder that could not be made shows up as a failed write or
      // touch below.
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
      std::string domains;
      // This comes before the touchOnly test, so the domains are also written on a touch-only call
      // unless settingsOnly or a record is given. A store that offers no image skips the file
      // without counting as a failure.
      if (!settingsOnly && !record && store->DomainsImage(domains)) {
        // The call stands before "&& result" so that it runs whatever happened earlier and a
        // previous failure is still kept.
        result = SaveFile(folder + kDomainsFile, domains, false) && result;
      }
      if (touchOnly) {
        // Null times mean the current time. The call does not create the file, so a missing
        // settings file makes the result false.
        result = utimensat(AT_FDCWD, settingsFile.c_str(), nullptr, 0) == 0 && result;
        store->LogConfigChange(who, kTouchedAction);
      } else {
        // An empty server name marks settings that must not be stored, so the file on disk keeps
        // its last contents.
        if (ServerSettings().ServerName.empty()) {
          RuntimeErrorLog(ParamStrOf(0, false) + " " + kInvalidSettingsText);
          result = false;
        } else {
          // Without a record the full size is used whatever the caller passed. With one, a size
          // outside 0 to 57358 becomes 57358.
          if (size < 0 || size > kSettingsRecordSize || !record) size = kSettingsRecordSize;
          result = SaveFile(settingsFile, store->SettingsImage(record, size), true) && result;
        }
        store->LogConfigChange(who, std::string());
      }
    } catch (const std::exception&) {
      result = false;
    }
    // Without an installation folder there is no LDAP server to configure.
    if (!InstallPath().empty()) {
      const std::string file = FolderWithDelimiter(InstallPath()) + kLDAPLogConfigFolder + kLDAPLogConfigFile;
      SaveStringToFile(LDAPLogConfigLine(ServerSettings().LogTexts[lxLogPath]), file, false, false, false, false);
    }
  }
  // Runs after the lock is released and whatever the result of the save was.
  ApplyServiceStartModes();
  return result;
}

std::string LDAPLogConfigLine(const std::string& logPath) {
  std::string folder = logPath;
  // The folder and the file name are joined directly, so "logs\\mail\\" gives the path
  // "logs/mail/slapd.log".
  std::replace(folder.begin(), folder.end(), '\\', '/');
  return std::string("logfile\t\"") + folder + kLDAPLogFile + "\"";
}

bool BackupConfiguration(const std::string& archiveName, const std::string& password, const std::string& source,
                         bool /*archiveMode*/, bool append, int32_t option, std::vector<std::string>& backedUp,
                         std::vector<std::string>& failed, TBackupProgress* progress,
                         const std::vector<std::string>* exclusions) {
  // The date tags are replaced once at the start, so all steps of this call go into the same
  // archive even if midnight passes meanwhile.
  const std::string archive =
      ReplaceDateTags(ConfigFilePathIn(FolderWithDelimiter(InstallPath()), archiveName), NowLocal(), '"');
  const std::string callerMasks = exclusions ? Joined(*exclusions) : std::string();
  TBackupRun run{&backedUp, &failed, progress};
  auto pack = [&](const std::string& what, bool appendStep, const std::string& prefix, const std::string& masks,
                  int32_t maxSize, int32_t days, const std::string& comment) {
    if (progress) progress->Folder = what;
    return PackToArchive(archive, what, appendStep, prefix, masks, true, maxSize, days, zcDefault, password, false,
                         false, true, BackupFileCallback, &run, true, comment, std::string());
  };
  // A single source honours append and passes option as the day limit. The system backup below
  // uses neither: its first step starts the archive anew and the later ones append.
  if (!source.empty()) {
    return pack(FolderWithDelimiter(UnderInstallPath(source)), append, "", callerMasks, 0, option, "");
  }

  const TBackupSettings b = ServerSettings().Backup;
  const std::string install = FolderWithDelimiter(InstallPath());
  const std::string spam = FolderWithDelimiter(SpamPath());
  // This first step also stores the product version as the archive comment. Its entries have no
  // prefix, which is why a restore puts them into the configuration folder.
  bool result = pack(FolderWithDelimiter(ConfigPath()), false, "", callerMasks, 0, 0,
                     kVersionCommentPrefix + ProductVersion());
  auto step = [&](bool wanted, const std::string& what, const std::string& prefix, const std::string& masks,
                  int32_t maxSize = 0, int32_t days = 0) {
    // Once a step has failed, the remaining ones that go through here are skipped and the result
    // stays false.
    if (result && wanted) result = pack(what, true, prefix, masks, maxSize, days, "");
  };
  step(FileExistsUtf8(install + "path.dat", true), install + "path.dat", "", callerMasks);
  step(FileExistsUtf8(install + "php/php.user.ini", true), install + "php/php.user.ini", "", callerMasks);
  step(DirectoryExistsUtf8(SpamPath(), true), spam, kBackupSpamPrefix, callerMasks);
  step(DirectoryExistsUtf8(spam + "rules", true), spam + "rules/", kBackupSpamRulesPrefix, callerMasks);
  step(DirectoryExistsUtf8(spam + "reports", true), spam + "reports/", kBackupSpamReportsPrefix, callerMasks);
  const std::string logPath = ServerSettings().LogTexts[lxLogPath];
  step(b.BackupLogs != 0 && DirectoryExistsUtf8(logPath, true), FolderWithDelimiter(logPath), kBackupLogsPrefix,
       callerMasks);
  IServiceRequests* requests = ServiceRequests();
  const std::string calendar = requests ? requests->CalendarPath() : std::string();
  // The attachments folder has a step of its own.
  const std::string calendarData =
      b.CalendarDataPath.empty() ? std::string() : FolderWithDelimiter(b.CalendarDataPath) + "*";
  step(DirectoryExistsUtf8(calendar, true), FolderWithDelimiter(calendar), kBackupCalendarPrefix,
       JoinMasks(calendarData, callerMasks));
  IBackupServices* services = BackupServices();
  if (b.BackupGroupwareAttachments != 0 && services) {
    const std::string attachments = services->CalendarAttachmentsPath();
    if (DirectoryExistsUtf8(attachments, true)) {
      // Called directly and not through step, so it runs even after a failed step and leaves the
      // result alone. Files it could not pack still reach the failed list, which RunBackup checks.
      pack(FolderWithDelimiter(attachments), true, kBackupAttachmentsPrefix, callerMasks, 0, 0, "");
    }
  }
  if (b.BackupMail != 0 || b.BackupIMAPStore != 0) {
    std::string masks = JoinMasks("*.tm$;index.dat;size.dat;flags.dat;subdirs.dat;", callerMasks);
    // Masks name what to leave out, so a setting that is off adds masks here.
    if (b.BackupIMAPStore == 0) masks = JoinMasks(masks, "*.tmp;*.imap");
    if (b.BackupGroupwareAttachments == 0) masks = JoinMasks(masks, "*~gw\\attachments\\*");
    // The packer's limit is 32-bit: a larger setting means no practical limit.
    const int64_t limit = static_cast<int64_t>(b.BackupMaxFileSizeMB) * 1048576;
    // The product is formed in 64 bits: 2047 MB gives 2146435072 and fits, 4096 MB would give
    // 4294967296 and is held at 2147483647. A negative setting becomes 0.
    step(true, FolderWithDelimiter(ServerSettings().MailPath), kBackupMailPrefix, masks,
         static_cast<int32_t>(std::clamp<int64_t>(limit, 0, INT32_MAX)), b.BackupMailLimit);
  }
  for (const std::string& entry : SplitText(b.BackupExtraFolders, ';')) {
    if (entry.empty()) continue;
    step(true, FolderWithDelimiter(UnderInstallPath(entry)), ExtraFolderPrefix(entry), callerMasks);
  }
  return result;
}

// Must list the same prefixes that BackupConfiguration uses. The backup switches are not
// consulted, because an archive may have been made while they were set differently.
std::vector<TArchiveRoot> BackupRoots() {
  std::vector<TArchiveRoot> roots;
  const auto add = [&](const char* prefix, const std::string& folder) {
    if (!folder.empty()) roots.push_back({prefix, FolderWithDelimiter(folder)});
  };
  // The empty path is tested first, so that an unset spam folder does not yield roots made of
  // "rules/" and "reports/" alone.
  const std::string spam = SpamPath().empty() ? std::string() : FolderWithDelimiter(SpamPath());
  add(kBackupSpamPrefix, spam);
  add(kBackupSpamRulesPrefix, spam.empty() ? spam : spam + "rules/");
  add(kBackupSpamReportsPrefix, spam.empty() ? spam : spam + "reports/");
  add(kBackupLogsPrefix, ServerSettings().LogTexts[lxLogPath]);
  if (IServiceRequests* requests = ServiceRequests()) add(kBackupCalendarPrefix, requests->CalendarPath());
  if (IBackupServices* services = BackupServices()) add(kBackupAttachmentsPrefix, services->CalendarAttachmentsPath());
  add(kBackupMailPrefix, ServerSettings().MailPath);
  for (const std::string& entry : SplitText(ServerSettings().Backup.BackupExtraFolders, ';')) {
    if (!entry.empty()) roots.push_back({ExtraFolderPrefix(entry), FolderWithDelimiter(UnderInstallPath(entry))});
  }
  return roots;
}

bool RestoreConfiguration(const std::string& archiveName, const std::string& password, int32_t& errorCode,
                          std::vector<std::string>& restored, std::vector<std::string>& failed) {
  // Date tags are not replaced here, unlike in a backup, so the caller passes the finished name
  // and not the pattern.
  const std::string archive = ConfigFilePathIn(FolderWithDelimiter(InstallPath()), archiveName);
  const std::vector<TArchiveRoot> roots = BackupRoots();
  TBackupRun run{&restored, &failed, nullptr};
  return UnpackArchive(archive, FolderWithDelimiter(ConfigPath()), errorCode, true, "", "", password, true,
                       BackupFileCallback, &run, nullptr, true, &roots);
}

std::string AccountRenameLine(const std::string& oldName, const std::string& newName, TDateTime localNow) {
  // The whole part of the value is the day: 45000.75 with names "ann" and "eve" gives
  // "45000@ann@eve".
  const long long day = static_cast<long long>(std::floor(localNow));
  return std::to_string(day) + "@" + oldName + "@" + newName + "\r\n";
}

bool LogAccountRename(const std::string& oldName, const std::string& newName, const std::string& domain) {
  // The domain becomes part of a path, so "..", "a/b" or an empty name is refused before anything
  // is written.
  if (!IsFolderName(domain)) return false;
  // Built once before the first attempt, so the retry writes the same day even across midnight.
  const std::string line = AccountRenameLine(oldName, newName, NowLocal());
  const std::string file = FolderWithDelimiter(ConfigPath()) + domain + "/" + kRenameJournalFile;
  if (SaveStringToFile(line, file, false, true, false, false)) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(kRenameRetryMs));
  return SaveStringToFile(line, file, false, true, false, false);
}

std::unique_ptr<TDirectoryLock> CreatePHPLock(const std::string& name) {
  // Equal names give equal digests, so separate lock objects for one name meet on the same lock
  // file.
  return std::make_unique<TDirectoryLock>(FolderWithDelimiter(ServerSettings().TempPath),
                                          kPHPLockPrefix + SHA256String(name, true), name);
}

}  // namespace gs
