// Interval lists: occurrence sets of stored series against days worked out
// by hand and against python3-dateutil, exceptions, the count and end rules,
// Max, duplicates, the day rule, privacy, owner addresses, zones across a
// daylight-saving switch, holidays, the interval limit, the API's
// occurrence lists and the next occurrence of the mobile-sync export.
#include "groupware/sessions/GWIntervals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWEventWrite.h"
#include "groupware/sessions/GWItemDispatch.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "platform/DateTimeCore.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace intervals_test {

// Gives the day number in which event rows store their dates. Neighbouring days differ by one, so
// the tests can add and subtract days directly.
int32_t Day(int y, int m, int d) {
  TDateTime date = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, date));
  return DateToJulianDay(date);
}

// The way back from Day, as yyyymmdd. A four-digit year needs nine bytes with the closing zero,
// well within the buffer.
std::string Ymd(int32_t day) {
  TDecodedDateTime d{};
  TryDecodeDateTime(JulianDayToDate(day), d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", d.Year, d.Month, d.Day);
  return text;
}

// Builds the interval text the queries take. Options follow after four semicolons: Interval(10,
// 12, "max=1") gives "10-12;;;;max=1", and without options only "10-12" is left.
std::string Interval(int32_t from, int32_t to, const std::string& options = "") {
  return std::to_string(from) + "-" + std::to_string(to) + (options.empty() ? "" : ";;;;" + options);
}

// A zero EndDate or Count means that the series has no such limit. The tables below fill this by
// position: {{1}, 0, 5} is a daily rule without an end date that stops after five occurrences.
struct TSeriesRow {
  TRecurrenceRule Rule;
  int32_t EndDate = 0;
  int32_t Count = 0;
};

// An event row; a series' event takes its days from the series.
struct TEvent {
  std::string ID;
  // Times are minutes from midnight, so the defaults run from 10:00 to 11:00; -1 in both marks an
  // all-day event. An End of 0 lets Series put in the start day.
  int32_t Start = 0, End = 0, StartMin = 600, EndMin = 660;
  // The default owner o1 is the owner of the fixture's session, so a test must name o2 to get
  // somebody else's event. The share types P and C are the private and the confidential one, and
  // the format L means local time.
  std::string Rcr, Owner = "o1", Share = "U", Format = "L";
  int32_t Flags = 0;
};

// Works on event, rule and exception rows written straight into the tables, so that a test
// controls each column. The session has three group sessions that the tests address by index or by
// suffix.
class GWIntervalsTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // The skip of the base class does not leave this function, so it has to be asked for.
    if (IsSkipped()) return;
    FreshTables({"GW_Recurrences", "GW_Exceptions"});
    test::InstallZoneCatalog();
    FSession = Make();
    TGWSessionObject& s = *FSession.Get();
    s.OwnerID = "o1";
    s.Email = "ann@example.com";
    // Puts the other owner's address into the session's cache, where the owner address column can
    // find it for the events of o2.
    s.OwnerEmailCache.Add("o2=bob@example.com");
    // The order matters: index 0 is "p" on g0, 1 is "t" on g1 and 2 is "a" on g1 with Admin. Tests
    // pass 1 for the view of an ordinary member and 2 to see everything.
    AddGroup(s, "p", "g0");
    AddGroup(s, "t", "g1");
    AddGroup(s, "a", "g1").Rights.Admin = true;
  }
  void TearDown() override {
    // One test raises this limit to 200 years. It is put back to 0 here because the server
    // settings outlive the test.
    MailServer().Set(TMailServer::GroupwareMaxIntervalYears, 0);
    PublishGroupwareSessionsSettings(MailServer());
  }

  // The values are pasted into the statement as they are, so a test must not use quotes in them.
  // Every event goes to the folder Work of group g1, the group that List asks for.
  static void Event(const TEvent& e) {
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnShareType, EvnTitle, EvnOWN_ID, "
         "EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EvnTimeFormat, EvnFlags, EVNRCR_ID) VALUES ('" +
         e.ID + "', 'g1', 'Work', 'E', '" + e.Share + "', 'Title " + e.ID + "', '" + e.Owner + "', " +
         std::to_string(e.Start) + ", " + std::to_string(e.StartMin) + ", " + std::to_string(e.End) + ", " +
         std::to_string(e.EndMin) + ", '" + e.Format + "', " + std::to_string(e.Flags) + ", '" + e.Rcr + "')");
  }
  // The columns follow the order of the rule's fields, which is also the order of the braces in
  // the tables: day, weekdays, week step, week of the month, month step, month of the year, year
  // step.
  static void Rule(const std::string& rcr, const TSeriesRow& s) {
    const TRecurrenceRule& r = s.Rule;
    Exec("INSERT INTO GW_Recurrences (RCR_ID, RcrEndDate, RcrCount, RcrDayRepetition, RcrDayOfWeekNumber, "
         "RcrWeekRepetition, RcrWeekOfMonthNumber, RcrMonthRepetition, RcrMonthOfYearNumber, RcrYearRepetition) "
         "VALUES ('" + rcr + "', " + std::to_string(s.EndDate) + ", " + std::to_string(s.Count) + ", " +
         std::to_string(r.DayRepetition) + ", " + std::to_string(r.DayOfWeekNumber) + ", " +
         std::to_string(r.WeekRepetition) + ", " + std::to_string(r.WeekOfMonthNumber) + ", " +
         std::to_string(r.MonthRepetition) + ", " + std::to_string(r.MonthOfYearNumber) + ", " +
         std::to_string(r.YearRepetition) + ")");
  }
  // A series: its event (one day long unless End is given) and its rule.
  static void Series(const std::string& id, int32_t start, const TSeriesRow& s, TEvent e = {}) {
    e.ID = id;
    e.Start = start;
    if (e.End == 0) e.End = start;
    // The rule's ID is the event's with an "r" in front, so an exception of the series "w" is
    // stored under "rw".
    e.Rcr = "r" + id;
    Event(e);
    Rule(e.Rcr, s);
  }
  // The static counter keeps the row IDs distinct for the whole run, across cases and tests. An
  // empty replacement simply removes the day; otherwise the named event stands in for it.
  static void Exception(const std::string& rcr, int32_t day, const std::string& replacement = "") {
    static int n = 0;
    Exec("INSERT INTO GW_Exceptions (EXP_ID, ExpRcr_ID, ExpDate, ExpEvnID) VALUES ('x" + std::to_string(++n) +
         "', '" + rcr + "', " + std::to_string(day) + ", '" + replacement + "')");
  }
  // Lets one test go through several cases with the same IDs.
  static void Clear() {
    for (const char* table : {"GW_Events", "GW_Recurrences", "GW_Exceptions"}) Exec(std::string("DELETE FROM ") + table);
  }
  // Without a session, and with group -1, the list is read with no privacy, zone or holiday
  // handling, which is what the tests of plain expansion want.
  static std::string List(const std::string& interval, int32_t flags = 0, TGWSessionObject* session = nullptr,
                          int32_t group = -1, const std::string& fields = "") {
    std::string out;
    GetIntervalEvents(out, "g1", interval, "", fields, session, group, flags);
    return out;
  }
  // "id@start" for each row, in result order.
  static std::vector<std::string> Occurrences(const std::string& text) {
    // The keys of the row maps are the column names in lower case.
    std::vector<std::string> out;
    for (auto& row : test::ResultRowMaps(text)) out.push_back(row["evn_id"] + "@" + Ymd(std::stoi(row["evnstartdate"])));
    return out;
  }
  // The API functions take the session's ID with the suffix of a group session, such as "-a" for
  // the one with Admin.
  std::string GroupSession(const char* suffix) { return FSession->SessionID + "-" + suffix; }

  // Sets Berlin as the local zone for as long as the fixture lives; times with the format L are
  // read in it.
  test::TBerlinZoneScope FZone;
  TGWSessionRef FSession;
};

// Weekdays are bits starting with Sunday as 1, so Thursday is 16 and Friday 32. Monday to Friday
// together is 2 + 4 + 8 + 16 + 32 = 62, as used further down.
constexpr int32_t kMonday = 2, kTuesday = 4, kWednesday = 8;

TEST_P(GWIntervalsTest, SeriesExpandIntoTheirOccurrences) {
  // 2030-01-01 is a Tuesday.
  const struct Case {
    const char* Name;
    int32_t Start;
    // With {{2}} from 1 January the series falls on the odd days, so 10 to 16 January holds the
    // 11th, 13th and 15th. A day of 31 with a month step of 1 means the last day of shorter
    // months, so February gives the 28th.
    TSeriesRow Row;
    // A count runs from the start of the series, not of the interval. Five daily occurrences from
    // 1 January end on the 5th, so asking from the 4th gives two days and not five.
    int32_t From, To;
    std::vector<std::string> Expected;
  } cases[] = {
      {"every 2 days", Day(2030, 1, 1), {{2}}, Day(2030, 1, 10), Day(2030, 1, 16), {"20300111", "20300113", "20300115"}},
      {"weekly on Monday and Wednesday", Day(2030, 1, 7), {{0, kMonday | kWednesday, 1}}, Day(2030, 1, 14),
       Day(2030, 1, 20), {"20300114", "20300116"}},
      {"monthly on the 15th", Day(2030, 1, 15), {{15, 0, 0, 0, 1}}, Day(2030, 3, 1), Day(2030, 5, 31),
       {"20300315", "20300415", "20300515"}},
      {"the second Tuesday", Day(2030, 1, 8), {{0, kTuesday, 0, 2, 1}}, Day(2030, 2, 1), Day(2030, 3, 31),
       {"20300212", "20300312"}},
      {"yearly", Day(2030, 5, 17), {{}}, Day(2031, 1, 1), Day(2032, 12, 31), {"20310517", "20320517"}},
      {"the last day of the month", Day(2030, 1, 31), {{31, 0, 0, 0, 1}}, Day(2030, 2, 1), Day(2030, 4, 30),
       {"20300228", "20300331", "20300430"}},
      {"ending on a date", Day(2030, 1, 1), {{1}, Day(2030, 1, 12)}, Day(2030, 1, 10), Day(2030, 1, 15),
       {"20300110", "20300111", "20300112"}},
      {"five counted across the interval's start", Day(2030, 1, 1), {{1}, 0, 5}, Day(2030, 1, 4), Day(2030, 1, 10),
       {"20300104", "20300105"}},
      {"three, asked after the third", Day(2030, 1, 1), {{1}, 0, 3}, Day(2030, 1, 5), Day(2030, 1, 10), {}},
      {"three, asked for the second and third", Day(2030, 1, 1), {{1}, 0, 3}, Day(2030, 1, 2), Day(2030, 1, 10),
       {"20300102", "20300103"}},
      {"ended before the interval", Day(2030, 1, 1), {{1}, Day(2030, 1, 3)}, Day(2030, 1, 4), Day(2030, 1, 10), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Clear();
    Series("s", c.Start, c.Row);
    std::vector<std::string> expected;
    for (const std::string& day : c.Expected) expected.push_back("s@" + day);
    EXPECT_EQ(Occurrences(List(Interval(c.From, c.To))), expected);
  }
}

TEST_P(GWIntervalsTest, ExceptionsAndReplacedOccurrences) {
  // Wednesdays from 2030-01-02, each three days long.
  Series("w", Day(2030, 1, 2), {{0, kWednesday, 1}}, {.End = Day(2030, 1, 4)});
  // Takes out the occurrence that would have covered the 9th to the 11th.
  Exception("rw", Day(2030, 1, 9));
  // The only occurrence touching the 10th and 11th starts on an exception
  // day before them: none.
  EXPECT_EQ(Occurrences(List(Interval(Day(2030, 1, 10), Day(2030, 1, 11)))), std::vector<std::string>{});
  // The occurrence of the 16th lasts until the 18th. Expansion has to look back from the
  // interval's start by the length of the event to find it.
  EXPECT_EQ(Occurrences(List(Interval(Day(2030, 1, 17), Day(2030, 1, 18)))), std::vector<std::string>{"w@20300116"})
      << "the occurrence from the day before reaches in";

  // An exception event stands for the occurrence it replaces.
  Exception("rw", Day(2030, 1, 23), "moved");
  // The replacement is a row without a series. The rule's own occurrence, 23 to 25 January, lies
  // in the interval as well and must not be listed next to it.
  Event({.ID = "moved", .Start = Day(2030, 1, 24), .End = Day(2030, 1, 24)});
  EXPECT_EQ(Occurrences(List(Interval(Day(2030, 1, 22), Day(2030, 1, 25)))), std::vector<std::string>{"moved@20300124"});
}

TEST_P(GWIntervalsTest, MaxDuplicatesAndTheDayRule) {
  Series("d", Day(2030, 1, 1), {{1}});
  const std::string interval = Interval(Day(2030, 1, 10), Day(2030, 1, 20), "max=1");
  EXPECT_EQ(Occurrences(List(interval)), std::vector<std::string>{"d@20300110"}) << "the header and one occurrence";
  Event({.ID = "one", .Start = Day(2030, 1, 15), .End = Day(2030, 1, 15)});
  // Single events are taken before the series. The one on the 15th uses up max=1, so the series'
  // earlier day, the 10th, no longer appears.
  EXPECT_EQ(Occurrences(List(interval)), std::vector<std::string>{"one@20300115"}) << "no series read after a single";

  // Two events of one series: once each day with flag 1, twice without.
  Clear();
  Series("d", Day(2030, 1, 1), {{1}});
  // Both events point to the rule "rd", so each of them expands on the same days.
  Event({.ID = "e", .Start = Day(2030, 1, 1), .End = Day(2030, 1, 1), .Rcr = "rd"});
  const std::string day = Interval(Day(2030, 1, 10), Day(2030, 1, 10));
  EXPECT_EQ(Occurrences(List(day, kIntervalSkipDuplicates)).size(), 1u);
  EXPECT_EQ(Occurrences(List(day)).size(), 2u);

  // Without times, an occurrence from the day before counts when it ends
  // after midnight, not when it ends at midnight; an all-day series keeps
  // -1; an end past 4400 is no length.
  Clear();
  // From 1 January every two days, this one starts on the 3rd at 23:00 and ends on the 4th at
  // 1:00, so it counts for the 4th. The next series ends at 0:00 and must not.
  Series("late", Day(2030, 1, 1), {{2}}, {.End = Day(2030, 1, 2), .StartMin = 1380, .EndMin = 60});
  Series("mid", Day(2030, 1, 1), {{2}}, {.End = Day(2030, 1, 2), .StartMin = 1380, .EndMin = 0});
  Series("all", Day(2030, 1, 2), {{2}}, {.StartMin = -1, .EndMin = -1});
  // The end lies beyond the year 4400, so the event is taken as one day long and ends on the day
  // it starts.
  Series("far", Day(2030, 1, 2), {{2}}, {.End = Day(4500, 1, 1)});
  const auto rows = test::ResultRowMaps(List(Interval(Day(2030, 1, 4), Day(2030, 1, 4))));
  std::map<std::string, std::map<std::string, std::string>> byID;
  for (const auto& row : rows) byID[row.at("evn_id")] = row;
  // Three of the four series are left; the missing one is "mid". Rows are looked up by ID since
  // their order is not the point here.
  ASSERT_EQ(byID.size(), 3u) << List(Interval(Day(2030, 1, 4), Day(2030, 1, 4)));
  EXPECT_EQ(byID["late"]["evnstartdate"], std::to_string(Day(2030, 1, 3)));
  EXPECT_EQ(byID["late"]["evnenddate"], std::to_string(Day(2030, 1, 4)));
  EXPECT_EQ(byID["all"]["evnstarttime"], "-1");
  EXPECT_EQ(byID["far"]["evnenddate"], std::to_string(Day(2030, 1, 4)));
}

TEST_P(GWIntervalsTest, PrivacyAndOwnerAddresses) {
  Series("priv", Day(2030, 1, 1), {{1}}, {.Owner = "o2", .Share = "P"});
  // Flag 4 makes a difference only for free/busy: this row shows without a title in the ordinary
  // list and disappears from the free/busy one.
  Series("hide", Day(2030, 1, 1), {{1}}, {.Owner = "o2", .Share = "P", .Flags = 4});
  Series("conf", Day(2030, 1, 1), {{1}}, {.Owner = "o2", .Share = "C"});
  Series("mine", Day(2030, 1, 1), {{1}}, {.Share = "C"});
  const int32_t day = Day(2030, 1, 5);
  TGWSessionObject& s = *FSession.Get();

  auto titles = [](const std::string& text) {
    std::map<std::string, std::string> out;
    for (auto& row : test::ResultRowMaps(text)) out[row["evn_id"]] = row["evntitle"];
    return out;
  };
  // Group session 1 has no Admin right. The session's owner is o1, so "mine" keeps its title
  // although it is confidential, while the rows of o2 lose theirs or are left out.
  std::map<std::string, std::string> seen = titles(List(Interval(day, day), 0, &s, 1));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"priv", ""}, {"hide", ""}, {"mine", "Title mine"}}))
      << "others' private rows are busy rows without a title, a confidential one goes";
  seen = titles(List(Interval(day, day, "freebusy=1"), 0, &s, 1));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"priv", ""}, {"mine", "Title mine"}}))
      << "free/busy drops the private row flagged 4";
  EXPECT_EQ(titles(List(Interval(day, day), 0, &s, 2)).size(), 4u) << "Admin sees all";

  const std::string text = List(Interval(day, day, "returnowneremail=1"), 0, &s, 2);
  // The address column must come first in the header, before the columns of the event.
  ASSERT_EQ(text.rfind("EvnOwnerEmail&", 0), 0u) << text;
  // The session's own address serves for the events of o1, and the cached one for those of o2.
  for (auto& row : test::ResultRowMaps(text))
    EXPECT_EQ(row["evnowneremail"], row["evn_id"] == "mine" ? "ann@example.com" : "bob@example.com") << row["evn_id"];
}

TEST_P(GWIntervalsTest, TimesInTheSessionZoneAcrossASwitch) {
  // Daily at 10:00 Berlin; Berlin moves to summer time on 2030-03-31.
  Series("z", Day(2030, 3, 29), {{1}});
  TGWSessionObject& s = *FSession.Get();
  ASSERT_TRUE(FindTimeZone("Asia/Tokyo", &s.TZ));
  s.IsTZ = true;
  std::map<std::string, std::string> starts;
  for (auto& row : test::ResultRowMaps(List(Interval(Day(2030, 3, 30), Day(2030, 3, 31), "use_tzid=1"), 0, &s, 2)))
    starts[Ymd(std::stoi(row["evnstartdate"]))] = row["evnstarttime"];
  // On the 30th 10:00 in Berlin is 9:00 UTC and 18:00 in Tokyo, 1080 minutes. From the 31st Berlin
  // is two hours ahead of UTC, which makes it 8:00 UTC and 17:00 in Tokyo, 1020 minutes.
  EXPECT_EQ(starts, (std::map<std::string, std::string>{{"20300330", "1080"}, {"20300331", "1020"}}));
  // Without the option the stored times stay.
  for (auto& row : test::ResultRowMaps(List(Interval(Day(2030, 3, 30), Day(2030, 3, 31)), 0, &s, 2)))
    EXPECT_EQ(row["evnstarttime"], "600");
}

TEST_P(GWIntervalsTest, HolidayRowsOfTheSessionsCalendars) {
  // Supplies the session's holiday calendars through replaced entry functions, so the test needs
  // no imported calendar.
  test::TSessionCallRecorder recorder;
  const int32_t christmas = Day(2030, 12, 25);
  recorder.FEntries.EnsureSessionHolidays = [](TGWSessionObject&) { return size_t{1}; };
  // Answers for one day of one calendar. It succeeds for each day asked, and a day without a
  // holiday simply leaves entries empty.
  recorder.FEntries.SessionHolidayDay = [](TGWSessionObject&, size_t, int32_t y, int32_t m, int32_t d, std::string& id,
                                           std::string& name, std::vector<TGWHolidayEntry>& entries) {
    id = "hol1";
    name = "Holidays";
    if (y == 2030 && m == 12 && d == 25) entries.push_back({"Christmas Day", "Public Holiday", "Here & there"});
    return true;
  };
  Event({.ID = "party", .Start = christmas, .End = christmas});
  TGWSessionObject& s = *FSession.Get();
  // Three days are asked for and only the middle one has a holiday, so the days around it must not
  // add empty rows.
  const std::string interval = Interval(christmas - 1, christmas + 1);
  auto rows = test::ResultRowMaps(List(interval, 0, &s, 2, "EvnType"));
  ASSERT_EQ(rows.size(), 2u);
  // A holiday has no event row. Its ID is made up from "0" and the day number.
  EXPECT_EQ(rows[1]["evn_id"], "0" + std::to_string(christmas));
  EXPECT_EQ(rows[1]["evnclass"], "H");
  EXPECT_EQ(rows[1]["evntitle"], "Christmas Day");
  EXPECT_EQ(rows[1]["evntype"], "Public Holiday");
  EXPECT_EQ(rows[1]["evnlocation"], "Here & there");
  EXPECT_EQ(rows[1]["evnfolder"], "hol1");
  // As an all-day row it ends on the following day and has -1 for its start time.
  EXPECT_EQ(rows[1]["evnenddate"], std::to_string(christmas + 1));
  EXPECT_EQ(rows[1]["evnstarttime"], "-1");

  EXPECT_EQ(test::ResultRowMaps(List(interval, kIntervalNoHolidays, &s, 2)).size(), 1u);
  EXPECT_EQ(test::ResultRowMaps(List(interval, 0, nullptr, -1)).size(), 1u) << "no session, no holidays";
  // The account that owns the service calendars gets no holiday rows in its own lists.
  s.Email = kCalendarServicesAccount;
  EXPECT_EQ(test::ResultRowMaps(List(interval, 0, &s, 2)).size(), 1u);
}

TEST_P(GWIntervalsTest, IntervalLimitAndTheAPIsLists) {
  Series("d", Day(2030, 1, 1), {{1}});
  TGWSessionObject& s = *FSession.Get();
  // 105 years, which is more than the limit allows as long as no other value is set.
  const std::string century = Interval(Day(2030, 1, 1), Day(2135, 1, 1));
  // Cleared so that the code read afterwards can only come from the refused call.
  s.LastError = 0;
  EXPECT_EQ(List(century, 0, &s, 2), "");
  EXPECT_EQ(s.LastError, kItemErrParams);
  EXPECT_EQ(List(Interval(Day(2030, 1, 1), 2147483000), 0, &s, 2), "") << "past the calendar";
  MailServer().Set(TMailServer::GroupwareMaxIntervalYears, 200);
  PublishGroupwareSessionsSettings(MailServer());
  // Expansion has to reach a day 105 years after the series began, and finds exactly one
  // occurrence there.
  EXPECT_EQ(Occurrences(List(Interval(Day(2135, 1, 1), Day(2135, 1, 1)) + ";;;;max=5", 0, &s, 2)).size(), 1u);
  // The century holds more than 38,000 daily occurrences; max=5 keeps the answer short.
  EXPECT_GE(Occurrences(List(century + ";;;;max=5", 0, &s, 2)).size(), 5u);

  // The API lists: conditions through the item grammar, the folder column
  // rewritten, holidays only in the first.
  const std::string a = GroupSession("a");
  const std::string day = Interval(Day(2030, 1, 3), Day(2030, 1, 3));
  auto rows = test::ResultRowMaps(GetEventOccurrences(a, day, "EvnTitle = 'Title d'", "EvnFolder,EvnNote"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["evnfolder"], "Work");
  EXPECT_EQ(rows[0].count("evnnote"), 1u);
  // A condition outside the item grammar is refused as a whole and never cut down to its valid
  // part: the answer is empty and the session gets the parameter error.
  EXPECT_EQ(GetEventOccurrencesWithoutHolidays(a, day, "EvnTitle = 'x' OR 1=1; DROP TABLE GW_Events", ""), "");
  EXPECT_EQ(s.LastError, kItemErrParams);
  // The field list has to pass too, so an expression in place of a column name gives an empty
  // answer. So does an unknown session below.
  EXPECT_EQ(GetEventOccurrences(a, day, "", "EvnTitle, (SELECT 1)"), "");
  EXPECT_EQ(GetEventOccurrences("nope", day, "", ""), "");
}

TEST_P(GWIntervalsTest, NextOccurrenceFromTomorrow) {
  // The function goes by the clock, so the rows are placed relative to the present local day.
  const int32_t today = DateToJulianDay(NowLocal());
  Series("daily", today - 3, {{1}});
  Event({.ID = "today", .Start = today, .End = today});
  Series("allday", today - 5, {{7}}, {.StartMin = -1, .EndMin = -1});
  const std::string a = GroupSession("a");
  // The series covers today too, but the search starts tomorrow. The time is added as a fraction
  // of a day: 600 of 1440 minutes is 10:00.
  EXPECT_DOUBLE_EQ(NextOccurrenceStart("daily", a), JulianDayToDate(today + 1) + 600 / 1440.0);
  // Every seven days from five days ago means today - 5 and then today + 2.
  EXPECT_DOUBLE_EQ(NextOccurrenceStart("allday", a), JulianDayToDate(today + 2)) << "an all-day event starts at 0:00";
  // A single event of today has nothing from tomorrow on, and 0 stands for "none". An ID that
  // matches no event and an unknown session give 0 as well.
  EXPECT_EQ(NextOccurrenceStart("today", a), 0);
  EXPECT_EQ(NextOccurrenceStart("x' OR '1'='1", a), 0);
  EXPECT_EQ(NextOccurrenceStart("daily", "nope"), 0);
  // The records' mobile-sync export reaches it through the served API.
  EXPECT_DOUBLE_EQ(GroupwareAPI().NextOccurrence(a, "daily"), JulianDayToDate(today + 1) + 600 / 1440.0);
}

// The occurrence days of stored series over intervals, against
// python3-dateutil expanding the same rules with the same exception days.
TEST_P(GWIntervalsTest, DateutilAgreesOnOccurrenceDays) {
  std::string out;
  // Without the module there is nothing to compare with, so the test is skipped, except under CI,
  // where that counts as a failure.
  if (RunProgram({"/usr/bin/python3", "-c", "import dateutil.rrule"}, &out, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3-dateutil is required: " << out;
    GTEST_SKIP() << "python3-dateutil is missing";
  }
  const struct Case {
    TSeriesRow Row;
    int32_t Start;
    // The stored row in iCalendar terms. Week 5 of the month is the last one, hence BYDAY=-1FR.
    // The last day of the month needs BYSETPOS over 28 to 31, because BYMONTHDAY=31 alone would
    // leave out the shorter months.
    const char* RRule;
    int32_t From, To;
    // An excluded day still uses up the count. Ten days from 1 January, asked from the 5th and
    // without the 7th, give 5, 6, 8, 9 and 10, with nothing added at the end.
    std::vector<int32_t> Exceptions;
  } cases[] = {
      {{{1}, 0, 10}, Day(2030, 1, 1), "FREQ=DAILY;COUNT=10", Day(2030, 1, 5), Day(2030, 2, 1), {Day(2030, 1, 7)}},
      {{{3}, Day(2030, 6, 30)}, Day(2030, 1, 30), "FREQ=DAILY;INTERVAL=3;UNTIL=20300630", Day(2030, 3, 1),
       Day(2030, 12, 31), {Day(2030, 3, 3), Day(2030, 4, 1)}},
      {{{0, kMonday | 16, 2}}, Day(2030, 1, 7), "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH;WKST=SU", Day(2030, 2, 1),
       Day(2030, 8, 1), {Day(2030, 2, 4)}},
      {{{0, 62, 1}, 0, 30}, Day(2030, 1, 1), "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=30", Day(2030, 1, 20),
       Day(2030, 3, 1), {}},
      {{{31, 0, 0, 0, 1}}, Day(2030, 1, 31), "FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1", Day(2030, 1, 1),
       Day(2032, 12, 31), {Day(2031, 2, 28)}},
      {{{0, kTuesday, 0, 2, 1}}, Day(2030, 1, 8), "FREQ=MONTHLY;BYDAY=2TU", Day(2030, 5, 1), Day(2031, 5, 1), {}},
      {{{0, 32, 0, 5, 1}}, Day(2030, 1, 25), "FREQ=MONTHLY;BYDAY=-1FR", Day(2030, 1, 1), Day(2030, 12, 31), {}},
      {{{0, 0, 0, 0, 0, 0, 1}, 0, 4}, Day(2028, 2, 29), "FREQ=YEARLY;COUNT=4", Day(2029, 1, 1), Day(2045, 1, 1), {}},
      {{{0, 1, 0, 1, 0, -1, 1}}, Day(2030, 12, 1), "FREQ=YEARLY;BYMONTH=12;BYDAY=1SU", Day(2031, 1, 1),
       Day(2040, 12, 31), {Day(2033, 12, 4)}},
  };
  test::TempDir dir;
  const std::string input = dir / "series.txt";
  {
    // The stream lives in its own block so that the file is closed and complete before the script
    // reads it.
    std::ofstream in(input);
    for (const Case& c : cases) {
      std::string exdates;
      // The days are joined by commas without blanks, because blanks separate the fields of the
      // line; "-" stands for no days.
      for (int32_t day : c.Exceptions) exdates += (exdates.empty() ? "" : ",") + Ymd(day);
      in << Ymd(c.Start) << ' ' << c.RRule << ' ' << Ymd(c.From) << ' ' << Ymd(c.To) << ' '
         << (exdates.empty() ? "-" : exdates) << '\n';
    }
  }
  // The script reads its standard input, so a shell is needed for the redirection.
  ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                        std::string("/usr/bin/python3 ") + GS_TEST_DATA_DIR + "/rrule_between.py < " + input},
                       &out, 120000),
            0)
      << out;
  std::istringstream lines(out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.RRule);
    Clear();
    Series("s", c.Start, c.Row, {.StartMin = -1, .EndMin = -1});
    for (int32_t day : c.Exceptions) Exception("rs", day);
    std::string line;
    // The output has one line for each case in the same order, so a missing line stops the test
    // instead of shifting the rest.
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::string> theirs;
    std::istringstream days(line);
    for (std::string day; days >> day;) theirs.push_back("s@" + day);
    // An empty list on both sides would compare equal and prove nothing.
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(Occurrences(List(Interval(c.From, c.To))), theirs);
  }
}

// The days python3-dateutil gives for each line "start RRULE from to
// exdates" (see rrule_between.py), one list per line; False with the
// program's output in Error when it could not run.
bool DateutilDays(const std::string& Lines, std::vector<std::vector<std::string>>& Days, std::string& Error) {
  test::TempDir dir;
  // The stream is a temporary and closes at the end of this statement, before the script starts.
  std::ofstream(dir / "series.txt") << Lines;
  std::string out;
  if (RunProgram({"/bin/sh", "-c",
                  std::string("/usr/bin/python3 ") + GS_TEST_DATA_DIR + "/rrule_between.py < " + (dir / "series.txt")},
                 &out, 120000) != 0) {
    Error = out;
    return false;
  }
  std::istringstream all(out);
  for (std::string line; std::getline(all, line);) {
    std::istringstream words(line);
    // A list is added even for a line without days, so that the index still matches the line asked
    // for.
    Days.emplace_back();
    for (std::string day; words >> day;) Days.back().push_back(day);
  }
  return true;
}

TEST_P(GWIntervalsTest, ImportedSeriesKeepTheirExclusionsAndOverrides) {
  // The import writes more than the event row, so the folder and child tables have to be empty
  // too.
  FreshFolderAndChildTables();
  TGroupSession& group = FSession->GroupSessions[1];
  // Group session 1 is the "t" used for the import below; it needs these rights to store the event
  // and its exceptions.
  group.Rights.Write = group.Rights.Modify = group.Rights.Delete = true;
  // Times at 10:00 UTC, days as yyyymmdd. An override moves the occurrence
  // of its RECURRENCE-ID day to its own day.
  const struct Case {
    const char* Name;
    const char* Start;
    const char* RRule;
    std::vector<std::string> Exdates;
    const char* Replaced = nullptr;
    const char* MovedTo = nullptr;
  } cases[] = {
      {"weekly, one day excluded", "20300107", "FREQ=WEEKLY;COUNT=4", {"20300114"}},
      {"every third day, two excluded across a month end", "20300125", "FREQ=DAILY;INTERVAL=3;COUNT=12",
       {"20300131", "20300209"}},
      {"weekly, the third moved by a day", "20300107", "FREQ=WEEKLY;COUNT=4", {}, "20300121", "20300122"},
      {"weekly, one excluded and one moved", "20300107", "FREQ=WEEKLY;COUNT=5", {"20300114"}, "20300128",
       "20300126"},
  };
  std::string lines;
  for (const Case& c : cases) {
    std::vector<std::string> excluded = c.Exdates;
    // For dateutil a moved occurrence is an excluded day; its new day is added to the expected
    // list by hand later. In the last case the Mondays 7, 14, 21, 28 January and 4 February lose
    // the 14th and 28th and gain the 26th.
    if (c.Replaced) excluded.push_back(c.Replaced);
    std::string joined;
    for (const std::string& day : excluded) joined += (joined.empty() ? "" : ",") + day;
    lines += std::string(c.Start) + " " + c.RRule + " 20300101 20301231 " + (joined.empty() ? "-" : joined) + "\n";
  }
  std::string error;
  if (RunProgram({"/usr/bin/python3", "-c", "import dateutil.rrule"}, &error, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3-dateutil is required: " << error;
    GTEST_SKIP() << "python3-dateutil is missing";
  }
  std::vector<std::vector<std::string>> theirs;
  ASSERT_TRUE(DateutilDays(lines, theirs, error)) << error;
  // The loop indexes theirs by case, so the sizes must agree first.
  ASSERT_EQ(theirs.size(), std::size(cases));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    Clear();
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:series-" +
                       std::to_string(i) + "\r\nSUMMARY:Series\r\nDTSTART:" + c.Start + "T100000Z\r\nDTEND:" +
                       c.Start + "T110000Z\r\nRRULE:" + c.RRule + "\r\n";
    // The exclusions carry the same UTC time as DTSTART, since an EXDATE names an occurrence by
    // its exact start.
    for (const std::string& day : c.Exdates) text += "EXDATE:" + day + "T100000Z\r\n";
    text += "END:VEVENT\r\n";
    // The override is a second VEVENT with the same UID. Its RECURRENCE-ID names the occurrence it
    // replaces, and its own DTSTART says where that went.
    if (c.Replaced)
      text += "BEGIN:VEVENT\r\nUID:series-" + std::to_string(i) + "\r\nSUMMARY:Moved\r\nRECURRENCE-ID:" +
              c.Replaced + "T100000Z\r\nDTSTART:" + c.MovedTo + "T100000Z\r\nDTEND:" + c.MovedTo +
              "T110000Z\r\nEND:VEVENT\r\n";
    text += "END:VCALENDAR\r\n";
    ASSERT_FALSE(AddEventVersit(GroupSession("t"), text, "", "").empty())
        << FSession->LastError << " " << FSession->LastDBError;

    std::vector<std::string> expected = theirs[i];
    if (c.MovedTo) expected.push_back(c.MovedTo);
    // Both sides are sorted because the moved day is appended at the end here, and the override is
    // a separate event in the result there.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> ours;
    for (const std::string& occurrence : Occurrences(List(Interval(Day(2030, 1, 1), Day(2030, 12, 31)))))
      ours.push_back(occurrence.substr(occurrence.find('@') + 1));
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, expected);
  }
}

TEST_P(GWIntervalsTest, ExportedLocalSeriesExpandElsewhereAsHere) {
  std::string error;
  if (RunProgram({"/usr/bin/python3", "-c", "import dateutil.rrule"}, &error, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3-dateutil is required: " << error;
    GTEST_SKIP() << "python3-dateutil is missing";
  }
  // Series at 10:00 Berlin time ("L") across a daylight-saving switch, with
  // exclusions on both sides of it: a peer expanding the export must list
  // the days and local times listed here.
  const struct Case {
    const char* Name;
    int32_t Start;
    TSeriesRow Row;
    // Excluded days count towards the limit here as well: ten days from 27 March run to 5 April,
    // and without the two exclusions eight are left.
    std::vector<int32_t> Exceptions;
  } cases[] = {
      {"daily across the spring switch", Day(2030, 3, 27), {{1}, 0, 10}, {Day(2030, 3, 28), Day(2030, 4, 2)}},
      {"weekly across the autumn switch", Day(2030, 10, 14), {{0, kMonday, 1}, 0, 6}, {Day(2030, 11, 4)}},
      {"every second day until a date", Day(2030, 3, 25), {{2}, Day(2030, 4, 8)}, {Day(2030, 3, 31)}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Clear();
    Series("s", c.Start, c.Row);
    for (int32_t day : c.Exceptions) Exception("rs", day);
    const std::string text = GetEventVersit(GroupSession("t"), "s", "");
    ASSERT_NE(text.find("RRULE:"), std::string::npos) << text;
    std::ofstream(dir / "series.ics", std::ios::binary | std::ios::trunc) << text;

    std::string out;
    // The window of 60 days is longer than each of the three series, so both sides list them to
    // their end.
    ASSERT_EQ(RunProgram({"/usr/bin/python3", std::string(GS_TEST_DATA_DIR) + "/series_expand.py", dir / "series.ics",
                          "Europe/Berlin", Ymd(c.Start), Ymd(c.Start + 60)},
                         &out, 120000),
              0)
        << out << text;
    std::string ours;
    // Each line is the day and the start in minutes, such as "20300331 600". The time has to stay
    // at 600 on both sides of the switch; an export fixed to winter time would show 660 from that
    // day on.
    for (auto& row : test::ResultRowMaps(List(Interval(c.Start, c.Start + 60))))
      ours += Ymd(std::stoi(row["evnstartdate"])) + " " + row["evnstarttime"] + "\n";
    // Guards against two empty lists that agree.
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(out, ours) << text;
  }
}

// The expansion tests run on MariaDB too, which the import tests do not use.
INSTANTIATE_TEST_SUITE_P(Kinds, GWIntervalsTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace intervals_test
}  // namespace gs
