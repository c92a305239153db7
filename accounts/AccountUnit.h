// Unit AccountUnit: the stored form of account passwords and the small
// password rules that go with it (the displayed password, generated
// passwords).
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
// A new cipher key takes effect at the next conversion.
void SetPasswordSettings(const TPasswordSettings& settings);

// Encode: with EncryptPasswords on, the plain password becomes its stored
// form (an encoded value is encoded again); off, nothing changes. Decode: a
// stored form becomes the plain password; other values stay. Both cut at 127
// characters; a failure leaves the value as it was.
void CryptAccountPassword(std::string& password, bool encode);
// The "u_password" property: empty for other kinds than users, "*" when
// passwords are hidden or the account is an administrator whose password is
// not shown, else the password.
std::string DisplayedAccountPassword(const TUserSetting& account);
// A random password that meets the policy counts of the settings.
std::string GenerateAccountPassword();

void InitializeAccountUnit();
void FinalizeAccountUnit();

}  // namespace gs
