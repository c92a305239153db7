// Unit GWEventValues: the mappings between event-table columns and the
// versit calendar model, shared by the event export and import: class,
// share-type, status, time-format, role and reminder-action letters (the
// calendar definitions' current values), groupware dates and Unix times as
// versit date-times, and the occurrence record the list export hands in.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"
#include "versit/VersitUnitCalendar.h"

namespace gs {

// One occurrence of a series asked for by the list export.
struct TVersitExpand {
  TDateTime DTStart = 0;
  TDateTime DTEnd = 0;
  TDateTime OriginalStart = 0;
  std::string EventID;
};

// The letter of a calendar definition key as loaded.
std::string EventLetter(const char* Key);

// Type_ from an item class letter; other letters leave it unchanged.
void SetObjectTypeFromClass(TvCalendarObject& Obj, const std::string& ClassLetter);
// The class letter of a calendar object type; empty for a free/busy block.
std::string ClassFromObjectType(TVersitCalendarType Type);

TVersitClass ShareTypeToClass(const std::string& ShareType);
std::string ClassToShareType(TVersitClass Class);
TVersitStatus StatusFromText(const std::string& Letter);
std::string StatusToText(TVersitStatus Status);
TvTimeFormat TimeFormatFromText(const std::string& Letter);
std::string TimeFormatToText(TvTimeFormat Format);
// Attendee role letters and their versit role texts.
std::string RoleLetterToText(const std::string& Letter);
std::string RoleTextToLetter(const std::string& Role);
// Reminder action letters.
TAlarmAction ReminderLetterToAction(const std::string& Letter);
std::string ReminderActionToLetter(TAlarmAction Action);

// A groupware date as a versit date-time: Minutes < 0 gives the date-only
// (negative) form; Julian day 0 gives 0.
TDateTime DBDateToDateTime(int32_t Date, int32_t Minutes);
// Back: a negative value gives Minutes -1; seconds are dropped.
void DateTimeToDBDate(TDateTime Value, int32_t& Date, int32_t& Minutes);
// Unix seconds to and from local date-times, 0 staying 0 both ways.
TDateTime UnixToEventTime(int64_t Value);
int64_t EventTimeToUnix(TDateTime Value);

// A decimal column value; 0 for an empty or malformed one.
int64_t ColumnNumber(const std::string& Text);

}  // namespace gs
