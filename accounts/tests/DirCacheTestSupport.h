// Shared by the directory cache suites: the settings and external
// directories of a test, a clock the test moves, and the kinds of database.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "runtime/CommandUnitFiles.h"

namespace gs::test {

// The clock of the directory cache while a TDirCacheClockFake lives.
class TDirCacheClockFake {
public:
  TDirCacheClockFake() { FPrevious = SetDirCacheClock([] { return Now(); }); }
  ~TDirCacheClockFake() { SetDirCacheClock(FPrevious); }
  TDirCacheClockFake(const TDirCacheClockFake&) = delete;
  TDirCacheClockFake& operator=(const TDirCacheClockFake&) = delete;
  static int64_t& Now() {
    static int64_t now = 1000000;
    return now;
  }

private:
  TDirCacheClock FPrevious = nullptr;
};

// Serves settings (and external directories with ids) for a test and puts
// the previous ones back afterwards.
class TDirCacheSettingsScope {
public:
  explicit TDirCacheSettingsScope(const TDirCacheSettings& settings) : FSaved(*DirCacheSettings()) {
    SetDirCacheSettings(settings);
  }
  ~TDirCacheSettingsScope() {
    SetDirCacheSettings(FSaved);
    if (TExternalDirectories* external = ExternalDirectories()) external->Reset();
  }
  TDirCacheSettingsScope(const TDirCacheSettingsScope&) = delete;
  TDirCacheSettingsScope& operator=(const TDirCacheSettingsScope&) = delete;

  // Replaces the external directories: paths with their ids (0: none yet).
  static void SetExternal(const std::vector<std::pair<std::string, int32_t>>& dirs) {
    TExternalDirectories* external = ExternalDirectories();
    ASSERT_NE(external, nullptr);
    external->Reset();
    std::string text;
    for (const auto& dir : dirs) text += dir.first + "\n";
    external->LoadFromString(text);
    external->EditEntries([&](TExternalDirArray& entries) {
      for (size_t i = 0; i < entries.size() && i < dirs.size(); ++i) entries[i].Id = dirs[i].second;
    });
  }
  static std::vector<int32_t> ExternalIds() {
    std::vector<int32_t> ids;
    TExternalDirectories* external = ExternalDirectories();
    for (const TExternalDirEntry& entry : external->GetLockedData()) ids.push_back(entry.Id);
    external->UnlockData();
    return ids;
  }

private:
  TDirCacheSettings FSaved;
};

}  // namespace gs::test
