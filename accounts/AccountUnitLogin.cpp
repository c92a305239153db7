#include "accounts/AccountUnitLogin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitPaths.h"
#include "platform/DateTimeCore.h"
#include "platform/DescriptorIO.h"
#include "platform/FileTransfer.h"
#include "platform/PathLayer.h"
#include "platform/RuntimeFolder.h"
#include "platform/SafeSave.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

// The lock file of one stripe of account state locks.
constexpr const char* kAccountStateLockName = "accountstate-%02u.lock";

// The long service name of the login policy's lines.
std::string PolicyServiceName(int32_t service) {
  return ServiceTypeName(service == -1 ? static_cast<int>(ServerSettings().CurrentServiceType) : service, false, false);
}

void PolicyLog(const std::string& remoteAddress, const std::string& text) {
  WriteLogLine(CurrentLogThreadId(), ltAuth, remoteAddress.empty() ? kLogSystemSource : remoteAddress, text, 2, 0);
}

bool TrustedClient(const TLoginSettings& settings, const std::string& remoteAddress) {
  return !remoteAddress.empty() && IPInList(remoteAddress, settings.TrustedIPList, true);
}

TDateTime FileDateTime(int32_t fileDate) {
  TDateTime value = 0;
  return fileDate > 0 && TryFileDateToDateTime(fileDate, value) ? value : 0;
}

void SetFileDateTime(const std::string& path, TDateTime value) {
  const int32_t date = DateTimeToFileDate(value);
  if (date != 0) FileSetDateUtf8(path, date, true);
}

// The account's mailbox folder, "" when it has none or its path is refused.
std::string MailboxFolder(const TUserSetting& account) {
  const std::string_view path = account.View(UserFields::MailBoxPath);
  return path.empty() ? std::string() : FullMailboxFolder(path);
}

// The count on file, restarted once the block period after the last failure
// is over; an empty record when there is no file. A record no failure can
// have written (a negative count, a failure time that is no number) is
// damaged and restarts too: with a NaN time the block would never end.
TLoginRecord CurrentLoginRecord(const std::string& path, const TLoginSettings& settings, TDateTime now) {
  TLoginRecord record;
  const std::string bytes = ReadStateFile(path, kLoginRecordSize);
  std::memcpy(record.Data(), bytes.data(), bytes.size());
  const TDateTime last = record.Get(TLoginRecord::LastFailure);
  if (record.Get(TLoginRecord::Count) < 0 || !std::isfinite(last) ||
      now > last + settings.LoginPolicyBlockMinutes / 1440.0)
    record.Clear();
  return record;
}

}  // namespace

TAccountStateGuard::TAccountStateGuard(const std::string& folder) : FGuard(AccountStateLock(folder)) {
  if (EnsureRuntimeFolder()) {
    char name[32];
    std::snprintf(name, sizeof name, kAccountStateLockName, static_cast<unsigned>(AccountStateStripe(folder)));
    FFd = open((RuntimeFolder() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  if (FFd < 0) FFd = open(NativePath(folder, true).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FFd < 0) return;
  while (flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

TAccountStateGuard::~TAccountStateGuard() {
  if (FFd >= 0) close(FFd);
}

std::string ReadStateFile(const std::string& path, size_t maxBytes) {
  const int fd = open(NativePath(path, true).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes(maxBytes, '\0');
  const ssize_t got = ReadFullyAt(fd, bytes.data(), bytes.size(), 0);
  close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

bool WriteStateFile(const std::string& path, const std::string& data) {
  return SaveFileSafely(NativePath(path, true), data, kStateFileTempSuffix);
}

bool LoginPolicyCheck(const TUserSetting& account, bool delayMode, bool& failed, const std::string& remoteAddress,
                      int32_t service, bool final) {
  return LoginPolicyCheck(*LoginSettings(), account, delayMode, failed, remoteAddress, service, final);
}

bool LoginPolicyCheck(const TLoginSettings& settings, const TUserSetting& account, bool delayMode, bool& failed,
                      const std::string& remoteAddress, int32_t service, bool final) {
  if (delayMode) {
    if (!settings.LoginPolicyLocks && !TrustedClient(settings, remoteAddress)) LoginSleep(kLoginPolicyDelayMs);
    return false;
  }
  const int32_t attempts = settings.LoginPolicyAttempts;
  if (attempts == 0) return false;
  // The file's path is made from the folder's text in place (the folder
  // leaves room for a file name); the folder alone is cut from it when the
  // count is looked at.
  std::string path = MailboxFolder(account);
  if (path.empty()) return false;
  const size_t folderLength = path.size();
  // The clock is read for the performance log only, as most servers keep
  // no such log and every login passes here.
  const bool timed = ServerSettings().PerformanceLogLevel > 0;
  const uint32_t started = timed ? TickCount() : 0;
  path += kLoginPolicyFile;
  bool limit = false;
  // A success without a count on file has nothing to read or clear (with a
  // positive limit, a count of 0 is below it), so it takes no lock. One
  // lstat tells; whatever it finds is looked at properly under the lock.
  // A path with no "\\" is its own native form (and is not copied).
  const bool native = path.find('\\') == std::string::npos;
  if (failed || attempts < 0 || (native ? LstatExists(path) : LstatExists(NativePath(path, true)))) {
    const std::string folder = path.substr(0, folderLength);
    TAccountStateGuard guard(folder);
    const bool existed = FileExistsUtf8(path, true);
    const TDateTime now = LoginNow();
    TLoginRecord record;
    if (existed) record = CurrentLoginRecord(path, settings, now);
    const bool counting = failed;
    bool writeBack = counting;
    if (counting) {
      // A count on file at the top of the range stays there.
      const int32_t onFile = record.Get(TLoginRecord::Count);
      const int32_t count = onFile == INT32_MAX ? onFile : onFile + 1;
      record.Set(TLoginRecord::Count, count);
      if (attempts <= 3 || count > 2) {
        PolicyLog(remoteAddress, FormatAnsi(kLoginPolicyIncreased, {PolicyServiceName(service),
                                                                    static_cast<uint32_t>(count),
                                                                    AccountPrimaryAddress(account)}));
      }
    }
    const int32_t count = record.Get(TLoginRecord::Count);
    limit = count >= attempts;
    // An account beyond its limit keeps its last failure time, so further
    // attempts do not stretch the block.
    if (count > attempts) writeBack = false;
    if (writeBack) {
      record.Set(TLoginRecord::LastFailure, now);
      const std::string bytes(record.Bytes());
      if (!SaveStringToFile(bytes, path, false, false, true, true) && !existed && ForceDirectory(folder, true))
        SaveStringToFile(bytes, path, false, false, true, true);
    }
    if (limit && settings.LoginPolicyLocks) failed = true;
    if (!counting && (!limit || final) && existed) {
      PolicyLog(remoteAddress,
                FormatAnsi(kLoginPolicyCleared, {PolicyServiceName(service), AccountPrimaryAddress(account)}));
      DeleteFileUtf8(path, true);
    }
  }
  if (timed) {
    LogPerformance(static_cast<int32_t>(TickCount() - started),
                   kLoginPolicyPerformance + account.Get(UserFields::MailBoxPath), true);
  }
  return limit;
}

bool LoginLimitReached(const TUserSetting& account) {
  const std::shared_ptr<const TLoginSettings> settings = LoginSettings();
  const int32_t attempts = settings->LoginPolicyAttempts;
  if (attempts == 0) return false;
  const std::string folder = MailboxFolder(account);
  if (folder.empty()) return false;
  const TLoginRecord record = CurrentLoginRecord(folder + kLoginPolicyFile, *settings, LoginNow());
  return record.Get(TLoginRecord::Count) >= attempts;
}

bool AccountValidityCheck(const TUserSetting& account, std::string& reason) {
  reason.clear();
  bool result = true;
  const TDateTime till = account.Get(UserFields::AccountValidTill);
  if (account.Get(UserFields::AccountValid) && till > 0 && std::floor(LoginNow()) > till) {
    result = false;
    reason = FormatAnsi(kAccountExpiredOn, {FormatDateTimeAnsi(FormatSettings().ShortDateFormat, till)});
  }
  const int32_t limit =
      static_cast<int32_t>(static_cast<uint32_t>(account.Get(UserFields::ValidityReportDays_InactiveFor)) >> 16);
  if (limit != 0) {
    const std::string folder = MailboxFolder(account);
    const int32_t age = folder.empty() ? 0 : static_cast<int32_t>(FileAgeOrTouch(folder + kActiveFile, false));
    if (age > 0 && age >= limit) {
      result = false;
      if (!reason.empty()) reason += ", ";
      reason += FormatAnsi(kAccountInactiveFor, {age, limit});
    }
  }
  return result;
}

double FileAgeOrTouch(const std::string& path, bool touch, const std::string& data) {
  try {
    if (touch) {
      const std::string native = NativePath(path, true);
      int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 && EnsureDirectory(ParentDirectory(path), true))
        fd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return 0;
      WriteFully(fd, data);
      close(fd);
      // Dated by the login clock, which is the system's outside tests.
      SetFileDateTime(path, LoginNow());
      return 0;
    }
    const TDateTime written = FileDateTime(FileDateByName(path, true));
    return written > 0 ? LoginNow() - written : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

void CreateEmptyFile(const std::string& folder, const std::string& path) {
  const std::string native = NativePath(path, true);
  int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 && ForceDirectory(folder, true)) fd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

namespace {

bool PasswordAgeRecorded(const TUserSetting& account, const TLoginSettings& settings) {
  return settings.PasswordChangeRecords && account.Get(TUserSetting::Attribute) == aaUser &&
         account.Get(UserFields::AuthMode) == amStandard;
}

}  // namespace

bool RecordPasswordChange(const TUserSetting& account, bool mustChange) {
  if (!PasswordAgeRecorded(account, *LoginSettings())) return false;
  const std::string folder = MailboxFolder(account);
  if (folder.empty()) return false;
  const std::string path = folder + kPasswordChangeFile;
  CreateEmptyFile(folder, path);
  if (mustChange) {
    FileSetDateUtf8(path, kPasswordMustChangeDate, true);
  } else {
    SetFileDateTime(path, LoginNow());
  }
  return true;
}

bool PasswordExpired(const TUserSetting& account, int32_t* daysLeft) {
  const std::shared_ptr<const TLoginSettings> settings = LoginSettings();
  if (!PasswordAgeRecorded(account, *settings)) return false;
  const std::string folder = MailboxFolder(account);
  if (folder.empty()) return false;
  const std::string path = folder + kPasswordChangeFile;
  int32_t date = FileDateByName(path, true);
  const int32_t days = settings->PasswordExpireDays;
  if (days <= 0) return date == kPasswordMustChangeDate;
  if (date <= 0) {
    // A password without a record starts from the age of the mailbox's
    // contents, read before the record is made (it would answer for itself).
    date = FileDateByName(folder + "*.*", true);
    CreateEmptyFile(folder, path);
    if (date > 0) FileSetDateUtf8(path, date, true);
  }
  if (date <= 0) return false;
  const int32_t changed = static_cast<int32_t>(std::floor(FileDateTime(date)));
  const int32_t today = static_cast<int32_t>(std::floor(LoginNow()));
  if (daysLeft) *daysLeft = changed + days - today;
  return today > changed + days;
}

std::string LoginServiceName(TCheckAccountType service) {
  switch (service) {
    case catSMTP: return "SMTP";
    case catPOP3: return "POP3";
    case catIMAP: return "IMAP";
    case catIM: return "IM";
    case catWebClient: return "WebMail";
    case catGW: return "GroupWare";
    case catControl: return "Control";
    case catFTP: return "FTP";
    case catSIP: return "VoIP";
    case catSyncML: return "SyncML";
    case catAV: return "AntiVirus";
    case catActiveSync: return "ActiveSync";
    case catWebDAV: return "WebDAV";
    case catSMS: return "SMS";
    case catMeeting: return "Conferencing";
    default: return {};
  }
}

}  // namespace gs
