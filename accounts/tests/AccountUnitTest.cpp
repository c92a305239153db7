#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "accounts/AccountUnit.h"
#include "db/AccountRecords.h"
#include "db/AccountsDBHooks.h"

namespace gs {
namespace {

// Restores the settings after each test.
class PasswordTest : public ::testing::Test {
protected:
  void SetUp() override { saved = PasswordSettings(); }
  void TearDown() override { SetPasswordSettings(saved); }
  void Encrypt(bool on) {
    TPasswordSettings s = PasswordSettings();
    s.EncryptPasswords = on;
    SetPasswordSettings(s);
  }
  TPasswordSettings saved;
};

TEST_F(PasswordTest, EncodeOffKeepsPlainAndDecodeKeepsPlain) {
  Encrypt(false);
  std::string p = "secret";
  CryptAccountPassword(p, true);
  EXPECT_EQ(p, "secret");
  CryptAccountPassword(p, false);
  EXPECT_EQ(p, "secret");
}

TEST_F(PasswordTest, RoundTripUpTo93BytesAndLongerOnesAreCut) {
  Encrypt(true);
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 50u, 92u, 93u}) {
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>(' ' + (i * 7) % 95);
    std::string p = plain;
    CryptAccountPassword(p, true);
    ASSERT_EQ(p.rfind(kStoredPasswordPrefix, 0), 0u) << n;
    // The cipher keeps the length: 3 + 4 * ceil(n / 3) characters.
    EXPECT_EQ(p.size(), 3 + 4 * ((n + 2) / 3)) << n;
    CryptAccountPassword(p, false);
    EXPECT_EQ(p, plain) << n;
  }
  std::string longer(100, 'x');
  CryptAccountPassword(longer, true);
  EXPECT_EQ(longer.size(), kAccountPasswordMax);
  CryptAccountPassword(longer, false);
  EXPECT_NE(longer, std::string(100, 'x'));
}

TEST_F(PasswordTest, EqualPasswordsGiveEqualFormsAndAnyThirdCharacterDecodes) {
  Encrypt(true);
  std::string a = "same password", b = "same password";
  CryptAccountPassword(a, true);
  CryptAccountPassword(b, true);
  EXPECT_EQ(a, b);
  std::string other = a;
  other[2] = '2';
  CryptAccountPassword(other, false);
  EXPECT_EQ(other, "same password");
  // The empty password's stored form is the prefix alone.
  std::string empty;
  CryptAccountPassword(empty, true);
  EXPECT_EQ(empty, kStoredPasswordPrefix);
  CryptAccountPassword(empty, false);
  EXPECT_EQ(empty, "");
}

TEST_F(PasswordTest, KeyIsASettingAndTheRowHookUsesIt) {
  Encrypt(true);
  std::string under1 = "pw";
  AccountsDBHooks().CryptAccountPassword(under1, true);
  TPasswordSettings s = PasswordSettings();
  EXPECT_EQ(s.PasswordCipherKey, kDefaultPasswordCipherKey);
  EXPECT_EQ(std::string(kDefaultPasswordCipherKey).size(), 59u);
  s.PasswordCipherKey = "another key";
  SetPasswordSettings(s);
  std::string under2 = "pw";
  CryptAccountPassword(under2, true);
  EXPECT_NE(under1, under2);
  CryptAccountPassword(under2, false);
  EXPECT_EQ(under2, "pw");
}

TEST_F(PasswordTest, DisplayedPassword) {
  TUserSetting user;
  user.Set(UserFields::Password, "pw");
  TPasswordSettings s = PasswordSettings();
  s.HidePasswords = false;
  s.ShowAdminPasswords = false;
  SetPasswordSettings(s);
  EXPECT_EQ(DisplayedAccountPassword(user), "pw");
  user.Set(UserFields::DomainAdminType, 2);
  EXPECT_EQ(DisplayedAccountPassword(user), "pw");
  user.Set(UserFields::DomainAdminType, 1);
  EXPECT_EQ(DisplayedAccountPassword(user), "*");
  user.Set(UserFields::DomainAdminType, 0);
  user.Set(UserFields::Admin, true);
  EXPECT_EQ(DisplayedAccountPassword(user), "*");
  s.ShowAdminPasswords = true;
  SetPasswordSettings(s);
  EXPECT_EQ(DisplayedAccountPassword(user), "pw");
  s.HidePasswords = true;
  SetPasswordSettings(s);
  EXPECT_EQ(DisplayedAccountPassword(user), "*");
  user.Set(TUserSetting::Attribute, aaGroup);
  EXPECT_EQ(DisplayedAccountPassword(user), "");
}

TEST_F(PasswordTest, GeneratedPasswordsMeetThePolicy) {
  const auto count = [](const std::string& p, const char* set) {
    return std::count_if(p.begin(), p.end(), [set](char c) { return std::string(set).find(c) != std::string::npos; });
  };
  TPasswordSettings s = PasswordSettings();
  s.PasswordMinLength = s.PasswordDigits = s.PasswordNonAlphaNum = s.PasswordAlpha = s.PasswordUpperAlpha = 0;
  SetPasswordSettings(s);
  std::string p = GenerateAccountPassword();
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(count(p, kPasswordLowerLetters), 8);
  s.PasswordDigits = 40;
  s.PasswordNonAlphaNum = 30;
  SetPasswordSettings(s);
  p = GenerateAccountPassword();
  EXPECT_EQ(p.size(), 63u);
  EXPECT_EQ(count(p, kPasswordDigits), 40);
  EXPECT_EQ(count(p, kPasswordOthers), 23);
  s.PasswordDigits = 2;
  s.PasswordNonAlphaNum = 1;
  s.PasswordUpperAlpha = 3;
  s.PasswordAlpha = 5;
  s.PasswordMinLength = 12;
  SetPasswordSettings(s);
  p = GenerateAccountPassword();
  EXPECT_EQ(p.size(), 12u);
  EXPECT_EQ(count(p, kPasswordDigits), 2);
  EXPECT_EQ(count(p, kPasswordOthers), 1);
  EXPECT_GE(count(p, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 3);
}

}  // namespace
}  // namespace gs
