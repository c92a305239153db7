// Part of unit TNEFParserUnit: the calendar document that a TNEF meeting
// request or task becomes.
//
// The calendar object model belongs to the contact and calendar formats,
// which sit above the mail formats, so the decoder cannot name its classes.
// It fills the document through this small builder instead; the calendar
// formats install a factory at start-up. Without a factory the decoder still
// reads the meeting properties but adds no calendar part.
//
// The enumerations keep the calendar model's ordinal values, so the
// implementation can map them one to one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mime/MimeUnitDates.h"
#include "platform/VclBase.h"

namespace gs {

enum class TTNEFCalType : uint8_t { Event, ToDo };
enum class TTNEFCalClass : uint8_t { Public, Private, Confidential };
enum class TTNEFCalTransp : uint8_t { Opaque, Transparent };
enum class TTNEFCalStatus : uint8_t {
  None,
  Tentative,
  Confirmed,
  Cancelled,
  NeedsAction,
  Completed,
  InProcess,
  Draft,
  Final,
  Accepted,
  Declined,
  Delegated
};
enum class TTNEFRecurrenceType : uint8_t { None, Daily, Weekly, MonthPosition, MonthDaily, YearMonthly, YearDaily };

// Text fields of a calendar component.
enum class TTNEFCalText : uint8_t { UID, Location, Summary, Description, AltDesc, Organizer, Categories };
// Date fields; a negative value is a date without time (all day), 0 none.
enum class TTNEFCalDate : uint8_t { DTStart, DTEnd, Due, Created, Modified, DTStamp, RecurrenceID };

// The recurrence rule, field for field as the calendar model keeps it.
struct TTNEFRecurrence {
  TTNEFRecurrenceType Type_ = TTNEFRecurrenceType::None;
  int32_t DayRepeat = 0;
  int32_t Day = 0;  // weekday mask, bit 0 Sunday
  int32_t WeekRepeat = 0;
  int32_t Week = 0;  // n-th week, 5 = last
  int32_t MonthRepeat = 0;
  int32_t Month = 0;
  int32_t YearRepeat = 0;
  TDateTime Until_ = 0;
  int32_t Occurences = 0;
};

struct TTNEFAttendee {
  std::string Value;  // address
  std::string Name;
  TTNEFCalStatus Status = TTNEFCalStatus::None;
  std::string Role;
  bool RSVP = false;
};

// A zone as a Windows time-zone record carries it (UTC = local + bias, in
// minutes; the dates are yearly rules when Year is 0), named by its key.
// Empty when the definition named no rule in effect.
struct TTNEFTimeZone {
  bool Empty = true;
  std::string TZID;
  int32_t Bias = 0;
  std::string StandardName;
  TSystemTime StandardDate;
  int32_t StandardBias = 0;
  std::string DaylightName;
  TSystemTime DaylightDate;
  int32_t DaylightBias = 0;
};

// One calendar component (event or task).
class ITNEFCalendarObject {
public:
  virtual TTNEFCalType Type() const = 0;
  virtual void SetType(TTNEFCalType value) = 0;
  virtual std::string Text(TTNEFCalText field) const = 0;
  virtual void SetText(TTNEFCalText field, const std::string& value) = 0;
  virtual TDateTime Date(TTNEFCalDate field) const = 0;
  virtual void SetDate(TTNEFCalDate field, TDateTime value) = 0;
  virtual void SetSequence(int32_t value) = 0;
  virtual void SetPriority(int32_t value) = 0;
  virtual void SetClass(TTNEFCalClass value) = 0;
  virtual void SetTransp(TTNEFCalTransp value) = 0;
  virtual void SetRecurrence(const TTNEFRecurrence& value) = 0;
  virtual void AddException(TDateTime date) = 0;
  virtual void AddAttendee(const TTNEFAttendee& attendee) = 0;
  // The alarms become one (the first kept) with no action and this trigger:
  // a value of at most 3650 in absolute terms is relative to the start.
  virtual void SetAlarm(TDateTime trigger) = 0;
  // True when the start (the due date of a task) is a date without time.
  virtual bool GetAllDay() const = 0;
  // Marks the start and end (start and due of a task, and the recurrence
  // id) as dates without time, or takes the mark off.
  virtual void SetAllDay(bool value) = 0;
  // The object's times are in this zone; the calendar keeps one copy per id.
  virtual void SetTimeZone(const TTNEFTimeZone& zone) = 0;
  // Takes the UID, zone and time format of the master object.
  virtual void InheritFrom(const ITNEFCalendarObject& master) = 0;
  // An extra property line.
  virtual void AddItem(const std::string& name, const std::string& value) = 0;

protected:
  ~ITNEFCalendarObject() = default;
};

// The document: one master object made with it, objects for recurrence
// exceptions appended, the iTIP method and the text.
class ITNEFCalendar {
public:
  virtual ~ITNEFCalendar() = default;
  virtual ITNEFCalendarObject& Master() = 0;
  virtual ITNEFCalendarObject& AppendObject() = 0;
  virtual void SetMethod(const std::string& method) = 0;
  // The "text/calendar" text, rebuilt from the fields.
  virtual std::string GetVersit() = 0;
};

using TTNEFCalendarFactory = std::unique_ptr<ITNEFCalendar> (*)();
// nullptr leaves meeting mail without a calendar part.
void SetTNEFCalendarFactory(TTNEFCalendarFactory factory);
TTNEFCalendarFactory GetTNEFCalendarFactory();

}  // namespace gs
