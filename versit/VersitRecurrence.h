// Repetition rules of calendar objects and time-zone switches: the
// TvRecurrence record and its two text forms, the iCalendar 2.0 RRULE value
// (vf8bit) and the vCalendar 1.0 rule (vf7bit), such as "W1 MO WE #10".
//
// The record is a simple model: one interval, one weekday set with one
// position, one month, one month day, an end or a count. Rules that need
// more (BYMONTHDAY=1,15, several BYSETPOS values, BYDAY=20MO in a yearly
// rule) are read as far as the model goes.
//
// The 1.0 form is written as the published 1.0 grammar has it: "MD" for a
// month day ("MD1 15", "MD1 1-" for the last day), "MP" for a weekday
// position ("MP1 2+ MO", "MP1 1- FR"). Older texts of this system used the
// two letters the other way round ("MP1 15", "MD1 2 2MO"); the reader tells
// the two apart by the weekday names a position rule carries, so it reads
// both. The 1.0 grammar has no yearly weekday rule: such a rule is written
// as the monthly position rule every 12 months ("MP12 1- SU"), which takes
// its month from the object's start as every 1.0 rule does, and reads back
// as that monthly rule. A 1.0 "YD" rule (days of the year, which the record
// cannot hold) reads as a yearly rule on the start's date.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"
#include "versit/VersitRecurrenceRecord.h"
#include "versit/VersitTypes.h"

namespace gs {

// vf8bit reads an RRULE value, vf7bit a vCalendar 1.0 rule (or an RRULE
// value where a 1.0 peer put one); an empty text gives a record of zeros.
// Week comes back as 1-4, 5 for the last, or -2 to -5 counted from the end;
// DayRepeat as a month day, negative from the end; Month as 1-12.
TvRecurrence VersitToRecurrence(const std::string& Text, TVersitFormat Format);
// The rule in the format's text form; empty for rtNone (and, in the RRULE
// form, for a zero interval). DateUntil is for the rule of an object whose
// start is a date: its RRULE UNTIL is then that day as a date, as RFC 5545
// wants UNTIL of the start's type (a date-time at the day's end, in UTC,
// would name the next day west of UTC).
std::string RecurrenceToVersit(const TvRecurrence& Recurrence, TVersitFormat Format, bool DateUntil = false);
// Whether Recurrence, read from Text in Format, holds all that Text says:
// False when RecurrenceToVersit gives another rule (several month days or
// positions, BYWEEKNO, BYSETPOS over several weekdays, a weekday with a
// month day, a frequency the record has no type for, ...). What the record
// only normalises (part order, letter case of names, INTERVAL=1, WKST=MO,
// the order of weekdays, the time of UNTIL) does not count.
bool RecurrenceHoldsText(const std::string& Text, const TvRecurrence& Recurrence, TVersitFormat Format);

// The weekday bit of "SU".."SA" (exact, upper case), or of a number 0..6
// counted from Sunday (sign allowed) unless IgnoreNumbers; 0 otherwise.
int32_t DayNameToMask(const std::string& Text, bool IgnoreNumbers);
// The days of the set in the order SU..SA joined by ",", each led by Week
// when it is not 0 (5 written as -1): 2MO,2WE.
std::string DayMaskToText(int32_t Day, int32_t Week);

}  // namespace gs
