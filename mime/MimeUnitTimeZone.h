// Part of unit MimeUnit (mime/MimeUnit.h gathers the parts): the local time
// zone's bias, with conversions between local time and UTC, from the
// system's zone rules (TZ).
#pragma once

#include <cstdint>

#include "platform/VclBase.h"

namespace gs {

// Bias in minutes (UTC = local + bias) for a local date-time; 0 means now.
int32_t TimeZoneBiasMinutes(TDateTime value);
// The same as a fraction of a day.
double TimeZoneBiasDays(TDateTime value);
// Adds the bias in force at that local date-time; 0 stays 0. Returns the bias added.
double LocalDateTimeToUTC(TDateTime& value);
// Subtracts the bias in force at that UTC instant; 0 stays 0. Returns the bias subtracted.
double UTCDateTimeToLocal(TDateTime& value);

}  // namespace gs
