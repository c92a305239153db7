// Part of unit AccountUnit: the stored form of account passwords and the
// small password rules that go with it (the displayed password, generated
// passwords, the single-sign-on password), and the unit's start-up. Defined
// in AccountUnit.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

// Stored form: this prefix, then Base64 of the Blowfish-enciphered password.
inline constexpr const char* kStoredPasswordPrefix = "~#1";
// A value beginning with this (and longer than it) is taken as stored form.
inline constexpr const char* kStoredPasswordMarker = "~#";
inline constexpr size_t kAccountPasswordMax = 127;
// The longest plain password the stored form holds whole: 3 + 4 * 31 = 127.
inline constexpr size_t kStoredPasswordPlainMax = 93;
// Key text of the stored password cipher; values stored under one key read
// back only under it.
inline constexpr const char* kDefaultPasswordCipherKey =
    "Mailbox-Password-Store/7Q2w9Ke4Lr1Tz8Vn3Xb6Ys5Uc0Ha-Pd!Gm.x";
inline constexpr const char* kPasswordLowerLetters = "abcdefghijklmnopqrstuvwxyz";
inline constexpr const char* kPasswordDigits = "0123456789";
inline constexpr const char* kPasswordOthers = "~!@#$%&*-_:?.";
inline constexpr const char* kPasswordLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr const char* kHiddenPassword = "*";
inline constexpr size_t kGeneratedPasswordMax = 63;

// The server settings the password rules read.
struct TPasswordSettings {
  bool EncryptPasswords = false;
  bool HidePasswords = false;
  bool ShowAdminPasswords = false;
  uint8_t PasswordMinLength = 0;
  uint8_t PasswordDigits = 0;
  uint8_t PasswordNonAlphaNum = 0;
  uint8_t PasswordAlpha = 0;
  uint8_t PasswordUpperAlpha = 0;
  std::string PasswordPrefix;
  std::string PasswordCipherKey = kDefaultPasswordCipherKey;
};

TPasswordSettings PasswordSettings();
// Only the prefix (a login reads nothing else, and no copy of the cipher key).
std::string PasswordPrefix();
// A new cipher key takes effect at the next conversion.
void SetPasswordSettings(const TPasswordSettings& settings);

// Encode: with EncryptPasswords on, the plain password becomes its stored
// form (an encoded value is encoded again); off, nothing changes, except that
// a plain password beginning with the marker is always enciphered, so that no
// reader takes it for a stored form. A password longer than
// kStoredPasswordPlainMax cannot be stored whole: False, nothing changed.
// Decode: a stored form becomes the plain password; other values stay, and
// so does a value that begins with the marker but whose rest is no Base64
// that the encoder writes (a plain password of an older writer), unless it
// begins with the encoder's own prefix kStoredPasswordPrefix: that is a cut
// or damaged stored form. False when a stored form cannot be deciphered:
// the value is then left as it was and must not be used as the password.
[[nodiscard]] bool CryptAccountPassword(std::string& password, bool encode);
// The "u_password" property: empty for other kinds than users, "*" when
// passwords are hidden or the account is an administrator whose password is
// not shown, else the password.
std::string DisplayedAccountPassword(const TUserSetting& account);
// A random password that meets the policy counts of the settings, drawn
// from the kernel's generator.
std::string GenerateAccountPassword();
inline constexpr const char* kSingleSignOnAuthor = "System/SSOAuth";
// The password single-sign-on provisioning hands out for an account of the
// domain. Accounts checked by the directory or an outside library (amAD,
// amDLL) get PasswordPrefix and their password; one without a password first
// gets a generated one, saved with the account under its first alias
// (IDomainCalls::SaveAccountByAddress, author kSingleSignOnAuthor). ""
// when that save fails, since the password would not log in. Other modes:
// the stored password.
std::string SingleSignOnPassword(const TUserSetting& account, const std::string& domain);

// Makes the unit's state and fills the accounts rows' hooks; the file road's
// filter function starts as EvaluateAccountFilter, and configuration's
// property query gets the accounts (InstallConfigAccounts).
void InitializeAccountUnit();
void FinalizeAccountUnit();

}  // namespace gs
