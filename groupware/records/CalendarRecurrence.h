// Whether a day is an occurrence of a stored recurrence rule (the seven
// small integers of an EventRecurrence row, 0 for "not used"), and the day
// of the n-th occurrence. Pure functions: no state, no files.
#pragma once

#include <cstdint>

#include "platform/VclBase.h"

namespace gs {

// True when Date is an occurrence of the rule that starts on Start.
// RcrDayOfWeekNumber above 0 is a weekday set (bit 0 Sunday .. bit 6
// Saturday); below 0 it names one weekday (-7 Sunday .. -1 Saturday) for
// the weekday test, while the week-of-month test reads its bits as they
// are: rows stored either way keep their meaning.
bool RecurrenceMatchesDate(TDateTime Start, TDateTime Date, int32_t RcrDayRepetition, int32_t RcrDayOfWeekNumber,
                           int32_t RcrWeekRepetition, int32_t RcrWeekOfMonthNumber, int32_t RcrMonthRepetition,
                           int32_t RcrMonthOfYearNumber, int32_t RcrYearRepetition);

// The Julian day of the Count-th occurrence (Count 0 counts as 1) between
// the days of Start and End, or of End when fewer occur.
int32_t RecurrenceNthOccurrence(TDateTime Start, TDateTime End, int32_t Count, int32_t RcrDayRepetition,
                                int32_t RcrDayOfWeekNumber, int32_t RcrWeekRepetition, int32_t RcrWeekOfMonthNumber,
                                int32_t RcrMonthRepetition, int32_t RcrMonthOfYearNumber, int32_t RcrYearRepetition);

}  // namespace gs
