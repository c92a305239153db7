// The units of instant messaging and SMS, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList IMUnits();

}  // namespace gs
