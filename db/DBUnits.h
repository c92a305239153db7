// The units of database access, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList DBUnits();

}  // namespace gs
