// The groupware sessions' units in start-up order.
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList GroupwareSessionsUnits();

}  // namespace gs
