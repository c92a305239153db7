// Lookup and authentication with the accounts in the database, on SQLite and
// on real PostgreSQL, MariaDB and Firebird servers: the alias lookup, logins
// by mailbox name and by address, stored passwords enciphered.
#include <gtest/gtest.h>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserAccess.h"
#include "db/DBMainUnitUsers.h"
#include "testsupport/AccountsDBFixture.h"

namespace gs {
namespace {

class AuthenticationDatabaseTest : public AccountsDBTest {
protected:
  void SetUp() override {
    AccountsDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    savedPasswords = PasswordSettings();
    ClearDomainList();
    ASSERT_TRUE(AddDomain("example.org", 1));
    ASSERT_TRUE(AddDomain("other.org", 1));
    CreateAccountsSchema();
    // The first login reads the domain list from the table.
    Exec("INSERT INTO Domains (D_ID, D_Domain, D_IP, D_Set) VALUES (1, 'example.org', '', '1')");
    Exec("INSERT INTO Domains (D_ID, D_Domain, D_IP, D_Set) VALUES (2, 'other.org', '', '1')");
    // Stored enciphered: the login reads the stored form and deciphers it.
    TPasswordSettings s = savedPasswords;
    s.EncryptPasswords = true;
    SetPasswordSettings(s);
    Save("example.org", "Peter;pete", "peter", "pw-peter");
    Save("other.org", "otto", "otto", "pw-otto");
  }
  void TearDown() override {
    // Logins recorded their access times: stored here, in this database.
    TUserAccess::Finalize();
    ClearDomainList();
    SetPasswordSettings(savedPasswords);
    AccountsDBTest::TearDown();
  }
  void Save(const std::string& domain, const std::string& aliases, const std::string& mailbox,
            const std::string& password) {
    TUserSetting a;
    a.Set(TUserSetting::Attribute, aaUser);
    a.Set(TUserSetting::Alias, aliases);
    a.Set(UserFields::MailBox, mailbox);
    a.Set(UserFields::Password, password);
    int32_t id = -1;
    ASSERT_TRUE(DBSaveUser(domain, a, id)) << aliases;
  }
  std::string Login(const std::string& login, const std::string& password, bool fullAddress = false) {
    TUserSetting a;
    std::string domain;
    if (!AuthenticateUser(gmPASS, login, password, "", a, domain, "", true, fullAddress, true, nullptr, stPOP3, "",
                          nullptr))
      return "-";
    EXPECT_EQ(a.Get(UserFields::Password), password);
    return a.Get(UserFields::MailBox) + "@" + domain;
  }

  TPasswordSettings savedPasswords;
};

TEST_P(AuthenticationDatabaseTest, LookupAndLoginsReadTheRows) {
  TUserSetting a;
  std::string domain;
  ASSERT_TRUE(GetAccountSetting("PETE@example.org", a, true, &domain, false, true));
  EXPECT_EQ(a.Get(UserFields::Password), "pw-peter");
  EXPECT_EQ(a.Get(TUserSetting::TrueDomainIndex), 1);
  EXPECT_EQ(domain, "example.org");
  EXPECT_FALSE(GetAccountSetting("otto@example.org", a, true, &domain, false, true));

  EXPECT_EQ(Login("peter", "pw-peter"), "peter@example.org");
  EXPECT_EQ(Login("otto", "pw-otto"), "otto@other.org");
  EXPECT_EQ(Login("peter", "pw-otto"), "-");
  EXPECT_EQ(Login("pete@example.org", "pw-peter", true), "peter@example.org");
  EXPECT_EQ(Login("pete@other.org", "pw-peter", true), "-");
  // No text of a login reaches a statement: a quote is just a character.
  EXPECT_EQ(Login("peter' OR '1'='1", "pw-peter"), "-");
}

INSTANTIATE_TEST_SUITE_P(Kinds, AuthenticationDatabaseTest,
                         ::testing::Values(kSQLite, kPostgreSQL, kMariaDB, kFirebird),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
