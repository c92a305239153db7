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

}  // namespace

double TimeZoneBias(TDateTime Value, const TvTimeZone& TimeZone, bool ZoneOffsetOnly) {
  double zone = TimeZone.Standard.TZOffsetTo;
  if (HasSwitchRules(TimeZone)) {
    TDecodedDateTime d{};
    TDateTime s = Value, dl = Value;
    if (!TryDecodeDateTime(Value, d) || !SwitchDate(d.Year, TimeZone.Standard, s) ||
        !SwitchDate(d.Year, TimeZone.Daylight, dl)) {
      s = dl = Value;
    }
    // Northern pattern (standard starts after daylight in the year): daylight
    // time lies between the two switches; southern pattern: around them.
    const bool standard = s > dl ? (Value < dl || Value >= s) : (Value >= s && Value < dl);
    zone = standard ? TimeZone.Standard.TZOffsetTo : TimeZone.Daylight.TZOffsetTo;
  }
  if (ZoneOffsetOnly) return zone;
  return zone + TimeZoneBiasDays(Value);
}

}  // namespace gs
