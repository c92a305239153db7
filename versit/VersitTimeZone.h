// Named time zones of calendar data: the TvTimeZone record
// (VersitZoneRules.h) read from and written to a VTIMEZONE block.
#pragma once

#include <string>

#include "platform/VclBase.h"
#include "versit/VersitRecurrence.h"
#include "versit/VersitTypes.h"
#include "versit/VersitZoneRules.h"

namespace gs {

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
// Reads such an offset: +hhmm, -hhmm, and +hhmmss with seconds; one of a
// day or more, which no zone has, reads as 0.
TDateTime VersitToZoneOffset(const std::string& Text);

}  // namespace gs
