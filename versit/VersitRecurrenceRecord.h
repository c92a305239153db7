// The repetition rule record of calendar objects and time-zone switches
// (TvRecurrence), apart from its text forms (VersitRecurrence.h), so that
// the zone rules below the value forms can use it.
#pragma once

#include <cstdint>

#include "platform/VclBase.h"

namespace gs {

enum TRecurrenceType : uint8_t {
  rtNone = 0,
  rtDaily = 1,          // every DayRepeat days (Day: optional weekday set)
  rtWeekly = 2,         // every WeekRepeat weeks on the weekdays in Day
  rtMonthPosition = 3,  // every MonthRepeat months on month day DayRepeat
  rtMonthDaily = 4,     // every MonthRepeat months on the Week-th of the weekdays in Day
  rtYearMonthly = 5,    // every YearRepeat years on day DayRepeat of Month
  rtYearDaily = 6,      // every YearRepeat years on the Week-th of the weekdays in Day of Month
};

// Weekday bits of TvRecurrence::Day: 1 Sunday, 2 Monday ... 64 Saturday.
struct TvRecurrence {
  TRecurrenceType Type_ = rtNone;
  int32_t DayRepeat = 0;    // day interval (daily), month day (types 3 and 5)
  int32_t Day = 0;          // weekday set
  int32_t WeekRepeat = 0;   // week interval (weekly)
  int32_t Week = 0;         // position of the weekday in the month: 1-4, 5 = last
  int32_t MonthRepeat = 0;  // month interval (types 3 and 4)
  int32_t Month = 0;        // 1-12
  int32_t YearRepeat = 0;   // year interval (types 5 and 6)
  TDateTime Until_ = 0;     // last occurrence; 0 none; negative (all-day) from a date alone
  int32_t Occurences = 0;   // number of occurrences; 0 none (for ever in the 1.0 form)

  bool operator==(const TvRecurrence&) const = default;
};

// Bounds on what a rule read from outside text may set; larger counts and
// intervals are cut to them, positions and days outside them are ignored.
inline constexpr int32_t kMaxRecurrenceCount = 100000;     // COUNT, "#n"
inline constexpr int32_t kMaxRecurrenceInterval = 12000;   // INTERVAL of days, weeks and months
inline constexpr int32_t kMaxRecurrenceYears = 1000;       // INTERVAL of years (12 months each still fits)

// The lowest weekday in the set (Sunday 0); 0 for an empty set.
inline int32_t FirstDayOfMask(int32_t Day) {
  for (int32_t i = 0; i < 7; ++i)
    if (Day & (1 << i)) return i;
  return 0;
}

}  // namespace gs
