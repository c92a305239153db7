/*
 * Holds the unit's password and mailbox settings, turns account passwords into their stored form
 * and back, makes new passwords, and starts and stops the whole account unit. Everything shared
 * sits behind gState, which InitializeAccountUnit creates and FinalizeAccountUnit deletes; outside
 * that span the getters give defaults, the setters do nothing and passwords pass unchanged.
 * Settings are copied out under their own mutex, while the cipher is used under thread lock 0. The
 * database layer reaches the password conversion through a hook installed at start.
 */
#include "accounts/AccountUnit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "Components/Lib/Base64.h"
#include "accounts/AccountUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserAccess.h"
#include "accounts/UserGroupsUnit.h"
#include "crypto/Cipher.h"
#include "db/AccountRecords.h"
#include "db/AccountsDBHooks.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnit.h"

namespace gs {

namespace {

constexpr int kPasswordThreadLock = 0;
constexpr const char* kEncodeOwnerTag = "AccountUnit_3465";
constexpr const char* kDecodeOwnerTag = "AccountUnit_3444";

// SettingsLock guards Settings and Mailbox alone; the cipher and its key text belong to thread
// lock 0. CryptAccountPassword takes the two one after the other, never nested, so they cannot
// deadlock.
struct TAccountUnitState {
  std::mutex SettingsLock;
  TPasswordSettings Settings;
  TMailboxSettings Mailbox;
  // Used only under thread lock 0; rebuilt when the key setting changes.
  std::unique_ptr<TCipher_Blowfish> Cipher;
  // The key text Cipher was keyed with; a difference from the current setting is what triggers the
  // rebuild.
  std::string CipherKey;
};

TAccountUnitState* gState = nullptr;

// The shared cipher, keyed with the current key text. Caller holds lock 0.
TCipher_Blowfish& AccountPasswordCipher(const std::string& key) {
  if (!gState->Cipher || gState->CipherKey != key) {
    // The new cipher is keyed before it replaces the old one, so an exception from InitKey leaves
    // the former cipher and key text still matching.
    auto cipher = std::make_unique<TCipher_Blowfish>();
    cipher->InitKey(key, nullptr);
    gState->Cipher = std::move(cipher);
    gState->CipherKey = key;
  }
  return *gState->Cipher;
}

// The alphabet must not be empty, since the drawn number indexes it directly.
char RandomCharOf(std::string_view alphabet) { return alphabet[RandomBelow(static_cast<uint32_t>(alphabet.size()))]; }

// A text of n characters has n + 1 places, the end included: "ab" draws among three, and an empty
// text has just the one.
void InsertAtRandom(std::string& text, char c) {
  text.insert(text.begin() + RandomBelow(static_cast<uint32_t>(text.size() + 1)), c);
}

}  // namespace

TPasswordSettings PasswordSettings() {
  if (!gState) return {};
  std::lock_guard<std::mutex> guard(gState->SettingsLock);
  return gState->Settings;
}

std::string PasswordPrefix() {
  if (!gState) return {};
  std::lock_guard<std::mutex> guard(gState->SettingsLock);
  return gState->Settings.PasswordPrefix;
}

void SetPasswordSettings(const TPasswordSettings& settings) {
  if (!gState) return;
  std::lock_guard<std::mutex> guard(gState->SettingsLock);
  // The cipher is not touched here: the next conversion compares key texts and rekeys by itself.
  gState->Settings = settings;
}

TMailboxSettings MailboxSettings() {
  if (!gState) return {};
  std::lock_guard<std::mutex> guard(gState->SettingsLock);
  return gState->Mailbox;
}

void SetMailboxSettings(const TMailboxSettings& settings) {
  if (!gState) return;
  std::lock_guard<std::mutex> guard(gState->SettingsLock);
  gState->Mailbox = settings;
}

// Converts the password in place. True with an unchanged value means no conversion was due; False
// means it must be refused, and the value is then still as it came in.
bool CryptAccountPassword(std::string& password, bool encode) {
  if (!gState) return true;
  const TPasswordSettings settings = PasswordSettings();
  const bool marked = password.size() > 2 && password.compare(0, 2, kStoredPasswordMarker) == 0;
  if (encode) {
    // With encryption off a password stays plain, unless it begins with the marker: stored as it
    // is, it could later be taken for an encoded one, so it is encoded all the same.
    if (!settings.EncryptPasswords && !marked) return true;
    if (password.size() > kStoredPasswordPlainMax) return false;
  } else {
    if (!marked) return true;
    // What the encoder writes after the three marker characters. A rest
    // that is not that was stored plain, unless the value carries the
    // encoder's own prefix: then it is a cut or damaged stored form, and
    // its text must not pass for the password.
    const std::string text = password.substr(3);
    // Decoding and encoding again must give the same text; a plain password that merely begins
    // with the marker normally fails this and is kept as it is.
    if (Base64EncodeStr(Base64DecodeStr(text)) != text)
      return password.compare(0, std::strlen(kStoredPasswordPrefix), kStoredPasswordPrefix) != 0;
  }
  try {
    TThreadLockGuard lock(kPasswordThreadLock, encode ? kEncodeOwnerTag : kDecodeOwnerTag);
    TCipher_Blowfish& cipher = AccountPasswordCipher(settings.PasswordCipherKey);
    std::string result;
    try {
      if (encode)
        result = kStoredPasswordPrefix + Base64EncodeStr(cipher.EncodeString(password));
      else
        result = cipher.DecodeString(Base64DecodeStr(password.substr(3)));
    } catch (...) {
      // Every value starts from the state after keying.
      cipher.Done();
      // Rethrown so that the outer handler gives False once the cipher is reset.
      throw;
    }
    cipher.Done();
    // Checked before the assignment, in both directions, so an overlong result leaves the caller's
    // password alone.
    if (result.size() > kAccountPasswordMax) return false;
    password = std::move(result);
    return true;
  } catch (const std::exception&) {
    // The field keeps its value; the caller refuses it.
    return false;
  }
}

// The tests go from general to particular: other kinds of account show nothing, HidePasswords
// masks every user, and only then does ShowAdminPasswords decide for administrators and domain
// administrators of type 1.
std::string DisplayedAccountPassword(const TUserSetting& account) {
  if (account.Get(TUserSetting::Attribute) != aaUser) return {};
  const TPasswordSettings settings = PasswordSettings();
  if (settings.HidePasswords) return kHiddenPassword;
  if (!settings.ShowAdminPasswords &&
      (account.Get(UserFields::Admin) || account.Get(UserFields::DomainAdminType) == 1)) {
    return kHiddenPassword;
  }
  return account.Get(UserFields::Password);
}

// Capitals count towards the letters, hence the larger of the two. With a minimum of 10, 2 digits,
// 1 other, 3 letters and 1 capital, counted is 6: 4 lower-case fillers come first, then 2 digits,
// 1 other, 1 capital and 3 - 1 = 2 letters, making 10. If kGeneratedPasswordMax cuts the length
// below counted, the kinds added last lose out.
std::string GenerateAccountPassword() {
  const TPasswordSettings s = PasswordSettings();
  const size_t digits = s.PasswordDigits, others = s.PasswordNonAlphaNum;
  const size_t letters = s.PasswordAlpha, capitals = s.PasswordUpperAlpha;
  const size_t counted = digits + others + std::max(letters, capitals);
  size_t length = s.PasswordMinLength == 0 ? 8 : s.PasswordMinLength;
  length = std::min(std::max(length, counted), kGeneratedPasswordMax);
  std::string text;
  for (size_t i = counted; i < length; ++i) text += RandomCharOf(kPasswordLowerLetters);
  const auto addRandom = [&](size_t count, auto draw) {
    for (size_t i = 0; i < count && text.size() < length; ++i) InsertAtRandom(text, draw());
  };
  addRandom(digits, [] { return RandomCharOf(kPasswordDigits); });
  addRandom(others, [] { return RandomCharOf(kPasswordOthers); });
  addRandom(capitals, [] { return static_cast<char>(RandomCharOf(kPasswordLowerLetters) - 'a' + 'A'); });
  addRandom(letters > capitals ? letters - capitals : 0, [] { return RandomCharOf(kPasswordLetters); });
  return text;
}

// Only amAD and amDLL accounts get the prefix; others get their own password as it is. A missing
// password is generated and saved through a copy, leaving the caller's record unchanged, and a
// failed save gives "" so that no password is handed out that the account does not hold.
std::string SingleSignOnPassword(const TUserSetting& account, const std::string& domain) {
  const TAuthMode mode = account.Get(UserFields::AuthMode);
  std::string password = account.Get(UserFields::Password);
  if (mode != amAD && mode != amDLL) return password;
  if (password.empty()) {
    password = GenerateAccountPassword();
    TUserSetting copy = account;
    copy.Set(UserFields::Password, password);
    const std::string address = CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain;
    if (!DomainCalls().SaveAccountByAddress(address, copy, kSingleSignOnAuthor)) return {};
  }
  return PasswordPrefix() + password;
}

namespace {
bool HookedCryptAccountPassword(std::string& password, bool encode) { return CryptAccountPassword(password, encode); }
}  // namespace

// The state comes first, because a conversion through the hook without it would leave passwords as
// they are. A second call keeps the existing settings. gState is read without a lock, so start and
// stop belong where no other thread uses the unit.
void InitializeAccountUnit() {
  if (!gState) gState = new TAccountUnitState;
  InitializeAccountLogin();
  InitializeAccountQuotas();
  AccountsDBHooks().CryptAccountPassword = HookedCryptAccountPassword;
  NoteAccountsDBHooks();
  SetAccountFilterFunction(EvaluateAccountFilter);
  InstallConfigAccounts();
  InitializeAccountCaches();
}

// Undoes the start in reverse order, after ending the saves; the state goes last, when the hook no
// longer leads here.
void FinalizeAccountUnit() {
  FinalizeAccountSave();
  FinalizeAccountCaches();
  RemoveConfigAccounts();
  SetAccountFilterFunction(nullptr);
  AccountsDBHooks().CryptAccountPassword = DefaultAccountsDBHooks().CryptAccountPassword;
  NoteAccountsDBHooks();
  FinalizeAccountQuotas();
  FinalizeAccountLogin();
  delete gState;
  gState = nullptr;
}

// ---- IAccountCalls' defaults that reach the parts above the account calls
// (access times, the save, the group lists); declared in AccountUnitCalls.h ----

void IAccountCalls::UpdateAccountAccess(const TUserSetting& account, int32_t kind, const std::string& ip,
                                        bool skipLogin) {
  // The gs:: is needed: inside the member the bare name would find the member itself, not the free
  // function. The same holds for the two below.
  gs::UpdateAccountAccess(account, kind, ip, skipLogin);
}
bool IAccountCalls::SaveAccount(const std::string& domain, TUserSetting& account, int32_t recordNumber,
                                const std::string& author, bool noOutsidePassword, bool abortOnOutsideFailure) {
  return gs::SaveAccount(domain, account, recordNumber, author, noOutsidePassword, abortOnOutsideFailure);
}
bool IAccountCalls::IsAddressInList(const std::string& address, const std::string& list) {
  return gs::IsAddressInList(address, list);
}

}  // namespace gs
