// The accounts subsystem behind the accounts database rows: stored password
// forms in Users (the domain list loaded from Domains: DomainDatabaseTest).
#include <gtest/gtest.h>

#include "accounts/AccountUnit.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitUsers.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

// Saves a user with password encryption on, then checks the row from two sides: raw SQL must show
// the prefixed form, while the row reader must give back the plain password. Each test creates its
// own SQLite accounts database, and the statements share one query object.
class AccountsDatabaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Taken before the first ASSERT, because TearDown runs even when SetUp fails and would
    // otherwise install default settings.
    saved = PasswordSettings();
    const std::string text = kSQLite.ConnectionText(tmp, "accounts");
    ASSERT_TRUE(CreateSchemaDatabase(text, kCopyAccounts));
    conn = test::OpenConnection(text);
    query = test::NewQuery(*conn);
    SetAliasesRecheck(true);
  }
  void TearDown() override { SetPasswordSettings(saved); }
  std::string Scalar(const std::string& sql) {
    test::RunSQL(*query, sql, true);
    const std::string v = query->FieldUTF8ByIndex(0);
    query->Close();
    return v;
  }

  TPasswordSettings saved;
  // Destruction runs in reverse order: query, then its connection, then the directory.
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
  // No WHERE is needed, as the save above made the only user.
  std::string stored = Scalar("SELECT U_Password FROM Users");
  EXPECT_EQ(stored.rfind(kStoredPasswordPrefix, 0), 0u);
  // Decodes in place, so stored becomes the plain text.
  ASSERT_TRUE(CryptAccountPassword(stored, false));
  EXPECT_EQ(stored, "Secret1");
  test::RunSQL(*query, "SELECT * FROM Users", true);
  TUserSetting read;
  std::string domain;
  ASSERT_TRUE(DBReadUserRow(query.get(), read, domain, id, false));
  query->Close();
  EXPECT_EQ(read.Get(UserFields::Password), "Secret1");
  EXPECT_EQ(read.Get(TUserSetting::Alias), "john");
}

}  // namespace
}  // namespace gs
