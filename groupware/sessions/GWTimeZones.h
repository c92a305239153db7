// Unit GWTimeZones: event start and end times between the three zones that
// meet in a calendar: the machine's (L, in which every time is stored), the
// session's (S, its owner's zone) and an event's own (E, the zone of a
// "Z"-format event, else S).
//
// On the way out a result row is converted from L into S, optionally with
// columns that give the times in E ("_TZ" + column) and E's id ("_TZID");
// on the way in a write-parameter list given in S, or in a zone the writer
// names with "_TZID", is converted into L. An occurrence of a series placed
// on another day keeps its wall-clock time in E across daylight-saving
// switches.
//
// Moments travel as a Julian day and minutes after midnight (minutes < 0:
// no time). A conversion from zone A to zone B takes the moment to UTC with
// A's offset at that moment and back with B's offset at the UTC moment.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "groupware/records/GroupwareAPI.h"
#include "smtp/SMTPUnitServices.h"
#include "versit/VersitZoneRules.h"

namespace gs {

class TAnsiStringList;

// The zone texts of events by event id, for one list; empty texts (events
// without a zone of their own) are kept too, so each id is read once.
struct TZoneTextCache {
  std::unordered_map<std::string, std::string> Texts;
};

// Column names of the converted pairs and of the columns added beside them.
inline constexpr const char* kStartDateColumn = "EvnStartDate";
inline constexpr const char* kStartTimeColumn = "EvnStartTime";
inline constexpr const char* kEndDateColumn = "EvnEndDate";
inline constexpr const char* kEndTimeColumn = "EvnEndTime";
inline constexpr const char* kEventIDColumn = "EVN_ID";
inline constexpr const char* kZoneColumnPrefix = "_TZ";
inline constexpr const char* kOccurrenceZoneColumnPrefix = "_TZExp";
inline constexpr const char* kZoneIDColumn = "_TZID";

// Where a conversion works: a result row (with its header) or a write-
// parameter list, and the zones taken once per call.
struct TEventTimesState {
  bool ParamsMode = false;
  std::string TimeFormat;
  TAnsiStringList* Lines = nullptr;
  THeaderIndexList* Header = nullptr;
  const TGWSessionObject* Session = nullptr;
  bool AddZoneColumns = false;
  TvTimeZone Local;  // L
  TvTimeZone Event;  // E
  // E's id, or the id of the catalogue zone with E's rules.
  std::string ZoneName;
  // Parameter mode: no zone named, so the list is in S.
  bool NoZoneGiven = false;
  int32_t SeriesStart = 0;
};

// Converts one event's start and end. Row mode: Text is a row indexed by
// Header (nothing happens without one), converted from L to S; with Lines
// the row is also written back to Lines[LineIndex], and with AddZoneColumns
// (and Lines and Header, for "Z" and "L" events) the times in E are
// appended as columns. OccurrenceDay (not 0) places the series' start on
// that day: only the "_TZExp" columns get the occurrence, the row keeps its
// own times. Parameter mode: Text is a write-parameter list converted into
// L (its "_TZ" pairs, when given, are the ones read).
void ConvertEventTimes(bool ParamsMode, const std::string& EventID, const std::string& TimeFormat,
                       TAnsiStringList* Lines, int32_t LineIndex, std::string& Text, THeaderIndexList* Header,
                       TZoneTextCache* ZoneCache, const TGWSessionObject& Session, bool AddZoneColumns,
                       int32_t OccurrenceDay);
// One date and time pair of a ConvertEventTimes call.
void ConvertDatePair(TEventTimesState& State, const std::string& DateName, const std::string& TimeName,
                     std::string& Text, int32_t LineIndex, bool IsStart, int32_t OccurrenceDay);
// A moment moved from OrigDay to NewDay (both in L) corrected so that its
// time of day in E stays that of the original.
void KeepWallClock(int32_t OrigDay, int32_t OrigMinutes, int32_t& NewDay, int32_t& NewMinutes, const TvTimeZone& L,
                   const TvTimeZone& E);
// An occurrence of a series with a zone of its own whose rules differ from
// L's, corrected as KeepWallClock does (start and end).
void AdjustOccurrenceTimes(const std::string& EventID, int32_t SeriesStartDay, int32_t StartMinutes,
                           int32_t SeriesEndDay, int32_t EndMinutes, TZoneTextCache* ZoneCache, int32_t& OccStart,
                           int32_t& OccStartMinutes, int32_t& OccEnd, int32_t& OccEndMinutes);
// The VTIMEZONE text of the event's own zone; empty when it has none.
std::string GetEventTimeZoneText(const std::string& EventID, TZoneTextCache* ZoneCache);
// The VTIMEZONE text of a catalogue zone (the catalogue's default for an
// unknown id); empty when it cannot be made.
std::string TimeZoneIDToVersit(const std::string& TZID);

// A moment (Day, Minutes) from zone From to zone To, both in place.
void ConvertGWMoment(int32_t& Day, int32_t& Minutes, const TvTimeZone& From, const TvTimeZone& To);

}  // namespace gs
