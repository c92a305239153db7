// The units of synchronisation, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList SyncUnits();

}  // namespace gs
