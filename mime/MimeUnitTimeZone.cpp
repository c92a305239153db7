// Part of unit MimeUnit: time-zone bias and local/UTC conversion.
#include "mime/MimeUnitTimeZone.h"

#include "platform/DateTimeCore.h"

namespace gs {

int32_t TimeZoneBiasMinutes(TDateTime value) {
  return value == 0 ? LocalBiasMinutesNow() : LocalBiasMinutesAtLocal(value);
}

double TimeZoneBiasDays(TDateTime value) { return BiasMinutesToDays(TimeZoneBiasMinutes(value)); }

double LocalDateTimeToUTC(TDateTime& value) { return ShiftLocalToUTC(value); }

double UTCDateTimeToLocal(TDateTime& value) { return ShiftUTCToLocal(value); }

}  // namespace gs
