// The units of the SMTP engine, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList SMTPUnits();

}  // namespace gs
