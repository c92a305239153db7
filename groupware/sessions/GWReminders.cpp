/*
 * Works out which event reminders are still due and adds them as objects to a reminder list. A
 * refresh first removes the old entries, then two passes look for new ones: the event's
 * occurrences joined with its reminder rows, and a statement for reminders set to a fixed time.
 * Both send their rows through AddReminderObjects, where ReminderOfRow decides whether a row is
 * due and FillReminder copies the event's columns. The passes share one seen set, so a fixed
 * reminder found by both is added once, and one e-mail text, so an address found in the first
 * serves the second.
 */
#include "groupware/sessions/GWReminders.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWIntervals.h"
#include "groupware/sessions/GWItemAttributes.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWTimeZones.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitLog.h"
#include "versit/VersitZoneRules.h"

namespace gs {

namespace {

// Names under which CalendarDefinition gives the SQL patterns of the two passes; an empty pattern
// skips its pass.
constexpr const char* kReminderRowsKey = "INTERVALEVENTREMINDERS";
constexpr const char* kTimedRemindersKey = "RMNTIMEREMINDERS";
constexpr const char* kLineBreak = "\r\n";
constexpr double kMinutesADay = 1440.0;
// Date-times of 0001-01-01 and the day after 9999-12-31: moments outside
// cannot be turned into days or Unix times.
constexpr TDateTime kFirstMoment = -693593.0;
constexpr TDateTime kEndMoment = 2958466.0;

// Atomic because the clock may be swapped while another thread asks for the time.
std::atomic<TReminderClock> gReminderClock{nullptr};

// A column value as a whole number of type T; an empty value is 0. False
// for anything else.
template <typename T>
bool ReadWhole(const std::string& Text, T& Value) {
  // from_chars stops at the first character it cannot use, so the end is checked as well: "15x"
  // leaves 15 in Value but returns false. Callers must therefore not use Value after false. An
  // unsigned T also refuses a minus sign.
  const std::string t = TrimSpaces(Text);
  Value = 0;
  if (t.empty()) return true;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), Value);
  return ec == std::errc() && end == t.data() + t.size();
}

int32_t WholeOrZero(const std::string& Text) {
  int32_t value = 0;
  return ReadWhole(Text, value) ? value : 0;
}

bool IsReminderColumn(const std::string& Name) {
  const std::string lower = LowerCaseAscii(Name);
  return lower.rfind("rmn", 0) == 0;
}

// The event columns of the reminder column list, picked once: every event
// write asks for them.
const std::string& EventColumnsOfReminders() {
  // A static local is built by the first call, by one thread even when several arrive together.
  // The Rmn columns are left out because JoinReminderRows adds them from the reminder statement.
  static const std::string columns = [] {
    std::string out;
    for (const std::string& name : SplitText(kReminderColumns, ','))
      if (!IsReminderColumn(name)) out += (out.empty() ? "" : ",") + name;
    return out;
  }();
  return columns;
}

// Empty lines are skipped, and a last line without a break still counts: "a\r\n\r\nb" gives "a"
// and "b".
std::vector<std::string> TextLines(const std::string& Text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < Text.size()) {
    size_t end = Text.find(kLineBreak, from);
    if (end == std::string::npos) end = Text.size();
    if (end > from) out.push_back(Text.substr(from, end - from));
    from = end + 2;
  }
  return out;
}

// The occurrence rows with the reminder rows of their event appended: one
// row per occurrence and reminder, over both headers. Empty when no
// occurrence has a reminder.
std::string JoinReminderRows(const std::string& Occurrences, const std::string& GroupID, const std::string& Filter) {
  const std::vector<std::string> occurrences = TextLines(Occurrences);
  // A single line is a header without rows, so the reminder statement need not run.
  if (occurrences.size() < 2) return std::string();
  const std::string pattern = CalendarDefinition(kReminderRowsKey);
  if (pattern.empty()) return std::string();
  const std::vector<std::string> reminders =
      TextLines(GWQueryToText(FillStatementSlots(pattern, {GWSQLLiteral(GroupID), Filter})));
  if (reminders.size() < 2) return std::string();
  THeaderIndexList reminderIndex, occurrenceIndex;
  BuildHeaderIndex(reminders[0], reminderIndex);
  BuildHeaderIndex(occurrences[0], occurrenceIndex);
  // The map holds pointers into reminders, so that vector must not change while the map is in use.
  // Event ids are trimmed on both sides, or padding in one result would hide a match.
  std::unordered_map<std::string, std::vector<const std::string*>> byEvent;
  for (size_t i = 1; i < reminders.size(); ++i)
    byEvent[TrimSpaces(GetResultField(reminders[i], "RmnEvn_ID", reminderIndex))].push_back(&reminders[i]);
  // Header and rows are joined in the same order, occurrence part first, so that columns keep
  // their positions. An event with 3 occurrences and 2 reminders gives 6 rows.
  std::string out = occurrences[0] + reminders[0] + kLineBreak;
  bool any = false;
  for (size_t i = 1; i < occurrences.size(); ++i) {
    const auto found = byEvent.find(TrimSpaces(GetResultField(occurrences[i], kEventIDColumn, occurrenceIndex)));
    if (found == byEvent.end()) continue;
    for (const std::string* reminder : found->second) {
      out.append(occurrences[i]).append(*reminder).append(kLineBreak);
      any = true;
    }
  }
  return any ? out : std::string();
}

// The clamp runs on 64 bits before the cast: a moment before 1970 becomes 0 instead of wrapping to
// a large number, and one past the 32-bit range becomes 4294967295.
uint32_t UnixSecondsOf(TDateTime Moment) {
  return static_cast<uint32_t>(
      std::clamp<int64_t>(DateTimeToUnixTimeDef(Moment), 0, std::numeric_limits<uint32_t>::max()));
}

// The upper bound is exclusive, so the last minute of 9999-12-31 still passes. NaN and infinities
// fail.
bool InsideCalendar(TDateTime Moment) { return std::isfinite(Moment) && Moment >= kFirstMoment && Moment < kEndMoment; }

// One row into a reminder object; nullptr when it is not due.
struct TReminderRow {
  // May be null, as it is for a refresh after an event write; times are then not shifted between
  // zones.
  TGWSessionObject* Session;
  TReminderSeenSet& SeenSet;
  int32_t FromDay, ToDay, FromMinutes, ToMinutes;
  TDateTime Now;
  const TIntervalOptions& Options;
};

// The seen set is touched only after the other tests have passed, so a row refused for another
// reason does not block a later copy of the same reminder.
std::unique_ptr<TReminderObject> ReminderOfRow(const TReminderRow& Call, const std::string& Row,
                                               const THeaderIndexList& Index) {
  auto field = [&](const char* Name) { return GetResultField(Row, Name, Index); };
  const std::string rmnID = TrimSpaces(field("RMN_ID"));
  if (rmnID.empty()) return nullptr;
  // Only a task is silenced by the completed status; other classes keep their reminders whatever
  // the status column says.
  const std::string eventClass = TrimSpaces(field("EvnClass"));
  if (eventClass == EventLetter("EVENTCLASSTASK") &&
      TrimSpaces(field("EvnStatus")) == EventLetter("EVENTSTATUSCOMPLETED"))
    return nullptr;

  const int32_t startDay = WholeOrZero(field(kStartDateColumn));
  const int32_t startMinutes = WholeOrZero(field(kStartTimeColumn));
  // A negative start time counts as midnight. A start of 540 minutes adds 540 / 1440 = 0.375 day.
  const TDateTime eventTime = JulianDayToDate(startDay) + std::max(startMinutes, 0) / kMinutesADay;
  if (!InsideCalendar(eventTime)) return nullptr;

  uint32_t fixedTime = 0, lastAck = 0;
  int32_t days = 0, hours = 0, minutes = 0;
  double lead = 0;
  // Reading stops at the first column that is not a whole number. The lead then stays 0 and the
  // reminder falls on the event's start.
  if (ReadWhole(field("RmnTime"), fixedTime) && ReadWhole(field("RmnLastAck"), lastAck) &&
      ReadWhole(field("RmnDaysBefore"), days) && ReadWhole(field("RmnHoursBefore"), hours) &&
      ReadWhole(field("RmnMinutesBefore"), minutes)) {
    // One day, 2 hours and 30 minutes give 1 + 150 / 1440, about 1.104 days. The hours become a
    // double before the multiplication, so a huge value cannot overflow an integer.
    lead = days + (static_cast<double>(hours) * 60.0 + minutes) / kMinutesADay;
  } else {
    // The fixed time may have been read before a later column failed; clearing it sends the row
    // down the relative branch.
    fixedTime = lastAck = 0;
  }

  // The session's zone relative to the server's, for a client that gave
  // its times in its own zone.
  const bool shift = Call.Options.UseTZID != 0 && Call.Session && Call.Session->IsTZ;
  // Two forms of the same instant are kept: moment is compared with the interval and Now,
  // unixStart with the last acknowledgement. With shift set they differ by the zone bias, which is
  // added going from Unix time to moment and subtracted the other way.
  TDateTime moment = 0;
  uint32_t unixStart = 0;
  if (fixedTime != 0) {
    unixStart = fixedTime;
    moment = UnixTimeToDateTime(fixedTime);
    if (shift) moment += TimeZoneBias(moment, Call.Session->TZ, false);
  } else {
    moment = eventTime - lead;
    // A long lead can push the moment out of the calendar, so it is checked before the bias is
    // asked for, and the result again after the shift.
    if (!InsideCalendar(moment)) return nullptr;
    TDateTime server = moment;
    if (shift) server -= TimeZoneBias(moment, Call.Session->TZ, false);
    if (!InsideCalendar(server)) return nullptr;
    unixStart = UnixSecondsOf(server);
  }
  if (!InsideCalendar(moment)) return nullptr;

  int32_t day = 0, minute = 0;
  DateTimeToGWDate(moment, day, minute);
  const std::string timeFormat = TrimSpaces(field("EvnTimeFormat"));
  // The reminder is a point in time, so its day and minute serve as both start and end.
  if (!IntervalsOverlap(Call.FromDay, Call.ToDay, Call.FromMinutes, Call.ToMinutes, day, day, minute, minute,
                        timeFormat, nullptr))
    return nullptr;
  // An acknowledgement covers reminders up to its own time: with lastAck 1000 a reminder at 900 is
  // dropped and one at 1100 stays, so later occurrences still remind. The test for 0 keeps a start
  // clamped to 0 from counting as acknowledged.
  if (lastAck > 0 && lastAck >= unixStart) return nullptr;
  if (Call.Now != 0 && !(moment > Call.Now)) return nullptr;
  // The same absolute reminder comes with every occurrence and again from
  // the statement of absolute reminders.
  if (fixedTime != 0) {
    // The key joins the reminder id with its moment. Relative reminders get no key, because each
    // occurrence gives them a moment of their own.
    int32_t fileDate = 0;
    TryDateTimeToFileDate(moment, fileDate);
    if (!Call.SeenSet.insert(rmnID + std::to_string(fileDate)).second) return nullptr;
  }

  auto reminder = std::make_unique<TReminderObject>();
  reminder->Already = false;
  reminder->UnixStartTime = unixStart;
  reminder->EventTime = eventTime;
  // The lead in days, not a point in time; the fixed Unix time, 0 for a relative reminder, goes
  // into Time.
  reminder->ReminderTime = lead;
  reminder->Time = fixedTime;
  reminder->LastAck = lastAck;
  reminder->RMN_ID = rmnID;
  return reminder;
}

// The event's columns into the object (the reminder's own are set).
void FillReminder(TReminderObject& Reminder, const std::string& Row, const THeaderIndexList& Index,
                  const std::string& GroupID, const std::string& Email, const std::string& OwnerID) {
  auto field = [&](const char* Name) { return GetResultField(Row, Name, Index); };
  Reminder.EVN_ID = TrimSpaces(field(kEventIDColumn));
  Reminder.RCR_ID = TrimSpaces(field("EVNRCR_ID"));
  Reminder.GRP_ID = GroupID;
  Reminder.OWN_ID = OwnerID;
  Reminder.Email = Email;
  Reminder.EvnFolder = field("EvnFolder");
  Reminder.FdrID = Reminder.EvnFolder;
  Reminder.ActionType = field("RmnActionType");
  Reminder.ActionValue = field("RmnActionValue");
  Reminder.Title = field("EvnTitle");
  Reminder.Note = field("EvnNote");
  Reminder.EvnDescFormat = field("EvnDescFormat");
  Reminder.EventType = field("EvnType");
  Reminder.EventClass = TrimSpaces(field("EvnClass"));
  Reminder.Location = field("EvnLocation");
  Reminder.MeetingId = field("EvnMeetingId");
  Reminder.MeetingOrganizer = field("EvnOrganizer");
  Reminder.EvnTimeFormat = TrimSpaces(field("EvnTimeFormat"));
  // Taken as it stands in the row: a negative start time stays negative here, although EventTime
  // counts it as midnight.
  Reminder.EvnStartTime = WholeOrZero(field(kStartTimeColumn));
  Reminder.EvnEndTime = WholeOrZero(field(kEndTimeColumn));
  Reminder.EvnStartDate = DateToJulianDay(Reminder.EventTime);
  // The subtraction and the sum below run on 64 bits, so extreme day numbers are clamped rather
  // than overflow. Days 2460000 to 2460002 give a span of 2.
  const int64_t span = static_cast<int64_t>(WholeOrZero(field(kEndDateColumn))) - WholeOrZero(field(kStartDateColumn));
  Reminder.EvnEndDate = static_cast<int32_t>(std::clamp<int64_t>(Reminder.EvnStartDate + span - (span < 0 ? 1 : 0),
                                                                 std::numeric_limits<int32_t>::min(),
                                                                 std::numeric_limits<int32_t>::max()));
  if (!Reminder.EvnTimeFormat.empty() && Reminder.EvnTimeFormat == EventLetter("EVENTTIMEFORMATTZ"))
    Reminder.TZ = GetEventTimeZoneAttribute(Reminder.EVN_ID);
}

}  // namespace

TReminderClock SetReminderClock(TReminderClock Clock) { return gReminderClock.exchange(Clock); }

TDateTime ReminderNow() {
  // Loaded once, so a swap between the test and the call cannot leave a null pointer to call.
  const TReminderClock clock = gReminderClock.load();
  return clock ? clock() : NowLocal();
}

void AddReminderObjects(TGWSessionObject* Session, TReminderSeenSet& SeenSet, int32_t FromDay, int32_t ToDay,
                        int32_t FromMinutes, int32_t ToMinutes, TLockedObjectCollection& List,
                        const std::string& GroupID, TDateTime Now, std::string& Email, const std::string& OwnerID,
                        const std::string& ResultText, const TIntervalOptions& Options) {
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(ResultText, index);
  const TReminderRow call{Session, SeenSet, FromDay, ToDay, FromMinutes, ToMinutes, Now, Options};
  for (const std::string& row : rows) {
    std::unique_ptr<TReminderObject> reminder = ReminderOfRow(call, row, index);
    if (!reminder) continue;
    // The address is looked up only when a due reminder needs it. Email is the caller's own
    // string, so a found address is reused for later rows and for the next pass.
    if (Email.empty()) Email = GetOwnerEmail(nullptr, OwnerID);
    try {
      FillReminder(*reminder, row, index, GroupID, Email, OwnerID);
    } catch (const std::exception&) {
      // The object goes out as far as it was filled.
    }
    // Must come before release(), which leaves the pointer null.
    WriteLogFmt(ltCalendar, kLogSystemSource, kReminderObtainedText,
                {reminder->EVN_ID, reminder->Email, reminder->ActionValue}, llDeveloper, 0);
    List.Add(reminder.release());
  }
}

void ProcessGroupReminders(TLockedObjectCollection& List, TGWSessionObject* Session, const std::string& GroupID,
                           const std::string& Interval, const std::string& Filter, TDateTime Now,
                           const std::string& Email, const std::string& OwnerID) {
  try {
    std::string interval = Interval;
    if (interval.empty()) {
      const std::string today = std::to_string(DateToJulianDay(ReminderNow()));
      interval = today + "-" + today;
    }
    int32_t fromDay = 0, toDay = 0, fromMinutes = -1, toMinutes = -1;
    TIntervalOptions options;
    ParseDateInterval(interval, fromDay, toDay, fromMinutes, toMinutes, nullptr, &options, nullptr);
    if (!IntervalDaysAllowed(fromDay, toDay)) return;

    // The interval is brought to exactly five fields and the fourth is replaced by the look-ahead:
    // "2460311-2460311" becomes "2460311-2460311;;;14;". Only the search is widened; fromDay and
    // toDay still decide what is due.
    std::vector<std::string> fields = SplitText(interval, ';');
    fields.resize(5);
    const std::string expansion =
        fields[0] + ";" + fields[1] + ";" + fields[2] + ";" + std::to_string(kReminderLookAheadDays) + ";" + fields[4];
    const std::string filter = kTrashFilter + Filter;
    std::string email = Email;
    TReminderSeenSet seen;

    std::string occurrences;
    GetIntervalEvents(occurrences, GroupID, expansion, filter, EventColumnsOfReminders(), Session, -1, 0);
    const std::string rows = JoinReminderRows(occurrences, GroupID, filter);
    if (!rows.empty())
      AddReminderObjects(Session, seen, fromDay, toDay, fromMinutes, toMinutes, List, GroupID, Now, email, OwnerID,
                         rows, options);

    const std::string pattern = CalendarDefinition(kTimedRemindersKey);
    if (pattern.empty()) return;
    // The bounds run from the start of the first day to the start of the day after the last, so a
    // single day spans 24 hours.
    const std::string from = std::to_string(DateTimeToUnixTimeDef(JulianDayToDate(fromDay)));
    const std::string to = std::to_string(DateTimeToUnixTimeDef(JulianDayToDate(toDay + 1)));
    const std::string statement = FillStatementSlots(
        pattern,
        {AppendMissingColumns(std::string(",") + kReminderColumns, pattern), GWSQLLiteral(GroupID), from, to, filter});
    const std::string timed = GWQueryToText(statement);
    if (!timed.empty())
      AddReminderObjects(Session, seen, fromDay, toDay, fromMinutes, toMinutes, List, GroupID, Now, email, OwnerID,
                         timed, options);
  } catch (const std::exception&) {
    // A failed computation leaves the reminders added so far.
  }
}

void RefreshEventReminders(const std::string& GroupID, const std::string& EventID, const std::string& Email,
                           const std::string& OwnerID, const std::string& Folder, bool DeleteOnly) {
  // With no filter at all the remove below would drop every pending
  // reminder of every group.
  if (EventID.empty() && GroupID.empty() && Folder.empty()) return;
  // Has to precede the adding, or it would remove the new entries along with the old.
  UpdateOrRemoveReminders(false, EventID, GroupID, std::string(), Folder);
  // A folder's items deleted together come without an event.
  if (DeleteOnly || EventID.empty()) return;
  // The empty interval means today, and the current time as Now keeps out reminders whose moment
  // has already passed.
  ProcessGroupReminders(ReminderList(), nullptr, GroupID, std::string(),
                        "And " + std::string(kEventIDColumn) + " = " + GWSQLLiteral(EventID), ReminderNow(), Email,
                        OwnerID);
}

}  // namespace gs
