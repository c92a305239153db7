// Part of unit VersitUnit: the calendar document and its components.
//
// TvCalendar is one VCALENDAR (iCalendar 2.0 or vCalendar 1.0) with the time
// zones its components refer to and the components themselves
// (TvCalendarObject: event, task, journal entry or free/busy block). Reading
// keeps every nested block of the document as one property, takes the
// VTIMEZONE blocks into TimeZones and parses each component block into an
// object with typed fields; writing rebuilds the text from those fields:
// header, the calendar's own extension properties, the zones, then the
// components.
//
// Times are machine local time (see VersitValues.h for the meaning of 0,
// negative and small values). A component remembers how its times are to be
// written (TimeFormat): in UTC, as floating wall time, or in one zone of its
// calendar (TimeZoneIndex).
//
// vCalendar 1.0 (vf7bit) knows no VTIMEZONE: zoned times are written in UTC
// there, alarms are AALARM and DALARM properties and rules take their 1.0
// form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/VclBase.h"
#include "versit/VersitRecords.h"
#include "versit/VersitRecurrence.h"
#include "versit/VersitTimeZone.h"
#include "versit/VersitUnit.h"
#include "versit/VersitValues.h"

namespace gs {

class TvCalendarObject;

using TvTimeZones = std::vector<TvTimeZone>;

// One excluded occurrence of a rule (EXDATE).
struct TvException {
  TDateTime Date = 0;
};

// A rule text that the record cannot hold, kept as read with the record
// read from it (as extension properties are kept): written back unchanged
// while the object's Recurrence still equals Read and the object is written
// in the format it was read in. Empty Text: nothing kept.
struct TvKeptRule {
  std::string Text;
  TVersitFormat Format = vf8bit;
  TvRecurrence Read;
};

class TvCalendar : public TXVersitParser {
 public:
  // An empty calendar: Version empty, Format vf8bit, DefaultFormatVersion 2.0.
  TvCalendar();
  ~TvCalendar() override;

  // With DataOnly False also frees the objects and forgets the zones.
  void ClearVersit(bool DataOnly) override;
  // Reads the document: zones (iCalendar only), then one object per
  // component block in document order; other properties of the calendar are
  // dropped but its extension properties ("X-") are kept. Embedded is
  // ignored: nested blocks always become properties. True when a BEGIN line
  // was read.
  bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
  // The document: BEGIN:VCALENDAR, METHOD, VERSION (2.0, or 1.0 in the 7-bit
  // format, when none is set), no PRODID, the calendar's extension
  // properties, the zones, the objects (each written in the calendar's
  // format), END:VCALENDAR. With Recreate everything is rebuilt; without it
  // the zones and objects are appended once more after what an earlier call
  // left in Other.
  std::string GetVersit(bool Recreate = false) override;
  // The header fields and the zones' text (appended to Other).
  virtual void GetItems();

  void ClearObjects();
  // The first object; none when there is none.
  TvCalendarObject* Object0() const;
  // Takes an object the caller made for this calendar.
  TvCalendarObject& AddObject(std::unique_ptr<TvCalendarObject> Object);

  std::vector<std::unique_ptr<TvCalendarObject>> Objects;
  // Zones are only ever appended while objects refer to them by index.
  TvTimeZones TimeZones;
};

class TvCalendarObject : public TXVersitParser {
 public:
  // An empty event belonging to Parent (which may be null: then there are no
  // zones). The object is not added to the parent's list.
  explicit TvCalendarObject(TvCalendar* Parent);

  // With DataOnly False also resets the fields, JournalType and Company
  // excepted; Type_ and ParentObject stay.
  void ClearVersit(bool DataOnly) override;
  // Parses one component (nested blocks kept as properties) and fills every
  // field; an absent property empties its field. True when a BEGIN line was
  // read.
  bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
  // With Recreate the property list is emptied first and rebuilt from the
  // fields.
  std::string GetVersit(bool Recreate = false) override;
  // Builds the property list from the fields.
  virtual void GetItems();

  // Writes the times in TZ from now on: a zone of the calendar with the same
  // TZID (compared exactly) is reused, else a copy of TZ is appended to it.
  void SetTimeZone(const TvTimeZone& TZ);
  // Whether the object is all-day: its Due for a task, else its DTStart.
  bool GetAllDay() const;
  // Marks the object's dates all-day (negative) or timed; 0 stays 0.
  void SetAllDay(bool AllDay);
  // FD moved by the UTC offset of the object's zone at FD: from UTC to that
  // zone's wall time (FromUTC) or back. Unchanged unless the object is zoned
  // and its zone exists.
  TDateTime ConvertDateTime(TDateTime FD, bool FromUTC) const;
  TDateTime UTCToDateTime(TDateTime DT) const { return ConvertDateTime(DT, true); }
  TDateTime DateTimeToUTC(TDateTime DT) const { return ConvertDateTime(DT, false); }
  // The object's zone, or none (not zoned, or an index outside the calendar).
  const TvTimeZone* TimeZone() const;

  TvCalendar* ParentObject = nullptr;  // not owned
  TVersitCalendarType Type_ = vctEvent;
  std::string UID;
  std::string ServerUID;  // X-SERVER-UID
  int32_t Sequence = 0;
  TVersitClass Class_ = vcPublic;
  TVersitBusyStatus BusyStatus = vbsNone;
  TvTimeFormat TimeFormat = tfUTC;
  intptr_t TimeZoneIndex = 0;  // into ParentObject->TimeZones when TimeFormat is tfTZ
  std::string Geo;
  std::string Categories;  // comma-separated
  std::string Description;
  std::string AltDesc;  // the HTML description (X-ALT-DESC with FMTTYPE text/html)
  std::string Location;
  std::string Summary;
  std::string Comment;
  std::vector<std::string> URL;
  std::string Organizer;  // an address text: "Name" <mailbox>, or the mailbox alone
  std::string Contact;
  TDateTime DTStart = 0, DTEnd = 0, Completed = 0, Due = 0;
  TDateTime Created = 0, Modified = 0, DTStamp = 0;
  int32_t Priority = 0, PercentComplete = 0;
  TVersitStatus Status = vsNone;
  TVersitTransp Transp = vtOPAQUE;
  TDateTime RecurrenceID = 0;
  TvRecurrence Recurrence;  // Type_ rtNone: no rule; the nearest form of a rule it cannot hold
  TvKeptRule KeptRule;      // that rule's own text
  std::vector<TvException> Exceptions;
  TvAttachments Attachments;
  TvAttendees Attendees;
  TvAlarms Alarms;
  std::vector<TvFreeBusy> FreeBusy;
  std::string MeetingId;    // X-TARNVEK-MEETING
  std::string JournalType;  // X-OUTLOOK-TYPE
  std::string Company;      // X-OUTLOOK-COMPANIES
};

}  // namespace gs
