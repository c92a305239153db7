// RSA private keys read from PEM ("RSA PRIVATE KEY", PKCS #1 DER inside).
#pragma once

#include <cstdint>
#include <string>

#include "crypto/FGInt.h"

namespace gs {

struct TRSAKey {
  TFGInt n;   // modulus
  TFGInt e;   // public exponent
  TFGInt d;   // private exponent
  TFGInt p;   // first prime
  TFGInt q;   // second prime
  TFGInt dp;  // d mod (p - 1)
  TFGInt dq;  // d mod (q - 1)
  TFGInt qp;  // CRT coefficient
  // (content bytes of n) div 8 * 64, so a modulus stored with a sign byte
  // still gives the key size.
  int32_t Bits = 0;
};

// Reads the key from keyText (keyIsText) or from the file it names. Without
// the PEM armour the text is read as bare Base64 only when acceptBare is set.
// True when a modulus was read.
bool RSALoadPrivateKey(const std::string& keyText, TRSAKey& key, bool keyIsText, bool acceptBare);
// Releases (and wipes) the eight numbers and zeroes Bits.
bool RSAClearKey(TRSAKey& key);

}  // namespace gs
