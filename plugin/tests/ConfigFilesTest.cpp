// What an operator of the loaded library sees and keeps when things go wrong:
// error lines reach the error log of the log folder, and settings files that
// are no settings records are refused, with the settings in force kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "accounts/DomainUnit.h"
#include "accounts/SettingsStore.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "db/StructureUnit.h"
#include "net/FastServiceCommunication.h"
#include "plugin/LibraryHost.h"
#include "plugin/SettingsFile.h"
#include "plugin/SettingsLoader.h"
#include "plugin/tests/LibraryTestSupport.h"

namespace gs {
namespace {

using M = TMailServer;

using test::LogFolderText;
using test::Occurrences;

class ConfigFilesTest : public test::LibraryTest {
protected:
  std::string LogFolder() const { return FLogs.Path(); }
  // A good record: a log folder of the test's own and one value to watch.
  TMailServer GoodSettings(const std::string& mailPath) {
    return Settings([&](M& m) {
      m.Set(M::LogPath, LogFolder() + "/");
      m.Set(M::MailPath, mailPath);
    });
  }
  static std::string Scrambled(std::string image) {
    XorScrambleBuffer(image.data(), static_cast<int64_t>(image.size()), 0);
    return image;
  }

private:
  test::TempDir FLogs;
};

// ---- error lines --------------------------------------------------------------------

// Periodic work whose sink fails every time it is asked to write.
class TFailingSink final : public IDirCacheDeltaSink {
public:
  void AddItem(int64_t, int64_t, int32_t, const std::string&, bool, bool) override {}
  void ProcessWriteCache(bool force, bool) override {
    if (!force) throw std::runtime_error("planted sink failure");
  }
};

TEST_F(ConfigFilesTest, AFailureOfPeriodicWorkReachesTheErrorLogOfTheLogFolder) {
  test::TempDir data;
  WriteSettings(Settings([&](M& m) {
    m.Set(M::LogPath, LogFolder() + "/");
    m.Set(M::DirectoryCacheDBConnection, data / "cache.db;;;;7;3");
  }));
  Restart();
  ASSERT_TRUE(ConfigLoaded());
  TDirectoryCache* cache = TDirectoryCache::Instance();
  ASSERT_NE(cache, nullptr);
  // The process's write cache seam must not keep the sink that goes.
  SetDirCacheWriteCache(nullptr);
  cache->SetWriteCache(std::make_unique<TFailingSink>());

  LibraryTick();
  WaitForPeriodicWork();
  const std::string text = LogFolderText(LogFolder());
  EXPECT_EQ(Occurrences(text, "Periodic work directory cache failed: planted sink failure"), 1u) << text;
}

TEST_F(ConfigFilesTest, ErrorsWithoutALogFolderGoToStandardError) {
  Restart();
  ASSERT_TRUE(ServerSettings().LogTexts[lxLogPath].empty());
  testing::internal::CaptureStderr();
  LogError("an error with no log folder");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("an error with no log folder"), std::string::npos) << err;
}

// The performance log follows the settings file: off at level 0 (the
// foundation's timing with it), on with a level, off again after a reload.
TEST_F(ConfigFilesTest, ThePerformanceLogIsSwitchedBySettingsLoads) {
  const struct {
    int32_t Level;
    const char* Step;
  } steps[] = {{0, "timed at load with 0"}, {3, "timed after a reload to 3"}, {0, "timed after a reload to 0"}};
  bool first = true;
  for (const auto& step : steps) {
    WriteSettings(Settings([&](M& m) {
      m.Set(M::LogPath, LogFolder() + "/");
      m.Set(M::PerformanceLogLevel, step.Level);
    }));
    if (first) Restart();
    else ReloadSettings();
    first = false;
    EXPECT_EQ(IsPerfLogLevel(0), step.Level > 0) << step.Step;
    EXPECT_FALSE(IsPerfLogLevel(4)) << step.Step;
    LogPerformance(250, step.Step, true);
  }
  Restart();  // everything written out
  const std::string text = LogFolderText(LogFolder());
  for (const auto& step : steps)
    EXPECT_EQ(Occurrences(text, std::string("250 ms.  ") + step.Step), step.Level > 0 ? 1u : 0u) << text;
}

// ---- bad settings files ----------------------------------------------------------------

struct TBadFile {
  const char* Name;
  std::function<std::string(const std::string& goodImage)> Bytes;
  bool Scramble = false;  // stored scrambled, as a save stores a record image
};

std::string Junk(size_t size) {
  std::mt19937 random(193);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// goodImage: a good record, unscrambled.
const TBadFile kBadSettingsFiles[] = {
    {"empty", [](const std::string&) { return std::string(); }},
    {"first 100 bytes", [](const std::string& good) { return good.substr(0, 100); }, true},
    {"cut inside a string (the log folder's)",
     [](const std::string& good) { return good.substr(0, std::remove_cvref_t<decltype(M::LogPath)>::kOffset + 10); },
     true},
    {"100 bytes too long", [](const std::string& good) { return good + std::string(100, '\0'); }, true},
    {"a text file", [](const std::string&) { return std::string("LogPath=/tmp\r\nMailPath=/srv\r\n"); }},
    {"a text file of the record's size",
     [](const std::string&) {
       std::string text;
       while (text.size() < M::kSize) text += "Setting = value\r\n";
       return text.substr(0, M::kSize);
     }},
    {"random bytes of the record's size", [](const std::string&) { return Junk(M::kSize); }},
    {"a string longer than its capacity",
     [](const std::string& good) {
       std::string image = good;
       image[0] = static_cast<char>(200);  // ServerName holds 152
       return image;
     },
     true},
    {"a switch that is neither on nor off",
     [](const std::string& good) {
       std::string image = good;
       image[std::remove_cvref_t<decltype(M::DBLogEnabled)>::kOffset] = 7;
       return image;
     },
     true},
};

TEST_F(ConfigFilesTest, BadSettingsFilesAreRefusedAtLoadAndOnAChange) {
  const TMailServer good = GoodSettings("/srv/mail/");
  const std::string goodImage(good.Bytes());
  for (const TBadFile& bad : kBadSettingsFiles) {
    SCOPED_TRACE(bad.Name);
    const std::string stored = bad.Scramble ? Scrambled(bad.Bytes(goodImage)) : bad.Bytes(goodImage);
    // At load: the defaults, and nothing marked loaded (a save would write
    // them over the file).
    ASSERT_TRUE(WritePrivateFile(Config("settings.cfg"), stored));
    Restart();
    EXPECT_EQ(ServerSettings().MailPath, "");
    EXPECT_EQ(ServerSettings().LogTexts[lxLogPath], "");
    EXPECT_FALSE(ConfigLoaded());

    // On a change: the settings in force stay, with one error line in their
    // log folder.
    WriteSettings(good);
    Restart();
    ASSERT_TRUE(ConfigLoaded());
    const size_t before = Occurrences(LogFolderText(LogFolder()), "settings.cfg was refused");
    ASSERT_TRUE(WritePrivateFile(Config("settings.cfg"), stored));
    ASSERT_TRUE(SettingsFilesChanged());
    LibraryTick();
    LibraryTick();
    EXPECT_EQ(ServerSettings().MailPath, "/srv/mail/");
    EXPECT_EQ(ServerSettings().LogTexts[lxLogPath], LogFolder() + "/");
    EXPECT_TRUE(ConfigLoaded());
    EXPECT_EQ(Occurrences(LogFolderText(LogFolder()), "settings.cfg was refused"), before + 1);
  }
}

TEST_F(ConfigFilesTest, TheDefaultsAndAnOlderLayoutPassTheCheck) {
  TMailServer defaults;
  defaults.SetDefaults();
  EXPECT_EQ(SettingsImageFault(defaults.Bytes()), "");
  EXPECT_EQ(SettingsImageFault(defaults.Bytes().substr(0, M::kOldLayoutEnd)), "");
  EXPECT_NE(SettingsImageFault(defaults.Bytes().substr(0, M::kOldLayoutEnd - 1)), "");
}

TEST_F(ConfigFilesTest, AFileRewrittenInPlaceNeverTakesTheSettingsInForceAway) {
  // Rewritten in place, as an editor or a copy does: truncated, then written
  // in pieces. Whatever a read catches, a setting is never its default.
  const std::string first = Scrambled(std::string(GoodSettings("/srv/one/").Bytes()));
  const std::string second = Scrambled(std::string(GoodSettings("/srv/two/").Bytes()));
  ASSERT_TRUE(WritePrivateFile(Config("settings.cfg"), first));
  Restart();
  ASSERT_EQ(ServerSettings().MailPath, "/srv/one/");

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; !stop.load(); ++round) {
      const std::string& image = round % 2 ? first : second;
      std::ofstream out(Config("settings.cfg"), std::ios::binary | std::ios::trunc);
      for (size_t at = 0; at < image.size(); at += 4096) {
        out.write(image.data() + at, static_cast<std::streamsize>(std::min<size_t>(4096, image.size() - at)));
        out.flush();
      }
    }
  });
  std::set<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
    ReloadSettings();
    seen.insert(ServerSettings().MailPath);
    seen.insert(ServerSettings().LogTexts[lxLogPath] == LogFolder() + "/" ? "/srv/one/" : "log folder lost");
  }
  stop = true;
  writer.join();
  for (const std::string& path : seen) EXPECT_TRUE(path == "/srv/one/" || path == "/srv/two/") << path;
  // Once the writer is done the file is read whole.
  ASSERT_TRUE(WritePrivateFile(Config("settings.cfg"), second));
  LibraryTick();
  EXPECT_EQ(ServerSettings().MailPath, "/srv/two/");
}

// ---- bad domain lists ----------------------------------------------------------------------

std::string DomainEntry(const std::string& name) {
  std::string entry(kDomainEntrySize, '\0');
  entry[0] = static_cast<char>(name.size());
  entry.replace(1, name.size(), name);
  return entry;
}

const TBadFile kBadDomainFiles[] = {
    {"empty", [](const std::string&) { return std::string(); }},
    {"cut inside an entry", [](const std::string& good) { return good.substr(0, 100); }},
    {"random bytes", [](const std::string&) { return Junk(kDomainEntrySize * 4); }},
    {"a text file", [](const std::string&) { return std::string("example.org\r\nexample.net\r\n"); }},
    {"a name longer than an entry holds",
     [](const std::string& good) {
       std::string image = good;
       image[0] = static_cast<char>(120);
       return image;
     }},
    {"a control character in a name", [](const std::string& good) { return good + DomainEntry("bad\nname"); }},
};

TEST_F(ConfigFilesTest, BadDomainListsAreRefusedAndTheListInForceStays) {
  WriteSettings(GoodSettings("/srv/mail/"));
  const std::string good = DomainEntry("example.org") + DomainEntry("example.net");
  for (const TBadFile& bad : kBadDomainFiles) {
    SCOPED_TRACE(bad.Name);
    ASSERT_TRUE(WritePrivateFile(Config("domains.cfg"), good));
    Restart();
    ASSERT_TRUE(IsLocalDomain("a@example.net"));
    const size_t before = Occurrences(LogFolderText(LogFolder()), "domains.cfg was refused");
    ASSERT_TRUE(WritePrivateFile(Config("domains.cfg"), bad.Bytes(good)));
    LibraryTick();
    LibraryTick();
    EXPECT_EQ(DomainByIndex(0), "example.org");
    EXPECT_TRUE(IsLocalDomain("a@example.net"));
    EXPECT_EQ(Occurrences(LogFolderText(LogFolder()), "domains.cfg was refused"), before + 1);
  }
}

}  // namespace
}  // namespace gs
