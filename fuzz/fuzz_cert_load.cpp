// Certificate loading over arbitrary bytes: the TLS layer reads a file as a
// client key and chain, a CA list and a revocation list (PEM); the DER forms
// (PKCS#7 and PKCS#12 bundles) go through the bound readers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/SSLUnit.h"
#include "fuzz/FuzzHarness.h"

namespace {

std::string* gFile = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gFile = new std::string(gs::fuzz::ScratchFolder() + "input.pem");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    FILE* f = std::fopen(gFile->c_str(), "wb");
    if (!f) return 0;
    std::fwrite(rest.data(), 1, rest.size(), f);
    std::fclose(f);
    SSL_CTX* ctx = nullptr;
    if (gs::SSLCreateClientContext(5, ctx, (data[0] & 2) ? *gFile : std::string(), false, *gFile, "", *gFile))
      gs::OpenSSLApi.SSL_CTX_free(ctx);
  } else if (gs::LoadOpenSSL()) {
    const gs::TOpenSSLFunctions& a = gs::OpenSSLApi;
    BIO* bio = a.BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size()));
    if (data[0] & 2) {
      // Only the structure: the key derivation runs for as many rounds as
      // the input asks, which is no test of our code.
      if (PKCS12* p12 = a.d2i_PKCS12_bio(bio, nullptr)) a.PKCS12_free(p12);
    } else if (PKCS7* p7 = a.d2i_PKCS7_bio(bio, nullptr)) {
      a.PKCS7_free(p7);
    }
    a.BIO_free(bio);
    a.ERR_clear_error();
  }
  return 0;
}
