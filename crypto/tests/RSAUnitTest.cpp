#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/FileTestHelpers.h"
#include "Components/Lib/Base64.h"
#include "crypto/FGIntRSA.h"
#include "crypto/RSAUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Runs a program with an argument vector; its exit code, or -1.
int RunTool(const std::vector<std::string>& args) { return RunProgram(args, nullptr, 120000); }

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// The text between the armour lines.
std::string BareBody(const std::string& pem) {
  const size_t a = pem.find('\n') + 1;
  return pem.substr(a, pem.find("-----END") - a);
}

class RSAKeyFiles : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    KeyPath = Dir / "key.pem";
    ASSERT_EQ(RunTool({"openssl", "genrsa", "-traditional", "-out", KeyPath, std::to_string(GetParam())}), 0)
        << "openssl is needed for the RSA tests";
    Pem = test::Get(KeyPath);
    ASSERT_EQ(Pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  }

  // A signature block as the signer builds it: 00 01 FF.. 00 digest.
  std::string Block(std::mt19937& rng) const {
    const size_t size = size_t(GetParam()) / 8;
    std::string digest(32, '\0');
    for (char& c : digest) c = static_cast<char>(rng());
    return std::string("\x00\x01", 2) + std::string(size - 3 - digest.size(), '\xFF') + '\0' + digest;
  }

  test::TempDir Dir;
  std::string KeyPath, Pem;
};

TEST_P(RSAKeyFiles, PrivateOperationMatchesOpenSSL) {
  TRSAKey key;
  ASSERT_TRUE(RSALoadPrivateKey(KeyPath, key, false, false));
  // The modulus is stored with a sign byte (129 or 257 content bytes).
  EXPECT_EQ(key.Bits, GetParam());
  for (TFGInt* f : {&key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qp}) EXPECT_FALSE(BigIntIsEmpty(*f));
  EXPECT_EQ(BigIntToBytes(key.e), std::string("\x01\x00\x01", 3));

  std::mt19937 rng(GetParam());
  for (int round = 0; round < 2; ++round) {
    const std::string block = Block(rng);
    WriteFile(Dir / "block", block);
    // The raw private operation: OpenSSL 3.0 takes only digest-sized input
    // for -sign, so the same operation is asked for through -decrypt.
    ASSERT_EQ(RunTool({"openssl", "pkeyutl", "-decrypt", "-inkey", KeyPath, "-pkeyopt", "rsa_padding_mode:none",
                       "-in", Dir / "block", "-out", Dir / "sig"}),
              0);
    std::string expect = test::Get(Dir / "sig");
    ASSERT_EQ(expect.size(), size_t(GetParam()) / 8);
    expect.erase(0, expect.find_first_not_of('\0'));  // ours carries no leading zero bytes
    std::string ours, withPrimes;
    RSAPrivateOperation(block, key.d, key.n, ours);
    EXPECT_EQ(ours, expect);
    RSAPrivateOperation(block, key, withPrimes);
    EXPECT_EQ(withPrimes, expect);
  }
  RSAClearKey(key);
}

// A key whose prime parts are damaged or missing still signs correctly (the
// plain exponent takes over): a wrong result through the primes would give
// them away.
TEST_P(RSAKeyFiles, DamagedPrimePartsFallBack) {
  TRSAKey good;
  ASSERT_TRUE(RSALoadPrivateKey(KeyPath, good, false, false));
  std::mt19937 rng(GetParam() + 1);
  const std::string block = Block(rng);
  std::string expect;
  RSAPrivateOperation(block, good.d, good.n, expect);
  const std::vector<std::pair<const char*, TFGInt TRSAKey::*>> damaged = {
      {"dp", &TRSAKey::dp}, {"dq", &TRSAKey::dq}, {"qp", &TRSAKey::qp}, {"p", &TRSAKey::p}, {"e", &TRSAKey::e}};
  for (const auto& [name, part] : damaged) {
    for (bool missing : {false, true}) {
      SCOPED_TRACE(std::string(name) + (missing ? " missing" : " off by two"));
      TRSAKey key;
      ASSERT_TRUE(RSALoadPrivateKey(KeyPath, key, false, false));
      if (missing) {
        BigIntRelease(key.*part);
      } else {
        TFGInt two;
        BigIntFromDecimal("2", two);
        BigIntAdd(key.*part, two, key.*part);
      }
      std::string ours;
      RSAPrivateOperation(block, key, ours);
      EXPECT_EQ(ours, expect);
      RSAClearKey(key);
    }
  }
  RSAClearKey(good);
}

// A signature whose top byte is zero comes out one byte shorter than the modulus.
TEST_P(RSAKeyFiles, ShortSignatureKeepsNoLeadingZero) {
  TRSAKey key;
  ASSERT_TRUE(RSALoadPrivateKey(Pem, key, true, false));
  const size_t size = size_t(GetParam()) / 8;
  std::string signature(size, '\x5A');
  signature[0] = '\0';
  // message := signature^e mod n, computed by OpenSSL.
  auto bn = [](const std::string& s) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), nullptr);
  };
  BIGNUM *s = bn(signature), *e = bn(BigIntToBytes(key.e)), *n = bn(BigIntToBytes(key.n)), *m = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_TRUE(BN_mod_exp(m, s, e, n, ctx));
  std::string message(size, '\0');
  BN_bn2binpad(m, reinterpret_cast<unsigned char*>(message.data()), int(size));
  BN_CTX_free(ctx);
  for (BIGNUM* b : {s, e, n, m}) BN_free(b);

  std::string ours;
  RSAPrivateOperation(message, key.d, key.n, ours);
  EXPECT_EQ(ours, signature.substr(1));
  RSAClearKey(key);
}

TEST_P(RSAKeyFiles, ArmourLineEndsAndBareBase64) {
  TRSAKey fromFile, fromCrlf, fromBare, refused;
  ASSERT_TRUE(RSALoadPrivateKey(KeyPath, fromFile, false, false));
  EXPECT_TRUE(RSALoadPrivateKey("junk before\r\n" + Replace(Pem, "\n", "\r\n"), fromCrlf, true, false));
  EXPECT_TRUE(RSALoadPrivateKey(BareBody(Pem), fromBare, true, true));
  EXPECT_FALSE(RSALoadPrivateKey(BareBody(Pem), refused, true, false));
  EXPECT_TRUE(BigIntIsEmpty(refused.n));
  for (const TRSAKey* k : {&fromCrlf, &fromBare}) {
    EXPECT_EQ(k->Bits, fromFile.Bits);
    EXPECT_EQ(k->n.Number, fromFile.n.Number);
    EXPECT_EQ(k->d.Number, fromFile.d.Number);
    EXPECT_EQ(k->qp.Number, fromFile.qp.Number);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RSAKeyFiles, ::testing::Values(1024, 2048));

TEST(RSAUnit, ClearKeyReleasesEverything) {
  TRSAKey key;
  // SEQUENCE { INTEGER 0, INTEGER n, INTEGER e, INTEGER d, ... } with tiny numbers.
  std::string der = std::string("\x30\x1B\x02\x01\x00", 5);
  for (int i = 1; i <= 8; ++i) der += std::string("\x02\x02\x00", 3) + static_cast<char>(0x80 + i);
  der[1] = static_cast<char>(der.size() - 2);
  ASSERT_TRUE(RSALoadPrivateKey(Base64EncodeStr(der), key, true, true));
  EXPECT_EQ(BigIntToBytes(key.n), "\x81");
  EXPECT_EQ(BigIntToBytes(key.qp), "\x88");
  EXPECT_EQ(key.Bits, 0);  // two content bytes: 2 div 8 * 64
  EXPECT_TRUE(RSAClearKey(key));
  for (const TFGInt* f : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qp})
    EXPECT_TRUE(BigIntIsEmpty(*f));
  EXPECT_EQ(key.Bits, 0);
}

TEST(RSAUnit, IncompleteOrBrokenKeys) {
  auto pem = [](const std::string& der) {
    return "-----BEGIN RSA PRIVATE KEY-----\n" + Base64EncodeStr(der) + "\n-----END RSA PRIVATE KEY-----\n";
  };
  TRSAKey key;
  // Only version, n and e: the rest stays empty, the key still counts as read.
  const std::string partial = std::string("\x30\x0A\x02\x01\x00\x02\x02\x00\xC5\x02\x01\x03", 12);
  ASSERT_TRUE(RSALoadPrivateKey(pem(partial), key, true, false));
  EXPECT_EQ(BigIntToBytes(key.n), "\xC5");
  EXPECT_EQ(BigIntToBytes(key.e), "\x03");
  EXPECT_TRUE(BigIntIsEmpty(key.d));
  // A key cut off after e (the outer length promises more) reads the same.
  const std::string cut = std::string("\x30\x82\x02\x00", 4) + partial.substr(2);
  ASSERT_TRUE(RSALoadPrivateKey(pem(cut), key, true, false));
  EXPECT_EQ(BigIntToBytes(key.e), "\x03");
  EXPECT_TRUE(BigIntIsEmpty(key.d));

  const std::string refused[] = {
      "",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n",               // no end marker
      "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n",
      pem(std::string("\x30\x84\x7F\xFF\xFF\xFF\x02\x01\x00", 9)),  // forged outer length, no modulus
      pem(std::string("\x30\x06\x02\x01\x00\x02\x85\x01", 8)),      // modulus length runs out
      pem(std::string("\x30\x08\x02\x01\x00\x02\x00\x02\x01\x03", 10)),  // empty modulus
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(RSALoadPrivateKey(text, key, true, false)) << text;
    EXPECT_TRUE(BigIntIsEmpty(key.n));
  }
  test::TempDir dir;
  EXPECT_FALSE(RSALoadPrivateKey(dir / "missing.pem", key, false, true));
}

}  // namespace
}  // namespace gs
