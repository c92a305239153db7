// Pending reminders on a test clock against stored events: lead times and
// absolute moments, acknowledgements, series, tasks, the trash, all-day
// events, refresh and removal through the served entry table, the group's
// reminder switch and address, and a whole group without a session.
#include "groupware/sessions/GWReminders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/sessions/GWEventChildren.h"
#include "groupware/sessions/GWEventWrite.h"
#include "groupware/sessions/GWItemAttributes.h"
#include "groupware/sessions/GWItemMoves.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace reminders_test {

// The moment TestClock reports. It keeps its value from one test to the next, so a test that
// refreshes reminders has to set it first.
TDateTime gClock = 0;
TDateTime TestClock() { return gClock; }

// Gives the Julian day number in which the event tables store dates. A date that cannot be encoded
// fails the expectation but does not stop the caller.
int32_t Day(int y, int m, int d) {
  TDateTime date = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, date));
  return DateToJulianDay(date);
}

// 2030-03-04, a Monday; the process runs in Berlin's zone (UTC+1 then).
const int32_t kToday = Day(2030, 3, 4);
// A TDateTime counts days, so the time of day is added as a fraction of 1440 minutes: 08:00 is 480
// / 1440, a third of a day.
TDateTime At(int32_t day, int hour, int minute) { return JulianDayToDate(day) + (hour * 60 + minute) / 1440.0; }
// Unix times of moments of that day, worked out by hand.
constexpr uint32_t kAt0845 = 1898840700, kAt0900 = 1898841600, kAt1000 = 1898845200, kTomorrow1000 = 1898931600,
                   kAt2300 = 1898892000;

// Members all have initialisers, so that designated lists may leave any out.
struct TEventRow {
  std::string ID{};
  int32_t Start = 0;  // day offset from today
  // Minutes after midnight: 540 is 09:00 and 600 is 10:00. An all-day event has -1 in both.
  int32_t StartMin = 540, EndMin = 600;
  // Class "T" with status "M" stands for a completed task and with "A" for an open one. Rcr ties
  // the event to the rule row with the same id.
  std::string Class = "E", Status = "", Folder = "Work", Rcr = "";
  int32_t Length = 0;  // days
};
// Days, Hours and Minutes add up to one lead time before the start. A Time other than 0 is an
// absolute Unix moment instead, and LastAck is a Unix time too.
struct TReminderRow {
  std::string ID{}, Event{};
  int32_t Days = 0, Hours = 0, Minutes = 0;
  uint32_t Time = 0, LastAck = 0;
};

// A copy of the pending reminders, made under the list's lock.
std::vector<TReminderObject> Pending() {
  std::vector<TReminderObject> out;
  TLockedObjectCollection& list = ReminderList();
  // The entries are copied by value while the lock is held, so the expectations can read them
  // after Unlock and a later refresh does not change what a test already holds.
  list.Lock();
  for (int32_t i = 0; i < list.List().GetCount(); ++i)
    out.push_back(*static_cast<TReminderObject*>(list.List().GetObject(i)));
  list.Unlock();
  return out;
}

// Works on one reminder list shared by the whole process, so list and clock are put back around
// each test. The static helpers write rows straight to the tables; nothing becomes pending until
// Refresh or another entry point reads them.
class GWRemindersTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip in the base's SetUp leaves only that function, so it has to be asked for here before
    // the tables are touched.
    if (IsSkipped()) return;
    FreshTables({"GW_Reminders", "GW_Recurrences", "GW_Exceptions", "GW_Owners"});
    test::InstallZoneCatalog();
    // The address expected in an entry when the refresh names none.
    Exec("INSERT INTO GW_Owners (OWN_ID, OwnEmail) VALUES ('o1', 'ann@example.com')");
    FPrevClock = SetReminderClock(TestClock);
    // The tests compare exact entry counts, so the list must not carry over anything from an
    // earlier test.
    UpdateOrRemoveReminders(false, "", "", "", "");
  }
  void TearDown() override {
    UpdateOrRemoveReminders(false, "", "", "", "");
    SetReminderClock(FPrevClock);
  }
  // Start counts from today and Length from Start, so Start 0 with Length 1 ends tomorrow. The
  // values go into the SQL text as they are and must not contain a single quote.
  static void Event(const TEventRow& e) {
    const int32_t start = kToday + e.Start;
    Exec(
        "INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnStatus, EvnShareType, EvnTitle, "
        "EvnOWN_ID, EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EvnTimeFormat, EvnFlags, EVNRCR_ID) "
        "VALUES ('" +
        e.ID + "', 'g1', '" + e.Folder + "', '" + e.Class + "', '" + e.Status + "', 'U', 'Title " + e.ID + "', 'o1', " +
        std::to_string(start) + ", " + std::to_string(e.StartMin) + ", " + std::to_string(start + e.Length) + ", " +
        std::to_string(e.EndMin) + ", 'L', 0, '" + e.Rcr + "')");
  }
  static void Reminder(const TReminderRow& r) {
    Exec(
        "INSERT INTO GW_Reminders (RMN_ID, RmnEvn_ID, RmnDaysBefore, RmnHoursBefore, RmnMinutesBefore, RmnTime, "
        "RmnLastAck, RmnActionType, RmnActionValue) VALUES ('" +
        r.ID + "', '" + r.Event + "', " + std::to_string(r.Days) + ", " + std::to_string(r.Hours) + ", " +
        std::to_string(r.Minutes) + ", " + std::to_string(r.Time) + ", " + std::to_string(r.LastAck) +
        ", 'E', 'x@example.com')");
  }
  // A daily (or every Days-th day) series from Start with no end.
  static void DailyRule(const std::string& rcr, int32_t every) {
    Exec(
        "INSERT INTO GW_Recurrences (RCR_ID, RcrEndDate, RcrCount, RcrDayRepetition, RcrDayOfWeekNumber, "
        "RcrWeekRepetition, RcrWeekOfMonthNumber, RcrMonthRepetition, RcrMonthOfYearNumber, RcrYearRepetition) "
        "VALUES ('" +
        rcr + "', 0, 0, " + std::to_string(every) + ", 0, 0, 0, 0, 0, 0)");
  }
  // Goes through the served entry table, as other modules would, rather than calling the reminder
  // code directly. The ASSERT leaves only this helper, not the test that called it.
  static void Refresh(const std::string& event, bool deleteOnly = false, const std::string& email = "") {
    ASSERT_NE(GWSessionEntries().RefreshEventReminders, nullptr);
    GWSessionEntries().RefreshEventReminders("g1", event, email, "o1", "", deleteOnly);
  }

  // As a member it is built before SetUp and destroyed after TearDown, so Berlin's zone holds for
  // the whole test. The Unix times above depend on it.
  test::TBerlinZoneScope FZone;
  TReminderClock FPrevClock = nullptr;
};

TEST_P(GWRemindersTest, MomentsDueLaterTodayBecomeEntries) {
  // Event "e" at 09:00 on day Start (from today), one reminder, the clock.
  const struct Case {
    const char* Name;
    // An empty list means an event today from 09:00 to 10:00 in the folder "Work".
    TEventRow Event;
    // Tomorrow at 10:00 less a day and an hour is today at 09:00, which gives an entry. An event
    // in two days at 09:00 with the same lead time is due tomorrow at 08:00 and gives none.
    TReminderRow Reminder;
    TDateTime Now;
    // An acknowledgement at the very moment (kAt0845) silences the reminder, while one 60 seconds
    // earlier does not. An all-day event starts at midnight, so an hour before tomorrow is 23:00
    // today.
    uint32_t Expected;  // its UnixStartTime; 0: no entry
  } cases[] = {
      {"15 minutes before, refreshed at 08:00", {}, {.Minutes = 15}, At(kToday, 8, 0), kAt0845},
      {"15 minutes before, refreshed at 08:50", {}, {.Minutes = 15}, At(kToday, 8, 50), 0},
      {"an hour before tomorrow's 10:00",
       {.Start = 1, .StartMin = 600},
       {.Days = 1, .Hours = 1},
       At(kToday, 7, 0),
       kAt0900},
      {"ten days ahead, ten days before", {.Start = 10, .StartMin = 600}, {.Days = 10}, At(kToday, 7, 0), kAt1000},
      {"fifteen days ahead is past the look-ahead", {.Start = 15}, {.Days = 15}, At(kToday, 7, 0), 0},
      {"due tomorrow", {.Start = 2}, {.Days = 1, .Hours = 1}, At(kToday, 7, 0), 0},
      {"absolute moment today", {.Start = 5}, {.Time = kAt1000}, At(kToday, 7, 0), kAt1000},
      {"absolute moment tomorrow", {}, {.Time = kTomorrow1000}, At(kToday, 7, 0), 0},
      {"acknowledged at its moment", {}, {.Minutes = 15, .LastAck = kAt0845}, At(kToday, 8, 0), 0},
      {"acknowledged before its moment", {}, {.Minutes = 15, .LastAck = kAt0845 - 60}, At(kToday, 8, 0), kAt0845},
      {"completed task", {.Class = "T", .Status = "M"}, {.Minutes = 15}, At(kToday, 8, 0), 0},
      {"open task", {.Class = "T", .Status = "A"}, {.Minutes = 15}, At(kToday, 8, 0), kAt0845},
      {"in the trash", {.Folder = "@@trash@@"}, {.Minutes = 15}, At(kToday, 8, 0), 0},
      {"all-day tomorrow, an hour before its day",
       {.Start = 1, .StartMin = -1, .EndMin = -1},
       {.Hours = 1},
       At(kToday, 8, 0),
       kAt2300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The tables are emptied for each case but the pending list is not. A case that expects no
    // entry after one that had one therefore also shows that Refresh drops the stale entry.
    Exec("DELETE FROM GW_Events");
    Exec("DELETE FROM GW_Reminders");
    TEventRow e = c.Event;
    e.ID = "e";
    Event(e);
    TReminderRow r = c.Reminder;
    r.ID = "r";
    r.Event = "e";
    Reminder(r);
    gClock = c.Now;
    Refresh("e");
    const std::vector<TReminderObject> pending = Pending();
    if (c.Expected == 0) {
      EXPECT_TRUE(pending.empty());
      continue;
    }
    ASSERT_EQ(pending.size(), 1u);
    const TReminderObject& o = pending[0];
    EXPECT_EQ(o.UnixStartTime, c.Expected);
    // The stored absolute moment is passed on unchanged and stays 0 for a lead time; UnixStartTime
    // holds the moment worked out in either case.
    EXPECT_EQ(o.Time, c.Reminder.Time);
    EXPECT_EQ(o.EVN_ID, "e");
    EXPECT_EQ(o.RMN_ID, "r");
    EXPECT_EQ(o.GRP_ID, "g1");
    EXPECT_EQ(o.Email, "ann@example.com") << "the owner's address when the group names none";
    EXPECT_EQ(o.ActionValue, "x@example.com");
    // This is the day of the event, not of the reminder: ten days ahead stays ten days ahead
    // although the entry is due today.
    EXPECT_EQ(o.EvnStartDate, kToday + e.Start);
    // The cases start on full hours, so the minutes can be passed as 0. The -1 of an all-day event
    // counts as midnight.
    EXPECT_DOUBLE_EQ(o.EventTime, At(kToday + e.Start, e.StartMin < 0 ? 0 : e.StartMin / 60, 0));
  }
}

TEST_P(GWRemindersTest, LeadTimeAndFieldsOfAnEntry) {
  Event({.ID = "e", .StartMin = 540, .EndMin = 600, .Length = 1});
  Reminder({.ID = "r", .Event = "e", .Days = 0, .Hours = 0, .Minutes = 15});
  gClock = At(kToday, 8, 0);
  Refresh("e", false, "team@example.com");
  const std::vector<TReminderObject> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  // The lead time is kept as a fraction of a day, 15 of 1440 minutes.
  EXPECT_DOUBLE_EQ(pending[0].ReminderTime, 15.0 / 1440.0);
  EXPECT_EQ(pending[0].Email, "team@example.com");
  EXPECT_EQ(pending[0].Title, "Title e");
  EXPECT_EQ(pending[0].EvnFolder, "Work");
  EXPECT_EQ(pending[0].FdrID, "Work");
  EXPECT_EQ(pending[0].EvnStartTime, 540);
  EXPECT_EQ(pending[0].EvnEndTime, 600);
  // Start day plus the Length of 1.
  EXPECT_EQ(pending[0].EvnEndDate, kToday + 1);
  EXPECT_FALSE(pending[0].Already);
}

TEST_P(GWRemindersTest, ASeriesGivesTodaysOccurrenceOnly) {
  // Daily from five days ago, 09:00: of the occurrences in the next two
  // weeks only today's is due today. An absolute reminder of the series
  // comes with every occurrence and from its own statement, but once.
  Event({.ID = "s", .Start = -5, .Rcr = "rs"});
  DailyRule("rs", 1);
  Reminder({.ID = "r1", .Event = "s", .Minutes = 15});
  Reminder({.ID = "r2", .Event = "s", .Time = kAt1000});
  gClock = At(kToday, 8, 0);
  Refresh("s");
  std::vector<TReminderObject> pending = Pending();
  ASSERT_EQ(pending.size(), 2u);
  for (const TReminderObject& o : pending) {
    EXPECT_EQ(o.RCR_ID, "rs");
    // The entry carries the day of the occurrence, not the first day of the series five days ago.
    EXPECT_EQ(o.EvnStartDate, kToday);
  }
  // The order of the two entries is left open, so r1 is looked up by its id. Its moment is today's
  // 09:00 less 15 minutes.
  EXPECT_EQ(pending[0].RMN_ID == "r1" ? pending[0].UnixStartTime : pending[1].UnixStartTime, kAt0845);

  // A second refresh replaces the entries; deleting the event removes them.
  Refresh("s");
  // A refresh that merely added entries would leave four here.
  EXPECT_EQ(Pending().size(), 2u);
  Refresh("s", true);
  EXPECT_TRUE(Pending().empty());
}

TEST_P(GWRemindersTest, RemovalByEventAndByFolder) {
  Event({.ID = "a"});
  Event({.ID = "b", .StartMin = 600});
  Event({.ID = "c", .StartMin = 660, .Folder = "Home"});
  // The moments are 08:45, 09:45 and 10:45, all still ahead of the 08:00 clock, so each event
  // gives one entry.
  for (const char* id : {"a", "b", "c"}) Reminder({.ID = std::string("r") + id, .Event = id, .Minutes = 15});
  gClock = At(kToday, 8, 0);
  for (const char* id : {"a", "b", "c"}) Refresh(id);
  // Three entries after three refreshes: refreshing one event leaves those of the others alone.
  ASSERT_EQ(Pending().size(), 3u);
  Refresh("a", true);
  ASSERT_EQ(Pending().size(), 2u);
  // A folder's items deleted together: its entries go, the others stay.
  GWSessionEntries().RefreshEventReminders("g1", "", "", "o1", "Work", true);
  std::vector<TReminderObject> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  // Event b went with the folder "Work", while c is in "Home".
  EXPECT_EQ(pending[0].EVN_ID, "c");
  // No filter at all removes nothing (it would match every group's entries).
  GWSessionEntries().RefreshEventReminders("", "", "", "", "", true);
  EXPECT_EQ(Pending().size(), 1u);
}

TEST_P(GWRemindersTest, TheGroupsSwitchAndAddressAtCommit) {
  Event({.ID = "e"});
  Reminder({.ID = "r", .Event = "e", .Minutes = 15});
  gClock = At(kToday, 8, 0);
  TGWSessionRef s = Make();
  // The group sessions are addressed by position below: "on" is 0 and "off" is 1. Both stand for
  // the same group g1, so a different outcome can come only from the fields set here.
  TGroupSession& on = AddGroup(*s.Get(), "on", "g1");
  on.ReminderEmail = "desk@example.com";
  on.GroupOwner = "o1";
  TGroupSession& off = AddGroup(*s.Get(), "off", "g1");
  off.GroupRemindersDisabled = true;
  off.GroupOwner = "o1";

  // No transaction is open, so a refresh would run at once; the empty list means it was refused
  // and not just postponed.
  QueueReminderRefresh(*s.Get(), 1, "e", "", false);
  EXPECT_TRUE(Pending().empty()) << "reminders switched off for the group";
  // In a transaction the refresh waits for the commit.
  ASSERT_TRUE(BeginSessionTransaction(*s.Get()));
  QueueReminderRefresh(*s.Get(), 0, "e", "", false);
  EXPECT_TRUE(Pending().empty());
  ASSERT_TRUE(CommitSessionTransaction(*s.Get(), false));
  const std::vector<TReminderObject> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  // The address set on the group session is used, not the one stored for owner o1.
  EXPECT_EQ(pending[0].Email, "desk@example.com");
  EXPECT_EQ(pending[0].OWN_ID, "o1");
}

TEST_P(GWRemindersTest, AWholeGroupWithoutASession) {
  Event({.ID = "a"});
  Event({.ID = "b", .Start = 1});
  // Starts at 07:00, so its reminder was due at 06:45, before the 08:00 clock.
  Event({.ID = "c", .StartMin = 420});
  Reminder({.ID = "ra", .Event = "a", .Minutes = 15});
  Reminder({.ID = "rb", .Event = "b", .Minutes = 15});
  Reminder({.ID = "rc", .Event = "c", .Minutes = 15});
  gClock = At(kToday, 8, 0);
  TLockedObjectCollection list;
  // Tomorrow's day as the interval, no time bound: only b's moment.
  const std::string tomorrow = std::to_string(kToday + 1);
  // The null pointer stands where a session would be passed, and the 0 after the empty text
  // switches the clock bound off. The interval names the same day twice and covers that one day; b
  // is due on it at 08:45.
  ProcessGroupReminders(list, nullptr, "g1", tomorrow + "-" + tomorrow, "", 0, "", "o1");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(static_cast<TReminderObject*>(list.GetObject(0))->EVN_ID, "b");
  // The list owns its entries. It is emptied between the calls so that each count belongs to one
  // call.
  list.ClearAndFree();
  // Today without a clock bound: a's and c's, the one already past too.
  ProcessGroupReminders(list, nullptr, "g1", "", "", 0, "", "o1");
  EXPECT_EQ(list.Count(), 2);
  list.ClearAndFree();
  // With the clock: c's moment (06:45) has passed.
  ProcessGroupReminders(list, nullptr, "g1", "", "", gClock, "", "o1");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(static_cast<TReminderObject*>(list.GetObject(0))->EVN_ID, "a");
  list.ClearAndFree();
  // None of the three calls touched the shared list.
  EXPECT_TRUE(Pending().empty()) << "a list of the caller's own";
}

TEST_P(GWRemindersTest, AnEventWrittenAndDeletedThroughTheAPI) {
  FreshTables({"GW_EventContacts", "GW_ItemAttributes", "GW_ItemAttributeData", "GW_TagItems", "GW_Folders"});
  gClock = At(kToday, 8, 0);
  TGWSessionRef s = Make();
  s->OwnerID = "o1";
  s->Email = "ann@example.com";
  TGroupSession& group = AddGroup(*s.Get(), "w", "g1");
  group.Rights.Write = group.Rights.Modify = group.Rights.Delete = true;
  group.GroupOwner = "o1";
  const std::string gs = group.GroupSessionID;
  const std::string day = std::to_string(kToday);
  // The event goes through the writing API instead of the Event helper, so its id comes back from
  // the call and is used for everything that follows.
  const std::string id = AddEventInfo(gs,
                                      "EvnTitle=Standup&EvnClass=E&EvnTimeFormat=Z&EvnStartDate=" + day +
                                          "&EvnStartTime=540&EvnEndDate=" + day + "&EvnEndTime=570",
                                      "", "", "", "");
  ASSERT_FALSE(id.empty()) << s->LastError;
  ASSERT_FALSE(AddEventReminder(gs, id, "RmnMinutesBefore=15&RmnActionType=E", "").empty());
  // The event's own zone goes with its entry.
  const std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Asia/Tokyo\r\nEND:VTIMEZONE\r\n";
  ASSERT_FALSE(AddItemAttribute(gs, id, zone, "AtrType=tz").empty()) << s->LastError;
  // The after-save call of the writers.
  ASSERT_EQ(AddEventInfo(gs, "", id, "", "", ""), id);
  std::vector<TReminderObject> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].EVN_ID, id);
  // 09:00 less 15 minutes in Berlin's zone: the Tokyo zone text is handed on in TZ but does not
  // shift the moment.
  EXPECT_EQ(pending[0].UnixStartTime, kAt0845);
  EXPECT_EQ(pending[0].EvnTimeFormat, "Z");
  EXPECT_EQ(pending[0].TZ, zone);
  ASSERT_TRUE(DeleteEvent(gs, id, false, ";NORECOVERY"));
  // The test calls no refresh after the deletion; DeleteEvent itself has to remove the entry.
  EXPECT_TRUE(Pending().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWRemindersTest, ::testing::Values(kSQLite, kPostgreSQL), test::kSessionDBKindName);

}  // namespace reminders_test
}  // namespace gs
