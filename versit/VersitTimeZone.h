// Named time zones of calendar data: the TvTimeZone record (a standard and a
// daylight rule, each with its UTC offset and yearly switch), read from and
// written to a VTIMEZONE block, and the offset between such a zone and the
// machine's own zone at any moment.
//
// A zone identifier (TZID) is only a name to compare: nothing here opens a
// file or looks up the system's zone database by it.
#pragma once

#include <string>

#include "platform/VclBase.h"
#include "versit/VersitRecurrence.h"
#include "versit/VersitTypes.h"

namespace gs {

// One rule. Offsets are spans of days, east positive (+01:00 is 1/24).
struct TvTimeZoneData {
  bool Active = false;
  TDateTime TZOffsetFrom = 0;  // the offset before the switch
  TDateTime TZOffsetTo = 0;    // the offset of the rule's period
  std::string TZName;
  TDateTime DTStart = 0;  // only its time of day counts: the wall time of the switch
  TvRecurrence Recurrence;  // the yearly switch day: Month, Day (one weekday), Week (1-4, 5 = last)
};

// A zone without daylight saving has only Standard active.
struct TvTimeZone {
  std::string TZID;
  std::string TZURL;
  TvTimeZoneData Standard;
  TvTimeZoneData Daylight;
};

// The zone's UTC offset at Value, in days; unless ZoneOffsetOnly, minus the
// machine's own offset at Value, so that adding the result to a machine local
// time gives the zone's wall time (and subtracting it goes back). Value is
// compared with the switch days as it is: around a switch the result may be
// off within the hour. A zone whose switch days cannot be built (a month out
// of range) is taken to be in daylight time.
double TimeZoneBias(TDateTime Value, const TvTimeZone& TimeZone, bool ZoneOffsetOnly);

// The complete VTIMEZONE object, BEGIN to END, CR LF line ends. The rules
// are RRULE values in either format (a VTIMEZONE is an iCalendar object; the
// 1.0 rule form cannot carry the switch month); Format governs the rest.
std::string TimeZoneToVersit(const TvTimeZone& TimeZone, TVersitFormat Format);
// Fills the record from a VTIMEZONE text: the last STANDARD and the last
// DAYLIGHT block (names compared exactly) give the rules; a missing block
// leaves its rule inactive and zero. Always True.
bool VersitToTimeZone(const std::string& Text, TvTimeZone& TimeZone, TVersitFormat Format);

// A UTC offset as written in TZOFFSETFROM and TZOFFSETTO: sign ("+" for 0
// and more), hours and minutes, two digits each, rounded to whole minutes.
std::string ZoneOffsetToVersit(TDateTime Offset);
// Reads such an offset: +hhmm, -hhmm, and +hhmmss with seconds.
TDateTime VersitToZoneOffset(const std::string& Text);

}  // namespace gs
