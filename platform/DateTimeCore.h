// Calendar arithmetic on TDateTime, DOS date-times, the local zone's bias and
// the monotonic millisecond clock.
//
// Local time comes from the system's zone rules (localtime_r, tm_gmtoff), so
// TZ decides the zone. The bias follows the framework's sign: UTC = local +
// bias, in minutes (Berlin in summer: -120). Deadlines and tick counts use
// CLOCK_MONOTONIC, never the wall clock.
#pragma once

#include <cstdint>

#include "platform/VclBase.h"

namespace gs {

constexpr TDateTime kUnixEpochDate = 25569.0;  // 1970-01-01 as a TDateTime
constexpr int64_t kSecondsPerDay = 86400;

struct TDecodedDateTime {
  int Year, Month, Day;
  int DayOfWeek;  // 1 = Sunday .. 7 = Saturday
  int Hour, Minute, Second, Millisecond;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Year 1..9999, a valid day of month; False (out untouched) otherwise.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
// Hour < 24, minute < 60, second < 60, ms < 1000.
bool TryEncodeTime(int hour, int minute, int second, int ms, TDateTime& out);
// A date plus a time of day, honouring the negative-day convention.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);
// False for values outside years 1..9999 or not finite.
bool TryDecodeDateTime(TDateTime value, TDecodedDateTime& out);

// DOS date-time: date in the high word (year-1980, month, day), time in the
// low word (hour, minute, seconds / 2). Years 1980..2107 only.
bool TryDateTimeToFileDate(TDateTime value, int32_t& fileDate);
// The DOS date-time of value; 0 for a value outside 1980..2107.
int32_t DateTimeToFileDate(TDateTime value);
bool TryFileDateToDateTime(int32_t fileDate, TDateTime& out);
// The DOS date-time of a wall-clock time given as whole seconds since
// 1970-01-01 00:00 of that clock: what TryDateTimeToFileDate makes of the
// same time as a TDateTime, in whole numbers (no decoding of a fraction).
bool TryLocalSecondsToFileDate(int64_t localSeconds, int32_t& fileDate);

// Unix seconds and TDateTime, both on the UTC scale (no zone applied).
TDateTime UnixSecondsToDateTime(int64_t seconds);
// Nearest second, halves to even; False when the value is out of range.
bool TryDateTimeToUnixSeconds(TDateTime value, int64_t& seconds);

// Bias in minutes (UTC = local + bias) in force now.
int32_t LocalBiasMinutesNow();
// Bias in force at the UTC instant given.
int32_t LocalBiasMinutesAtUTC(TDateTime utc);
// Bias for a local wall-clock time. A time that occurs twice (clocks put back)
// takes the bias before the change; a time skipped (clocks put forward) takes
// the bias after it.
int32_t LocalBiasMinutesAtLocal(TDateTime local);
// A bias in minutes as a fraction of a day: whole hours / 24 + minutes / 1440.
double BiasMinutesToDays(int32_t minutes);
// Local wall-clock time to UTC and back, in place; 0 (no date) is left alone.
// Each returns the bias applied in days (0 for 0).
double ShiftLocalToUTC(TDateTime& value);
double ShiftUTCToLocal(TDateTime& value);
// Local wall-clock date-time of a UTC instant in Unix seconds.
bool TryUnixSecondsToLocal(int64_t seconds, TDateTime& local);

TDateTime NowUTC();
TDateTime NowLocal();
// NowLocal for hot paths (log stamps): the zone offset is looked up at most
// once a second per thread, so a change of the zone shows within a second.
TDateTime NowLocalCached();

// Milliseconds of the monotonic clock.
uint64_t MonotonicMilliseconds();

}  // namespace gs
