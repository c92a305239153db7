#include "groupware/records/GroupwareRecordsUnits.h"

#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/CalendarServices.h"
#include "groupware/records/GWDocumentConversion.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareDomainCalls.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/records/GroupwareSMTPCalls.h"
#include "groupware/records/NotificationMessagesUnit.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The settings the server's record has no field for (one snapshot).
    {"GroupwareRecordsSettings", InitializeGroupwareRecordsSettings, FinalizeGroupwareRecordsSettings},
    // The calendar's settings and definitions, the groupware database pool,
    // and the calendar calls served to the runtime core.
    {"CalendarCore", InitializeCalendarCore, FinalizeCalendarCore},
    // The time-zone catalogue (read on first use).
    {"CalendarCoreZones", InitializeCalendarCoreZones, FinalizeCalendarCoreZones},
    {"CalendarDB", InitializeCalendarDB, FinalizeCalendarDB},
    {"CalendarServices", InitializeCalendarServices, FinalizeCalendarServices},
    // The result text's first-row reader served to the property query.
    {"GWResultText", InitializeGWResultText, FinalizeGWResultText},
    // The pending reminders' list.
    {"CalendarCoreServices", InitializeCalendarCoreServices, FinalizeCalendarCoreServices},
    // The table of open groupware sessions (filled by the sessions above).
    {"GroupwareAPI", InitializeGroupwareAPI, FinalizeGroupwareAPI},
    // The notification listeners' sockets (built on the first notice).
    {"NotificationMessagesUnit", InitializeNotificationMessages, FinalizeNotificationMessages},
    // Calendar definitions and the name splitter for the domain code.
    {"GroupwareDomainCalls", InitializeGroupwareDomainCalls, FinalizeGroupwareDomainCalls},
    // The records' answers to the SMTP engine's groupware interface.
    {"GroupwareSMTPCalls", InitializeGroupwareSMTPCalls, FinalizeGroupwareSMTPCalls},
    // The document conversion queues served to the attachment code (made
    // with the first queued item; stopped and written here at the end).
    {"GWDocumentConversion", InitializeGWDocumentConversion, FinalizeGWDocumentConversion},
};

}  // namespace

TUnitList GroupwareRecordsUnits() { return kUnits; }

}  // namespace gs
