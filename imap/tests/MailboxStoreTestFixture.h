// The world of the folder lock and store-file suites: a mail root with one
// folder in a temporary folder, the logs in a folder of their own, and the
// store settings of the test (short waits), all put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "db/StructureUnit.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/tests/IMAPTestSupport.h"
#include "imap/tests/MailboxStoreTestSupport.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

class MailboxStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedStore = IMAPStoreSettings();
    FSavedRecord = MailServer();
    MailRoot = Dir / "mail/";
    Folder = MailRoot + "example.org/alice/INBOX/";
    std::filesystem::create_directories(Folder);
    MailServer().Set(TMailServer::LogPath, Dir / "logs/");
    MailServer().Set(TMailServer::MailPath, MailRoot);
    Settings.LoadRetryWaitMs = 1;
    Settings.SaveRetryStepMs = 1;
    Settings.StampRetryStepMs = 1;
    PublishStore();
  }
  void TearDown() override {
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    PublishIMAPStoreSettings(MailServer(), FSavedStore);
  }
  // Publishes Settings (the unrecorded part) and the record with the IMAP
  // log mode.
  void PublishStore(uint8_t LogMode = 0) {
    MailServer().Set(TMailServer::IMAPLogMode, LogMode);
    PublishMailServerSettings();
    PublishIMAPStoreSettings(MailServer(), Settings);
  }
  void FolderLockFiles(bool On) {
    Settings.FolderLockFiles = On;
    PublishStore();
  }
  static std::vector<std::string> LogLines(TLogType LogType, const std::string& Filter) {
    return TodaysLogLines(LogType, Filter);
  }
  static std::string Read(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static void Write(const std::string& Name, const std::string& Text) { std::ofstream(Name, std::ios::binary) << Text; }
  static bool Exists(const std::string& Name) { return std::filesystem::exists(Name); }
  // The names in the folder, sorted.
  std::vector<std::string> FolderFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir Dir;
  std::string MailRoot, Folder;
  TIMAPStoreSettings Settings;

private:
  TIMAPStoreSettings FSavedStore;
  TMailServer FSavedRecord;
};

// Base with the lock database on MariaDB: its two tables dropped, a
// folder's row waited for one second.
template <class Base>
class WithLockDatabase : public Base {
protected:
  void SetUp() override {
    GS_REQUIRE_DB_SERVER(MariaDBServer());
    Base::SetUp();
    Conn = MariaDBServer().ConnectionText();
    auto admin = OpenConnection(Conn);
    auto query = NewQuery(*admin);
    RunSQL(*query, "DROP TABLE IF EXISTS IMAPLockCache");
    RunSQL(*query, "DROP TABLE IF EXISTS IMAPHeartBeat");
    this->Settings.LockDatabaseWaitSeconds = 1;
    this->PublishStore();
  }
  std::string Conn;
};

}  // namespace gs::test
