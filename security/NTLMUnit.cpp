#include "security/NTLMUnit.h"

#include <cstdint>

#include "Components/Lib/StringUnitCore.h"
#include "crypto/Cipher.h"
#include "crypto/SecretBytes.h"
#include "crypto/Hash.h"
#include "accounts/AccountUnit.h"
#include "security/ContentSecuritySettings.h"

namespace gs {

namespace {



constexpr char kLMConstant[] = "KGS!@#$%";
constexpr size_t kLMPasswordSize = 14;
constexpr size_t kHashSize = 16;
constexpr size_t kChallengeSize = 8;

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF),
// with at least one byte above 127: text that NTLM clients would have
// hashed after conversion, as opposed to Latin-1 text.
bool IsNonAsciiUTF8(const std::string& s) {
  bool wide = false;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    wide = true;
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if ((b & 0xE0) == 0xC0) n = 1, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 2, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 3, cp = b & 0x07, min = 0x10000;
    else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return wide;
}

std::string UTF16LEBytes(const std::string& password) {
  std::string out;
  if (IsNonAsciiUTF8(password)) {
    std::u16string wide = UTF8ToUTF16(password);
    for (char16_t u : wide) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    }
    cryptobits::SecureZero(wide.data(), wide.size() * sizeof(char16_t));
  } else {
    for (char c : password) {
      out += c;
      out += '\0';
    }
  }
  return out;
}

// The NTLM check over whatever account calls were served before.
class TNTLMAccountCalls final : public IAccountCalls {
public:
  constexpr TNTLMAccountCalls() = default;
  IAccountCalls* Before = nullptr;

  bool IsPostmasterAlias(const TDomainConfig& domain, const std::string& localPart) override {
    return Before ? Before->IsPostmasterAlias(domain, localPart) : IAccountCalls::IsPostmasterAlias(domain, localPart);
  }
  bool NTLMResponseValid(const std::string& response, const std::string& challenge,
                         const std::string& password) override {
    return NTLMCheckResponse(response, challenge, password, ContentSecuritySettings().NTLMAllowLMOnly);
  }
  bool SyncLibraryAuthenticate(const std::string& address, const std::string& authModeValue,
                               const std::string& password, const std::string& remoteIP,
                               const std::string& protocol) override {
    return Before ? Before->SyncLibraryAuthenticate(address, authModeValue, password, remoteIP, protocol)
                  : IAccountCalls::SyncLibraryAuthenticate(address, authModeValue, password, remoteIP, protocol);
  }
  void UpdateAccountAccess(const TUserSetting& account, int32_t kind, const std::string& ip,
                           bool skipLogin) override {
    if (Before) Before->UpdateAccountAccess(account, kind, ip, skipLogin);
    else IAccountCalls::UpdateAccountAccess(account, kind, ip, skipLogin);
  }
  bool SaveAccount(const std::string& domain, TUserSetting& account, int32_t recordNumber, const std::string& author,
                   bool noOutsidePassword, bool abortOnOutsideFailure) override {
    return Before ? Before->SaveAccount(domain, account, recordNumber, author, noOutsidePassword,
                                        abortOnOutsideFailure)
                  : IAccountCalls::SaveAccount(domain, account, recordNumber, author, noOutsidePassword,
                                               abortOnOutsideFailure);
  }
  bool IsAddressInList(const std::string& address, const std::string& list) override {
    return Before ? Before->IsAddressInList(address, list) : IAccountCalls::IsAddressInList(address, list);
  }
  bool MailboxFolderExists(const std::string& folder) override {
    return Before ? Before->MailboxFolderExists(folder) : IAccountCalls::MailboxFolderExists(folder);
  }
  bool IsCiscoIntegrationEnabled(const std::string& domain) override {
    return Before ? Before->IsCiscoIntegrationEnabled(domain) : IAccountCalls::IsCiscoIntegrationEnabled(domain);
  }
};
constinit TNTLMAccountCalls gAccountCallsServed;

}  // namespace

std::string NTLMExpandKey(const std::string& Key7) {
  uint8_t in[7] = {};
  for (size_t i = 0; i < 7 && i < Key7.size(); ++i) in[i] = static_cast<uint8_t>(Key7[i]);
  std::string out(8, '\0');
  out[0] = static_cast<char>(in[0]);
  for (int i = 1; i < 7; ++i) out[i] = static_cast<char>(static_cast<uint8_t>(in[i - 1] << (8 - i)) | (in[i] >> i));
  out[7] = static_cast<char>(static_cast<uint8_t>(in[6] << 1));
  cryptobits::SecureZero(in, sizeof(in));
  return out;
}

std::string NTLMDesBlock(const std::string& Key8, const std::string& Block8) {
  uint8_t block[8] = {};
  for (size_t i = 0; i < 8 && i < Block8.size(); ++i) block[i] = static_cast<uint8_t>(Block8[i]);
  std::string key = Key8;
  key.resize(8, '\0');
  TCipher_1DES cipher;
  cipher.SetMode(cmECB);
  cipher.Init(key.data(), 8, nullptr);
  std::string out(8, '\0');
  cipher.EncodeBuffer(block, out.data(), 8);
  cipher.Done();
  cipher.Protect();
  WipeString(key);
  cryptobits::SecureZero(block, sizeof(block));
  return out;
}

std::string NTLMResponseFromHash(const std::string& Hash16, const std::string& Challenge) {
  std::string padded = Hash16.substr(0, kHashSize);
  padded.resize(21, '\0');
  const std::string challenge = Challenge.substr(0, kChallengeSize);
  std::string response;
  for (size_t part = 0; part < 3; ++part) {
    std::string key = NTLMExpandKey(padded.substr(part * 7, 7));
    response += NTLMDesBlock(key, challenge);
    WipeString(key);
  }
  WipeString(padded);
  return response;
}

std::string NTLMLMHash(const std::string& Password) {
  std::string upper = Password.substr(0, kLMPasswordSize);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  upper.resize(kLMPasswordSize, '\0');
  std::string hash;
  for (size_t half = 0; half < 2; ++half) {
    std::string key = NTLMExpandKey(upper.substr(half * 7, 7));
    hash += NTLMDesBlock(key, kLMConstant);
    WipeString(key);
  }
  WipeString(upper);
  return hash;
}

std::string NTLMNTHash(const std::string& Password) {
  std::string unicode = UTF16LEBytes(Password);
  std::string digest(kHashSize, '\0');
  THash_MD4::Class().CalcBuffer(digest.data(), unicode.data(), static_cast<intptr_t>(unicode.size()));
  WipeString(unicode);
  return digest;
}

bool NTLMCheckResponse(const std::string& Response, const std::string& Challenge, const std::string& Password,
                       bool AllowLMOnly) {
  const bool lmOnly = Response.size() == kNTLMResponseSize;
  if (Challenge.size() < kChallengeSize) return false;
  if (!(lmOnly && AllowLMOnly) && Response.size() != 2 * kNTLMResponseSize) return false;
  std::string hash = NTLMLMHash(Password);
  std::string expected = NTLMResponseFromHash(hash, Challenge);
  WipeString(hash);
  if (!lmOnly) {
    hash = NTLMNTHash(Password);
    expected += NTLMResponseFromHash(hash, Challenge);
    WipeString(hash);
  }
  const bool same = ConstantTimeEqual(Response, expected);
  WipeString(expected);
  return same;
}

void InitializeNTLMUnit() { gAccountCallsServed.Before = SetAccountCalls(&gAccountCallsServed); }

void FinalizeNTLMUnit() {
  SetAccountCalls(gAccountCallsServed.Before);
  gAccountCallsServed.Before = nullptr;
}

}  // namespace gs
