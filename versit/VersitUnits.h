// The units of the contact, calendar and directory formats, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList VersitUnits();

}  // namespace gs
