// The units of networking, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList NetUnits();

}  // namespace gs
