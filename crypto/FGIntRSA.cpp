#include "crypto/FGIntRSA.h"

namespace gs {

namespace {

bool HasCRTParts(const TRSAKey& key) {
  for (const TFGInt* f : {&key.e, &key.p, &key.q, &key.dp, &key.dq, &key.qp})
    if (BigIntIsEmpty(*f)) return false;
  return true;
}

bool Equal(const TFGInt& a, const TFGInt& b) { return BigIntCompareMagnitude(a, b) == 2; }

// message^d mod n through the primes: two exponentiations half the size, about
// four times faster. False (result not set) when the key's parts do not fit
// together or the result does not verify with e, so a damaged key or a
// miscalculation never yields a wrong signature (which would give the primes
// away); the caller then takes the plain exponent.
bool PrivateOperationCRT(const TFGInt& m, const TRSAKey& key, TFGInt& s) {
  if ((key.p.Number[1] & 1) == 0 || (key.q.Number[1] & 1) == 0) return false;
  TFGInt t;
  BigIntMultiply(key.p, key.q, t);
  if (!Equal(t, key.n)) return false;
  TFGInt m1, m2, h;
  BigIntModPowPair(m, key.dp, key.p, key.dq, key.q, m1, m2);
  // s = m2 + q * (qp * (m1 - m2) mod p)
  BigIntSubtract(m1, m2, t);
  BigIntMulMod(key.qp, t, key.p, h);
  BigIntMultiply(h, key.q, t);
  BigIntAdd(t, m2, s);
  TFGInt check, reduced;
  BigIntModPow(s, key.e, key.n, check);
  BigIntMod(m, key.n, reduced);
  return !BigIntIsEmpty(check) && Equal(check, reduced) && BigIntCompareMagnitude(s, key.n) == 1;
}

}  // namespace

void RSAPrivateOperation(const std::string& message, const TRSAKey& key, std::string& result) {
  if (HasCRTParts(key)) {
    TFGInt m, s;
    BigIntFromBytes(message, m);
    if (PrivateOperationCRT(m, key, s)) {
      result = BigIntToBytes(s);
      return;
    }
  }
  RSAPrivateOperation(message, key.d, key.n, result);
}

void RSAPrivateOperation(const std::string& message, const TFGInt& d, const TFGInt& n, std::string& result) {
  TFGInt m, c;
  BigIntFromBytes(message, m);
  BigIntModPow(m, d, n, c);
  result = BigIntToBytes(c);
}

}  // namespace gs
