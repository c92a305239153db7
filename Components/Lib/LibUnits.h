// The units of the foundation, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList LibUnits();

}  // namespace gs
