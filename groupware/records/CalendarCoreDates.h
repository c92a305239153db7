// Groupware dates (a Julian day number and minutes after midnight, -1
// minutes for a value without a time), the interval filter text clients
// send with item lists, and the overlap test of an item's span with such a
// filter.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"
#include "versit/VersitZoneRules.h"

namespace gs {

// The filter's fifth field; only UseTZID is read here, the rest is the
// caller's.
struct TIntervalOptions {
  int32_t Max = 0;
  uint8_t UseTZID = 0;
  uint8_t FreeBusy = 0;
  uint8_t ReturnOwnerEmail = 0;
};

// The option names of the fifth field (compared without regard to case).
inline constexpr const char* kIntervalMaxOption = "max";
inline constexpr const char* kIntervalUseTZIDOption = "use_tzid";
inline constexpr const char* kIntervalFreeBusyOption = "freebusy";
inline constexpr const char* kIntervalReturnOwnerEmailOption = "returnowneremail";
// The identifier a zone read from the filter gets when it has none.
inline constexpr const char* kIntervalZoneID = "TZID";

// DateTime := the day's date, plus Minutes / 1440 when Minutes >= 0; True
// when a time was added.
bool GWDateToDateTime(int32_t Day, int32_t Minutes, TDateTime& DateTime);
// Day := the Julian day of the date part, Minutes := the day's fraction in
// whole minutes (rounded).
void DateTimeToGWDate(TDateTime DateTime, int32_t& Day, int32_t& Minutes);

// Reads "from-to;utc;vtimezone;extra days;options" into a range in the
// server's local time (minutes -1 where no time was given). Zone (may be
// null) receives the zone of the third field; Options (may be null) the
// fifth field; DefaultZone (may be null) is the zone a range is given in
// when the options ask for it and the filter names none.
void ParseDateInterval(const std::string& Filter, int32_t& FromDay, int32_t& ToDay, int32_t& FromMinutes,
                       int32_t& ToMinutes, TvTimeZone* Zone = nullptr, TIntervalOptions* Options = nullptr,
                       const TvTimeZone* DefaultZone = nullptr);

// Whether the item's span (start and end day and minutes, its time format
// code) meets the filter's range: to the minute when the filter has times,
// else by days. A floating item is read in Zone's wall time when Zone (may
// be null) has an identifier.
bool IntervalsOverlap(int32_t FromDay, int32_t ToDay, int32_t FromMinutes, int32_t ToMinutes, int32_t StartDay,
                      int32_t EndDay, int32_t StartMinutes, int32_t EndMinutes, const std::string& TimeFormat,
                      const TvTimeZone* Zone);

}  // namespace gs
