// The accounts the IM suites run against: a mail root and configuration
// folder of the test's own, example.org served with IM on, users alice, bob
// (both may use IM) and carol (may not), the group team@example.org.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "config/ConfigServices.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "im/IMSettings.h"
#include "im/IMUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

namespace gs {

// The process's small-files cache as a stand-in: reads from the disk, one
// file unreadable on demand, drops recorded.
class TStubFilesCache final : public ISmallFilesCache {
public:
  bool GetFile(const std::string& fileName, std::string& data) override {
    if (fileName == Unreadable) return false;
    bool shortRead = true;
    data = LoadFileToString(fileName, false, true, false, &shortRead);
    return !shortRead;
  }
  void DropFile(const std::string& path) override { Dropped.push_back(path); }
  void DropTree(const std::string&) override {}

  std::string Unreadable;
  std::vector<std::string> Dropped;
};

// A mail root and configuration folder of the test's own; example.org served
// with IM on; alice and bob may use IM, carol may not; the group
// team@example.org holds all three and an outside address.
class IMFiles : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedRecord = MailServer();
    FSavedConfig = ConfigPath();
    for (int32_t i = 0; i < GetDomainCount(); ++i) FSavedDomains.push_back(DomainByIndex(i));
    MailRoot = Dir / "mail/";
    ConfigFolder = Dir / "config/";
    LogFolder = Dir / "log/";
    ForceDirectory(MailRoot, true);
    ForceDirectory(ConfigFolder, true);
    MailServer().Set(TMailServer::MailPath, MailRoot);
    MailServer().Set(TMailServer::LogPath, LogFolder);
    MailServer().Set(TMailServer::PathStyle, 1);
    MailServer().Set(TMailServer::AccountStorage, 0);
    PublishMailServerSettings();
    SetConfigPath(ConfigFolder);
    ClearDomainList();
    AddDomain("example.org", 1);
    TDomainConfig config;
    config.Set(TDomainConfig::IM, true);
    ForceDirectory(ConfigFolder + "example.org", true);
    test::Put(DomainConfigFileName("example.org"), DomainConfigFileImage(config));
    AddUser("alice", "Alice Smith;first", true);
    AddUser("bob", "Bob Jones", true);
    AddUser("carol", "Carol King", false);
    TUserSetting team;
    team.Set(TUserSetting::Attribute, aaGroup);
    team.Set(TUserSetting::Alias, "team");
    team.Set(ListFields::MailingListFile, "team.txt");
    ASSERT_GE(WriteAccountRecord("example.org", team, -1), 0);
    test::Put(ConfigFolder + "team.txt",
              "alice@example.org\r\nbob@example.org\r\ncarol@example.org\r\nzed@elsewhere.net\r\n");
    Alice = GetIMAccountPath("example.org/alice/");
    ASSERT_EQ(Alice, MailRoot + "example.org/alice/~im/");
    ForceDirectory(Alice, true);
  }
  void TearDown() override {
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    PublishIMSettings(MailServer());
    SetConfigPath(FSavedConfig);
    ClearDomainList();
    for (const std::string& name : FSavedDomains) AddDomain(name, 1);
  }

  void AddUser(const std::string& alias, const std::string& name, bool im) {
    TUserSetting user;
    user.Set(TUserSetting::Attribute, aaUser);
    user.Set(TUserSetting::Alias, alias);
    user.Set(TUserSetting::Name, name);
    user.Set(UserFields::MailBoxPath, "example.org/" + alias + "/");
    if (!im) user.Set(UserFields::ServicesAccess, 0x08);
    ASSERT_GE(WriteAccountRecord("example.org", user, FindAccountRecordIndex("example.org", alias)), 0);
  }
  void SetIM(bool logMessages, bool history, bool anyServer) {
    MailServer().Set(TMailServer::IMLogMessages, logMessages);
    MailServer().Set(TMailServer::IMHistoryArchive, history);
    MailServer().Set(TMailServer::IMAllowAnyServer, anyServer);
    PublishIMSettings(MailServer());
  }

  test::TempDir Dir;
  std::string MailRoot, ConfigFolder, LogFolder, Alice;

private:
  TMailServer FSavedRecord;
  std::string FSavedConfig;
  std::vector<std::string> FSavedDomains;
};

}  // namespace gs
