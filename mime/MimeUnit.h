// Unit MimeUnit: free functions of the mail formats. This section: the local
// time zone's bias and conversions between local time and UTC, from the
// system's zone rules (TZ).
#pragma once

#include <cstdint>

#include "VclBase.h"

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
