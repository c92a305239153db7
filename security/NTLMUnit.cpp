/*
 * Checks LM and NTLM version 1 responses by working out the expected one from the clear password
 * and comparing the two. The password becomes a 16-byte hash, by DES for LM and by MD4 for NT, and
 * the hash then keys three DES blocks over the challenge. TBlockCipher does the DES work of both
 * paths, while the string functions around it cut or zero-fill their inputs to the sizes it reads.
 * One static object plugs the check into the account calls between InitializeNTLMUnit and
 * FinalizeNTLMUnit and forwards the other calls.
 */
#include "security/NTLMUnit.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "Components/Lib/StringUnitCore.h"
#include "crypto/Cipher.h"
#include "crypto/SecretBytes.h"
#include "crypto/Hash.h"
#include "accounts/AccountUnit.h"
#include "security/ContentSecuritySettings.h"

namespace gs {

namespace {



// Eight characters, one DES block; the terminating zero is not read.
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
    // The lead byte gives the count n of bytes that follow, its own payload bits and the smallest
    // value that needs this length. For C3 A9, n is 1 and cp starts at 3, then becomes 3 * 64 +
    // 0x29 = 0xE9.
    if ((b & 0xE0) == 0xC0) n = 1, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 2, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 3, cp = b & 0x07, min = 0x10000;
    else return false;
    // A sequence cut off by the end of the text is refused before its missing bytes are read. A
    // lone Latin-1 E9 looks like the lead of three bytes and ends here.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // The test against min refuses overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return wide;
}

// Low byte first for each unit. The UTF-8 bytes C3 A9 and the single Latin-1 byte E9 both come out
// as E9 00, so either way of storing the password gives the same NT hash. The result holds the
// password in clear, and NTHashInto wipes it.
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
  // A constexpr constructor lets the static object below be constinit, so it is ready before any
  // dynamic initialisation runs.
  constexpr TNTLMAccountCalls() = default;
  // Null when nothing was served before; the forwarding methods then use the base class's own
  // behaviour. A method added to IAccountCalls needs a forwarder here too, or the earlier object's
  // version is bypassed.
  IAccountCalls* Before = nullptr;

  bool IsPostmasterAlias(const TDomainConfig& domain, const std::string& localPart) override {
    return Before ? Before->IsPostmasterAlias(domain, localPart) : IAccountCalls::IsPostmasterAlias(domain, localPart);
  }
  bool NTLMResponseValid(const std::string& response, const std::string& challenge,
                         const std::string& password) override {
    // The setting is read at each check, so a change takes effect without installing the object
    // again.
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

namespace {

// Cuts 56 bits into eight groups of seven, each in the upper bits of an output byte. For input FF
// 00, the second output byte is FF << 7 cut to 80, joined with 00 >> 1, which gives 80. The lowest
// bit of an output byte is not set to parity, as DES leaves it out of the key.
void ExpandKeyInto(const uint8_t* in, uint8_t* out) {
  out[0] = in[0];
  for (int i = 1; i < 7; ++i) out[i] = static_cast<uint8_t>(in[i - 1] << (8 - i)) | static_cast<uint8_t>(in[i] >> i);
  out[7] = static_cast<uint8_t>(in[6] << 1);
}

// A single-DES cipher in ECB mode, keyed afresh for every block and wiped
// when it goes; one serves a whole check.
class TBlockCipher {
public:
  TBlockCipher() { FCipher.SetMode(cmECB); }
  ~TBlockCipher() { FCipher.Protect(); }
  void Encrypt(const uint8_t* key8, const uint8_t* block, uint8_t* out) {
    // ECB uses no vector; passing one spares the cipher making its own.
    static constexpr uint8_t kNoVector[8] = {};
    // The key schedule is set up again for each block, because the three parts of a response and
    // the two halves of an LM hash use different keys.
    FCipher.Init(key8, 8, kNoVector);
    FCipher.EncodeBuffer(block, out, 8);
    FCipher.Done();
  }
  // One block under the key spread from 7 bytes.
  void EncryptUnder7(const uint8_t* key7, const uint8_t* block, uint8_t* out) {
    uint8_t key[8];
    ExpandKeyInto(key7, key);
    Encrypt(key, block, out);
    cryptobits::SecureZero(key, sizeof(key));
  }
  void ResponseInto(const uint8_t* hash16, const uint8_t* challenge, uint8_t* out24) {
    // Three 7-byte keys need 21 bytes, so the 16 hash bytes are followed by 5 zeros. The keys
    // start at 0, 7 and 14, and the third holds the last two hash bytes and the zeros.
    uint8_t padded[21] = {};
    std::memcpy(padded, hash16, kHashSize);
    for (size_t part = 0; part < 3; ++part) EncryptUnder7(padded + part * 7, challenge, out24 + part * 8);
    cryptobits::SecureZero(padded, sizeof(padded));
  }
  void LMHashInto(const std::string& password, uint8_t* out16) {
    // Shorter passwords are filled with zeros and longer ones cut at 14 bytes. Only a to z are
    // raised; other bytes, including those above 127, stay as they are. Each 7-byte half keys its
    // own block, so the first 8 hash bytes depend on the first 7 characters alone.
    uint8_t upper[kLMPasswordSize] = {};
    for (size_t i = 0; i < kLMPasswordSize && i < password.size(); ++i) {
      const char c = password[i];
      upper[i] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    const auto* constant = reinterpret_cast<const uint8_t*>(kLMConstant);
    EncryptUnder7(upper, constant, out16);
    EncryptUnder7(upper + 7, constant, out16 + 8);
    cryptobits::SecureZero(upper, sizeof(upper));
  }

private:
  TCipher_1DES FCipher;
};

void NTHashInto(const std::string& password, uint8_t* out16) {
  std::string unicode = UTF16LEBytes(password);
  THash_MD4::Class().CalcBuffer(out16, unicode.data(), static_cast<intptr_t>(unicode.size()));
  WipeString(unicode);
}

std::string Padded(const std::string& s, size_t n) {
  std::string out = s.substr(0, n);
  out.resize(n, '\0');
  return out;
}

}  // namespace

// Key7 may have any length: it is cut or zero-filled to 7 bytes, so the reads in ExpandKeyInto
// stay inside the string.
std::string NTLMExpandKey(const std::string& Key7) {
  std::string in = Padded(Key7, 7), out(8, '\0');
  ExpandKeyInto(reinterpret_cast<const uint8_t*>(in.data()), reinterpret_cast<uint8_t*>(out.data()));
  WipeString(in);
  return out;
}

std::string NTLMDesBlock(const std::string& Key8, const std::string& Block8) {
  std::string key = Padded(Key8, 8), block = Padded(Block8, 8), out(8, '\0');
  TBlockCipher cipher;
  cipher.Encrypt(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(block.data()),
                 reinterpret_cast<uint8_t*>(out.data()));
  WipeString(key);
  return out;
}

std::string NTLMResponseFromHash(const std::string& Hash16, const std::string& Challenge) {
  std::string hash = Padded(Hash16, kHashSize), challenge = Padded(Challenge, kChallengeSize), out(24, '\0');
  TBlockCipher cipher;
  cipher.ResponseInto(reinterpret_cast<const uint8_t*>(hash.data()),
                      reinterpret_cast<const uint8_t*>(challenge.data()), reinterpret_cast<uint8_t*>(out.data()));
  WipeString(hash);
  return out;
}

std::string NTLMLMHash(const std::string& Password) {
  std::string out(kHashSize, '\0');
  TBlockCipher cipher;
  cipher.LMHashInto(Password, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string NTLMNTHash(const std::string& Password) {
  std::string out(kHashSize, '\0');
  NTHashInto(Password, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

bool NTLMCheckResponse(const std::string& Response, const std::string& Challenge, const std::string& Password,
                       bool AllowLMOnly) {
  const bool lmOnly = Response.size() == kNTLMResponseSize;
  // A short challenge is refused here, because ResponseInto reads 8 bytes through the bare
  // pointer.
  if (Challenge.size() < kChallengeSize) return false;
  // From here on Response has 24 or 48 bytes, which keeps the view compared below inside expected.
  if (!(lmOnly && AllowLMOnly) && Response.size() != 2 * kNTLMResponseSize) return false;
  const auto* challenge = reinterpret_cast<const uint8_t*>(Challenge.data());
  uint8_t hash[kHashSize];
  uint8_t expected[2 * kNTLMResponseSize];
  TBlockCipher cipher;
  cipher.LMHashInto(Password, hash);
  cipher.ResponseInto(hash, challenge, expected);
  if (!lmOnly) {
    // The NT hash reuses the buffer, since the LM response has already been made from it. The NT
    // response fills bytes 24 to 47.
    NTHashInto(Password, hash);
    cipher.ResponseInto(hash, challenge, expected + kNTLMResponseSize);
  }
  // Both parts must match in a 48-byte response, so a right NT part with a different LM part
  // fails. For a 24-byte one the view ends before the half of expected that was not filled.
  const bool same =
      ConstantTimeEqual(Response, std::string_view(reinterpret_cast<const char*>(expected), Response.size()));
  cryptobits::SecureZero(hash, sizeof(hash));
  cryptobits::SecureZero(expected, sizeof(expected));
  return same;
}

void InitializeNTLMUnit() { gAccountCallsServed.Before = SetAccountCalls(&gAccountCallsServed); }

// Puts back what was served before, whatever is installed now, so a unit that replaced the account
// calls later has to be finalised first.
void FinalizeNTLMUnit() {
  SetAccountCalls(gAccountCallsServed.Before);
  gAccountCallsServed.Before = nullptr;
}

}  // namespace gs
