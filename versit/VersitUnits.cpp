#include "versit/VersitUnits.h"

#include "versit/LDAPUnit.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The directory client's settings; its finalisation frees the driver.
    {"LDAPUnit", InitializeLDAPUnit, FinalizeLDAPUnit},
};

}  // namespace

TUnitList VersitUnits() { return kUnits; }

}  // namespace gs
