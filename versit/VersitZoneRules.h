// The TvTimeZone record of calendar data (a standard and a daylight rule,
// each with its UTC offset and yearly switch) and the offset between such a
// zone and the machine's own zone at any moment. Its text form, the
// VTIMEZONE block, is in VersitTimeZone.h; the value forms below that read
// and write zoned date-times use the offset from here.
//
// A zone identifier (TZID) is only a name to compare: nothing here opens a
// file or looks up the system's zone database by it.
#pragma once

#include <string>

#include "platform/VclBase.h"
#include "versit/VersitRecurrenceRecord.h"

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

}  // namespace gs
