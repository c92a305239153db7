// The property query over the accounts the unit's start-up serves to
// configuration: domain settings and alias lists, mailbox folders checked
// part by part, the failed-login block read without being changed, and group
// membership and member files from the group unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "accounts/tests/LoginTestSupport.h"
#include "config/APIProperties.h"
#include "config/AccountProperty.h"

namespace gs {
namespace {

using test::Get;
using test::Put;
using test::TLoginTestClock;

class ConfigAccountsTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org"});
    PutDomainConfig("example.org", TDomainConfig());
    peter = User("peter;pete", "secret", "example.org");
    peter.Set(TUserSetting::TrueDomainIndex, 1);
  }
  // A text as it is, a byte as "b" and its value, a number in decimal; the
  // code when negative.
  std::string Query(const std::string& name) {
    const TAPIPropertyRow* row = FindAPIPropertyRow(name);
    if (!row) return "no property " + name;
    char buffer[1024];
    int32_t length = sizeof buffer;
    const int32_t code = GetAccountProperty(peter, TUserSetting::kSize, row->Command, buffer, length, nullptr, nullptr);
    if (code < 0) return "result " + std::to_string(code);
    if (row->PropType == ctString) return std::string(buffer, static_cast<size_t>(code));
    if (code == 1) return "b" + std::to_string(static_cast<uint8_t>(buffer[0]));
    int64_t value = 0;
    std::memcpy(&value, buffer, std::min<size_t>(static_cast<size_t>(code), sizeof value));
    return std::to_string(value);
  }
  std::string MailFolder(const std::string& relative) const { return mail.Path() + "/" + relative; }
  // login.dat of peter's folder with the count and the time of the last
  // failure.
  void PutLoginRecord(int32_t count, TDateTime lastFailure) {
    TLoginRecord record;
    record.Set(TLoginRecord::Count, count);
    record.Set(TLoginRecord::LastFailure, lastFailure);
    std::filesystem::create_directories(MailFolder("example.org/peter"));
    Put(LoginFile(), std::string(record.Bytes()));
  }
  std::string LoginFile() const { return MailFolder("example.org/peter/") + kLoginPolicyFile; }

  TUserSetting peter;
};

TEST_F(ConfigAccountsTest, DomainAndAliasValuesComeFromTheAccounts) {
  EXPECT_EQ(Query("u_aliaslist"), "peter@example.org;pete@example.org");
  EXPECT_EQ(Query("u_accountdisabled"), "0");
  TDomainConfig disabled;
  disabled.Set(TDomainConfig::DisableAllUsers, true);
  PutDomainConfig("example.org", disabled);
  EXPECT_EQ(Query("u_accountdisabled"), "4");
}

TEST_F(ConfigAccountsTest, MailboxFoldersAreCheckedPartByPart) {
  std::filesystem::create_directories(MailFolder("example.org/peter"));
  std::filesystem::create_directories(MailFolder("other"));
  Put(MailFolder("example.org/peter/ftp.dat"), "peter's");
  Put(MailFolder("other/ftp.dat"), "someone else's");
  const struct {
    const char* Stored;
    std::string Folder;
    const char* FTPSettings;
  } cases[] = {
      {"example.org/peter/", MailFolder("example.org/peter/"), "peter's"},
      // A joined path would reach other/ beside the account's folder.
      {"example.org/../other/", "-1", ""},
      {"example.org/peter/../../other/", "-1", ""},
      {"", "-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    peter.Set(UserFields::MailBoxPath, c.Stored);
    EXPECT_EQ(Query("u_fullmailboxpath"), c.Folder);
    EXPECT_EQ(Query("u_ftp_usersettings"), c.FTPSettings);
  }
}

TEST_F(ConfigAccountsTest, BlockedIsReadWithoutTouchingTheCount) {
  ChangeLogin([](TLoginSettings& s) {
    s.LoginPolicyAttempts = 3;
    s.LoginPolicyBlockMinutes = 30;
  });
  const TDateTime now = TLoginTestClock::Now();
  const struct {
    int32_t Count;
    double MinutesAgo;
    const char* Blocked;
  } cases[] = {
      {3, 1, "b1"},
      {5, 29, "b1"},
      // Below the limit, and a block that is over: the login policy would
      // clear these counts, the property leaves them.
      {2, 1, "b0"},
      {3, 31, "b0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Count);
    PutLoginRecord(c.Count, now - c.MinutesAgo / 1440.0);
    const std::string before = Get(LoginFile());
    EXPECT_EQ(Query("u_blocked"), c.Blocked);
    EXPECT_EQ(Get(LoginFile()), before);
  }
  std::filesystem::remove(LoginFile());
  EXPECT_EQ(Query("u_blocked"), "b0");
  EXPECT_FALSE(std::filesystem::exists(LoginFile()));
}

TEST_F(ConfigAccountsTest, GroupsAndMemberFilesComeFromTheGroups) {
  EXPECT_EQ(Query("u_groups"), "");
  EXPECT_EQ(Query("u_groupslist"), "");
  TUserSetting team;
  team.Set(TUserSetting::Attribute, aaGroup);
  team.Set(TUserSetting::Alias, "team;crew");
  team.Set(ListFields::MailingListFile, "team.txt");
  ASSERT_GE(WriteAccountRecord("example.org", team, -1), 0);
  TUserSetting news = team;
  news.Set(TUserSetting::Attribute, aaMailingList);
  news.Set(TUserSetting::Alias, "news");
  news.Set(ListFields::MailingListFile, "news.txt");
  ASSERT_GE(WriteAccountRecord("example.org", news, -1), 0);
  PutConfig("team.txt", "Peter <peter@example.org>;lead\r\n");
  PutConfig("news.txt", "peter@example.org\r\n");

  // Groups only, not the mailing list that holds peter as well.
  EXPECT_EQ(Query("u_groups"), "team@example.org;lead");
  EXPECT_EQ(Query("u_groupslist"), "team@example.org;crew@example.org;");
  peter = team;
  EXPECT_EQ(Query("g_listfile_contents"), "Peter <peter@example.org>;lead\r\n");
  peter.Set(TUserSetting::Attribute, aaUser);
  EXPECT_EQ(Query("g_listfile_contents"), "");
}

}  // namespace
}  // namespace gs
