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

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/XMLTextWriter.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/VclBase.h"
#include "platform/ZoneInformation.h"
#include "versit/VersitRecords.h"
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
// weekday, the week number kept. Once the unit has started, the reading of
// the zone rules is kept for up to a minute while TZ and TZDIR stay the same.
TvTimeZone LocalTimeZone();

void InitializeEASConversion();
void FinalizeEASConversion();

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
// The same written as text.
void WriteEASCategories(TXMLTextWriter& Out, std::string_view Name, const std::string& Value, bool EAS);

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

// The sensitivity rule of updates: Class_ changes only when the incoming
// level (Text as an integer) and the current one lie on different sides of
// 2, so a stored confidential item survives an incoming "2" and a public one
// an incoming "1".
TVersitClass ReadEASSensitivity(const std::string& Text, TVersitClass Current);

// The namespace of an item's child: its tag up to and including ":", or
// the value of its "xmlns" attribute for a tag without one.
std::string EASChildNamespace(const TXMLObject& Child);

// The body element(s) of a written item. With easStructuredBody an
// "AirSyncBase:Body" with "Type" and "Data" (HTML with easHTMLBody: the HTML
// text, or the plain text made HTML); otherwise a child BodyName holding the
// plain text.
void WriteEASBody(TXMLObject& Item, const std::string& BodyName, const std::string& Text, const std::string& HTML,
                  int32_t Options);
void WriteEASBody(TXMLTextWriter& Out, std::string_view BodyName, const std::string& Text, const std::string& HTML,
                  int32_t Options);
// The "Attachments" element of a full item: per entry "Type" ("1" data in
// Base64, "0" a reference as it is), "Value" and "Name".
void WriteEASAttachments(TXMLObject& Item, const TvAttachments& Attachments);
void WriteEASAttachments(TXMLTextWriter& Out, const TvAttachments& Attachments);
// Appends an entry for each child tagged exactly "Attachment" of List, at
// most up to MaxEntries entries; data that would decode to more than
// MaxBinarySize bytes stays empty.
void ReadEASAttachments(const TXMLObject& List, TvAttachments& Attachments, const TVersitLimits& Limits);

// ---- reading items ----------------------------------------------------------------------

// The first element of a parsed document; none when it holds no element.
const TXMLObject* FirstXMLElement(const TXMLObject& Doc);
// The item element of device XML parsed into Doc; none when the text is
// longer than MaxLength, does not parse, or holds no element.
const TXMLObject* ParseEASItem(const std::string& XML, size_t MaxLength, TXMLObject& Doc);
// Base64 text decoded, or empty when it would decode to more than MaxBytes.
std::string DecodeBase64Bounded(const std::string& Text, size_t MaxBytes);

// An item's children by every name a child lookup finds them under: the
// full tag and, for a prefixed one, its local part; the first child in
// document order wins, as with TXMLObject::Child. Readers ask for dozens of
// names, and scanning the children for each was most of their time. An
// item has a few dozen children at most, so the names (views of the
// children's own tags: the index lives no longer than the tree it was made
// from, which must not change meanwhile) are grouped by length, document
// order kept within a length: a lookup compares only the names of its own
// length, cheaper than hashing.
class TEASChildIndex {
 public:
  explicit TEASChildIndex(const TXMLObject& Item);
  TEASChildIndex(const TEASChildIndex&) = delete;
  TEASChildIndex& operator=(const TEASChildIndex&) = delete;
  const TXMLObject* Find(std::string_view Name) const {
    const size_t group = std::min(Name.size(), kLongNames);
    for (uint32_t i = FGroupStart[group], end = FGroupStart[group + 1]; i < end; ++i) {
      const TEntry& e = FEntries[i];
      // The first byte tells most names of one length apart without a call.
      if (e.Length == Name.size() && (Name.empty() || (e.Name[0] == Name[0] &&
                                                       std::memcmp(e.Name, Name.data(), Name.size()) == 0)))
        return e.Child;
    }
    return nullptr;
  }
  // The decoded text of the child; empty when absent.
  std::string Text(std::string_view Name) const {
    const TXMLObject* c = Find(Name);
    return c ? c->Value(xetXML) : std::string();
  }
  // The same as a view (see TXMLObject::ValueView); empty when absent.
  std::string_view TextView(std::string_view Name, std::string& Scratch) const {
    const TXMLObject* c = Find(Name);
    return c ? c->ValueView(Scratch) : std::string_view();
  }
  bool Has(std::string_view Name) const { return Find(Name) != nullptr; }

 private:
  struct TEntry {
    const char* Name;
    size_t Length;
    const TXMLObject* Child;
  };
  // Names this long or longer share the last group.
  static constexpr size_t kLongNames = 48;
  // By group: in the room here for an item of usual size.
  std::array<TEntry, 64> FRoom;
  std::vector<TEntry> FMore;
  const TEntry* FEntries = nullptr;
  std::array<uint32_t, kLongNames + 2> FGroupStart{};
};

// ReadEASCategories and ReadEASBody for an item whose children are indexed.
std::string ReadEASCategories(const TEASChildIndex& Children, std::string_view Name, bool EAS);
std::string ReadEASBody(const TEASChildIndex& Children, std::string& HTML);

}  // namespace gs
