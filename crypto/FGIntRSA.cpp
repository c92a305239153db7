#include "crypto/FGIntRSA.h"

namespace gs {

void RSAPrivateOperation(const std::string& message, const TFGInt& d, const TFGInt& n, std::string& result) {
  TFGInt m, c;
  BigIntFromBytes(message, m);
  BigIntModPow(m, d, n, c);
  result = BigIntToBytes(c);
}

}  // namespace gs
