// An event's attendees, recurrence rule, reminders and attributes between
// the rows the groupware API answers and the versit calendar model, in both
// directions, through the recording API.
#include <gtest/gtest.h>

#include <cmath>

#include "Components/Lib/UtilsUnit.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "groupware/records/GWEventSubRecords.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "versit/VersitTimeZone.h"

namespace gs {
namespace {

constexpr const char* kSubSession = "gs1";
constexpr const char* kSubItem = "0123456789ab";

// The Julian day of a calendar date.
int32_t JD(int y, int m, int d) {
  TDateTime date = 0;
  // An expectation and not an assertion, because the fatal form returns without a value and cannot
  // be used in a function that returns one. On failure the date stays 0 and the test goes on.
  EXPECT_TRUE(TryEncodeDate(y, m, d, date));
  return DateToJulianDay(date);
}

// Puts the header and each row on its own CRLF line. Cells are taken as they are, so a row must
// already be URL-encoded where a value holds a separator, such as %40 or %3B.
std::string SubRecordRows(const std::string& header, std::initializer_list<std::string> rows) {
  std::string text = header + "\r\n";
  for (const std::string& row : rows) text += row + "\r\n";
  return text;
}

class GWEventSubRecordsTest : public ::testing::Test {
protected:
  // The calendar owns the object, and the fixture keeps only a reference to it. The member order
  // matters: calendar is declared before object and so exists when AddObject runs. A test that
  // parses new text into the calendar must not use this reference afterwards.
  GWEventSubRecordsTest() : object(calendar.AddObject(std::make_unique<TvCalendarObject>(&calendar))) {}
  test::TGroupwareAPIRecorder api;
  TvCalendar calendar;
  TvCalendarObject& object;
};

// Roles map from letters: S is a non-participant, G the chair, T optional, and an empty role a
// required participant. Addresses are lower-cased in both directions.
TEST_F(GWEventSubRecordsTest, AttendeeRolesAndAddressesBothWays) {
  api.Answer("GetEventContacts",
             SubRecordRows("CNT_ID&CntEmail&CntContactName&CntRole&CntStatus&CntRSVP&",
                  {"c1&Ann%40Example.COM&Ann&S&A&1&", "c2&bob%40example.com&Bob&&T&0&",
                   "c3&chair%40example.com&&G&&0&", "c4&opt%40example.com&&T&D&0&"}));
  TGWAttendees loaded;
  LoadEventAttendees(kSubSession, kSubItem, loaded);
  ASSERT_EQ(loaded.Attendees.size(), 4u);
  // The row ids are kept beside the attendees in the same order, so index i of one belongs to
  // index i of the other.
  EXPECT_EQ(loaded.IDs, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  EXPECT_EQ(loaded.Attendees[0].Value, "ann@example.com");
  EXPECT_EQ(loaded.Attendees[0].Role, "NON-PARTICIPANT");
  EXPECT_EQ(loaded.Attendees[0].Status, vsACCEPTED);
  EXPECT_TRUE(loaded.Attendees[0].RSVP);
  EXPECT_EQ(loaded.Attendees[1].Role, "REQ-PARTICIPANT");
  EXPECT_EQ(loaded.Attendees[1].Status, vsTENTATIVE);
  EXPECT_EQ(loaded.Attendees[2].Role, "CHAIR");
  EXPECT_EQ(loaded.Attendees[3].Role, "OPT-PARTICIPANT");

  // Back: an update deletes the old rows first; no role is required.
  object.Attendees = loaded.Attendees;
  // With the role cleared, the save has to supply the letter for a required participant itself; it
  // writes Q, although the row was loaded with an empty role.
  object.Attendees[1].Role.clear();
  // Mixed case is put back on purpose, to show that saving lower-cases the address as well and
  // does not rely on loading having done it.
  object.Attendees[0].Value = "Ann@Example.COM";
  SaveEventAttendees(kSubSession, kSubItem, "new1", object);
  const std::vector<std::string> calls = api.Calls();
  // One read from the load above, one delete and four adds, so calls[1] is the delete and the adds
  // start at calls[2].
  ASSERT_EQ(calls.size(), 6u);
  // The delete names the old item id and the adds name the new one. The two ids are separate
  // arguments and need not be equal.
  EXPECT_EQ(calls[1], std::string("DeleteEventContact(gs1|") + kSubItem + "|)");
  EXPECT_EQ(calls[2], "AddEventContact(gs1|new1|CntEmail=ann%40example.com&CntContactName=Ann&CntStatus=A&CntRSVP=1&"
                      "CntRole=S&)");
  EXPECT_NE(calls[3].find("&CntStatus=T&CntRSVP=0&CntRole=Q&)"), std::string::npos) << calls[3];
  // The chair's row had an empty status, which is written back as N.
  EXPECT_NE(calls[4].find("CntStatus=N&CntRSVP=0&CntRole=G&"), std::string::npos) << calls[4];

  // A new item has nothing to delete.
  api.Clear();
  // The empty old id is what marks a new item; the same object saved with kSubItem above did cause
  // a delete.
  SaveEventAttendees(kSubSession, "", "new2", object);
  EXPECT_TRUE(api.CallsOf("DeleteEventContact").empty());
  EXPECT_EQ(api.CallsOf("AddEventContact").size(), 4u);
}

// A relative reminder is a negative Trigger in days, an absolute one is a date and time. The rows
// keep them apart too: relative ones fill the before columns, absolute ones fill RmnTime with Unix
// seconds.
TEST_F(GWEventSubRecordsTest, RemindersRelativeAndAbsolute) {
  const int64_t at = 1900000000;  // 2030-03-17
  api.Answer("GetEventReminders",
             SubRecordRows("RMN_ID&RmnDaysBefore&RmnHoursBefore&RmnMinutesBefore&RmnTime&RmnTitle&RmnLastAck&RmnActionType&"
                  "RmnActionValue&",
                  {"r1&0&0&15&0&Soon&0&P&&", "r2&1&2&0&0&&0&E&me%40example.com&",
                   "r3&0&0&0&" + std::to_string(at) + "&At&" + std::to_string(at - 60) + "&A&bell.wav&"}));
  LoadEventReminders(kSubSession, kSubItem, object);
  ASSERT_EQ(object.Alarms.size(), 3u);
  // Trigger is a fraction of a day, here -15/1440, so it is compared with a tolerance after
  // scaling to minutes.
  EXPECT_NEAR(object.Alarms[0].Trigger * 1440, -15, 1e-9);
  EXPECT_EQ(object.Alarms[0].Action, aaDisplay);
  EXPECT_EQ(object.Alarms[0].Title, "Soon");
  // One day and two hours before add up to 26 hours, held in a single value.
  EXPECT_NEAR(object.Alarms[1].Trigger * 24, -26, 1e-9);
  EXPECT_EQ(object.Alarms[1].Action, aaEmail);
  EXPECT_EQ(object.Alarms[1].Value, "me@example.com");
  EXPECT_EQ(object.Alarms[2].Action, aaAudio);
  // Compared as whole seconds, so rounding in the day fraction cannot matter.
  EXPECT_EQ(DateTimeToUnixTime(object.Alarms[2].Trigger), at);
  EXPECT_EQ(DateTimeToUnixTime(object.Alarms[2].LastAck), at - 60);

  SaveEventReminders(kSubSession, "", "new1", object);
  const std::vector<std::string> added = api.CallsOf("AddEventReminder");
  ASSERT_EQ(added.size(), 3u);
  // The whole string is compared, so both the set of columns and their order are fixed by this
  // line.
  EXPECT_EQ(added[0], "gs1|new1|RmnActionType=P&RmnActionValue=&RmnTitle=Soon&RmnMinutesBefore=15&RmnDaysBefore=0&"
                      "RmnHoursBefore=0&RmnLastAck=0&RmnTime=0&");
  // The split into days and hours is not restored. The 26 hours go back as 1560 minutes with zeros
  // in the other two columns, which means the same moment.
  EXPECT_NE(added[1].find("RmnMinutesBefore=1560&RmnDaysBefore=0&RmnHoursBefore=0&"), std::string::npos);
  // An absolute reminder writes zeros in all the before columns and its moment in RmnTime.
  EXPECT_NE(added[2].find("RmnMinutesBefore=0&RmnDaysBefore=0&RmnHoursBefore=0&RmnLastAck=" +
                          std::to_string(at - 60) + "&RmnTime=" + std::to_string(at) + "&"),
            std::string::npos)
      << added[2];
  EXPECT_TRUE(api.CallsOf("DeleteEventReminder").empty());
}

// The rule type a recurrence row gives.
TEST_F(GWEventSubRecordsTest, RecurrenceTypeFromColumns) {
  struct TCase {
    const char* Columns;  // day rep, day of week, week rep, week of month, month rep, month, year rep
    TRecurrenceType Type;
  } const cases[] = {
      {"3&4&1&2&1&5&1", rtWeekly},         {"0&0&0&0&0&3&1", rtYearMonthly}, {"0&2&0&2&0&3&1", rtYearDaily},
      {"12&0&0&0&1&0&0", rtMonthPosition}, {"0&2&0&3&1&0&0", rtMonthDaily},  {"0&0&0&0&0&4&0", rtMonthPosition},
      {"2&0&0&0&0&0&0", rtDaily},          {"0&0&0&0&0&0&0", rtNone},
  };
  // A week repetition wins even when every other column is set, as in the first row. A month or
  // year repetition changes what the rest mean: 12 in the day column with a month repetition gives
  // rtMonthPosition, while 2 there with nothing else is plain rtDaily.
  for (const TCase& c : cases) {
    const std::string row = SubRecordRows("RCR_ID&RcrDayRepetition&RcrDayOfWeekNumber&RcrWeekRepetition&RcrWeekOfMonthNumber&"
                                 "RcrMonthRepetition&RcrMonthOfYearNumber&RcrYearRepetition&RcrEndDate&RcrCount&",
                                 {std::string("r1&") + c.Columns + "&2461041&7&"});
    // The same object is loaded in each round, so every load must replace the type left by the one
    // before; the last case has to go from rtDaily back to rtNone. No exporter is given, as these
    // rules have no exceptions.
    LoadEventRecurrence(kSubSession, row, "r1", "E", 600, object, nullptr);
    EXPECT_EQ(object.Recurrence.Type_, c.Type) << c.Columns;
    EXPECT_EQ(object.Recurrence.Occurences, 7);
    // The end is the date-only form of the day.
    EXPECT_LT(object.Recurrence.Until_, 0);
    // Date-only values are stored negated, so the sign is turned back before the day is compared.
    // Day 2461041 is 2025-12-31.
    EXPECT_EQ(DateToJulianDay(-object.Recurrence.Until_), 2461041);
  }
}

// Each exception row ends in one of two ways: a replacing event joins the calendar, or the day is
// excluded. The exclusion is also the fallback when the row's event cannot be exported.
TEST_F(GWEventSubRecordsTest, ExceptionsExportAsDatesOrReplacingEvents) {
  object.UID = "series-1";
  object.TimeFormat = tfFloating;
  api.Answer("GetEventExceptions", SubRecordRows("EXP_ID&ExpDate&ExpEvnID&", {"x1&2461050&&", "x2&2461057&gone&",
                                                                      "x3&2461064&moved&"}));
  std::vector<std::string> asked;
  // Notes what it was asked for and answers nothing except for "moved", so one lambda plays both
  // the missing and the present event.
  const auto exporter = [&](const std::string& id, const std::string& parent) -> std::string {
    asked.push_back(id + "/" + parent);
    if (id != "moved") return std::string();
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:other\r\nSUMMARY:Moved\r\n"
           "DTSTART:20260320T140000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  LoadEventRecurrence(kSubSession, SubRecordRows("RCR_ID&RcrDayRepetition&", {"r1&7&"}), "r1", "T", 600, object, exporter);
  // The row without an event id never reaches the exporter. The second part is the class given to
  // the load, handed on unchanged.
  EXPECT_EQ(asked, (std::vector<std::string>{"gone/T", "moved/T"}));
  EXPECT_EQ(object.Recurrence.Type_, rtDaily);
  // The row without an event and the one whose event is gone: plain dates at
  // the item's start time.
  ASSERT_EQ(object.Exceptions.size(), 2u);
  // 600 minutes is 600/1440 of a day, so the exclusion falls at 10:00, where the series has its
  // start. An exclusion at another time would not match an occurrence.
  EXPECT_DOUBLE_EQ(object.Exceptions[0].Date, JulianDayToDate(2461050) + 600 / 1440.0);
  EXPECT_DOUBLE_EQ(object.Exceptions[1].Date, JulianDayToDate(2461057) + 600 / 1440.0);
  ASSERT_EQ(calendar.Objects.size(), 2u);
  // The event was parsed from a calendar of its own and then taken over by this one. Its parent,
  // UID and time format are changed to those of the series; otherwise readers would see an
  // unrelated event named "other".
  const TvCalendarObject& moved = *calendar.Objects[1];
  EXPECT_EQ(moved.Summary, "Moved");
  EXPECT_EQ(moved.UID, "series-1");
  EXPECT_EQ(moved.ParentObject, &calendar);
  EXPECT_EQ(moved.TimeFormat, tfFloating);
  // The exception's date and the series' start time make the RecurrenceID. The event's own start,
  // 20 March, plays no part in it.
  EXPECT_DOUBLE_EQ(moved.RecurrenceID, JulianDayToDate(2461064) + 600 / 1440.0);

  // A task or all-day item: date-only exclusions.
  object.Exceptions.clear();
  api.Answer("GetEventExceptions", SubRecordRows("EXP_ID&ExpDate&ExpEvnID&", {"x1&2461050&&"}));
  // A start of -1 means there is no time of day, so the exclusion becomes a negated date without
  // the 600 minutes.
  LoadEventRecurrence(kSubSession, SubRecordRows("RCR_ID&RcrDayRepetition&", {"r1&7&"}), "r1", "T", -1, object, exporter);
  ASSERT_EQ(object.Exceptions.size(), 1u);
  EXPECT_DOUBLE_EQ(object.Exceptions[0].Date, -JulianDayToDate(2461050));
}

// Follows a parsed series through the save: the rule is added first, because its new id is needed
// by the import of the moved occurrence and by each exception row. The third event has another
// UID, so it is neither imported nor written as an exception.
TEST_F(GWEventSubRecordsTest, SeriesWithMovedOccurrenceIsWrittenAsRuleAndLinkedItem) {
  ASSERT_TRUE(calendar.SetVersit(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nUID:s1\r\nSUMMARY:Weekly\r\nDTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO\r\nEXDATE:20260112T090000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s1\r\nSUMMARY:Moved\r\nRECURRENCE-ID:20260119T090000Z\r\n"
      "DTSTART:20260120T090000Z\r\nDTEND:20260120T100000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:other\r\nRECURRENCE-ID:20260126T090000Z\r\nDTSTART:20260126T090000Z\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n"));
  // The three parsed events are all the calendar holds now; the object that the fixture added is
  // gone.
  ASSERT_EQ(calendar.Objects.size(), 3u);
  TvCalendarObject& main = *calendar.Objects[0];
  // The id given to the new rule. It must come back in the importer's parameters and in the
  // exception rows.
  api.Answer("AddEventRecurrence", "rc9");
  // The folder of the series' item, which the moved occurrence has to be filed in as well. Its
  // backslash stays encoded as %5C all the way into the parameters.
  api.Answer("GetEventInfo", SubRecordRows("EvnFolder&", {"Work%5CPlans&"}));
  std::vector<std::string> imported;
  // Stands in for the nested import. The text has to carry the RECURRENCE-ID, and the id returned
  // here is what the exception row links to.
  const auto importer = [&](const std::string& text, const std::string& params) {
    imported.push_back(params);
    EXPECT_NE(text.find("SUMMARY:Moved"), std::string::npos) << text;
    EXPECT_NE(text.find("RECURRENCE-ID"), std::string::npos) << text;
    return std::string("ev2");
  };
  SaveEventRecurrence(kSubSession, kSubItem, kSubItem, calendar, main, "EvnFlags=16&EvnTitle=x&", false, importer);
  const std::vector<std::string> rules = api.CallsOf("AddEventRecurrence");
  ASSERT_EQ(rules.size(), 1u);
  // BYDAY=MO becomes day 2, since the week counts from Sunday as 1. The rule names no interval,
  // which means every week, so the week repetition is 1.
  EXPECT_EQ(rules[0], std::string("gs1|") + kSubItem +
                          "|RcrDayRepetition=0&RcrDayOfWeekNumber=2&RcrWeekRepetition=1&RcrWeekOfMonthNumber=0&"
                          "RcrMonthRepetition=0&RcrMonthOfYearNumber=0&RcrYearRepetition=0&RcrCount=10&");
  // Of the caller's columns EvnFlags is passed on, but EvnTitle is not; the occurrence keeps its
  // own title "Moved".
  EXPECT_EQ(imported, (std::vector<std::string>{";;RCRID=rc9;;PARAMS=EvnFolder=Work%5CPlans&EvnFlags=16&"}));
  const std::vector<std::string> exceptions = api.CallsOf("AddEventException");
  ASSERT_EQ(exceptions.size(), 2u);
  EXPECT_EQ(exceptions[0], "gs1|rc9|ExpDate=" + std::to_string(JD(2026, 1, 12)) + "&");
  // The row is dated by the RECURRENCE-ID, the 19th, and not by the new start on the 20th. The
  // date names the occurrence that is replaced.
  EXPECT_EQ(exceptions[1],
            "gs1|rc9|ExpDate=" + std::to_string(JD(2026, 1, 19)) + "&ExpEvnID=ev2&");
  // The lent object is back in its calendar.
  EXPECT_EQ(calendar.Objects[1]->Summary, "Moved");
  EXPECT_EQ(calendar.Objects[1]->ParentObject, &calendar);

  // A folder session keeps no folder; without a rule an update drops the old one.
  api.Clear();
  // The rule id is rc9 again below, so clearing the recorder drops the recorded calls but keeps
  // the prepared answers.
  imported.clear();
  SaveEventRecurrence(kSubSession, kSubItem, kSubItem, calendar, main, "", true, importer);
  EXPECT_EQ(imported, (std::vector<std::string>{";;RCRID=rc9"}));
  api.Clear();
  // With an empty rule the save stops after the delete: no new rule, no exceptions and no import,
  // though the moved event is still in the calendar.
  main.Recurrence = TvRecurrence();
  SaveEventRecurrence(kSubSession, kSubItem, kSubItem, calendar, main, "", false, importer);
  EXPECT_EQ(api.Calls(), (std::vector<std::string>{std::string("DeleteEventRecurrence(gs1|") + kSubItem + ")"}));
}

// Attribute rows differ by AtrType: x is a property with its name in AtrParam, xattr is a
// parameter on another property, tz is a zone and note is a body. A type that is not known, such
// as "other", is passed over.
TEST_F(GWEventSubRecordsTest, AttributesOfCalendarsAndNotes) {
  TvTimeZone zone;
  zone.TZID = "Europe/Test";
  const std::string zoneText = TimeZoneToVersit(zone, vf8bit);
  api.Answer("GetItemAttributes",
             SubRecordRows("ATR_ID&AtrType&AtrParam&DataValue&",
                  {"a1&x&X-COLOR&blue&", "a2&xattr&&EMAIL%3Babc%3BX-LABEL%3Bmy%2520home&",
                   "a3&tz&&" + URLEncode(zoneText) + "&", "a4&note&&body%20text&", "a5&other&&zzz&"}));
  LoadItemAttributes(kSubSession, kSubItem, "E", object, &calendar, nullptr);
  ASSERT_EQ(object.X.size(), 1u);
  EXPECT_EQ(object.X[0].Name, "X-COLOR");
  EXPECT_EQ(object.X[0].Value, "blue");
  ASSERT_EQ(object.X_Attributes.size(), 1u);
  // The four parts come from one value split at semicolons. The last part is escaped a second time
  // inside it: my%2520home decodes to my%20home with the row and to "my home" after the split, so
  // a semicolon in the value cannot break the split.
  EXPECT_EQ(object.X_Attributes[0].PropName, "EMAIL");
  EXPECT_EQ(object.X_Attributes[0].PropMD5, "abc");
  EXPECT_EQ(object.X_Attributes[0].Name, "X-LABEL");
  EXPECT_EQ(object.X_Attributes[0].Value, "my home");
  ASSERT_EQ(calendar.TimeZones.size(), 1u);
  EXPECT_EQ(calendar.TimeZones[0].TZID, "Europe/Test");

  // A note takes the note row as its body and never a zone.
  TvNote note;
  // With no calendar passed there is nowhere to put a zone, so the tz row is ignored.
  LoadItemAttributes(kSubSession, kSubItem, "N", note, nullptr, &note);
  EXPECT_EQ(note.Body, "body text");
  EXPECT_EQ(note.X.size(), 1u);
  TvNote event;
  // The class decides, not the pointer: for class E the body stays empty even though a note object
  // is offered.
  LoadItemAttributes(kSubSession, kSubItem, "E", event, nullptr, &event);
  EXPECT_EQ(event.Body, "");

  // Names that a line break, ":", ";" or "=" would cut short are no
  // attribute names: such rows are left out rather than written as lines,
  // properties or parameters of their own.
  api.Answer("GetItemAttributes",
             SubRecordRows("ATR_ID&AtrType&AtrParam&DataValue&",
                  {"b1&x&X-A%0D%0AEND%3AVEVENT&v&", "b2&x&X-B%3BP&v&", "b3&x&X-OK&v&",
                   "b4&xattr&&EMAIL%3Babc%3BX-L%0D%0AX%3Bv&", "b5&xattr&&EM%3AAIL%3Babc%3BX-L%3Bv&"}));
  // A fresh calendar and object, so nothing loaded earlier can hide a row that was wrongly
  // accepted.
  TvCalendar strictCalendar;
  TvCalendarObject strict(&strictCalendar);
  LoadItemAttributes(kSubSession, kSubItem, "E", strict, &strictCalendar, nullptr);
  ASSERT_EQ(strict.X.size(), 1u);
  EXPECT_EQ(strict.X[0].Name, "X-OK");
  // The first row has a line break in the parameter name, the second a colon in the property name;
  // either one is enough to drop the row.
  EXPECT_TRUE(strict.X_Attributes.empty());
  // Puts the first set of rows back, so the save below runs against the rows from which object was
  // loaded.
  api.Answer("GetItemAttributes",
             SubRecordRows("ATR_ID&AtrType&AtrParam&DataValue&",
                  {"a1&x&X-COLOR&blue&", "a2&xattr&&EMAIL%3Babc%3BX-LABEL%3Bmy%2520home&",
                   "a3&tz&&" + URLEncode(zoneText) + "&", "a4&note&&body%20text&", "a5&other&&zzz&"}));

  // Back, as an update of a calendar object.
  SaveItemAttributes(kSubSession, kSubItem, "new1", object, &calendar);
  // The old item's attributes are removed in one call, while the adds go to the new id.
  EXPECT_EQ(api.CallsOf("DeleteItemAttribute"), (std::vector<std::string>{std::string("gs1|") + kSubItem + "||"}));
  const std::vector<std::string> added = api.CallsOf("AddItemAttribute");
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], "gs1|new1|blue|AtrType=x&AtrParam=X-COLOR");
  // The value is escaped again inside the joined text, the reverse of the second decoding on load.
  // The recorder shows arguments as they were passed, without the row encoding.
  EXPECT_EQ(added[1], "gs1|new1|EMAIL;abc;X-LABEL;my%20home|AtrType=xattr");
  EXPECT_EQ(added[2], "gs1|new1|" + zoneText + "|AtrType=tz");
  api.Clear();
  // The body is not written here either: the two calls listed below hold the property and the
  // parameter, and neither is of type note.
  SaveItemAttributes(kSubSession, "", "new2", note, nullptr);
  // No zones from a note.
  EXPECT_EQ(api.CallsOf("AddItemAttribute"),
            (std::vector<std::string>{"gs1|new2|blue|AtrType=x&AtrParam=X-COLOR",
                                      "gs1|new2|EMAIL;abc;X-LABEL;my%20home|AtrType=xattr"}));
  EXPECT_TRUE(api.CallsOf("DeleteItemAttribute").empty());
}

}  // namespace
}  // namespace gs
