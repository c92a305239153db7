// 2048-bit RSA private-key operation: ours with the primes (CRT) beside
// OpenSSL's raw private operation (no padding), which uses them too; and ours
// with d and n alone beside OpenSSL's BN_mod_exp on the same d and n. Each
// pair's outputs are compared once, outside the timed loop. On CPUs with
// AVX-512 IFMA, OpenSSL's CRT path runs both halves in 52-bit vector lanes,
// and so does ours (GS_CRYPTO_SCALAR=1 in the environment turns ours back to
// its 64-bit scalar code). After the full run the program runs its peer side
// once more in a child with AVX-512 masked off (see kScalarPeerMask), so both
// ratios can be read off one run.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/MallocModes.h"
#include "crypto/FGInt.h"
#include "crypto/FGIntRSA.h"

namespace {

struct TFixture {
  EVP_PKEY* Key = nullptr;
  BIGNUM *N = nullptr, *D = nullptr, *M = nullptr;
  gs::TFGInt FN, FD;
  gs::TRSAKey FKey;
  std::string Message;
};

std::string ToBytes(const BIGNUM* bn) {
  std::string s((BN_num_bits(bn) + 7) / 8, '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

TFixture& Fixture() {
  static TFixture* f = nullptr;
  if (f) return *f;
  f = new TFixture;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
  EVP_PKEY_generate(ctx, &f->Key);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_get_bn_param(f->Key, OSSL_PKEY_PARAM_RSA_N, &f->N);
  EVP_PKEY_get_bn_param(f->Key, OSSL_PKEY_PARAM_RSA_D, &f->D);
  gs::BigIntFromBytes(ToBytes(f->N), f->FN);
  gs::BigIntFromBytes(ToBytes(f->D), f->FD);
  const std::pair<const char*, gs::TFGInt*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, &f->FKey.n},          {OSSL_PKEY_PARAM_RSA_E, &f->FKey.e},
      {OSSL_PKEY_PARAM_RSA_D, &f->FKey.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &f->FKey.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &f->FKey.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &f->FKey.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &f->FKey.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &f->FKey.qp}};
  for (const auto& [name, out] : parts) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(f->Key, name, &bn);
    gs::BigIntFromBytes(ToBytes(bn), *out);
    BN_free(bn);
  }
  // A block the size of the modulus and below it, as the signer pads it.
  f->Message = std::string(1, '\0') + std::string(1, '\x01') + std::string(200, '\xFF') + std::string(54, '\x5A');
  f->M = BN_bin2bn(reinterpret_cast<const unsigned char*>(f->Message.data()), int(f->Message.size()), nullptr);
  return *f;
}

// The peer's raw private operation on the fixture's message, as big-endian
// bytes without leading zeros (the form ours returns).
std::string PeerPrivateOperation(TFixture& f) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.Key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  unsigned char out[256];
  size_t len = sizeof(out);
  EVP_PKEY_sign(ctx, out, &len, reinterpret_cast<const unsigned char*>(f.Message.data()), f.Message.size());
  EVP_PKEY_CTX_free(ctx);
  std::string s(reinterpret_cast<const char*>(out), len);
  return s.substr(std::min(s.find_first_not_of('\0'), s.size()));
}

void Ours_RSAPrivateOperation_CRT(benchmark::State& state) {
  TFixture& f = Fixture();
  std::string result;
  gs::RSAPrivateOperation(f.Message, f.FKey, result);
  if (result != PeerPrivateOperation(f)) state.SkipWithError("result differs from OpenSSL's");
  for (auto _ : state) {
    gs::RSAPrivateOperation(f.Message, f.FKey, result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(Ours_RSAPrivateOperation_CRT)->Unit(benchmark::kMillisecond);

void Ours_RSAPrivateOperation_NoPrimes(benchmark::State& state) {
  TFixture& f = Fixture();
  std::string result;
  gs::RSAPrivateOperation(f.Message, f.FD, f.FN, result);
  if (result != PeerPrivateOperation(f)) state.SkipWithError("result differs from OpenSSL's");
  for (auto _ : state) {
    gs::RSAPrivateOperation(f.Message, f.FD, f.FN, result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(Ours_RSAPrivateOperation_NoPrimes)->Unit(benchmark::kMillisecond);

void OpenSSL_BN_mod_exp(benchmark::State& state) {
  TFixture& f = Fixture();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r = BN_new();
  BN_mod_exp(r, f.M, f.D, f.N, ctx);
  if (ToBytes(r) != PeerPrivateOperation(f)) state.SkipWithError("BN_mod_exp differs from the CRT result");
  for (auto _ : state) {
    BN_mod_exp(r, f.M, f.D, f.N, ctx);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(OpenSSL_BN_mod_exp)->Unit(benchmark::kMillisecond);

void OpenSSL_RSA_NoPadding_CRT(benchmark::State& state) {
  TFixture& f = Fixture();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.Key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  unsigned char out[256];
  for (auto _ : state) {
    size_t len = sizeof(out);
    EVP_PKEY_sign(ctx, out, &len, reinterpret_cast<const unsigned char*>(f.Message.data()), f.Message.size());
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(OpenSSL_RSA_NoPadding_CRT)->Unit(benchmark::kMillisecond);

// OPENSSL_ia32cap is read once when libcrypto loads, so the masked pass is a
// new process. The part after the colon masks CPUID leaf 7 EBX: AVX512F (bit
// 16), DQ (17), IFMA (21), CD (28), BW (30) and VL (31); with them gone the
// peer takes its scalar 64-bit Montgomery code (MULX/ADX stay on).
constexpr const char* kScalarPeerMask = "OPENSSL_ia32cap=~0x0:~0xD0230000";
constexpr const char* kScalarPassVariable = "GS_BENCH_RSA_SCALAR_PEER";

int RunPeerWithoutAvx512(std::vector<char*> args) {
  std::printf("\n==== peer again with %s (no AVX-512, no IFMA) ====\n", kScalarPeerMask);
  // The same flags (repetitions, ...), the peer's benchmarks alone: a later
  // filter overrides an earlier one.
  std::string filter = "--benchmark_filter=OpenSSL_";
  args.insert(args.end() - 1, filter.data());
  return benchmalloc::RunSelf(args.data(), {kScalarPeerMask, std::string(kScalarPassVariable) + "=1"});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc + 1);  // before Initialize takes its flags out
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv(kScalarPassVariable)) return 0;
  return RunPeerWithoutAvx512(std::move(args));
}
