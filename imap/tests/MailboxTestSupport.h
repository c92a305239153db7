// The world of the access-list, group-share and resolution suites: a mail
// root and a configuration folder of the test's own, two served domains,
// user accounts (alice and bob of example.org, carol of other.org, each
// with a mailbox folder), a group team@example.org whose member is bob, the
// groupware on in both domains and the spam folder on under the name
// "Junk". Everything is put back after the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "imap/IMAPStoreRecords.h"
#include "imap/SharedMailboxes.h"
#include "imap/tests/IMAPTestSupport.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

class MailboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedRecord = MailServer();
    FSavedConfig = ConfigPath();
    FSavedArchive = ArchivePath();
    for (int32_t i = 0; i < GetDomainCount(); ++i) FSavedDomains.push_back(DomainByIndex(i));
    MailRoot = Dir / "mail/";
    ConfigFolder = Dir / "config/";
    ForceDirectory(MailRoot, true);
    ForceDirectory(ConfigFolder, true);
    MailServer().Set(TMailServer::PathStyle, 1);
    MailServer().Set(TMailServer::AccountStorage, 0);
    SetConfigPath(ConfigFolder);
    Settings.Antispam = true;
    Settings.SpamFolders = true;
    Settings.SpamFolderName = "Junk";
    Publish();
    ClearDomainList();
    // Both domains have the groupware, which the shares need.
    TDomainConfig config;
    config.Set(TDomainConfig::GW, true);
    for (const char* domain : {"example.org", "other.org"}) {
      AddDomain(domain, 1);
      Put(DomainConfigFileName(domain), DomainConfigFileImage(config));
    }
    AddUser("alice@example.org");
    AddUser("bob@example.org");
    AddUser("carol@other.org");
    TUserSetting team;
    team.Set(TUserSetting::Attribute, aaGroup);
    team.Set(TUserSetting::Alias, "team");
    team.Set(ListFields::MailingListFile, "team.txt");
    ASSERT_GE(WriteAccountRecord("example.org", team, -1), 0);
    std::ofstream(ConfigFolder + "team.txt", std::ios::binary) << "bob@example.org\r\n";
    LoadSharedMailboxes();
  }
  void TearDown() override {
    FSettings.reset();
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    SetConfigPath(FSavedConfig);
    SetArchivePath(FSavedArchive);
    ClearDomainList();
    for (const std::string& name : FSavedDomains) AddDomain(name, 1);
    LoadSharedMailboxes();
  }

  // Publishes Settings and the record again.
  void Publish() {
    if (!FSettings) FSettings = std::make_unique<TScopedIMAPSettings>(Settings, MailRoot);
    PublishIMAPFolderSettings(MailServer(), Settings);
    PublishMailServerSettings();
  }

  // A user whose mailbox folder is "domain/alias/" below the mail root.
  void AddUser(const std::string& address, TSpamFoldermode spam = sfmFolder) {
    const size_t at = address.find('@');
    const std::string alias = address.substr(0, at), domain = address.substr(at + 1);
    TUserSetting user;
    user.Set(TUserSetting::Attribute, aaUser);
    user.Set(TUserSetting::Alias, alias);
    user.Set(UserFields::MailBoxPath, domain + "/" + alias + "/");
    user.Set(UserFields::SpamFolder, spam);
    const int32_t index = FindAccountRecordIndex(domain, alias);
    ASSERT_GE(WriteAccountRecord(domain, user, index), 0) << address;
    ForceDirectory(Mailbox(address), true);
  }
  // The mailbox folder of an address, ending in "/".
  std::string Mailbox(const std::string& address) const {
    const size_t at = address.find('@');
    return MailRoot + address.substr(at + 1) + "/" + address.substr(0, at) + "/";
  }
  static TIMAPConnection Connection(const std::string& address) {
    TIMAPConnection c;
    EXPECT_TRUE(GetAccountSetting(address, c.User)) << address;
    c.Email = address;
    return c;
  }
  static void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static bool IsDirectory(const std::string& path) { return std::filesystem::is_directory(path); }

  TempDir Dir;
  std::string MailRoot, ConfigFolder;
  TIMAPFolderSettings Settings;

private:
  std::unique_ptr<TScopedIMAPSettings> FSettings;
  TMailServer FSavedRecord;
  std::string FSavedConfig, FSavedArchive;
  std::vector<std::string> FSavedDomains;
};

}  // namespace gs::test
