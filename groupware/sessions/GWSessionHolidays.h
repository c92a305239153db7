// Unit GWSessionHolidays: the holiday calendars a session shows. The
// owner's selection is read from the database once per snapshot of the
// holiday cache and kept in the session with a counted reference to that
// snapshot; a new snapshot makes the next interval list read it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "groupware/sessions/GWSessionEntries.h"

namespace gs {

class TGWSessionObject;

inline constexpr const char* kHolidayListKey = "HOLIDAYLIST";

// The entry table's EnsureSessionHolidays: the selection brought up to date
// with the cache's current snapshot; the number of calendars selected. None
// for the internal calendar-services account or without a cache.
size_t EnsureSessionHolidays(TGWSessionObject& Session);
// Takes the current snapshot and reads the owner's selection anew.
void LoadSessionHolidays(TGWSessionObject& Session);
// The entry table's SessionHolidayDay: calendar Index of the selection, its
// entries of that day (read from the calendar's folder on first use).
bool SessionHolidayDay(TGWSessionObject& Session, size_t Index, int32_t Year, int32_t Month, int32_t Day,
                       std::string& CalendarID, std::string& ShortDesc, std::vector<TGWHolidayEntry>& Entries);

}  // namespace gs
