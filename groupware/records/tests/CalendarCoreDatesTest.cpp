// Groupware dates and the interval filter: the filter text read as a table
// of cases, the conversions to the server's local time (UTC ranges checked
// against Python's zoneinfo in three zones with unusual rules), and the
// overlap of an item with a range by days and by minutes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <tuple>
#include <sstream>
#include <string>

#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCoreDates.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ZoneFixture.h"
#include "versit/VersitTimeZone.h"

namespace gs {
namespace {

constexpr char kDatesPython[] = "/usr/bin/python3";

class GWDatesTest : public test::ZoneTest {
protected:
  static int32_t Day(int y, int m, int d) { return DateToJulianDay(At(y, m, d)); }
  // A zone with the rules of America/New_York.
  static TvTimeZone NewYork() {
    TvTimeZone zone;
    VersitToTimeZone("BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:STANDARD\r\nDTSTART:19701101T020000\r\n"
                     "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
                     "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700308T020000\r\nTZOFFSETFROM:-0500\r\n"
                     "TZOFFSETTO:-0400\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
                     zone, vf8bit);
    return zone;
  }
};

TEST_F(GWDatesTest, DatesRoundTripAndNoTimeIsMinusOne) {
  TDateTime value = 0;
  EXPECT_FALSE(GWDateToDateTime(Day(2025, 1, 1), -1, value));
  EXPECT_EQ(value, At(2025, 1, 1));
  EXPECT_TRUE(GWDateToDateTime(Day(2025, 1, 1), 1439, value));
  EXPECT_NEAR(value, At(2025, 1, 1, 23, 59), 1e-9);
  int32_t day = 0, minutes = 0;
  for (const int32_t m : {0, 1, 719, 720, 1439}) {
    GWDateToDateTime(Day(2030, 6, 15), m, value);
    DateTimeToGWDate(value, day, minutes);
    EXPECT_EQ(day, Day(2030, 6, 15));
    EXPECT_EQ(minutes, m);
  }
  // 23:59:50 rounds up to the day's end, not to the next day.
  DateTimeToGWDate(At(2025, 1, 1, 23, 59, 50), day, minutes);
  EXPECT_EQ(day, Day(2025, 1, 1));
  EXPECT_EQ(minutes, 1440);
}

TEST_F(GWDatesTest, FilterTextTable) {
  const int32_t d = Day(2025, 1, 10);  // winter: Berlin is UTC+1
  const int32_t today = DateToJulianDay(NowLocal());
  const std::string D = std::to_string(d);
  const struct {
    std::string Filter;
    int32_t FromDay, ToDay, FromMinutes, ToMinutes;
  } cases[] = {
      {D + "-" + std::to_string(d + 5), d, d + 5, -1, -1},
      {D + ".5-" + D + ".75", d, d, 720, 1080},
      {"", today, today, -1, -1},
      {";;;", today, today, -1, -1},
      {D + "-0", d, d, -1, -1},
      {D, d, d, -1, -1},
      {D + "-" + D + ";;;1", d, d + 1, -1, -1},
      {D + "-" + D + ";;;-2", d, d - 2, -1, -1},
      // A from time alone is also the end time.
      {D + ".25-" + std::to_string(d + 1), d, d + 1, 360, 360},
      // UTC: a missing time counts as 00:00.
      {D + "-" + D + ".5;1", d, d, 60, 780},
      {D + ".9999999-" + D + ";1", d + 1, d + 1, 60, 60},
      // Not numbers: nothing usable.
      {"x-y", today, today, -1, -1},
      {D + ".x-" + D + ".1e5", d, d, -1, -1},
      {"-" + D, today, d, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Filter);
    int32_t fromDay = 1, toDay = 1, fromMinutes = 5, toMinutes = 5;
    ParseDateInterval(c.Filter, fromDay, toDay, fromMinutes, toMinutes);
    EXPECT_EQ(fromDay, c.FromDay);
    EXPECT_EQ(toDay, c.ToDay);
    EXPECT_EQ(fromMinutes, c.FromMinutes);
    EXPECT_EQ(toMinutes, c.ToMinutes);
  }
}

TEST_F(GWDatesTest, OptionsAndTheRangesZone) {
  const int32_t d = Day(2025, 1, 10);
  const std::string D = std::to_string(d);
  TIntervalOptions options;
  TvTimeZone zone;
  zone.TZID = "stale";
  int32_t fromDay, toDay, fromMinutes, toMinutes;
  ParseDateInterval(D + ";;;;MAX=25&FreeBusy=%31&use_tzid=0&returnowneremail=257&junk&x=1", fromDay, toDay,
                    fromMinutes, toMinutes, &zone, &options);
  EXPECT_EQ(options.Max, 25);
  EXPECT_EQ(options.FreeBusy, 1);
  EXPECT_EQ(options.UseTZID, 0);
  EXPECT_EQ(options.ReturnOwnerEmail, 1);  // the low 8 bits
  EXPECT_EQ(zone.TZID, "");                // cleared: the filter names no zone

  // With use_tzid a range of whole days in the default zone: 00:00 New York
  // is 06:00 in Berlin, and the last day's 24:00 is 06:00 of the day after.
  const TvTimeZone newYork = NewYork();
  ParseDateInterval(D + "-" + std::to_string(d + 1) + ";;;;use_tzid=1", fromDay, toDay, fromMinutes, toMinutes,
                    &zone, &options, &newYork);
  EXPECT_EQ(std::make_tuple(fromDay, fromMinutes, toDay, toMinutes), std::make_tuple(d, 360, d + 2, 360));
  // Without the option, or without a default zone, the days stay as given.
  ParseDateInterval(D + ";;;;use_tzid=0", fromDay, toDay, fromMinutes, toMinutes, &zone, &options, &newYork);
  EXPECT_EQ(std::make_tuple(fromDay, fromMinutes, toDay, toMinutes), std::make_tuple(d, -1, d, -1));
  ParseDateInterval(D + ";;;;use_tzid=1", fromDay, toDay, fromMinutes, toMinutes, &zone, &options, nullptr);
  EXPECT_EQ(std::make_tuple(fromDay, fromMinutes, toDay, toMinutes), std::make_tuple(d, -1, d, -1));

  // The filter's own zone (URL-encoded, without an identifier) wins over the
  // default and is named "TZID": Tokyo's 09:00 is Berlin's 01:00.
  const std::string tokyo = URLEncodeStrict("BEGIN:VTIMEZONE\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                                         "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n");
  ParseDateInterval(D + ".375;;" + tokyo + ";;use_tzid=1", fromDay, toDay, fromMinutes, toMinutes, &zone, &options,
                    &newYork);
  EXPECT_EQ(zone.TZID, kIntervalZoneID);
  EXPECT_EQ(std::make_tuple(fromDay, fromMinutes, toDay, toMinutes), std::make_tuple(d, 60, d, 60));
}

// UTC ranges in Berlin, São Paulo (daylight saving until 2019, in the
// southern summer) and Lord Howe (a half-hour shift) over four years, every
// seven hours, against Python's zoneinfo.
TEST_F(GWDatesTest, UTCRangesMeetZoneinfo) {
  std::string out;
  if (RunProgram({kDatesPython, "-c", "import zoneinfo; zoneinfo.ZoneInfo('Australia/Lord_Howe')"}, &out, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3 with zoneinfo and tzdata is required: " << out;
    GTEST_SKIP() << "python3 with zoneinfo and tzdata is missing";
  }
  test::TempDir dir;
  std::ostringstream instants;
  std::vector<std::pair<int32_t, int32_t>> asked;  // day, minutes in UTC
  for (int hours = 0; hours < 4 * 365 * 24; hours += 7) {
    const TDateTime t = At(2017, 1, 1) + hours / 24 + (hours % 24) / 24.0;
    TDecodedDateTime x{};
    ASSERT_TRUE(TryDecodeDateTime(t + 1e-9, x));
    instants << x.Year << ' ' << x.Month << ' ' << x.Day << ' ' << x.Hour << ' ' << x.Minute << '\n';
    asked.emplace_back(DateToJulianDay(std::floor(t)), x.Hour * 60 + x.Minute);
  }
  const std::string input = dir / "instants.txt";
  std::ofstream(input) << instants.str();
  for (const char* zoneName : {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(zoneName);
    UseZone(zoneName);
    ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                          std::string(kDatesPython) + " " + GS_TEST_DATA_DIR + "/utc_to_local.py " + zoneName + " < " +
                              input},
                         &out, 120000),
              0)
        << out;
    std::istringstream expected(out);
    int mismatches = 0;
    for (const auto& [day, minutes] : asked) {
      int32_t wantDay = 0, wantMinutes = 0;
      ASSERT_TRUE(expected >> wantDay >> wantMinutes);
      char fraction[32];
      std::snprintf(fraction, sizeof fraction, "%.10f", minutes / 1440.0);
      const std::string end = std::to_string(day) + std::string(fraction).substr(1);
      int32_t fromDay, toDay, fromMinutes, toMinutes;
      ParseDateInterval(end + "-" + end + ";1", fromDay, toDay, fromMinutes, toMinutes);
      if (fromDay != wantDay || fromMinutes != wantMinutes || toDay != wantDay || toMinutes != wantMinutes)
        if (++mismatches <= 5)
          ADD_FAILURE() << "UTC " << end << ": " << fromDay << " " << fromMinutes << ", zoneinfo " << wantDay << " "
                        << wantMinutes;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST_F(GWDatesTest, OverlapByDaysAndByMinutes) {
  const int32_t f = Day(2025, 3, 10), t = f + 2;
  const struct {
    const char* Name;
    int32_t StartDay, EndDay, StartMinutes, EndMinutes;
    bool ByDays, ByMinutes;  // against f..t, and against f 08:00 .. t 12:00
  } cases[] = {
      {"inside", f + 1, f + 1, 600, 660, true, true},
      {"ends 00:00 of the first day", f - 1, f, 600, 0, false, false},
      {"ends 00:01 of the first day", f - 1, f, 600, 1, true, false},
      {"ends 08:00, when the range opens", f - 1, f, 600, 480, true, false},
      {"ends 08:01", f - 1, f, 600, 481, true, true},
      {"starts at the range's end", t, t, 720, 780, true, false},
      {"starts a minute before the end", t, t, 719, 780, true, true},
      {"all day, the day after", t + 1, t + 1, -1, -1, false, false},
      {"spans the whole range", f - 3, t + 3, 0, 0, true, true},
      {"all day, ends on the first day", f - 2, f, -1, -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IntervalsOverlap(f, t, -1, -1, c.StartDay, c.EndDay, c.StartMinutes, c.EndMinutes, "L", nullptr),
              c.ByDays);
    EXPECT_EQ(IntervalsOverlap(f, t, 480, 720, c.StartDay, c.EndDay, c.StartMinutes, c.EndMinutes, "L", nullptr),
              c.ByMinutes);
  }
}

TEST_F(GWDatesTest, FloatingItemsAreReadInTheZone) {
  // An item floating at 10:00-11:00 in New York is 16:00-17:00 in Berlin; a
  // filter of Berlin's 15:00-16:00 meets it only when the zone is applied
  // to floating items, and never to items of other time formats.
  const int32_t d = Day(2025, 1, 10);
  const TvTimeZone newYork = NewYork();
  TvTimeZone unnamed = newYork;
  unnamed.TZID.clear();
  EXPECT_FALSE(IntervalsOverlap(d, d, 900, 960, d, d, 600, 660, "F", nullptr));
  EXPECT_FALSE(IntervalsOverlap(d, d, 900, 960, d, d, 600, 660, "F", &unnamed));
  EXPECT_FALSE(IntervalsOverlap(d, d, 900, 960, d, d, 600, 660, "Z", &newYork));
  EXPECT_TRUE(IntervalsOverlap(d, d, 900, 961, d, d, 600, 660, "F", &newYork));
  EXPECT_FALSE(IntervalsOverlap(d, d, 900, 960, d, d, 600, 660, "F", &newYork));
}

}  // namespace
}  // namespace gs
