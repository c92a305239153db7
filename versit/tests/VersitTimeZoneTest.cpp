// Time zones: the bias of northern, southern and odd zones against the
// machine's own zone, offset texts, and VTIMEZONE written and read back.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/ZoneFixture.h"
#include "versit/VersitTimeZone.h"
#include "versit/tests/VersitTestZones.h"
#include "versit/VersitValues.h"

namespace gs {
namespace {

using VersitZones = test::ZoneTest;

using test::CentralEurope;
using test::EasternUS;
using test::SouthEastAustralia;

TEST_F(VersitZones, BiasOfZoneAgainstMachine) {
  const TDateTime july = At(2024, 7, 1, 12), january = At(2024, 1, 15, 12);
  TvTimeZone berlin = CentralEurope();
  EXPECT_NEAR(TimeZoneBias(july, berlin, true), 2.0 / 24, 1e-12);
  EXPECT_NEAR(TimeZoneBias(january, berlin, true), 1.0 / 24, 1e-12);
  EXPECT_NEAR(TimeZoneBias(july, berlin, false), 0, 1e-12);  // the machine is in that zone
  EXPECT_NEAR(TimeZoneBias(january, berlin, false), 0, 1e-12);
  // Switch instants are the zone's wall times.
  EXPECT_NEAR(TimeZoneBias(At(2024, 3, 31, 1, 59), berlin, true), 1.0 / 24, 1e-12);
  EXPECT_NEAR(TimeZoneBias(At(2024, 3, 31, 2), berlin, true), 2.0 / 24, 1e-12);
  EXPECT_NEAR(TimeZoneBias(At(2024, 10, 27, 3), berlin, true), 1.0 / 24, 1e-12);

  TvTimeZone sydney = SouthEastAustralia();
  EXPECT_NEAR(TimeZoneBias(january, sydney, true), 11.0 / 24, 1e-12);
  EXPECT_NEAR(TimeZoneBias(july, sydney, true), 10.0 / 24, 1e-12);
  EXPECT_NEAR(TimeZoneBias(january, sydney, false), 10.0 / 24, 1e-12);

  TvTimeZone noDaylight = berlin;
  noDaylight.Daylight.Active = false;
  EXPECT_NEAR(TimeZoneBias(july, noDaylight, true), 1.0 / 24, 1e-12);
  TvTimeZone unbuildable = berlin;
  unbuildable.Daylight.Recurrence.Month = 13;
  EXPECT_NEAR(TimeZoneBias(january, unbuildable, true), 2.0 / 24, 1e-12);

  UseZone("America/Sao_Paulo");
  EXPECT_NEAR(TimeZoneBias(january, sydney, false), 14.0 / 24, 1e-12);
  UseZone("UTC");
  EXPECT_NEAR(TimeZoneBias(july, berlin, false), 2.0 / 24, 1e-12);
}

// The switch days are kept per thread by zone rules and year: every answer
// must still come from its own year and its own rules, in any order of
// questions (a year's days taken for the next one move a switch by a day).
TEST_F(VersitZones, BiasKeepsYearAndRulesApart) {
  const TvTimeZone berlin = CentralEurope(), sydney = SouthEastAustralia(), ny = EasternUS();
  TvTimeZone laterSpring = berlin;  // the same name, daylight from April's last Sunday
  laterSpring.Daylight.Recurrence.Month = 4;
  const struct {
    const TvTimeZone* Zone;
    TDateTime Value;
    double Hours;
  } cases[] = {
      {&ny, At(2025, 3, 9, 1, 59), -5},      {&ny, At(2025, 3, 9, 2), -4},
      {&ny, At(2026, 3, 8, 12), -4},         {&ny, At(2025, 3, 8, 12), -5},  // 2026 switches a day earlier
      {&ny, At(2026, 3, 8, 1, 59), -5},      {&berlin, At(2026, 4, 1), 2},
      {&laterSpring, At(2026, 4, 1), 1},     {&laterSpring, At(2026, 4, 26, 2), 2},
      {&berlin, At(2026, 3, 29, 1, 59), 1},  {&sydney, At(2025, 12, 31, 23, 59, 59), 11},
      {&sydney, At(2026, 4, 5, 2, 59), 11},  {&sydney, At(2026, 4, 5, 3), 10},
      {&sydney, At(2026, 10, 4, 2), 11},     {&ny, At(2026, 12, 31, 23, 59, 59), -5},
      {&ny, At(2027, 3, 14, 2), -4},         {&ny, At(2027, 3, 13, 12), -5},
      {&ny, At(1850, 7, 1), -4},             {&ny, At(1850, 1, 1), -5},
  };
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : cases)
      EXPECT_NEAR(TimeZoneBias(c.Value, *c.Zone, true), c.Hours / 24, 1e-12)
          << c.Zone->Daylight.Recurrence.Month << " " << c.Value << " pass " << pass;
}

TEST_F(VersitZones, ZonedDateTimesBothWays) {
  const TvTimeZone ny = EasternUS();
  TvTimeFormat format = tfUTC;
  const TDateTime local = VersitToDateTime("20240715T120000", vkDateTime, &format, &ny);
  EXPECT_NEAR(local, At(2024, 7, 15, 18), 1e-9);
  EXPECT_EQ(format, tfTZ);
  EXPECT_EQ(DateTimeToVersit(local, vkDateTime, tfTZ, &ny), "20240715T120000");
  // A "Z" value read with a zone is still UTC, reported as zoned.
  EXPECT_NEAR(VersitToDateTime("20240115T110000Z", vkDateTime, &format, &ny), At(2024, 1, 15, 12), 1e-9);
  EXPECT_EQ(format, tfTZ);
}

TEST(VersitZoneOffsets, BothWays) {
  const struct {
    const char* Text;
    double Days;
  } reads[] = {{"+0100", 1.0 / 24},  {"-0530", -5.5 / 24},  {"+0000", 0},       {"0545", 5.75 / 24},
               {"+005328", (53 * 60 + 28) / 86400.0},      {"-001730", -(17 * 60 + 30) / 86400.0},
               {"", 0},              {"junk", 0},           {"+1", 1.0 / 1440},
               // No zone is a day away: such an offset shifted its events
               // by days or years, and by an hour more on every write.
               {"+2359", (23 * 60 + 59) / 1440.0}, {"+2400", 0}, {"-995959", 0}, {"+1900329", 0}};
  for (const auto& r : reads) EXPECT_NEAR(VersitToZoneOffset(r.Text), r.Days, 1e-12) << r.Text;
  EXPECT_EQ(ZoneOffsetToVersit(-5.5 / 24), "-0530");
  EXPECT_EQ(ZoneOffsetToVersit(0), "+0000");
  EXPECT_EQ(ZoneOffsetToVersit(2.0 / 24), "+0200");
  EXPECT_EQ(ZoneOffsetToVersit((53 * 60 + 28) / 86400.0), "+0053");
}

TEST(VersitTimeZoneText, WrittenAndReadBack) {
  const TvTimeZone berlin = CentralEurope();
  const std::string text = TimeZoneToVersit(berlin, vf8bit);
  EXPECT_EQ(text,
            "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
            "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
            "DTSTART:19700101T030000\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
            "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
            "DTSTART:19700101T020000\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
            "END:VTIMEZONE\r\n");

  for (TVersitFormat format : {vf8bit, vf7bit}) {
    TvTimeZone back;
    ASSERT_TRUE(VersitToTimeZone(TimeZoneToVersit(berlin, format), back, format));
    EXPECT_EQ(back.TZID, "Europe/Berlin");
    for (TvTimeZoneData TvTimeZone::*pair : {&TvTimeZone::Standard, &TvTimeZone::Daylight}) {
      const TvTimeZoneData &want = berlin.*pair, &got = back.*pair;
      EXPECT_TRUE(got.Active);
      EXPECT_EQ(got.TZName, want.TZName);
      EXPECT_NEAR(got.TZOffsetFrom, want.TZOffsetFrom, 1e-12);
      EXPECT_NEAR(got.TZOffsetTo, want.TZOffsetTo, 1e-12);
      EXPECT_NEAR(got.DTStart, want.DTStart, 1e-9);
      EXPECT_EQ(got.Recurrence.Type_, rtYearDaily) << int(format);
      EXPECT_EQ(got.Recurrence.Day, 1) << int(format);
      EXPECT_EQ(got.Recurrence.Week, 5) << int(format);
      // The rule stays an RRULE value in the 7-bit format too, month included.
      EXPECT_EQ(got.Recurrence.Month, want.Recurrence.Month) << int(format);
    }
  }

  TvTimeZone plain = berlin;
  plain.Daylight.Active = false;
  plain.Standard.DTStart = 0;
  plain.Standard.Recurrence = TvRecurrence();
  EXPECT_EQ(TimeZoneToVersit(plain, vf8bit),
            "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\n"
            "TZOFFSETTO:+0100\r\nTZNAME:CET\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n");
}

TEST(VersitTimeZoneText, LastBlockWinsAndNamesAreExact) {
  TvTimeZone tz;
  tz.Daylight.Active = true;  // overwritten by the read
  ASSERT_TRUE(VersitToTimeZone("BEGIN:VTIMEZONE\r\nTZID:Old/Zone\r\nTZURL:http://tz/x\r\n"
                               "BEGIN:STANDARD\r\nTZOFFSETTO:+0100\r\nTZNAME:LMT\r\nEND:STANDARD\r\n"
                               "BEGIN:STANDARD\r\nTZOFFSETTO:+0200\r\nTZNAME:NEW\r\nEND:STANDARD\r\n"
                               "END:VTIMEZONE",
                               tz, vf8bit));
  EXPECT_EQ(tz.TZID, "Old/Zone");
  EXPECT_EQ(tz.TZURL, "http://tz/x");
  EXPECT_EQ(tz.Standard.TZName, "NEW");
  EXPECT_NEAR(tz.Standard.TZOffsetTo, 2.0 / 24, 1e-12);
  EXPECT_FALSE(tz.Daylight.Active);
  EXPECT_EQ(tz.Daylight.TZOffsetTo, 0);
  EXPECT_EQ(tz.Daylight.TZName, "");

  ASSERT_TRUE(VersitToTimeZone("BEGIN:VTIMEZONE\r\nTZID:x\r\nBEGIN:standard\r\nTZOFFSETTO:+0100\r\n"
                               "END:standard\r\nEND:VTIMEZONE",
                               tz, vf8bit));
  EXPECT_FALSE(tz.Standard.Active);
}

}  // namespace
}  // namespace gs
