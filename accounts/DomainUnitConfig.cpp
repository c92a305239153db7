/*
 * Moves one domain's settings record at a time between its homes: the account list cache, the
 * accounts database and a scrambled domain.cfg. LoadDomainConfig tries them in that order and
 * leaves a cleared record when none answers. SaveDomainConfig writes the row first and the file
 * second under one lock, then announces the change. The small readers and the alias chain check
 * build on the load, and each chooses its own answer for a record that cannot be read.
 */
#include <cmath>
#include <mutex>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitStore.h"
#include "db/DBMainUnitDomains.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

constexpr uint8_t kConfigChangeLevel = 2;
constexpr const char* kAliasChainSeparator = "|";

// Saves of domain.cfg (and of the database row with it) one at a time, so
// the file and the row end with the same record.
constinit std::mutex gSaveLock;

bool ReadDomainConfigFile(const std::string& fileName, TDomainConfig& config) {
  std::string bytes;
  if (!ReadFileHead(fileName, TDomainConfig::kSize, bytes)) return false;
  config = DomainConfigFromFile(bytes);
  return true;
}

}  // namespace

std::string DomainConfigFileName(const std::string& domain) {
  // Made on every stamp check of the account caches: one allocation, the
  // configuration folder read in place.
  const std::string& folder = ServerSettings().ConfigPath;
  const std::string_view file = kDomainConfigFile;
  std::string name;
  // The two extra characters are the slash after the folder, added only when it lacks one, and the
  // slash after the domain.
  name.reserve(folder.size() + 1 + domain.size() + 1 + file.size());
  name = folder;
  if (!name.empty() && name.back() != '/' && name.back() != '\\') name += '/';
  name.append(domain).append(1, '/').append(file);
  return name;
}

TDomainConfig DomainConfigFromFile(std::string_view bytes) {
  std::string image(bytes.substr(0, TDomainConfig::kSize));
  // XOR is its own inverse, so the same call unscrambles here and scrambles in
  // DomainConfigFileImage, from offset 0 in both. It must come before the resize, or the padding
  // zeros would be scrambled too.
  XorScrambleBuffer(image.data(), static_cast<int64_t>(image.size()), 0);
  image.resize(TDomainConfig::kSize, '\0');
  TDomainConfig config;
  config.Assign(image);
  return config;
}

std::string DomainConfigFileImage(const TDomainConfig& config) {
  std::string image(config.Bytes());
  XorScrambleBuffer(image.data(), static_cast<int64_t>(image.size()), 0);
  return image;
}

bool LoadDomainConfig(const std::string& domain, TDomainConfig& config, std::string* domainTo, bool useCache) {
  config.Clear();
  try {
    std::string name = LowerCaseAscii(domain);
    // Only a subdomain rule makes this true, so a resolved address literal changes name without
    // being reported in domainTo.
    if (NormalizeDomainName(name) && domainTo) *domainTo = name;
    if (!IsDomainFolderName(name)) return false;
    bool result = false;
    if (useCache && !DomainSettings().DisableAccountCaches && IsLocalDomain(name, false))
      result = DomainCalls().CachedDomainConfig(name, config);
    if (!result && DomainsInDatabase()) {
      result = InAccountsDatabase([&] { return DBLoadDomain(name, config); });
      // Whatever a failed row load left in the record must not reach the caller.
      if (!result) config.Clear();
    }
    // Also reached in database mode when the row could not be loaded; domain.cfg then stands in
    // for it.
    if (!result) result = ReadDomainConfigFile(DomainConfigFileName(name), config);
    // Runs last, so an alias domain's own target replaces a name that a subdomain rule put there.
    if (result && domainTo && config.Get(TDomainConfig::DomainType) == dtAlias)
      *domainTo = DomainConfigDomainTo(config);
    return result;
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
    config.Clear();
    return false;
  }
}

bool LoadDomainConfigByIndex(TDomainConfig& config, int32_t index) {
  return LoadDomainConfig(DomainByIndex(index), config, nullptr, true);
}

bool SaveDomainConfig(const TDomainConfig& config, int32_t index, bool isNew, const std::string& who) {
  const std::string name = DomainByIndex(index);
  if (!IsDomainFolderName(name)) return false;
  bool result = false;
  try {
    // Held to the end of the try block, so DomainChanged runs under it too and must not lead back
    // into SaveDomainConfig: the mutex is not recursive.
    std::lock_guard<std::mutex> save(gSaveLock);
    if (DomainsInDatabase()) result = InAccountsDatabase([&] { return DBSaveDomain(name, config); });
    const std::string fileName = DomainConfigFileName(name);
    // The date the file had (the change stamp to move on from); -1 for none.
    int32_t noted = FileDateByName(fileName, true);
    if (noted == 0) noted = -1;
    bool written = SaveScrambledRecords(fileName, config.Bytes(), TDomainConfig::kSize);
    // A new domain may have no folder yet, so a failed write is tried once more after the folder
    // is made.
    if (!written && ForceDirectory(FolderWithDelimiter(ConfigPath()) + name, true))
      written = SaveScrambledRecords(fileName, config.Bytes(), TDomainConfig::kSize);
    if (written) {
      result = true;
      LogConfigChange(who, std::string(), "<" + name + ">", isNew, kConfigChangeLevel);
    }
    if (result) DomainCalls().DomainChanged(name, noted);
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
  }
  // A domain that was not saved gets no roster entry or group either.
  if (result && isNew && index == 0) InitFirstDomain(config, index);
  return result;
}

std::string GetDomainDomainTo(const std::string& domain) {
  TDomainConfig config;
  std::string domainTo;
  LoadDomainConfig(domain, config, &domainTo, true);
  return domainTo;
}

std::string GetDomainAdminEmail(const std::string& domain) {
  TDomainConfig config;
  if (!LoadDomainConfig(domain, config, nullptr, true)) return {};
  return TrimSpaces(config.Get(TDomainConfig::AdminEmail));
}

std::string GetDomainFolderPath(const std::string& domain) {
  TDomainConfig config;
  if (!LoadDomainConfig(domain, config, nullptr, true)) return {};
  return config.Get(TDomainConfig::FolderPath);
}

bool DomainUsersEnabled(const std::string& domain) {
  try {
    const int32_t index = DomainIndexOrDefault(domain, true, false);
    TDomainConfig config;
    // An unknown name gives index -1, which stops the test before a record is loaded.
    return index >= 0 && LoadDomainConfigByIndex(config, index) && !config.Get(TDomainConfig::DisableAllUsers);
  } catch (const std::exception&) {
    return false;
  }
}

bool DomainNotExpired(const std::string& domain) {
  TDomainConfig config;
  // An unreadable record counts as not expired, the opposite choice to DomainUsersEnabled.
  if (!LoadDomainConfig(domain, config, nullptr, true)) return true;
  const double expiresOn = config.Get(TDomainConfig::ExpiresOn);
  // Whole days are compared: with ExpiresOn 45000, a clock of 45000.9 is floored to 45000 and
  // still valid, while 45001.0 has expired. An ExpiresOn of 0 never expires.
  return !(config.Get(TDomainConfig::Expires) && expiresOn != 0 && std::floor(NowLocal()) > expiresOn);
}

bool CheckDomainToChain(const std::string& domain, TDomainConfig& work) {
  if (!LoadDomainConfig(domain, work, nullptr, true)) return false;
  // The chain's names as met, in lower case: a loop is a name met twice.
  std::string seen = std::string(kAliasChainSeparator) + LowerCaseAscii(domain) + kAliasChainSeparator;
  // If a points to b and b back to a, seen grows from |a| to |a|b|, and the next step finds |a| in
  // it and gives False. The separators keep a name from matching as part of a longer one.
  while (work.Get(TDomainConfig::DomainType) == dtAlias) {
    const std::string target = LowerCaseAscii(DomainConfigDomainTo(work));
    if (target.empty()) break;
    if (seen.find(kAliasChainSeparator + target + kAliasChainSeparator) != std::string::npos) return false;
    seen += target + kAliasChainSeparator;
    // A target without a readable record ends the chain without a loop. Each load overwrites work,
    // so the caller is left with the last record or a cleared one.
    if (!LoadDomainConfig(target, work, nullptr, true)) break;
  }
  return true;
}

}  // namespace gs
