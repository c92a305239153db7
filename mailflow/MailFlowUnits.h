// The units of mail flow, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList MailFlowUnits();

}  // namespace gs
