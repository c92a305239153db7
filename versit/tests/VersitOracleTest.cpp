// What our writer produces, read by other implementations: Python's vobject
// (vCards 3.0 and 2.1, iCalendar with its own VTIMEZONE rules) and icalendar
// must give back the properties and values we wrote. The reading is done by
// tests/data/versit_oracle.py under Debian's python3.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "testsupport/ZoneFixture.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/TestSupport.h"
#include "versit/VersitTimeZone.h"
#include "versit/VersitUnitCard.h"
#include "versit/VersitValues.h"

namespace gs {
namespace {

// Debian's interpreter, where python3-vobject and python3-icalendar live (a
// python3 earlier in PATH may be another installation without them).
constexpr char kPython[] = "/usr/bin/python3";

// Fixture for the tests that need Python: it checks for the two modules before each test and gives
// Read, which runs the oracle script on a text and returns what it printed.
class VersitOracle : public test::ZoneTest {
protected:
  void SetUp() override {
    // The base class goes first, because it sets up the machine time zone that the calendar test
    // depends on.
    test::ZoneTest::SetUp();
    std::string out;
    if (RunProgram({kPython, "-c", "import vobject, icalendar"}, &out, 60000) != 0) {
      // A skipped test is easy to overlook, so under CI missing modules are a failure; on a
      // developer's machine they only skip the test.
      if (test::UnderCI()) FAIL() << "python3-vobject or python3-icalendar is missing: " << out;
      GTEST_SKIP() << "python3-vobject or python3-icalendar is missing";
    }
  }

  // The oracle's reading of text, one "NAME<TAB>value" line per property.
  std::string Read(const std::string& mode, const std::string& text) {
    const std::string file = FDir / "object.txt";
    // Binary mode keeps the CR LF line ends as written. The unnamed stream is closed at the end of
    // this statement, so the file is complete before the script opens it. A second Read in one
    // test overwrites the file.
    std::ofstream(file, std::ios::binary) << text;
    std::string out;
    const int rc = RunProgram({kPython, std::string(GS_TEST_DATA_DIR) + "/versit_oracle.py", mode, file}, &out, 60000);
    // EXPECT rather than ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  test::TempDir FDir;
};

std::string Photo() {
  std::string data;
  // The factor 37 is odd, so i * 37 + 11 gives no byte twice within 256 steps. The 200 bytes are
  // all different and run through control characters and values above 127, which a text encoding
  // would damage.
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 37 + 11);
  return data;
}

// A long value that folds, with UTF-8 across the fold, escapes and a line break.
const std::string kLongNote = "Line one, with; specials\\ and caf\xC3\xA9\n" + std::string(150, 'x') +
                              "\xE2\x82\xAC\xE2\x82\xAC" + std::string(200, 'y');
// The oracle prints one line per property, so it doubles backslashes and shows a line break as \n.
// Commas and semicolons appear bare: the versit escapes are already undone, and this is only the
// printed form.
const std::string kLongNoteOut = "Line one, with; specials\\\\ and caf\xC3\xA9\\n" + std::string(150, 'x') +
                                 "\xE2\x82\xAC\xE2\x82\xAC" + std::string(200, 'y');

TEST_F(VersitOracle, VCardsThreeAndTwoOne) {
  TVersitParser card;
  card.Data.ObjectType = "VCARD";
  card.Data.Version = "3.0";
  card.AddItem("FN", "Jos\xC3\xA9 M\xC3\xBCller", veNone);
  NameToVersit(TvCardName{"M\xC3\xBCller", "Jos\xC3\xA9", "", "Dr.", ""}, card);
  PVersitItem email = card.AddItem("EMAIL", "jose@example.org", veNone);
  card.AddAttribute(*email, "TYPE", "HOME,WORK");
  card.AddItem("NOTE", kLongNote, veNone);
  // The list is split at commas alone. It gives "friends" and "b;c", which the oracle joins with a
  // bar, so a semicolon that split a category would show.
  CategoriesToVersit("friends, b;c", card);
  card.AddItem("PHOTO", Photo(), veBase64);
  card.AddItem("X-SKYPE", "jose.m", veNone);

  TVersitParser old;
  old.Data.ObjectType = "VCARD";
  old.Data.Version = "2.1";
  // This card is built and not read, so the 7-bit format has to be set by hand along with the
  // version.
  old.Data.Format = vf7bit;
  old.AddItem("FN", "Jos\xC3\xA9", veNone);
  old.AddItem("NOTE", "two\nlines = ok", veNone);
  old.AddItem("TEL", "+49 30 1234", veNone);

  // Properties are expected in the order they were added, after VERSION. In the 7-bit card FN
  // carries a CHARSET because it holds a non-ASCII letter, while the plain ASCII NOTE and TEL have
  // none.
  const std::string want =
      "VERSION\t3.0\n"
      "FN\tJos\xC3\xA9 M\xC3\xBCller\n"
      "N\tM\xC3\xBCller;Jos\xC3\xA9;;Dr.;\n"
      "EMAIL;TYPE=HOME,WORK\tjose@example.org\n"
      "NOTE\t" + kLongNoteOut + "\n"
      "CATEGORIES\tfriends|b;c\n"
      "PHOTO;ENCODING=BASE64;VALUE=BINARY\tbase64:" + Base64EncodeStr(Photo()) + "\n"
      "X-SKYPE\tjose.m\n"
      "VERSION\t2.1\n"
      "FN;CHARSET=UTF-8\tJos\xC3\xA9\n"
      "NOTE\ttwo\\nlines = ok\n"
      "TEL\t+49 30 1234\n";
  // Both cards go to the script as one text, so this also shows that the end of the first is
  // found.
  EXPECT_EQ(Read("vcard", card.GetVersit() + old.GetVersit()), want);
}

// The card object written as 3.0 and as 4.0: vobject must read back the
// names, phones, e-mail addresses and postal addresses we hold.
TEST_F(VersitOracle, CardObjectThreeAndFour) {
  std::string both;
  for (const char* version : {"3.0", "4.0"}) {
    TvCard card;
    card.Data.Version = version;
    card.FN = "Jos\xC3\xA9 M\xC3\xBCller";
    card.Name = TvCardName{"M\xC3\xBCller", "Jos\xC3\xA9", "Maria", "Dr.", "Jr."};
    TvCardPhone& work = card.Phone.emplace_back();
    // The types are flags by position; the two set here come out as TYPE=WORK,VOICE. The next
    // phone has none set and must be written without a TYPE parameter.
    work.Types[2] = work.Types[4] = true;  // WORK, VOICE
    work.Phone = "+49 30 1234";
    card.Phone.emplace_back().Phone = "+49 170 5";
    TvCardEmail& mail = card.Email.emplace_back();
    mail.Types[0] = true;  // INTERNET
    mail.Email = "jose@example.org";
    TvCardAddress& home = card.Address.emplace_back();
    home.Types[5] = true;  // HOME
    // The semicolon and the comma are part of the street. Without escaping, the semicolon would
    // start the next field of ADR and push Berlin and the postal code out of place.
    home.Street = "Hauptstr. 1, Hof; links";
    home.Locality = "Berlin";
    home.PostalCode = "10115";
    home.Country = "Deutschland \xE2\x82\xAC";
    TvCardAddress& box = card.Address.emplace_back();
    box.PostOffice = "PO 5";
    box.Locality = "K\xC3\xB6ln";
    both += card.GetVersit(true);
  }
  // Lines follow the writer's order, not the order of the assignments above: ADR comes before TEL
  // and EMAIL. Both versions must read back the same except for VERSION.
  const std::string common =
      "FN\tJos\xC3\xA9 M\xC3\xBCller\n"
      "N\tM\xC3\xBCller;Jos\xC3\xA9;Maria;Dr.;Jr.\n"
      "ADR;TYPE=HOME\t;;Hauptstr. 1, Hof; links;Berlin;;10115;Deutschland \xE2\x82\xAC\n"
      "ADR\tPO 5;;;K\xC3\xB6ln;;;\n"
      "TEL;TYPE=WORK,VOICE\t+49 30 1234\n"
      "TEL\t+49 170 5\n"
      "EMAIL;TYPE=INTERNET\tjose@example.org\n";
  EXPECT_EQ(Read("vcard", both), "VERSION\t3.0\n" + common + "VERSION\t4.0\n" + common);
}

// A calendar with its own zone under a name no zone database knows, so the
// readers must take the offsets from our VTIMEZONE rules.
std::string Calendar(const TDateTime summerNoon, const TDateTime winterDay) {
  TvTimeZone zone;
  zone.TZID = "Custom/Central";
  for (TvTimeZoneData* rule : {&zone.Standard, &zone.Daylight}) {
    const bool standard = rule == &zone.Standard;
    rule->Active = true;
    // Offsets are fractions of a day. The standard rule goes from +2 to +1 hours, the daylight
    // rule from +1 to +2.
    rule->TZOffsetFrom = (standard ? 2 : 1) / 24.0;
    rule->TZOffsetTo = (standard ? 1 : 2) / 24.0;
    rule->TZName = standard ? "CET" : "CEST";
    // 25 October and 29 March 1970 were the last Sundays of their months, matching the recurrence
    // set below. The times added next, 3:00 and 2:00, are wall times before the clock changes.
    TryEncodeDate(1970, standard ? 10 : 3, standard ? 25 : 29, rule->DTStart);
    rule->DTStart += (standard ? 3 : 2) / 24.0;
    rule->Recurrence.Type_ = rtYearDaily;
    rule->Recurrence.YearRepeat = 1;
    rule->Recurrence.Month = standard ? 10 : 3;
    rule->Recurrence.Day = 1;
    rule->Recurrence.Week = 5;
  }

  TVersitParser cal;
  cal.Data.ObjectType = "VCALENDAR";
  cal.Data.Version = "2.0";
  cal.Data.ProdID = "-//gatesifter//versit oracle//EN";
  // The zone writer returns a finished block. Its first six characters, "BEGIN:", are cut off
  // because the item's name supplies them again, and Trim removes the last line break because the
  // item brings its own. vePlain keeps the line breaks inside the block from being escaped.
  cal.AddItem(kVersitBeginName, Trim(TimeZoneToVersit(zone, vf8bit)).substr(6), vePlain);

  TVersitParser event;
  event.Data.ObjectType = "VEVENT";
  event.AddItem("UID", "one@example.org", veNone);
  event.AddItem("SUMMARY", "Meeting, with; specials", veNone);
  event.AddItem("DESCRIPTION", kLongNote, veNone);
  event.AddItem("LOCATION", "Room \xE2\x82\xAC", veNone);
  CategoriesToVersit("work,b;c", event);
  PVersitItem item = nullptr;
  DateTimeToVersit(summerNoon, vkDateTime, tfTZ, &zone, "DTSTART", &event, &item);
  // DateTimeToVersit hands back the item it added, and the zone's name is put on it here. Without
  // TZID the readers could not tie the local time to the VTIMEZONE block.
  event.AddAttribute(*item, "TZID", zone.TZID);
  DateTimeToVersit(summerNoon + 1.5 / 24, vkDateTime, tfTZ, &zone, "DTEND", &event, &item);
  event.AddAttribute(*item, "TZID", zone.TZID);
  DateTimeToVersit(summerNoon, vkDateTime, tfUTC, nullptr, "DTSTAMP", &event);
  event.AddItem("X-GS-FLAG", "a,b", veNone);
  TVersitParser alarm;
  alarm.Data.ObjectType = "VALARM";
  alarm.AddItem("ACTION", "DISPLAY", veNone);
  // A duration is a fraction of a day too: -15/1440 is a quarter of an hour before the start.
  // Python prints it as "-1 day, 23:45:00", the form expected below.
  DateTimeToVersit(-15.0 / 1440, vkDuration, tfUTC, nullptr, "TRIGGER", &alarm);
  alarm.AddItem("DESCRIPTION", "Reminder", veNone);
  event.AddNestedObject(alarm);
  cal.AddNestedObject(event);

  TVersitParser winter;
  winter.Data.ObjectType = "VEVENT";
  winter.AddItem("UID", "two@example.org", veNone);
  winter.AddItem("SUMMARY", "All day", veNone);
  // The minus sign marks a date without a time, so this start comes back as 2024-01-15 alone,
  // while the end has 10:00 at the winter offset +01:00.
  DateTimeToVersit(-winterDay, vkDateTime, tfUTC, nullptr, "DTSTART", &winter);
  DateTimeToVersit(winterDay + 10.0 / 24, vkDateTime, tfTZ, &zone, "DTEND", &winter, &item);
  winter.AddAttribute(*item, "TZID", zone.TZID);
  cal.AddNestedObject(winter);
  return cal.GetVersit();
}

TEST_F(VersitOracle, CalendarWithOwnTimeZone) {
  // Machine time in Berlin: 12:00 and 10:00 local are the same wall times in
  // the custom zone, which follows Berlin's rules.
  const std::string text = Calendar(At(2024, 7, 15, 12), At(2024, 1, 15));
  const std::string common =
      "UID\tone@example.org\n"
      "SUMMARY\tMeeting, with; specials\n"
      "DESCRIPTION\t" + kLongNoteOut + "\n"
      "LOCATION\tRoom \xE2\x82\xAC\n"
      "CATEGORIES\twork|b;c\n";
  // The -UTC lines show the offset vobject worked out from our rules, 2:00:00 in July and 1:00:00
  // in January, so both the daylight and the standard rule are put to use.
  EXPECT_EQ(Read("ical-vobject", text),
            common +
                "DTSTART\t2024-07-15T12:00:00+02:00\nDTSTART-UTC\t2:00:00\n"
                "DTEND\t2024-07-15T13:30:00+02:00\nDTEND-UTC\t2:00:00\n"
                "DTSTAMP\t2024-07-15 10:00:00+00:00\n"
                "X-GS-FLAG\ta,b\n"
                "VALARM-TRIGGER\t-1 day, 23:45:00\nVALARM-ACTION\tDISPLAY\n"
                "UID\ttwo@example.org\nSUMMARY\tAll day\n"
                "DTSTART\t2024-01-15\n"
                "DTEND\t2024-01-15T10:00:00+01:00\nDTEND-UTC\t1:00:00\n");
  // The same text for the second reader. It must agree on the values; the expected lines differ in
  // how DTSTAMP is printed and in leaving out the offsets and the alarm's action.
  EXPECT_EQ(Read("ical-icalendar", text),
            common +
                "DTSTART\t2024-07-15T12:00:00+02:00\n"
                "DTEND\t2024-07-15T13:30:00+02:00\n"
                "DTSTAMP\t2024-07-15T10:00:00+00:00\n"
                "X-GS-FLAG\ta,b\n"
                "VALARM-TRIGGER\t-1 day, 23:45:00\n"
                "UID\ttwo@example.org\nSUMMARY\tAll day\n"
                "DTSTART\t2024-01-15\n"
                "DTEND\t2024-01-15T10:00:00+01:00\n");
}

}  // namespace
}  // namespace gs
