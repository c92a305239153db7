// The OpenSSL binding: loading by name, the failure messages and the
// stand-ins for what OpenSSL 3 no longer exports.
#include "crypto/OpenSSLUnit.h"

#include <gtest/gtest.h>

#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

// Points the binding at other library names for one test, and leaves it
// bound to the real libraries afterwards.
class TLibraryNames {
public:
  TLibraryNames(const char* ssl, const char* crypto) {
    SSLLibraryNames[0] = ssl;
    SSLLibraryNames[1] = nullptr;
    CryptoLibraryNames[0] = crypto;
    CryptoLibraryNames[1] = nullptr;
    UnloadOpenSSL();
  }
  ~TLibraryNames() {
    SSLLibraryNames[0] = "libssl.so.3";
    SSLLibraryNames[1] = "libssl.so";
    CryptoLibraryNames[0] = "libcrypto.so.3";
    CryptoLibraryNames[1] = "libcrypto.so";
    UnloadOpenSSL();
    EXPECT_TRUE(LoadOpenSSL());
  }
};

TEST(OpenSSLUnit, BindsOnceWithTheOlderNamesAndTheStandIns) {
  ASSERT_TRUE(LoadOpenSSL());
  ASSERT_TRUE(LoadOpenSSL());
  EXPECT_TRUE(OpenSSLLoaded());
  const TOpenSSLFunctions& a = OpenSSLApi;
  // Renamed functions answer under their old names.
  EXPECT_NE(a.SSLv23_client_method(), nullptr);
  OPENSSL_STACK* stack = a.sk_new_null();
  a.sk_push(stack, const_cast<char*>("x"));
  EXPECT_EQ(a.sk_num(stack), 1);
  a.sk_free(stack);
  // Dropped ones: no locks to install, no SSL 2.0 or 3.0 at all.
  EXPECT_EQ(a.CRYPTO_num_locks(), 0);
  EXPECT_EQ(a.SSLv2_client_method(), nullptr);
  EXPECT_EQ(a.SSLv3_client_method(), nullptr);
  EXPECT_EQ(a.SSLv3_server_method(), nullptr);
  EXPECT_EQ(a.SSL_library_init(), 1);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("gs"), -1, -1, 0);
  EXPECT_EQ(a.X509_NAME_hash(name), X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
  X509_NAME_free(name);
}

TEST(OpenSSLUnit, ReportsEachLibraryThatDoesNotLoadAndTriesAgainNextTime) {
  {
    TLibraryNames names("libgs-missing-ssl.so.3", "libcrypto.so.3");
    test::TErrorLogCapture log;
    EXPECT_FALSE(LoadOpenSSL());
    EXPECT_EQ(log.Lines(), std::vector<std::string>({"Cannot load library: libgs-missing-ssl.so.3"}));
    EXPECT_FALSE(OpenSSLLoaded());
    EXPECT_EQ(OpenSSLApi.SSL_new, nullptr) << "no half-filled table";
  }
  {
    TLibraryNames names("libgs-missing-ssl.so.3", "libgs-missing-crypto.so.3");
    test::TErrorLogCapture log;
    EXPECT_FALSE(LoadOpenSSL());
    EXPECT_EQ(log.Lines(), std::vector<std::string>({"Cannot load library: libgs-missing-ssl.so.3",
                                                   "Cannot load library: libgs-missing-crypto.so.3"}));
    // The next call tries both again; here they load.
    SSLLibraryNames[0] = "libssl.so.3";
    CryptoLibraryNames[0] = "libcrypto.so.3";
    log.Clear();
    EXPECT_TRUE(LoadOpenSSL());
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(OpenSSLUnit, OptionsAccumulateAndBIOResetEmptiesAMemoryBIO) {
  ASSERT_TRUE(LoadOpenSSL());
  SSL_CTX* ctx = OpenSSLApi.SSL_CTX_new(OpenSSLApi.SSLv23_client_method());
  ASSERT_NE(ctx, nullptr);
  SSLCtxSetOptions(ctx, SSL_OP_NO_TICKET);
  const uint64_t both = SSLCtxSetOptions(ctx, SSL_OP_NO_COMPRESSION);
  EXPECT_EQ(both & (SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION), SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  OpenSSLApi.SSL_CTX_free(ctx);

  BIO* bio = OpenSSLApi.BIO_new(OpenSSLApi.BIO_s_mem());
  OpenSSLApi.BIO_puts(bio, "abc");
  EXPECT_EQ(BIO_pending(bio), 3);
  EXPECT_EQ(BIOReset(bio), 1);
  EXPECT_EQ(BIO_pending(bio), 0);
  OpenSSLApi.BIO_free(bio);
}

}  // namespace
}  // namespace gs
