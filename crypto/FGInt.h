// Arbitrary-precision integers: a sign and an array of 31-bit digits whose
// element 0 holds the digit count. RSA signing and the IPv6 address helpers
// build on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "crypto/CryptoBits.h"

namespace gs {

// Frees through a wipe, so that key material and the values derived from it
// do not linger in released heap blocks.
template <class T>
struct TWipingAllocator {
  using value_type = T;
  TWipingAllocator() noexcept = default;
  template <class U>
  TWipingAllocator(const TWipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    cryptobits::SecureZero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const TWipingAllocator<U>&) const noexcept { return true; }
};

enum class TSign { negative, positive };

using TFGIntDigits = std::vector<uint32_t, TWipingAllocator<uint32_t>>;

// Bits per digit of TFGInt::Number.
inline constexpr unsigned kBigIntDigitBits = 31;

struct TFGInt {
  TSign Sign = TSign::positive;
  // [0] = digit count k, [1..k] = digits in base 2^31, least significant first.
  // Empty (never set or released) when the array is empty.
  TFGIntDigits Number;
};

// Conversions
void BigIntFromBitText(const std::string& s, TFGInt& out);
std::string BigIntToBitText(const TFGInt& a);
void BigIntFromBytes(const std::string& s, TFGInt& out);
std::string BigIntToBytes(const TFGInt& a);
void BigIntFromDecimal(const std::string& s, TFGInt& out);

// 0 when |a| > |b|, 1 when |a| < |b|, 2 when equal.
int32_t BigIntCompareMagnitude(const TFGInt& a, const TFGInt& b);

// Arithmetic; the output may be one of the inputs.
void BigIntAdd(const TFGInt& a, const TFGInt& b, TFGInt& c);
void BigIntSubtract(const TFGInt& a, const TFGInt& b, TFGInt& c);
void BigIntMultiply(const TFGInt& a, const TFGInt& b, TFGInt& c);
void BigIntSquare(const TFGInt& a, TFGInt& c);
void BigIntDivMod(const TFGInt& a, const TFGInt& b, TFGInt& q, TFGInt& r);
void BigIntMod(const TFGInt& a, const TFGInt& m, TFGInt& c);
void BigIntMulMod(const TFGInt& a, const TFGInt& b, const TFGInt& m, TFGInt& c);
// Montgomery exponentiation; m must be odd (an even m leaves c empty).
void BigIntModPow(const TFGInt& a, const TFGInt& e, const TFGInt& m, TFGInt& c);
// c1 := a^e1 mod m1 and c2 := a^e2 mod m2, as two BigIntModPow calls give
// them; on CPUs with vector multiply-add units two moduli of the same prime
// size of an RSA key (1024, 1536 or 2048 bits: the halves of its private
// operation) take one pass side by side.
void BigIntModPowPair(const TFGInt& a, const TFGInt& e1, const TFGInt& m1, const TFGInt& e2, const TFGInt& m2,
                      TFGInt& c1, TFGInt& c2);
// Whether exponentiation may use the CPU's vector multiply-add units where it
// has them (allowed at first); returns the previous setting. The results are
// the same either way. GS_CRYPTO_SCALAR in the environment keeps them unused
// whatever this says.
bool BigIntSetVectorUnits(bool allow);
// True when the CPU has the units and they are allowed.
bool BigIntVectorUnitsInUse();
void BigIntGCD(const TFGInt& a, const TFGInt& b, TFGInt& c);
// c is left untouched when a has no inverse modulo m.
void BigIntModInverse(const TFGInt& a, const TFGInt& m, TFGInt& c);
void BigIntCopy(const TFGInt& a, TFGInt& c);
void BigIntAbs(TFGInt& a);
bool BigIntIsEmpty(const TFGInt& a);
void BigIntRelease(TFGInt& a);

// Bits in the magnitude up to its highest set one (0 for zero).
size_t BigIntBitLength(const TFGInt& a);
// out := 2^bit.
void BigIntPowerOfTwo(size_t bit, TFGInt& out);

// The magnitude's bits [0, count * bits) as `count` words of `bits` bits
// each (31 < bits <= 64), least significant first.
void BigIntToWords(const TFGInt& a, unsigned bits, uint64_t* words, size_t count);
// out := the value of `count` such words (positive).
void BigIntFromWords(const uint64_t* words, size_t count, unsigned bits, TFGInt& out);

// Digit helpers
void BigIntMulSmall(TFGInt& a, uint32_t factor);
// Divides in place; returns the remainder.
uint32_t BigIntDivSmall(TFGInt& a, uint32_t divisor);
void BigIntShiftLeftDigit(TFGInt& a);
void BigIntShiftRightDigit(TFGInt& a);
// |a| := |a| - |b|; needs |a| >= |b|.
void BigIntSubtractMagnitude(TFGInt& a, const TFGInt& b);

// ---- vector kernels (FGIntModPow52.cpp) ----
// Modular exponentiation in 52-bit limbs on the CPU's vector multiply-add
// units (x86-64 with AVX-512 IFMA), for odd moduli of the sizes of RSA primes
// and moduli (1024, 1536 and 2048 bits). Up to two exponentiations run side
// by side, which keeps the units busy while each waits on its reduction step.
// Used by BigIntModPow and BigIntModPowPair; the scalar code stays the
// fallback elsewhere. They build on the digit helpers above, so they are a
// part of this unit rather than a unit below or above it.
namespace modpow52 {

// True when this CPU has the units and they are not switched off (see
// BigIntSetVectorUnits).
bool Active();

// How many limbs the kernels take for m (positive): 20 for 961 to 1024 bits,
// 30 for 1473 to 1536, 40 for 1985 to 2048; 0 for other sizes, which they
// do not take.
size_t Limbs(const TFGInt& m);

// c[k] := base[k]^e[k] mod m[k] for k < count (1 or 2). The m[k] are odd with
// the same non-zero Limbs, each base[k] is below its m[k]; the outputs may be
// any of the inputs. Needs Active().
void ModPow(int count, const TFGInt* const base[], const TFGInt* const e[], const TFGInt* const m[],
            TFGInt* const c[]);

}  // namespace modpow52

}  // namespace gs
