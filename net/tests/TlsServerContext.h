// A TLS server context of the kind the certificate bindings hold, for the
// loopback peers that tests play: certificate chain and key from one PEM
// file. The caller frees it; nullptr when the file does not load.
#pragma once

#include <string>

#include "crypto/SSLUnit.h"

namespace gs::test {

inline SSL_CTX* TlsServerContext(const std::string& pem) {
  SSL_CTX* client = nullptr;  // making a context binds the TLS library
  if (!SSLCreateClientContext(0, client)) return nullptr;
  OpenSSLApi.SSL_CTX_free(client);
  SSL_CTX* ctx = OpenSSLApi.SSL_CTX_new(OpenSSLApi.SSLv23_server_method());
  if (ctx && OpenSSLApi.SSL_CTX_use_certificate_chain_file(ctx, pem.c_str()) == 1 &&
      OpenSSLApi.SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM) == 1)
    return ctx;
  if (ctx) OpenSSLApi.SSL_CTX_free(ctx);
  return nullptr;
}

}  // namespace gs::test
