// Modular exponentiation in 52-bit limbs on the CPU's vector multiply-add
// units (x86-64 with AVX-512 IFMA), for odd moduli of the sizes of RSA primes
// and moduli (1024, 1536 and 2048 bits). Up to two exponentiations run side
// by side, which keeps the units busy while each waits on its reduction step.
// Used by BigIntModPow and BigIntModPowPair; the scalar code stays the
// fallback elsewhere.
#pragma once

#include "crypto/FGInt.h"

namespace gs::modpow52 {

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

}  // namespace gs::modpow52
