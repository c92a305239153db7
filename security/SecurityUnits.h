// The units of content security, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList SecurityUnits();

}  // namespace gs
