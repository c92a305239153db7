// The access-time cache with the accounts in the database, on SQLite and a
// real MariaDB server: rows written in one batch, reads merged from the row,
// and the switches between file and database storage carrying the times
// over (an account's first row completed from its old useraccess.dat, which
// then goes; lines pending at the switch written through the new storage).
#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserAccess.h"
#include "db/DBMainUnitUsers.h"
#include "platform/DateTimeCore.h"
#include "testsupport/AccountsDBFixture.h"

namespace gs {
namespace {

TDateTime Clock() { return 46000.25; }

class UserAccessDatabaseTest : public AccountsDBTest {
protected:
  void SetUp() override {
    // No access recorded by an earlier test lands in this database.
    TUserAccess::Finalize();
    AccountsDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MailServer().Set(TMailServer::MailPath, tmp / "mail/");
    MailServer().Set(TMailServer::PathStyle, 1);
    PublishMailServerSettings();
    ClearDomainList();
    ASSERT_TRUE(AddDomain("example.org", 1));
    CreateAccountsSchema();
    Exec("INSERT INTO Domains (D_ID, D_Domain, D_IP, D_Set) VALUES (1, 'example.org', '', '1')");
    for (const char* name : {"ann", "bob"}) {
      TUserSetting a;
      a.Set(TUserSetting::Attribute, aaUser);
      a.Set(TUserSetting::Alias, name);
      a.Set(UserFields::MailBox, name);
      a.Set(UserFields::MailBoxPath, std::string("example.org/") + name + "/");
      int32_t id = -1;
      ASSERT_TRUE(DBSaveUser("example.org", a, id)) << name;
    }
    ASSERT_TRUE(GetAccountSetting("ann@example.org", ann));
    ASSERT_TRUE(GetAccountSetting("bob@example.org", bob));
    SetLoginClock(Clock, nullptr);
  }
  void TearDown() override {
    access.reset();
    SetLoginClock(nullptr, nullptr);
    ClearDomainList();
    AccountsDBTest::TearDown();
  }
  std::string Row(const TUserSetting& account) {
    return Scalar("SELECT UA_LastIP FROM UserAccess WHERE UA_U_ID = " + std::to_string(UserSettingID(account)));
  }
  TUserAccessFileData Stored(const TUserSetting& account) {
    TUserAccessFileData data;
    EXPECT_TRUE(TUserAccess::TDBStorage::LoadUserAccessData(account, data));
    return data;
  }
  std::string AccessFile(const TUserSetting& account) {
    return FullMailboxPath(account.Get(UserFields::MailBoxPath)) + kUserAccessFile;
  }

  TUserSetting ann, bob;
  std::unique_ptr<TUserAccess> access;
};

TEST_P(UserAccessDatabaseTest, RowsInsertedThenUpdatedAndReadBack) {
  access = std::make_unique<TUserAccess>(std::make_unique<TUserAccess::TDBStorage>());
  access->UpdateLastLogin(ann, "192.0.2.1");
  access->UpdateLastReceived(bob);
  access->Flush();
  EXPECT_EQ(Row(ann), "192.0.2.1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM UserAccess"), "2");
  access->UpdateLastSent(ann);
  access->Flush();
  const TUserAccessFileData data = Stored(ann);
  EXPECT_NEAR(data.Get(TUserAccessFileData::LastSent), Clock(), 1.0 / 86400);
  EXPECT_NEAR(data.Get(TUserAccessFileData::LastLogin), Clock(), 1.0 / 86400);
  EXPECT_EQ(data.Get(TUserAccessFileData::LastIP), "192.0.2.1");
  TUserAccess::TUserAccessInfo info;
  ASSERT_TRUE(access->GetUserInfo(bob, info));
  EXPECT_NEAR(info.LastReceived, Clock(), 1.0 / 86400);
  // Never: the schema's default date, long before any access.
  EXPECT_LT(info.LastLogin, Clock() - 365);
  // A quote in an address is a value, not SQL.
  access->UpdateLastIMAPPOPLogin(bob, "x'); DROP TABLE Users; --");
  access->Flush();
  EXPECT_TRUE(access->WasIMAPPOPLogin(bob, 1.0 / 24, "x'); DROP TABLE Users; --"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), "2");
}

TEST_P(UserAccessDatabaseTest, SwitchingToTheDatabaseCarriesTheFileOver) {
  access = std::make_unique<TUserAccess>(std::make_unique<TUserAccess::TFileSystemStorage>());
  access->UpdateLastIMAPPOPLogin(ann, "198.51.100.7");
  access->UpdateLastReceived(ann);
  access->Flush();
  ASSERT_TRUE(std::filesystem::exists(AccessFile(ann))) << AccessFile(ann);
  // Pending at the switch: written through the database.
  access->UpdateLastLogin(bob, "192.0.2.8");
  access->ReplaceStorageWith(std::make_unique<TUserAccess::TDBStorage>());
  EXPECT_EQ(Row(bob), "192.0.2.8");
  // Ann's first change after the switch: the row holds the file's values too.
  access->UpdateLastSent(ann);
  access->Flush();
  const TUserAccessFileData data = Stored(ann);
  EXPECT_NE(data.Get(TUserAccessFileData::LastSent), 0);
  EXPECT_NE(data.Get(TUserAccessFileData::LastReceived), 0);
  EXPECT_NE(data.Get(TUserAccessFileData::LastPOPIMAPLogin), 0);
  EXPECT_EQ(data.Get(TUserAccessFileData::LastPOPIMAPIP), "198.51.100.7");
  EXPECT_EQ(data.Get(TUserAccessFileData::LastIP), "198.51.100.7");
  EXPECT_FALSE(std::filesystem::exists(AccessFile(ann)));

  // And back: pending lines made for the database go to the files.
  access->UpdateLastLogin(ann, "192.0.2.99");
  access->ReplaceStorageWith(std::make_unique<TUserAccess::TFileSystemStorage>());
  TUserAccessFileData file;
  ASSERT_TRUE(TUserAccess::TFileSystemStorage::LoadUserAccessData(ann, file));
  EXPECT_EQ(file.Get(TUserAccessFileData::LastIP), "192.0.2.99");
}

INSTANTIATE_TEST_SUITE_P(Kinds, UserAccessDatabaseTest, ::testing::Values(kSQLite, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
