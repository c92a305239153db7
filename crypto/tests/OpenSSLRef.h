// Reference digests and ciphers from OpenSSL for cross-checks (the legacy
// provider brings MD4, RIPEMD-160, Blowfish and DES).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace gs::test {

// The static initializer runs once, so calling this before each use is cheap. If loading fails the
// result is kept, and every later call throws as well.
inline void LoadOpenSSLProviders() {
  static OSSL_PROVIDER* legacy = nullptr;
  static OSSL_PROVIDER* standard = nullptr;
  static const bool loaded = [] {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider by hand turns off OpenSSL's automatic loading of the default one, so it
    // has to be loaded explicitly or SHA-1 and others could not be fetched.
    standard = OSSL_PROVIDER_load(nullptr, "default");
    // Unloaded at exit so that the leak check sees only our own allocations.
    std::atexit([] {
      // The providers go before OPENSSL_cleanup, which tears down the library they belong to.
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (standard) OSSL_PROVIDER_unload(standard);
      OPENSSL_cleanup();
    });
    return legacy && standard;
  }();
  if (!loaded) throw std::runtime_error("OpenSSL legacy provider not available");
}

// Returns the raw digest, not hex. The name is an OpenSSL algorithm name, and an unknown one
// throws.
inline std::string RefDigest(const char* name, const std::string& data) {
  LoadOpenSSLProviders();
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw std::runtime_error(std::string("no OpenSSL digest ") + name);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const int ok = EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  // Freed before the result is checked, so the throw below leaks nothing.
  EVP_MD_free(md);
  if (!ok) throw std::runtime_error("EVP_Digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// Encrypts or decrypts with an OpenSSL cipher, without padding.
inline std::string RefCipher(const char* name, bool encrypt, const std::string& key, const std::string& iv,
                             const std::string& data) {
  LoadOpenSSLProviders();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) throw std::runtime_error(std::string("no OpenSSL cipher ") + name);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 64, '\0');
  int n1 = 0, n2 = 0;
  // The order matters: the cipher is chosen first, then the key length is set, and the key follows
  // in a second init, where -1 keeps the direction. Ciphers with a variable key length would
  // otherwise read the key at their default length. With padding off, a block mode needs whole
  // blocks, or the final step fails.
  bool ok = EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
            EVP_CipherInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()), -1,
                               nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                             reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  if (!ok) throw std::runtime_error(std::string("OpenSSL cipher failed: ") + name);
  // The buffer had 64 spare bytes; this cuts it to what the update and the final step wrote.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

inline std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return s;
}

inline std::string Hex(const std::string& raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. 0xa9, for example,
  // gives 10 and 9, so "a9".
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  // An odd last digit is ignored: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Feeds data in chunks taken in turn from sizes (so every block border is
// crossed at every offset for a mixed list), calling feed(ptr, len).
template <typename Feed>
void FeedInChunks(const std::string& data, std::initializer_list<size_t> sizes, Feed&& feed) {
  size_t pos = 0;
  auto it = sizes.begin();
  // Empty data never calls feed. The list must contain a size above zero, or pos would never
  // advance and the loop would not end.
  while (pos < data.size()) {
    const size_t n = std::min(*it, data.size() - pos);
    feed(data.data() + pos, n);
    pos += n;
    // Starts over at the end of the list: sizes 1, 63, 64 give chunks at offsets 0, 1, 64, 128,
    // 129 and so on.
    if (++it == sizes.end()) it = sizes.begin();
  }
}

// One-chunk sizes and a mixed run around the 64-byte block.
inline constexpr std::initializer_list<size_t> kSplits[] = {{1}, {7}, {63}, {64}, {65}, {1000}, {1, 63, 64, 65, 3, 128}};

}  // namespace gs::test
