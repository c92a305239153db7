#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/tests/DomainTestSupport.h"
#include "db/AccountRecords.h"
#include "db/AccountsDBHooks.h"
#include "db/StructureUnit.h"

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
  EXPECT_TRUE(CryptAccountPassword(p, true));
  EXPECT_EQ(p, "secret");
  EXPECT_TRUE(CryptAccountPassword(p, false));
  EXPECT_EQ(p, "secret");
}

TEST_F(PasswordTest, RoundTripUpTo93BytesAndLongerOnesAreRefused) {
  Encrypt(true);
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 50u, 92u, 93u}) {
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>(' ' + (i * 7) % 95);
    std::string p = plain;
    ASSERT_TRUE(CryptAccountPassword(p, true)) << n;
    ASSERT_EQ(p.rfind(kStoredPasswordPrefix, 0), 0u) << n;
    // The cipher keeps the length: 3 + 4 * ceil(n / 3) characters.
    EXPECT_EQ(p.size(), 3 + 4 * ((n + 2) / 3)) << n;
    ASSERT_TRUE(CryptAccountPassword(p, false)) << n;
    EXPECT_EQ(p, plain) << n;
  }
  // The stored form could not hold it whole: refused, never cut.
  for (bool on : {true, false}) {
    Encrypt(on);
    for (const std::string& longer : {std::string(94, 'x'), "~#" + std::string(92, 'x')}) {
      std::string p = longer;
      const bool plainStays = !on && longer[0] == 'x';
      EXPECT_EQ(CryptAccountPassword(p, true), plainStays) << on << " " << longer.size();
      EXPECT_EQ(p, longer);
    }
  }
}

TEST_F(PasswordTest, EqualPasswordsGiveEqualFormsAndAnyThirdCharacterDecodes) {
  Encrypt(true);
  std::string a = "same password", b = "same password";
  ASSERT_TRUE(CryptAccountPassword(a, true));
  ASSERT_TRUE(CryptAccountPassword(b, true));
  EXPECT_EQ(a, b);
  std::string other = a;
  other[2] = '2';
  ASSERT_TRUE(CryptAccountPassword(other, false));
  EXPECT_EQ(other, "same password");
  // The empty password's stored form is the prefix alone.
  std::string empty;
  ASSERT_TRUE(CryptAccountPassword(empty, true));
  EXPECT_EQ(empty, kStoredPasswordPrefix);
  ASSERT_TRUE(CryptAccountPassword(empty, false));
  EXPECT_EQ(empty, "");
}

TEST_F(PasswordTest, PlainPasswordsWithTheMarkerAreNotMisread) {
  // Stored by this writer: enciphered even with encryption off, so reading
  // gives them back.
  for (bool on : {false, true}) {
    Encrypt(on);
    for (const char* plain : {"~#1AAAA", "~#secret", "~#1"}) {
      std::string p = plain;
      ASSERT_TRUE(CryptAccountPassword(p, true));
      EXPECT_NE(p, plain);
      ASSERT_TRUE(CryptAccountPassword(p, false));
      EXPECT_EQ(p, plain) << on;
    }
  }
  // A value the encoder cannot have written (another third character, a
  // rest that is no Base64 it writes) was stored plain and reads as such.
  for (const char* stored : {"~#hello!", "~#2pass word", "~#xAB=="}) {
    std::string p = stored;
    ASSERT_TRUE(CryptAccountPassword(p, false));
    EXPECT_EQ(p, stored);
  }
  // The encoder's own prefix with a rest that does not decode (cut, or a
  // character outside the alphabet) is a damaged stored form: an error on
  // the file road and on the database road, never the text as a password.
  std::string whole = "a password";
  Encrypt(true);
  ASSERT_TRUE(CryptAccountPassword(whole, true));
  for (const std::string& stored : {whole.substr(0, whole.size() - 1), whole.substr(0, 7) + "!" + whole.substr(8),
                                    std::string("~#1pass word"), std::string("~#1abc"), std::string("~#1AB==")}) {
    SCOPED_TRACE(stored);
    std::string p = stored;
    EXPECT_FALSE(CryptAccountPassword(p, false));
    EXPECT_EQ(p, stored);
    p = stored;
    EXPECT_FALSE(AccountsDBHooks().CryptAccountPassword(p, false));
    // The record as users.cfg holds it: scrambled, the form as it is.
    TUserSetting user;
    user.Set(TUserSetting::Attribute, aaUser);
    user.Set(UserFields::Password, stored);
    std::string image(user.Bytes());
    XorScrambleBuffer(image.data(), image.size(), 0);
    TUserSetting read;
    EXPECT_FALSE(AccountFromFileImage(image, read));
  }
  // Values of two characters or fewer are never stored forms.
  std::string shortOne = "~#";
  ASSERT_TRUE(CryptAccountPassword(shortOne, false));
  EXPECT_EQ(shortOne, "~#");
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
  ASSERT_TRUE(CryptAccountPassword(under2, true));
  EXPECT_NE(under1, under2);
  ASSERT_TRUE(CryptAccountPassword(under2, false));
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

TEST_F(PasswordTest, SingleSignOnPassword) {
  test::TDomainCallsRecorder calls;
  IDomainCalls* previous = SetDomainCalls(&calls);
  TPasswordSettings s = PasswordSettings();
  s.PasswordPrefix = "sso:";
  SetPasswordSettings(s);
  TUserSetting user;
  user.Set(TUserSetting::Alias, "peter;pete");
  user.Set(UserFields::Password, "pw");
  // Checked here: the stored password as it is.
  EXPECT_EQ(SingleSignOnPassword(user, "example.org"), "pw");
  for (TAuthMode mode : {amAD, amDLL}) {
    user.Set(UserFields::AuthMode, mode);
    user.Set(UserFields::Password, "pw");
    EXPECT_EQ(SingleSignOnPassword(user, "example.org"), "sso:pw");
    // Without a password one is made and saved under the first alias.
    user.Set(UserFields::Password, "");
    const std::string handed = SingleSignOnPassword(user, "example.org");
    ASSERT_EQ(calls.SavedAccounts.size(), 1u);
    EXPECT_EQ(calls.SavedAccounts[0].Where, "peter@example.org");
    EXPECT_EQ(calls.SavedAccounts[0].Author, kSingleSignOnAuthor);
    const std::string saved = calls.SavedAccounts[0].Account.Get(UserFields::Password);
    EXPECT_EQ(saved.size(), 8u);
    EXPECT_EQ(handed, "sso:" + saved);
    EXPECT_EQ(user.Get(UserFields::Password), "");
    // A password that was not saved would not log in.
    calls.SaveSucceeds = false;
    EXPECT_EQ(SingleSignOnPassword(user, "example.org"), "");
    calls.SaveSucceeds = true;
    calls.SavedAccounts.clear();
  }
  SetDomainCalls(previous);
}

}  // namespace
}  // namespace gs
