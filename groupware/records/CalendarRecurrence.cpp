#include "groupware/records/CalendarRecurrence.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>

#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

// 9999-12-31, the last day a date-time can name.
constexpr double kLastDate = 2958465;

// Whole days from a to b, cut toward zero (times of day take part).
int64_t DaysBetween(TDateTime a, TDateTime b) { return static_cast<int64_t>(std::trunc(b - a)); }

// Day d2 of the month (the date's weekday w2, 0 Sunday) is the |n|-th
// counted group of the mask's weekdays, counted from the month's first day
// (n > 0) or from its last (n < 0). A group is opened by a mask day at
// least 7 days after the one that opened the previous group.
bool WeekdayOfMonth(int year, int month, int d2, int w2, int32_t n, uint32_t mask) {
  if (n == 5) n = -1;
  const int last = DaysInMonth(year, month);
  const int target = n < 0 ? -n : n;
  // Weekday of day d from the date's own: (w2 + d - d2) mod 7.
  auto weekday = [&](int d) { return ((w2 + d - d2) % 7 + 7) % 7; };
  int counter = 0, lastCounted = 0;
  bool newWeek = true;
  const int step = n > 0 ? 1 : -1;
  for (int d = n > 0 ? 1 : last;; d += step) {
    if (mask & (1u << weekday(d))) {
      if (!newWeek) newWeek = std::abs(d - lastCounted) >= 7;
      if (newWeek) {
        ++counter;
        newWeek = false;
        lastCounted = d;
      }
      if (d == d2 && counter == target) return true;
    }
    if (d == d2) return false;
  }
}

}  // namespace

bool RecurrenceMatchesDate(TDateTime Start, TDateTime Date, int32_t RcrDayRepetition, int32_t RcrDayOfWeekNumber,
                           int32_t RcrWeekRepetition, int32_t RcrWeekOfMonthNumber, int32_t RcrMonthRepetition,
                           int32_t RcrMonthOfYearNumber, int32_t RcrYearRepetition) {
  TDecodedDateTime s{}, d{};
  if (!TryDecodeDateTime(Start, s) || !TryDecodeDateTime(Date, d)) return false;
  const int w1 = s.DayOfWeek - 1, w2 = d.DayOfWeek - 1;
  if (RcrWeekRepetition > 0 && RcrDayOfWeekNumber == 0) RcrDayOfWeekNumber = 1 << w1;
  if (Start > Date) return false;

  bool match = true, checkDay = true, checkMonth = true, byWeekOfMonth = false;
  if (RcrYearRepetition > 0 && (d.Year - s.Year) % RcrYearRepetition != 0) match = false;
  if (RcrMonthRepetition > 0) {
    checkMonth = false;
    const int64_t months = (static_cast<int64_t>(d.Year) - s.Year) * 12 + (d.Month - s.Month);
    if (months % RcrMonthRepetition != 0) match = false;
  }
  if (RcrMonthOfYearNumber != 0) {
    checkMonth = false;
    if ((RcrMonthOfYearNumber > 0 ? RcrMonthOfYearNumber : RcrMonthOfYearNumber + 13) != d.Month) match = false;
  }
  if (RcrWeekRepetition > 0) {
    checkMonth = false;
    const int64_t weeks = (DaysBetween(Start, Date) - w2 + w1) / 7;
    if (weeks % RcrWeekRepetition != 0) match = false;
  }
  if (RcrWeekOfMonthNumber != 0) {
    if (!WeekdayOfMonth(d.Year, d.Month, d.Day, w2, RcrWeekOfMonthNumber, static_cast<uint32_t>(RcrDayOfWeekNumber)))
      match = false;
    checkDay = checkMonth = false;
    byWeekOfMonth = true;
  }
  if (RcrDayRepetition > 0) {
    checkDay = checkMonth = false;
    if (RcrMonthRepetition == 0 && RcrYearRepetition == 0) {
      if (DaysBetween(Start, Date) % RcrDayRepetition != 0) match = false;
    } else if (d.Day != std::min(RcrDayRepetition, DaysInMonth(d.Year, d.Month))) {
      match = false;
    }
  }
  if (RcrDayOfWeekNumber != 0 && !byWeekOfMonth) {
    checkDay = checkMonth = false;
    if (RcrDayOfWeekNumber > 0 ? (RcrDayOfWeekNumber & (1 << w2)) == 0 : RcrDayOfWeekNumber + 7 != w2) match = false;
  }
  if (checkDay && d.Day != s.Day) match = false;
  if (checkMonth && d.Month != s.Month) match = false;
  return match;
}

int32_t RecurrenceNthOccurrence(TDateTime Start, TDateTime End, int32_t Count, int32_t RcrDayRepetition,
                                int32_t RcrDayOfWeekNumber, int32_t RcrWeekRepetition, int32_t RcrWeekOfMonthNumber,
                                int32_t RcrMonthRepetition, int32_t RcrMonthOfYearNumber, int32_t RcrYearRepetition) {
  const int32_t fallback = DateToJulianDay(End);
  if (!std::isfinite(Start) || !std::isfinite(End)) return fallback;
  const double s = std::trunc(Start), e = std::min(std::trunc(End), kLastDate);
  if (e < s) return fallback;
  int64_t counted = 0;
  for (double day = s; day <= e; day += 1) {
    if (!RecurrenceMatchesDate(s, day, RcrDayRepetition, RcrDayOfWeekNumber, RcrWeekRepetition, RcrWeekOfMonthNumber,
                               RcrMonthRepetition, RcrMonthOfYearNumber, RcrYearRepetition))
      continue;
    if (++counted >= Count) return DateToJulianDay(day);
  }
  return fallback;
}

}  // namespace gs
