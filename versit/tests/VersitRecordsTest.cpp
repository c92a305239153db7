// Attendees, attachments, alarms and free/busy periods, written and read in
// machine time Europe/Berlin (UTC+1 in January).
#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/Base64.h"
#include "testsupport/ZoneFixture.h"
#include "testsupport/TestSupport.h"
#include "versit/VersitRecords.h"

namespace gs {
namespace {

using VersitRecords = test::ZoneTest;

// The first property of a one-line object.
TVersitItem ParsedLine(const std::string& line) {
  // The line goes inside a VEVENT because a property needs an enclosing object to be parsed as one
  // of its items.
  TVersitParser p;
  p.SetVersit("BEGIN:VEVENT\r\n" + line + "\r\nEND:VEVENT");
  // This is EXPECT rather than ASSERT because gtest's fatal assertions work only in functions
  // returning void. The run goes on after a failure, so the return below must cope with an empty
  // list.
  EXPECT_EQ(p.Data.Items.size(), 1u) << line;
  return p.Data.Items.empty() ? TVersitItem() : p.Data.Items[0];
}

TEST(VersitAttendees, WrittenAndRead) {
  TVersitParser p;
  p.Data.ObjectType = "VEVENT";
  AttendeeToVersit(p, TvAttendee{"joe@example.org", "Doe, Joe", vsACCEPTED, "REQ-PARTICIPANT", true});
  // An attendee with nothing set still yields an item: the empty parameters are dropped, but the
  // mailto: prefix stays.
  AttendeeToVersit(p, TvAttendee{"", "", vsNone, "", false});
  ASSERT_EQ(p.Data.Items.size(), 2u);
  // The comma in the name is why CN is quoted; bare, it would separate two parameter values.
  EXPECT_EQ(p.GetVersitItem(p.Data.Items[0]),
            "ATTENDEE;CN=\"Doe, Joe\";ROLE=REQ-PARTICIPANT;RSVP=TRUE;PARTSTAT=ACCEPTED:mailto:joe@example.org");
  EXPECT_EQ(p.GetVersitItem(p.Data.Items[1]), "ATTENDEE:mailto:");

  const TvAttendee back = VersitToAttendee(ParsedLine(p.GetVersitItem(p.Data.Items[0])));
  EXPECT_EQ(back.Value, "joe@example.org");
  EXPECT_EQ(back.Name, "Doe, Joe");
  EXPECT_EQ(back.Status, vsACCEPTED);
  EXPECT_EQ(back.Role, "REQ-PARTICIPANT");
  EXPECT_TRUE(back.RSVP);

  // The status and the mailto prefix are matched in any case, and the address comes back in lower
  // case.
  const TvAttendee peer = VersitToAttendee(ParsedLine("ATTENDEE;PARTSTAT=accepted;RSVP=true:MAILTO:Joe.Doe@X.org"));
  EXPECT_EQ(peer.Value, "joe.doe@x.org");
  EXPECT_EQ(peer.Status, vsACCEPTED);
  EXPECT_FALSE(peer.RSVP);  // only TRUE as written
  EXPECT_EQ(peer.Name, "");
  // A status the reader doesn't know falls back to vsNone, the same value that is written as no
  // PARTSTAT at all.
  EXPECT_EQ(VersitToAttendee(ParsedLine("ATTENDEE;PARTSTAT=X-UNKNOWN:mailto:a@b")).Status, vsNone);
  EXPECT_EQ(VersitToAttendee(ParsedLine("ORGANIZER;CN=Boss:mailto:boss@x")).Name, "Boss");
}

TEST(VersitAttachments, WrittenAndRead) {
  // The bytes are those that text handling tends to damage: a zero, 0xFF, a line feed and a
  // semicolon. All ten must survive the trip through Base64.
  const std::string pdf = test::Bytes({'%', 'P', 'D', 'F', 0, 1, 2, 0xFF, '\n', ';'});
  TVersitParser p;
  p.Data.ObjectType = "VEVENT";
  AttachmentToVersit(p, TvAttachment{vtBinary, "a.pdf", pdf, "application/pdf", 1234});
  AttachmentToVersit(p, TvAttachment{vtURL, "", "http://files.example.org/a;b", "", 0});
  // A binary attachment without content adds no item, even with a name and a size set, so three
  // calls leave two items.
  AttachmentToVersit(p, TvAttachment{vtBinary, "empty.txt", "", "text/plain", 5});
  ASSERT_EQ(p.Data.Items.size(), 2u);
  const std::string line = p.GetVersitItem(p.Data.Items[0]);
  // X-SIZE comes from the record's Size field, 1234, and not from the ten bytes of content. The
  // name goes out under two parameters.
  EXPECT_EQ(line,
            "ATTACH;X-FILENAME=a.pdf;X-ORACLE-FILENAME=a.pdf;X-SIZE=1234;FMTTYPE=application/pdf;"
            "ENCODING=BASE64;VALUE=BINARY:" +
                Base64EncodeStr(pdf));
  EXPECT_EQ(p.GetVersitItem(p.Data.Items[1]), "ATTACH:http://files.example.org/a\\;b");

  const TvAttachment binary = VersitToAttachment(ParsedLine(line));
  EXPECT_EQ(binary.ValueType, vtBinary);
  EXPECT_EQ(binary.Value, pdf);
  EXPECT_EQ(binary.Name, "a.pdf");
  EXPECT_EQ(binary.Size, 1234);
  EXPECT_EQ(binary.Type_, "application/pdf");
  // The semicolon escaped on writing must come back bare, and without VALUE=BINARY the value is
  // taken as a URL.
  const TvAttachment url = VersitToAttachment(ParsedLine(p.GetVersitItem(p.Data.Items[1])));
  EXPECT_EQ(url.ValueType, vtURL);
  EXPECT_EQ(url.Value, "http://files.example.org/a;b");

  // X-ORACLE-FILENAME alone is enough to give the name. The size is read from the leading digits,
  // so 12x gives 12, while text without digits or a negative number gives 0. The last size doesn't
  // fit in 32 bits, hence the int64_t field.
  const struct {
    const char* Line;
    const char* Name;
    int64_t Size;
  } peers[] = {{"ATTACH;X-ORACLE-FILENAME=o.doc;X-SIZE=12x:cid:1", "o.doc", 12},
               {"ATTACH;X-SIZE=abc:cid:1", "", 0},
               {"ATTACH;X-SIZE=-5:cid:1", "", 0},
               {"ATTACH;X-SIZE=9999999999:cid:1", "", 9999999999}};
  for (const auto& c : peers) {
    const TvAttachment a = VersitToAttachment(ParsedLine(c.Line));
    EXPECT_EQ(a.Name, c.Name) << c.Line;
    EXPECT_EQ(a.Size, c.Size) << c.Line;
  }
}

TEST_F(VersitRecords, AlarmsInTheEightBitForm) {
  TvAlarm display;
  display.Action = aaDisplay;
  // Relative triggers are fractions of a day, negative before the event: 15 of 1440 minutes is
  // written as -PT15M.
  display.Trigger = -15.0 / 1440;
  display.Title = "Reminder";
  // The writer's text starts at VALARM, without BEGIN:, so the read-back loop below has to put
  // that in front.
  EXPECT_EQ(AlarmToVersit(0, display, vf8bit, false),
            "VALARM\r\nDESCRIPTION:Reminder\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DURATION:-PT15M\r\nEND:VALARM");
  // The last argument only labels the trigger as counted from the end; the duration itself stays
  // -PT15M.
  EXPECT_EQ(AlarmToVersit(0, display, vf8bit, true),
            "VALARM\r\nDESCRIPTION:Reminder\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DURATION;RELATED=END:-PT15M\r\n"
            "END:VALARM");

  TvAlarm audio;
  audio.Action = aaAudio;
  audio.Trigger = At(2024, 1, 15, 9, 30);  // absolute: never counts from the end
  audio.LastAck = At(2024, 1, 15, 9, 31);
  audio.Value = "file:///sounds/bell.wav";
  EXPECT_EQ(AlarmToVersit(0, audio, vf8bit, true),
            "VALARM\r\nACTION:AUDIO\r\nTRIGGER;VALUE=DATE-TIME:20240115T083000Z\r\n"
            "X-MOZ-LASTACK:20240115T083100Z\r\nATTACH:file:///sounds/bell.wav\r\nEND:VALARM");

  TvAlarm email;
  email.Action = aaEmail;
  // A whole day is written as -P1D rather than in hours. For this action Value is an address and
  // goes out as ATTENDEE, where the audio alarm wrote it as ATTACH.
  email.Trigger = -1;
  email.Value = "boss@example.org";
  EXPECT_EQ(AlarmToVersit(0, email, vf8bit, false),
            "VALARM\r\nACTION:EMAIL\r\nTRIGGER;VALUE=DURATION:-P1D\r\nATTENDEE:mailto:boss@example.org\r\nEND:VALARM");

  // Each alarm reads back as it was written.
  for (const TvAlarm* alarm : {&display, &audio, &email}) {
    // Start and end are 0, so the reader has nothing to convert by and must return the triggers
    // unchanged.
    const TvAlarm back = VersitToAlarm(0, 0, "BEGIN:" + AlarmToVersit(0, *alarm, vf8bit, false), vf8bit, "", false);
    EXPECT_EQ(back.Action, alarm->Action);
    EXPECT_NEAR(back.Trigger, alarm->Trigger, 1e-9);
    EXPECT_NEAR(back.LastAck, alarm->LastAck, 1e-9);
    EXPECT_EQ(back.Title, alarm->Title);
    EXPECT_EQ(back.Value, alarm->Value);
  }
}

TEST_F(VersitRecords, AlarmsReadFromPeers) {
  const TDateTime start = At(2024, 1, 15, 10), end = At(2024, 1, 15, 11);
  // relatedEnd is the reckoning the caller wants the result in; RELATED in the body is the one the
  // peer used. The trigger moves by the event's length, here 60 minutes, when the two differ: -15
  // from the end becomes +45 from the start.
  auto read = [&](const std::string& body, bool relatedEnd, TDateTime s, TDateTime e) {
    return VersitToAlarm(s, e, "BEGIN:VALARM\r\n" + body + "END:VALARM\r\n", vf8bit, "VALARM", relatedEnd);
  };
  // A trigger counted from the end moves to the start's reckoning and back.
  EXPECT_NEAR(read("ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT15M\r\n", false, start, end).Trigger, 45.0 / 1440, 1e-9);
  // The opposite move: 15 minutes before the start is 60 + 15 = 75 minutes before the end.
  EXPECT_NEAR(read("ACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n", true, start, end).Trigger, -75.0 / 1440, 1e-9);
  EXPECT_NEAR(read("ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT15M\r\n", true, start, end).Trigger, -15.0 / 1440, 1e-9);
  // Without an end there is nothing to move by; all-day dates span their days.
  EXPECT_NEAR(read("TRIGGER;RELATED=END:-PT15M\r\n", false, start, 0).Trigger, -15.0 / 1440, 1e-9);
  // Negative dates mark all-day events, so the span must come from their absolute values. From the
  // 15th to the 16th is 24 hours, less one hour gives 23/24.
  EXPECT_NEAR(read("TRIGGER;RELATED=END:-PT1H\r\n", false, -At(2024, 1, 15), -At(2024, 1, 16)).Trigger, 23.0 / 24,
              1e-9);
  // An absolute trigger is a local time and is never moved.
  EXPECT_NEAR(read("TRIGGER;VALUE=DATE-TIME;RELATED=END:20240115T080000Z\r\n", false, start, end).Trigger,
              At(2024, 1, 15, 9), 1e-9);

  // An acknowledgement far in the future is cut to kMaxAlarmLastAck.
  EXPECT_EQ(read("ACTION:DISPLAY\r\nX-MOZ-LASTACK:20400101T000000Z\r\n", false, start, end).LastAck, kMaxAlarmLastAck);
  // A missing ACTION gives aaNone, whereas an unknown one, as in the next check, becomes an audio
  // alarm.
  EXPECT_EQ(read("TRIGGER:-PT5M\r\n", false, start, end).Action, aaNone);
  EXPECT_EQ(read("ACTION:SING\r\n", false, start, end).Action, aaAudio);
  const TvAlarm email = read("ACTION:EMAIL\r\nATTENDEE:mailto:Boss\r\nDESCRIPTION:Go\r\n", false, start, end);
  EXPECT_EQ(email.Action, aaEmail);
  EXPECT_EQ(email.Value, "boss");
  EXPECT_EQ(email.Title, "Go");
  EXPECT_EQ(read("ACTION:PROCEDURE\r\nATTACH:/bin/true\r\n", false, start, end).Value, "/bin/true");
}

TEST_F(VersitRecords, AlarmsInTheSevenBitForm) {
  const TDateTime start = At(2024, 1, 15, 10);
  TvAlarm alarm;
  alarm.Action = aaDisplay;
  alarm.Trigger = -15.0 / 1440;
  // This form holds a point in time, not an offset: 10:00 less 15 minutes is 09:45 in Berlin,
  // 08:45 UTC.
  EXPECT_EQ(AlarmToVersit(start, alarm, vf7bit, false), "20240115T084500Z");
  // An all-day event counts from local midnight, so the alarm falls at 23:45 the day before, 22:45
  // UTC.
  EXPECT_EQ(AlarmToVersit(-At(2024, 1, 15), alarm, vf7bit, false), "20240114T224500Z");  // all day
  EXPECT_EQ(AlarmToVersit(0, alarm, vf7bit, false), "");                                 // nothing to count from
  TvAlarm absolute = alarm;
  absolute.Trigger = At(2024, 1, 14, 18);
  EXPECT_EQ(AlarmToVersit(start, absolute, vf7bit, false), "20240114T170000Z");

  // The reader gives back the trigger the writer counted from the start.
  TvAlarm back = VersitToAlarm(start, 0, "20240115T084500Z;PT5M;2;Reminder", vf7bit, "DALARM", false);
  // The action comes from the property name, DALARM for display and AALARM for audio, since the
  // value doesn't carry it.
  EXPECT_EQ(back.Action, aaDisplay);
  EXPECT_NEAR(back.Trigger, alarm.Trigger, 1e-9);
  EXPECT_EQ(AlarmToVersit(start, back, vf7bit, false), "20240115T084500Z");
  back = VersitToAlarm(start, 0, "20240114T170000Z", vf7bit, "AALARM", false);
  EXPECT_EQ(back.Action, aaAudio);
  // 18:00 on the 14th is 16 hours before the start, so a trigger written as absolute comes back as
  // relative when a start is given.
  EXPECT_NEAR(back.Trigger, -16.0 / 24, 1e-9);
  // Without a start, or further than ten years from it, the time stays absolute.
  EXPECT_NEAR(VersitToAlarm(0, 0, "20240114T170000Z", vf7bit, "AALARM", false).Trigger, At(2024, 1, 14, 18), 1e-9);
  EXPECT_NEAR(VersitToAlarm(At(2040, 1, 1), 0, "20240114T170000Z", vf7bit, "AALARM", false).Trigger,
              At(2024, 1, 14, 18), 1e-9);
  // An unknown property name gives aaNone, unlike an unknown ACTION in the 8-bit form.
  EXPECT_EQ(VersitToAlarm(start, 0, "20240114T170000Z", vf7bit, "XALARM", false).Action, aaNone);
  EXPECT_EQ(VersitToAlarm(start, 0, "soon", vf7bit, "DALARM", false).Trigger, 0);
}

TEST_F(VersitRecords, FreeBusyPeriods) {
  TvFreeBusy fb;
  fb.Start_ = At(2024, 1, 15, 10);
  fb.End_ = At(2024, 1, 15, 11, 30);
  EXPECT_EQ(FreeBusyToVersit(fb), "20240115T090000Z/20240115T103000Z");

  // From a comma-separated list the first period is taken. The end may be a time or a duration
  // added to the start; without either it is 0. If the start can't be read, the duration is
  // dropped too and both fields stay 0.
  const struct {
    const char* Text;
    TDateTime Start, End;
  } cases[] = {
      {"20240115T090000Z/20240115T103000Z,20240116T090000Z/20240116T100000Z", At(2024, 1, 15, 10),
       At(2024, 1, 15, 11, 30)},
      {"20240115T090000Z/PT1H30M", At(2024, 1, 15, 10), At(2024, 1, 15, 11, 30)},
      {"20240115T090000Z/P1D", At(2024, 1, 15, 10), At(2024, 1, 16, 10)},
      {"20240115T090000Z", At(2024, 1, 15, 10), 0},
      {"garbage/PT1H", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const TvFreeBusy read = VersitToFreeBusy(c.Text);
    EXPECT_NEAR(read.Start_, c.Start, 1e-9) << c.Text;
    EXPECT_NEAR(read.End_, c.End, 1e-9) << c.Text;
  }
}

}  // namespace
}  // namespace gs
