// The units of SIP, RTP and meetings, in the order they start (see platform/UnitList.h).
#pragma once

#include "platform/UnitList.h"

namespace gs {

TUnitList VoIPUnits();

}  // namespace gs
