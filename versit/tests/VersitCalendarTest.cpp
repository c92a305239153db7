// The calendar document and its components: zones and events read and
// written in order, zone lookups, durations and missing ends, shared zones,
// the 1.0 form, free/busy blocks, busy status, exceptions, all-day dates and
// zone conversions under two machine zones, and malformed text.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/ZoneFixture.h"
#include "versit/VersitUnitCalendar.h"

namespace gs {
namespace {

using VersitCalendars = test::ZoneTest;

constexpr char kBerlinZone[] =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// The zone as the writer gives it back: the rules with their interval.
std::string BerlinZoneWritten() {
  std::string text = kBerlinZone;
  for (const char* month : {"BYMONTH=10", "BYMONTH=3"}) {
    const size_t at = text.find(std::string("FREQ=YEARLY;") + month);
    text.insert(at + 12, "INTERVAL=1;");
  }
  return text;
}

std::string Calendar(const std::string& body, const char* version = "2.0") {
  return std::string("BEGIN:VCALENDAR\r\nVERSION:") + version + "\r\n" + body + "END:VCALENDAR\r\n";
}

TvTimeZone BerlinZone() {
  TvTimeZone zone;
  VersitToTimeZone(kBerlinZone, zone, vf8bit);
  return zone;
}

TEST_F(VersitCalendars, ZoneAndTwoEventsReadAndWrittenInOrder) {
  const std::string text = Calendar(
      std::string("PRODID:-//peer//EN\r\nX-WR-CALNAME:Team\r\nCALSCALE:GREGORIAN\r\n") + kBerlinZone +
      "BEGIN:VEVENT\r\nUID:e1\r\nDTSTART;TZID=Europe/Berlin:20240715T120000\r\n"
      "DTEND;TZID=Europe/Berlin:20240715T133000\r\nSUMMARY:One\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:e2\r\nDTSTART:20240116T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Two\r\nEND:VEVENT\r\n");
  TvCalendar cal;
  ASSERT_TRUE(cal.SetVersit(text));
  ASSERT_EQ(cal.TimeZones.size(), 1u);
  EXPECT_EQ(cal.TimeZones[0].TZID, "Europe/Berlin");
  ASSERT_EQ(cal.Objects.size(), 2u);
  EXPECT_EQ(cal.Object0(), cal.Objects[0].get());
  const TvCalendarObject& one = *cal.Objects[0];
  EXPECT_EQ(one.UID, "e1");
  EXPECT_EQ(one.TimeFormat, tfTZ);
  EXPECT_NEAR(one.DTStart, At(2024, 7, 15, 12), 1e-9);
  EXPECT_NEAR(one.DTEnd, At(2024, 7, 15, 13, 30), 1e-9);
  const TvCalendarObject& two = *cal.Objects[1];
  EXPECT_EQ(two.TimeFormat, tfUTC);
  EXPECT_NEAR(two.DTStart, At(2024, 1, 16, 10), 1e-9);
  EXPECT_NEAR(two.DTEnd, At(2024, 1, 16, 11), 1e-9);

  EXPECT_EQ(cal.GetVersit(true),
            Calendar("X-WR-CALNAME:Team\r\n" + BerlinZoneWritten() +
                     "BEGIN:VEVENT\r\nSUMMARY:One\r\nUID:e1\r\nDTSTART;TZID=Europe/Berlin:20240715T120000\r\n"
                     "DTEND;TZID=Europe/Berlin:20240715T133000\r\nPRIORITY:0\r\nSEQUENCE:0\r\nCLASS:PUBLIC\r\n"
                     "TRANSP:OPAQUE\r\nEND:VEVENT\r\n"
                     "BEGIN:VEVENT\r\nSUMMARY:Two\r\nUID:e2\r\nDTSTART:20240116T090000Z\r\n"
                     "DTEND:20240116T100000Z\r\nPRIORITY:0\r\nSEQUENCE:0\r\nCLASS:PUBLIC\r\nTRANSP:OPAQUE\r\n"
                     "END:VEVENT\r\n"));
}


// A TZID the calendar has no zone for reads as floating local time; a date
// property naming another zone of the calendar is read in that zone.
TEST_F(VersitCalendars, ZoneLookups) {
  TvCalendar cal;
  ASSERT_TRUE(cal.SetVersit(Calendar(
      std::string(kBerlinZone) +
      "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
      "DTSTART:19701101T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nDTSTART:19700308T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nDTSTART;TZID=Mars/Olympus:20240715T120000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20240715T120000\r\n"
      "DTEND;TZID=America/New_York:20240715T140000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART;TZID=europe/berlin:20240715T120000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART;TZID=America/New_York:20240715T090000\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n")));
  ASSERT_EQ(cal.Objects.size(), 4u);
  EXPECT_EQ(cal.Objects[0]->TimeFormat, tfFloating);
  EXPECT_NEAR(cal.Objects[0]->DTStart, At(2024, 7, 15, 12), 1e-9);
  // The flight lands at 14:00 in New York, 20:00 in Berlin.
  EXPECT_EQ(cal.Objects[1]->TimeFormat, tfTZ);
  EXPECT_NEAR(cal.Objects[1]->DTEnd, At(2024, 7, 15, 20), 1e-9);
  EXPECT_EQ(cal.Objects[2]->TimeFormat, tfFloating);  // TZIDs compare exactly

  EXPECT_EQ(cal.Objects[3]->TimeZoneIndex, 1);
  EXPECT_NEAR(cal.Objects[3]->DTStart, At(2024, 7, 15, 15), 1e-9);

  // Written back, the floating event stays floating, the flight is written
  // in its zone of departure and the weekly event keeps its own zone.
  const std::string written = cal.GetVersit(true);
  EXPECT_NE(written.find("BEGIN:VEVENT\r\nDTSTART:20240715T120000\r\n"), std::string::npos) << written;
  EXPECT_NE(written.find("DTSTART;TZID=Europe/Berlin:20240715T120000\r\nDTEND;TZID=Europe/Berlin:20240715T200000"),
            std::string::npos);
  EXPECT_NE(written.find("DTSTART;TZID=America/New_York:20240715T090000\r\n"), std::string::npos) << written;
}

// DURATION gives the end of an event without DTEND: counted from a timed
// start, and in whole days (at least one) from a date.
TEST_F(VersitCalendars, DurationsAndMissingEnds) {
  TvCalendar cal;
  ASSERT_TRUE(cal.SetVersit(Calendar(
      "BEGIN:VEVENT\r\nDTSTART:20240116T090000\r\nDURATION:PT1H\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240116\r\nDURATION:P0D\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240116\r\nDURATION:P2DT5H\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nDTSTART:20240116T090000\r\nDURATION:PT30M\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nDTSTART:20240116T090000\r\nEND:VTODO\r\n"
      "BEGIN:VEVENT\r\nDTEND:20240116T100000Z\r\nEND:VEVENT\r\n")));
  ASSERT_EQ(cal.Objects.size(), 6u);
  EXPECT_NEAR(cal.Objects[0]->DTEnd, At(2024, 1, 16, 10), 1e-9);
  EXPECT_EQ(cal.Objects[1]->DTStart, -At(2024, 1, 16));
  EXPECT_EQ(cal.Objects[1]->DTEnd, -At(2024, 1, 17));
  EXPECT_TRUE(cal.Objects[1]->GetAllDay());
  EXPECT_EQ(cal.Objects[2]->DTEnd, -At(2024, 1, 18));
  EXPECT_EQ(cal.Objects[3]->Type_, vctToDo);
  EXPECT_NEAR(cal.Objects[3]->Due, At(2024, 1, 16, 9, 30), 1e-9);
  EXPECT_EQ(cal.Objects[3]->DTEnd, 0);
  EXPECT_NEAR(cal.Objects[4]->Due, At(2024, 1, 16, 9), 1e-9);
  EXPECT_NEAR(cal.Objects[5]->DTStart, At(2024, 1, 16, 11), 1e-9);
  EXPECT_EQ(cal.Objects[5]->DTStart, cal.Objects[5]->DTEnd);
}

// The all-day marker of one peer rounds the start to the nearest day; a
// date that is all-day already keeps its day.
TEST_F(VersitCalendars, AllDayMarkerOfPeers) {
  const struct {
    const char* Start;
    const char* End;
    TDateTime WantStart, WantEnd;
  } cases[] = {
      {"20240115T230000", "20240116T230000", -At(2024, 1, 16), -At(2024, 1, 17)},
      {"20240115T100000", "20240116T100000", -At(2024, 1, 15), -At(2024, 1, 16)},
      {"20240115", "20240116", -At(2024, 1, 15), -At(2024, 1, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Start);
    TvCalendarObject event(nullptr);
    ASSERT_TRUE(event.SetVersit(std::string("BEGIN:VEVENT\r\nX-MICROSOFT-CDO-ALLDAYEVENT:TRUE\r\nDTSTART:") +
                                c.Start + "\r\nDTEND:" + c.End + "\r\nEND:VEVENT"));
    EXPECT_EQ(event.DTStart, c.WantStart);
    EXPECT_EQ(event.DTEnd, c.WantEnd);
    // Read again from what it writes (the marker travels along): the same days.
    TvCalendarObject again(nullptr);
    ASSERT_TRUE(again.SetVersit(event.GetVersit(true)));
    EXPECT_EQ(again.DTStart, c.WantStart);
  }
}

TEST_F(VersitCalendars, ObjectsSetToOneZoneShareItsBlock) {
  TvCalendar cal;
  const TvTimeZone berlin = BerlinZone();
  for (int i = 0; i < 2; ++i) {
    TvCalendarObject& event = cal.AddObject(std::make_unique<TvCalendarObject>(&cal));
    event.UID = "e" + std::to_string(i);
    event.DTStart = At(2024, 7, 15, 12 + i);
    event.SetTimeZone(berlin);
    EXPECT_EQ(event.TimeFormat, tfTZ);
    EXPECT_EQ(event.TimeZoneIndex, 0);
  }
  TvTimeZone other = berlin;
  other.TZID = "Custom/Central";
  cal.Objects[1]->SetTimeZone(other);
  EXPECT_EQ(cal.Objects[1]->TimeZoneIndex, 1);
  cal.Objects[1]->SetTimeZone(berlin);
  EXPECT_EQ(cal.Objects[1]->TimeZoneIndex, 0);
  ASSERT_EQ(cal.TimeZones.size(), 2u);  // zones stay once added

  const std::string text = cal.GetVersit(true);
  EXPECT_EQ(text.find("TZID:Europe/Berlin\r\n"), text.rfind("TZID:Europe/Berlin\r\n"));
  EXPECT_NE(text.find("DTSTART;TZID=Europe/Berlin:20240715T130000\r\n"), std::string::npos) << text;
}

// The 1.0 form has no zones: zoned times go out in UTC and the object stays
// in UTC; alarms are AALARM and DALARM, the rule takes its 1.0 form.
TEST_F(VersitCalendars, SevenBitFormInUTC) {
  TvCalendar cal;
  cal.Data.Format = vf7bit;
  TvCalendarObject& event = cal.AddObject(std::make_unique<TvCalendarObject>(&cal));
  event.SetTimeZone(BerlinZone());
  event.DTStart = At(2024, 1, 15, 10);
  event.DTEnd = At(2024, 1, 15, 11);
  event.Summary = "Caf\xC3\xA9";
  event.Recurrence = VersitToRecurrence("FREQ=WEEKLY;BYDAY=MO;COUNT=4", vf8bit);
  event.Alarms.push_back(TvAlarm{aaDisplay, -15.0 / 1440, 0, "Soon", ""});
  event.Alarms.push_back(TvAlarm{aaEmail, -1.0 / 24, 0, "", "boss@example.org"});
  EXPECT_EQ(cal.GetVersit(true),
            "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\n"
            "SUMMARY;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Caf=C3=A9\r\n"
            "DTSTART:20240115T090000Z\r\nDTEND:20240115T100000Z\r\nPRIORITY:0\r\nSEQUENCE:0\r\nCLASS:PUBLIC\r\n"
            "TRANSP:OPAQUE\r\nRRULE:W1 MO #4\r\nDALARM:20240115T084500Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(event.TimeFormat, tfUTC);

  TvCalendar back;
  ASSERT_TRUE(back.SetVersit(cal.GetVersit(true)));
  EXPECT_EQ(back.Data.Format, vf7bit);
  ASSERT_EQ(back.Objects.size(), 1u);
  const TvCalendarObject& read = *back.Objects[0];
  EXPECT_EQ(read.Summary, "Caf\xC3\xA9");
  EXPECT_NEAR(read.DTStart, At(2024, 1, 15, 10), 1e-9);
  EXPECT_EQ(read.Recurrence.Type_, rtWeekly);
  EXPECT_EQ(read.Recurrence.Occurences, 4);
  ASSERT_EQ(read.Alarms.size(), 1u);
  EXPECT_EQ(read.Alarms[0].Action, aaDisplay);
  EXPECT_NEAR(read.Alarms[0].Trigger, -15.0 / 1440, 1e-9);
}

// Some 1.0 writers leave the lines of a description unfolded; inside a
// component block they still belong to it.
TEST_F(VersitCalendars, UnfoldedDescriptionOfOldWriters) {
  TvCalendar cal;
  ASSERT_TRUE(cal.SetVersit(Calendar("BEGIN:VEVENT\r\nDESCRIPTION:first\r\nsecond line\r\nEND:VEVENT\r\n"
                                     "BEGIN:VEVENT\r\nSUMMARY:next\r\nEND:VEVENT\r\n",
                                     "1.0")));
  ASSERT_EQ(cal.Objects.size(), 2u);
  EXPECT_EQ(cal.Objects[0]->Description, "firstsecond line");
  EXPECT_EQ(cal.Objects[1]->Summary, "next");
}

// A free/busy block writes no PRIORITY, SEQUENCE or CLASS, but TRANSP; its
// periods carry their type, label and server UID.
TEST_F(VersitCalendars, FreeBusyComponents) {
  TvCalendar cal;
  ASSERT_TRUE(cal.SetVersit(Calendar(
      "METHOD:REPLY\r\n"
      "BEGIN:VFREEBUSY\r\nUID:fb\r\nDTSTART:20240115T000000Z\r\nDTEND:20240116T000000Z\r\n"
      "FREEBUSY;FBTYPE=BUSY-TENTATIVE;X-SUMMARY=Lunch:20240115T110000Z/20240115T120000Z,"
      "20240115T140000Z/PT1H\r\nFREEBUSY;FBTYPE=odd:20240115T150000Z/PT30M\r\nEND:VFREEBUSY\r\n")));
  EXPECT_EQ(cal.Data.Method, "REPLY");
  ASSERT_EQ(cal.Objects.size(), 1u);
  TvCalendarObject& fb = *cal.Objects[0];
  EXPECT_EQ(fb.Type_, vctFreeBusy);
  ASSERT_EQ(fb.FreeBusy.size(), 2u);
  EXPECT_EQ(fb.FreeBusy[0].Type_, vfbBUSYTENTATIVE);
  EXPECT_EQ(fb.FreeBusy[0].SLabel, "Lunch");
  EXPECT_NEAR(fb.FreeBusy[0].End_, At(2024, 1, 15, 13), 1e-9);
  EXPECT_EQ(fb.FreeBusy[1].Type_, vfbBUSY);
  EXPECT_NEAR(fb.FreeBusy[1].End_, At(2024, 1, 15, 16, 30), 1e-9);
  fb.FreeBusy[1].UID = "srv-1";
  EXPECT_EQ(cal.GetVersit(true),
            "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nVERSION:2.0\r\nBEGIN:VFREEBUSY\r\nUID:fb\r\n"
            "DTSTART:20240115T000000Z\r\nDTEND:20240116T000000Z\r\nTRANSP:OPAQUE\r\n"
            "FREEBUSY;FBTYPE=BUSY-TENTATIVE;X-SUMMARY=Lunch:20240115T110000Z/20240115T120000Z\r\n"
            "FREEBUSY;FBTYPE=BUSY;X-SERVER-UID=srv-1:20240115T150000Z/20240115T153000Z\r\n"
            "END:VFREEBUSY\r\nEND:VCALENDAR\r\n");
}

// The intended status wins over the busy status and both are written once,
// as the busy status in lower case.
TEST_F(VersitCalendars, BusyAndIntendedStatus) {
  TvCalendarObject event(nullptr);
  event.BusyStatus = vbsTentative;
  ASSERT_TRUE(event.SetVersit(
      "BEGIN:VEVENT\r\nX-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\nX-MICROSOFT-CDO-INTENDEDSTATUS:OOF\r\nEND:VEVENT"));
  EXPECT_EQ(event.BusyStatus, vbsOOF);
  const std::string text = event.GetVersit(true);
  EXPECT_NE(text.find("X-MICROSOFT-CDO-BUSYSTATUS:oof\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("INTENDEDSTATUS"), std::string::npos);
  EXPECT_EQ(text.find("BUSYSTATUS"), text.rfind("BUSYSTATUS"));

  // Neither property: the field keeps what it held.
  event.BusyStatus = vbsTentative;
  ASSERT_TRUE(event.SetVersit("BEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT"));
  EXPECT_EQ(event.BusyStatus, vbsTentative);
}

// Exceptions belong to a rule: without one they are neither read nor
// written. One EXDATE may list several dates.
TEST_F(VersitCalendars, ExceptionsOnlyWithARule) {
  TvCalendar cal;
  ASSERT_TRUE(cal.SetVersit(Calendar(
      std::string(kBerlinZone) +
      "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20240108T100000\r\nEXDATE;TZID=Europe/Berlin:20240115T100000\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20240108T100000\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\n"
      "EXDATE;TZID=Europe/Berlin:20240115T100000,20240122T100000\r\nEXDATE:20240129T090000Z\r\nEND:VEVENT\r\n")));
  ASSERT_EQ(cal.Objects.size(), 2u);
  EXPECT_TRUE(cal.Objects[0]->Exceptions.empty());
  const TvCalendarObject& weekly = *cal.Objects[1];
  ASSERT_EQ(weekly.Exceptions.size(), 3u);
  EXPECT_NEAR(weekly.Exceptions[0].Date, At(2024, 1, 15, 10), 1e-9);
  EXPECT_NEAR(weekly.Exceptions[1].Date, At(2024, 1, 22, 10), 1e-9);
  EXPECT_NEAR(weekly.Exceptions[2].Date, At(2024, 1, 29, 10), 1e-9);

  cal.Objects[0]->Exceptions.push_back(TvException{At(2024, 1, 15, 10)});
  const std::string text = cal.GetVersit(true);
  EXPECT_EQ(text.find("EXDATE"), text.find("EXDATE;TZID=Europe/Berlin:20240115T100000\r\nEXDATE;TZID"));
  EXPECT_NE(text.find("RRULE:FREQ=WEEKLY;INTERVAL=1;COUNT=5\r\nEXDATE;TZID=Europe/Berlin:20240115T100000\r\n"
                      "EXDATE;TZID=Europe/Berlin:20240122T100000\r\nEXDATE;TZID=Europe/Berlin:20240129T100000\r\n"),
            std::string::npos)
      << text;
}

// A recurrence id is written in the object's zone; read back, it names the
// same instant.
TEST_F(VersitCalendars, RecurrenceIdKeepsItsInstant) {
  TvCalendar cal;
  TvCalendarObject& event = cal.AddObject(std::make_unique<TvCalendarObject>(&cal));
  TvTimeZone eastern = BerlinZone();
  eastern.TZID = "Custom/Plus5";
  eastern.Daylight.Active = false;
  eastern.Standard.TZOffsetTo = 5.0 / 24;
  eastern.Standard.Recurrence = TvRecurrence();
  event.SetTimeZone(eastern);
  event.DTStart = At(2024, 1, 15, 10);
  event.RecurrenceID = At(2024, 1, 15, 10);
  const std::string text = cal.GetVersit(true);
  EXPECT_NE(text.find("RECURRENCE-ID;TZID=Custom/Plus5:20240115T140000\r\n"), std::string::npos) << text;
  TvCalendar back;
  ASSERT_TRUE(back.SetVersit(text));
  ASSERT_EQ(back.Objects.size(), 1u);
  EXPECT_NEAR(back.Objects[0]->RecurrenceID, At(2024, 1, 15, 10), 1e-9);
  EXPECT_NEAR(back.Objects[0]->DTStart, At(2024, 1, 15, 10), 1e-9);
}

// A task's alarms count from its due date, whether the peer relates them to
// the start or to the end.
TEST_F(VersitCalendars, TaskAlarmsCountFromTheDueDate) {
  TvCalendarObject task(nullptr);
  ASSERT_TRUE(task.SetVersit(
      "BEGIN:VTODO\r\nDTSTART:20240115T100000\r\nDUE:20240115T120000\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT15M\r\nEND:VALARM\r\n"
      "BEGIN:valarm\r\nACTION:DISPLAY\r\nEND:valarm\r\nEND:VTODO"));
  ASSERT_EQ(task.Alarms.size(), 2u);  // a block name keeps its case
  EXPECT_NEAR(task.Alarms[0].Trigger, -135.0 / 1440, 1e-9);
  EXPECT_NEAR(task.Alarms[1].Trigger, -15.0 / 1440, 1e-9);
  const std::string text = task.GetVersit(true);
  EXPECT_NE(text.find("TRIGGER;VALUE=DURATION;RELATED=END:-PT2H15M\r\n"), std::string::npos) << text;
}

TEST_F(VersitCalendars, OrganizerAndMappedExtensions) {
  TvCalendarObject event(nullptr);
  ASSERT_TRUE(event.SetVersit(
      "BEGIN:VEVENT\r\nORGANIZER;CN=\"Doe, Jane\":MAILTO:Jane@Example.org\r\nX-MS-OLK-SENDER:mailto:x@y\r\n"
      "X-ALT-DESC;FMTTYPE=text/html:<b>hi</b>\r\nX-SERVER-UID:s1\r\nX-TARNVEK-MEETING:m1\r\n"
      "X-OUTLOOK-TYPE:Call\r\nX-OUTLOOK-COMPANIES:ACME\r\nX-OTHER;X-P=1:kept\r\nURL:http://a\r\nURL:http://b\r\n"
      "CATEGORIES:a,b\r\nCATEGORIES:c\r\nSTATUS:tentative\r\nTRANSP:TRANSPARENT\r\nCLASS:PRIVATE\r\nPRIORITY:5\r\n"
      "SEQUENCE:2\r\nEND:VEVENT"));
  EXPECT_EQ(event.Organizer, "\"Doe, Jane\" <jane@example.org>");
  EXPECT_EQ(event.AltDesc, "<b>hi</b>");
  EXPECT_EQ(event.ServerUID, "s1");
  EXPECT_EQ(event.MeetingId, "m1");
  EXPECT_EQ(event.JournalType, "Call");
  EXPECT_EQ(event.Company, "ACME");
  EXPECT_EQ(event.URL, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(event.Categories, "a,b,c");
  EXPECT_EQ(event.Status, vsTENTATIVE);
  EXPECT_EQ(event.Transp, vtTRANSPARENT);
  EXPECT_EQ(event.Class_, vcPrivate);
  EXPECT_EQ(event.Priority, 5);
  EXPECT_EQ(event.Sequence, 2);
  EXPECT_EQ(event.GetVersit(true),
            "BEGIN:VEVENT\r\nCATEGORIES:a,b,c\r\nX-ALT-DESC;FMTTYPE=text/html:<b>hi</b>\r\nX-SERVER-UID:s1\r\n"
            "URL:http://a\r\nURL:http://b\r\nX-TARNVEK-MEETING:m1\r\n"
            "ORGANIZER;CN=\"Doe, Jane\":mailto:jane@example.org\r\nPRIORITY:5\r\nSEQUENCE:2\r\nCLASS:PRIVATE\r\n"
            "STATUS:TENTATIVE\r\nTRANSP:TRANSPARENT\r\nX-OUTLOOK-TYPE:Call\r\nX-OUTLOOK-COMPANIES:ACME\r\n"
            "X-OTHER;X-P=1:kept\r\nEND:VEVENT\r\n");
}

// A rule the record cannot hold keeps its own text (and its exception
// dates) while the record, which callers read, holds the nearest form; a
// rule the record holds is written in the record's form; a changed record
// is written as it stands.
TEST_F(VersitCalendars, RulesTheRecordCannotHoldAreWrittenBackUnchanged) {
  const struct {
    const char* Version;
    std::string Rule;
    bool Kept;
    TRecurrenceType Nearest;
  } cases[] = {
      {"2.0", "FREQ=MONTHLY;BYMONTHDAY=1,15", true, rtMonthPosition},
      {"2.0", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", true, rtYearDaily},
      {"2.0", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", true, rtMonthDaily},
      {"2.0", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", true, rtMonthDaily},
      {"2.0", "FREQ=HOURLY;INTERVAL=4;COUNT=6", true, rtNone},
      {"1.0", "MD1 1 15 #4", true, rtMonthPosition},
      {"2.0", "Freq=WEEKLY;BYDAY=WE,MO;WKST=MO;UNTIL=20241231T090000Z", false, rtWeekly},
      {"2.0", "FREQ=daily;COUNT=3", true, rtNone},
      {"2.0", "FREQ=MONTHLY;INTERVAL=2;BYDAY=-1FR;COUNT=3", false, rtMonthDaily},
      {"1.0", "W1 MO WE #10", false, rtWeekly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    const std::string text = Calendar("BEGIN:VEVENT\r\nUID:r\r\nDTSTART:20240105T090000Z\r\nRRULE:" + c.Rule +
                                          "\r\nEXDATE:20240301T090000Z\r\nEND:VEVENT\r\n",
                                      c.Version);
    TvCalendar cal;
    ASSERT_TRUE(cal.SetVersit(text));
    TvCalendarObject& o = *cal.Objects.at(0);
    EXPECT_EQ(o.Recurrence.Type_, c.Nearest);
    const std::string written = cal.GetVersit(true);
    const std::string want = c.Kept ? c.Rule : RecurrenceToVersit(o.Recurrence, cal.Data.Format);
    EXPECT_NE(written.find("\r\nRRULE:" + want + "\r\n"), std::string::npos) << written;
    TvCalendar back;
    ASSERT_TRUE(back.SetVersit(written));
    // (A rule the record holds has its UNTIL moved to the end of the day.)
    if (c.Kept) EXPECT_EQ(back.Objects.at(0)->Recurrence, o.Recurrence);
    EXPECT_EQ(back.Objects.at(0)->Recurrence.Type_, c.Nearest);
    EXPECT_EQ(back.Objects.at(0)->Exceptions.size(), 1u);
    // A caller that changes the rule has it written from the record.
    o.Recurrence.Occurences = 2;
    const std::string changed = cal.GetVersit(true);
    if (c.Nearest != rtNone) {
      EXPECT_NE(changed.find("\r\nRRULE:" + RecurrenceToVersit(o.Recurrence, cal.Data.Format) + "\r\n"),
                std::string::npos)
          << changed;
    }
    if (c.Kept) EXPECT_EQ(changed.find(c.Rule), std::string::npos) << changed;
  }
  // A rule whose text would break its line is not kept.
  TvCalendar hostile;
  ASSERT_TRUE(hostile.SetVersit(
      Calendar("BEGIN:VEVENT\r\nRRULE:FREQ=SECONDLY\\nATTACH:http://x.test\r\nEND:VEVENT\r\n")));
  EXPECT_EQ(hostile.Objects.at(0)->KeptRule.Text, "");
  EXPECT_EQ(hostile.GetVersit(true).find("ATTACH"), std::string::npos);
}

// Names that reach the writer from meeting mail or device XML carry line
// breaks at a sender's will; written, they stay inside their parameter.
TEST_F(VersitCalendars, NamesWithLineBreaksAddNoProperty) {
  TvCalendar cal;
  auto& event = *cal.Objects.emplace_back(std::make_unique<TvCalendarObject>(&cal));
  event.Summary = "s";
  event.Organizer = "\"Mallory\r\nATTACH:http://x.test/o\" <m@x.test>";
  event.Attendees.push_back({"eve@x.test", "Eve\r\nATTACH:http://x.test/a\nX-EVIL:1", vsNone, "", false});
  const std::string text = cal.GetVersit(true);
  TvCalendar back;
  ASSERT_TRUE(back.SetVersit(text));
  ASSERT_EQ(back.Objects.size(), 1u);
  TvCalendarObject& read = *back.Objects[0];
  EXPECT_TRUE(read.Attachments.empty()) << text;
  EXPECT_EQ(read.FindX("X-EVIL"), -1) << text;
  ASSERT_EQ(read.Attendees.size(), 1u);
  EXPECT_EQ(read.Attendees[0].Name, "Eve ATTACH:http://x.test/a X-EVIL:1");
  EXPECT_EQ(read.Organizer.find('\n'), std::string::npos);
}

// All-day marking and zone conversions under two machine zones: the
// object's zone decides the conversions, the machine's zone how a zoned
// time reads as local time.
class VersitCalendarMachineZones : public test::ZoneTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(VersitCalendarMachineZones, AllDayAndConversions) {
  UseZone(GetParam());
  const bool saoPaulo = std::string(GetParam()) == "America/Sao_Paulo";
  TvCalendar cal;
  ASSERT_TRUE(cal.SetVersit(Calendar(std::string(kBerlinZone) +
                                     "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20240715T120000\r\n"
                                     "DTEND;TZID=Europe/Berlin:20240715T130000\r\n"
                                     "RECURRENCE-ID;TZID=Europe/Berlin:20240715T120000\r\nEND:VEVENT\r\n"
                                     "BEGIN:VTODO\r\nDTSTART:20190110T120000Z\r\nDUE:20240110T120000Z\r\n"
                                     "END:VTODO\r\n")));
  ASSERT_EQ(cal.Objects.size(), 2u);
  TvCalendarObject& event = *cal.Objects[0];
  TvCalendarObject& task = *cal.Objects[1];
  // Noon in Berlin is 07:00 in Sao Paulo; Sao Paulo kept daylight time in
  // January 2019, not in 2024.
  EXPECT_NEAR(event.DTStart, At(2024, 7, 15, saoPaulo ? 7 : 12), 1e-9);
  EXPECT_NEAR(task.DTStart, At(2019, 1, 10, saoPaulo ? 10 : 13), 1e-9);
  EXPECT_NEAR(task.Due, At(2024, 1, 10, saoPaulo ? 9 : 13), 1e-9);

  // Conversions follow the object's zone (Berlin, +2 in July), whatever the
  // machine's; an object in UTC converts nothing.
  EXPECT_NEAR(event.UTCToDateTime(At(2024, 7, 15, 10)), At(2024, 7, 15, 12), 1e-9);
  EXPECT_NEAR(event.DateTimeToUTC(At(2024, 1, 15, 12)), At(2024, 1, 15, 11), 1e-9);
  EXPECT_EQ(task.UTCToDateTime(At(2024, 7, 15, 10)), At(2024, 7, 15, 10));
  event.TimeZoneIndex = 5;
  EXPECT_EQ(event.DateTimeToUTC(At(2024, 7, 15, 10)), At(2024, 7, 15, 10));
  event.TimeZoneIndex = 0;

  EXPECT_FALSE(event.GetAllDay());
  event.SetAllDay(true);
  EXPECT_TRUE(event.GetAllDay());
  EXPECT_LT(event.DTEnd, 0);
  EXPECT_LT(event.RecurrenceID, 0);
  event.SetAllDay(false);
  EXPECT_NEAR(event.DTStart, At(2024, 7, 15, saoPaulo ? 7 : 12), 1e-9);
  // A task is all-day by its due date; DTEnd stays out of it.
  task.DTEnd = 0;
  task.SetAllDay(true);
  EXPECT_TRUE(task.GetAllDay());
  EXPECT_LT(task.DTStart, 0);
  EXPECT_EQ(task.DTEnd, 0);
  task.Due = 0;
  EXPECT_FALSE(task.GetAllDay());

  // Written back, the zoned times are Berlin's wall times again.
  const std::string text = cal.GetVersit(true);
  EXPECT_NE(text.find("DTSTART;TZID=Europe/Berlin:20240715T120000\r\n"), std::string::npos) << text;
}

// The rule of an object whose start is a date ends on a date too (RFC 5545
// wants UNTIL of DTSTART's type): a date-time at the day's end in UTC names
// the next day west of UTC. A timed object keeps the UTC form.
TEST_P(VersitCalendarMachineZones, AllDayRuleEndsOnItsDate) {
  UseZone(GetParam());
  TvCalendar cal;
  ASSERT_TRUE(cal.SetVersit(Calendar("BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240101\r\n"
                                     "RRULE:FREQ=DAILY;UNTIL=20240105\r\nEND:VEVENT\r\n"
                                     "BEGIN:VEVENT\r\nDTSTART:20240101T090000Z\r\n"
                                     "RRULE:FREQ=DAILY;UNTIL=20240105\r\nEND:VEVENT\r\n")));
  const std::string text = cal.GetVersit(true);
  EXPECT_NE(text.find("RRULE:FREQ=DAILY;INTERVAL=1;UNTIL=20240105\r\n"), std::string::npos) << text;
  const std::string timed = RecurrenceToVersit(cal.Objects.at(1)->Recurrence, vf8bit);
  EXPECT_NE(text.find("RRULE:" + timed + "\r\n"), std::string::npos) << text;
  EXPECT_NE(timed.find("T"), std::string::npos);
  TvCalendar back;
  ASSERT_TRUE(back.SetVersit(text));
  EXPECT_EQ(back.Objects.at(0)->Recurrence.Until_, cal.Objects.at(0)->Recurrence.Until_);
}

INSTANTIATE_TEST_SUITE_P(Machines, VersitCalendarMachineZones,
                         ::testing::Values("Europe/Berlin", "America/Sao_Paulo"));

// Text that is not a calendar, or broken in places: no crash, the parser's
// result, zeros for what cannot be read, and nothing unbounded.
TEST_F(VersitCalendars, MalformedText) {
  const struct {
    const char* Text;
    bool Result;
    size_t Objects;
  } cases[] = {
      {"", false, 0},
      {"just text\r\nSUMMARY:x", false, 0},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:2024-13-45T99:99:99\r\nPRIORITY:high\r\n", true, 1},
      // Neither an unknown block nor a property whose value reads as a
      // component gives an object (the kept property would give one more on
      // every read of what we write).
      {"BEGIN:VCALENDAR\r\nBEGIN:VJUNK\r\nSUMMARY:x\r\nEND:VJUNK\r\nX-FOO:BEGIN:VEVENT\r\nEND:VCALENDAR", true, 0},
      // Nested deeper than the parser's limit: the block is dropped whole.
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nBEGIN:A\r\nBEGIN:B\r\nBEGIN:C\r\nBEGIN:D\r\nBEGIN:E\r\nBEGIN:F\r\n"
       "BEGIN:G\r\nBEGIN:H\r\nBEGIN:I\r\nBEGIN:J\r\nEND:VCALENDAR",
       true, 0},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nBEGIN:STANDARD\r\nTZOFFSETTO:+99999\r\nRRULE:FREQ=YEARLY;BYMONTH=40"
       "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nDTSTART;TZID=:20240101T\r\nEND:VEVENT\r\n"
       "END:VCALENDAR",
       true, 1},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nDUE;VALUE=DATE:0\r\nDURATION:PT\r\nRRULE:FREQ=DAILY;COUNT=-4\r\n"
       "EXDATE:,,,\r\nFREEBUSY:/\r\nEND:VTODO\r\nEND:VCALENDAR",
       true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TvCalendar cal;
    cal.Limits.MaxDepth = 8;
    EXPECT_EQ(cal.SetVersit(c.Text), c.Result);
    EXPECT_EQ(cal.Objects.size(), c.Objects);
    for (const auto& o : cal.Objects) {
      EXPECT_EQ(o->DTStart, std::trunc(o->DTStart));  // nothing, or a date without its broken time
      EXPECT_EQ(o->Priority, 0);
      EXPECT_TRUE(o->Exceptions.empty());
    }
    TvCalendar again;
    again.SetVersit(cal.GetVersit(true));
    EXPECT_EQ(again.Objects.size(), c.Objects);
  }

  // Lists stop at the object's limit.
  std::string many = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nRRULE:FREQ=DAILY\r\n";
  for (int i = 0; i < 50; ++i)
    many += "ATTENDEE:mailto:a" + std::to_string(i) + "@x\r\nEXDATE:20240101T000000Z,20240102T000000Z\r\n"
            "BEGIN:VALARM\r\nACTION:AUDIO\r\nEND:VALARM\r\n";
  many += "END:VEVENT\r\nEND:VCALENDAR";
  TvCalendar cal;
  cal.Limits.MaxEntries = 8;
  ASSERT_TRUE(cal.SetVersit(many));
  ASSERT_EQ(cal.Objects.size(), 1u);
  EXPECT_EQ(cal.Objects[0]->Attendees.size(), 8u);
  EXPECT_EQ(cal.Objects[0]->Exceptions.size(), 8u);
  EXPECT_EQ(cal.Objects[0]->Alarms.size(), 8u);
}

}  // namespace
}  // namespace gs
