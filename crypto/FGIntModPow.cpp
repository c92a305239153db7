// Modular exponentiation. The 31-bit digits are repacked into full machine
// words for the Montgomery loop: a 2048-bit modulus takes 32 words instead of
// 67 digits. The result is the same value either way. Where the CPU has
// 52-bit vector multiply-add units, the usual RSA sizes go to
// FGIntModPow52.cpp instead.
#include "crypto/FGInt.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace gs {

namespace {

#if defined(__SIZEOF_INT128__)
using TLimb = uint64_t;
using TWide = unsigned __int128;
#else
using TLimb = uint32_t;
using TWide = uint64_t;
#endif
constexpr unsigned kLimbBits = sizeof(TLimb) * 8;
constexpr unsigned kDigitBits = kBigIntDigitBits;
constexpr uint32_t kDigitMask = 0x7FFFFFFF;

using TLimbs = std::vector<TLimb, TWipingAllocator<TLimb>>;

// Digits [1..k] of a into `count` words of `bits` bits each (high bits beyond
// them dropped).
template <class T>
void PackDigits(const TFGInt& a, unsigned bits, T* out, size_t count) {
  const T mask = bits == sizeof(T) * 8 ? T(~T(0)) : T((T(1) << bits) - 1);
  std::fill(out, out + count, T(0));
  const size_t k = a.Number[0];
  for (size_t i = 0; i < k; ++i) {
    const T d = a.Number[i + 1];
    const size_t pos = i * kDigitBits, idx = pos / bits, sh = pos % bits;
    if (idx < count) out[idx] |= T(d << sh) & mask;
    if (sh + kDigitBits > bits && idx + 1 < count) out[idx + 1] |= d >> (bits - sh);
  }
}

// out := the value of `count` words of `bits` bits each.
template <class T>
void UnpackDigits(const T* words, size_t count, unsigned bits, TFGInt& out) {
  const size_t k = (count * bits + kDigitBits - 1) / kDigitBits;
  TFGIntDigits number(k + 1, 0);
  for (size_t i = 0; i < k; ++i) {
    const size_t pos = i * kDigitBits, idx = pos / bits, sh = pos % bits;
    T d = words[idx] >> sh;
    if (sh + kDigitBits > bits && idx + 1 < count) d |= words[idx + 1] << (bits - sh);
    number[i + 1] = static_cast<uint32_t>(d & kDigitMask);
  }
  size_t used = k;
  while (used > 1 && number[used] == 0) --used;
  number.resize(used + 1);
  number[0] = static_cast<uint32_t>(used);
  out.Number = std::move(number);
  out.Sign = TSign::positive;
}

TLimbs ToLimbs(const TFGInt& a, size_t count) {
  TLimbs out(count);
  PackDigits(a, kLimbBits, out.data(), count);
  return out;
}

void FromLimbs(const TLimbs& limbs, TFGInt& out) { UnpackDigits(limbs.data(), limbs.size(), kLimbBits, out); }

// The Montgomery kernels, written once for a size known at compile time (the
// usual key sizes, where the loops unroll) and once for any size (kN == 0,
// size n). They sum the product column by column, each column's reduction
// terms with it (product scanning), so the inner step is one multiply and
// three adds in registers.

// r := t[0..n] - m when that does not borrow past t[n], else t[0..n);
// the same steps either way.
template <size_t kN>
inline void SubtractIfAbove(TLimb* r, const TLimb* t, const TLimb* m, size_t n, TLimb* sub) {
  const size_t count = kN ? kN : n;
  TLimb borrow = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < count; ++i) {
    TWide d = TWide(t[i]) - m[i] - borrow;
    sub[i] = static_cast<TLimb>(d);
    borrow = static_cast<TLimb>(d >> kLimbBits) & 1;
  }
  // Keep t when it was below m (a borrow with no carry above it).
  const TLimb keepT = TLimb(0) - (borrow & (t[count] ^ 1));
  for (size_t i = 0; i < count; ++i) r[i] = (t[i] & keepT) | (sub[i] & ~keepT);
}

// A three-word column accumulator.
struct TAcc {
  TLimb C0 = 0, C1 = 0, C2 = 0;

  // (C2, C1, C0) += (carry, hi, lo)
  [[gnu::always_inline]] inline void Add(TLimb lo, TLimb hi, TLimb carry = 0) {
#if defined(__x86_64__)
    unsigned long long c0, c1;
    unsigned char c = _addcarry_u64(0, C0, lo, &c0);
    c = _addcarry_u64(c, C1, hi, &c1);
    C0 = c0;
    C1 = c1;
    C2 += c + carry;
#else
    C0 += lo;
    const TLimb h = hi + (C0 < lo);
    carry += h < hi;
    C1 += h;
    C2 += (C1 < h) + carry;
#endif
  }
  [[gnu::always_inline]] inline void MulAdd(TLimb x, TLimb y) {
    const TWide p = TWide(x) * y;
    Add(static_cast<TLimb>(p), static_cast<TLimb>(p >> kLimbBits));
  }
  // Moves on to the next column, returning the finished low word.
  [[gnu::always_inline]] inline TLimb Shift() {
    const TLimb low = C0;
    C0 = C1;
    C1 = C2;
    C2 = 0;
    return low;
  }
};

// Montgomery reduction interleaved with the columns of the product, which
// `column(k, acc)` adds; r := product / R mod m (t has 3n + 2 words).
template <size_t kN, class TColumn>
inline void MontReduceColumns(TLimb* r, const TLimb* m, TLimb m0Inv, size_t n, TLimb* t, TColumn column) {
  const size_t count = kN ? kN : n;
  TLimb* q = t;
  TLimb* out = t + count;
  TAcc acc;
  for (size_t k = 0; k < count; ++k) {
    column(k, acc);
#pragma GCC unroll 16
    for (size_t j = 0; j < k; ++j) acc.MulAdd(q[j], m[k - j]);
    q[k] = acc.C0 * m0Inv;
    acc.MulAdd(q[k], m[0]);  // clears the low word
    acc.Shift();
  }
  for (size_t k = count; k + 1 < 2 * count; ++k) {
    column(k, acc);
#pragma GCC unroll 16
    for (size_t j = k - count + 1; j < count; ++j) acc.MulAdd(q[j], m[k - j]);
    out[k - count] = acc.Shift();
  }
  out[count - 1] = acc.Shift();
  out[count] = acc.C0;
  SubtractIfAbove<kN>(r, out, m, count, out + count + 1);
}

// r := a * b / R mod m
template <size_t kN>
void MontMul(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb m0Inv, size_t n, TLimb* t) {
  const size_t count = kN ? kN : n;
  MontReduceColumns<kN>(r, m, m0Inv, n, t, [=](size_t k, TAcc& acc) {
    const size_t from = k < count ? 0 : k - count + 1, to = k < count ? k : count - 1;
#pragma GCC unroll 16
    for (size_t i = from; i <= to; ++i) acc.MulAdd(a[i], b[k - i]);
  });
}

// r := a^2 / R mod m; each cross product once, doubled.
template <size_t kN>
void MontSqr(TLimb* r, const TLimb* a, const TLimb* m, TLimb m0Inv, size_t n, TLimb* t) {
  const size_t count = kN ? kN : n;
  MontReduceColumns<kN>(r, m, m0Inv, n, t, [=](size_t k, TAcc& acc) {
    const size_t from = k < count ? 0 : k - count + 1;
    TAcc cross;
#pragma GCC unroll 16
    for (size_t i = from; 2 * i < k; ++i) cross.MulAdd(a[i], a[k - i]);
    acc.Add(cross.C0 << 1, (cross.C1 << 1) | (cross.C0 >> (kLimbBits - 1)),
            (cross.C2 << 1) | (cross.C1 >> (kLimbBits - 1)));
    if (k % 2 == 0) acc.MulAdd(a[k / 2], a[k / 2]);
  });
}

// The 1024-bit kernels (the primes of a 2048-bit key) once more with every
// loop unrolled at compile time: each index is a constant, so the column sums
// are straight-line multiply-adds with no loop control or index arithmetic.
// Larger sizes, and 32-bit words (32 of them for 1024 bits), keep the loops
// above, where full unrolling would only bloat.
template <size_t kBegin, class F, size_t... I>
[[gnu::always_inline]] inline void RangeImpl(F& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, kBegin + I>{}), ...);
}
// f(integral_constant<I>) for kBegin <= I < kEnd.
template <size_t kBegin, size_t kEnd, class F>
[[gnu::always_inline]] inline void Range(F&& f) {
  if constexpr (kEnd > kBegin) RangeImpl<kBegin>(f, std::make_index_sequence<kEnd - kBegin>{});
}

template <size_t kN, class TColumn>
[[gnu::always_inline]] inline void MontReduceUnrolled(TLimb* r, const TLimb* m, TLimb m0Inv, TLimb* t, TColumn column) {
  TLimb* q = t;
  TLimb* out = t + kN;
  TAcc acc;
  Range<0, kN>([&](auto k) __attribute__((always_inline)) {
    column(k, acc);
    Range<0, k>([&](auto j) __attribute__((always_inline)) { acc.MulAdd(q[j], m[k - j]); });
    q[k] = acc.C0 * m0Inv;
    acc.MulAdd(q[k], m[0]);  // clears the low word
    acc.Shift();
  });
  Range<kN, 2 * kN - 1>([&](auto k) __attribute__((always_inline)) {
    column(k, acc);
    Range<k - kN + 1, kN>([&](auto j) __attribute__((always_inline)) { acc.MulAdd(q[j], m[k - j]); });
    out[k - kN] = acc.Shift();
  });
  out[kN - 1] = acc.Shift();
  out[kN] = acc.C0;
  SubtractIfAbove<kN>(r, out, m, kN, out + kN + 1);
}

template <size_t kN>
[[gnu::always_inline]] inline void MontMulUnrolled(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m,
                                                   TLimb m0Inv, size_t, TLimb* t) {
  MontReduceUnrolled<kN>(
      r, m, m0Inv, t, [&](auto k, TAcc& acc) __attribute__((always_inline)) {
        constexpr size_t from = k < kN ? 0 : k - kN + 1, to = k < kN ? k + 1 : kN;
        Range<from, to>([&](auto i) __attribute__((always_inline)) { acc.MulAdd(a[i], b[k - i]); });
      });
}

template <size_t kN>
[[gnu::always_inline]] inline void MontSqrUnrolled(TLimb* r, const TLimb* a, const TLimb* m, TLimb m0Inv, size_t,
                                                   TLimb* t) {
  MontReduceUnrolled<kN>(
      r, m, m0Inv, t, [&](auto k, TAcc& acc) __attribute__((always_inline)) {
        constexpr size_t from = k < kN ? 0 : k - kN + 1;
        TAcc cross;
        Range<from, (k + 1) / 2>([&](auto i) __attribute__((always_inline)) { cross.MulAdd(a[i], a[k - i]); });
        acc.Add(cross.C0 << 1, (cross.C1 << 1) | (cross.C0 >> (kLimbBits - 1)),
                (cross.C2 << 1) | (cross.C1 >> (kLimbBits - 1)));
        if constexpr (k % 2 == 0) acc.MulAdd(a[k / 2], a[k / 2]);
      });
}

constexpr size_t kWordsPer1024 = 1024 / kLimbBits;

#if defined(__SIZEOF_INT128__)
void MontMul1024(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb m0Inv, size_t n, TLimb* t) {
  MontMulUnrolled<kWordsPer1024>(r, a, b, m, m0Inv, n, t);
}
void MontSqr1024(TLimb* r, const TLimb* a, const TLimb* m, TLimb m0Inv, size_t n, TLimb* t) {
  MontSqrUnrolled<kWordsPer1024>(r, a, m, m0Inv, n, t);
}
#endif

class TMontgomery {
public:
  explicit TMontgomery(TLimbs modulus) : FM(std::move(modulus)), FN(FM.size()), FT(3 * FN + 2) {
    // -m^-1 mod 2^w by Newton's iteration (each step doubles the correct bits).
    TLimb inv = FM[0];
    for (int i = 0; i < 6; ++i) inv *= 2 - FM[0] * inv;
    FM0Inv = TLimb(0) - inv;
    switch (FN / kWordsPer1024 * (FN % kWordsPer1024 == 0)) {
      case 1:
#if defined(__SIZEOF_INT128__)
        FMul = &MontMul1024;
        FSqr = &MontSqr1024;
#else
        Use<kWordsPer1024>();
#endif
        break;
      case 2: Use<2 * kWordsPer1024>(); break;
      case 3: Use<3 * kWordsPer1024>(); break;
      case 4: Use<4 * kWordsPer1024>(); break;
      default: Use<0>(); break;
    }
  }

  size_t Size() const { return FN; }

  // r := a * b / R mod m
  void Mul(TLimb* r, const TLimb* a, const TLimb* b) { FMul(r, a, b, FM.data(), FM0Inv, FN, FT.data()); }

  // r := a^2 / R mod m
  void Sqr(TLimb* r, const TLimb* a) { FSqr(r, a, FM.data(), FM0Inv, FN, FT.data()); }

private:
  template <size_t kN>
  void Use() {
    FMul = &MontMul<kN>;
    FSqr = &MontSqr<kN>;
  }

  TLimbs FM;
  size_t FN;
  TLimb FM0Inv = 0;
  TLimbs FT;
  void (*FMul)(TLimb*, const TLimb*, const TLimb*, const TLimb*, TLimb, size_t, TLimb*) = nullptr;
  void (*FSqr)(TLimb*, const TLimb*, const TLimb*, TLimb, size_t, TLimb*) = nullptr;
};

// Five-bit windows for private exponents; a short (public) exponent such as
// 65537 is not worth the 32-entry table.
constexpr unsigned kWindow = 5;
constexpr size_t kShortExponentBits = 64;

// Copies entry `index` of the table into out, reading every entry so the
// memory access does not depend on the exponent.
void SelectEntry(const TLimbs& table, size_t n, unsigned window, unsigned index, TLimb* out) {
  // Two words at a time in a vector register, each summed over all entries
  // before it is stored; the last odd word goes alone.
  using TPair = TLimb __attribute__((vector_size(2 * sizeof(TLimb))));
  const unsigned entries = 1u << window;
  TPair masks[1u << kWindow];
  for (unsigned e = 0; e < entries; ++e) {
    const TLimb diff = e ^ index;
    const TLimb mask = ((diff | (TLimb(0) - diff)) >> (kLimbBits - 1)) - 1;
    masks[e] = TPair{mask, mask};
  }
  const TLimb* base = table.data();
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    TPair sum = {0, 0};
    for (unsigned e = 0; e < entries; ++e) {
      TPair v;
      std::memcpy(&v, base + e * n + i, sizeof v);
      sum |= v & masks[e];
    }
    std::memcpy(out + i, &sum, sizeof sum);
  }
  if (i < n) {
    TLimb word = 0;
    for (unsigned e = 0; e < entries; ++e) word |= base[e * n + i] & masks[e][0];
    out[i] = word;
  }
}

bool IsZeroValue(const TFGInt& a) { return a.Number[0] == 1 && a.Number[1] == 0; }

// modulus := |m| and base := a mod modulus. False when that settles c: 0 for
// a zero base, empty for an even modulus.
bool PrepareModPow(const TFGInt& a, const TFGInt& m, TFGInt& base, TFGInt& modulus, TFGInt& c) {
  BigIntCopy(m, modulus);
  BigIntAbs(modulus);
  BigIntMod(a, modulus, base);
  if (IsZeroValue(base)) {
    c = std::move(base);
    return false;
  }
  if ((modulus.Number[1] & 1) == 0) {
    BigIntRelease(c);
    return false;
  }
  return true;
}

// c := base^e mod modulus for a prepared base and modulus, in 64-bit words.
void ModPowScalar(const TFGInt& base, const TFGInt& e, const TFGInt& modulus, TFGInt& c) {
  // Words for the modulus's own bit length, so a 1024-bit one takes 16 words
  // (its 34 digits would round up to 17) and meets the fixed-size kernels.
  const size_t modulusBits = BigIntBitLength(modulus);
  const size_t n = (modulusBits + kLimbBits - 1) / kLimbBits;
  TMontgomery mont(ToLimbs(modulus, n));

  // R = 2^(n*w); the table holds base^i * R mod m for i < 2^window.
  TFGInt shifted, rModM;
  {
    BigIntPowerOfTwo(n * kLimbBits, shifted);
    BigIntMod(shifted, modulus, rModM);
    BigIntMulMod(base, rModM, modulus, shifted);
  }
  const size_t bitCount = BigIntBitLength(e);
  const unsigned window = bitCount > kShortExponentBits ? kWindow : 1;
  TLimbs table(n << window);
  {
    TLimbs one = ToLimbs(rModM, n), b1 = ToLimbs(shifted, n);
    std::copy(one.begin(), one.end(), table.begin());
    std::copy(b1.begin(), b1.end(), table.begin() + n);
    for (size_t i = 2; i < (1u << window); ++i) mont.Mul(&table[i * n], &table[(i - 1) * n], b1.data());
  }

  // Fixed windows from the most significant bit: always the same squarings
  // and one multiplication per window.
  auto bitAt = [&](size_t fromTop) {
    const size_t i = bitCount - 1 - fromTop;
    return (e.Number[1 + i / kDigitBits] >> (i % kDigitBits)) & 1;
  };
  TLimbs x(table.begin(), table.begin() + n), entry(n);
  size_t pos = 0;
  size_t first = bitCount % window;
  if (first == 0) first = window;
  bool started = false;
  while (pos < bitCount) {
    const size_t width = started ? window : first;
    unsigned bits = 0;
    for (size_t i = 0; i < width; ++i) bits = (bits << 1) | bitAt(pos + i);
    pos += width;
    if (started) {
      for (size_t i = 0; i < window; ++i) mont.Sqr(x.data(), x.data());
    }
    SelectEntry(table, n, window, bits, entry.data());
    mont.Mul(x.data(), x.data(), entry.data());
    started = true;
  }
  // Out of Montgomery form: multiply by plain 1.
  TLimbs unit(n, 0);
  unit[0] = 1;
  mont.Mul(x.data(), x.data(), unit.data());
  FromLimbs(x, c);
}

}  // namespace

size_t BigIntBitLength(const TFGInt& a) {
  for (size_t i = a.Number[0]; i > 0; --i)
    if (a.Number[i] != 0) return (i - 1) * kDigitBits + 32 - __builtin_clz(a.Number[i]);
  return 0;
}

void BigIntPowerOfTwo(size_t bit, TFGInt& out) {
  out.Sign = TSign::positive;
  out.Number.assign(bit / kDigitBits + 2, 0);
  out.Number[0] = static_cast<uint32_t>(out.Number.size() - 1);
  out.Number[1 + bit / kDigitBits] = uint32_t(1) << (bit % kDigitBits);
}

void BigIntToWords(const TFGInt& a, unsigned bits, uint64_t* words, size_t count) {
  PackDigits(a, bits, words, count);
}

void BigIntFromWords(const uint64_t* words, size_t count, unsigned bits, TFGInt& out) {
  UnpackDigits(words, count, bits, out);
}

void BigIntModPow(const TFGInt& a, const TFGInt& e, const TFGInt& m, TFGInt& c) {
  TFGInt base, modulus;
  if (!PrepareModPow(a, m, base, modulus, c)) return;
  if (modpow52::Active() && modpow52::Limbs(modulus) != 0) {
    const TFGInt* bases[] = {&base};
    const TFGInt* exponents[] = {&e};
    const TFGInt* moduli[] = {&modulus};
    TFGInt* results[] = {&c};
    modpow52::ModPow(1, bases, exponents, moduli, results);
    return;
  }
  ModPowScalar(base, e, modulus, c);
}

void BigIntModPowPair(const TFGInt& a, const TFGInt& e1, const TFGInt& m1, const TFGInt& e2, const TFGInt& m2,
                      TFGInt& c1, TFGInt& c2) {
  TFGInt base1, modulus1, base2, modulus2, r1, r2;
  const bool open1 = PrepareModPow(a, m1, base1, modulus1, r1);
  const bool open2 = PrepareModPow(a, m2, base2, modulus2, r2);
  if (open1 && open2 && modpow52::Active() && modpow52::Limbs(modulus1) != 0 &&
      modpow52::Limbs(modulus1) == modpow52::Limbs(modulus2)) {
    const TFGInt* bases[] = {&base1, &base2};
    const TFGInt* exponents[] = {&e1, &e2};
    const TFGInt* moduli[] = {&modulus1, &modulus2};
    TFGInt* results[] = {&r1, &r2};
    modpow52::ModPow(2, bases, exponents, moduli, results);
  } else {
    if (open1) BigIntModPow(base1, e1, modulus1, r1);
    if (open2) BigIntModPow(base2, e2, modulus2, r2);
  }
  c1 = std::move(r1);
  c2 = std::move(r2);
}

}  // namespace gs
