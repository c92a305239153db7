// Accounts as a loaded library serves them from its settings files: the
// postmaster names of a domain reach its administrator (served by the SMTP
// engine), and passwords are stored enciphered when the settings say so.
#include <gtest/gtest.h>

#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "db/AccountRecords.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "testsupport/FileTestHelpers.h"

namespace gs {
namespace {

using M = TMailServer;

class LibraryAccountsTest : public test::LibraryTest {
protected:
  // example.org with its administrator admin@ and the postmaster names of
  // its record; the settings record as the change makes it.
  template <typename Change>
  void StartWith(Change change) {
    WriteSettings(Settings(change));
    WriteDomains({"example.org"});
    Restart();
    TDomainConfig domain;
    domain.Set(TDomainConfig::AdminEmail, "admin@example.org");
    domain.Set(TDomainConfig::PostMaster, "postmaster;abuse");
    ASSERT_TRUE(SaveDomainConfig(domain, 0, false, "test"));
    Save("admin", "Adm1n-pass");
    Save("anna", "Anna-pass");
  }
  static void Save(const std::string& alias, const std::string& password) {
    TUserSetting account;
    account.Set(TUserSetting::Attribute, aaUser);
    account.Set(TUserSetting::Alias, alias);
    account.Set(UserFields::Password, password);
    int32_t number = -1;
    ASSERT_TRUE(SaveAccount("example.org", account, number, "test")) << alias;
  }
  // The password field of the first record of users.cfg as it is stored.
  std::string StoredPassword() {
    std::string image = test::Get(Config("example.org/users.cfg")).substr(0, TUserSetting::kSize);
    XorScrambleBuffer(image.data(), static_cast<int64_t>(image.size()), 0);
    TUserSetting record;
    EXPECT_TRUE(record.Assign(image));
    return record.Get(UserFields::Password);
  }
};

TEST_F(LibraryAccountsTest, PostmasterNamesReachTheDomainAdministrator) {
  StartWith([](M&) {});
  for (const char* address : {"postmaster@example.org", "abuse@EXAMPLE.org"}) {
    TUserSetting account;
    ASSERT_TRUE(GetAccountSetting(address, account)) << address;
    EXPECT_EQ(account.Get(TUserSetting::Alias), "admin") << address;
  }
  TUserSetting account;
  EXPECT_FALSE(GetAccountSetting("hostmaster@example.org", account));
}

TEST_F(LibraryAccountsTest, EncryptPasswordsInTheSettingsFileEnciphersStoredPasswords) {
  StartWith([](M& m) { m.Set(M::EncryptPasswords, true); });
  const std::string stored = StoredPassword();
  EXPECT_EQ(stored.rfind("~#1", 0), 0u) << stored;
  EXPECT_EQ(stored.find("Adm1n-pass"), std::string::npos);
  TUserSetting admin;
  ASSERT_TRUE(GetAccountSetting("admin@example.org", admin));
  EXPECT_EQ(admin.Get(UserFields::Password), "Adm1n-pass");
}

TEST_F(LibraryAccountsTest, WithoutTheSwitchPasswordsStayAsGiven) {
  StartWith([](M&) {});
  EXPECT_EQ(StoredPassword(), "Adm1n-pass");
}

}  // namespace
}  // namespace gs
