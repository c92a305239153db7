#include "versit/VersitZoneRules.h"

#include <cmath>

#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitTimeZone.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

// The local date-time of the rule's switch in year; False when the rule's
// month or day cannot make a date.
bool SwitchDate(int32_t year, const TvTimeZoneData& rule, TDateTime& out) {
  const TvRecurrence& r = rule.Recurrence;
  const int32_t day = NthWeekdayOfMonth(year, r.Month, FirstDayOfMask(r.Day), r.Week);
  TDateTime date = 0;
  if (day == 0 || !TryEncodeDate(year, r.Month, day, date)) return false;
  out = date + std::fabs(rule.DTStart - std::trunc(rule.DTStart));
  return true;
}

bool HasSwitchRules(const TvTimeZone& tz) {
  return tz.Daylight.Active && tz.Standard.Recurrence.Type_ != rtNone && tz.Daylight.Recurrence.Type_ != rtNone &&
         tz.Standard.Recurrence.Month != 0 && tz.Daylight.Recurrence.Month != 0;
}

// What a rule's switch day depends on.
struct TSwitchRule {
  int32_t Month, Day, Week;
  double Time;
  bool operator==(const TSwitchRule&) const = default;
};

TSwitchRule SwitchRuleOf(const TvTimeZoneData& rule) {
  return {rule.Recurrence.Month, rule.Recurrence.Day, rule.Recurrence.Week, rule.DTStart - std::trunc(rule.DTStart)};
}

// One zone's two switch days in one year. Values from First to Last decode
// to that year whatever their milliseconds round to; the year's last second
// is left out, since it may round into the next year.
struct TSwitchYear {
  bool Valid;
  TSwitchRule Standard, Daylight;
  TDateTime First, Last;
  bool Built;  // false: the year has no such days, both read as Value
  TDateTime StandardStart, DaylightStart;
};

// A row of events asks for the same few zones in the same year over and
// over; working the switch days out anew each time was most of the cost.
// Kept per thread, so no lock; a handful of entries, replaced in turn.
constexpr size_t kSwitchYears = 4;
thread_local TSwitchYear tSwitchYears[kSwitchYears]{};
thread_local size_t tNextSwitchYear = 0;

// The switch days of the zone in Value's year; False when Value cannot be
// decoded or a rule makes no date there.
bool SwitchDays(TDateTime Value, const TvTimeZone& TimeZone, TDateTime& StandardStart, TDateTime& DaylightStart) {
  const TSwitchRule standard = SwitchRuleOf(TimeZone.Standard), daylight = SwitchRuleOf(TimeZone.Daylight);
  for (const TSwitchYear& entry : tSwitchYears)
    if (entry.Valid && Value >= entry.First && Value <= entry.Last && entry.Standard == standard &&
        entry.Daylight == daylight) {
      StandardStart = entry.StandardStart;
      DaylightStart = entry.DaylightStart;
      return entry.Built;
    }
  TDecodedDateTime d{};
  if (!TryDecodeDateTime(Value, d)) return false;
  const bool built = SwitchDate(d.Year, TimeZone.Standard, StandardStart) &&
                     SwitchDate(d.Year, TimeZone.Daylight, DaylightStart);
  // Only years wholly after day 0 are kept: before it a date-time's day is
  // its value cut towards zero, which the bounds below do not follow.
  TDateTime first = 0, next = 0;
  if (TryEncodeDate(d.Year, 1, 1, first) && first > 0 && TryEncodeDate(d.Year + 1, 1, 1, next)) {
    TSwitchYear& entry = tSwitchYears[tNextSwitchYear++ % kSwitchYears];
    entry = {true, standard, daylight, first, next - 1.0 / 86400, built, StandardStart, DaylightStart};
  }
  return built;
}

}  // namespace

double TimeZoneBias(TDateTime Value, const TvTimeZone& TimeZone, bool ZoneOffsetOnly) {
  double zone = TimeZone.Standard.TZOffsetTo;
  if (HasSwitchRules(TimeZone)) {
    TDateTime s = Value, dl = Value;
    if (!SwitchDays(Value, TimeZone, s, dl)) s = dl = Value;
    // Northern pattern (standard starts after daylight in the year): daylight
    // time lies between the two switches; southern pattern: around them.
    const bool standard = s > dl ? (Value < dl || Value >= s) : (Value >= s && Value < dl);
    zone = standard ? TimeZone.Standard.TZOffsetTo : TimeZone.Daylight.TZOffsetTo;
  }
  if (ZoneOffsetOnly) return zone;
  return zone + TimeZoneBiasDays(Value);
}

}  // namespace gs
