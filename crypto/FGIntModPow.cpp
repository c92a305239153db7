// Modular exponentiation. The 31-bit digits are repacked into full machine
// words for the Montgomery loop: a 2048-bit modulus takes 32 words instead of
// 67 digits, which is what brings a private-key operation near the speed of
// hand-written assembly. The result is the same value either way.
#include "crypto/FGInt.h"

#include <algorithm>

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
constexpr unsigned kDigitBits = 31;
constexpr uint32_t kDigitMask = 0x7FFFFFFF;

using TLimbs = std::vector<TLimb, TWipingAllocator<TLimb>>;

// Digits [1..k] of a into `count` limbs (high bits beyond them dropped).
TLimbs ToLimbs(const TFGInt& a, size_t count) {
  TLimbs out(count, 0);
  const size_t k = a.Number[0];
  for (size_t i = 0; i < k; ++i) {
    const TLimb d = a.Number[i + 1];
    const size_t pos = i * kDigitBits, idx = pos / kLimbBits, sh = pos % kLimbBits;
    if (idx < count) out[idx] |= d << sh;
    if (sh + kDigitBits > kLimbBits && idx + 1 < count) out[idx + 1] |= d >> (kLimbBits - sh);
  }
  return out;
}

void FromLimbs(const TLimbs& limbs, TFGInt& out) {
  const size_t bits = limbs.size() * kLimbBits;
  const size_t k = (bits + kDigitBits - 1) / kDigitBits;
  TFGIntDigits number(k + 1, 0);
  for (size_t i = 0; i < k; ++i) {
    const size_t pos = i * kDigitBits, idx = pos / kLimbBits, sh = pos % kLimbBits;
    TLimb d = limbs[idx] >> sh;
    if (sh + kDigitBits > kLimbBits && idx + 1 < limbs.size()) d |= limbs[idx + 1] << (kLimbBits - sh);
    number[i + 1] = static_cast<uint32_t>(d & kDigitMask);
  }
  size_t used = k;
  while (used > 1 && number[used] == 0) --used;
  number.resize(used + 1);
  number[0] = static_cast<uint32_t>(used);
  out.Number = std::move(number);
  out.Sign = TSign::positive;
}

// r[0..n) += a[0..n) * w; returns the carry out.
inline TLimb MulAdd(TLimb* r, const TLimb* a, size_t n, TLimb w) {
  TLimb c = 0;
#pragma GCC unroll 8
  for (size_t i = 0; i < n; ++i) {
    TWide t = TWide(a[i]) * w + r[i] + c;
    r[i] = static_cast<TLimb>(t);
    c = static_cast<TLimb>(t >> kLimbBits);
  }
  return c;
}

class TMontgomery {
public:
  explicit TMontgomery(TLimbs modulus) : FM(std::move(modulus)), FN(FM.size()), FT(2 * FN + 1) {
    // -m^-1 mod 2^w by Newton's iteration (each step doubles the correct bits).
    TLimb inv = FM[0];
    for (int i = 0; i < 6; ++i) inv *= 2 - FM[0] * inv;
    FM0Inv = TLimb(0) - inv;
  }

  size_t Size() const { return FN; }

  // r := a * b / R mod m
  void Mul(TLimb* r, const TLimb* a, const TLimb* b) {
    std::fill(FT.begin(), FT.end(), 0);
    for (size_t i = 0; i < FN; ++i) FT[i + FN] = MulAdd(&FT[i], a, FN, b[i]);
    Reduce(r);
  }

  // r := a^2 / R mod m; each cross product once, doubled.
  void Sqr(TLimb* r, const TLimb* a) {
    std::fill(FT.begin(), FT.end(), 0);
    for (size_t i = 0; i + 1 < FN; ++i) FT[i + FN] = MulAdd(&FT[2 * i + 1], a + i + 1, FN - i - 1, a[i]);
    TLimb top = 0;
    for (size_t i = 0; i < 2 * FN; ++i) {
      TLimb v = FT[i];
      FT[i] = (v << 1) | top;
      top = v >> (kLimbBits - 1);
    }
    TLimb c = 0;
    for (size_t i = 0; i < FN; ++i) {
      TWide sq = TWide(a[i]) * a[i];
      TWide lo = TWide(FT[2 * i]) + static_cast<TLimb>(sq) + c;
      FT[2 * i] = static_cast<TLimb>(lo);
      TWide hi = TWide(FT[2 * i + 1]) + static_cast<TLimb>(sq >> kLimbBits) + static_cast<TLimb>(lo >> kLimbBits);
      FT[2 * i + 1] = static_cast<TLimb>(hi);
      c = static_cast<TLimb>(hi >> kLimbBits);
    }
    Reduce(r);
  }

private:
  // Montgomery reduction of FT[0..2n) into r, with a final subtraction that
  // runs the same way whether it is needed or not.
  void Reduce(TLimb* r) {
    TLimb carry = 0;
    for (size_t i = 0; i < FN; ++i) {
      const TLimb q = FT[i] * FM0Inv;
      const TLimb c = MulAdd(&FT[i], FM.data(), FN, q);
      TWide s = TWide(FT[i + FN]) + c + carry;
      FT[i + FN] = static_cast<TLimb>(s);
      carry = static_cast<TLimb>(s >> kLimbBits);
    }
    const TLimb* t = &FT[FN];
    TLimb borrow = 0;
    for (size_t i = 0; i < FN; ++i) {
      TWide d = TWide(t[i]) - FM[i] - borrow;
      FSub[i] = static_cast<TLimb>(d);
      borrow = static_cast<TLimb>(d >> kLimbBits) & 1;
    }
    // Keep t when it was below m (a borrow with no carry above it).
    const TLimb keepT = TLimb(0) - (borrow & (carry ^ 1));
    for (size_t i = 0; i < FN; ++i) r[i] = (t[i] & keepT) | (FSub[i] & ~keepT);
  }

  TLimbs FM;
  size_t FN;
  TLimb FM0Inv = 0;
  TLimbs FT;
  TLimbs FSub = TLimbs(FN);
};

constexpr unsigned kWindow = 5;

// Copies entry `index` of the table into out, reading every entry so the
// memory access does not depend on the exponent.
void SelectEntry(const TLimbs& table, size_t n, unsigned index, TLimb* out) {
  std::fill(out, out + n, 0);
  for (unsigned e = 0; e < (1u << kWindow); ++e) {
    TLimb diff = e ^ index;
    TLimb mask = ((diff | (TLimb(0) - diff)) >> (kLimbBits - 1)) - 1;
    const TLimb* src = &table[e * n];
    for (size_t i = 0; i < n; ++i) out[i] |= src[i] & mask;
  }
}

bool IsZeroValue(const TFGInt& a) { return a.Number[0] == 1 && a.Number[1] == 0; }

}  // namespace

void BigIntModPow(const TFGInt& a, const TFGInt& e, const TFGInt& m, TFGInt& c) {
  TFGInt base, modulus;
  BigIntCopy(m, modulus);
  BigIntAbs(modulus);
  BigIntMod(a, modulus, base);
  if (IsZeroValue(base)) {
    c = std::move(base);
    return;
  }
  if ((modulus.Number[1] & 1) == 0) {
    BigIntRelease(c);
    return;
  }
  const size_t k = modulus.Number[0];
  const size_t n = (k * kDigitBits + kLimbBits - 1) / kLimbBits;
  TMontgomery mont(ToLimbs(modulus, n));

  // R = 2^(n*w); the table holds base^i * R mod m for i < 2^window.
  TFGInt shifted, rModM;
  {
    TFGIntDigits r(n * kLimbBits / kDigitBits + 2, 0);
    const size_t bit = n * kLimbBits;
    r[0] = static_cast<uint32_t>(r.size() - 1);
    r[1 + bit / kDigitBits] = uint32_t(1) << (bit % kDigitBits);
    shifted.Number = std::move(r);
    BigIntMod(shifted, modulus, rModM);
    BigIntMulMod(base, rModM, modulus, shifted);
  }
  TLimbs table(n << kWindow);
  {
    TLimbs one = ToLimbs(rModM, n), b1 = ToLimbs(shifted, n);
    std::copy(one.begin(), one.end(), table.begin());
    std::copy(b1.begin(), b1.end(), table.begin() + n);
    for (size_t i = 2; i < (1u << kWindow); ++i) mont.Mul(&table[i * n], &table[(i - 1) * n], b1.data());
  }

  // Fixed windows from the most significant bit: always five squarings and
  // one multiplication per window.
  const size_t digits = e.Number[0];
  size_t bitCount = 0;
  for (size_t i = digits; i-- > 0;) {
    if (e.Number[i + 1] != 0) {
      bitCount = i * kDigitBits + 32 - __builtin_clz(e.Number[i + 1]);
      break;
    }
  }
  auto bitAt = [&](size_t fromTop) {
    const size_t i = bitCount - 1 - fromTop;
    return (e.Number[1 + i / kDigitBits] >> (i % kDigitBits)) & 1;
  };
  TLimbs x(table.begin(), table.begin() + n), entry(n);
  size_t pos = 0;
  size_t first = bitCount % kWindow;
  if (first == 0) first = kWindow;
  bool started = false;
  while (pos < bitCount) {
    const size_t width = started ? kWindow : first;
    unsigned window = 0;
    for (size_t i = 0; i < width; ++i) window = (window << 1) | bitAt(pos + i);
    pos += width;
    if (started) {
      for (size_t i = 0; i < kWindow; ++i) mont.Sqr(x.data(), x.data());
    }
    SelectEntry(table, n, window, entry.data());
    mont.Mul(x.data(), x.data(), entry.data());
    started = true;
  }
  // Out of Montgomery form: multiply by plain 1.
  TLimbs unit(n, 0);
  unit[0] = 1;
  mont.Mul(x.data(), x.data(), unit.data());
  FromLimbs(x, c);
}

}  // namespace gs
