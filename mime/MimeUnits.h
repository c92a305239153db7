// The units of the mail formats, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList MimeUnits();

}  // namespace gs
