#include "groupware/records/GroupwareRecordsUnits.h"

#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/CalendarServices.h"
#include "groupware/records/GroupwareRecordsSMTPCalls.h"
#include "groupware/records/GroupwareRecordsSettings.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The settings the server's record has no field for (one snapshot).
    {"GroupwareRecordsSettings", InitializeGroupwareRecordsSettings, FinalizeGroupwareRecordsSettings},
    // The calendar's settings and definitions, the groupware database pool,
    // and the calendar calls served to the runtime core.
    {"CalendarCore", InitializeCalendarCore, FinalizeCalendarCore},
    {"CalendarDB", InitializeCalendarDB, FinalizeCalendarDB},
    {"CalendarServices", InitializeCalendarServices, FinalizeCalendarServices},
    // The SMTP engine's groupware interface.
    {"GroupwareRecordsSMTPCalls", InitializeGroupwareRecordsSMTPCalls, FinalizeGroupwareRecordsSMTPCalls},
};

}  // namespace

TUnitList GroupwareRecordsUnits() { return kUnits; }

}  // namespace gs
