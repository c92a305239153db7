// Unit MimeUnit: free functions of the mail formats: text forms of mail
// headers (parameter values, quoted strings, quoted-printable, RFC 2231
// extended values), URL helpers, and the local time zone's bias with conversions between
// local time and UTC, from the system's zone rules (TZ).
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/RawHeaders.h"
#include "platform/VclBase.h"

namespace gs {

// ---- header texts ----------------------------------------------------------
// ExtractParamValue, EscapeQuotedString, QuotedPrintableEncode,
// ExtendedValueToHeaderWord, URLDecode, ExtractURL, CollapseParentPaths and
// the raw header readers are the foundation's (callers below the mail formats
// need them); this unit offers them under the same names.

// ---- time zones ------------------------------------------------------------

// Bias in minutes (UTC = local + bias) for a local date-time; 0 means now.
int32_t TimeZoneBiasMinutes(TDateTime value);
// The same as a fraction of a day.
double TimeZoneBiasDays(TDateTime value);
// Adds the bias in force at that local date-time; 0 stays 0. Returns the bias added.
double LocalDateTimeToUTC(TDateTime& value);
// Subtracts the bias in force at that UTC instant; 0 stays 0. Returns the bias subtracted.
double UTCDateTimeToLocal(TDateTime& value);

}  // namespace gs

// The unit's other parts.
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitFiles.h"
#include "mime/MimeUnitHeaderWords.h"
#include "mime/MimeUnitText.h"
