// Zones for the versit suites, built from their rules: one northern, one
// southern and one western zone with the switch days of the zones they are
// named after.
#pragma once

#include "platform/DateTimeCore.h"
#include "versit/VersitTimeZone.h"

namespace gs::test {

// A yearly switch on the week-th Sunday (5: the last) of month at hour,
// from offsetFrom to offsetTo (hours east of UTC).
inline TvTimeZoneData ZoneRule(double offsetFrom, double offsetTo, const char* name, int month, int week, int hour) {
  TvTimeZoneData r;
  r.Active = true;
  r.TZOffsetFrom = offsetFrom / 24;
  r.TZOffsetTo = offsetTo / 24;
  r.TZName = name;
  TryEncodeDate(1970, 1, 1, r.DTStart);
  r.DTStart += hour / 24.0;
  r.Recurrence.Type_ = rtYearDaily;
  r.Recurrence.YearRepeat = 1;
  r.Recurrence.Month = month;
  r.Recurrence.Day = 1;  // Sunday
  r.Recurrence.Week = week;
  return r;
}

inline TvTimeZone CentralEurope(const char* id = "Europe/Berlin") {
  return TvTimeZone{id, "", ZoneRule(2, 1, "CET", 10, 5, 3), ZoneRule(1, 2, "CEST", 3, 5, 2)};
}
inline TvTimeZone SouthEastAustralia(const char* id = "Australia/Sydney") {
  return TvTimeZone{id, "", ZoneRule(11, 10, "AEST", 4, 1, 3), ZoneRule(10, 11, "AEDT", 10, 1, 2)};
}
inline TvTimeZone EasternUS(const char* id = "America/New_York") {
  return TvTimeZone{id, "", ZoneRule(-4, -5, "EST", 11, 1, 2), ZoneRule(-5, -4, "EDT", 3, 2, 2)};
}

}  // namespace gs::test
