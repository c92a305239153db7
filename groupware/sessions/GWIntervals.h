// Unit GWIntervals: the events of a group between two days as one result
// text, every occurrence of a recurring series a row of its own with its own
// days, followed by the holidays of the session's holiday calendars; the
// API's occurrence lists built on it, and the next occurrence of an event
// for the mobile-sync export.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_set>

#include "platform/VclBase.h"

namespace gs {

class TGWSessionObject;

// Flags of GetIntervalEvents.
inline constexpr int32_t kIntervalSkipDuplicates = 1;
inline constexpr int32_t kIntervalNoHolidays = 2;
inline constexpr int32_t kIntervalFolderPaths = 4096;

// The internal account of the holiday and weather calendars: its sessions
// never get holiday rows.
inline constexpr const char* kCalendarServicesAccount = "calendarservices";
inline constexpr const char* kIntervalRefusedText = "Interval refused (%s): %s";
inline constexpr const char* kSeriesStepFailedText = "Interval series skipped: %s";

// The seven rule fields of a recurrence row (0: not used).
struct TRecurrenceRule {
  int32_t DayRepetition = 0;
  int32_t DayOfWeekNumber = 0;
  int32_t WeekRepetition = 0;
  int32_t WeekOfMonthNumber = 0;
  int32_t MonthRepetition = 0;
  int32_t MonthOfYearNumber = 0;
  int32_t YearRepetition = 0;
};

// One series as its event and recurrence rows give it (days are Julian day
// numbers, 0 for none).
struct TIntervalSeries {
  std::string RecurrenceID;
  int32_t StartDay = 0;
  int32_t EndDay = 0;
  int32_t RcrEndDate = 0;
  int32_t RcrCount = 0;
  TRecurrenceRule Rule;
};

// The exception days of the series of one call, looked up by series and day.
class TRecurrenceExceptions {
public:
  void Add(const std::string& RecurrenceID, int32_t Day) { FKeys.insert(Key(RecurrenceID, Day)); }
  bool Contains(const std::string& RecurrenceID, int32_t Day) const {
    return !FKeys.empty() && FKeys.count(Key(RecurrenceID, Day)) != 0;
  }
  void Clear() { FKeys.clear(); }

private:
  static std::string Key(const std::string& RecurrenceID, int32_t Day) {
    return RecurrenceID + '\x01' + std::to_string(Day);
  }
  std::unordered_set<std::string> FKeys;
};

// Format with its "%s" slots filled by Values in order, placed as they are
// (the text is never a printf format; missing values leave a slot empty).
std::string FillStatementSlots(const std::string& Format, std::initializer_list<std::string> Values);

// Hands Visit the start and end day of each occurrence of Series that may
// touch FromDay..ToDay, in day order, exceptions left out; Visit returns
// False to stop. The caller decides the overlap with its times.
void ExpandSeriesDays(const TIntervalSeries& Series, int32_t FromDay, int32_t ToDay,
                      const TRecurrenceExceptions& Exceptions,
                      const std::function<bool(int32_t OccStart, int32_t OccEnd)>& Visit);

// Whether an interval of those days may be listed: inside the calendar
// (years 1 to 9999) and not longer than the configured years.
bool IntervalDaysAllowed(int32_t FromDay, int32_t ToDay);

// The events of GroupID in Interval (the ";"-separated interval text) as
// result text in Result. Filter is a prepared condition ("And ..." or
// empty), Fields a ","-list of event columns to add; Session may be null,
// GroupIndex -1 for none. An interval that is not allowed leaves Result
// empty (LastError 5 on the session).
void GetIntervalEvents(std::string& Result, const std::string& GroupID, const std::string& Interval,
                       const std::string& Filter, const std::string& Fields, TGWSessionObject* Session,
                       int32_t GroupIndex, int32_t Flags);

// The occurrences of the folder session's events in Interval, with the
// session's holidays or without them. Filter is a caller's condition on the
// event table, Fields a ","-list of its columns.
std::string GetEventOccurrences(const std::string& GroupSessionID, const std::string& Interval,
                                const std::string& Filter, const std::string& Fields);
std::string GetEventOccurrencesWithoutHolidays(const std::string& GroupSessionID, const std::string& Interval,
                                               const std::string& Filter, const std::string& Fields);

// The start of the event's first occurrence from tomorrow on within 366
// days; 0 when none or on any error.
TDateTime NextOccurrenceStart(const std::string& EventID, const std::string& GroupSessionID);

}  // namespace gs
