// The units of cryptography, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList CryptoUnits();

}  // namespace gs
