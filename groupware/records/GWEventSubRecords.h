// Unit GWEventSubRecords: the rows an event item owns beside its own (its
// attendees, its recurrence rule with the rule's exceptions, its reminders
// and its attributes) read into the versit calendar model for an export and
// written from it after an import has written the item. Rows travel through
// the groupware API as result texts and parameter strings.
//
// A replaced occurrence of a series is an event of its own; reading or
// writing one goes back through the export or import, which the caller hands
// in, so this unit does not depend on them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "groupware/records/GroupwareAPI.h"
#include "versit/VersitUnitCalendar.h"
#include "versit/VersitUnitNote.h"

namespace gs {

// The row types of the attribute table.
inline constexpr const char* kAttributeTypeX = "x";
inline constexpr const char* kAttributeTypeXAttr = "xattr";
inline constexpr const char* kAttributeTypeTZ = "tz";
inline constexpr const char* kAttributeTypeNote = "note";
// An "xattr" attribute's data split at its first three ";": property name,
// property MD5, name and the (encoded) value, each trimmed.
std::vector<std::string> SplitAttributeData(const std::string& Data);

// The attendees of an event with the row id of each.
struct TGWAttendees {
  TvAttendees Attendees;
  std::vector<std::string> IDs;
};

// ---- reading into an export ------------------------------------------------------

void LoadEventAttendees(const std::string& SessionID, const std::string& EventID, TGWAttendees& Attendees);
// Exports the event ExceptionID as the replacement of one occurrence, its
// type taken from ParentClass; empty when there is nothing to export.
using TExportExceptionEvent = std::function<std::string(const std::string& ExceptionID,
                                                        const std::string& ParentClass)>;
// Fills Obj's Recurrence and Exceptions from the recurrence row (a result
// text) and appends the replacing events to Obj's calendar. RcrID is the
// item's "EVNRCR_ID", ItemClass its "EvnClass", StartMinutes its start time
// (-1 for tasks and all-day items).
void LoadEventRecurrence(const std::string& SessionID, const std::string& RecurrenceRow, const std::string& RcrID,
                         const std::string& ItemClass, int32_t StartMinutes, TvCalendarObject& Obj,
                         const TExportExceptionEvent& ExportException);
void LoadEventReminders(const std::string& SessionID, const std::string& EventID, TvCalendarObject& Obj);
// Calendar objects: Calendar is Obj's parent and Note is none; vNotes: the
// other way round. ItemClass is the item's "EvnClass".
void LoadItemAttributes(const std::string& SessionID, const std::string& EventID, const std::string& ItemClass,
                        TXVersitParser& Obj, TvCalendar* Calendar, TvNote* Note);

// ---- writing after an import -----------------------------------------------------

// Imports Text (one exception object) into a new item with Params; the new
// item's id, empty when nothing was written.
using TImportExceptionEvent = std::function<std::string(const std::string& Text, const std::string& Params)>;

// EventID is the import's target (set for an update: the old rows go
// first); Result the written item's id.
void SaveEventAttendees(const std::string& SessionID, const std::string& EventID, const std::string& Result,
                        const TvCalendarObject& Obj);
void SaveEventReminders(const std::string& SessionID, const std::string& EventID, const std::string& Result,
                        const TvCalendarObject& Obj);
// Calendar set: Obj is one of its objects and its zones are stored too.
void SaveItemAttributes(const std::string& SessionID, const std::string& EventID, const std::string& Result,
                        const TXVersitParser& Obj, const TvCalendar* Calendar);
// Main is the object just imported; the calendar's other objects with its
// UID that replace an occurrence are imported through ImportException and
// linked to the rule. ExtraParams is the import's ";PARAMS=" value;
// FolderSession tells a folder-type group session.
void SaveEventRecurrence(const std::string& SessionID, const std::string& EventID, const std::string& Result,
                         TvCalendar& Calendar, TvCalendarObject& Main, const std::string& ExtraParams,
                         bool FolderSession, const TImportExceptionEvent& ImportException);
// The item's "EvnFolder"; empty when there is no such item.
std::string GetEventFolder(const std::string& SessionID, const std::string& EventID);

}  // namespace gs
