// Digests (MD5, SHA-1, SHA-256, MD4, RIPEMD-160) over 64 MB and over 64-byte
// messages, and Blowfish and DES in CBC mode over 64 MB: ours beside
// OpenSSL's EVP on the same data. Each OpenSSL figure is labelled with the
// provider that served it: the legacy provider's plain C code is a weak peer,
// not OpenSSL at its best.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

#include "crypto/Cipher.h"
#include "crypto/Hash.h"
#include "crypto/MD5.h"

namespace {

// The legacy provider brings MD4, RIPEMD-160, Blowfish and DES; once a
// provider is loaded explicitly the default one no longer loads by itself.
void LoadProviders() {
  static const bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return true;
  }();
  (void)loaded;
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

// "provider: legacy (weak peer)" or "provider: default".
std::string ProviderLabel(const OSSL_PROVIDER* provider) {
  const std::string name = provider ? OSSL_PROVIDER_get0_name(provider) : "none";
  return "provider: " + name + (name == "legacy" ? " (weak peer)" : "");
}

void BM_Digest(benchmark::State& state, TAlgo algo, bool ours, size_t size) {
  const std::string& data = BigData();
  LoadProviders();
  EVP_MD* md = EVP_MD_fetch(nullptr, kEvpNames[algo], nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[64];
  unsigned int len;
  // 64-byte messages walk through the big buffer so the data is not always hot.
  size_t offset = 0;
  std::unique_ptr<gs::THash> h = HashObject(algo);
  if (!ours) state.SetLabel(ProviderLabel(EVP_MD_get0_provider(md)));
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
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, p, size);
      EVP_DigestFinal_ex(ctx, out, &len);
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
  LoadProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, blowfish ? "BF-CBC" : "DES-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto ourCipher = blowfish ? gs::TCipher_Blowfish::Class().Create() : gs::TCipher_1DES::Class().Create();
  ourCipher->SetMode(gs::cmCBC);
  ourCipher->Init(key.data(), static_cast<intptr_t>(key.size()), iv.data());
  if (!ours) state.SetLabel(ProviderLabel(EVP_CIPHER_get0_provider(cipher)));
  for (auto _ : state) {
    if (ours) {
      ourCipher->EncodeBuffer(data.data(), out.data(), static_cast<intptr_t>(data.size()));
      ourCipher->Done();
    } else {
      int n = 0;
      EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, 1, nullptr);
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
      EVP_CipherInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), 1, nullptr);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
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
