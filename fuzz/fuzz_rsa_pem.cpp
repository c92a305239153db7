// RSA key reading over arbitrary text, and over arbitrary DER wrapped in the
// PEM armour; small keys that come out are used once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Components/Lib/Base64.h"
#include "crypto/FGIntRSA.h"
#include "crypto/RSAUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text;
  switch (data[0] % 3) {
    case 0:  // the bytes as key text
      text = rest;
      break;
    case 1:  // the bytes as the DER inside an armour
      text = "-----BEGIN RSA PRIVATE KEY-----\r\n" + gs::Base64EncodeLines(rest) + "-----END RSA PRIVATE KEY-----\r\n";
      break;
    default:  // the bytes as bare Base64
      text = gs::Base64EncodeStr(rest);
      break;
  }
  gs::TRSAKey key;
  if (gs::RSALoadPrivateKey(text, key, true, data[0] & 0x80)) {
    // Bounded so that an input stays quick: up to 18 digits (558 bits).
    if (!gs::BigIntIsEmpty(key.d) && key.n.Number[0] <= 18 && key.d.Number[0] <= 18) {
      std::string result;
      gs::RSAPrivateOperation(std::string(key.n.Number[0] * 4, '\x42'), key.d, key.n, result);
      // Through the primes when the forged parts fit together, else the same
      // plain operation.
      bool small = true;
      for (const gs::TFGInt* f : {&key.e, &key.p, &key.q, &key.dp, &key.dq, &key.qp})
        small = small && (gs::BigIntIsEmpty(*f) || f->Number[0] <= 18);
      if (small) gs::RSAPrivateOperation(std::string(key.n.Number[0] * 4, '\x42'), key, result);
    }
  }
  gs::RSAClearKey(key);
  return 0;
}
