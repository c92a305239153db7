// Unit CalendarServices: what the runtime core asks of the calendar (its
// folder for the settings backup and the control service, the core's
// set-up and the shared attachment folder for a backup), served at start-up
// as a layer over whatever was served before for the other calls.
#pragma once

namespace gs {

void InitializeCalendarServices();
void FinalizeCalendarServices();

}  // namespace gs
