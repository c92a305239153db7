// Client contexts of the TLS layer: protocol levels, client keys, the CA
// list and revocation set-up, and the temporary-key cache. Handshakes with
// real peers are in the socket layer's tests.
#include "crypto/SSLUnit.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>

#include "testsupport/TestCertificates.h"

namespace gs {
namespace {

using test::TTestCertificates;

unsigned long StoreFlags(SSL_CTX* ctx) { return X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx))); }

TEST(SSLUnit, LevelsSetTheProtocolFloor) {
  struct {
    uint8_t Level;
    long MinVersion;
  } const cases[] = {{0, TLS1_2_VERSION}, {2, TLS1_2_VERSION}, {3, TLS1_VERSION}, {4, TLS1_1_VERSION}, {5, TLS1_2_VERSION}};
  for (const auto& c : cases) {
    SSL_CTX* ctx = nullptr;
    ASSERT_TRUE(SSLCreateClientContext(c.Level, ctx)) << int(c.Level);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), c.MinVersion) << int(c.Level);
    EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_SSLv3, 0u);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER) << "verifies by default";
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
    SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = reinterpret_cast<SSL_CTX*>(1);
  EXPECT_FALSE(SSLCreateClientContext(6, ctx));
  EXPECT_EQ(ctx, nullptr);
  ASSERT_TRUE(SSLCreateClientContext(2, ctx, "", false));
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
  SSL_CTX_free(ctx);
}

TEST(SSLUnit, ClientKeyFileMustHoldAMatchingKeyAndCertificate) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  SSL_CTX* ctx = nullptr;
  ASSERT_TRUE(SSLCreateClientContext(5, ctx, certs.Client));
  EXPECT_NE(SSL_CTX_get0_certificate(ctx), nullptr);
  SSL_CTX_free(ctx);
  for (const std::string& bad : {certs.Mismatch, certs.CA, std::string("/nonexistent/key.pem")}) {
    ctx = reinterpret_cast<SSL_CTX*>(1);
    EXPECT_FALSE(SSLCreateClientContext(5, ctx, bad)) << bad;
    EXPECT_EQ(ctx, nullptr);
  }
}

TEST(SSLUnit, RevocationCheckingFollowsWhatLoaded) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  test::TempDir crlDir, emptyDir;
  std::filesystem::copy_file(certs.CRL, crlDir / "crl.pem");
  struct {
    std::string File, Path;
    bool Checked;
  } const cases[] = {
      {certs.CRL, "", true},
      {certs.CA, "", false},  // not a revocation list
      {"", crlDir.Path(), true},
      {"", emptyDir.Path(), false},
      {"/nonexistent/crl.pem", crlDir.Path(), true},
  };
  for (const auto& c : cases) {
    SSL_CTX* ctx = nullptr;
    ASSERT_TRUE(SSLCreateClientContext(5, ctx, "", true, certs.CA, "", c.File, c.Path));
    EXPECT_EQ(StoreFlags(ctx) & 0x0C, c.Checked ? 0x0Cu : 0u) << c.File << " " << c.Path;
    SSL_CTX_free(ctx);
  }
}

TEST(SSLUnit, ClientCAListJoinsTheFolderAndTheFileAndLeavesNoTemporaryFile) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  test::TempDir caDir, tmp;
  std::filesystem::copy_file(certs.CA, caDir / "ca.pem");
  std::filesystem::copy_file(certs.SelfSigned, caDir / "self.pem");
  std::filesystem::create_directory(caDir / "sub");
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string saved = oldTmp ? oldTmp : "";
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  SSL_CTX* ctx = nullptr;
  const bool made = SSLCreateClientContext(5, ctx, "", true, certs.Client, caDir.Path());
  if (oldTmp)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_TRUE(made);
  STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(ctx);
  ASSERT_NE(names, nullptr);
  std::vector<std::string> seen;
  for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
    char text[256];
    X509_NAME_oneline(sk_X509_NAME_value(names, i), text, sizeof text);
    seen.emplace_back(text);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, std::vector<std::string>({"/CN=gs test CA", "/CN=gs test client", "/CN=localhost"}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path())) << "the joined file and its folder are gone";
  SSL_CTX_free(ctx);
}

TEST(SSLUnit, TemporaryRSAKeysAreCachedPerLengthWithOneSharedSlot) {
  ASSERT_TRUE(LoadOpenSSL());
  RSA* k512 = SSLTempRSACallback(nullptr, 0, 512);
  RSA* k768 = SSLTempRSACallback(nullptr, 0, 768);
  ASSERT_NE(k512, nullptr);
  ASSERT_NE(k768, nullptr);
  EXPECT_EQ(RSA_bits(k512), 512);
  EXPECT_EQ(RSA_bits(k768), 768);
  EXPECT_EQ(SSLTempRSACallback(nullptr, 0, 4096), k768) << "odd lengths share the first one made";
  EXPECT_EQ(SSLTempRSACallback(nullptr, 0, 512), k512);
}

}  // namespace
}  // namespace gs
