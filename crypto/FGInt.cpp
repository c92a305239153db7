/*
 * Does signed big-integer arithmetic on 31-bit digits, and converts values to and from bit text,
 * big-endian bytes and decimal text. Arithmetic functions read their inputs through TView, work on
 * bare magnitudes in a fresh TMag, and settle the sign separately. Store then trims the result,
 * puts the count in front and replaces the output's array. Since Store comes after the last read
 * of the inputs, an output may be the same object as an input. Division, remainders, GCD and the
 * modular inverse all rest on MagDivMod.
 */
#include "crypto/FGInt.h"

#include <algorithm>

namespace gs {

namespace {

constexpr uint32_t kDigitBits = kBigIntDigitBits;
constexpr uint32_t kDigitMask = 0x7FFFFFFF;
constexpr uint64_t kBase = uint64_t(1) << kDigitBits;

// Digits without the count slot, least significant first; kept trimmed.
using TMag = TFGIntDigits;

// Borrowed digits without the count slot. A view owns nothing, so it is stale once the TFGInt or
// TMag behind it gets a new array; finish reading it before storing to that object.
struct TView {
  const uint32_t* D;
  size_t N;
  uint32_t operator[](size_t i) const { return D[i]; }
};

TView View(const TFGInt& a) {
  // An empty number has no count slot to read, so it becomes a view of zero digits, which IsZero
  // treats as zero.
  if (a.Number.empty()) return {nullptr, 0};
  return {a.Number.data() + 1, a.Number[0]};
}

TView View(const TMag& m) { return {m.data(), m.size()}; }

// Cmp decides by length first, so a magnitude must carry no high zero digits. Zero is kept as one
// digit 0, and an empty vector is turned into that form too.
void TrimHighZeros(TMag& m) {
  while (m.size() > 1 && m.back() == 0) m.pop_back();
  if (m.empty()) m.push_back(0);
}

bool IsZero(TView v) { return v.N == 0 || (v.N == 1 && v.D[0] == 0); }

// Builds the counted array on the side and moves it in as the last step. Views of out's former
// digits end here.
void Store(TMag&& mag, TSign sign, TFGInt& out) {
  TrimHighZeros(mag);
  TFGIntDigits number;
  number.reserve(mag.size() + 1);
  number.push_back(static_cast<uint32_t>(mag.size()));
  number.insert(number.end(), mag.begin(), mag.end());
  out.Number = std::move(number);
  out.Sign = sign;
}

TMag ToMag(TView v) {
  TMag m(v.D, v.D + v.N);
  TrimHighZeros(m);
  return m;
}

// -1, 0, 1 for |a| <, =, > |b| (both trimmed).
int Cmp(TView a, TView b) {
  if (a.N != b.N) return a.N < b.N ? -1 : 1;
  for (size_t i = a.N; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

TMag MagAdd(TView a, TView b) {
  if (a.N < b.N) std::swap(a, b);
  TMag r(a.N + 1);
  uint32_t carry = 0;
  for (size_t i = 0; i < a.N; ++i) {
    // The largest sum is 2 * (2^31 - 1) + 1 = 2^32 - 1, so 32 bits hold it and bit 31 is the
    // carry.
    uint32_t s = a[i] + (i < b.N ? b[i] : 0) + carry;  // < 2^32
    r[i] = s & kDigitMask;
    carry = s >> kDigitBits;
  }
  r[a.N] = carry;
  TrimHighZeros(r);
  return r;
}

// |a| - |b| with |a| >= |b|.
TMag MagSub(TView a, TView b) {
  TMag r(a.N);
  uint32_t borrow = 0;
  for (size_t i = 0; i < a.N; ++i) {
    // The signed 64-bit type lets the difference go below zero. With digits 3 - 5 and no borrow, s
    // is -2, the stored digit is 2^31 - 2 and the next column pays 1. A borrow left after the top
    // digit is dropped, hence the need for |a| >= |b|.
    int64_t s = int64_t(a[i]) - (i < b.N ? b[i] : 0) - borrow;
    borrow = s < 0;
    r[i] = static_cast<uint32_t>(s + (borrow ? int64_t(kBase) : 0));
  }
  TrimHighZeros(r);
  return r;
}

TMag MagMul(TView a, TView b) {
  TMag r(a.N + b.N, 0);
  for (size_t i = 0; i < a.N; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    // Skipping the row is sound because r[i + b.N] has not been written by earlier rows and still
    // holds its initial 0.
    if (ai == 0) continue;
    for (size_t j = 0; j < b.N; ++j) {
      uint64_t t = ai * b[j] + r[i + j] + carry;  // < 2^63
      r[i + j] = static_cast<uint32_t>(t & kDigitMask);
      carry = t >> kDigitBits;
    }
    r[i + b.N] = static_cast<uint32_t>(carry);
  }
  TrimHighZeros(r);
  return r;
}

// Each cross product once, then doubled, then the squares of the digits.
TMag MagSquare(TView a) {
  TMag r(2 * a.N, 0);
  for (size_t i = 0; i < a.N; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (size_t j = i + 1; j < a.N; ++j) {
      uint64_t t = ai * a[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(t & kDigitMask);
      carry = t >> kDigitBits;
    }
    r[i + a.N] = static_cast<uint32_t>(carry);
  }
  uint64_t carry = 0;
  for (size_t k = 0; k < r.size(); ++k) {
    uint64_t t = (uint64_t(r[k]) << 1) + carry;
    // Digit i squared belongs to column 2i, so only even columns gain a square. For digits (2, 1)
    // the cross pass leaves 2 in column 1; this pass doubles it to 4 and adds 4 and 1 in columns 0
    // and 2, giving 4 + 4B + B^2 for base B.
    if (k % 2 == 0) t += uint64_t(a[k / 2]) * a[k / 2];
    r[k] = static_cast<uint32_t>(t & kDigitMask);
    carry = t >> kDigitBits;
  }
  TrimHighZeros(r);
  return r;
}

// In place; returns the remainder.
uint32_t MagDivSmall(TMag& a, uint32_t divisor) {
  uint64_t rem = 0;
  for (size_t i = a.size(); i-- > 0;) {
    // rem is below the divisor, so cur is below divisor * 2^31 and each quotient digit fits in 31
    // bits.
    uint64_t cur = (rem << kDigitBits) | a[i];
    a[i] = static_cast<uint32_t>(cur / divisor);
    rem = cur % divisor;
  }
  TrimHighZeros(a);
  return static_cast<uint32_t>(rem);
}

// Long division of magnitudes (Knuth's algorithm D in base 2^31). A zero
// divisor gives quotient 0 and remainder |u| rather than a fault.
void MagDivMod(TView u, TView v, TMag& q, TMag& r) {
  // Past this test u has at least as many digits as v, so u.N - n below cannot wrap.
  if (IsZero(v) || Cmp(u, v) < 0) {
    q.assign(1, 0);
    r = ToMag(u);
    return;
  }
  const size_t n = v.N;
  // The general path looks at the divisor's top two digits, so a single-digit divisor needs its
  // own route.
  if (n == 1) {
    q = ToMag(u);
    r.assign(1, MagDivSmall(q, v[0]));
    return;
  }
  const size_t m = u.N - n;
  // Normalise so that the divisor's top digit has bit 30 set.
  int shift = 0;
  while (((v[n - 1] << shift) & 0x40000000) == 0) ++shift;
  // un has one digit more than u to take the bits that the shift pushes out of the top.
  TMag vn(n), un(u.N + 1);
  uint32_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t t = (uint64_t(v[i]) << shift) | carry;
    vn[i] = static_cast<uint32_t>(t & kDigitMask);
    carry = static_cast<uint32_t>(t >> kDigitBits);
  }
  carry = 0;
  for (size_t i = 0; i < u.N; ++i) {
    uint64_t t = (uint64_t(u[i]) << shift) | carry;
    un[i] = static_cast<uint32_t>(t & kDigitMask);
    carry = static_cast<uint32_t>(t >> kDigitBits);
  }
  un[u.N] = carry;
  q.assign(m + 1, 0);
  const uint64_t vTop = vn[n - 1], vNext = vn[n - 2];
  for (size_t j = m + 1; j-- > 0;) {
    // Estimates a quotient digit from the top two digits of the current remainder over the
    // divisor's top digit. With the divisor normalised the estimate is never too small and at most
    // slightly too large; the loop below uses the next digit of each to lower it.
    uint64_t num = (uint64_t(un[j + n]) << kDigitBits) | un[j + n - 1];
    uint64_t qhat = num / vTop, rhat = num % vTop;
    while (qhat >= kBase || qhat * vNext > ((rhat << kDigitBits) | un[j + n - 2])) {
      --qhat;
      rhat += vTop;
      // Beyond this point the comparison could no longer lower the estimate, and leaving also
      // keeps rhat << 31 within 64 bits.
      if (rhat >= kBase) break;
    }
    // Subtracts qhat * vn from the window of un starting at j. mulCarry carries the product upward
    // while borrow carries the subtraction, and both are settled in the window's top digit.
    int64_t borrow = 0;
    uint64_t mulCarry = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t p = qhat * vn[i] + mulCarry;
      mulCarry = p >> kDigitBits;
      int64_t t = int64_t(un[i + j]) - int64_t(p & kDigitMask) - borrow;
      borrow = t < 0;
      un[i + j] = static_cast<uint32_t>(t + (borrow ? int64_t(kBase) : 0));
    }
    int64_t t = int64_t(un[j + n]) - int64_t(mulCarry) - borrow;
    if (t < 0) {
      // The estimate was one too large: add the divisor back.
      un[j + n] = static_cast<uint32_t>(t + int64_t(kBase));
      --qhat;
      uint32_t c = 0;
      for (size_t i = 0; i < n; ++i) {
        uint32_t s = un[i + j] + vn[i] + c;
        un[i + j] = s & kDigitMask;
        c = s >> kDigitBits;
      }
      // The carry out of the add-back cancels the borrow covered by kBase above, so the mask drops
      // it on purpose.
      un[j + n] = (un[j + n] + c) & kDigitMask;
    } else {
      un[j + n] = static_cast<uint32_t>(t);
    }
    q[j] = static_cast<uint32_t>(qhat);
  }
  TrimHighZeros(q);
  // What is left in the low digits of un is the remainder times 2^shift; shifting right, with low
  // bits taken from the next digit up, undoes the normalisation.
  r.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    uint64_t t = (uint64_t(un[i]) >> shift) | ((uint64_t(un[i + 1]) << (kDigitBits - shift)) & kDigitMask);
    r[i] = static_cast<uint32_t>(t & kDigitMask);
  }
  TrimHighZeros(r);
}

TSign Flip(TSign s) { return s == TSign::positive ? TSign::negative : TSign::positive; }

// Equal signs add the magnitudes; unequal signs subtract the smaller from the larger and take the
// larger one's sign. For 5 + (-8), Cmp gives -1, so the result is 8 - 5 with b's sign: -3.
void SignedAdd(TView a, TSign sa, TView b, TSign sb, TFGInt& c) {
  if (sa == sb) {
    Store(MagAdd(a, b), sa, c);
    return;
  }
  int cmp = Cmp(a, b);
  if (cmp == 0) {
    Store(TMag(1, 0), sa, c);
  } else if (cmp > 0) {
    Store(MagSub(a, b), sa, c);
  } else {
    Store(MagSub(b, a), sb, c);
  }
}

// |a| mod |m| as a magnitude.
TMag ModMag(TView a, TSign sa, TView m) {
  TMag q, r;
  MagDivMod(a, m, q, r);
  // Lifts the remainder of a negative value into 0..|m|-1: for -7 mod 5 the division leaves 2, and
  // 5 - 2 gives 3. A zero remainder must stay 0 rather than become |m|.
  if (sa == TSign::negative && !IsZero(View(r))) r = MagSub(m, View(r));
  return r;
}

}  // namespace

// ---- Conversions ----

void BigIntFromBitText(const std::string& s, TFGInt& out) {
  size_t start = s.find_first_not_of('0');
  // Empty or all-zero text leaves len at 0 and mag without digits, which Store turns into the
  // number 0.
  if (start == std::string::npos) start = s.size();
  const size_t len = s.size() - start;
  TMag mag((len + kDigitBits - 1) / kDigitBits, 0);
  // Digits are filled 31 bits at a time from the end of the text.
  for (size_t i = 0; i < len; ++i) {
    // Characters other than '1' count as 0 bits. The character 31 places before the last one lands
    // in bit 0 of digit 1.
    if (s[s.size() - 1 - i] == '1') mag[i / kDigitBits] |= uint32_t(1) << (i % kDigitBits);
  }
  Store(std::move(mag), TSign::positive, out);
}

std::string BigIntToBitText(const TFGInt& a) {
  TView v = View(a);
  std::string s;
  s.reserve(v.N * kDigitBits);
  for (size_t i = v.N; i-- > 0;)
    for (int b = kDigitBits - 1; b >= 0; --b) s.push_back((v[i] >> b) & 1 ? '1' : '0');
  size_t start = s.find_first_not_of('0');
  if (start == std::string::npos) return "0";
  return s.substr(start);
}

void BigIntFromBytes(const std::string& s, TFGInt& out) {
  const size_t bits = s.size() * 8;
  TMag mag((bits + kDigitBits - 1) / kDigitBits + 1, 0);
  for (size_t i = 0; i < s.size(); ++i) {
    const uint32_t byte = static_cast<uint8_t>(s[s.size() - 1 - i]);
    const size_t pos = i * 8;
    const size_t idx = pos / kDigitBits, sh = pos % kDigitBits;
    mag[idx] |= (byte << sh) & kDigitMask;
    // A byte can straddle two digits. The fourth byte from the end starts at bit 24, so 7 of its
    // bits go to digit 0 and its top bit goes to digit 1.
    if (sh + 8 > kDigitBits) mag[idx + 1] |= byte >> (kDigitBits - sh);
  }
  Store(std::move(mag), TSign::positive, out);
}

std::string BigIntToBytes(const TFGInt& a) {
  TView v = View(a);
  std::string out;
  if (v.N == 0) return out;
  size_t bits = 0;
  for (size_t i = v.N; i-- > 0;) {
    if (v[i] != 0) {
      bits = i * kDigitBits + 32 - __builtin_clz(v[i]);
      break;
    }
  }
  // Zero still yields one zero byte, while an empty number has already returned an empty string.
  // Leading zero bytes given to BigIntFromBytes are not restored, so callers needing a fixed width
  // must pad.
  const size_t bytes = bits == 0 ? 1 : (bits + 7) / 8;
  out.assign(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) {
    const size_t pos = i * 8;
    const size_t idx = pos / kDigitBits, sh = pos % kDigitBits;
    uint32_t byte = idx < v.N ? v[idx] >> sh : 0;
    if (sh + 8 > kDigitBits && idx + 1 < v.N) byte |= v[idx + 1] << (kDigitBits - sh);
    out[bytes - 1 - i] = static_cast<char>(byte & 0xFF);
  }
  return out;
}

void BigIntFromDecimal(const std::string& s, TFGInt& out) {
  size_t i = 0;
  while (i < s.size() && s[i] != '-' && !(s[i] >= '0' && s[i] <= '9')) ++i;
  TSign sign = TSign::positive;
  if (i < s.size() && s[i] == '-') {
    sign = TSign::negative;
    ++i;
  }
  TMag mag(1, 0);
  // Four decimal digits at a time.
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // scale follows the number of decimal digits really read, so a short last group works:
    // "123456" is 1234, then 1234 * 100 + 56. Parsing ends at the first non-digit after the
    // number.
    uint32_t group = 0, scale = 1;
    for (int k = 0; k < 4 && i < s.size() && s[i] >= '0' && s[i] <= '9'; ++k, ++i) {
      group = group * 10 + uint32_t(s[i] - '0');
      scale *= 10;
    }
    uint64_t carry = group;
    for (uint32_t& d : mag) {
      uint64_t t = uint64_t(d) * scale + carry;
      d = static_cast<uint32_t>(t & kDigitMask);
      carry = t >> kDigitBits;
    }
    if (carry) mag.push_back(static_cast<uint32_t>(carry));
  }
  TrimHighZeros(mag);
  if (IsZero(View(mag))) sign = TSign::positive;
  Store(std::move(mag), sign, out);
}

// ---- Arithmetic ----

int32_t BigIntCompareMagnitude(const TFGInt& a, const TFGInt& b) {
  int c = Cmp(View(a), View(b));
  return c > 0 ? 0 : c < 0 ? 1 : 2;
}

void BigIntAdd(const TFGInt& a, const TFGInt& b, TFGInt& c) {
  SignedAdd(View(a), a.Sign, View(b), b.Sign, c);
}

void BigIntSubtract(const TFGInt& a, const TFGInt& b, TFGInt& c) {
  // Computes a + (-b); the flipped sign is passed by value, so b itself is not changed.
  SignedAdd(View(a), a.Sign, View(b), Flip(b.Sign), c);
}

void BigIntMultiply(const TFGInt& a, const TFGInt& b, TFGInt& c) {
  TSign sign = a.Sign == b.Sign ? TSign::positive : TSign::negative;
  Store(MagMul(View(a), View(b)), sign, c);
}

void BigIntSquare(const TFGInt& a, TFGInt& c) { Store(MagSquare(View(a)), TSign::positive, c); }

void BigIntDivMod(const TFGInt& a, const TFGInt& b, TFGInt& q, TFGInt& r) {
  TView av = View(a), bv = View(b);
  TMag qm, rm;
  MagDivMod(av, bv, qm, rm);
  TSign qSign = a.Sign == b.Sign ? TSign::positive : TSign::negative;
  // For a = -7, b = 2 the magnitudes give 3 and 1; they become 4 and 2 - 1 = 1, and -4 * 2 + 1 =
  // -7. An exact division needs no adjustment.
  if (a.Sign == TSign::negative && !IsZero(View(rm))) {
    // Euclidean: the remainder stays non-negative, the quotient moves away from zero.
    static const uint32_t one = 1;
    qm = MagAdd(View(qm), TView{&one, 1});
    rm = MagSub(bv, View(rm));
  }
  Store(std::move(qm), qSign, q);
  Store(std::move(rm), TSign::positive, r);
}

void BigIntMod(const TFGInt& a, const TFGInt& m, TFGInt& c) {
  Store(ModMag(View(a), a.Sign, View(m)), TSign::positive, c);
}

void BigIntMulMod(const TFGInt& a, const TFGInt& b, const TFGInt& m, TFGInt& c) {
  // Forms the full double-length product first and reduces it once; the sign is applied in ModMag,
  // so the result is non-negative.
  TMag p = MagMul(View(a), View(b));
  TSign sign = a.Sign == b.Sign ? TSign::positive : TSign::negative;
  Store(ModMag(View(p), sign, View(m)), TSign::positive, c);
}

void BigIntGCD(const TFGInt& a, const TFGInt& b, TFGInt& c) {
  TMag x = ToMag(View(a)), y = ToMag(View(b));
  // Signs are ignored. If x starts below y, the first round merely swaps them: (12, 18), (18, 12),
  // (12, 6), (6, 0) gives 6.
  while (!IsZero(View(y))) {
    TMag q, r;
    MagDivMod(View(x), View(y), q, r);
    x = std::move(y);
    y = std::move(r);
  }
  Store(std::move(x), TSign::positive, c);
}

void BigIntModInverse(const TFGInt& a, const TFGInt& m, TFGInt& c) {
  TView mv = View(m);
  if (IsZero(mv)) return;
  // Extended Euclid: r0 = t0 * a (mod m) throughout.
  TFGInt r0, r1, t0, t1, q, rem, prod, next;
  Store(ToMag(mv), TSign::positive, r0);
  Store(ModMag(View(a), a.Sign, mv), TSign::positive, r1);
  Store(TMag(1, 0), TSign::positive, t0);
  Store(TMag(1, 1), TSign::positive, t1);
  while (!IsZero(View(r1))) {
    TMag qm, rm;
    MagDivMod(View(r0), View(r1), qm, rm);
    Store(std::move(qm), TSign::positive, q);
    Store(std::move(rm), TSign::positive, rem);
    // r0 and r1 may be overwritten only now that q and rem are stored, and t0 only after next has
    // been computed from it. For a = 3, m = 7 the quotients 2 and 3 take t0 through 0, 1, -2.
    r0 = std::move(r1);
    r1 = std::move(rem);
    BigIntMultiply(q, t1, prod);
    BigIntSubtract(t0, prod, next);
    t0 = std::move(t1);
    t1 = std::move(next);
  }
  TView g = View(r0);
  // r0 now holds the gcd, and an inverse exists only when it is 1; otherwise c is left as it was.
  if (!(g.N == 1 && g[0] == 1)) return;
  // t0 can be negative, so it is reduced into range: -2 mod 7 is 5, and 3 * 5 = 15 = 2 * 7 + 1.
  BigIntMod(t0, m, c);
}

void BigIntCopy(const TFGInt& a, TFGInt& c) {
  if (&a == &c) return;
  c.Number = a.Number;
  c.Sign = a.Sign;
}

void BigIntAbs(TFGInt& a) { a.Sign = TSign::positive; }

bool BigIntIsEmpty(const TFGInt& a) { return a.Number.empty(); }

void BigIntRelease(TFGInt& a) {
  // Swapping with an empty temporary gives the block up at once; clear() would keep it allocated.
  TFGIntDigits().swap(a.Number);  // the allocator wipes the freed block
  a.Sign = TSign::positive;
}

// ---- Digit helpers ----

void BigIntMulSmall(TFGInt& a, uint32_t factor) {
  TMag mag = ToMag(View(a));
  uint64_t carry = 0;
  for (uint32_t& d : mag) {
    uint64_t t = uint64_t(d) * factor + carry;
    d = static_cast<uint32_t>(t & kDigitMask);
    carry = t >> kDigitBits;
  }
  // A full 32-bit factor can leave a carry of 32 bits, which takes two more digits, hence a loop.
  while (carry) {
    mag.push_back(static_cast<uint32_t>(carry & kDigitMask));
    carry >>= kDigitBits;
  }
  Store(std::move(mag), a.Sign, a);
}

uint32_t BigIntDivSmall(TFGInt& a, uint32_t divisor) {
  // A zero divisor leaves a unchanged and returns 0, which looks the same as an exact division.
  if (divisor == 0) return 0;
  TMag mag = ToMag(View(a));
  uint32_t rem = MagDivSmall(mag, divisor);
  Store(std::move(mag), a.Sign, a);
  return rem;
}

void BigIntShiftLeftDigit(TFGInt& a) {
  TMag mag = ToMag(View(a));
  // Returning early keeps an empty number empty and avoids adding a digit to zero.
  if (IsZero(View(mag))) return;
  mag.insert(mag.begin(), 0);
  Store(std::move(mag), a.Sign, a);
}

void BigIntShiftRightDigit(TFGInt& a) {
  TMag mag = ToMag(View(a));
  // Divides the magnitude by 2^31, dropping the low digit. ToMag gives at least one digit, so
  // begin() is valid; if that was the only one, Store writes 0.
  mag.erase(mag.begin());
  Store(std::move(mag), a.Sign, a);
}

void BigIntSubtractMagnitude(TFGInt& a, const TFGInt& b) {
  Store(MagSub(View(a), View(b)), a.Sign, a);
}

}  // namespace gs
