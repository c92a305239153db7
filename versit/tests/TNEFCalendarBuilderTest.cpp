// The calendar document the TNEF decoder fills, read back by the calendar
// model: every field the decoder sets reaches the written iCalendar text,
// an exception's object shares the master's identity and zone, and the
// decoder's extra property survives the rebuilt text.
#include <gtest/gtest.h>

#include "platform/DateTimeCore.h"
#include "versit/TNEFCalendarBuilder.h"
#include "versit/VersitUnitCalendar.h"

namespace gs {
namespace {

// A TDateTime counts days, so the time of day is added as a fraction: hour 9 adds 9/24 = 0.375. An
// impossible date is reported through EXPECT_TRUE, which marks the test as failed but lets it run
// on.
TDateTime At(int year, int month, int day, int hour = 0) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, date));
  EXPECT_TRUE(TryEncodeTime(hour, 0, 0, 0, time));
  return date + time;
}

// The card of facts goes in through the decoder's interface, out as text, and back through
// TvCalendar, so a failure here can come from the writing or from the reading side. Failing
// assertions print the text to tell the two apart.
TEST(TNEFCalendarBuilder, WhatTheDecoderSetsReadsBackFromTheText) {
  const std::unique_ptr<ITNEFCalendar> calendar = MakeTNEFCalendar();
  calendar->SetMethod("REQUEST");
  ITNEFCalendarObject& master = calendar->Master();
  master.SetText(TTNEFCalText::UID, "040000008200E00074C5B7101A82E008");
  master.SetText(TTNEFCalText::Summary, "Planning");
  master.SetText(TTNEFCalText::Location, "Room 4");
  master.SetDate(TTNEFCalDate::DTStart, At(2026, 3, 2, 9));
  master.SetDate(TTNEFCalDate::DTEnd, At(2026, 3, 2, 10));
  master.SetSequence(3);
  master.SetTransp(TTNEFCalTransp::Transparent);
  master.SetClass(TTNEFCalClass::Private);
  master.AddAttendee({"ann@example.org", "Ann", TTNEFCalStatus::NeedsAction, "REQ-PARTICIPANT", true});
  // Offsets are in days; a day has 1440 minutes, so this is minus 15 minutes.
  master.SetAlarm(-15.0 / 1440);
  TTNEFRecurrence weekly;
  weekly.Type_ = TTNEFRecurrenceType::Weekly;
  weekly.WeekRepeat = 1;
  weekly.Day = 2;  // Monday
  weekly.Occurences = 10;
  master.SetRecurrence(weekly);
  // 2 March 2026 is a Monday, so 9 March at the same hour is the second of the ten weekly
  // occurrences, and 16 March, used for the moved object below, is the third.
  master.AddException(At(2026, 3, 9, 9));
  master.AddItem("X-MS-OLK-SENDER", "bob@example.org");
  EXPECT_EQ(master.Text(TTNEFCalText::Summary), "Planning");
  EXPECT_FALSE(master.GetAllDay());

  ITNEFCalendarObject& moved = calendar->AppendObject();
  // The moved object sets no UID itself, so the UID compared at the end can only come from this
  // call. Its own summary is set afterwards, so that nothing inherited can replace it.
  moved.InheritFrom(master);
  moved.SetText(TTNEFCalText::Summary, "Planning, moved");
  moved.SetDate(TTNEFCalDate::RecurrenceID, At(2026, 3, 16, 9));

  const std::string text = calendar->GetVersit();
  TvCalendar back;
  ASSERT_TRUE(back.SetVersit(text)) << text;
  EXPECT_EQ(back.Data.Method, "REQUEST");
  // An ASSERT, because both objects are dereferenced by index below: the master first, then the
  // appended one.
  ASSERT_EQ(back.Objects.size(), 2u) << text;
  const TvCalendarObject& m = *back.Objects[0];
  EXPECT_EQ(m.UID, "040000008200E00074C5B7101A82E008");
  EXPECT_EQ(m.Summary, "Planning");
  EXPECT_EQ(m.Location, "Room 4");
  EXPECT_EQ(m.Sequence, 3);
  EXPECT_EQ(m.Transp, vtTRANSPARENT);
  EXPECT_EQ(m.Class_, vcPrivate);
  ASSERT_EQ(m.Attendees.size(), 1u);
  EXPECT_EQ(m.Attendees[0].Value, "ann@example.org");
  EXPECT_EQ(m.Attendees[0].Name, "Ann");
  EXPECT_EQ(m.Attendees[0].Status, vsNEEDSACTION);
  EXPECT_TRUE(m.Attendees[0].RSVP);
  ASSERT_EQ(m.Alarms.size(), 1u);
  // The trigger has been through text, so it is compared with a tolerance: 1e-9 day is under a
  // tenth of a millisecond.
  EXPECT_NEAR(m.Alarms[0].Trigger, -15.0 / 1440, 1e-9);
  EXPECT_EQ(m.Recurrence.Type_, rtWeekly);
  EXPECT_EQ(m.Recurrence.Day, 2);
  EXPECT_EQ(m.Recurrence.Occurences, 10);
  ASSERT_EQ(m.Exceptions.size(), 1u);
  EXPECT_NE(text.find("X-MS-OLK-SENDER:bob@example.org\r\n"), std::string::npos) << text;

  const TvCalendarObject& e = *back.Objects[1];
  EXPECT_EQ(e.UID, m.UID);
  EXPECT_EQ(e.Summary, "Planning, moved");
  EXPECT_NE(e.RecurrenceID, 0);
}

TEST(TNEFCalendarBuilder, ZoneAndAllDayMarks) {
  const std::unique_ptr<ITNEFCalendar> calendar = MakeTNEFCalendar();
  ITNEFCalendarObject& master = calendar->Master();
  master.SetDate(TTNEFCalDate::DTStart, At(2026, 7, 1));
  master.SetDate(TTNEFCalDate::DTEnd, At(2026, 7, 2));
  master.SetAllDay(true);
  EXPECT_TRUE(master.GetAllDay());
  // The all-day mark is the sign of the stored date: 1 July 2026 is a positive day count, and
  // SetAllDay(true) turns it negative.
  EXPECT_LT(master.Date(TTNEFCalDate::DTStart), 0);

  // Central European time as a Windows zone record carries it.
  TTNEFTimeZone zone;
  zone.Empty = false;
  zone.TZID = "W. Europe Standard Time";
  // Windows counts the bias in minutes from local time to UTC, so -60 means UTC+1, read back below
  // as +1/24 day. The daylight bias of -60 comes on top, giving UTC+2 in summer.
  zone.Bias = -60;
  zone.StandardName = "(STD)";
  // The order is year, month, weekday, day, hour and smaller units. With year 0 the day is a week
  // number, 5 meaning the last: the last Sunday of October at 3:00.
  zone.StandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
  zone.DaylightName = "(DST)";
  zone.DaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
  zone.DaylightBias = -60;
  ITNEFCalendarObject& exception = calendar->AppendObject();
  master.SetTimeZone(zone);
  // The object was appended before the master had its zone, so it has to inherit after SetTimeZone
  // to end up with tfTZ, checked last.
  exception.InheritFrom(master);
  exception.SetDate(TTNEFCalDate::DTStart, At(2026, 7, 8, 10));
  // An empty zone (no rule in effect) leaves the times as they are.
  TTNEFTimeZone empty;
  master.SetTimeZone(empty);

  TvCalendar back;
  ASSERT_TRUE(back.SetVersit(calendar->GetVersit()));
  // The zone is written once, although two objects are involved and SetTimeZone ran twice.
  ASSERT_EQ(back.TimeZones.size(), 1u);
  EXPECT_EQ(back.TimeZones[0].TZID, "W. Europe Standard Time");
  EXPECT_TRUE(back.TimeZones[0].Daylight.Active);
  EXPECT_NEAR(back.TimeZones[0].Standard.TZOffsetTo, 1.0 / 24, 1e-9);
  ASSERT_EQ(back.Objects.size(), 2u);
  EXPECT_TRUE(back.Objects[0]->GetAllDay());
  EXPECT_EQ(back.Objects[1]->TimeFormat, tfTZ);
}

}  // namespace
}  // namespace gs
