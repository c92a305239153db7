// Part of unit MimeUnit (mime/MimeUnit.h gathers the parts).
// RFC 822 date texts ("Thu, 10 Dec 2026 11:46:22 +0100") both ways, zone
// offsets and the calendar helper for zone rules.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"

namespace gs {

// A calendar date and time of day; DayOfWeek 0 = Sunday .. 6 = Saturday.
struct TSystemTime {
  uint16_t Year = 0, Month = 0, DayOfWeek = 0, Day = 0;
  uint16_t Hour = 0, Minute = 0, Second = 0, Milliseconds = 0;
};

// The date text of now: in GMT with the zone "GMT", else local time with the
// local offset (cut off with noZone).
std::string RFC822DateNow(bool noZone, bool inGMT);
// A local date-time as a date text; an empty zoneText means the local offset
// in force at that date-time. '' for a value outside the calendar.
std::string RFC822DateText(TDateTime value, bool noZone, const std::string& zoneText = std::string());
// As RFC822DateText, from a record (its DayOfWeek names the day).
std::string FormatRFC822Date(const TSystemTime& time, bool noZone, const std::string& zoneText = std::string());
// "+hhmm" or "-hhmm" of the local offset now.
std::string LocalZoneOffsetText();
// "+hhmm" or "-hhmm" of an offset in minutes east of UTC.
std::string FormatZoneOffset(int32_t minutes);

// Reads "[Day,] dd Mon yyyy hh:mm[:ss] zone"; 0 when the date is not valid,
// the date alone when only the time is not. toUTC applies the text's zone;
// toLocal then moves the UTC value to local time by the bias of that moment.
// zoneMinutes receives the zone (minutes east of UTC, named zones 0).
TDateTime ParseRFC822Date(const std::string& text, bool toUTC, bool toLocal, int32_t* zoneMinutes = nullptr);
// The parsed date as a DOS file date; 0 when it has none or lies outside 1980..2107.
int32_t RFC822DateToFileDate(const std::string& text, bool toUTC, bool toLocal, int32_t* zoneMinutes = nullptr);
// The DOS file date (local time) of a message file's first Date header; 0 when none.
int32_t GetMessageFileDate(const std::string& fileName);

// 1..12 for "Jan".."Dec" in any case; defaultValue for anything else.
int32_t MonthNameToNumber(const std::string& name, int32_t defaultValue);
// The day of month of the occurrence-th given weekday (0 = Sunday) of a month;
// the last one when there are fewer, or occurrence is 0; 0 for a month that
// does not exist.
int32_t NthWeekdayOfMonth(int32_t year, int32_t month, int32_t dayOfWeek, int32_t occurrence);

}  // namespace gs
