// The RSA private-key operation on big integers.
#pragma once

#include <string>

#include "crypto/FGInt.h"
#include "crypto/RSAUnit.h"

namespace gs {

// result := message^d mod n, as big-endian bytes without leading zero bytes.
// The caller pads message to the modulus size beforehand.
void RSAPrivateOperation(const std::string& message, const TRSAKey& key, std::string& result);
void RSAPrivateOperation(const std::string& message, const TFGInt& d, const TFGInt& n, std::string& result);

}  // namespace gs
