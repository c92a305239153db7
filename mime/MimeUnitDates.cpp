// Part of unit MimeUnit: RFC 822 date texts and zone offsets.
#include "mime/MimeUnitDates.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnit.h"
#include "mime/MimeUnitInternal.h"
#include "mime/MimeUnitTimeZone.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {


// Turns calendar values into mail date texts and reads such texts back, also as DOS file dates.
// Writing goes from a TDateTime through a TSystemTime record to one print pattern; reading cuts
// the text into fields at spaces and lets the calendar functions judge the date. Offsets here
// count minutes east of UTC, while TimeZoneBiasMinutes counts the other way, hence the minus sign
// at each of its calls. On the reading side the value 0 stands for failure.
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The last %s is filled with an empty text, so the result ends in a space to which the zone is
// appended.
constexpr const char* kDateFormat = "%s, %.2d %s %d %.2d:%.2d:%.2d %s";
constexpr const char* kGMTZone = "GMT";

// Sign and decimal digits at the start of s (after blanks); 0 when none. Large
// values are clamped: no field of a date is near that size.
int32_t LeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  // Digits are added only while v is below 100000000, so it ends at 999999999 at most and fits
  // int32_t; further digits are skipped.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (v < 100000000) v = v * 10 + (s[i] - '0');
  return static_cast<int32_t>(negative ? -v : v);
}

// Field index of s split at single spaces, trimmed.
std::string_view Field(std::string_view s, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    const size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) return {};
    start = sp + 1;
  }
  const size_t sp = s.find(' ', start);
  return TrimView(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
}

// An index outside the table gives an empty name: month 0 arrives as index -1 and must not be
// looked up.
const char* NameAt(const char* const* table, int count, int index) {
  return index >= 0 && index < count ? table[index] : "";
}

bool RecordToDateTime(const TSystemTime& t, TDateTime& out) {
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(t.Year, t.Month, t.Day, date)) return false;
  if (!TryEncodeTime(t.Hour, t.Minute, t.Second, t.Milliseconds % 1000, time)) return false;
  out = ComposeDateTime(date, time);
  return true;
}

bool DateTimeToRecord(TDateTime value, TSystemTime& out) {
  TDecodedDateTime d{};
  if (!TryDecodeDateTime(value, d)) return false;
  out.Year = static_cast<uint16_t>(d.Year);
  out.Month = static_cast<uint16_t>(d.Month);
  out.Day = static_cast<uint16_t>(d.Day);
  out.DayOfWeek = static_cast<uint16_t>(d.DayOfWeek - 1);
  out.Hour = static_cast<uint16_t>(d.Hour);
  out.Minute = static_cast<uint16_t>(d.Minute);
  out.Second = static_cast<uint16_t>(d.Second);
  out.Milliseconds = static_cast<uint16_t>(d.Millisecond);
  return true;
}

}  // namespace

std::string FormatZoneOffset(int32_t minutes) {
  // Widened before the sign is changed, as the lowest int32_t has no positive counterpart. For
  // -330, m is 330 and the text "-0530".
  const int64_t m = minutes < 0 ? -static_cast<int64_t>(minutes) : minutes;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%.2d%.2d", minutes < 0 ? '-' : '+', static_cast<int>(m / 60),
                static_cast<int>(m % 60));
  return buf;
}

std::string LocalZoneOffsetText() { return FormatZoneOffset(-TimeZoneBiasMinutes(0)); }

std::string FormatRFC822Date(const TSystemTime& time, bool noZone, const std::string& zoneText) {
  std::string zone = zoneText;
  if (!noZone && zone.empty()) {
    // The offset of the date itself: a date in the other season, or after a
    // change of the clocks, carries its own offset.
    TDateTime local = 0;
    zone = RecordToDateTime(time, local) ? FormatZoneOffset(-TimeZoneBiasMinutes(local)) : LocalZoneOffsetText();
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, kDateFormat, NameAt(kDayNames, 7, time.DayOfWeek), time.Day,
                NameAt(kMonthNames, 12, time.Month - 1), time.Year, time.Hour, time.Minute, time.Second, "");
  std::string out = buf;
  out += zone;
  if (noZone) {
    const size_t sp = out.rfind(' ');
    if (sp != std::string::npos) out.resize(sp);
  }
  return out;
}

std::string RFC822DateText(TDateTime value, bool noZone, const std::string& zoneText) {
  TSystemTime t;
  if (!DateTimeToRecord(value, t)) return std::string();
  return FormatRFC822Date(t, noZone, zoneText);
}

std::string RFC822DateNow(bool noZone, bool inGMT) {
  TSystemTime t;
  if (inGMT) {
    if (!DateTimeToRecord(NowUTC(), t)) return std::string();
    return FormatRFC822Date(t, false, kGMTZone);
  }
  if (!DateTimeToRecord(NowLocal(), t)) return std::string();
  // The offset of this instant: the local time itself may occur twice.
  return FormatRFC822Date(t, noZone, noZone ? std::string() : LocalZoneOffsetText());
}

int32_t MonthNameToNumber(const std::string& name, int32_t defaultValue) {
  if (name.size() != 3) return defaultValue;
  for (int i = 0; i < 12; ++i) {
    const char* m = kMonthNames[i];
    if (LowerAscii(name[0]) == LowerAscii(m[0]) && LowerAscii(name[1]) == LowerAscii(m[1]) &&
        LowerAscii(name[2]) == LowerAscii(m[2]))
      return i + 1;
  }
  return defaultValue;
}

TDateTime ParseRFC822Date(const std::string& text, bool toUTC, bool toLocal, int32_t* zoneMinutes) {
  if (zoneMinutes) *zoneMinutes = 0;
  if (text.empty()) return 0;
  std::string_view rest(text);
  // With the comma as last byte, comma + 2 lies past the end, where substr would throw; the
  // minimum makes the rest empty.
  const size_t comma = rest.find(',');
  // The day name, the comma and the byte after it (its space) go.
  if (comma != std::string_view::npos) rest = rest.substr(std::min(rest.size(), comma + 2));
  rest = TrimView(rest);

  const int32_t day = LeadingInt(Field(rest, 0));
  const int32_t month = MonthNameToNumber(std::string(Field(rest, 1)), 1);
  const int32_t year = LeadingInt(Field(rest, 2));
  const std::string_view timeText = Field(rest, 3);
  const std::string_view zoneText = Field(rest, 4);
  if (day < 1 || day > 32) return 0;
  TDateTime date = 0;
  if (!TryEncodeDate(year, month, day, date)) return 0;

  const int32_t zone = LeadingInt(zoneText);
  // Division and remainder keep the sign in C++: "+0530" is 530 and gives 5 * 60 + 30 = 330,
  // "-0330" gives -180 - 30 = -210. A zone without digits such as "GMT" is 0.
  const int32_t minutes = zone / 100 * 60 + zone % 100;
  if (zoneMinutes) *zoneMinutes = minutes;

  int32_t parts[3] = {0, 0, 0};
  size_t start = 0;
  // "11:46" fills two parts and leaves the seconds 0. After a final colon start equals the size,
  // which substr still accepts.
  for (int i = 0; i < 3 && start <= timeText.size(); ++i) {
    const size_t colon = timeText.find(':', start);
    parts[i] = LeadingInt(timeText.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts[0] > 23 || parts[1] >= 60 || parts[2] > 60) return 0;
  TDateTime time = 0;
  // A time the encoder refuses leaves the bare date, without the zone and local steps below.
  if (!TryEncodeTime(parts[0], parts[1], parts[2], 0, time)) return date;

  TDateTime result = ComposeDateTime(date, time);
  // A TDateTime counts days, so one hour is 60 / 1440: 11:46 at +0100 becomes 10:46. toLocal takes
  // the result as UTC and so needs this step first.
  if (toUTC) result -= minutes / 1440.0;
  // The bias of that instant, not of now: a date of the other season keeps its hour.
  if (toLocal) UTCDateTimeToLocal(result);
  return result;
}

int32_t RFC822DateToFileDate(const std::string& text, bool toUTC, bool toLocal, int32_t* zoneMinutes) {
  int32_t fileDate = 0;
  const TDateTime value = ParseRFC822Date(text, toUTC, toLocal, zoneMinutes);
  return value != 0 && TryDateTimeToFileDate(value, fileDate) ? fileDate : 0;
}

int32_t GetMessageFileDate(const std::string& fileName) {
  const std::string date = GetHeaderValue(fileName, "Date: ", 0, std::string(), std::string());
  // The text's own zone is taken off before the local bias goes on, so texts from different zones
  // that name the same instant give the same file date.
  return date.empty() ? 0 : RFC822DateToFileDate(date, true, true);
}

int32_t NthWeekdayOfMonth(int32_t year, int32_t month, int32_t dayOfWeek, int32_t occurrence) {
  TDateTime first = 0;
  if (!TryEncodeDate(year, month, 1, first)) return 0;
  // Day 0 of the calendar (1899-12-30) was a Saturday.
  const int64_t firstDay = static_cast<int64_t>(first);
  // The + 7 lifts a negative remainder from dates before day 0, the + 6 makes day 0 come out as
  // Saturday. 2026-12-01 is day 46357: remainder 3, (3 + 13) % 7 = 2, a Tuesday.
  const int32_t firstDow = static_cast<int32_t>(((firstDay % 7) + 7 + 6) % 7);
  const int32_t days = DaysInMonth(year, month);
  int32_t found = 0, last = 0;
  for (int32_t d = 1; d <= days; ++d) {
    if ((firstDow + d - 1) % 7 != dayOfWeek) continue;
    last = d;
    // Occurrence 0 never equals the count, so the loop runs out and last is returned. The Sundays
    // of December 2026 are 6, 13, 20 and 27, so asking for a fifth one gives 27.
    if (++found == occurrence) return d;
  }
  return last;
}

}  // namespace gs
