// 2048-bit RSA private-key operation: ours (m^d mod n) beside OpenSSL's
// BN_mod_exp on the same d and n, and beside OpenSSL's raw private operation
// (no padding), which uses the primes (CRT). libcrypto is bound at run time,
// as the library binds it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FGInt.h"
#include "FGIntRSA.h"

namespace {

struct TCrypto {
  decltype(&EVP_PKEY_CTX_new_from_name) CtxNewFromName;
  decltype(&EVP_PKEY_CTX_new) CtxNew;
  decltype(&EVP_PKEY_CTX_free) CtxFree;
  decltype(&EVP_PKEY_keygen_init) KeygenInit;
  decltype(&EVP_PKEY_CTX_set_rsa_keygen_bits) SetBits;
  decltype(&EVP_PKEY_generate) Generate;
  decltype(&EVP_PKEY_get_bn_param) GetBnParam;
  decltype(&EVP_PKEY_sign_init) SignInit;
  decltype(&EVP_PKEY_CTX_set_rsa_padding) SetPadding;
  decltype(&EVP_PKEY_sign) Sign;
  decltype(&BN_new) BnNew;
  decltype(&BN_bn2bin) Bn2Bin;
  decltype(&BN_bin2bn) Bin2Bn;
  decltype(&BN_num_bits) NumBits;
  decltype(&BN_CTX_new) CtxBnNew;
  decltype(&BN_mod_exp) ModExp;
};

TCrypto* gCrypto = nullptr;

template <class F>
void Bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (!f) {
    std::fprintf(stderr, "missing %s\n", name);
    std::exit(1);
  }
}

TCrypto* Crypto() {
  if (gCrypto) return gCrypto;
  void* lib = dlopen("libcrypto.so.3", RTLD_NOW);
  if (!lib) lib = dlopen("libcrypto.so", RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "Cannot load library: libcrypto.so.3\n");
    std::exit(1);
  }
  auto* c = new TCrypto;
  Bind(lib, "EVP_PKEY_CTX_new_from_name", c->CtxNewFromName);
  Bind(lib, "EVP_PKEY_CTX_new", c->CtxNew);
  Bind(lib, "EVP_PKEY_CTX_free", c->CtxFree);
  Bind(lib, "EVP_PKEY_keygen_init", c->KeygenInit);
  Bind(lib, "EVP_PKEY_CTX_set_rsa_keygen_bits", c->SetBits);
  Bind(lib, "EVP_PKEY_generate", c->Generate);
  Bind(lib, "EVP_PKEY_get_bn_param", c->GetBnParam);
  Bind(lib, "EVP_PKEY_sign_init", c->SignInit);
  Bind(lib, "EVP_PKEY_CTX_set_rsa_padding", c->SetPadding);
  Bind(lib, "EVP_PKEY_sign", c->Sign);
  Bind(lib, "BN_new", c->BnNew);
  Bind(lib, "BN_bn2bin", c->Bn2Bin);
  Bind(lib, "BN_bin2bn", c->Bin2Bn);
  Bind(lib, "BN_num_bits", c->NumBits);
  Bind(lib, "BN_CTX_new", c->CtxBnNew);
  Bind(lib, "BN_mod_exp", c->ModExp);
  gCrypto = c;
  return c;
}

struct TFixture {
  EVP_PKEY* Key = nullptr;
  BIGNUM *N = nullptr, *D = nullptr, *M = nullptr;
  gs::TFGInt FN, FD;
  std::string Message;
};

std::string ToBytes(const BIGNUM* bn) {
  std::string s((Crypto()->NumBits(bn) + 7) / 8, '\0');
  Crypto()->Bn2Bin(bn, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

TFixture& Fixture() {
  static TFixture* f = nullptr;
  if (f) return *f;
  TCrypto* c = Crypto();
  f = new TFixture;
  EVP_PKEY_CTX* ctx = c->CtxNewFromName(nullptr, "RSA", nullptr);
  c->KeygenInit(ctx);
  c->SetBits(ctx, 2048);
  c->Generate(ctx, &f->Key);
  c->CtxFree(ctx);
  c->GetBnParam(f->Key, OSSL_PKEY_PARAM_RSA_N, &f->N);
  c->GetBnParam(f->Key, OSSL_PKEY_PARAM_RSA_D, &f->D);
  gs::BigIntFromBytes(ToBytes(f->N), f->FN);
  gs::BigIntFromBytes(ToBytes(f->D), f->FD);
  // A block the size of the modulus and below it, as the signer pads it.
  f->Message = std::string(1, '\0') + std::string(1, '\x01') + std::string(200, '\xFF') + std::string(54, '\x5A');
  f->M = c->Bin2Bn(reinterpret_cast<const unsigned char*>(f->Message.data()), int(f->Message.size()), nullptr);
  return *f;
}

void Ours_RSAPrivateOperation(benchmark::State& state) {
  TFixture& f = Fixture();
  std::string result;
  for (auto _ : state) {
    gs::RSAPrivateOperation(f.Message, f.FD, f.FN, result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(Ours_RSAPrivateOperation)->Unit(benchmark::kMillisecond);

void OpenSSL_BN_mod_exp(benchmark::State& state) {
  TFixture& f = Fixture();
  TCrypto* c = Crypto();
  BN_CTX* ctx = c->CtxBnNew();
  BIGNUM* r = c->BnNew();
  for (auto _ : state) {
    c->ModExp(r, f.M, f.D, f.N, ctx);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(OpenSSL_BN_mod_exp)->Unit(benchmark::kMillisecond);

void OpenSSL_RSA_NoPadding_CRT(benchmark::State& state) {
  TFixture& f = Fixture();
  TCrypto* c = Crypto();
  EVP_PKEY_CTX* ctx = c->CtxNew(f.Key, nullptr);
  c->SignInit(ctx);
  c->SetPadding(ctx, RSA_NO_PADDING);
  unsigned char out[256];
  for (auto _ : state) {
    size_t len = sizeof(out);
    c->Sign(ctx, out, &len, reinterpret_cast<const unsigned char*>(f.Message.data()), f.Message.size());
    benchmark::DoNotOptimize(out);
  }
  c->CtxFree(ctx);
}
BENCHMARK(OpenSSL_RSA_NoPadding_CRT)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
