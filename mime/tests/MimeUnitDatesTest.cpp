/*
 * Checks the mail date functions in both directions: a date value to header text, and header text
 * back to a value, in UTC or local time. The fixture lets a test choose the time zone, which has
 * to happen before any call that depends on local time. Date values count in days, so comparisons
 * use small fractions of a day as tolerance. In the parse tables an expected value of 0 means that
 * the text was rejected. The last tests carry the same dates on to file dates and check the month
 * and weekday helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "testsupport/ZoneFixture.h"
#include "mime/MimeUnit.h"
#include "platform/DateTimeCore.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using DateText = test::ZoneTest;

TEST_F(DateText, FormatWithGivenZones) {
  const TDateTime v = At(2026, 12, 10, 11, 46, 22);
  // A zone passed in is appended as it is and doesn't shift the time; the flag in the next check
  // drops it again.
  EXPECT_EQ(RFC822DateText(v, false, "+0100"), "Thu, 10 Dec 2026 11:46:22 +0100");
  EXPECT_EQ(RFC822DateText(v, true, "+0100"), "Thu, 10 Dec 2026 11:46:22");
  EXPECT_EQ(RFC822DateText(v, true), "Thu, 10 Dec 2026 11:46:22");
  EXPECT_EQ(RFC822DateText(At(2026, 1, 5, 7, 8, 9), false, "GMT"), "Mon, 05 Jan 2026 07:08:09 GMT");
  // A value that is not a number gives an empty text rather than a made-up date.
  EXPECT_EQ(RFC822DateText(std::nan(""), false), "");

  TSystemTime t;
  t.Year = 2026, t.Month = 3, t.Day = 1, t.DayOfWeek = 0, t.Hour = 23, t.Minute = 59, t.Second = 59;
  EXPECT_EQ(FormatRFC822Date(t, false, "-0500"), "Sun, 01 Mar 2026 23:59:59 -0500");
  t.Month = 13;  // out of range: no name, no crash
  // The missing month leaves its two surrounding blanks, so "01" and "2026" stand two blanks
  // apart.
  EXPECT_EQ(FormatRFC822Date(t, true), "Sun, 01  2026 23:59:59");

  // The sign covers hours and minutes together: -90 minutes is one hour and thirty, written
  // "-0130".
  EXPECT_EQ(FormatZoneOffset(-90), "-0130");
  EXPECT_EQ(FormatZoneOffset(0), "+0000");
  EXPECT_EQ(FormatZoneOffset(330), "+0530");
}

// A date carries the offset of its own season, in zones north and south and
// on both sides of UTC.
TEST_F(DateText, LocalOffsetsFollowTheDate) {
  // The bias has the opposite sign of the offset, because it is what must be added to local time
  // to reach UTC: "+0100" goes with -60. Sydney has its larger offset in January, which catches
  // code that assumes northern seasons.
  const struct {
    const char* zone;
    std::string winter, summer;  // 10 January, 10 July
    int32_t winterBias, summerBias;
  } zones[] = {
      {"Europe/Prague", "+0100", "+0200", -60, -120},
      {"America/New_York", "-0500", "-0400", 300, 240},
      {"Australia/Sydney", "+1100", "+1000", -660, -600},
      {"Asia/Kolkata", "+0530", "+0530", -330, -330},
  };
  for (const auto& z : zones) {
    UseZone(z.zone);
    const TDateTime jan = At(2026, 1, 10, 12), jul = At(2026, 7, 10, 12);
    EXPECT_EQ(RFC822DateText(jan, false), "Sat, 10 Jan 2026 12:00:00 " + z.winter) << z.zone;
    EXPECT_EQ(RFC822DateText(jul, false), "Fri, 10 Jul 2026 12:00:00 " + z.summer) << z.zone;
    EXPECT_EQ(TimeZoneBiasMinutes(jan), z.winterBias) << z.zone;
    EXPECT_EQ(TimeZoneBiasMinutes(jul), z.summerBias) << z.zone;

    // Text and parse agree: local -> text -> UTC -> local.
    for (TDateTime v : {jan, jul, At(2026, 3, 29, 4, 30), At(2026, 10, 4, 4, 30), At(1999, 12, 31, 23, 59, 59)}) {
      // The two extra dates lie on days when Prague and Sydney change their clocks, at 4:30, after
      // the change. Taking the bias from the wrong side of the change would bring the value back
      // an hour off.
      const TDateTime back = ParseRFC822Date(RFC822DateText(v, false), true, true);
      EXPECT_NEAR(back, v, 1e-8) << z.zone << " " << RFC822DateText(v, false);
    }
    // "Now" carries the offset of now.
    const std::string now = RFC822DateNow(false, false);
    // The zone is what follows the last blank.
    EXPECT_EQ(now.substr(now.rfind(' ') + 1), LocalZoneOffsetText()) << z.zone;
  }
}

TEST_F(DateText, NowInGMTAndWithoutZone) {
  const std::string gmt = RFC822DateNow(true, true);  // no zone is not applied to GMT
  ASSERT_TRUE(gmt.ends_with(" GMT")) << gmt;
  // Starts at a value the parser must replace, so the 0 checked below is known to have been
  // written.
  int32_t zone = -1;
  // Five seconds, as a fraction of a day, allow for the time between the two readings of the
  // clock.
  EXPECT_NEAR(ParseRFC822Date(gmt, true, false, &zone), NowUTC(), 5.0 / 86400);
  EXPECT_EQ(zone, 0);
  const std::string plain = RFC822DateNow(true, false);
  // Day name, day, month, year and time are parted by four blanks; a zone would add a fifth.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), ' '), 4) << plain;
  EXPECT_NEAR(ParseRFC822Date(plain, false, false), NowLocal(), 5.0 / 86400);
}

TEST_F(DateText, Parse) {
  UseZone("UTC");
  // zone is in minutes east of UTC and is subtracted when toUTC is set: 10:00 at -0130 becomes
  // 11:30. When the time is unusable but the date is good, the bare date comes back, and a zone
  // that was read is reported without being applied, as in the row with "-1:00:00".
  const struct {
    std::string text;
    bool toUTC;
    TDateTime want;
    int32_t zone;
  } cases[] = {
      {"Thu, 10 Dec 2026 11:46:22 +0100", true, At(2026, 12, 10, 10, 46, 22), 60},
      {"Thu, 10 Dec 2026 11:46:22 +0100", false, At(2026, 12, 10, 11, 46, 22), 60},
      {"10 Dec 2026 10:00 -0130", true, At(2026, 12, 10, 11, 30), -90},
      {"Mon,  5 Jan 2026 10:00:00 +0000 (UTC)", true, At(2026, 1, 5, 10), 0},
      {"10 Foo 2026 10:00:00 GMT", true, At(2026, 1, 10, 10), 0},  // unknown month: January
      {"10 dec 2026", true, At(2026, 12, 10), 0},                   // no time, no zone
      {"Thu,10 Dec 2026 11:46:22 +0100", true, 0, 0},  // the byte after the comma goes: day 0
      {"0 Dec 2026 10:00:00 +0000", true, 0, 0},
      {"33 Dec 2026 10:00:00 +0000", true, 0, 0},
      {"31 Apr 2026 10:00:00 +0000", true, 0, 0},
      {"29 Feb 2026 10:00:00 +0000", true, 0, 0},
      {"10 Dec 2026 24:00:00 +0000", true, 0, 0},
      {"10 Dec 2026 10:60:00 +0000", true, 0, 0},
      {"10 Dec 2026 10:00:61 +0000", true, 0, 0},
      {"10 Dec 2026 10:00:60 +0000", true, At(2026, 12, 10), 0},  // the date alone
      {"10 Dec 2026 -1:00:00 +0100", true, At(2026, 12, 10), 60},
      {"10 Dec 0 10:00:00", true, 0, 0},
      {"", true, 0, 0},
      {"garbage", true, 0, 0},
  };
  for (const auto& c : cases) {
    int32_t zone = -1;
    EXPECT_NEAR(ParseRFC822Date(c.text, c.toUTC, false, &zone), c.want, 1e-9) << c.text;
    // For empty text the zone is left unchecked.
    if (!c.text.empty()) {
      EXPECT_EQ(zone, c.zone) << c.text;
    }
  }
  // A two-digit year stays in the first century.
  TDecodedDateTime d{};
  ASSERT_TRUE(TryDecodeDateTime(ParseRFC822Date("10 Dec 26 10:00:00", true, false), d));
  EXPECT_EQ(d.Year, 26);
}

TEST_F(DateText, ParseToLocalUsesTheBiasOfThatDate) {
  UseZone("Europe/Prague");
  // Both halves of the year are tried in one zone, so a parser using today's bias for each date
  // would fail one of them: 10:00 UTC is 12:00 in July but 11:00 in January.
  EXPECT_NEAR(ParseRFC822Date("1 Jul 2026 10:00:00 +0000", true, true), At(2026, 7, 1, 12), 1e-9);
  EXPECT_NEAR(ParseRFC822Date("1 Jan 2026 10:00:00 +0000", true, true), At(2026, 1, 1, 11), 1e-9);
  UseZone("Australia/Sydney");
  EXPECT_NEAR(ParseRFC822Date("1 Jan 2026 10:00:00 +0000", true, true), At(2026, 1, 1, 21), 1e-9);
  EXPECT_NEAR(ParseRFC822Date("1 Jul 2026 10:00:00 +0000", true, true), At(2026, 7, 1, 20), 1e-9);
}

TEST_F(DateText, FileDates) {
  UseZone("Europe/Prague");
  int32_t want = 0;
  ASSERT_TRUE(TryDateTimeToFileDate(At(2026, 12, 10, 11, 46, 22), want));
  // 11:46:22 taken as written and 10:46:22 UTC converted to Prague winter time are the same local
  // moment, so both must give one file date.
  EXPECT_EQ(RFC822DateToFileDate("Thu, 10 Dec 2026 11:46:22 +0100", false, false), want);
  EXPECT_EQ(RFC822DateToFileDate("Thu, 10 Dec 2026 10:46:22 +0000", true, true), want);
  EXPECT_EQ(RFC822DateToFileDate("1 Jan 1970 00:00:00 +0000", false, false), 0);
  // 0 is the answer for text that can't be read as well, so callers can't tell it from the 1970
  // case above.
  EXPECT_EQ(RFC822DateToFileDate("bad", false, false), 0);

  test::TempDir dir;
  std::ofstream(dir / "m.eml", std::ios::binary) << "Subject: x\r\nDate: Thu, 10 Dec 2026 10:46:22 +0000\r\n\r\nb";
  std::ofstream(dir / "n.eml", std::ios::binary) << "Subject: x\r\n\r\nDate: 1 Jan 2026 10:00:00 +0000\r\n";
  EXPECT_EQ(GetMessageFileDate(dir / "m.eml"), want);
  EXPECT_EQ(GetMessageFileDate(dir / "n.eml"), 0);  // a Date line in the body is no header
  EXPECT_EQ(GetMessageFileDate(dir / "missing.eml"), 0);
}

TEST(DateNamesTest, MonthsAndWeekdays) {
  // Three-letter names match in any letter case; anything else, the full name included, returns
  // the second argument.
  EXPECT_EQ(MonthNameToNumber("DEC", 1), 12);
  EXPECT_EQ(MonthNameToNumber("jan", 7), 1);
  EXPECT_EQ(MonthNameToNumber("December", 7), 7);
  EXPECT_EQ(MonthNameToNumber("", 7), 7);

  // Weekdays count from Sunday as 0. Occurrence 5 means the last one even when the month has four:
  // Wednesdays in February 2023 fall on 1, 8, 15 and 22, so the answer is 22. Occurrence 0 gives
  // the last one too, and a month or weekday out of range gives 0.
  const struct {
    int32_t year, month, dow, occurrence, want;
  } cases[] = {
      {2026, 3, 0, 5, 29}, {2026, 3, 0, 1, 1},  {2026, 3, 0, 0, 29}, {2026, 10, 0, 5, 25},
      {2024, 2, 4, 5, 29}, {2023, 2, 3, 5, 22}, {2026, 11, 0, 1, 1}, {2026, 3, 6, 2, 14},
      {2026, 13, 0, 1, 0}, {2026, 3, 7, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NthWeekdayOfMonth(c.year, c.month, c.dow, c.occurrence), c.want)
        << c.year << "-" << c.month << " dow " << c.dow << " #" << c.occurrence;
}

}  // namespace
}  // namespace gs
