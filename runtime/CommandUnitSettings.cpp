#include "runtime/CommandUnitSettings.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "Components/Lib/UtilsUnit.h"
#include "crypto/MD5.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServerSettings.h"

namespace gs {

namespace {

constexpr int kRenameRetryMs = 100;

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
