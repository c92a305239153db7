// Modular exponentiation in 52-bit limbs on the CPU's vector multiply-add
// units (x86-64 with AVX-512 IFMA), for odd moduli of 961 to 1024 bits: the
// primes of a 2048-bit RSA key. Up to two exponentiations run side by side,
// which keeps the units busy while each one waits on its reduction step.
// Used by BigIntModPow and BigIntModPowPair; the scalar code stays the
// fallback elsewhere.
#pragma once

#include "crypto/FGInt.h"

namespace gs::modpow52 {

// True when this CPU has the units and they are not switched off (see
// BigIntSetVectorUnits).
bool Active();

// True when m (positive) has 961 to 1024 bits.
bool Fits(const TFGInt& m);

// c[k] := base[k]^e[k] mod m[k] for k < count (1 or 2). Each m[k] is odd and
// Fits, each base[k] is below its m[k]; the outputs may be any of the inputs.
// Needs Active().
void ModPow(int count, const TFGInt* const base[], const TFGInt* const e[], const TFGInt* const m[],
            TFGInt* const c[]);

}  // namespace gs::modpow52
