// Digests (MD5, SHA-1, SHA-256, MD4, RIPEMD-160) over 64 MB and over 64-byte
// messages, and Blowfish and DES in CBC mode over 64 MB: ours beside
// OpenSSL's EVP on the same data. libcrypto is bound at run time, as the
// library binds it; the legacy provider brings MD4, RIPEMD-160, Blowfish, DES.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Cipher.h"
#include "Hash.h"
#include "MD5.h"

namespace {

struct TCrypto {
  decltype(&OSSL_PROVIDER_load) ProviderLoad;
  decltype(&EVP_MD_fetch) MdFetch;
  decltype(&EVP_MD_CTX_new) MdCtxNew;
  decltype(&EVP_DigestInit_ex) DigestInit;
  decltype(&EVP_DigestUpdate) DigestUpdate;
  decltype(&EVP_DigestFinal_ex) DigestFinal;
  decltype(&EVP_CIPHER_fetch) CipherFetch;
  decltype(&EVP_CIPHER_CTX_new) CipherCtxNew;
  decltype(&EVP_CipherInit_ex2) CipherInit;
  decltype(&EVP_CIPHER_CTX_set_key_length) SetKeyLength;
  decltype(&EVP_CIPHER_CTX_set_padding) SetPadding;
  decltype(&EVP_CipherUpdate) CipherUpdate;
};

TCrypto* Crypto() {
  static TCrypto* crypto = [] {
    void* lib = dlopen("libcrypto.so.3", RTLD_NOW);
    if (!lib) lib = dlopen("libcrypto.so", RTLD_NOW);
    if (!lib) {
      std::fprintf(stderr, "Cannot load library: libcrypto.so.3\n");
      std::exit(1);
    }
    auto* c = new TCrypto;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (!fn) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(1);
      }
    };
    bind(c->ProviderLoad, "OSSL_PROVIDER_load");
    bind(c->MdFetch, "EVP_MD_fetch");
    bind(c->MdCtxNew, "EVP_MD_CTX_new");
    bind(c->DigestInit, "EVP_DigestInit_ex");
    bind(c->DigestUpdate, "EVP_DigestUpdate");
    bind(c->DigestFinal, "EVP_DigestFinal_ex");
    bind(c->CipherFetch, "EVP_CIPHER_fetch");
    bind(c->CipherCtxNew, "EVP_CIPHER_CTX_new");
    bind(c->CipherInit, "EVP_CipherInit_ex2");
    bind(c->SetKeyLength, "EVP_CIPHER_CTX_set_key_length");
    bind(c->SetPadding, "EVP_CIPHER_CTX_set_padding");
    bind(c->CipherUpdate, "EVP_CipherUpdate");
    c->ProviderLoad(nullptr, "legacy");
    c->ProviderLoad(nullptr, "default");
    return c;
  }();
  return crypto;
}

constexpr size_t kBig = 64u << 20;

const std::string& BigData() {
  static const std::string data = [] {
    std::string s(kBig, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }();
  return data;
}

enum TAlgo { aMD5, aSHA1, aSHA256, aMD4, aRMD160 };
const char* const kEvpNames[] = {"MD5", "SHA1", "SHA256", "MD4", "RIPEMD160"};

// The hash object for the classes of unit Hash (reused, as EVP's context is).
std::unique_ptr<gs::THash> HashObject(TAlgo algo) {
  switch (algo) {
    case aSHA1: return gs::THash_SHA1::Class().Create();
    case aMD4: return gs::THash_MD4::Class().Create();
    case aRMD160: return gs::THash_RipeMD160::Class().Create();
    default: return nullptr;
  }
}

void BM_Digest(benchmark::State& state, TAlgo algo, bool ours, size_t size) {
  const std::string& data = BigData();
  TCrypto* c = Crypto();
  EVP_MD* md = c->MdFetch(nullptr, kEvpNames[algo], nullptr);
  EVP_MD_CTX* ctx = c->MdCtxNew();
  unsigned char out[64];
  unsigned int len;
  // 64-byte messages walk through the big buffer so the data is not always hot.
  size_t offset = 0;
  std::unique_ptr<gs::THash> h = HashObject(algo);
  for (auto _ : state) {
    const char* p = data.data() + offset;
    if (ours && h) {
      h->Init();
      h->Calc(p, static_cast<intptr_t>(size));
      h->Done();
      benchmark::DoNotOptimize(h->DigestKey());
    } else if (ours) {
      benchmark::DoNotOptimize(algo == aMD5 ? gs::MD5Buffer(p, static_cast<int32_t>(size), false)
                                            : gs::SHA256Buffer(p, static_cast<int64_t>(size), false));
    } else {
      c->DigestInit(ctx, md, nullptr);
      c->DigestUpdate(ctx, p, size);
      c->DigestFinal(ctx, out, &len);
      benchmark::DoNotOptimize(out);
    }
    offset = size == kBig ? 0 : (offset + size) % (kBig - size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_CipherCBC(benchmark::State& state, bool blowfish, bool ours) {
  const std::string& data = BigData();
  std::string out(data.size() + 16, '\0');
  const std::string key = blowfish ? std::string("0123456789abcdef") : std::string("01234567");
  const std::string iv(8, '\x5a');
  TCrypto* c = Crypto();
  EVP_CIPHER* cipher = c->CipherFetch(nullptr, blowfish ? "BF-CBC" : "DES-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = c->CipherCtxNew();
  auto ourCipher = blowfish ? gs::TCipher_Blowfish::Class().Create() : gs::TCipher_1DES::Class().Create();
  ourCipher->SetMode(gs::cmCBC);
  ourCipher->Init(key.data(), static_cast<intptr_t>(key.size()), iv.data());
  for (auto _ : state) {
    if (ours) {
      ourCipher->EncodeBuffer(data.data(), out.data(), static_cast<intptr_t>(data.size()));
      ourCipher->Done();
    } else {
      int n = 0;
      c->CipherInit(ctx, cipher, nullptr, nullptr, 1, nullptr);
      c->SetKeyLength(ctx, static_cast<int>(key.size()));
      c->CipherInit(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), 1, nullptr);
      c->SetPadding(ctx, 0);
      c->CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

#define DIGEST_PAIR(algo, name)                                                                    \
  BENCHMARK_CAPTURE(BM_Digest, name##_64MB_ours, algo, true, kBig)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_Digest, name##_64MB_openssl, algo, false, kBig)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_Digest, name##_64B_ours, algo, true, 64);                                   \
  BENCHMARK_CAPTURE(BM_Digest, name##_64B_openssl, algo, false, 64);

DIGEST_PAIR(aMD5, MD5)
DIGEST_PAIR(aSHA1, SHA1)
DIGEST_PAIR(aSHA256, SHA256)
DIGEST_PAIR(aMD4, MD4)
DIGEST_PAIR(aRMD160, RIPEMD160)

BENCHMARK_CAPTURE(BM_CipherCBC, Blowfish_CBC_64MB_ours, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CipherCBC, Blowfish_CBC_64MB_openssl, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CipherCBC, DES_CBC_64MB_ours, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CipherCBC, DES_CBC_64MB_openssl, false, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
