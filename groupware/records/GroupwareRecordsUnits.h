// The units of the groupware records, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList GroupwareRecordsUnits();

}  // namespace gs
