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
#include <cmath>
#include <thread>

#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "crypto/MD5.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServerSettings.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr int kRenameRetryMs = 100;
constexpr const char* kSaveLockTag = "CommandUnit_5401";

constinit std::atomic<ISettingsStore*> gSettingsStore{nullptr};

std::string Printf(const char* format, const std::string& text, int code = 0) {
  char buffer[1024];
  std::snprintf(buffer, sizeof(buffer), format, text.c_str(), code);
  return buffer;
}

// The whole data under a temporary name, 0600 and flushed; False when any
// of it could not be written.
bool WriteTemporary(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == data.size() && fsync(fd) == 0;
  close(fd);
  return ok;
}

// Moves the temporary file over the target, retrying with growing pauses
// while another process holds it.
bool MoveIntoPlace(const std::string& temp, const std::string& target) {
  for (int attempt = 0;; ++attempt) {
    if (rename(temp.c_str(), target.c_str()) == 0) return true;
    const int error = errno;
    if (attempt == kSettingsMoveRetries) {
      RuntimeErrorLog(Printf(kSettingsMoveFailedText, target, error));
      unlink(temp.c_str());
      return false;
    }
    RuntimeErrorLog(Printf(kSettingsMoveRetryText, target));
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettingsMoveStepMs * (attempt + 1)));
  }
}

bool SaveFile(const std::string& target, const std::string& data, bool logWriteFailure) {
  const std::string temp = target + kSaveTempSuffix;
  if (!WriteTemporary(temp, data)) {
    unlink(temp.c_str());
    if (logWriteFailure) RuntimeErrorLog(kSettingsWriteFailedText);
    return false;
  }
  return MoveIntoPlace(temp, target);
}

// A domain names one folder below the configuration folder, no more.
bool IsFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<uint8_t>(c) < ' ') return false;
  }
  return true;
}

std::string WithDelimiter(const std::string& folder) {
  return folder.empty() || folder.back() == '/' || folder.back() == '\\' ? folder : folder + "/";
}

}  // namespace

ISettingsStore* SetSettingsStore(ISettingsStore* store) { return gSettingsStore.exchange(store); }
ISettingsStore* SettingsStore() { return gSettingsStore.load(); }

bool SaveSettings(bool settingsOnly, bool touchOnly, const std::string& who, const void* record, int32_t size) {
  ISettingsStore* store = gSettingsStore.load();
  if (!store || !store->ConfigLoaded()) {
    RuntimeErrorLog(ParamStrOf(0, false) + kConfigNotLoadedText);
    return false;
  }
  const std::string folder = WithDelimiter(ConfigPath());
  const std::string settingsFile = folder + kSettingsFile;
  bool result = true;
  {
    TThreadLockGuard guard(0, kSaveLockTag);
    try {
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
      std::string domains;
      if (!settingsOnly && !record && store->DomainsImage(domains)) {
        result = SaveFile(folder + kDomainsFile, domains, false) && result;
      }
      if (touchOnly) {
        result = utimensat(AT_FDCWD, settingsFile.c_str(), nullptr, 0) == 0 && result;
        store->LogConfigChange(who, kTouchedAction);
      } else {
        if (ServerSettings().ServerName().empty()) {
          RuntimeErrorLog(ParamStrOf(0, false) + " " + kInvalidSettingsText);
          result = false;
        } else {
          if (size < 0 || size > kSettingsRecordSize || !record) size = kSettingsRecordSize;
          result = SaveFile(settingsFile, store->SettingsImage(record, size), true) && result;
        }
        store->LogConfigChange(who, std::string());
      }
    } catch (const std::exception&) {
      result = false;
    }
  }
  ApplyServiceStartModes();
  return result;
}

std::string AccountRenameLine(const std::string& oldName, const std::string& newName, TDateTime localNow) {
  const long long day = static_cast<long long>(std::floor(localNow));
  return std::to_string(day) + "@" + oldName + "@" + newName + "\r\n";
}

bool LogAccountRename(const std::string& oldName, const std::string& newName, const std::string& domain) {
  if (!IsFolderName(domain)) return false;
  const std::string line = AccountRenameLine(oldName, newName, NowLocal());
  const std::string file = WithDelimiter(ConfigPath()) + domain + "/" + kRenameJournalFile;
  if (SaveStringToFile(line, file, false, true, false, false)) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(kRenameRetryMs));
  return SaveStringToFile(line, file, false, true, false, false);
}

std::unique_ptr<TDirectoryLock> CreatePHPLock(const std::string& name) {
  return std::make_unique<TDirectoryLock>(WithDelimiter(ServerSettings().TempPath()),
                                          kPHPLockPrefix + SHA256String(name, true), name);
}

}  // namespace gs
