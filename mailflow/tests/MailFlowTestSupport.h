// The world the mail flow suites run in: a mail root and a configuration
// folder in a temporary folder, the settings record and the mail flow's
// settings published for them (paths with "/"), and the mail flow's clock
// standing at a fixed local time that tests may move. Everything is put
// back after each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "db/StructureUnit.h"
#include "mailflow/MailFlowSettings.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitSettings.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

// A local date and time as a TDateTime.
inline TDateTime LocalTime(int year, int month, int day, int hour, int minute, int second) {
  TDateTime date = 0, time = 0;
  TryEncodeDate(year, month, day, date);
  TryEncodeTime(hour, minute, second, 0, time);
  return date + time;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The names of a folder's entries (files and folders), sorted.
inline std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  TSearchRecUTF8 rec;
  for (uint32_t r = FindFirstUtf8(folder + "*", faDirectory, rec); r == 0; r = FindNextUtf8(rec))
    if (rec.Name != "." && rec.Name != "..") names.push_back(rec.Name);
  FindCloseUtf8(rec);
  std::sort(names.begin(), names.end());
  return names;
}

// Sets a file's last-write time to Unix seconds.
inline void SetFileTime(const std::string& path, int64_t unixSeconds) {
  utimbuf times{static_cast<time_t>(unixSeconds), static_cast<time_t>(unixSeconds)};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

class TMailFlowTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedRecord = MailServer();
    FSavedFlow = MailFlowSettings();
    FSavedConfig = ConfigPath();
    FSavedEngine = SMTPEngineSettings();
    MailRoot = Dir / "mail/";
    ConfigFolder = Dir / "config/";
    ForceDirectory(MailRoot, true);
    ForceDirectory(ConfigFolder, true);
    MailServer().Set(TMailServer::MailPath, MailRoot);
    MailServer().Set(TMailServer::LogPath, Dir / "log/");
    MailServer().Set(TMailServer::PathStyle, 1);
    PublishMailServerSettings();
    SetConfigPath(ConfigFolder);
    Publish();
    Now() = LocalTime(2016, 1, 28, 13, 5, 30);
    FSavedClock = SetMailFlowClock([] { return Now(); });
  }
  void TearDown() override {
    SetMailFlowClock(FSavedClock);
    SetSMTPEngineSettings(FSavedEngine);
    SetConfigPath(FSavedConfig);
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    PublishMailFlowSettings(FSavedRecord, FSavedFlow);
  }

  // Publishes Flow over the test's mail root.
  void Publish() { PublishMailFlowSettings(MailServer(), Flow); }
  static TDateTime& Now() {
    static TDateTime now = 0;
    return now;
  }
  static void Advance(double seconds) { Now() += seconds / 86400.0; }

  TempDir Dir;
  std::string MailRoot, ConfigFolder;
  TMailFlowSettings Flow;

private:
  TMailServer FSavedRecord;
  TMailFlowSettings FSavedFlow;
  std::string FSavedConfig;
  TSMTPEngineSettings FSavedEngine;
  TMailFlowClock FSavedClock = nullptr;
};

}  // namespace gs::test
