// The units of the server runtime core, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList RuntimeUnits();

}  // namespace gs
