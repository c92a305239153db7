// Unit EASCalendar: calendar items (appointments, tasks, journal entries)
// between the vCalendar objects and the two XML forms of mobile sync: the
// ActiveSync form (root "ApplicationData", names in the "Cal:", "Tasks:",
// "Journal:" and "AirSyncBase:" namespaces, or the "Email:" meeting request
// fragment) and the SIF form (root "appointment", "task" or "journal", no
// prefixes). Elements are found by their local name.
//
// With easTaskMarker a task travels as an all-day appointment whose
// "Location" text carries its progress, state and priority ("30%D High
// Room"), for devices that show tasks in their calendar only.
//
// Devices send the XML: the reader takes it within the calendar's limits
// (TVersitLimits): XML longer than MaxValueLength is not read, no list of an
// object (attendees, alarms, attachments, exception dates and changed
// occurrences together) grows past MaxEntries, Base64 attachments that would
// decode to more than MaxBinarySize bytes stay empty, and a changed
// occurrence's own "Exceptions" are not read (the converter calls itself one
// level deep at most).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "versit/EASConversion.h"
#include "versit/VersitUnitCalendar.h"

namespace gs {

constexpr int32_t easOccurrence = 0x01;           // a changed occurrence is being converted
constexpr int32_t easMeetingRequest = 0x04;       // the "Email:" meeting request form
constexpr int32_t easTaskMarker = 0x10;           // tasks travel as marked all-day appointments
constexpr int32_t easSharedReminders = 0x800;     // reminders count in shared folders too
constexpr int32_t easNoAttendeeFallback = 0x1000; // no attendees unless the item names them

// The context of one groupware item that the item writers are given.
struct TReminderCallbackData {
  std::string ItemID;
  std::string GroupSessID;
  bool IsPrivate = false;  // the item's folder is not shared
  std::string OwnerEmail;  // the account: default organizer
  int32_t Flags = 0;       // written as "TarnvekFlags"
  bool Undisclosed = false;
  std::string AttachmentURL;
};

// The start of the item's next occurrence after today, or 0.
using TReminderCallback = std::function<TDateTime(const TReminderCallbackData&)>;

// Fills the first object of Calendar (the stored item), or CalObject, or a
// new object, from one item and returns the calendar's vCalendar text.
// Empty for XML without an element and for a Calendar without objects
// (which is then left alone). IsPrivate: the item's folder is not shared.
// BaseAttendees stand for the item's previous attendees; OwnerEmail is the
// organizer of an item that names none. A given Calendar or CalObject is
// changed in place and stays the caller's.
std::string EASToVCalendar(const std::string& XML, bool EAS, int32_t Options, TvCalendar* Calendar = nullptr,
                           bool IsPrivate = false, TvCalendarObject* CalObject = nullptr,
                           const TvAttendees* BaseAttendees = nullptr, const std::string& OwnerEmail = std::string());

// The first object of Calendar as XML, indented, without a declaration;
// empty when the calendar has no object (or, in the SIF form, for a
// free/busy block). Changes the object where the forms demand it: a machine
// zone added to a zoneless ActiveSync appointment, a task's Due from its
// start, the cleaned organizer, an absolute alarm trigger and the rule's
// defaults.
std::string VCalendarToEASXML(TvCalendar& Calendar, bool EAS, int32_t Options,
                              const TReminderCallback& ReminderCallback = nullptr,
                              TReminderCallbackData* ReminderData = nullptr);

}  // namespace gs
