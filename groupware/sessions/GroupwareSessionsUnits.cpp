#include "groupware/sessions/GroupwareSessionsUnits.h"

#include "groupware/sessions/GWGroupwareQueue.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWHolidays.h"
#include "groupware/sessions/GWSessionAPICalls.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    {"GroupwareSessionsSettings", InitializeGroupwareSessionsSettings, FinalizeGroupwareSessionsSettings},
    // The file-access locks, the sessions' statistics and the files
    // synchronisation's records.
    {"GWHelperUnit", InitializeGWHelperUnit, FinalizeGWHelperUnit},
    // The holiday cache: sessions give their snapshots back to it as they
    // go, so it outlives them.
    {"GWHolidays", InitializeGWHolidays, FinalizeGWHolidays},
    // The answers to the records' groupware API.
    {"GWSessionAPICalls", InitializeGWSessionAPICalls, FinalizeGWSessionAPICalls},
    // The groupware queue: its tasks call the API, so its worker stops
    // before the API calls go.
    {"GWGroupwareQueue", InitializeGWGroupwareQueue, FinalizeGWGroupwareQueue},
};

}  // namespace

TUnitList GroupwareSessionsUnits() { return kUnits; }

}  // namespace gs
