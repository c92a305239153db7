// The machine's time zone as one yearly rule: the 172-byte zone record that
// mobile devices exchange (a bias, and a standard and a daylight switch
// given as "the n-th weekday of a month at a wall time"). Linux has no such
// record, so it is built here from the zone rules the C library uses (TZ,
// else /etc/localtime): from the POSIX rule at the end of the zone file
// (M.m.w.d gives month, week and weekday), or, when that rule cannot be put
// this way, from the transitions localtime_r reports for the current year.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gs {

// One switch. With wYear 0 it is a yearly rule: month wMonth, the wDay-th
// (1-4, 5 = last) weekday wDayOfWeek (0 = Sunday) at wHour:wMinute:wSecond
// wall time; otherwise an absolute date. wMonth 0: no switch.
struct TZoneSwitchTime {
  uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

// UTC = local time + Bias (+ StandardBias or DaylightBias), in minutes.
// Names are UTF-16, zero-padded (a name of 32 units has no terminator).
struct TTimeZoneInformation {
  int32_t Bias = 0;
  std::array<char16_t, 32> StandardName{};
  TZoneSwitchTime StandardDate;
  int32_t StandardBias = 0;
  std::array<char16_t, 32> DaylightName{};
  TZoneSwitchTime DaylightDate;
  int32_t DaylightBias = 0;
};

inline constexpr size_t kTimeZoneInformationSize = 172;

// The record's bytes, little-endian, in field order.
std::string TimeZoneInformationToBytes(const TTimeZoneInformation& Info);
// The record of the first 172 bytes; missing bytes count as zero.
TTimeZoneInformation TimeZoneInformationFromBytes(std::string_view Bytes);

// The record of a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3". False
// when the text is no such rule or its switches cannot be written as
// yearly weekday rules within the day (Julian-day forms, times below 0 or
// past 24 hours). A switch at 24:00 is written as 23:59:59.999 of its day.
bool TimeZoneInformationFromRule(std::string_view Rule, TTimeZoneInformation& Info);

// The machine's zone as the C library sees it now (TZ, TZDIR and
// /etc/localtime as glibc reads them).
TTimeZoneInformation LocalTimeZoneInformation();

}  // namespace gs
