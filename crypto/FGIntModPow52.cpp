// Numbers here are N limbs of 52 bits (20 for a 1024-bit modulus: 1040 bits)
// in 512-bit registers of eight 64-bit lanes, the lanes above them zero.
// vpmadd52luq/vpmadd52huq add the low or high 52 bits of the 104-bit products
// of the lanes' low 52 bits, so each lane has 12 bits of headroom to sum
// columns in without carrying.
//
// Multiplication is almost-Montgomery with R = 2^(52N): for a, b < 2m and
// 4m < R it gives a * b / R mod m below 2m (not necessarily below m), which
// is all the next multiplication needs; only the result is reduced fully.
#include "crypto/FGInt.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the intrinsics' deliberately undefined pass-through operands
// for uninitialised variables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace gs {

namespace {

std::atomic<bool> gVectorAllowed{true};

}  // namespace

bool BigIntSetVectorUnits(bool allow) { return gVectorAllowed.exchange(allow); }

bool BigIntVectorUnitsInUse() { return modpow52::Active(); }

namespace modpow52 {

namespace {

constexpr unsigned kLimbBits = 52;

#if defined(__x86_64__)

constexpr uint64_t kLimbMask = (uint64_t(1) << kLimbBits) - 1;
// Five-bit windows for private exponents; a short (public) exponent such as
// 65537 is not worth the 32-entry table.
constexpr unsigned kWindow = 5;
constexpr unsigned kEntries = 1u << kWindow;
constexpr size_t kShortExponentBits = 64;

// A number of N limbs in whole registers, the lanes above them zero.
template <int N>
struct alignas(64) TNum {
  static constexpr int kRegs = (N + 7) / 8;
  uint64_t L[kRegs * 8];
};

template <int N>
struct TModulus {
  TNum<N> M;
  uint64_t K0;  // -m^-1 mod 2^52
};

template <int N>
TNum<N> ToNum(const TFGInt& a) {
  TNum<N> out{};
  BigIntToWords(a, kLimbBits, out.L, N);
  return out;
}

#define GS_IFMA __attribute__((target("avx512f,avx512ifma")))

// r[k] := a[k] * b[k] / R mod m[k] (below 2m[k]) for k < K, the K
// multiplications interleaved step by step. r may be a or b.
//
// Row i adds a * b[i] and y * m, with y chosen so that the lowest lane becomes
// a multiple of 2^52; that lane is then dropped (the division by 2^52) and
// its carry kept aside, to be added to the next lowest lane. The low halves
// of the products land in their own lanes before the shift, the high halves
// one lane up, which after the shift is the same lane index.
//
// Each row waits on the one before it through y, so only the y * m terms sit
// on that path: the terms of a (the high halves of row i with the low halves
// of row i + 1) and the high halves of y * m are summed apart and added with
// the shift.
template <int K, int N>
GS_IFMA inline void MontMul(TNum<N>* r, const TNum<N>* a, const TNum<N>* b, const TModulus<N>* const* m) {
  constexpr int kRegs = TNum<N>::kRegs;
  __m512i acc[K][kRegs], av[K][kRegs], mv[K][kRegs];
  uint64_t carry[K], m0[K];
  const __m512i zero = _mm512_setzero_si512();
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    const __m512i b0 = _mm512_set1_epi64(static_cast<long long>(b[k].L[0]));
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) {
      av[k][j] = _mm512_load_si512(a[k].L + 8 * j);
      mv[k][j] = _mm512_load_si512(m[k]->M.L + 8 * j);
      acc[k][j] = _mm512_madd52lo_epu64(zero, av[k][j], b0);
    }
    carry[k] = 0;
    m0[k] = m[k]->M.L[0];
  }
  for (int i = 0; i < N; ++i) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      const uint64_t t0 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(acc[k][0]))) + carry[k];
      const uint64_t y = (t0 * m[k]->K0) & kLimbMask;
      const __m512i yv = _mm512_set1_epi64(static_cast<long long>(y));
      const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b[k].L[i]));
      const __m512i next = _mm512_set1_epi64(static_cast<long long>(i + 1 < N ? b[k].L[i + 1] : 0));
      __m512i later[kRegs];
#pragma GCC unroll 8
      for (int j = 0; j < kRegs; ++j) {
        acc[k][j] = _mm512_madd52lo_epu64(acc[k][j], mv[k][j], yv);
        later[j] = _mm512_madd52lo_epu64(_mm512_madd52hi_epu64(zero, av[k][j], bi), av[k][j], next);
        later[j] = _mm512_madd52hi_epu64(later[j], mv[k][j], yv);
      }
      carry[k] = (t0 + ((m0[k] * y) & kLimbMask)) >> kLimbBits;
#pragma GCC unroll 8
      for (int j = 0; j < kRegs; ++j) {
        const __m512i above = j + 1 < kRegs ? acc[k][j + 1] : zero;
        acc[k][j] = _mm512_add_epi64(_mm512_alignr_epi64(above, acc[k][j], 1), later[j]);
      }
    }
  }
  // Each lane holds at most 4 * N products' halves (< 2^60): carry them up.
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    alignas(64) uint64_t lanes[kRegs * 8];
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) _mm512_store_si512(lanes + 8 * j, acc[k][j]);
    uint64_t c = carry[k];
    for (int j = 0; j < N; ++j) {
      const uint64_t v = lanes[j] + c;
      r[k].L[j] = v & kLimbMask;
      c = v >> kLimbBits;
    }
    for (int j = N; j < kRegs * 8; ++j) r[k].L[j] = 0;
  }
}

// out[k] := table[k][index[k]], reading every one of the `entries`.
template <int K, int N>
GS_IFMA inline void Select(TNum<N>* out, const TNum<N> (*table)[kEntries], unsigned entries, const unsigned* index) {
  constexpr int kRegs = TNum<N>::kRegs;
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    const __m512i want = _mm512_set1_epi64(index[k]);
    __m512i v[kRegs];
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) v[j] = _mm512_setzero_si512();
    for (unsigned e = 0; e < entries; ++e) {
      const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(e), want);
#pragma GCC unroll 8
      for (int j = 0; j < kRegs; ++j) v[j] = _mm512_mask_mov_epi64(v[j], hit, _mm512_load_si512(table[k][e].L + 8 * j));
    }
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) _mm512_store_si512(out[k].L + 8 * j, v[j]);
  }
}

// a - m when that does not borrow, else a; the same steps either way.
template <int N>
void ReduceOnce(TNum<N>& a, const TNum<N>& m) {
  TNum<N> diff{};
  uint64_t borrow = 0;
  for (int j = 0; j < N; ++j) {
    const uint64_t d = a.L[j] - m.L[j] - borrow;
    borrow = d >> 63;
    diff.L[j] = d & kLimbMask;
  }
  const uint64_t keep = uint64_t(0) - borrow;
  for (int j = 0; j < N; ++j) a.L[j] = (a.L[j] & keep) | (diff.L[j] & ~keep);
}

// Exponent bit i (0 past its digits).
unsigned BitAt(const TFGInt& e, size_t i) {
  const size_t digit = i / kBigIntDigitBits;
  return digit < e.Number[0] ? (e.Number[1 + digit] >> (i % kBigIntDigitBits)) & 1 : 0;
}

// R = 2^(52N) for N limbs.
template <int K, int N>
GS_IFMA void Run(const TFGInt* const base[], const TFGInt* const e[], const TFGInt* const m[], TFGInt* const c[]) {
  using TN = TNum<N>;
  TModulus<N> mod[K];
  const TModulus<N>* mods[K];
  // R^2 mod m, to bring the base into Montgomery form; 1, to take it out.
  TN rr[K]{}, unit[K]{}, x[K]{}, entry[K]{};
  size_t bits = 0;
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    mod[k].M = ToNum<N>(*m[k]);
    uint64_t inv = mod[k].M.L[0];  // m^-1 mod 2^64 by Newton's iteration
    for (int i = 0; i < 6; ++i) inv *= 2 - mod[k].M.L[0] * inv;
    mod[k].K0 = (uint64_t(0) - inv) & kLimbMask;
    mods[k] = &mod[k];
    TFGInt power, r2;
    BigIntPowerOfTwo(2 * N * kLimbBits, power);
    BigIntMod(power, *m[k], r2);
    rr[k] = ToNum<N>(r2);
    unit[k] = TN{};
    unit[k].L[0] = 1;
    x[k] = ToNum<N>(*base[k]);
    bits = std::max(bits, BigIntBitLength(*e[k]));
  }
  const unsigned window = bits > kShortExponentBits ? kWindow : 1, entries = 1u << window;
  // Wiped however the function is left.
  struct TTable {
    TN E[K][kEntries];
    ~TTable() { cryptobits::SecureZero(E, sizeof E); }
  };
  const std::unique_ptr<TTable> holder(new TTable);
  TN (*table)[kEntries] = holder->E;
  // table[k][i] = base^i * R mod m[k]
  MontMul<K>(entry, x, rr, mods);
  MontMul<K>(x, rr, unit, mods);
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    table[k][0] = x[k];
    table[k][1] = entry[k];
  }
  for (unsigned i = 2; i < entries; ++i) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) x[k] = table[k][i - 1];
    MontMul<K>(x, x, entry, mods);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) table[k][i] = x[k];
  }

  // Fixed windows from the top, the first one narrower: the same squarings and
  // multiplications whatever the exponents' bits.
  const size_t windows = (bits + window - 1) / window;
  unsigned index[K];
  auto windowAt = [&](size_t w, int k) {
    unsigned v = 0;
    for (size_t b = window; b-- > 0;) v = (v << 1) | BitAt(*e[k], w * window + b);
    return v;
  };
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) index[k] = windows ? windowAt(windows - 1, k) : 0;
  Select<K>(x, table, entries, index);
  for (size_t w = windows - (windows > 0); w-- > 0;) {
    for (unsigned s = 0; s < window; ++s) MontMul<K>(x, x, x, mods);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) index[k] = windowAt(w, k);
    Select<K>(entry, table, entries, index);
    MontMul<K>(x, x, entry, mods);
  }
  MontMul<K>(x, x, unit, mods);
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    ReduceOnce(x[k], mod[k].M);
    BigIntFromWords(x[k].L, N, kLimbBits, *c[k]);
  }
  for (TN* t : {rr, x, entry}) cryptobits::SecureZero(t, K * sizeof(TN));
  cryptobits::SecureZero(mod, sizeof mod);
}

// GS_CRYPTO_SCALAR in the environment hides the units from the whole process
// (for tools that do not know the instructions, such as valgrind).
bool CpuHasUnits() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma") &&
         std::getenv("GS_CRYPTO_SCALAR") == nullptr;
}

#undef GS_IFMA

#endif  // __x86_64__

}  // namespace

bool Active() {
#if defined(__x86_64__)
  static const bool has = CpuHasUnits();
  return has && gVectorAllowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

size_t Limbs(const TFGInt& m) {
  // The sizes of RSA primes (2048- to 4096-bit keys) and of a 2048-bit
  // modulus; each class takes the moduli that fill its last 64 bits, like the
  // scalar code's fixed-size kernels.
  const size_t bits = BigIntBitLength(m);
  for (const size_t top : {1024, 1536, 2048})
    if (bits > top - 64 && bits <= top) return (top + 2 + kLimbBits - 1) / kLimbBits;
  return 0;
}

void ModPow(int count, const TFGInt* const base[], const TFGInt* const e[], const TFGInt* const m[],
            TFGInt* const c[]) {
#if defined(__x86_64__)
  const int limbs = static_cast<int>(Limbs(*m[0]));
  switch (count == 2 ? -limbs : limbs) {
    case 20: Run<1, 20>(base, e, m, c); break;
    case -20: Run<2, 20>(base, e, m, c); break;
    case 30: Run<1, 30>(base, e, m, c); break;
    case -30: Run<2, 30>(base, e, m, c); break;
    case 40: Run<1, 40>(base, e, m, c); break;
    case -40: Run<2, 40>(base, e, m, c); break;
    default: break;
  }
#else
  (void)count, (void)base, (void)e, (void)m, (void)c;
#endif
}

}  // namespace modpow52
}  // namespace gs

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
