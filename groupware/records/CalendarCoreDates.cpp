/*
 * Converts between Julian day and minute pairs and TDateTime, turns a client's filter text into a
 * range in server local time, and tests an item's span against such a range. ParseDateInterval
 * splits the text, reads both ends, and takes a UTC or zoned range through TDateTime and back to
 * shift it. Its results have the form IntervalsOverlap takes, where a negative FromMinutes selects
 * comparison by days.
 */
#include "groupware/records/CalendarCoreDates.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <vector>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCore.h"
#include "mime/MimeUnitTimeZone.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "versit/VersitTimeZone.h"

namespace gs {

namespace {

constexpr double kMinutesPerDay = 1440.0;
constexpr const char* kFloatingTimeFormatKey = "EVENTTIMEFORMATFLOATING";

// Filters may stop early: a field past the end reads as empty, the same as one left blank.
std::string FieldAt(const std::vector<std::string>& fields, size_t index) {
  return index < fields.size() ? fields[index] : std::string();
}

// A whole integer (blanks around it allowed); anything else counts as 0.
int32_t IntOrZero(const std::string& text) {
  const std::string t = TrimSpaces(text);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The number must fill the whole text, so "12x" and a value too large for 32 bits both give 0.
  return ec == std::errc() && end == t.data() + t.size() ? value : 0;
}

// One end of the range: "day" or "day.fraction" (the fraction of the day
// giving the time).
void ParseRangeEnd(const std::string& part, int32_t& day, int32_t& minutes) {
  const size_t dot = part.find('.');
  day = IntOrZero(part.substr(0, dot));
  if (dot == std::string::npos) return;
  const std::string digits = TrimSpaces(part.substr(dot + 1));
  // Without usable digits minutes keeps the caller's -1, so "2460000." has no time while
  // "2460000.0" means midnight.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return;
  // Only the leading digits can matter for a value in minutes.
  double fraction = 0, scale = 0.1;
  for (size_t i = 0; i < digits.size() && i < 17; ++i, scale /= 10) fraction += (digits[i] - '0') * scale;
  // For example ".5" gives 720; a fraction such as ".99999" rounds up to 1440, the midnight that
  // ends the day.
  minutes = static_cast<int32_t>(std::lround(fraction * kMinutesPerDay));
}

void ReadOptions(const std::string& text, TIntervalOptions& options) {
  for (const std::string& pair : SplitText(text, '&')) {
    const size_t eq = pair.find('=');
    // Entries without "=" and unknown names are skipped, and options not named keep the values the
    // caller set.
    if (eq == std::string::npos) continue;
    const std::string name = LowerCaseAscii(TrimSpaces(pair.substr(0, eq)));
    const int32_t value = IntOrZero(URLDecode(pair.substr(eq + 1), true));
    if (name == kIntervalMaxOption) options.Max = value;
    else if (name == kIntervalUseTZIDOption) options.UseTZID = static_cast<uint8_t>(value);
    else if (name == kIntervalFreeBusyOption) options.FreeBusy = static_cast<uint8_t>(value);
    else if (name == kIntervalReturnOwnerEmailOption) options.ReturnOwnerEmail = static_cast<uint8_t>(value);
  }
}

// The moment from the zone's wall time to the server's.
TDateTime ZoneToServerLocal(TDateTime value, const TvTimeZone& zone) {
  return value - TimeZoneBias(value, zone, false);
}

}  // namespace

bool GWDateToDateTime(int32_t Day, int32_t Minutes, TDateTime& DateTime) {
  DateTime = JulianDayToDate(Day);
  if (Minutes < 0) return false;
  DateTime += Minutes / kMinutesPerDay;
  return true;
}

void DateTimeToGWDate(TDateTime DateTime, int32_t& Day, int32_t& Minutes) {
  Day = DateToJulianDay(DateTime);
  const double whole = std::floor(DateTime);
  Minutes = static_cast<int32_t>(std::lround((DateTime - whole) * kMinutesPerDay));
}

void ParseDateInterval(const std::string& Filter, int32_t& FromDay, int32_t& ToDay, int32_t& FromMinutes,
                       int32_t& ToMinutes, TvTimeZone* Zone, TIntervalOptions* Options,
                       const TvTimeZone* DefaultZone) {
  const std::vector<std::string> fields = SplitText(Filter, ';');
  FromMinutes = -1;
  ToMinutes = -1;
  if (Options) ReadOptions(FieldAt(fields, 4), *Options);
  const int32_t extra = IntOrZero(FieldAt(fields, 3));
  if (Zone) {
    *Zone = TvTimeZone();
    const std::string text = URLDecode(FieldAt(fields, 2), true);
    if (!text.empty()) {
      VersitToTimeZone(text, *Zone, vf8bit);
      // A non-empty TZID is what marks a zone as given, both for the choice of zone below and in
      // IntervalsOverlap.
      if (Zone->TZID.empty()) Zone->TZID = kIntervalZoneID;
    }
  }

  const std::string range = FieldAt(fields, 0);
  const size_t dash = range.find('-');
  FromDay = ToDay = 0;
  ParseRangeEnd(range.substr(0, dash), FromDay, FromMinutes);
  if (dash != std::string::npos) ParseRangeEnd(range.substr(dash + 1), ToDay, ToMinutes);
  // Day 0 stands for a missing or unreadable day, so an empty filter means today.
  if (FromDay == 0) FromDay = DateToJulianDay(NowLocal());
  if (ToDay == 0) ToDay = FromDay;
  // A lone "2460000.5" becomes the single moment 720 to 720, which still meets an item running
  // across it.
  if (FromMinutes >= 0 && ToMinutes < 0) ToMinutes = FromMinutes;
  // Far beyond any date already; the sum must not wrap.
  ToDay = static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(ToDay) + extra, INT32_MIN, INT32_MAX));

  TDateTime from = 0, to = 0;
  if (!FieldAt(fields, 1).empty()) {
    GWDateToDateTime(FromDay, std::max(FromMinutes, 0), from);
    GWDateToDateTime(ToDay, std::max(ToMinutes, 0), to);
    // At the UTC instant itself, so that the hour around a switch is right.
    UTCDateTimeToLocal(from);
    UTCDateTimeToLocal(to);
  } else if (DefaultZone && Options && Options->UseTZID != 0) {
    // Unless both ends have a time, whole days are taken: from midnight of FromDay to the midnight
    // after ToDay, replacing a time given for the end alone.
    if (FromMinutes < 0 || ToMinutes < 0) {
      FromMinutes = 0;
      ToMinutes = static_cast<int32_t>(kMinutesPerDay);
    }
    const TvTimeZone& zone = Zone && !Zone->TZID.empty() ? *Zone : *DefaultZone;
    GWDateToDateTime(FromDay, FromMinutes, from);
    GWDateToDateTime(ToDay, ToMinutes, to);
    from = ZoneToServerLocal(from, zone);
    to = ZoneToServerLocal(to, zone);
  } else {
    // The range is already in server time, and minutes of -1 stay as they are.
    return;
  }
  // Both ends now have minutes of 0 or more, so even a filter that gave only days is compared to
  // the minute.
  DateTimeToGWDate(from, FromDay, FromMinutes);
  DateTimeToGWDate(to, ToDay, ToMinutes);
}

bool IntervalsOverlap(int32_t FromDay, int32_t ToDay, int32_t FromMinutes, int32_t ToMinutes, int32_t StartDay,
                      int32_t EndDay, int32_t StartMinutes, int32_t EndMinutes, const std::string& TimeFormat,
                      const TvTimeZone* Zone) {
  if (FromMinutes >= 0) {
    TDateTime a = 0, b = 0, c = 0, d = 0;
    GWDateToDateTime(StartDay, StartMinutes, a);
    GWDateToDateTime(EndDay, EndMinutes, b);
    // The check for an empty TimeFormat keeps an item without a format from matching when the
    // definition has no value either.
    if (Zone && !Zone->TZID.empty() && !TimeFormat.empty() &&
        TimeFormat == CalendarDefinition(kFloatingTimeFormatKey)) {
      a = ZoneToServerLocal(a, *Zone);
      b = ZoneToServerLocal(b, *Zone);
    }
    GWDateToDateTime(FromDay, FromMinutes, c);
    GWDateToDateTime(ToDay, ToMinutes, d);
    // Ends are exclusive: an item from 600 to 660 misses a filter from 660 to 720 on the same day,
    // but an item of no length at 660 meets it.
    return (a >= c && d > a) || (a <= c && b > c);
  }
  // By days, an item that began earlier and ends on FromDay counts only if it runs past midnight:
  // from day 10 to day 11 with EndMinutes 0, it misses a filter starting on day 11.
  return (FromDay <= StartDay && StartDay <= ToDay) ||
         (StartDay <= FromDay && (FromDay < EndDay || (FromDay == EndDay && EndMinutes > 0)));
}

}  // namespace gs
