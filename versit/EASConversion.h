// Unit EASConversion: the small conventions every conversion between the
// versit objects and the mobile-sync XML forms (ActiveSync and SIF) shares:
// the zone record a device sends Base64-encoded in "TimeZone" and the
// TvTimeZone it stands for, the machine's own zone, the two date forms,
// categories, sensitivity and the body element.
//
// The zone record is a yearly rule (platform/ZoneInformation.h). Read into
// a TvTimeZone, a yearly switch becomes a rtYearDaily recurrence starting on
// that day of 1970, and every converted zone is named "TZID", so two of them
// always count as the same zone.
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "platform/VclBase.h"
#include "platform/ZoneInformation.h"
#include "versit/VersitTimeZone.h"
#include "versit/VersitValues.h"

namespace gs {

// Option bits of the conversions: the number after "=" in a format name.
constexpr int32_t easGAL = 0x02;              // contacts: the global address list form
constexpr int32_t easStructuredBody = 0x08;   // the body is a "Body" element with "Type" and "Data"
constexpr int32_t easRecipient = 0x20;        // contacts: the recipient form (before easGAL)
constexpr int32_t easFullItem = 0x40;         // the item is sent whole
constexpr int32_t easNotesAsCalendar = 0x100; // notes travel as calendar items
constexpr int32_t easNotesAsTasks = 0x200;    // notes travel as tasks
constexpr int32_t easYearAhead = 0x400;       // a note as calendar item is dated a year ahead
constexpr int32_t easHTMLBody = 0x2000;       // the structured body is written as HTML

// ---- time zones ---------------------------------------------------------------------

TvTimeZone TZInfoToTimeZone(const TTimeZoneInformation& Info);
// With NoYear absolute switch dates are written without their year.
TTimeZoneInformation TimeZoneToTZInfo(const TvTimeZone& Zone, bool NoYear);
// The zone of a "TimeZone" element's text; the machine's zone for an empty
// text. Bytes past the record are not decoded, missing ones count as zero,
// and characters outside the Base64 alphabet are skipped.
TvTimeZone EASBlobToTimeZone(const std::string& Blob);
std::string TimeZoneToEASBlob(const TvTimeZone& Zone, bool NoYear);
// The machine's zone; a switch at 23:59 is reported at 00:00 of the next
// weekday, the week number kept.
TvTimeZone LocalTimeZone();

// ---- dates ----------------------------------------------------------------------------

// WithTime: a date-time such as 2016-01-28T10:00:00.000Z (a "Z" converts from
// UTC to local time), never marked all-day. Otherwise the date of the first
// eight digits once "-" is removed.
TDateTime ParseEASDate(const std::string& Text, bool WithTime);
// UTCForm: the local time as UTC in the form 2016-01-28T10:00:00.000Z, empty
// for 0; otherwise the date as yyyymmdd.
std::string FormatEASDate(TDateTime Value, bool UTCForm);
// EAS with Extended: the long form above, converted to UTC with ToUTC, or
// the wall-clock time with a "Z" without it; an all-day value counts as its
// date at 00:00. Otherwise the versit DATE-TIME form of TimeFormat (UTC
// whenever EAS).
std::string FormatEASDateTime(TDateTime Value, bool EAS, TvTimeFormat TimeFormat, const TvTimeZone* TimeZone,
                              bool Extended, bool ToUTC);
// The versit DATE-TIME reading; with EAS and Extended the long form, whose
// wall-clock time is kept unless ToLocal converts it from UTC.
TDateTime ParseEASDateTime(const std::string& Text, bool EAS, TvTimeFormat* TimeFormat, const TvTimeZone* TimeZone,
                           bool Extended, bool ToLocal);

// ---- categories, sensitivity, body ----------------------------------------------------

// EAS: the texts of the children of Element's child Name joined by ",";
// otherwise the child's own text. Empty when either is missing.
std::string ReadEASCategories(const TXMLObject* Element, const std::string& Name, bool EAS);
// EAS: a child Name (also for an empty Value) with one "Category" child per
// comma-separated, trimmed, non-empty part; otherwise a child Name holding
// Value.
void WriteEASCategories(TXMLObject* Parent, const std::string& Name, const std::string& Value, bool EAS);

// 2 private, 3 confidential, anything else (0 normal, 1 personal) public.
TVersitClass SensitivityToClass(int32_t Sensitivity);
int32_t ClassToSensitivity(TVersitClass Class_);

// The body text of Element's children: "Body" (or "CompressedRTF" when that
// is empty) without a "Type"; otherwise "Data" read by its type: "3" RTF,
// "2" HTML (handed back in HTML too), anything else plain text. RTF is
// turned into plain text, also when it comes LZFu-compressed and Base64
// encoded, as devices send it; other text is returned as it is.
std::string ReadEASBody(const TXMLObject* Element, std::string& HTML);

// Dest := Source; Flag := True when Source is not empty (never back to False).
void AssignAndMark(std::string& Dest, const std::string& Source, bool& Flag);

}  // namespace gs
