#include "imap/IMAPUnits.h"

namespace gs {

// A unit comes after every unit of this subsystem that it uses. None has
// arrived yet.
TUnitList IMAPUnits() { return {}; }

}  // namespace gs
