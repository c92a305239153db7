// Unit TNEFCalendarBuilder: the calendar document that the TNEF decoder of
// the mail formats fills for a meeting request or task, built on the
// calendar model of this subsystem (TvCalendar). Its start-up installs the
// factory, so meeting mail decoded anywhere in the process gets its
// "text/calendar" part; its finalisation takes the factory back.
#pragma once

#include <memory>

#include "mime/TNEFCalendarModel.h"

namespace gs {

// A new document holding one event as its master object.
std::unique_ptr<ITNEFCalendar> MakeTNEFCalendar();

void InstallTNEFCalendarFactory();
void RemoveTNEFCalendarFactory();

}  // namespace gs
