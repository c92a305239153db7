// The units of accounts, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList AccountsUnits();

}  // namespace gs
