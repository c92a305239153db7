// The NTLM response check: the published version 1 test vectors, the
// program's own choices around them (LM part cut and upper-cased, LM-only
// responses refused unless allowed, lengths), and passlib's hashes and
// responses for random passwords.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <utility>
#include <vector>
#include <string>

#include "Components/Lib/StringUnitCore.h"
#include "platform/ProcessSpawn.h"
#include "security/NTLMUnit.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The NTLM version 1 example of the protocol's documentation: password
// "Password", server challenge 0123456789abcdef, no extended session security.
const std::string kChallenge = Unhex("0123456789abcdef");
const std::string kLMResponse = Unhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
const std::string kNTResponse = Unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

TEST(NTLMUnitTest, MatchesThePublishedVersionOneVectors) {
  EXPECT_EQ(Hex(NTLMLMHash("Password")), "e52cac67419a9a224a3b108f3fa6cb6d");
  EXPECT_EQ(Hex(NTLMNTHash("Password")), "a4f49c406510bdcab6824ee7c30fd852");
  EXPECT_EQ(NTLMResponseFromHash(NTLMLMHash("Password"), kChallenge), kLMResponse);
  EXPECT_EQ(NTLMResponseFromHash(NTLMNTHash("Password"), kChallenge), kNTResponse);
  EXPECT_TRUE(NTLMCheckResponse(kLMResponse + kNTResponse, kChallenge, "Password"));
  EXPECT_TRUE(NTLMCheckResponse(kLMResponse, kChallenge, "Password", true));
  // Seven bits per byte, high bits first; the lowest bit of bytes 0 to 6
  // keeps a data bit where DES has its parity bit.
  EXPECT_EQ(Hex(NTLMExpandKey(Unhex("ffffffffffffff"))), "fffffffffffffffe");
  EXPECT_EQ(Hex(NTLMExpandKey(Unhex("80000000000001"))), "8000000000000002");
}

TEST(NTLMUnitTest, ComparesCaseAndLengthAsTheProtocolDoes) {
  const std::string response48 = kLMResponse + kNTResponse;
  const struct {
    const char* what;
    std::string response, password;
    bool allowLMOnly, valid;
  } cases[] = {
      {"LM only, letter case differs", kLMResponse, "PASSWORD", true, true},
      {"LM only, refused by default", kLMResponse, "Password", false, false},
      {"both parts, letter case differs", response48, "PASSWORD", true, false},
      {"both parts, other password", response48, "Passw0rd", true, false},
      {"30 bytes", response48.substr(0, 30), "Password", true, false},
      {"47 bytes", response48.substr(0, 47), "Password", true, false},
      {"49 bytes", response48 + "x", "Password", true, false},
      {"empty", "", "", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NTLMCheckResponse(c.response, kChallenge, c.password, c.allowLMOnly), c.valid) << c.what;
  EXPECT_FALSE(NTLMCheckResponse(response48, kChallenge.substr(0, 7), "Password")) << "short challenge";
}

TEST(NTLMUnitTest, TheLMPartUsesFourteenUpperCaseBytesAndTheNTPartAll) {
  const std::string longPassword = "abcdefghijklmnopq";
  EXPECT_EQ(NTLMLMHash(longPassword), NTLMLMHash("ABCDEFGHIJKLMN"));
  EXPECT_EQ(NTLMLMHash(longPassword), NTLMLMHash("abcdefghijklmnXYZ"));
  EXPECT_NE(NTLMNTHash(longPassword), NTLMNTHash("abcdefghijklmn"));
  // Only a to z change case.
  EXPECT_NE(NTLMLMHash("\xe9t\xe9"), NTLMLMHash("\xc9T\xc9"));
  // A Latin-1 "é" enters the NT hash as 0xE9 0x00, and so does the same
  // letter stored in UTF-8; bytes that are no UTF-8 stay 8-bit values.
  EXPECT_EQ(NTLMNTHash("caf\xe9"), NTLMNTHash("caf\xc3\xa9"));
  EXPECT_NE(NTLMNTHash("caf\xc3\xa9"), NTLMNTHash("caf\xc3\x29"));
  EXPECT_EQ(NTLMNTHash("\xf0\x9f\x98\x80"), NTLMNTHash(WideToStr(u"\U0001F600", false)));
}

TEST(NTLMUnitTest, AgreesWithPasslibOnRandomPasswords) {
  std::string out;
  if (RunProgram({"/usr/bin/python3", "-c", "import passlib.hash, passlib.crypto.des"}, &out, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3-passlib is missing: " << out;
    GTEST_SKIP() << "python3-passlib is missing";
  }
  std::mt19937 random(105);
  std::vector<std::pair<std::string, std::string>> inputs;
  for (int i = 0; i < 60; ++i) {
    std::string password, challenge;
    const int length = static_cast<int>(random() % 21);
    // Printable ASCII, and now and then a Latin-1 letter.
    for (int k = 0; k < length; ++k)
      password += static_cast<char>(i % 5 == 4 && k == 0 ? 0xC0 + random() % 0x3F : 0x20 + random() % 0x5F);
    for (int k = 0; k < 8; ++k) challenge += static_cast<char>(random() & 0xFF);
    inputs.emplace_back(password, challenge);
  }
  test::TempDir dir;
  {
    // "p" keeps an empty password's field.
    std::ofstream file(dir / "inputs.txt");
    for (const auto& [password, challenge] : inputs) file << "p" << Hex(password) << " " << Hex(challenge) << "\n";
  }
  ASSERT_EQ(RunProgram({"/usr/bin/python3", std::string(GS_TEST_DATA_DIR) + "/ntlm_oracle.py", dir / "inputs.txt"},
                       &out, 60000),
            0)
      << out;
  std::istringstream lines(out);
  for (const auto& [password, challenge] : inputs) {
    std::string lm, nt, lmResponse, ntResponse;
    ASSERT_TRUE(lines >> lm >> nt >> lmResponse >> ntResponse) << out;
    EXPECT_EQ(Hex(NTLMLMHash(password)), lm) << Hex(password);
    EXPECT_EQ(Hex(NTLMNTHash(password)), nt) << Hex(password);
    EXPECT_TRUE(NTLMCheckResponse(Unhex(lmResponse + ntResponse), challenge, password)) << Hex(password);
    EXPECT_TRUE(NTLMCheckResponse(Unhex(lmResponse), challenge, password, true)) << Hex(password);
  }
}

}  // namespace
}  // namespace gs
