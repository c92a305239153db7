/*
 * Lists what happens in one group over a range of days: a header line and one "&"-separated row
 * per event, occurrence or holiday. GetIntervalEvents drives a TIntervalCall, which checks the
 * interval, runs the statement for events that do not recur, expands the recurring ones day by
 * day, adds the session's holidays and then finishes the rows. The order is fixed, because the
 * first statement yields the header that the later steps build and read their rows by. Finishing
 * drops rows outside the time limits, converts times to the session's zone and hides what the
 * session may not see. The API calls above it first resolve the group session and prepare the
 * caller's condition and columns.
 */
#include "groupware/sessions/GWIntervals.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreDates.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/CalendarRecurrence.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/GWFilesFolders.h"
#include "groupware/records/GWFolderFilters.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWOwnership.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWTimeZones.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

constexpr const char* kSinglesKey = "ALLEVENTNONRECURRENT";
constexpr const char* kSeriesKey = "INTERVALEVENTRECURRENCELIST";
constexpr const char* kExceptionsKey = "INTERVALEVENTEXCEPTION";
constexpr const char* kHolidayTitleKey = "HOLIDAYTITLE";
constexpr const char* kLineEnd = "\r\n";
constexpr const char* kFieldEnd = "&";
constexpr const char* kOwnerEmailHeader = "EvnOwnerEmail&";
constexpr const char* kRecurrenceIDColumn = "EVNRCR_ID";
constexpr const char* kExceptionSeriesColumn = "EXPRCR_ID";
constexpr const char* kExceptionDateColumn = "ExpDate";
// Exceptions are read from two days before the interval: an occurrence
// that starts there may still reach into it.
constexpr int32_t kExceptionMargin = 2;
// Stored end dates past this day are no end for an occurrence's length.
constexpr int kNoEndYear = 4400;
// Average year length times 100, so that the length check stays in integers: 2 years give 2 *
// 36525 / 100 = 730 days.
constexpr int64_t kDaysPerCentury = 36525;

// The whole trimmed text must be a number: "", "12a" and a number too big for 64 bits all give 0.
// A number that only exceeds 32 bits is clamped, so "3000000000" gives 2147483647.
int32_t ToInt(const std::string& Text) {
  const std::string t = TrimSpaces(Text);
  if (t.empty()) return 0;
  try {
    size_t used = 0;
    const long long value = std::stoll(t, &used);
    if (used != t.size()) return 0;
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
  } catch (const std::exception&) {
    return 0;
  }
}

bool MatchesDay(TDateTime Start, int32_t Day, const TRecurrenceRule& r) {
  return RecurrenceMatchesDate(Start, JulianDayToDate(Day), r.DayRepetition, r.DayOfWeekNumber, r.WeekRepetition,
                               r.WeekOfMonthNumber, r.MonthRepetition, r.MonthOfYearNumber, r.YearRepetition);
}

// Day 0 means no date and has to stay 0, because ExpandSeriesDays tests the dates for 0 to find a
// missing start or end.
TDateTime DayDate(int32_t Day) { return Day != 0 ? JulianDayToDate(Day) : 0; }

int32_t CalendarDay(int Year, int Month, int Day) {
  TDateTime date = 0;
  TryEncodeDate(Year, Month, Day, date);
  return DateToJulianDay(date);
}

// A statement of the calendar data file with its slots filled: the group id
// as a quoted literal, day numbers as integers, and the columns and the
// condition as they come (both checked by the caller).
std::string IntervalStatement(const char* Key, std::initializer_list<std::string> Values) {
  // An unknown key gives an empty statement, which the callers take as nothing to run. Values fill
  // the slots purely by position, so their order must follow the statement text.
  const std::string pattern = CalendarDefinition(Key);
  return pattern.empty() ? std::string() : FillStatementSlots(pattern, Values);
}

// The state of one GetIntervalEvents call.
class TIntervalCall {
public:
  TIntervalCall(const std::string& GroupID, const std::string& Filter, const std::string& Fields,
                TGWSessionObject* Session, int32_t GroupIndex, int32_t Flags)
      : FGroupID(GroupID), FFilter(Filter), FFields(Fields), FSession(Session), FGroupIndex(GroupIndex),
        FFlags(Flags) {
    // The hook points at this object's own line list, so a TIntervalCall must not be copied or
    // moved once it is built.
    FHook.Lines = &FLines;
    FHook.Session = Session;
    FHook.GroupIndex = GroupIndex;
    // Without this flag the callback stays unset, and both Singles and AddRow then keep their rows
    // as built.
    if (Flags & kIntervalFolderPaths) {
      FHook.Callback = EventRowCallback;
      FHook.FolderOn = true;
    }
  }

  bool Parse(const std::string& Interval);
  void Singles();
  void Series();
  void Holidays();
  void Finish();
  std::string Text() const {
    std::string out;
    for (int32_t i = 0; i < FLines.Count(); ++i) out.append(FLines.Get(i)).append(kLineEnd);
    return out;
  }
  bool Full() const { return FOptions.Max > 0 && FLines.Count() > FOptions.Max; }
  bool HasHeader() const { return !FHeader.empty(); }

private:
  bool LoadRecurrenceExceptions(int32_t From, int32_t To);
  bool IsOccurrenceSeen(const std::string& RecurrenceID, int32_t Day);
  void ExpandRow(TCDBQuery& Query, const std::vector<int32_t>& Columns);
  void AddRow(std::string Row, TCDBQuery* Query);
  void FinishRow(int32_t Line);

  std::string FGroupID, FFilter, FFields;
  TGWSessionObject* FSession;
  int32_t FGroupIndex;
  int32_t FFlags;
  TAnsiStringList FLines;
  TResultRowHook FHook;
  // Minutes of -1 mean that the interval has no time-of-day limit; Finish and FinishRow test for
  // that.
  int32_t FFromDay = 0, FToDay = 0, FFromMinutes = -1, FToMinutes = -1;
  TvTimeZone FFilterZone;
  TIntervalOptions FOptions;
  // Shared by the expansion of the series and the finishing of the rows, so it lives as long as
  // the call.
  TZoneTextCache FZoneTexts;
  THeaderIndexList FHeader;
  TRecurrenceExceptions FExceptions;
  // Series and day of each occurrence met so far; it is filled only under kIntervalSkipDuplicates
  // and emptied around each run of Series.
  std::unordered_set<std::string> FSeen;
};

// Fills the day range, the time limits, the filter zone and the options that all later steps rely
// on. The session's zone is handed over only when the session has one. A refused range is logged
// and leaves a parameter error in the session, and the caller then returns an empty result.
bool TIntervalCall::Parse(const std::string& Interval) {
  const TvTimeZone* sessionZone = FSession && FSession->IsTZ ? &FSession->TZ : nullptr;
  ParseDateInterval(Interval, FFromDay, FToDay, FFromMinutes, FToMinutes, &FFilterZone, &FOptions, sessionZone);
  if (IntervalDaysAllowed(FFromDay, FToDay)) return true;
  WriteLogFmt(ltCalendar, kLogSystemSource, kIntervalRefusedText,
              {std::to_string(FFromDay) + "-" + std::to_string(FToDay), FGroupID}, llSummary, 0);
  if (FSession) FSession->LastError = kItemErrParams;
  return false;
}

void TIntervalCall::Singles() {
  const std::string pattern = CalendarDefinition(kSinglesKey);
  const std::string from = std::to_string(FFromDay);
  // The from day fills three slots of this statement and the to day one; adding or moving a slot
  // in the calendar data file means changing this list with it.
  const std::string statement =
      IntervalStatement(kSinglesKey, {EventExtraColumns(FFields, pattern), GWSQLLiteral(FGroupID), from, from, from,
                                      std::to_string(FToDay), FFilter});
  if (statement.empty()) return;
  GWOutputContext context;
  context.List = &FLines;
  // Gives the folder hook each line together with the record it came from, as AddRow does for the
  // series rows.
  context.LineCallback = [this](GWOutputContext&, TCDBQuery& query, std::string& line) {
    if (FHook.Callback) FHook.Callback(FHook, &query, line);
  };
  GWQueryToText(statement, nullptr, (FFlags & kIntervalSkipDuplicates) != 0, &context);
  // If the statement gave no lines, FHeader stays empty, and with it both the series and the
  // holiday steps are skipped.
  if (FLines.Count() > 0) BuildHeaderIndex(FLines.Get(0), FHeader);
}

// The list is cleared first, so a statement that cannot be opened leaves no exceptions at all,
// while a failure during reading keeps those already added.
bool TIntervalCall::LoadRecurrenceExceptions(int32_t From, int32_t To) {
  FExceptions.Clear();
  const std::string statement = IntervalStatement(
      kExceptionsKey, {GWSQLLiteral(FGroupID), FFilter, std::to_string(From), std::to_string(To)});
  if (statement.empty()) return false;
  TCDBQuery* query = OpenGWQuery(statement, nullptr, true);
  if (!query) return false;
  try {
    const int32_t series = query->GetColumnIndex(kExceptionSeriesColumn);
    const int32_t date = query->GetColumnIndex(kExceptionDateColumn);
    for (; !query->Eof(); query->Next())
      FExceptions.Add(TrimSpaces(query->GetString(series)), ToInt(query->GetString(date)));
  } catch (const std::exception&) {
  }
  // Stands after the try block so that the query is given back when reading fails too.
  ReleaseGWQuery(query);
  return true;
}

// Asking also records: the first call for a series and day returns false and stores the key, a
// second one returns true. Call it once per occurrence. Without the duplicates flag it stores
// nothing and returns false.
bool TIntervalCall::IsOccurrenceSeen(const std::string& RecurrenceID, int32_t Day) {
  if (!(FFlags & kIntervalSkipDuplicates)) return false;
  return !FSeen.insert(RecurrenceID + std::to_string(Day)).second;
}

// The hook runs before the row is stored, so whatever it changes in the row is kept. Query must
// still stand on the record the row was built from.
void TIntervalCall::AddRow(std::string Row, TCDBQuery* Query) {
  if (FHook.Callback) FHook.Callback(FHook, Query, Row);
  FLines.Add(Row);
}

// Where each header column of a series row comes from: the occurrence's
// own days and times, or a column of the recurrence statement.
enum : int32_t { kColStartDate = -2, kColStartTime = -3, kColEndDate = -4, kColEndTime = -5, kColNone = -1 };

// Turns one record of the series statement into rows. The series' own columns are read once,
// ExpandSeriesDays finds the days, and the callback adjusts, tests and writes each occurrence.
// Columns holds one source per header column: a column index, or one of the negative codes above.
void TIntervalCall::ExpandRow(TCDBQuery& Query, const std::vector<int32_t>& Columns) {
  auto column = [&](const char* Name) { return TrimSpaces(Query.GetStringByName(Name)); };
  TIntervalSeries series;
  series.RecurrenceID = column(kRecurrenceIDColumn);
  series.RcrEndDate = ToInt(column("RcrEndDate"));
  series.RcrCount = ToInt(column("RcrCount"));
  const std::string eventID = column(kEventIDColumn);
  series.StartDay = ToInt(column(kStartDateColumn));
  series.EndDay = ToInt(column(kEndDateColumn));
  const int32_t startMinutes = ToInt(column(kStartTimeColumn));
  const int32_t endMinutes = ToInt(column(kEndTimeColumn));
  const std::string timeFormat = column("EvnTimeFormat");
  // The values are positional and must keep the field order of TRecurrenceRule.
  series.Rule = {ToInt(column("RcrDayRepetition")),   ToInt(column("RcrDayOfWeekNumber")),
                 ToInt(column("RcrWeekRepetition")),  ToInt(column("RcrWeekOfMonthNumber")),
                 ToInt(column("RcrMonthRepetition")), ToInt(column("RcrMonthOfYearNumber")),
                 ToInt(column("RcrYearRepetition"))};
  // Only events with a start time (0 or more minutes) and an empty, TZ or local format go through
  // AdjustOccurrenceTimes. The others keep their stored minutes on every day.
  const bool keepWallClock = startMinutes >= 0 && (timeFormat.empty() || timeFormat == EventLetter("EVENTTIMEFORMATTZ") ||
                                                   timeFormat == EventLetter("EVENTTIMEFORMATLOCAL"));
  // The other columns are the same for every occurrence.
  std::vector<std::string> fixed(Columns.size());
  // Encoded once per series instead of once per occurrence. A column the statement does not have
  // keeps an empty text here, so its field is still written and the later ones stay in place.
  for (size_t i = 0; i < Columns.size(); ++i)
    if (Columns[i] >= 0) fixed[i] = URLEncode(TrimSpaces(Query.GetString(Columns[i])));
  // Writes one field per header column, each closed by "&", so that the row can be read through
  // FHeader like a row of the single events.
  const auto addOccurrence = [&](int32_t occStart, int32_t occStartMin, int32_t occEnd, int32_t occEndMin) {
    std::string row;
    for (size_t i = 0; i < Columns.size(); ++i) {
      switch (Columns[i]) {
        case kColStartDate: row += std::to_string(occStart); break;
        case kColStartTime: row += std::to_string(occStartMin); break;
        case kColEndDate: row += std::to_string(occEnd); break;
        case kColEndTime: row += std::to_string(occEndMin); break;
        default: row += fixed[i]; break;
      }
      row += kFieldEnd;
    }
    AddRow(std::move(row), &Query);
  };

  // A replacing event carries its series' link but stands for the one
  // occurrence it replaces: listed once, on its own days, never expanded.
  if (column("EvnClass") == EventLetter("EVENTCLASSOCCURRENCE")) {
    if (IntervalsOverlap(FFromDay, FToDay, FFromMinutes, FToMinutes, series.StartDay, series.EndDay, startMinutes,
                         endMinutes, timeFormat, &FFilterZone))
      addOccurrence(series.StartDay, startMinutes, series.EndDay, endMinutes);
    return;
  }

  // The callback returns true to go on, also for an occurrence it skips, and false to end the
  // series.
  ExpandSeriesDays(series, FFromDay, FToDay, FExceptions, [&](int32_t occStart, int32_t occEnd) {
    int32_t occStartMin = startMinutes, occEndMin = endMinutes;
    if (keepWallClock)
      AdjustOccurrenceTimes(eventID, series.StartDay, startMinutes, series.EndDay, endMinutes, &FZoneTexts, occStart,
                            occStartMin, occEnd, occEndMin);
    // The key uses the start day after the time adjustment. This comes before the overlap test, so
    // an occurrence outside the interval is recorded as well.
    if (IsOccurrenceSeen(series.RecurrenceID, occStart)) return true;
    // ExpandSeriesDays works with whole days only and starts before the interval to catch long
    // occurrences. The limits in minutes and the filter zone are applied here.
    if (!IntervalsOverlap(FFromDay, FToDay, FFromMinutes, FToMinutes, occStart, occEnd, occStartMin, occEndMin,
                          timeFormat, &FFilterZone))
      return true;
    addOccurrence(occStart, occStartMin, occEnd, occEndMin);
    return !Full();
  });
}

// Opens the series statement, loads the exceptions for the same range and maps the header to the
// statement's columns before walking the records. The bracket is declared first so that it
// outlives the query, which is released at the end on the normal path and after a failure.
void TIntervalCall::Series() {
  TDBThreadSessionScope bracket;
  TCDBQuery* query = nullptr;
  try {
    const std::string pattern = CalendarDefinition(kSeriesKey);
    const std::string statement = IntervalStatement(
        kSeriesKey, {EventExtraColumns(FFields, pattern), GWSQLLiteral(FGroupID), FFilter, std::to_string(FFromDay)});
    if (statement.empty()) return;
    query = OpenGWQuery(statement, nullptr, false);
    if (!query) return;
    // The comparison keeps the subtraction from wrapping at the lowest day number. Normally day
    // 2460000 becomes 2459998.
    const int32_t margin = FFromDay > INT32_MIN + kExceptionMargin ? FFromDay - kExceptionMargin : FFromDay;
    LoadRecurrenceExceptions(margin, FToDay);
    FSeen.clear();

    std::vector<int32_t> columns;
    // The header of the single events decides the layout. Its names are compared in lower case,
    // and the four date and time columns become codes because their values differ from one
    // occurrence to the next.
    for (const THeaderIndexEntry& entry : FHeader) {
      const std::string& name = entry.Header;
      if (name == "evnstartdate") columns.push_back(kColStartDate);
      else if (name == "evnstarttime") columns.push_back(kColStartTime);
      else if (name == "evnenddate") columns.push_back(kColEndDate);
      else if (name == "evnendtime") columns.push_back(kColEndTime);
      else columns.push_back(query->GetColumnIndex(name));
    }
    // Full is tested here as well as in the callback: the callback ends one series, this ends the
    // walk over the records.
    for (; !query->Eof() && !Full(); query->Next()) {
      try {
        ExpandRow(*query, columns);
      } catch (const std::exception& e) {
        // One bad series costs its own rows only.
        WriteLogFmt(ltCalendar, kLogSystemSource, kSeriesStepFailedText, {std::string(e.what())}, llDebug, 0);
      }
    }
  } catch (const std::exception& e) {
    // The rows gathered so far stand, as for a failing statement.
    WriteLogFmt(ltCalendar, kLogSystemSource, kSeriesStepFailedText, {std::string(e.what())}, llSummary, 0);
  }
  FSeen.clear();
  if (query) ReleaseGWQuery(query);
}

// Adds one row per holiday entry for each day of the interval and each of the session's calendars.
// It does nothing without a session, with the holidays switched off, for the calendar services
// account itself, or when no header came from Singles.
void TIntervalCall::Holidays() {
  if (!FSession || (FFlags & kIntervalNoHolidays) || FSession->Email == kCalendarServicesAccount) return;
  const TGWSessionEntries& entries = GWSessionEntries();
  // The holiday functions are reached through a table of entries that may be unset; without both
  // of them no holidays are listed.
  if (!entries.EnsureSessionHolidays || !entries.SessionHolidayDay) return;
  const size_t calendars = entries.EnsureSessionHolidays(*FSession);
  if (calendars == 0 || FHeader.empty()) return;
  const std::string titleFormat = CalendarDefinition(kHolidayTitleKey);
  const std::string holidayClass = EventLetter("EVENTCLASSHOLIDAY");
  // The counter is 64 bits wide so that it can step past any 32-bit to day without wrapping.
  for (int64_t day = FFromDay; day <= FToDay; ++day) {
    TDecodedDateTime date{};
    if (!TryDecodeDateTime(JulianDayToDate(static_cast<int32_t>(day)), date) || date.Year == 0) continue;
    for (size_t n = 0; n < calendars; ++n) {
      try {
        std::string calendarID, shortDesc;
        std::vector<TGWHolidayEntry> holidays;
        if (!entries.SessionHolidayDay(*FSession, n, date.Year, date.Month, date.Day, calendarID, shortDesc,
                                       holidays))
          continue;
        for (const TGWHolidayEntry& holiday : holidays) {
          // An empty title format would give every holiday an empty title.
          const std::string title = titleFormat.empty()
                                        ? holiday.Value
                                        : FillStatementSlots(titleFormat, {holiday.Value, shortDesc, calendarID});
          std::string row;
          for (const THeaderIndexEntry& entry : FHeader) {
            const std::string& name = entry.Header;
            // The id is the calendar's index followed by the day number: calendar 2 on day 2460000
            // gives "22460000".
            if (name == "evn_id") row += std::to_string(n) + std::to_string(day);
            else if (name == "evnclass") row += URLEncode(holidayClass);
            else if (name == "evntitle") row += URLEncode(title);
            else if (name == "evntype") row += URLEncode(holiday.Category);
            else if (name == "evnlocation") row += URLEncode(holiday.Location);
            else if (name == "evnstarttime" || name == "evnendtime") row += "-1";
            else if (name == "evnstartdate") row += std::to_string(day);
            else if (name == "evnenddate") row += std::to_string(day + 1);
            else if (name == "evnfolder") row += URLEncode(calendarID);
            row += kFieldEnd;
          }
          // Added directly and not through AddRow, because there is no query record to give the
          // hook; the folder column has been filled with the calendar's ID above.
          FLines.Add(row);
        }
      } catch (const std::exception&) {
        // A broken calendar leaves the others.
      }
    }
  }
}

// Works on one line in three steps: the time limits, the conversion to the session's zone, then
// the session's rights. It may delete the line, so the caller must not count on later line numbers
// staying the same.
void TIntervalCall::FinishRow(int32_t Line) {
  std::string row = FLines.Get(Line);
  const int32_t startDay = ToInt(GetResultField(row, kStartDateColumn, FHeader));
  const int32_t endDay = ToInt(GetResultField(row, kEndDateColumn, FHeader));
  const int32_t startMinutes = ToInt(GetResultField(row, kStartTimeColumn, FHeader));
  const int32_t endMinutes = ToInt(GetResultField(row, kEndTimeColumn, FHeader));
  const std::string format = GetResultField(row, "EvnTimeFormat", FHeader);
  const int32_t flags = ToInt(GetResultField(row, "EvnFlags", FHeader));
  // With limits in minutes every row is tested again, since single events and holidays have not
  // been through the test in ExpandRow.
  if (FFromMinutes >= 0 && !IntervalsOverlap(FFromDay, FToDay, FFromMinutes, FToMinutes, startDay, endDay,
                                             startMinutes, endMinutes, format, &FFilterZone)) {
    FLines.Delete(Line);
    return;
  }
  if (!FSession) return;
  // Events without a start time are left alone: they have no minutes to convert.
  if (FOptions.UseTZID && FSession->IsTZ && startMinutes >= 0 &&
      (format.empty() || format == EventLetter("EVENTTIMEFORMATTZ") || format == EventLetter("EVENTTIMEFORMATLOCAL"))) {
    ConvertEventTimes(false, GetResultField(row, kEventIDColumn, FHeader), format, &FLines, Line, row, &FHeader,
                      &FZoneTexts, *FSession, false, 0);
    // The conversion works on the stored line, so the row is read again; the ownership tests and
    // the busy row below need the converted values.
    row = FLines.Get(Line);
  }
  // Without a valid group index there are no rights to apply, and an administrator of the group
  // sees the rows unchanged.
  if (FGroupIndex < 0 || static_cast<size_t>(FGroupIndex) >= FSession->GroupSessions.size() ||
      FSession->GroupSessions[static_cast<size_t>(FGroupIndex)].Rights.Admin)
    return;
  const size_t group = static_cast<size_t>(FGroupIndex);
  const std::string share = GetResultField(row, "EvnShareType", FHeader);
  // Public events, the session's own and those its tickets cover stay complete.
  if (share == EventLetter("EVENTPUBLIC") || IsOwnItemRow(*FSession, group, row, FHeader) ||
      IsTicketItemRow(*FSession, group, row, FHeader))
    return;
  constexpr int32_t kPrivateHiddenFlag = 4;
  if (share == EventLetter("EVENTCONFIDENTIAL")) FLines.Delete(Line);
  else if (share == EventLetter("EVENTPRIVATE")) {
    // In free/busy mode the flag removes the row instead of turning it into a busy row: EvnFlags 6
    // contains bit 4 and is removed, 3 does not and becomes busy.
    if (FOptions.FreeBusy && (flags & kPrivateHiddenFlag)) FLines.Delete(Line);
    else FLines.Put(Line, BuildBusyRow(row, FHeader));
  }
}

void TIntervalCall::Finish() {
  // Runs from the last line up because FinishRow can delete the current one, and stops at 1 to
  // keep the header.
  if (FFromMinutes >= 0 || FSession || FOptions.UseTZID)
    for (int32_t line = FLines.Count() - 1; line >= 1; --line) FinishRow(line);
  if (!FOptions.ReturnOwnerEmail || FLines.Count() == 0) return;
  // The new first field shifts all others by one while FHeader keeps the old positions. So this
  // has to come after the loop above, and each row's owner is read before its line is replaced.
  FLines.Put(0, kOwnerEmailHeader + FLines.Get(0));
  for (int32_t line = FLines.Count() - 1; line >= 1; --line) {
    const std::string owner = GetResultField(FLines.Get(line), kOwnerIDColumn, FHeader);
    FLines.Put(line, URLEncode(GetOwnerEmail(FSession, owner)) + kFieldEnd + FLines.Get(line));
  }
}

// The occurrence listing of the API: the caller's condition and columns
// checked, the folder condition added, then the interval list.
std::string OccurrenceList(const std::string& GroupSessionID, const std::string& Interval, const std::string& Filter,
                           const std::string& Fields, int32_t Flags) {
  std::string result;
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref || index < 0) return result;
    // The session is borrowed from ref, so ref must stay alive until the listing is done.
    TGWSessionObject& session = *ref.Get();
    size_t groupIndex = static_cast<size_t>(index);
    RefreshFolderSession(session, groupIndex);
    // Tested again because the refresh can change the session's groups, and the index is used
    // right below.
    if (groupIndex >= session.GroupSessions.size()) return result;
    // Set ahead of the work, so that a step which stops without an error of its own leaves this
    // one behind.
    session.LastError = kItemErrDatabase;
    const std::string groupID = session.GroupSessions[groupIndex].GroupID;

    // The column names go into the statement as they come, so unknown ones must be refused before
    // it is built.
    if (!KnownEventColumns(Fields)) {
      session.LastError = kItemErrParams;
      return result;
    }
    TResultAttributes attributes;
    std::string filter = Filter;
    if (!PrepareItemFilter(session, static_cast<int32_t>(groupIndex), true, filter, std::string(), attributes, true))
      return result;
    constexpr size_t kAndSize = 4;  // "And "
    // The prepared condition starts with "And ", which is cut off so that the folder condition
    // joins a bare expression; the word is put back afterwards because the statement's slot
    // expects it.
    if (!filter.empty()) filter.erase(0, kAndSize);
    AddFolderFilter(&session, groupIndex, true, filter, 0);
    if (!filter.empty()) filter = "And " + filter;

    const std::vector<std::string> words = SplitText(LowerCaseAscii(Fields), ',');
    // Asking for the folder column switches on the folder hook that the TIntervalCall constructor
    // installs.
    for (const std::string& word : words)
      if (TrimSpaces(word) == kFolderColumn) Flags |= kIntervalFolderPaths;
    GetIntervalEvents(result, groupID, Interval, filter, Fields, &session, static_cast<int32_t>(groupIndex), Flags);
  } catch (const std::exception&) {
    result.clear();
  }
  return result;
}

}  // namespace

// Values go into the "%s" slots from left to right, and inserted text is not searched again, so a
// "%s" inside a value stays as it is. Slots without a value become empty and surplus values are
// ignored: "a=%s b=%s" with only "1" gives "a=1 b=".
std::string FillStatementSlots(const std::string& Format, std::initializer_list<std::string> Values) {
  std::string out;
  const std::string* value = Values.begin();
  size_t from = 0;
  for (size_t at = Format.find("%s"); at != std::string::npos; at = Format.find("%s", from)) {
    out.append(Format, from, at - from);
    if (value != Values.end()) out += *value++;
    from = at + 2;
  }
  out.append(Format, from, std::string::npos);
  return out;
}

// Walks the days of the interval, tests each against the rule and calls Visit with the start and
// end day of every occurrence that is not an exception. The walk starts before FromDay by the
// length of an occurrence, and ends at ToDay, at the series' end or when Visit returns false.
void ExpandSeriesDays(const TIntervalSeries& Series, int32_t FromDay, int32_t ToDay,
                      const TRecurrenceExceptions& Exceptions,
                      const std::function<bool(int32_t OccStart, int32_t OccEnd)>& Visit) {
  int32_t rcrEnd = Series.RcrEndDate;
  if (rcrEnd != 0 && rcrEnd < FromDay) return;
  static const TDateTime noEnd = JulianDayToDate(CalendarDay(kNoEndYear, 1, 1));
  TDateTime start = DayDate(Series.StartDay);
  TDateTime end = DayDate(Series.EndDay);
  if (end > noEnd) end = 0;
  if (start == 0) start = end;
  const TRecurrenceRule& r = Series.Rule;
  // A series limited by a count has no stored end day, so the day of its last occurrence is worked
  // out, looking no further than ToDay.
  if (Series.RcrCount > 0 && rcrEnd == 0) {
    rcrEnd = RecurrenceNthOccurrence(start, JulianDayToDate(ToDay), Series.RcrCount, r.DayRepetition,
                                     r.DayOfWeekNumber, r.WeekRepetition, r.WeekOfMonthNumber, r.MonthRepetition,
                                     r.MonthOfYearNumber, r.YearRepetition);
    const int64_t span =
        Series.EndDay > Series.StartDay ? static_cast<int64_t>(Series.EndDay) - Series.StartDay : 0;
    // The last occurrence may still reach into the interval, so its length counts: last start 1000
    // and span 2 end at 1002, which is too early for FromDay 1003.
    if (rcrEnd + span < FromDay) return;
  }
  const int64_t length = std::llround(end - start);
  // A series without an end date has no length: walking back from the
  // interval for the distance to 1899 finds nothing more.
  const int64_t duration = end != 0 ? std::llabs(length) : 0;
  const bool startNotOccurrence = !RecurrenceMatchesDate(start, start, r.DayRepetition, r.DayOfWeekNumber,
                                                         r.WeekRepetition, r.WeekOfMonthNumber, r.MonthRepetition,
                                                         r.MonthOfYearNumber, r.YearRepetition);
  // For stored days 100 to 102 and FromDay 110 the walk starts at 108, whose occurrence still
  // touches 110. It never starts before the series does.
  const int64_t firstDay = std::max<int64_t>(static_cast<int64_t>(FromDay) - duration, Series.StartDay);
  for (int64_t d = firstDay; d <= ToDay; ++d) {
    const int32_t day = static_cast<int32_t>(d);
    // Past the series' end nothing more can occur.
    if (rcrEnd != 0 && rcrEnd < day) break;
    // Exceptions are matched on the day the rule gives, before the visitor adjusts any times.
    if (!MatchesDay(start, day, r) || Exceptions.Contains(Series.RecurrenceID, day)) continue;
    int64_t occStart = day, occEnd = day;
    if (start > end && startNotOccurrence) {
      if (end > 0) occStart -= length;
    } else if (end > 0) {
      // With stored days 100 to 102, a match on day 200 is visited as 200 to 202; without an end
      // date it stays the single day 200.
      occEnd += length;
    }
    if (!Visit(static_cast<int32_t>(std::clamp<int64_t>(occStart, INT32_MIN, INT32_MAX)),
               static_cast<int32_t>(std::clamp<int64_t>(occEnd, INT32_MIN, INT32_MAX))))
      return;
  }
}

// The range must lie within the years 1 to 9999 and be no longer than the configured number of
// years. With a limit of 2 years, 1000 to 1730 passes and 1000 to 1731 does not.
bool IntervalDaysAllowed(int32_t FromDay, int32_t ToDay) {
  static const int32_t firstDay = CalendarDay(1, 1, 1);
  static const int32_t lastDay = CalendarDay(9999, 12, 31);
  if (FromDay < firstDay || ToDay > lastDay) return false;
  const int64_t years = GroupwareSessionsSettings().MaxIntervalYears;
  return static_cast<int64_t>(ToDay) - FromDay <= years * kDaysPerCentury / 100;
}

void GetIntervalEvents(std::string& Result, const std::string& GroupID, const std::string& Interval,
                       const std::string& Filter, const std::string& Fields, TGWSessionObject* Session,
                       int32_t GroupIndex, int32_t Flags) {
  Result.clear();
  if (GroupID.empty()) return;
  // The extra columns follow the statement's own, hence the leading comma: "a,b" becomes ",a,b",
  // while an empty list must stay empty.
  TIntervalCall call(GroupID, Filter, Fields.empty() ? Fields : "," + Fields, Session, GroupIndex, Flags);
  try {
    if (!call.Parse(Interval)) return;
    call.Singles();
    // Without a header the single-event statement failed: series rows
    // would have no columns to be built over.
    if (call.HasHeader() && !call.Full()) call.Series();
    call.Holidays();
    call.Finish();
  } catch (const std::exception&) {
  }
  Result = call.Text();
}

std::string GetEventOccurrences(const std::string& GroupSessionID, const std::string& Interval,
                                const std::string& Filter, const std::string& Fields) {
  return OccurrenceList(GroupSessionID, Interval, Filter, Fields, kIntervalSkipDuplicates);
}

std::string GetEventOccurrencesWithoutHolidays(const std::string& GroupSessionID, const std::string& Interval,
                                               const std::string& Filter, const std::string& Fields) {
  return OccurrenceList(GroupSessionID, Interval, Filter, Fields, kIntervalSkipDuplicates | kIntervalNoHolidays);
}

// Looks for the event's first listed occurrence from tomorrow on, over 366 more days, and gives
// its local start; 0 when there is none or the lookup fails.
TDateTime NextOccurrenceStart(const std::string& EventID, const std::string& GroupSessionID) {
  try {
    const int32_t day = DateToJulianDay(NowLocal()) + 1;
    // If today is day 2460000 this is "2460001-2460367;;;;max=1"; the limit ends the expansion of
    // the series after the first row.
    const std::string interval = std::to_string(day) + "-" + std::to_string(day + 366) + ";;;;max=1";
    THeaderIndexList index;
    const std::vector<std::string> rows = ResultRows(
        GetEventOccurrencesWithoutHolidays(GroupSessionID, interval, std::string(kEventIDColumn) + "=" +
                                                                         GWSQLLiteral(EventID),
                                           std::string()),
        index);
    if (rows.empty()) return 0;
    const int32_t startDay = ToInt(GetResultField(rows.front(), kStartDateColumn, index));
    const int32_t minutes = ToInt(GetResultField(rows.front(), kStartTimeColumn, index));
    if (startDay == 0) return 0;
    // An event without a time (-1) starts at the beginning of its day.
    return JulianDayToDate(startDay) + std::max(minutes, 0) / 1440.0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace gs
