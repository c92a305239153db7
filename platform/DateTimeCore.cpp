/*
 * Converts between calendar dates, TDateTime day counts, packed DOS values and Unix seconds, and
 * applies the local zone's offset. DaysFromCivil and CivilFromDays carry the calendar arithmetic
 * that the encoders and decoders wrap with range checks. Zone questions end in GmtOffsetAt, whose
 * seconds east of UTC the bias functions turn into minutes of the opposite sign. Bad input makes
 * the Try functions return false, while the bias functions fall back to the present bias.
 * NowLocalCached alone keeps state between calls, separately for each thread.
 */
#include "platform/DateTimeCore.h"

#include <cmath>
#include <cstdint>
#include <ctime>

namespace gs {

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Days from 0000-03-01 (proleptic Gregorian) to 1899-12-30.
constexpr int64_t kCivilToDelphi = 693899;
// Years 1..9999 as TDateTime days.
constexpr double kMinDate = -693593.0;
constexpr double kMaxDate = 2958466.0;

// Counts years from March, so the leap day comes last and one formula gives the days before each
// month; January and February belong to the year before. 1970-01-01 becomes year 1969 with era 4,
// yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 693899 = 25569, the value of
// kUnixEpochDate. The date must be valid already, as nothing is checked here.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - kCivilToDelphi;
}

void CivilFromDays(int64_t days, int& y, int& m, int& d) {
  const int64_t z = days + kCivilToDelphi;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections allow for the leap days passed, so the last day of a cycle stays in its own
  // year: doe 146096 gives (146096 - 100 + 4 - 1) / 365 = 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

bool GmtOffsetAt(int64_t seconds, long& offset) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return false;
  offset = tmv.tm_gmtoff;
  return true;
}

int32_t BiasFromOffset(long gmtOffset) { return static_cast<int32_t>(-gmtOffset / 60); }

// Wider than the valid years at both ends. Below, times on 0001-01-01 need it, since -693593.5 is
// noon of that day; above, it admits 10000-01-01, which TryDecodeDateTime then rejects by its
// year.
bool InRange(TDateTime v) { return std::isfinite(v) && v > kMinDate - 1 && v < kMaxDate + 1; }

int64_t FloorSeconds(TDateTime v) {
  // The added 1e-6 second absorbs rounding error in the day fraction: a time meant as 12:00:00 may
  // lie a hair below it, and floor would then give 11:59:59.
  return static_cast<int64_t>(std::floor((v - kUnixEpochDate) * kSecondsPerDay + 1e-6));
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  out = static_cast<TDateTime>(DaysFromCivil(year, month, day));
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int ms, TDateTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999)
    return false;
  out = ((hour * 3600000.0) + minute * 60000.0 + second * 1000.0 + ms) / kMsPerDay;
  return true;
}

// The fraction counts away from zero on both sides of day 0: day -1 with 0.25 gives -1.25, which
// is 06:00 on 1899-12-29.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) { return date >= 0 ? date + time : date - time; }

bool TryDecodeDateTime(TDateTime value, TDecodedDateTime& out) {
  if (!InRange(value)) return false;
  int64_t days = static_cast<int64_t>(std::trunc(value));
  int64_t ms = std::llround(std::fabs(value - std::trunc(value)) * kMsPerDay);
  // Rounding to milliseconds can fill a whole day: 1.9999999999 yields 86400000 ms, which has to
  // become day 2 at 00:00 rather than hour 24.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    days += value < 0 ? -1 : 1;
  }
  CivilFromDays(days, out.Year, out.Month, out.Day);
  // Day 0 (1899-12-30) was a Saturday.
  out.DayOfWeek = static_cast<int>(((days % 7 + 7) % 7 + 6) % 7) + 1;
  out.Hour = static_cast<int>(ms / 3600000);
  out.Minute = static_cast<int>(ms / 60000 % 60);
  out.Second = static_cast<int>(ms / 1000 % 60);
  out.Millisecond = static_cast<int>(ms % 1000);
  return out.Year >= 1 && out.Year <= 9999;
}

bool TryDateTimeToFileDate(TDateTime value, int32_t& fileDate) {
  TDecodedDateTime d{};
  if (!TryDecodeDateTime(value, d) || d.Year < 1980 || d.Year > 2107) return false;
  const uint32_t date = static_cast<uint32_t>(((d.Year - 1980) << 9) | (d.Month << 5) | d.Day);
  const uint32_t time = static_cast<uint32_t>((d.Hour << 11) | (d.Minute << 5) | (d.Second / 2));
  // Years from 2044 on set the top bit (64 << 9 is 32768), so fileDate turns negative there. An
  // odd second loses one: 59 is stored as 29 and reads back as 58.
  fileDate = static_cast<int32_t>((date << 16) | time);
  return true;
}

bool TryLocalSecondsToFileDate(int64_t localSeconds, int32_t& fileDate) {
  int64_t days = localSeconds / kSecondsPerDay;
  int64_t second = localSeconds % kSecondsPerDay;
  if (second < 0) second += kSecondsPerDay, --days;
  int year = 0, month = 0, day = 0;
  CivilFromDays(days + static_cast<int64_t>(kUnixEpochDate), year, month, day);
  if (year < 1980 || year > 2107) return false;
  const auto date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time = static_cast<uint32_t>(((second / 3600) << 11) | ((second / 60 % 60) << 5) | (second % 60 / 2));
  fileDate = static_cast<int32_t>((date << 16) | time);
  return true;
}

int32_t DateTimeToFileDate(TDateTime value) {
  int32_t fileDate = 0;
  return TryDateTimeToFileDate(value, fileDate) ? fileDate : 0;
}

bool TryFileDateToDateTime(int32_t fileDate, TDateTime& out) {
  // Unsigned, so the shifts bring in no sign bits for years from 2044 on. Fields that fit their
  // bits but no calendar, such as month 15 or second 62, fail in the encoders below.
  const uint32_t v = static_cast<uint32_t>(fileDate);
  const int time = static_cast<int>(v & 0xFFFF);
  const int date = static_cast<int>(v >> 16);
  TDateTime d = 0, t = 0;
  if (!TryEncodeDate((date >> 9) + 1980, (date >> 5) & 15, date & 31, d)) return false;
  if (!TryEncodeTime(time >> 11, (time >> 5) & 63, (time & 31) * 2, 0, t)) return false;
  out = d + t;
  return true;
}

TDateTime UnixSecondsToDateTime(int64_t seconds) {
  return static_cast<double>(seconds) / kSecondsPerDay + kUnixEpochDate;
}

bool TryDateTimeToUnixSeconds(TDateTime value, int64_t& seconds) {
  if (!InRange(value)) return false;
  seconds = static_cast<int64_t>(std::nearbyint((value - kUnixEpochDate) * kSecondsPerDay));
  return true;
}

int32_t LocalBiasMinutesNow() {
  long off = 0;
  return GmtOffsetAt(static_cast<int64_t>(time(nullptr)), off) ? BiasFromOffset(off) : 0;
}

int32_t LocalBiasMinutesAtUTC(TDateTime utc) {
  long off = 0;
  if (!InRange(utc) || !GmtOffsetAt(FloorSeconds(utc), off)) return LocalBiasMinutesNow();
  return BiasFromOffset(off);
}

int32_t LocalBiasMinutesAtLocal(TDateTime local) {
  if (!InRange(local)) return LocalBiasMinutesNow();
  const int64_t wall = FloorSeconds(local);
  // The offsets a day before and after bracket at most one change of the rules.
  long before = 0, after = 0, check = 0;
  if (!GmtOffsetAt(wall - kSecondsPerDay, before) || !GmtOffsetAt(wall + kSecondsPerDay, after))
    return LocalBiasMinutesNow();
  // An offset is right if the instant it leads to has that same offset. Trying the earlier one
  // first settles times that occur twice: with 7200 before and 3600 after a change at 01:00 UTC,
  // wall time 02:30 gives 00:30 UTC, where 7200 still holds, so the bias is -120.
  if (GmtOffsetAt(wall - before, check) && check == before) return BiasFromOffset(before);
  if (GmtOffsetAt(wall - after, check) && check == after) return BiasFromOffset(after);
  // Neither offset maps back: the wall time was skipped; take the new offset.
  return BiasFromOffset(after);
}

// Division and remainder both truncate toward zero, so the two parts share a sign: -90 gives -1 /
// 24 - 30 / 1440 = -0.0625.
double BiasMinutesToDays(int32_t minutes) { return (minutes / 60) / 24.0 + (minutes % 60) / 1440.0; }

double ShiftLocalToUTC(TDateTime& value) {
  if (value == 0) return 0;
  const double bias = BiasMinutesToDays(LocalBiasMinutesAtLocal(value));
  value += bias;
  return bias;
}

double ShiftUTCToLocal(TDateTime& value) {
  if (value == 0) return 0;
  // The bias of the instant itself, so times just after a change come out right.
  const double bias = BiasMinutesToDays(LocalBiasMinutesAtUTC(value));
  value -= bias;
  return bias;
}

bool TryUnixSecondsToLocal(int64_t seconds, TDateTime& local) {
  long off = 0;
  if (!GmtOffsetAt(seconds, off)) return false;
  local = UnixSecondsToDateTime(seconds + off);
  return InRange(local);
}

TDateTime NowUTC() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixSecondsToDateTime(ts.tv_sec) + ts.tv_nsec / 1e9 / kSecondsPerDay;
}

TDateTime NowLocal() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  long off = 0;
  if (!GmtOffsetAt(ts.tv_sec, off)) off = 0;
  return UnixSecondsToDateTime(ts.tv_sec + off) + ts.tv_nsec / 1e9 / kSecondsPerDay;
}

TDateTime NowLocalCached() {
  // localtime_r takes the C library's zone lock on every call.
  // The second's value is kept with it: NowLocal's sum, one division fewer.
  thread_local int64_t tSecond = INT64_MIN;
  thread_local TDateTime tSecondValue = 0;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Compared for inequality, so a clock that was set back refreshes the value as well.
  if (ts.tv_sec != tSecond) {
    long offset = 0;
    if (!GmtOffsetAt(ts.tv_sec, offset)) offset = 0;
    tSecondValue = UnixSecondsToDateTime(ts.tv_sec + offset);
    tSecond = ts.tv_sec;
  }
  return tSecondValue + ts.tv_nsec / 1e9 / kSecondsPerDay;
}

uint64_t MonotonicMilliseconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace gs
