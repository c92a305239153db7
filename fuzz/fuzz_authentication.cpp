// Logins from outside bytes: a method, a login name, the client's response
// (an APOP or CRAM-MD5 digest, a DIGEST-MD5 answer, a one-time password) and
// the challenge it answers. Nothing crashes; a failed login leaves the
// account cleared; a login passes exactly when the response is the right one
// for the stored password; methods without a check never pass.
//
// Input: the first byte picks the method (its low four bits; 9 and above
// have no check), then login, response and challenge separated by NUL bytes.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/OneTimePassword.h"
#include "crypto/MD5.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using namespace gs;

constexpr const char* kDomain = "fuzz.test";
constexpr const char* kPassword = "tanstaaf";
// The server's one-time-password challenge is its own, not the client's.
constexpr const char* kOTPChallenge = "fz1234 7";

std::string Field(const std::string& input, size_t& at) {
  if (at > input.size()) return {};
  const size_t end = input.find('\0', at);
  const std::string field = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
  at = end == std::string::npos ? input.size() + 1 : end + 1;
  return field;
}

void NoSleep(uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  SetConfigPath(gs::fuzz::ScratchFolder());
  MailServer().Set(TMailServer::MailPath, gs::fuzz::ScratchFolder() + "mail/");
  MailServer().Set(TMailServer::AccountStorage, 0);
  MailServer().Set(TMailServer::PathStyle, 1);
  const std::string domain = gs::fuzz::ScratchFolder() + kDomain;
  if (mkdir(domain.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
  AddDomain(kDomain, 1);
  SetLoginClock(nullptr, NoSleep);
  TUserSetting peter;
  peter.Set(TUserSetting::Attribute, aaUser);
  peter.Set(TUserSetting::Alias, "peter");
  peter.Set(UserFields::MailBox, "peter");
  peter.Set(UserFields::MailBoxPath, std::string(kDomain) + "/peter/");
  peter.Set(UserFields::Password, kPassword);
  if (WriteAccountRecord(kDomain, peter, 0) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto method = static_cast<TAuthenticationType>(data[0] & 15);
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0;
  const std::string login = Field(input, at);
  const std::string response = Field(input, at);
  const std::string challenge = method == gmOTP ? std::string(kOTPChallenge) : Field(input, at);
  if (method == gm_INTERNAL_ACCOUNT) return 0;

  TUserSetting account;
  std::string domain;
  const bool passed = AuthenticateUser(method, login, response, challenge, account, domain, "", true, false, true,
                                       nullptr, stPOP3, "192.0.2.1", nullptr);
  if (!passed) FUZZ_CHECK(account == TUserSetting());
  if (method > gmSYNCMLMD5) FUZZ_CHECK(!passed);
  if (NormalizeLoginName(login) != "peter") return 0;

  bool expected = false;
  switch (method) {
    case gmPASS: expected = response == kPassword; break;
    case gmMD5: expected = response == MD5String(challenge + kPassword, true); break;
    case gmCRAMMD5: expected = response == HMACMD5Hex(kPassword, challenge); break;
    case gmSHA1: expected = response == SHA1String(challenge + kPassword, true); break;
    case gmDIGESTMD5: expected = DigestAuthVerify(response, challenge, kPassword, 0); break;
    case gmOTP: expected = OTPVerify(response, kPassword, "fz1234", 7); break;
    default: return 0;
  }
  FUZZ_CHECK(passed == expected);
  if (passed) FUZZ_CHECK(domain == kDomain && account.Get(UserFields::Password) == kPassword);
  return 0;
}
