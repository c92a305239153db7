#include "versit/VersitUnits.h"

#include "versit/EASConversion.h"
#include "versit/LDAPAccountCalls.h"
#include "versit/LDAPUnit.h"
#include "versit/TNEFCalendarBuilder.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The directory client's settings; its finalisation frees the driver.
    {"LDAPUnit", InitializeLDAPUnit, FinalizeLDAPUnit},
    // Directory accounts check their passwords with a bind through LDAPUnit.
    {"LDAPAccountCalls", InstallLDAPAccountCalls, RemoveLDAPAccountCalls},
    // The kept reading of the machine's zone rules.
    {"EASConversion", InitializeEASConversion, FinalizeEASConversion},
    // Meeting mail decoded by the mail formats gets its calendar part.
    {"TNEFCalendarBuilder", InstallTNEFCalendarFactory, RemoveTNEFCalendarFactory},
};

}  // namespace

TUnitList VersitUnits() { return kUnits; }

}  // namespace gs
