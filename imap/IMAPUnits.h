// The units of the IMAP store, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList IMAPUnits();

}  // namespace gs
