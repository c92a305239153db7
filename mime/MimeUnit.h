// Unit MimeUnit: free functions of the mail formats: text forms of mail
// headers (parameter values, quoted strings, quoted-printable, RFC 2231
// extended values), URL helpers, and the local time zone's bias with conversions between
// local time and UTC, from the system's zone rules (TZ).
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/HeaderText.h"
#include "platform/VclBase.h"

namespace gs {

// ---- header texts ----------------------------------------------------------
// ExtractParamValue, EscapeQuotedString, QuotedPrintableEncode,
// ExtendedValueToHeaderWord and URLDecode are the foundation's (callers below
// the mail formats need them); this unit offers them under the same names.

// ---- URL helpers -------------------------------------------------------------

// The URL in Text that begins with Prefix (empty: "http://") at its first
// occurrence in the lower-cased text, or at StartPos (1-based) when that is not
// 0. StopMode 0 ends it at a space, double quote or "/"; 1 at LF, space,
// double quote or "<". Returned trimmed and URL-decoded; EndPos (when given)
// receives the 1-based position of its last byte. Empty when the prefix is
// not found.
std::string ExtractURL(const std::string& Text, const std::string& Prefix = std::string(), intptr_t StartPos = 0,
                       int32_t StopMode = 0, intptr_t* EndPos = nullptr);

// ---- time zones ------------------------------------------------------------

// Bias in minutes (UTC = local + bias) for a local date-time; 0 means now.
int32_t TimeZoneBiasMinutes(TDateTime value);
// The same as a fraction of a day.
double TimeZoneBiasDays(TDateTime value);
// Adds the bias in force at that local date-time; 0 stays 0. Returns the bias added.
double LocalDateTimeToUTC(TDateTime& value);
// Subtracts the bias in force at that UTC instant; 0 stays 0. Returns the bias subtracted.
double UTCDateTimeToLocal(TDateTime& value);

void InitializeMimeUnit();
void FinalizeMimeUnit();

}  // namespace gs

// The unit's other parts.
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitFiles.h"
#include "mime/MimeUnitHeaderWords.h"
#include "mime/MimeUnitRawHeaders.h"
#include "mime/MimeUnitText.h"
