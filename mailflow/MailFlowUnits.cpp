#include "mailflow/MailFlowUnits.h"

namespace gs {

// A unit comes after every unit of this subsystem that it uses. None has
// arrived yet.
TUnitList MailFlowUnits() { return {}; }

}  // namespace gs
