#include "im/IMUnits.h"

namespace gs {

// A unit comes after every unit of this subsystem that it uses. None has
// arrived yet.
TUnitList IMUnits() { return {}; }

}  // namespace gs
