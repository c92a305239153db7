// The units of configuration, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList ConfigUnits();

}  // namespace gs
