// The accounts subsystem behind the accounts database rows: stored password
// forms in Users and the domain list loaded from Domains.
#include <gtest/gtest.h>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "db/DBMainUnitDomains.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitUsers.h"
#include "db/tests/DBTestSupport.h"

namespace gs {
namespace {

class AccountsDatabaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved = PasswordSettings();
    const std::string text = kSQLite.ConnectionText(tmp, "accounts");
    ASSERT_TRUE(CreateSchemaDatabase(text, kCopyAccounts));
    conn = test::OpenConnection(text);
    query = test::NewQuery(*conn);
    // Rows come back in insertion order from a table without a key.
    test::RunSQL(*query, "DROP TABLE Domains");
    test::RunSQL(*query, "CREATE TABLE Domains (D_ID INTEGER NOT NULL, D_Domain VARCHAR(95), D_IP VARCHAR(46))");
    SetAliasesRecheck(true);
  }
  void TearDown() override {
    SetPasswordSettings(saved);
    ClearDomainList();
  }
  std::string Scalar(const std::string& sql) {
    test::RunSQL(*query, sql, true);
    const std::string v = query->FieldUTF8ByIndex(0);
    query->Close();
    return v;
  }

  TPasswordSettings saved;
  test::TempDir tmp;
  std::unique_ptr<TDBConnection> conn;
  std::unique_ptr<TDBQuery> query;
};

TEST_F(AccountsDatabaseTest, UserRowsHoldTheStoredPasswordForm) {
  TPasswordSettings s = saved;
  s.EncryptPasswords = true;
  SetPasswordSettings(s);
  TUserSetting user;
  user.Set(TUserSetting::Alias, "john");
  user.Set(UserFields::MailBox, "john");
  user.Set(UserFields::Password, "Secret1");
  int32_t id = -1;
  ASSERT_TRUE(DBSaveUserOn(*query, "example.org", user, id));
  std::string stored = Scalar("SELECT U_Password FROM Users");
  EXPECT_EQ(stored.rfind(kStoredPasswordPrefix, 0), 0u);
  CryptAccountPassword(stored, false);
  EXPECT_EQ(stored, "Secret1");
  test::RunSQL(*query, "SELECT * FROM Users", true);
  TUserSetting read;
  std::string domain;
  ASSERT_TRUE(DBReadUserRow(query.get(), read, domain, id, false));
  query->Close();
  EXPECT_EQ(read.Get(UserFields::Password), "Secret1");
  EXPECT_EQ(read.Get(TUserSetting::Alias), "john");
}

TEST_F(AccountsDatabaseTest, DomainListLoadFillsTheProcessList) {
  test::RunSQL(*query, "INSERT INTO Domains VALUES (4, 'Other.org', '192.0.2.1')");
  test::RunSQL(*query, "INSERT INTO Domains VALUES (2, 'third.org', '')");
  test::RunSQL(*query, "INSERT INTO Domains VALUES (1, 'primary.org', '')");
  // Rows in insertion order: the D_ID 1 row comes third.
  std::vector<TDomainEntry> list;
  ASSERT_TRUE(DBLoadDomainListOn(*query, &list, 3));
  ASSERT_EQ(GetDomainCount(), 3);
  EXPECT_EQ(DomainByIndex(0), "primary.org");
  EXPECT_EQ(DomainByIndex(2), "other.org");
  EXPECT_EQ(GetDomainIndex("OTHER.org"), 2);
  EXPECT_EQ(GetDomainIndex("missing.org"), -1);
  // The flags stay with the positions: the first row had the address.
  EXPECT_TRUE(DomainHasIP(0));
  EXPECT_FALSE(DomainHasIP(2));
  EXPECT_EQ(DomainByIndex(3), "");
}

}  // namespace
}  // namespace gs
