#include "groupware/sessions/GWTimeZones.h"

#include <cmath>
#include <exception>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/CalendarCoreDates.h"
#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "mime/MimeUnitText.h"
#include "versit/EASConversion.h"
#include "versit/VersitTimeZone.h"

namespace gs {

namespace {

constexpr double kZoneMinutesPerDay = 1440.0;
constexpr char kZoneFieldEnd = '&';

// A moment from zone From to zone To: to UTC with From's offset at the
// moment, then to To. A zone's switch days are read at its wall time, so
// To's offset is taken at the wall time its offset at the UTC moment gives:
// read at the UTC moment itself, a zone far from UTC would switch up to
// half a day early or late.
TDateTime ConvertMoment(TDateTime Moment, const TvTimeZone& From, const TvTimeZone& To) {
  const TDateTime utc = Moment - TimeZoneBias(Moment, From, true);
  return utc + TimeZoneBias(utc + TimeZoneBias(utc, To, true), To, true);
}

// The day and minutes of a date-time. The moment is rounded to the minute
// first: a sum of offsets a hair short of midnight is midnight, never 24:00
// of the day before (nor day and time rounded apart).
void ToGWDate(TDateTime Moment, int32_t& Day, int32_t& Minutes) {
  DateTimeToGWDate(std::round(Moment * kZoneMinutesPerDay) / kZoneMinutesPerDay, Day, Minutes);
  if (Minutes >= 1440) {
    ++Day;
    Minutes -= 1440;
  }
}

// The time of day of a date-time in whole minutes.
int32_t MinuteOfDay(TDateTime Moment) {
  int32_t day = 0, minutes = 0;
  ToGWDate(Moment, day, minutes);
  return minutes;
}

bool IsTimeFormat(const std::string& Format, const char* Key) { return Format == EventLetter(Key); }

// A list value as an integer; empty or unreadable reads as 0.
int32_t ParamNumber(const std::string& Name, const std::string& List, bool* Found = nullptr) {
  return AnsiToInt(URLParamValue(Name, List, '&', false, std::string(), true, Found));
}

void SetParam(std::string& List, const std::string& Name, int32_t Value) {
  List = URLParamValue(Name, List, '&', true, std::to_string(Value), true);
}

// Adds a column to the header line and to the header index.
void AppendHeaderColumn(TEventTimesState& State, const std::string& Name) {
  std::string header = State.Lines->Get(0);
  header += Name;
  header += kZoneFieldEnd;
  State.Lines->Put(0, header);
  THeaderIndexEntry entry;
  entry.Header = LowerCaseAscii(Name);
  entry.Index = static_cast<int32_t>(State.Header->size());
  State.Header->push_back(entry);
}

// E's id as the catalogue knows it: its own when the catalogue has it, else
// the id of the catalogue zone with the same rules.
std::string CatalogZoneName(const TvTimeZone& Zone) {
  try {
    GetTimeZoneCatalog();
    if (TimeZoneNames().count(Zone.TZID) == 0) {
      const auto it = TimeZoneRuleKeys().find(TimeZoneKey(Zone));
      if (it != TimeZoneRuleKeys().end()) return it->second->TZID;
    }
  } catch (const std::exception&) {
  }
  return Zone.TZID;
}

// E: the zone of the text, or the session's zone when there is none or the
// text holds no rule.
void ReadEventZone(TEventTimesState& State, const std::string& ZoneText) {
  if (!ZoneText.empty() && VersitToTimeZone(ZoneText, State.Event, vf8bit) &&
      (State.Event.Standard.Active || State.Event.Daylight.Active))
    return;
  State.Event = State.Session->TZ;
}

}  // namespace

void ConvertGWMoment(int32_t& Day, int32_t& Minutes, const TvTimeZone& From, const TvTimeZone& To) {
  TDateTime moment = 0;
  GWDateToDateTime(Day, Minutes, moment);
  ToGWDate(ConvertMoment(moment, From, To), Day, Minutes);
}

void ConvertDatePair(TEventTimesState& State, const std::string& DateName, const std::string& TimeName,
                     std::string& Text, int32_t LineIndex, bool IsStart, int32_t OccurrenceDay) {
  int32_t day = 0, minutes = 0;
  if (State.ParamsMode) {
    bool given = false;
    day = ParamNumber(kZoneColumnPrefix + DateName, Text, &given);
    if (given)
      minutes = ParamNumber(kZoneColumnPrefix + TimeName, Text);
    else {
      day = ParamNumber(DateName, Text);
      minutes = ParamNumber(TimeName, Text);
    }
  } else {
    day = AnsiToInt(GetResultField(Text, DateName, *State.Header));
    minutes = AnsiToInt(GetResultField(Text, TimeName, *State.Header));
    if (OccurrenceDay != 0) {
      const int32_t stored = day;
      if (IsStart) {
        State.SeriesStart = day;
        day = OccurrenceDay;
      } else {
        day = OccurrenceDay + (day - State.SeriesStart);
      }
      KeepWallClock(stored, minutes, day, minutes, State.Local, State.Event);
    }
  }

  // A pair without a date has no moment to convert; it stays as it is
  // rather than becoming a day of 1899.
  const bool dated = day != 0;
  TDateTime moment = 0;
  GWDateToDateTime(day, minutes, moment);
  int32_t newDay = day, newMinutes = minutes;
  if (dated) {
    TDateTime converted = 0;
    if (!State.ParamsMode)
      converted = ConvertMoment(moment, State.Local, State.Session->TZ);
    else if (State.NoZoneGiven)
      converted = ConvertMoment(moment, State.Session->TZ, State.Local);
    else
      converted = ConvertMoment(moment, State.Event, State.Local);
    ToGWDate(converted, newDay, newMinutes);
  }

  if (State.ParamsMode) {
    SetParam(Text, DateName, newDay);
    SetParam(Text, TimeName, newMinutes);
    return;
  }
  if (OccurrenceDay == 0) {
    SetResultField(Text, DateName, std::to_string(newDay), *State.Header);
    SetResultField(Text, TimeName, std::to_string(newMinutes), *State.Header);
  }

  if (State.AddZoneColumns && State.Lines && State.Header &&
      (IsTimeFormat(State.TimeFormat, "EVENTTIMEFORMATTZ") || IsTimeFormat(State.TimeFormat, "EVENTTIMEFORMATLOCAL"))) {
    const std::string prefix = OccurrenceDay != 0 ? kOccurrenceZoneColumnPrefix : kZoneColumnPrefix;
    AppendHeaderColumn(State, prefix + DateName);
    AppendHeaderColumn(State, prefix + TimeName);
    int32_t zoneDay = day, zoneMinutes = minutes;
    if (dated) ToGWDate(ConvertMoment(moment, State.Local, State.Event), zoneDay, zoneMinutes);
    Text += std::to_string(zoneDay) + kZoneFieldEnd + std::to_string(zoneMinutes) + kZoneFieldEnd;
    if (!IsStart && OccurrenceDay == 0) {
      AppendHeaderColumn(State, kZoneIDColumn);
      Text += URLEncode(State.ZoneName) + kZoneFieldEnd;
    }
  }
  if (State.Lines && LineIndex >= 0 && LineIndex < State.Lines->Count()) State.Lines->Put(LineIndex, Text);
}

void ConvertEventTimes(bool ParamsMode, const std::string& EventID, const std::string& TimeFormat,
                       TAnsiStringList* Lines, int32_t LineIndex, std::string& Text, THeaderIndexList* Header,
                       TZoneTextCache* ZoneCache, const TGWSessionObject& Session, bool AddZoneColumns,
                       int32_t OccurrenceDay) {
  if (!ParamsMode && !Header) return;
  TEventTimesState state;
  state.ParamsMode = ParamsMode;
  state.TimeFormat = TimeFormat;
  state.Lines = Lines;
  state.Header = Header;
  state.Session = &Session;
  state.AddZoneColumns = AddZoneColumns && !ParamsMode;
  state.Local = LocalTimeZone();

  std::string zoneText;
  const bool ownZone = IsTimeFormat(TimeFormat, "EVENTTIMEFORMATTZ");
  if (ParamsMode) {
    if (ownZone) {
      const std::string given = URLParamValue(kZoneIDColumn, Text, '&', false, std::string(), true);
      state.NoZoneGiven = given.empty();
      zoneText = given.empty() ? GetEventTimeZoneText(EventID, ZoneCache) : TimeZoneIDToVersit(given);
    }
    ReadEventZone(state, zoneText);
    ConvertDatePair(state, kStartDateColumn, kStartTimeColumn, Text, LineIndex, true, 0);
    ConvertDatePair(state, kEndDateColumn, kEndTimeColumn, Text, LineIndex, false, 0);
    return;
  }

  if (ownZone) zoneText = GetEventTimeZoneText(GetResultField(Text, kEventIDColumn, *Header), ZoneCache);
  ReadEventZone(state, zoneText);
  // Only the added columns name the zone; the catalogue is not consulted
  // for plain conversions.
  if (state.AddZoneColumns) state.ZoneName = CatalogZoneName(state.Event);
  if (OccurrenceDay != 0) {
    ConvertDatePair(state, kStartDateColumn, kStartTimeColumn, Text, LineIndex, true, OccurrenceDay);
    ConvertDatePair(state, kEndDateColumn, kEndTimeColumn, Text, LineIndex, false, OccurrenceDay);
  }
  ConvertDatePair(state, kStartDateColumn, kStartTimeColumn, Text, LineIndex, true, 0);
  ConvertDatePair(state, kEndDateColumn, kEndTimeColumn, Text, LineIndex, false, 0);
}

void KeepWallClock(int32_t OrigDay, int32_t OrigMinutes, int32_t& NewDay, int32_t& NewMinutes, const TvTimeZone& L,
                   const TvTimeZone& E) {
  TDateTime before = 0, moved = 0;
  GWDateToDateTime(OrigDay, OrigMinutes, before);
  GWDateToDateTime(NewDay, NewMinutes, moved);
  int32_t shift = MinuteOfDay(ConvertMoment(moved, L, E)) - MinuteOfDay(ConvertMoment(before, L, E));
  if (shift == 0) return;
  // The two times of day may lie on either side of midnight in E (a
  // series at 23:30 seen at 00:30 after a switch): the correction is the
  // shorter way round, never most of a day.
  if (shift > 720) shift -= 1440;
  if (shift <= -720) shift += 1440;
  ToGWDate(moved - shift / kZoneMinutesPerDay, NewDay, NewMinutes);
}

void AdjustOccurrenceTimes(const std::string& EventID, int32_t SeriesStartDay, int32_t StartMinutes,
                           int32_t SeriesEndDay, int32_t EndMinutes, TZoneTextCache* ZoneCache, int32_t& OccStart,
                           int32_t& OccStartMinutes, int32_t& OccEnd, int32_t& OccEndMinutes) {
  if (OccStart == SeriesStartDay) return;
  const std::string zoneText = GetEventTimeZoneText(EventID, ZoneCache);
  if (zoneText.empty()) return;
  const TvTimeZone local = LocalTimeZone();
  TvTimeZone zone;
  VersitToTimeZone(zoneText, zone, vf8bit);
  if (TimeZoneKey(zone) == TimeZoneKey(local)) return;
  KeepWallClock(SeriesStartDay, StartMinutes, OccStart, OccStartMinutes, local, zone);
  KeepWallClock(SeriesEndDay, EndMinutes, OccEnd, OccEndMinutes, local, zone);
}

std::string GetEventTimeZoneText(const std::string& EventID, TZoneTextCache* ZoneCache) {
  if (ZoneCache) {
    const auto it = ZoneCache->Texts.find(EventID);
    if (it != ZoneCache->Texts.end()) return it->second;
  }
  std::string text;
  if (const auto read = GWSessionEntries().GetEventTimeZoneAttribute) text = read(EventID);
  if (ZoneCache) ZoneCache->Texts.emplace(EventID, text);
  return text;
}

std::string TimeZoneIDToVersit(const std::string& TZID) {
  try {
    TvTimeZone zone;
    FindTimeZone(TZID, &zone);
    return TimeZoneToVersit(zone, vf8bit);
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace gs
