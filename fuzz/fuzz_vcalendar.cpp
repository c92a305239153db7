// Calendar text through the calendar document: no crash or hang; every list
// of an object stays within the object's limit; once written by the
// document, a calendar keeps its zones and the fields of its objects
// through a further write and read.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/VersitUnitCalendar.h"

// Feeds one fuzz input through parse, count check and write, then hands the written text to a
// chain of fresh documents. The first input byte selects options and the remaining bytes are the
// calendar text. Limits are set on a document before it reads anything, and the same small setting
// goes to every document of a run, so that a difference in limits can't pass for a lost field.
// Comparison is done between the last two documents of the chain, not against the raw input.
GS_FUZZ_START_UNITS("Europe/Berlin")

namespace {

void SetLimits(gs::TVersitParser& p, bool small) {
  p.Limits.MaxDepth = 8;
  if (small) p.Limits.MaxEntries = 4;
}

void CheckCounts(const gs::TvCalendar& cal) {
  const size_t max = static_cast<size_t>(cal.Limits.MaxEntries);
  for (const auto& o : cal.Objects) {
    FUZZ_CHECK(o->ParentObject == &cal);
    FUZZ_CHECK(o->URL.size() <= max && o->Attendees.size() <= max && o->Attachments.size() <= max);
    FUZZ_CHECK(o->Alarms.size() <= max && o->Exceptions.size() <= max && o->FreeBusy.size() <= max);
  }
}

// NaN is unequal even to itself, so a != a holds only for NaN: two NaN times count as the same,
// while NaN against 1.5 does not.
bool SameTime(double a, double b) { return a == b || (a != a && b != b); }

void CheckSameObject(const gs::TvCalendarObject& a, const gs::TvCalendarObject& b) {
  FUZZ_CHECK(a.Type_ == b.Type_ && a.UID == b.UID && a.ServerUID == b.ServerUID);
  FUZZ_CHECK(a.Summary == b.Summary && a.Description == b.Description && a.Location == b.Location);
  FUZZ_CHECK(a.AltDesc == b.AltDesc && a.Comment == b.Comment && a.Categories == b.Categories);
  FUZZ_CHECK(a.Organizer == b.Organizer && a.URL == b.URL && a.MeetingId == b.MeetingId);
  FUZZ_CHECK(a.Status == b.Status && a.Transp == b.Transp && a.Class_ == b.Class_ && a.BusyStatus == b.BusyStatus);
  FUZZ_CHECK(a.Priority == b.Priority && a.Sequence == b.Sequence && a.PercentComplete == b.PercentComplete);
  FUZZ_CHECK(a.TimeFormat == b.TimeFormat && a.TimeZoneIndex == b.TimeZoneIndex);
  FUZZ_CHECK(SameTime(a.DTStart, b.DTStart) && SameTime(a.DTEnd, b.DTEnd) && SameTime(a.Due, b.Due));
  FUZZ_CHECK(SameTime(a.Completed, b.Completed) && SameTime(a.RecurrenceID, b.RecurrenceID));
  FUZZ_CHECK(SameTime(a.DTStamp, b.DTStamp) && SameTime(a.Modified, b.Modified));
  // Of the recurrence only the type is compared. List sizes are compared before the loops, which
  // index b by a's count.
  FUZZ_CHECK(a.Recurrence.Type_ == b.Recurrence.Type_ && a.Exceptions.size() == b.Exceptions.size());
  for (size_t i = 0; i < a.Exceptions.size(); ++i) FUZZ_CHECK(SameTime(a.Exceptions[i].Date, b.Exceptions[i].Date));
  FUZZ_CHECK(a.Attendees.size() == b.Attendees.size() && a.Attachments.size() == b.Attachments.size());
  FUZZ_CHECK(a.Alarms.size() == b.Alarms.size() && a.FreeBusy.size() == b.FreeBusy.size());
  for (size_t i = 0; i < a.Attendees.size(); ++i) FUZZ_CHECK(a.Attendees[i].Value == b.Attendees[i].Value);
  for (size_t i = 0; i < a.FreeBusy.size(); ++i)
    FUZZ_CHECK(a.FreeBusy[i].Type_ == b.FreeBusy[i].Type_ && a.FreeBusy[i].SLabel == b.FreeBusy[i].SLabel);
}

// Our own text, read into a fresh document (whose format then follows the
// version alone) and written again, keeps its fields through a further
// write and read.
void CheckSettled(const std::string& written, bool small) {
  // Values read by first are not compared: a reads first's output and b reads a's, so whatever the
  // first rewrite normalises is already settled in a.
  gs::TvCalendar first, a, b;
  for (gs::TvCalendar* c : {&first, &a, &b}) SetLimits(*c, small);
  FUZZ_CHECK(first.SetVersit(written));
  FUZZ_CHECK(a.SetVersit(first.GetVersit(true)));
  FUZZ_CHECK(b.SetVersit(a.GetVersit(true)));
  FUZZ_CHECK(a.Data.Format == b.Data.Format && a.TimeZones.size() == b.TimeZones.size());
  for (size_t i = 0; i < a.TimeZones.size(); ++i) FUZZ_CHECK(a.TimeZones[i].TZID == b.TimeZones[i].TZID);
  FUZZ_CHECK(a.Objects.size() == b.Objects.size());
  // Objects are paired by index, so their order has to survive the trip as well.
  for (size_t i = 0; i < a.Objects.size(); ++i) CheckSameObject(*a.Objects[i], *b.Objects[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Example: 18 (16 + 2) selects the small limits and all-day, leaving the 7-bit format and the
  // third SetVersit argument off.
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool small = flags & 2;
  gs::TvCalendar cal;
  SetLimits(cal, small);
  if (flags & 4) cal.Data.Format = gs::vf7bit;
  // The result is ignored because arbitrary text may be refused; the counts must hold for whatever
  // was read.
  cal.SetVersit(text, false, flags & 8);
  CheckCounts(cal);
  // Taken before the loop below calls SetAllDay on the objects, so the settled check works on the
  // calendar as read.
  const std::string written = cal.GetVersit(true);
  for (const auto& o : cal.Objects) {
    o->UTCToDateTime(o->DTStart);
    o->SetAllDay(flags & 16);
  }
  CheckSettled(written, small);
  return 0;
}
