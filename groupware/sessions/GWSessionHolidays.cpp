/*
 * Keeps a session's chosen holiday calendars in step with the holiday cache and answers for single
 * days from them. EnsureSessionHolidays compares snapshot ids and calls LoadSessionHolidays when
 * they differ; SessionHolidayDay then reads the list as it stands, by index, so the ensure call
 * has to come first.
 */
#include "groupware/sessions/GWSessionHolidays.h"

#include <exception>

#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWHolidays.h"

namespace gs {

size_t EnsureSessionHolidays(TGWSessionObject& Session) {
  if (Session.Email == kCalendarServicesOwner) return 0;
  THolidayCache* cache = HolidayCache();
  if (!cache) return 0;
  TSessionHolidays& own = SessionHolidays(Session);
  // An equal ID means the list was read against the current snapshot, so the database is left
  // alone.
  if (!own.HolidaysP || own.HolidaysP->ID != cache->CurrentID()) LoadSessionHolidays(Session);
  return own.Holidays.size();
}

void LoadSessionHolidays(TGWSessionObject& Session) {
  const PHolidays snapshot = TakeCurrentHolidays(Session);
  if (!snapshot) return;
  std::vector<PHoliday>& selected = SessionHolidays(Session).Holidays;
  try {
    TDBThreadSessionScope bracket;
    const std::string statement = FormatGWStatement(kHolidayListKey, {Session.OwnerID});
    if (statement.empty()) return;
    TCDBQuery* query = OpenGWQuery(statement, nullptr, false);
    if (!query) return;
    try {
      for (; !query->Eof(); query->Next()) {
        const std::string id = TrimSpaces(query->FieldUTF8ByName("HolHolidayID"));
        if (TrimSpaces(query->FieldUTF8ByName("HolSelected")) != "1") continue;
        // A calendar the cache no longer has is left out.
        if (const PHoliday holiday = FindHoliday(snapshot, id)) selected.push_back(holiday);
      }
    } catch (const std::exception&) {
      // A failing row ends the reading; the calendars read so far stay.
    }
    // Stands after the inner handler so that a failing row still gives the query back.
    ReleaseGWQuery(query);
  } catch (const std::exception&) {
  }
}

bool SessionHolidayDay(TGWSessionObject& Session, size_t Index, int32_t Year, int32_t Month, int32_t Day,
                       std::string& CalendarID, std::string& ShortDesc, std::vector<TGWHolidayEntry>& Entries) {
  THolidayCache* cache = HolidayCache();
  // Unlike the other two functions this one never loads: without an earlier selection it answers
  // False.
  if (!cache || !Session.HolidaySelection) return false;
  const TSessionHolidays& own = SessionHolidays(Session);
  if (Index >= own.Holidays.size()) return false;
  const PHoliday holiday = own.Holidays[Index];
  CalendarID = holiday->ID;
  ShortDesc = holiday->ShortDesc;
  // The id and name are already filled in here, so False for an unknown year can still leave them
  // set.
  const PHolidayYear year = cache->GetYear(Year, holiday);
  if (!year) return false;
  // A known year without entries for the day is still True; entries are appended, and what the
  // caller's list held stays.
  if (const THolidayDayList* entries = year->Entries(Month, Day))
    for (const THolidayDay& entry : *entries) Entries.push_back({entry.Value, entry.Category, entry.Location});
  return true;
}

}  // namespace gs
