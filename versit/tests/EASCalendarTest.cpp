// Calendar items between the vCalendar objects and the mobile-sync XML
// forms, both ways: item kinds, times and all-day items, rules and their
// exceptions, attendees, reminders, the task marker, tasks, meeting
// requests; libical reads the calendars made from sync items, xmllint every
// document written, and a device's XML is taken within the limits.
// Machine time Europe/Berlin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/DateTimeCore.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"
#include "testsupport/ZoneFixture.h"
#include "versit/tests/XMLPath.h"
#include "versit/tests/XmllintCheck.h"
#include "versit/EASCalendar.h"
#include "versit/tests/VersitTestZones.h"

#ifdef GS_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace gs {
namespace {

using EASCalendar = test::ZoneTest;

// A local date and time (the machine zone is set by the fixture).
TDateTime Local(int y, int mo, int d, int h = 0, int mi = 0) {
  // Both start at 0 and the checks do not stop the helper: ASSERT macros need a void function, so
  // a date that cannot be encoded marks the test failed and the sum goes on with 0 for that part.
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
  EXPECT_TRUE(TryEncodeTime(h, mi, 0, 0, time));
  return date + time;
}

// Wraps child elements in the sync root. It declares the Cal and AirSyncBase prefixes; the Tasks:
// and Journal: children some tests pass stand without a declaration, so the reader has to go by
// the prefix as written.
std::string EAS(const std::string& children) {
  return "<ApplicationData xmlns:Cal=\"urn:Cal\" xmlns:AirSyncBase=\"urn:AirSyncBase\">" + children +
         "</ApplicationData>";
}

// Reads xml into a fresh object and hands its calendar back.
std::unique_ptr<TvCalendar> Read(const std::string& xml, bool eas, int32_t options = 0, bool isPrivate = false) {
  // With a null calendar the conversion hands back versit text, which is parsed again here. What a
  // test sees through this helper has therefore made two steps and is only as fine as versit text,
  // whole seconds for times. Tests that need the record itself read into Stored() instead.
  auto calendar = std::make_unique<TvCalendar>();
  const std::string text = EASToVCalendar(xml, eas, options, nullptr, isPrivate);
  calendar->SetVersit(text);
  return calendar;
}

// A stored calendar holding one event.
std::unique_ptr<TvCalendar> Stored() {
  // The object gets a raw pointer to its calendar while the calendar owns the object. Returning
  // the unique_ptr moves ownership but not the calendar, so that back pointer stays valid.
  auto calendar = std::make_unique<TvCalendar>();
  calendar->AddObject(std::make_unique<TvCalendarObject>(calendar.get()));
  return calendar;
}

// The text of the element path (names with prefixes, "/" between) below
// the root; "<absent>" when there is none.
std::string Element(const std::string& xml, const std::string& path) {
  // The path starts below the root element, so the root's own name is not part of it. A missing
  // element gives "<absent>" and an empty one its empty value, which lets tests tell the two
  // apart.
  TXMLObject doc;
  EXPECT_TRUE(doc.ParseXML(xml)) << xml;
  const TXMLObject* node = test::XMLNodeAt(FirstXMLElement(doc), path);
  return node ? node->Value(xetXML) : "<absent>";
}

// Midnight of a day is a whole number, so tests may compare it exactly. Negated, as in -Day(2024,
// 5, 28), it is the date-only form that marks all-day values.
TDateTime Day(int y, int m, int d) { return Local(y, m, d); }

// ---- reading --------------------------------------------------------------------------

TEST_F(EASCalendar, ItemKindFromTheFirstOwnNamespace) {
  struct TCase {
    std::string XML;
    bool EAS;
    TVersitCalendarType Kind;
  };
  // AirSyncBase elements are shared by the item kinds and do not decide, so the element after the
  // body does. The first one that decides wins: Tasks:Subject before Cal:Start gives a task, and a
  // plain Subject before Tasks:Subject gives an event. An xmlns attribute counts like a prefix. In
  // the other form the root's name decides, and an unknown root such as note gives an event.
  const TCase cases[] = {
      {EAS("<AirSyncBase:Body><AirSyncBase:Data>x</AirSyncBase:Data></AirSyncBase:Body><Cal:Subject>s</Cal:Subject>"),
       true, vctEvent},
      {EAS("<AirSyncBase:Body/><Tasks:Subject>s</Tasks:Subject><Cal:Start>20240101T100000Z</Cal:Start>"), true, vctToDo},
      {EAS("<AirSyncBase:Body/><Subject xmlns=\"Tasks:\">s</Subject>"), true, vctToDo},
      {EAS("<Journal:Subject>s</Journal:Subject>"), true, vctJournal},
      {EAS("<Subject>s</Subject><Tasks:Subject>t</Tasks:Subject>"), true, vctEvent},
      {"<task><Subject>s</Subject></task>", false, vctToDo},
      {"<journal><Subject>s</Subject></journal>", false, vctJournal},
      {"<note><Subject>s</Subject></note>", false, vctEvent},
  };
  for (const TCase& c : cases) {
    const auto calendar = Read(c.XML, c.EAS);
    // Must be fatal: Object0() is dereferenced in the next step and needs an object to be there.
    ASSERT_EQ(calendar->Objects.size(), 1u) << c.XML;
    EXPECT_EQ(calendar->Object0()->Type_, c.Kind) << c.XML;
  }
}

TEST_F(EASCalendar, NothingToReadOrNoObject) {
  // A calendar is handed in but holds no object to fill. The reader gives an empty text and does
  // not add an object of its own.
  TvCalendar empty;
  EXPECT_EQ(EASToVCalendar(EAS("<Cal:Subject>s</Cal:Subject>"), true, 0, &empty), "");
  EXPECT_TRUE(empty.Objects.empty());
  // Input without a root element: nothing, blanks, a comment alone, an XML declaration alone. Each
  // gives an empty text.
  for (const char* xml : {"", "  ", "<!-- c -->", "<?xml version=\"1.0\"?>"}) EXPECT_EQ(EASToVCalendar(xml, true, 0), "");
}

TEST_F(EASCalendar, MissingEndGivesTheNextHalfHourOrKeepsStoredTimes) {
  // The start has no matching end, so the pair counts as not given; the start that is there is not
  // used either.
  const std::string xml = EAS("<Cal:Start>20240110T090000Z</Cal:Start><Cal:Subject>s</Cal:Subject>");
  // The reader takes the current time somewhere between the two clock readings, so the expected
  // start is bounded by both rather than compared with one value.
  const TDateTime before = NowLocal();
  const auto fresh = Read(xml, true);
  const TDateTime after = NowLocal();
  const TvCalendarObject& o = *fresh->Object0();
  // A day has 48 half hours, so a time on a half hour times 48 is a whole number: 14:30 is 29/48
  // of a day.
  const double halfHours = o.DTStart * 48;
  EXPECT_NEAR(halfHours, std::round(halfHours), 1e-6);  // on a half hour
  EXPECT_GT(o.DTStart, before - 1e-6);
  // The next half hour lies at most 1/48 day after the moment of reading: read at 14:10, the item
  // starts at 14:30 and ends at 15:00.
  EXPECT_LE(o.DTStart, after + 1.0 / 48 + 1e-6);
  EXPECT_NEAR(o.DTEnd - o.DTStart, 1.0 / 48, 1e-6);

  // The same item read into an object that has times: 09:00 UTC would be 10:00 in Berlin in
  // January, but the stored 08:00 to 09:00 in May must stay.
  auto stored = Stored();
  stored->Object0()->DTStart = At(2024, 5, 1, 8);
  stored->Object0()->DTEnd = At(2024, 5, 1, 9);
  EASToVCalendar(xml, true, 0, stored.get());
  EXPECT_NEAR(stored->Object0()->DTStart, At(2024, 5, 1, 8), 1e-6);
  EXPECT_NEAR(stored->Object0()->DTEnd, At(2024, 5, 1, 9), 1e-6);
}

TEST_F(EASCalendar, AllDayItems) {
  // Times given: rounded to the nearest day, date-only.
  const auto timed = Read(EAS("<Cal:AllDayEvent>1</Cal:AllDayEvent><Cal:Start>20240527T220000Z</Cal:Start>"
                              "<Cal:End>20240528T220000Z</Cal:End>"),
                          true);
  // 22:00 UTC on 27 May is midnight of 28 May in Berlin summer time. The negative sign marks a
  // date without time, and the end is exclusive, so this item covers the 28th alone.
  EXPECT_EQ(timed->Object0()->DTStart, -Day(2024, 5, 28));
  EXPECT_EQ(timed->Object0()->DTEnd, -Day(2024, 5, 29));
  // SIF dates naming one day: the end becomes the day after.
  const auto dates = Read("<appointment><AllDayEvent>1</AllDayEvent><Start>2024-05-28</Start><End>2024-05-28</End>"
                          "</appointment>",
                          false);
  EXPECT_EQ(dates->Object0()->DTStart, -Day(2024, 5, 28));
  EXPECT_EQ(dates->Object0()->DTEnd, -Day(2024, 5, 29));
}

// Values a device may send outside the useful range, and where the reader puts them in the
// recurrence record.
TEST_F(EASCalendar, RecurrencePatterns) {
  struct TCase {
    const char* Pattern;
    TRecurrenceType Type;
    int32_t Interval, Occurrences;
  };
  // An interval of 0 is raised to 1 and one of 5000 cut to 999. Type 4 yields no rule although its
  // count of 7 is still read. The weekday mask has one bit a day from Sunday = 1, so 10 is Monday
  // (2) plus Wednesday (8) and 32 is Friday; instance 5 means the last one in the month.
  const TCase cases[] = {
      {"<RecurrenceType>0</RecurrenceType><Interval>0</Interval>", rtDaily, 1, 0},
      {"<RecurrenceType>1</RecurrenceType><Interval>5000</Interval><DayOfWeekMask>10</DayOfWeekMask>", rtWeekly, 999,
       0},
      {"<RecurrenceType>4</RecurrenceType><Occurrences>7</Occurrences>", rtNone, 0, 7},
      {"<RecurrenceType>3</RecurrenceType><Interval>2</Interval><Instance>5</Instance><DayOfWeekMask>32</DayOfWeekMask>"
       "<Occurrences>3</Occurrences>",
       rtMonthDaily, 2, 3},
  };
  for (const TCase& c : cases) {
    // Read into a stored object so that the record itself is checked, not what a pass through
    // versit text would leave of it.
    auto stored = Stored();
    EASToVCalendar(EAS("<Cal:Start>20240110T090000Z</Cal:Start><Cal:End>20240110T100000Z</Cal:End>"
                       "<Cal:Recurrence>" + std::string(c.Pattern) + "</Cal:Recurrence>"),
                   true, 0, stored.get());
    const TvRecurrence& r = stored->Object0()->Recurrence;
    EXPECT_EQ(r.Type_, c.Type) << c.Pattern;
    EXPECT_EQ(r.Occurences, c.Occurrences) << c.Pattern;
    // Each kind of rule keeps its interval in a field of its own. The rtNone row falls through to
    // MonthRepeat, which says nothing there, hence the condition around the comparison.
    const int32_t interval = c.Type == rtDaily ? r.DayRepeat : c.Type == rtWeekly ? r.WeekRepeat : r.MonthRepeat;
    if (c.Type != rtNone) {
      EXPECT_EQ(interval, c.Interval) << c.Pattern;
    }
  }
}

TEST_F(EASCalendar, ExceptionsDeletedAndChanged) {
  auto stored = Stored();
  // The reference stays good across the read because the calendar holds its objects by pointer and
  // the reader fills this first object in place while it replaces the others.
  TvCalendarObject& series = *stored->Object0();
  series.UID = "series-uid";
  auto old = std::make_unique<TvCalendarObject>(stored.get());
  // 10:00 in Berlin is 09:00 UTC in January, so this is the occurrence that the item's second
  // exception names by 20240117T090000Z.
  old->RecurrenceID = At(2024, 1, 17, 10);
  old->Summary = "old occurrence";
  stored->AddObject(std::move(old));
  auto gone = std::make_unique<TvCalendarObject>(stored.get());
  // No exception of the item names 31 January, so this stored occurrence has to disappear.
  gone->RecurrenceID = At(2024, 1, 31, 10);
  stored->AddObject(std::move(gone));

  // Mask 8 is Wednesday, and 10, 17, 24 and 31 January 2024 are Wednesdays. The deleted exception
  // becomes a date in the series' own list; the changed one becomes a second object carrying a
  // RECURRENCE-ID.
  const std::string text = EASToVCalendar(
      EAS("<Cal:Start>20240110T090000Z</Cal:Start><Cal:End>20240110T100000Z</Cal:End><Cal:Subject>weekly</Cal:Subject>"
          "<Cal:Recurrence><Cal:RecurrenceType>1</Cal:RecurrenceType><Cal:DayOfWeekMask>8</Cal:DayOfWeekMask>"
          "</Cal:Recurrence><Cal:Exceptions>"
          "<Cal:Exception><Cal:IsDeleted>1</Cal:IsDeleted><Cal:ExceptionStartTime>20240124T090000Z"
          "</Cal:ExceptionStartTime></Cal:Exception>"
          "<Cal:Exception><Cal:IsDeleted>0</Cal:IsDeleted><Cal:ExceptionStartTime>20240117T090000Z"
          "</Cal:ExceptionStartTime><Cal:Subject>moved</Cal:Subject><Cal:Start>20240117T130000Z</Cal:Start>"
          "<Cal:End>20240117T140000Z</Cal:End></Cal:Exception>"
          "</Cal:Exceptions>"),
      true, 0, stored.get());
  ASSERT_EQ(series.Exceptions.size(), 1u);
  EXPECT_NEAR(series.Exceptions[0].Date, At(2024, 1, 24, 10), 1e-6);
  // The stored occurrence replaced by one built afresh, the one the item no
  // longer names gone.
  ASSERT_EQ(stored->Objects.size(), 2u) << text;
  const TvCalendarObject& moved = *stored->Objects[1];
  EXPECT_EQ(moved.Summary, "moved");
  // The exception element has no UID; a changed occurrence takes that of its series, since the two
  // belong together by UID and RECURRENCE-ID.
  EXPECT_EQ(moved.UID, "series-uid");
  EXPECT_NEAR(moved.RecurrenceID, At(2024, 1, 17, 10), 1e-6);
  // 13:00 UTC is 14:00 in Berlin, while the RecurrenceID above keeps naming the original 10:00
  // slot.
  EXPECT_NEAR(moved.DTStart, At(2024, 1, 17, 14), 1e-6);
  EXPECT_EQ(moved.ParentObject, stored.get());
  EXPECT_NE(text.find("RECURRENCE-ID"), std::string::npos) << text;
}

TEST_F(EASCalendar, AttendeesKeepTheirPreviousRoleAndStatus) {
  auto stored = Stored();
  // Both stored people have a role and a status that differ from what a new attendee gets, so a
  // value that is kept can be told from a default.
  stored->Object0()->Attendees = {TvAttendee{"ann@example.org", "Ann", vsACCEPTED, "OPT-PARTICIPANT", false},
                                  TvAttendee{"bob@example.org", "Bob", vsDECLINED, "NON-PARTICIPANT", false}};
  // Ann comes with her address alone, Bob with a type, and a third, new person with status 3.
  // Stored entries are found by e-mail address, and what the item leaves out is taken from them.
  EASToVCalendar(EAS("<Cal:Attendees><Cal:Attendee><Cal:Email>ann@example.org</Cal:Email></Cal:Attendee>"
                     "<Cal:Attendee><Cal:Email>bob@example.org</Cal:Email><Cal:AttendeeType>1</Cal:AttendeeType>"
                     "</Cal:Attendee><Cal:Attendee><Cal:Email>cy@example.org</Cal:Email><Cal:Status>3</Cal:Status>"
                     "</Cal:Attendee></Cal:Attendees>"),
                 true, 0, stored.get());
  const TvAttendees& a = stored->Object0()->Attendees;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Role, "OPT-PARTICIPANT");
  EXPECT_EQ(a[0].Status, vsACCEPTED);
  EXPECT_EQ(a[1].Role, "REQ-PARTICIPANT");  // given
  EXPECT_EQ(a[1].Status, vsDECLINED);       // kept
  // A new address has nothing to inherit: without a type the role is the required one, and status
  // 3 means accepted.
  EXPECT_EQ(a[2].Role, "REQ-PARTICIPANT");
  EXPECT_EQ(a[2].Status, vsACCEPTED);

  // Without the element the previous ones stay, unless the item is whole.
  EASToVCalendar(EAS("<Cal:Subject>s</Cal:Subject>"), true, 0, stored.get());
  EXPECT_EQ(stored->Object0()->Attendees.size(), 3u);
  // With easFullItem a missing element means the value is empty, not unchanged, so the list is
  // cleared.
  EASToVCalendar(EAS("<Cal:Subject>s</Cal:Subject>"), true, easFullItem, stored.get());
  EXPECT_TRUE(stored->Object0()->Attendees.empty());
}

TEST_F(EASCalendar, RemindersOnlyForPrivateFolders) {
  // A lead time of 15 minutes. As a trigger it is a negative span in days, -15/1440, counted back
  // from the start.
  const std::string xml = EAS("<Cal:Start>20240110T090000Z</Cal:Start><Cal:End>20240110T100000Z</Cal:End>"
                              "<Cal:Reminder>15</Cal:Reminder>");
  auto stored = Stored();
  stored->Object0()->Alarms = {TvAlarm{aaAudio, -1.0 / 24, 0, "stored", "bell.wav"}};
  // The last argument says that the folder is not private: the reminder is ignored and the stored
  // alarm keeps its hour, -1/24.
  EASToVCalendar(xml, true, 0, stored.get(), false);
  ASSERT_EQ(stored->Object0()->Alarms.size(), 1u);
  EXPECT_EQ(stored->Object0()->Alarms[0].Title, "stored");
  EXPECT_NEAR(stored->Object0()->Alarms[0].Trigger, -1.0 / 24, 1e-9);

  // Kept alarms get the new lead time; a fresh item gets one alarm.
  EASToVCalendar(xml, true, 0, stored.get(), true);
  ASSERT_EQ(stored->Object0()->Alarms.size(), 1u);
  EXPECT_EQ(stored->Object0()->Alarms[0].Title, "stored");
  EXPECT_NEAR(stored->Object0()->Alarms[0].Trigger, -15.0 / 1440, 1e-9);
  // Without stored alarms the reader makes one itself, of the display kind. It has also passed
  // through versit text here, so the alarm is known to be written.
  const auto fresh = Read(xml, true, 0, true);
  ASSERT_EQ(fresh->Object0()->Alarms.size(), 1u);
  EXPECT_EQ(fresh->Object0()->Alarms[0].Action, aaDisplay);
  EXPECT_NEAR(fresh->Object0()->Alarms[0].Trigger, -15.0 / 1440, 1e-9);
}

TEST_F(EASCalendar, TaskMarkerLocationRead) {
  struct TCase {
    const char* Location;
    int32_t Percent;
    TVersitStatus Status;
    int32_t Priority;
    const char* Place;
  };
  // The location holds a percentage, an optional status letter right after the sign, a priority
  // word or its initial, and then the place. "50% M Room" is 50 percent, in process, priority 5,
  // place Room. D means cancelled and W no status; without a letter, 0 gives needs-action and 100
  // completed. A text without a percentage counts as cancelled and leaves no place.
  const TCase cases[] = {
      {"100% H Room", 100, vsCOMPLETED, 1, "Room"},
      {"30%D", 30, vsCANCELLED, 0, ""},
      {"30%W", 30, vsNone, 0, ""},
      {"Dentist", 0, vsCANCELLED, 0, ""},
      {"50% M Room", 50, vsINPROCESS, 5, "Room"},
      {"30%D High Room", 30, vsCANCELLED, 1, "Room"},
      {"0% Low", 0, vsNEEDSACTION, 9, ""},
  };
  for (const TCase& c : cases) {
    // Taken before the read because a completed row gets the moment of reading as its completion
    // time.
    const TDateTime before = NowLocal();
    const auto calendar = Read(EAS("<Cal:TK-Task>1</Cal:TK-Task><Cal:Location>" + std::string(c.Location) +
                                   "</Cal:Location><Cal:AllDayEvent>1</Cal:AllDayEvent>"
                                   "<Cal:Start>20300301T000000Z</Cal:Start><Cal:End>20300305T000000Z</Cal:End>"),
                               true, easTaskMarker);
    const TvCalendarObject& o = *calendar->Object0();
    EXPECT_EQ(o.Type_, vctToDo) << c.Location;
    EXPECT_EQ(o.PercentComplete, c.Percent) << c.Location;
    EXPECT_EQ(o.Status, c.Status) << c.Location;
    EXPECT_EQ(o.Priority, c.Priority) << c.Location;
    EXPECT_EQ(o.Location, c.Place) << c.Location;
    EXPECT_TRUE(calendar->TimeZones.empty());
    if (c.Status == vsCOMPLETED) {
      // One second of slack: the value came back through versit text, which drops the milliseconds
      // and may so lie just before the clock reading.
      EXPECT_GE(o.Completed, before - 1.0 / 86400) << c.Location;
    }
    // Start and due as date-only days (the end is exclusive).
    EXPECT_EQ(o.DTStart, -Day(2030, 3, 1)) << c.Location;
    // The item ends at 5 March exclusive, so the last day of the task, and its due date, is 4
    // March.
    EXPECT_EQ(o.Due, -Day(2030, 3, 4)) << c.Location;
  }
}

TEST_F(EASCalendar, MarkerTaskCompletedBeforeKeepsItsDates) {
  auto stored = Stored();
  TvCalendarObject& o = *stored->Object0();
  o.Type_ = vctToDo;
  // The task already has a completion time when the item says 100% again. That makes the item no
  // news: neither the dates from 2030 nor a new completion time may replace what is stored.
  o.Completed = At(2024, 2, 1, 12);
  o.DTStart = -Day(2024, 1, 20);
  o.Due = -Day(2024, 1, 25);
  EASToVCalendar(EAS("<Cal:TK-Task>1</Cal:TK-Task><Cal:Location>100% H</Cal:Location>"
                     "<Cal:Start>20300301T000000Z</Cal:Start><Cal:End>20300305T000000Z</Cal:End>"),
                 true, easTaskMarker, stored.get());
  EXPECT_EQ(o.Status, vsCOMPLETED);
  EXPECT_EQ(o.DTStart, -Day(2024, 1, 20));
  EXPECT_EQ(o.Due, -Day(2024, 1, 25));
  EXPECT_NEAR(o.Completed, At(2024, 2, 1, 12), 1e-9);
}

TEST_F(EASCalendar, TaskStatusAndCompletion) {
  struct TCase {
    const char* Children;
    bool Stored;
    TVersitStatus Status;
  };
  // A fresh item with Complete 0 needs action, but one stored as completed is being reopened and
  // goes to in-process, as the last row shows. Status 3 gives no status at all.
  const TCase cases[] = {
      {"<Tasks:Status>3</Tasks:Status>", false, vsNone},
      {"<Tasks:Status>1</Tasks:Status>", false, vsINPROCESS},
      {"<Tasks:Status>4</Tasks:Status>", false, vsCANCELLED},
      {"<Tasks:Complete>0</Tasks:Complete>", false, vsNEEDSACTION},
      {"<Tasks:Complete>1</Tasks:Complete>", false, vsCOMPLETED},
      {"<Tasks:Complete>0</Tasks:Complete>", true, vsINPROCESS},
  };
  for (const TCase& c : cases) {
    // Each row starts from a stored completed event; rows that do not want it replace it by a
    // fresh read. The stored event must turn into a task, as the kind check below shows.
    auto calendar = Stored();
    calendar->Object0()->Status = vsCOMPLETED;
    const std::string xml = EAS(std::string("<Tasks:Subject>t</Tasks:Subject>") + c.Children);
    if (c.Stored) {
      EASToVCalendar(xml, true, 0, calendar.get());
    } else {
      calendar = Read(xml, true);
    }
    EXPECT_EQ(calendar->Object0()->Type_, vctToDo) << c.Children;
    EXPECT_EQ(calendar->Object0()->Status, c.Status) << c.Children;
  }
  const auto done = Read(EAS("<Tasks:Complete>1</Tasks:Complete><Tasks:UTCDueDate>2024-03-01T11:00:00.000Z"
                             "</Tasks:UTCDueDate><Tasks:DateCompleted>2024-02-28T09:30:00.000Z</Tasks:DateCompleted>"),
                         true);
  // The item states no percentage; being complete sets it to 100.
  EXPECT_EQ(done->Object0()->PercentComplete, 100);
  // The UTC due time is converted: 11:00 UTC is 12:00 in Berlin on 1 March. The completion time
  // below is treated differently and keeps its digits.
  EXPECT_NEAR(done->Object0()->Due, At(2024, 3, 1, 12), 1e-6);
  // As written: the clock time the text states.
  EXPECT_NEAR(done->Object0()->Completed, At(2024, 2, 28, 9, 30), 1e-6);
}

TEST_F(EASCalendar, BoundedInput) {
  // Exceptions and attendees stop at MaxEntries; a changed occurrence's own
  // exceptions are not read; XML past MaxValueLength is not read at all.
  auto stored = Stored();
  // The limit is kept in the calendar that is filled, so a test can lower it for one read. Nine
  // entries of each sort follow.
  stored->Limits.MaxEntries = 3;
  std::string exceptions, attendees;
  // Days 11 to 19 January, odd entries deleted and even ones changed, so that both kinds count
  // towards the one limit. Each entry also carries a nested deletion at 10:00 UTC, which must not
  // be taken.
  for (int i = 1; i <= 9; ++i) {
    const std::string day = "2024011" + std::to_string(i);
    exceptions += "<Cal:Exception><Cal:IsDeleted>" + std::string(i % 2 ? "1" : "0") +
                  "</Cal:IsDeleted><Cal:ExceptionStartTime>" + day + "T090000Z</Cal:ExceptionStartTime>"
                  "<Cal:Exceptions><Cal:Exception><Cal:IsDeleted>1</Cal:IsDeleted><Cal:ExceptionStartTime>" +
                  day + "T100000Z</Cal:ExceptionStartTime></Cal:Exception></Cal:Exceptions></Cal:Exception>";
    attendees += "<Cal:Attendee><Cal:Email>a" + std::to_string(i) + "@example.org</Cal:Email></Cal:Attendee>";
  }
  const std::string xml = EAS("<Cal:Start>20240110T090000Z</Cal:Start><Cal:End>20240110T100000Z</Cal:End>"
                              "<Cal:Recurrence><Cal:RecurrenceType>0</Cal:RecurrenceType></Cal:Recurrence>"
                              "<Cal:Exceptions>" + exceptions + "</Cal:Exceptions><Cal:Attendees>" + attendees +
                              "</Cal:Attendees>");
  EASToVCalendar(xml, true, 0, stored.get());
  // Deleted occurrences are dates in the series and changed ones are objects, so the two are added
  // and 1 is taken off for the series itself. The first three entries give two deletions and one
  // change: 2 + 2 - 1 = 3.
  EXPECT_EQ(stored->Object0()->Exceptions.size() + stored->Objects.size() - 1, 3u);
  EXPECT_EQ(stored->Object0()->Attendees.size(), 3u);
  // Starts at 1, since object 0 is the series, which rightly has exceptions.
  for (size_t i = 1; i < stored->Objects.size(); ++i) EXPECT_TRUE(stored->Objects[i]->Exceptions.empty());

  // The document is far longer than 100 characters, so it is refused before anything is read from
  // it, and the stored object has to stay as it was.
  stored->Limits.MaxValueLength = 100;
  stored->Object0()->Summary = "kept";
  EXPECT_EQ(EASToVCalendar(xml, true, 0, stored.get()), "");
  EXPECT_EQ(stored->Object0()->Summary, "kept");
}

TEST_F(EASCalendar, CalObjectIsFilledAndHandedBack) {
  TvCalendar owner;
  // The object belongs to a calendar other than the one the conversion works with, which is null
  // here.
  TvCalendarObject& object = owner.AddObject(std::make_unique<TvCalendarObject>(&owner));
  const std::string text =
      EASToVCalendar(EAS("<Cal:Subject>lent</Cal:Subject><Cal:Start>20240110T090000Z</Cal:Start>"
                         "<Cal:End>20240110T100000Z</Cal:End>"),
                     true, 0, nullptr, false, &object, nullptr, "owner@example.org");
  EXPECT_EQ(object.Summary, "lent");
  // The conversion may only borrow the object. Its parent pointer must name the owner again
  // afterwards, or it would point to a calendar that no longer exists.
  EXPECT_EQ(object.ParentObject, &owner);
  EXPECT_NE(text.find("SUMMARY:lent"), std::string::npos) << text;
}

// ---- writing --------------------------------------------------------------------------

std::unique_ptr<TvCalendar> Appointment() {
  // The base of the writing tests: 10:00 to 11:00 in Berlin summer time, thus 08:00 to 09:00 UTC,
  // with no recurrence, people or zone. Tests add what they need.
  auto calendar = Stored();
  TvCalendarObject& o = *calendar->Object0();
  o.UID = "uid-1";
  o.Summary = "Meeting";
  o.DTStart = Local(2024, 7, 10, 10);  // a Wednesday
  o.DTEnd = Local(2024, 7, 10, 11);
  return calendar;
}

TEST_F(EASCalendar, UIDCutWithoutFullItem) {
  auto calendar = Appointment();
  // 70 characters, over the limit of 64 that applies when neither a full item nor a structured
  // body is asked for.
  calendar->Object0()->UID = std::string(70, 'u');
  EXPECT_EQ(Element(VCalendarToEASXML(*calendar, true, 0), "Cal:UID"), std::string(64, 'u'));
  EXPECT_EQ(Element(VCalendarToEASXML(*calendar, true, easFullItem), "Cal:UID"), std::string(70, 'u'));
  EXPECT_EQ(Element(VCalendarToEASXML(*calendar, true, easStructuredBody), "Cal:UID"), std::string(70, 'u'));
}

TEST_F(EASCalendar, RecurrenceDefaultsFromTheStart) {
  auto calendar = Appointment();
  TvRecurrence& r = calendar->Object0()->Recurrence;
  // The rule has no weekday. The writer takes it from the start, a Wednesday, which is 8 in the
  // mask.
  r.Type_ = rtWeekly;
  r.WeekRepeat = 1;
  std::string xml = VCalendarToEASXML(*calendar, true, 0);
  EXPECT_EQ(Element(xml, "Cal:Recurrence/RecurrenceType"), "1");
  EXPECT_EQ(Element(xml, "Cal:Recurrence/DayOfWeekMask"), "8");
  // The writer completes the record it is given and not just the XML, so a calendar can differ
  // after it was written.
  EXPECT_EQ(r.Day, 8);

  // The first write filled in Day, so the record is reset before the next rule; otherwise the
  // weekday would not come from the new start. The reference still names the object's own record.
  r = TvRecurrence();
  r.Type_ = rtMonthDaily;
  r.MonthRepeat = 1;
  // The 29th is the fifth Monday, after the 1st, 8th, 15th and 22nd. It is written as instance 5,
  // the last one, with mask 2 for Monday.
  calendar->Object0()->DTStart = At(2024, 7, 29, 10);  // a Monday
  xml = VCalendarToEASXML(*calendar, true, 0);
  EXPECT_EQ(Element(xml, "Cal:Recurrence/RecurrenceType"), "3");
  EXPECT_EQ(Element(xml, "Cal:Recurrence/Instance"), "5");
  EXPECT_EQ(Element(xml, "Cal:Recurrence/DayOfWeekMask"), "2");
}

TEST_F(EASCalendar, SIFAllDayWithOneDate) {
  auto calendar = Appointment();
  TvCalendarObject& o = *calendar->Object0();
  o.DTStart = -Day(2024, 5, 28);
  o.DTEnd = -Day(2024, 5, 29);
  o.TimeFormat = tfFloating;
  const std::string xml = VCalendarToEASXML(*calendar, false, 0);
  EXPECT_EQ(Element(xml, "Start"), "20240528");
  // SIF names the last day itself, so the exclusive end of 29 May goes out as the 28th and gets
  // its extra day back when read.
  EXPECT_EQ(Element(xml, "End"), "20240528");
  EXPECT_EQ(Element(xml, "AllDayEvent"), "1");
  // And read back, the same exclusive end.
  const auto back = Read(xml, false);
  EXPECT_EQ(back->Object0()->DTStart, -Day(2024, 5, 28));
  EXPECT_EQ(back->Object0()->DTEnd, -Day(2024, 5, 29));
}

// SIF has no zone element: a meeting in a zone goes out in UTC and reads
// back at its instant (New York 09:00 is 15:00 on this Berlin machine),
// with its UID. Floating and date-only times stay as they are.
TEST_F(EASCalendar, SIFKeepsZonedInstantsAndTheUID) {
  TvCalendar calendar;
  ASSERT_TRUE(calendar.SetVersit(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nDTSTART:19701101T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\n"
      "TZOFFSETTO:-0400\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
      "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:meeting-1@example.org\r\nSUMMARY:Standup\r\n"
      "DTSTART;TZID=America/New_York:20240710T090000\r\nDTEND;TZID=America/New_York:20240710T093000\r\n"
      "RRULE:FREQ=DAILY;COUNT=5\r\nEXDATE;TZID=America/New_York:20240712T090000\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n"));
  // Makes sure the text was read as zoned; the UTC times expected below depend on it.
  ASSERT_EQ(calendar.Object0()->TimeFormat, tfTZ);
  const std::string xml = VCalendarToEASXML(calendar, false, 0);
  // New York is four hours behind UTC in July, so 09:00 there is 13:00 UTC. The pattern start and
  // the excluded date have to move by the same span, or the exclusion would miss its occurrence.
  EXPECT_EQ(Element(xml, "Start"), "20240710T130000Z") << xml;
  EXPECT_EQ(Element(xml, "End"), "20240710T133000Z");
  EXPECT_EQ(Element(xml, "PatternStartDate"), "20240710T130000Z");
  EXPECT_EQ(Element(xml, "Exceptions/ExcludeDate"), "20240712T130000Z");
  EXPECT_EQ(Element(xml, "UID"), "meeting-1@example.org");
  const auto back = Read(xml, false);
  const TvCalendarObject& o = *back->Object0();
  EXPECT_EQ(o.UID, "meeting-1@example.org");
  EXPECT_NEAR(o.DTStart, Local(2024, 7, 10, 15), 1e-9);
  EXPECT_NEAR(o.DTEnd, Local(2024, 7, 10, 15, 30), 1e-9);
  ASSERT_EQ(o.Exceptions.size(), 1u);
  EXPECT_NEAR(o.Exceptions[0].Date, Local(2024, 7, 12, 15), 1e-9);
  // The zone's name does not survive the trip, only the instant: the times were read with a "Z".
  EXPECT_EQ(o.TimeFormat, tfUTC);

  // A floating meeting stays floating; a UID-less item gets no element,
  // and an item read into a stored object without one keeps the stored UID.
  auto floating = Appointment();
  // Without a zone the wall time goes out as it is, 10:00 with no "Z", and must not be turned into
  // 08:00 UTC.
  floating->Object0()->TimeFormat = tfFloating;
  floating->Object0()->UID.clear();
  const std::string plain = VCalendarToEASXML(*floating, false, 0);
  EXPECT_EQ(Element(plain, "Start"), "20240710T100000");
  EXPECT_EQ(Element(plain, "UID"), "<absent>");
  auto stored = Appointment();
  EASToVCalendar(plain, false, 0, stored.get());
  EXPECT_EQ(stored->Object0()->UID, "uid-1");
  EXPECT_NEAR(stored->Object0()->DTStart, Local(2024, 7, 10, 10), 1e-9);
}

// A device shows the nearest form of a rule the record cannot hold; when it
// sends that form back unchanged, the stored rule keeps its own text.
TEST_F(EASCalendar, RuleTextSurvivesADeviceRoundTrip) {
  TvCalendar calendar;
  ASSERT_TRUE(calendar.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:r\r\n"
                                 "DTSTART:20240101T090000Z\r\nDTEND:20240101T100000Z\r\n"
                                 "RRULE:FREQ=MONTHLY;BYMONTHDAY=1,15\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"));
  // The record holds one day of the month, so of days 1 and 15 the device is shown the 1st.
  const std::string xml = VCalendarToEASXML(calendar, true, 0);
  EXPECT_EQ(Element(xml, "Cal:Recurrence/DayOfMonth"), "1");
  // Read back into the same calendar: the reader needs the stored rule to see that the device's
  // pattern is just the shown form of it.
  std::string text = EASToVCalendar(xml, true, 0, &calendar);
  EXPECT_NE(text.find("RRULE:FREQ=MONTHLY;BYMONTHDAY=1,15\r\n"), std::string::npos) << text;
  // A device that changes the pattern has its own written.
  std::string changed = xml;
  // 14 is the length of the searched text, "<DayOfMonth>1<". Were it missing, replace would throw
  // and the test fail there.
  changed.replace(changed.find("<DayOfMonth>1<"), 14, "<DayOfMonth>20<");
  text = EASToVCalendar(changed, true, 0, &calendar);
  // Now the device's rule counts as a whole: the 15th is gone as well, and the interval is written
  // out.
  EXPECT_NE(text.find("RRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=20\r\n"), std::string::npos) << text;
}

TEST_F(EASCalendar, MeetingRequests) {
  auto calendar = Appointment();
  std::string xml = VCalendarToEASXML(*calendar, true, easMeetingRequest);
  // This form is a fragment with MeetingRequest as its root instead of ApplicationData, so the
  // paths below start inside that element.
  EXPECT_EQ(xml.find("<Email:MeetingRequest>"), 0u) << xml;
  // A single meeting leaves the instance type out; a series has 1 and one occurrence 2, as the
  // steps below show.
  EXPECT_EQ(Element(xml, "InstanceType"), "<absent>");
  EXPECT_EQ(Element(xml, "ResponseRequested"), "<absent>");
  EXPECT_EQ(Element(xml, "Email:Subject"), "<absent>");
  EXPECT_EQ(Element(xml, "Email:Start"), "2024-07-10T08:00:00.000Z");
  const std::string id = Base64DecodeStr(Element(xml, "Email:GlobalObjId"));
  // 40 bytes of header, then 13 around the UID ("vCal-Uid", four bytes and a closing zero) and the
  // 5 of "uid-1".
  ASSERT_EQ(id.size(), 40u + 13 + 5);
  EXPECT_EQ(id.substr(0, 4), std::string("\x04\0\0\0", 4));
  // The length of what follows the header, low byte first: 0x12 is 18. The explicit sizes here and
  // below are needed because the texts contain zero bytes, at which a plain literal would end.
  EXPECT_EQ(id.substr(36, 4), std::string("\x12\0\0\0", 4));  // 5 + 13
  EXPECT_EQ(id.substr(40), std::string("vCal-Uid\x01\0\0\0uid-1\0", 18));

  calendar->Object0()->Recurrence.Type_ = rtDaily;
  calendar->Object0()->Recurrence.DayRepeat = 1;
  xml = VCalendarToEASXML(*calendar, true, easMeetingRequest);
  EXPECT_EQ(Element(xml, "InstanceType"), "1");
  EXPECT_EQ(Element(xml, "ResponseRequested"), "1");
  EXPECT_EQ(Element(xml, "Email:Recurrences/Email:Recurrence/RecurrenceType"), "0");
  // The rule is still set, so this also shows that a RecurrenceID outweighs it: the item is
  // written as an occurrence.
  calendar->Object0()->RecurrenceID = At(2024, 7, 11, 10);
  xml = VCalendarToEASXML(*calendar, true, easMeetingRequest);
  EXPECT_EQ(Element(xml, "InstanceType"), "2");
  EXPECT_EQ(Element(xml, "RecurrenceId"), "2024-07-11T08:00:00.000Z");
}

TEST_F(EASCalendar, MeetingStatusByOrganizer) {
  auto calendar = Appointment();
  TvCalendarObject& o = *calendar->Object0();
  // Without an organizer and attendees the item is a plain appointment, status 0.
  EXPECT_EQ(Element(VCalendarToEASXML(*calendar, true, 0), "Cal:MeetingStatus"), "0");
  o.Organizer = "Boss <boss@example.org>";
  o.Attendees.push_back(TvAttendee{"me@example.org", "", vsNEEDSACTION, "", false});
  TReminderCallbackData data;
  // The same meeting is written for two owners. Its status tells whether the owner is the
  // organizer (1) or was invited (3).
  data.OwnerEmail = "boss@example.org";
  std::string xml = VCalendarToEASXML(*calendar, true, 0, nullptr, &data);
  EXPECT_EQ(Element(xml, "Cal:MeetingStatus"), "1");
  EXPECT_EQ(Element(xml, "Cal:OrganizerEmail"), "boss@example.org");
  // The display name is cut from the organizer in the object too, not just in the XML.
  EXPECT_EQ(o.Organizer, "boss@example.org");
  // The attendee has no name, so the address stands in for it.
  EXPECT_EQ(Element(xml, "Cal:Attendees/Attendee/Name"), "me@example.org");
  data.OwnerEmail = "me@example.org";
  EXPECT_EQ(Element(VCalendarToEASXML(*calendar, true, 0, nullptr, &data), "Cal:MeetingStatus"), "3");
  o.Status = vsCANCELLED;
  // Cancelling adds 4 to the status: 3 for the invited owner becomes 7.
  EXPECT_EQ(Element(VCalendarToEASXML(*calendar, true, 0, nullptr, &data), "Cal:MeetingStatus"), "7");
}

TEST_F(EASCalendar, SIFAlarmAtAPointInTime) {
  auto calendar = Appointment();
  // The trigger is a point in time, half an hour before the start, not a lead time in the form of
  // a negative span.
  calendar->Object0()->Alarms = {TvAlarm{aaAudio, At(2024, 7, 10, 9, 30), 0, "", ""}};
  const std::string xml = VCalendarToEASXML(*calendar, false, 0);
  EXPECT_EQ(Element(xml, "ReminderSet"), "1");
  EXPECT_EQ(Element(xml, "ReminderOptions"), "8");
  // No lead time is worked out from the point in time: 0 minutes are written, not 30, and the
  // writer sets the stored trigger to 0 as well.
  EXPECT_EQ(Element(xml, "ReminderMinutesBeforeStart"), "0");
  EXPECT_EQ(calendar->Object0()->Alarms[0].Trigger, 0);
}

TEST_F(EASCalendar, ReminderOnlyForPrivateFolders) {
  auto calendar = Appointment();
  calendar->Object0()->Alarms = {TvAlarm{aaDisplay, -15.0 / 1440, 0, "", ""}};
  // Without further settings the callback data describe a folder that is not private, so the
  // reminder is held back. Either the easSharedReminders option or IsPrivate lets it through.
  TReminderCallbackData data;
  EXPECT_EQ(Element(VCalendarToEASXML(*calendar, true, 0, nullptr, &data), "Cal:Reminder"), "<absent>");
  EXPECT_EQ(Element(VCalendarToEASXML(*calendar, true, easSharedReminders), "Cal:Reminder"), "15");
  data.IsPrivate = true;
  EXPECT_EQ(Element(VCalendarToEASXML(*calendar, true, 0, nullptr, &data), "Cal:Reminder"), "15");
}

TEST_F(EASCalendar, TaskMarkerLocationWrittenAndReadBack) {
  struct TCase {
    int32_t Percent;
    TVersitStatus Status;
    int32_t Priority;
    const char* Text;
    int32_t PercentBack;
    TVersitStatus StatusBack;
  };
  // The writer puts the percentage first, then D for cancelled or W for no status, then the
  // priority word. A task that needs action goes out as 0% whatever its percentage, so the second
  // row's 30 comes back as 0.
  const TCase cases[] = {
      {30, vsCANCELLED, 2, "30%D High Room", 30, vsCANCELLED},
      {30, vsNEEDSACTION, 2, "0% High Room", 0, vsNEEDSACTION},
      {45, vsINPROCESS, 5, "45% Medium Room", 45, vsINPROCESS},
      {10, vsNone, 8, "10%W Low Room", 10, vsNone},
  };
  for (const TCase& c : cases) {
    auto calendar = Stored();
    TvCalendarObject& o = *calendar->Object0();
    o.Type_ = vctToDo;
    o.PercentComplete = c.Percent;
    o.Status = c.Status;
    o.Priority = c.Priority;
    o.Location = "Room";
    o.DTStart = -Day(2030, 3, 1);
    o.Due = -Day(2030, 3, 4);
    const std::string xml = VCalendarToEASXML(*calendar, true, easTaskMarker);
    EXPECT_EQ(Element(xml, "Cal:Location"), c.Text);
    EXPECT_EQ(Element(xml, "Cal:AllDayEvent"), "1");
    // The meeting status carries the cancellation as well: 5 against 0.
    EXPECT_EQ(Element(xml, "Cal:MeetingStatus"), c.Status == vsCANCELLED ? "5" : "0");
    // The written children go into a new root so that the marker element, which the reading tests
    // above also supply, comes first.
    const auto back = Read(EAS("<Cal:TK-Task>1</Cal:TK-Task>" + xml.substr(xml.find('>') + 1)), true, easTaskMarker);
    const TvCalendarObject& b = *back->Object0();
    EXPECT_EQ(b.Type_, vctToDo) << xml;
    EXPECT_EQ(b.PercentComplete, c.PercentBack) << xml;
    EXPECT_EQ(b.Status, c.StatusBack) << xml;
    // The three words stand for ranges, so a priority comes back as the one its word means. In
    // whole numbers, 2 gives 1 + 0 * 4 = 1, 5 gives 1 + 1 * 4 = 5 and 8 gives 1 + 2 * 4 = 9.
    EXPECT_EQ(b.Priority, 1 + (c.Priority - 1) / 3 * 4) << xml;
    EXPECT_EQ(b.Location, "Room");
    EXPECT_EQ(b.DTStart, -Day(2030, 3, 1)) << xml;
    EXPECT_EQ(b.Due, -Day(2030, 3, 4)) << xml;
  }
}

TEST_F(EASCalendar, TasksBothWays) {
  auto calendar = Stored();
  TvCalendarObject& o = *calendar->Object0();
  o.Type_ = vctToDo;
  o.Summary = "Report";
  // The due date is left unset on purpose; the writer fills it in.
  o.DTStart = At(2024, 3, 1, 9);
  o.Priority = 1;
  o.Status = vsCOMPLETED;
  o.PercentComplete = 100;
  o.Completed = At(2024, 3, 2, 18);
  const std::string xml = VCalendarToEASXML(*calendar, true, easFullItem);
  EXPECT_NEAR(o.Due, o.DTStart, 1e-9);  // set from the start
  // Importance runs the other way from priority: 1, the most urgent, is written as 2 and comes
  // back as 1.
  EXPECT_EQ(Element(xml, "Tasks:Importance"), "2");
  EXPECT_EQ(Element(xml, "Status"), "2");
  EXPECT_EQ(Element(xml, "Tasks:UTCStartDate"), "2024-03-01T08:00:00.000Z");
  // The local clock time with a "Z" behind it, next to the true UTC value above: 09:00 in Berlin
  // is 08:00 UTC on 1 March.
  EXPECT_EQ(Element(xml, "Tasks:StartDate"), "2024-03-01T09:00:00.000Z");
  EXPECT_EQ(Element(xml, "Tasks:Complete"), "1");
  const auto back = Read(xml, true, easFullItem);
  const TvCalendarObject& b = *back->Object0();
  EXPECT_EQ(b.Type_, vctToDo);
  EXPECT_EQ(b.Summary, "Report");
  EXPECT_NEAR(b.DTStart, o.DTStart, 1e-6);
  EXPECT_NEAR(b.Due, o.Due, 1e-6);
  // The completion time is written and read by its clock digits in the same way, so it returns
  // unshifted.
  EXPECT_NEAR(b.Completed, o.Completed, 1e-6);
  EXPECT_EQ(b.Status, vsCOMPLETED);
  EXPECT_EQ(b.Priority, 1);
}

// An appointment with a rule, a deleted and a changed occurrence, written
// and read back in both forms.
TEST_F(EASCalendar, RecurringAppointmentRoundTrip) {
  for (const bool eas : {true, false}) {
    auto calendar = Appointment();
    TvCalendarObject& o = *calendar->Object0();
    // Ten Wednesdays from 10 July. The 17th is then deleted and the 24th moved to 15:00, so both
    // kinds of exception fall on real occurrences.
    o.Recurrence = VersitToRecurrence("FREQ=WEEKLY;BYDAY=WE;COUNT=10", vf8bit);
    o.Exceptions.push_back(TvException{At(2024, 7, 17, 10)});
    auto moved = std::make_unique<TvCalendarObject>(calendar.get());
    moved->RecurrenceID = At(2024, 7, 24, 10);
    moved->DTStart = At(2024, 7, 24, 15);
    moved->DTEnd = At(2024, 7, 24, 16);
    moved->Summary = "Later";
    calendar->AddObject(std::move(moved));
    const std::string xml = VCalendarToEASXML(*calendar, eas, 0);
    // Read into a stored event, without the detour over versit text, so a difference comes from
    // the XML alone. The tolerance of 1e-6 day is less than a tenth of a second.
    auto stored = Stored();
    EASToVCalendar(xml, eas, 0, stored.get());
    const TvCalendarObject& b = *stored->Object0();
    EXPECT_NEAR(b.DTStart, o.DTStart, 1e-6) << xml;
    EXPECT_NEAR(b.DTEnd, o.DTEnd, 1e-6) << xml;
    EXPECT_EQ(b.Recurrence.Type_, rtWeekly) << xml;
    EXPECT_EQ(b.Recurrence.Day, 8) << xml;
    EXPECT_EQ(b.Recurrence.Occurences, 10) << xml;
    ASSERT_EQ(b.Exceptions.size(), 1u) << xml;
    EXPECT_NEAR(b.Exceptions[0].Date, At(2024, 7, 17, 10), 1e-6) << xml;
    // The series and the moved occurrence; the deleted one is a date in the series' list and no
    // object.
    ASSERT_EQ(stored->Objects.size(), 2u) << xml;
    EXPECT_EQ(stored->Objects[1]->Summary, "Later") << xml;
    EXPECT_NEAR(stored->Objects[1]->DTStart, At(2024, 7, 24, 15), 1e-6) << xml;
    EXPECT_NEAR(stored->Objects[1]->RecurrenceID, At(2024, 7, 24, 10), 1e-6) << xml;
  }
}

TEST_F(EASCalendar, ZoneOfTheMachineAddedToAZonelessAppointment) {
  auto calendar = Appointment();
  const std::string xml = VCalendarToEASXML(*calendar, true, 0);
  // The writer adds the zone to the calendar itself, not just to the XML. The times still go out
  // in UTC: 10:00 in Berlin is 08:00.
  ASSERT_EQ(calendar->TimeZones.size(), 1u);
  EXPECT_EQ(Element(xml, "Cal:TimeZone"), TimeZoneToEASBlob(LocalTimeZone(), true));
  EXPECT_EQ(Element(xml, "Cal:Start"), "20240710T080000Z");
  // A changed occurrence's text gets none.
  auto single = Appointment();
  EXPECT_EQ(Element(VCalendarToEASXML(*single, true, easOccurrence), "Cal:TimeZone"), "<absent>");
  EXPECT_TRUE(single->TimeZones.empty());
}

// The unit keeps its reading of the machine's zone only while TZ names the
// same rules.
TEST_F(EASCalendar, MachineZoneFollowsTZ) {
  // This call makes the unit read the zone for Berlin, so the next one has an earlier reading it
  // must not reuse.
  const std::string berlin = TimeZoneToEASBlob(LocalTimeZone(), true);
  UseZone("America/New_York");
  const std::string newYork = TimeZoneToEASBlob(LocalTimeZone(), true);
  EXPECT_NE(newYork, berlin);
  // Going back matters as much: the New York rules must not stick once the zone is Berlin again.
  UseZone("Europe/Berlin");
  EXPECT_EQ(TimeZoneToEASBlob(LocalTimeZone(), true), berlin);
}

TEST_F(EASCalendar, XmllintAcceptsEveryDocument) {
  // The items are filled with what makes XML break: quotes, an ampersand, angle brackets, a line
  // break and binary bytes.
  auto calendar = Appointment();
  TvCalendarObject& o = *calendar->Object0();
  o.Summary = "It's \"quoted\" & <tagged>\r\nsecond line";
  o.Organizer = "boss@example.org";
  o.Attendees.push_back(TvAttendee{"a@example.org", "A & B", vsACCEPTED, "OPT-PARTICIPANT", false});
  o.Alarms.push_back(TvAlarm{aaDisplay, -10.0 / 1440, 0, "", ""});
  o.Recurrence = VersitToRecurrence("FREQ=MONTHLY;BYDAY=2WE;UNTIL=20241231", vf8bit);
  o.Exceptions.push_back(TvException{At(2024, 8, 14, 10)});
  // The size of 3 is needed because the data start with a zero byte, where a plain literal would
  // end.
  o.Attachments.push_back(TvAttachment{vtBinary, "a.bin", std::string("\0\x01\x02", 3), "", 0});
  auto occurrence = std::make_unique<TvCalendarObject>(calendar.get());
  occurrence->RecurrenceID = At(2024, 9, 11, 10);
  occurrence->Summary = "O'Neil";
  calendar->AddObject(std::move(occurrence));
  auto task = Stored();
  task->Object0()->Type_ = vctToDo;
  task->Object0()->Summary = "t";
  task->Object0()->Due = At(2024, 1, 2, 3);
  auto journal = Stored();
  journal->Object0()->Type_ = vctJournal;
  journal->Object0()->JournalType = "Phone call";
  TReminderCallbackData data;
  data.IsPrivate = true;
  // A fixed answer, noon of 4 November 2024 in days since 1899-12-30, so that the documents do not
  // depend on the clock.
  const TReminderCallback next = [](const TReminderCallbackData&) { return TDateTime(45600.5); };
  // The entries are built from top to bottom, and writing may change an object, so later documents
  // show the items as the earlier calls left them.
  const std::vector<std::string> documents = {
      VCalendarToEASXML(*calendar, true, 0, nullptr, &data),
      VCalendarToEASXML(*calendar, true, easFullItem | easStructuredBody | easHTMLBody, next, &data),
      VCalendarToEASXML(*calendar, true, easMeetingRequest),
      VCalendarToEASXML(*calendar, false, 0),
      VCalendarToEASXML(*task, true, 0),
      VCalendarToEASXML(*task, true, easTaskMarker),
      VCalendarToEASXML(*task, false, 0),
      VCalendarToEASXML(*journal, true, 0),
      VCalendarToEASXML(*journal, false, 0),
  };
  test::ExpectXmllintAccepts(documents);
}

#ifdef GS_HAVE_LIBICAL
// Start, end (UTC), rule and exception dates as libical reads them.
std::string LibicalView(const std::string& text) {
  icalcomponent* root = icalparser_parse_string(text.c_str());
  // A null result means that libical could not read the text at all; the returned words then show
  // up in the failed comparison.
  if (!root) return "not parsed";
  std::string out;
  auto utc = [](icaltimetype t) {
    // A date has no time to convert, so all-day values keep their day; other values go to UTC,
    // which makes cases from different zones comparable.
    if (!t.is_date) t = icaltime_convert_to_zone(t, icaltimezone_get_utc_timezone());
    // The "_r" functions return memory that the caller has to free. The text is copied first,
    // since the buffer is gone after the release.
    char* s = icaltime_as_ical_string_r(t);
    std::string r = s;
    icalmemory_free_buffer(s);
    return r;
  };
  // Looks at the first event alone, which is the series; objects for changed occurrences would not
  // show in the view.
  icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
  if (c) {
    out += "start " + utc(icalcomponent_get_dtstart(c)) + "\nend " + utc(icalcomponent_get_dtend(c)) + "\n";
    if (icalproperty* rrule = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype recur = icalproperty_get_rrule(rrule);
      char* rule = icalrecurrencetype_as_string_r(&recur);
      // Parts sorted: libical orders them its own way.
      std::vector<std::string> parts;
      SplitToArray(rule, ';', parts, true);
      std::sort(parts.begin(), parts.end());
      out += "rule " + JoinArray(parts, ";", true) + "\n";
      icalmemory_free_buffer(rule);
    }
    // Asks with the component so that a TZID on the property is resolved before the conversion to
    // UTC. The walk keeps its position inside c, so nothing in the loop may start another one on
    // it.
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_EXDATE_PROPERTY))
      out += "exdate " + utc(icalproperty_get_datetime_with_component(p, c)) + "\n";
  }
  // Frees the whole tree, c and its properties included, so it comes after the last use of them.
  icalcomponent_free(root);
  return out;
}
#endif

TEST_F(EASCalendar, LibicalReadsTheCalendarsOfSyncItems) {
#ifndef GS_HAVE_LIBICAL
  // Under CI a missing library is a failure, since a skipped test would hide that this check never
  // ran; elsewhere it is skipped.
  if (test::UnderCI()) FAIL() << "libical (libical-dev) is required under CI";
  GTEST_SKIP() << "libical (libical-dev) is not installed";
#else
  const std::string zone = TimeZoneToEASBlob(test::EasternUS("x"), true);
  struct TCase {
    std::string XML;
    bool EAS;
    const char* Want;
  };
  // In the first case every second Wednesday from 10 July makes 24 July a real occurrence to
  // exclude. In the second, 26 January is the last Friday, instance 5 becomes -1FR, and the end of
  // 31 December in Berlin is 22:59:59 UTC. In the third, SIF's last day, the 25th, gives the
  // exclusive end 26.
  const TCase cases[] = {
      // In a device's zone (New York), weekly with a deleted occurrence.
      {EAS("<Cal:TimeZone>" + zone + "</Cal:TimeZone><Cal:Start>20240710T140000Z</Cal:Start>"
           "<Cal:End>20240710T150000Z</Cal:End><Cal:Recurrence><Cal:RecurrenceType>1</Cal:RecurrenceType>"
           "<Cal:Interval>2</Cal:Interval><Cal:DayOfWeekMask>8</Cal:DayOfWeekMask><Cal:Occurrences>6"
           "</Cal:Occurrences></Cal:Recurrence><Cal:Exceptions><Cal:Exception><Cal:IsDeleted>1</Cal:IsDeleted>"
           "<Cal:ExceptionStartTime>20240724T140000Z</Cal:ExceptionStartTime></Cal:Exception></Cal:Exceptions>"),
       true,
       "start 20240710T140000Z\nend 20240710T150000Z\nrule BYDAY=WE;COUNT=6;FREQ=WEEKLY;INTERVAL=2\n"
       "exdate 20240724T140000Z\n"},
      // Without a zone, monthly on the last Friday until a day (the rule
      // ends at the close of that day).
      {EAS("<Cal:Start>20240126T080000Z</Cal:Start><Cal:End>20240126T090000Z</Cal:End><Cal:Recurrence>"
           "<Cal:RecurrenceType>3</Cal:RecurrenceType><Cal:Instance>5</Cal:Instance><Cal:DayOfWeekMask>32"
           "</Cal:DayOfWeekMask><Cal:Until>20241231T080000Z</Cal:Until></Cal:Recurrence>"),
       true, "start 20240126T080000Z\nend 20240126T090000Z\nrule BYDAY=-1FR;FREQ=MONTHLY;UNTIL=20241231T225959Z\n"},
      // SIF, all-day, yearly, with an excluded date.
      {"<appointment><AllDayEvent>1</AllDayEvent><Start>20241224</Start><End>20241225</End>"
       "<IsRecurring>1</IsRecurring><RecurrenceType>5</RecurrenceType><DayOfMonth>24</DayOfMonth>"
       "<MonthOfYear>12</MonthOfYear><Interval>1</Interval><NoEndDate>1</NoEndDate>"
       "<Exceptions><ExcludeDate>20251224</ExcludeDate></Exceptions></appointment>",
       false, "start 20241224\nend 20241226\nrule BYMONTH=12;BYMONTHDAY=24;FREQ=YEARLY\nexdate 20251224\n"},
  };
  for (const TCase& c : cases) {
    // No calendar is passed, so the text is made from the item alone and holds nothing stored
    // earlier.
    const std::string text = EASToVCalendar(c.XML, c.EAS, 0);
    EXPECT_EQ(LibicalView(text), c.Want) << text;
  }
#endif
}

}  // namespace
}  // namespace gs
