// The calendar service folders' files: "info.dat", the yearly holiday
// lists, the events made from them and from forecast days, and which names
// and paths the import may touch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "groupware/sessions/GWHolidayFiles.h"
#include "platform/DateTimeCore.h"
#include "testsupport/TestSupport.h"
#include "versit/VersitUnitCalendar.h"
#include "versit/VersitValues.h"

namespace gs {
namespace {

// A date that cannot be encoded fails the running test here, but the test goes on with whatever
// out holds, 0 at the start.
TDateTime DateOf(int y, int m, int d) {
  TDateTime out = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, out));
  return out;
}

TEST(GWHolidayFilesTest, HolidayListLines) {
  const std::string text =
      "1.Before any bracket|H\n"           // January
      "\n"
      "[Feb]\r\n"
      "14.Valentine\n"                      // no kind
      "30.Not a day|H\n"                    // 30 February
      "[feb]\n"
      "2.Groundhog|h\n"                     // lower-case kind
      "[Sept]\n"                            // unknown: January
      "6.Epiphany|X\n"                      // another kind
      "[Dec]\n"
      "  25 . Sv\xC3\xA1tek v\xC3\xA1no\xC4\x8Dn\xC3\xAD |H \n"  // blanks and UTF-8
      "x.no day\n"
      "32.too late\n"
      "[Dec\n"                              // no closing bracket: January
      "3.Third\r4.After a lone CR|H";
  // The month carries over from line to line until the next bracket line, and an unknown or
  // unclosed one sets it back to January. So "6.Epiphany" after "[Sept]" lands on 6 January
  // although the section before it was February. Lines with an impossible day or no number are
  // dropped without ending the parse.
  const std::vector<THolidayLine> lines = ParseHolidayFile(text, 2024);
  // The rows stand in the order of the text, not of the dates: 14 February comes before 2
  // February. Public is true only for the kind H in either case; no kind, or another letter such
  // as X, gives false.
  const struct {
    TDateTime Date;
    const char* Title;
    bool Public;
  } expected[] = {
      {DateOf(2024, 1, 1), "Before any bracket", true}, {DateOf(2024, 2, 14), "Valentine", false},
      {DateOf(2024, 2, 2), "Groundhog", true},          {DateOf(2024, 1, 6), "Epiphany", false},
      {DateOf(2024, 12, 25), "Sv\xC3\xA1tek v\xC3\xA1no\xC4\x8Dn\xC3\xAD", true},
      {DateOf(2024, 1, 3), "Third", false},          {DateOf(2024, 1, 4), "After a lone CR", true},
  };
  // Must stop the test on a mismatch, since the loop indexes expected by the size of lines and
  // would run past the array's end.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].Date, expected[i].Date);
    EXPECT_EQ(lines[i].Title, expected[i].Title);
    EXPECT_EQ(lines[i].Public, expected[i].Public);
  }
  // 29 February only in leap years.
  EXPECT_EQ(ParseHolidayFile("[Feb]\n29.Leap\n", 2024).size(), 1u);
  // In 2023 the line is dropped, not moved to 1 March.
  EXPECT_TRUE(ParseHolidayFile("[Feb]\n29.Leap\n", 2023).empty());
  EXPECT_TRUE(ParseHolidayFile("", 2024).empty());
}

TEST(GWHolidayFilesTest, YearFromTheFileName) {
  // The year is the number before the first dot, so "2025.holidays.dat" still gives 2025. Zero,
  // five digits, a letter among the digits or nothing before the dot are all refused.
  const struct {
    const char* Name;
    bool Ok;
    int32_t Year;
  } cases[] = {{"2024.dat", true, 2024}, {"2025.holidays.dat", true, 2025}, {"1.dat", true, 1},
               {"0.dat", false, 0},      {"12345.dat", false, 0},         {"cz.dat", false, 0},
               {".dat", false, 0},       {"20x4.dat", false, 0}};
  for (const auto& c : cases) {
    int32_t year = 0;
    EXPECT_EQ(HolidayFileYear(c.Name, year), c.Ok) << c.Name;
    // The value left in year after a refusal is not part of the contract, so it is compared only
    // on success.
    if (c.Ok) {
      EXPECT_EQ(year, c.Year) << c.Name;
    }
  }
}

TEST(GWHolidayFilesTest, ServiceInfoLines) {
  TServiceInfo info;
  EXPECT_FALSE(ParseServiceInfo("", info));
  // The first three lines are the ID, the description and the display name. Blanks around the ID
  // and the carriage returns are cut off, and a fourth line is ignored.
  ASSERT_TRUE(ParseServiceInfo(" cz_holidays \r\nCzech public holidays\r\nCzech Republic\r\nmore\r\n", info));
  EXPECT_EQ(info.ID, "cz_holidays");
  EXPECT_EQ(info.Desc, "Czech public holidays");
  EXPECT_EQ(info.Display, "Czech Republic");
  // The same info is parsed into again: Display must be emptied, or "Czech Republic" from the
  // parse before would stay in the new record.
  ASSERT_TRUE(ParseServiceInfo("only-id", info));
  EXPECT_EQ(info.ID, "only-id");
  EXPECT_EQ(info.Display, "");
}

TEST(GWHolidayFilesTest, TypeNames) {
  EXPECT_EQ(HolidayTypeName(thtHoliday), "holiday");
  EXPECT_EQ(HolidayTypeName(thtWeather), "weather");
  EXPECT_EQ(HolidayTypeName(thtAll), "all");
  EXPECT_EQ(HolidayTypeByName("Weather", false), thtWeather);
  EXPECT_EQ(HolidayTypeByName("ALL", false), thtAll);
  // The second argument decides only what an empty name means. An unknown name gives thtHoliday
  // even with true, whereas "" with true gives thtAll.
  EXPECT_EQ(HolidayTypeByName("sunshine", true), thtHoliday);
  EXPECT_EQ(HolidayTypeByName("", false), thtHoliday);
  EXPECT_EQ(HolidayTypeByName("", true), thtAll);
}

TEST(GWHolidayFilesTest, HolidayEventsAreAllDayWithTheirKind) {
  TvCalendar calendar;
  AddHolidayEvent(calendar, "cz", {DateOf(2024, 12, 25), "Christmas Day", true});
  AddHolidayEvent(calendar, "cz", {DateOf(2024, 12, 26), "St Stephen", false});
  ASSERT_EQ(calendar.Objects.size(), 2u);
  const TvCalendarObject& christmas = *calendar.Objects[0];
  // The UID is "H_", the service's ID and the day as yyyymmdd; the title is not in it.
  EXPECT_EQ(christmas.UID, "H_cz_20241225");
  EXPECT_EQ(christmas.Summary, "Christmas Day");
  EXPECT_EQ(christmas.Categories, "Public Holiday");
  EXPECT_EQ(christmas.Location, "type=public");
  EXPECT_TRUE(IsAllDayDate(christmas.DTStart));
  // All-day dates are stored negated, and the end is exclusive: one day on 25 December runs from
  // minus the 25th to minus the 26th.
  EXPECT_EQ(christmas.DTStart, -DateOf(2024, 12, 25));
  EXPECT_EQ(christmas.DTEnd, -DateOf(2024, 12, 26));
  const TvCalendarObject& stephen = *calendar.Objects[1];
  EXPECT_EQ(stephen.UID, "H_cz_20241226");
  EXPECT_EQ(stephen.Categories, "");
  // A day that is not public has no category, so the type in Location is what still tells its
  // kind.
  EXPECT_EQ(stephen.Location, "type=holiday");
}

TEST(GWHolidayFilesTest, ForecastDays) {
  TWeather_Forecast_Item day;
  day.Day = DateOf(2024, 6, 3);
  day.C_Hi = "21";
  day.C_Low = "12";
  day.F_Hi = "70";
  day.F_Low = "54";
  day.Cond = "Clear & sunny";
  day.Icon = "clear";
  // The summary shows the day's high. The literals are split after the degree sign because C and F
  // are hexadecimal digits, and "\xB0C" would be read as one longer escape.
  EXPECT_EQ(WeatherSummary("Prague", day), "(Prague) 21 \xC2\xB0" "C / 70 \xC2\xB0" "F, Clear & sunny");

  TvCalendar calendar;
  ASSERT_TRUE(AddWeatherEvent(calendar, "EN.1.2", "Praha Město", day));
  const TvCalendarObject& event = *calendar.Objects[0];
  EXPECT_EQ(event.UID, "H_EN.1.2_20240603");
  EXPECT_EQ(event.Categories, "Weather");
  EXPECT_EQ(event.DTStart, -DateOf(2024, 6, 3));
  EXPECT_EQ(event.DTEnd, -DateOf(2024, 6, 4));
  // Location is a query string, so the values are percent-encoded byte by byte. The & inside
  // "Clear & sunny" must become %26 or it would start a new field, and the ě of the place turns
  // into its two UTF-8 bytes, %C4%9B.
  EXPECT_EQ(event.Location,
            "type=weather&c_hi=21&c_lo=12&f_hi=70&f_lo=54&cond=Clear%20%26%20sunny&icon=clear&loc=Praha%20M%C4%9Bsto");

  TWeather_Forecast_Item night = day;
  // Without a high the summary falls back to the low, 12 and 54 here, and an empty condition takes
  // its comma along.
  night.C_Hi.clear();
  night.F_Hi.clear();
  night.Cond.clear();
  EXPECT_EQ(WeatherSummary("Prague", night), "(Prague) 12 \xC2\xB0" "C / 54 \xC2\xB0" "F");
  TWeather_Forecast_Item noLow = day;
  // A day without a low makes no event at all: the call returns false and the calendar keeps its
  // one object from above.
  noLow.C_Low.clear();
  EXPECT_FALSE(AddWeatherEvent(calendar, "EN.1.2", "Prague", noLow));
  EXPECT_EQ(calendar.Objects.size(), 1u);
}

TEST(GWHolidayFilesTest, AlarmsAreStrippedOnlyWhereThereAreAny) {
  const std::string plain =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Plain\r\nDTSTART;VALUE=DATE:20240101\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  // Text without alarms, or text that is no calendar, must come back byte for byte.
  EXPECT_EQ(StripAlarms(plain), plain);
  EXPECT_EQ(StripAlarms("not a calendar"), "not a calendar");
  const std::string alarmed =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:b\r\nSUMMARY:Ring\r\nDTSTART;VALUE=DATE:20240101\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string stripped = StripAlarms(alarmed);
  EXPECT_EQ(stripped.find("VALARM"), std::string::npos) << stripped;
  // Reading the result back shows that the event itself survived, not merely that the word VALARM
  // is gone.
  TvCalendar back;
  ASSERT_TRUE(back.SetVersit(stripped));
  ASSERT_EQ(back.Objects.size(), 1u);
  EXPECT_EQ(back.Objects[0]->Summary, "Ring");
  EXPECT_TRUE(back.Objects[0]->Alarms.empty());
}

TEST(GWHolidayFilesTest, NamesAndPathsTheImportMayUse) {
  for (const char* name : {"2024.dat", "cz.ics", "info.dat", "Czech Republic"})
    EXPECT_TRUE(IsServiceFileName(name)) << name;
  // Refused are the empty name, a leading dot, both kinds of slash, control characters and the
  // wildcards ? and *. A blank inside a name is allowed, as in "Czech Republic".
  for (const char* name : {"", ".hidden", "..", "a/b", "a\\b", "tab\there", "new\nline", "q?.ics", "a*b"})
    EXPECT_FALSE(IsServiceFileName(name)) << name;

  // The file name is the service's ID in lower case with ".ics" added. An ID that would not make a
  // usable name gives "", which a caller has to check before joining it to a folder.
  EXPECT_EQ(ServiceCalendarFileName("CZ_Holidays"), "cz_holidays.ics");
  EXPECT_EQ(ServiceCalendarFileName("EN.00000.1.11518"), "en.00000.1.11518.ics");
  EXPECT_EQ(ServiceCalendarFileName("../../etc/x"), "");
  EXPECT_EQ(ServiceCalendarFileName(".x"), "");
  EXPECT_EQ(ServiceCalendarFileName(""), "");

  test::TempDir tmp;
  const std::string root = tmp / "holidays";
  std::filesystem::create_directories(root + "/cz");
  std::filesystem::create_directories(tmp / "outside");
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (root + "/escape").c_str()), 0);
  // The files asked about do not exist; only the folder cz does. The check must therefore work for
  // a path that is still to be written, and with a slash at the root's end.
  EXPECT_TRUE(PathInsideRoot(root, root + "/cz/info.dat"));
  EXPECT_TRUE(PathInsideRoot(root + "/", root + "/not-yet/file.ics"));
  EXPECT_FALSE(PathInsideRoot(root, root));
  // Going up twice from cz leaves the root and ends in the sibling folder "outside", although the
  // text of the path begins with the root.
  EXPECT_FALSE(PathInsideRoot(root, root + "/cz/../../outside/x"));
  EXPECT_FALSE(PathInsideRoot(root, root + "/escape/info.dat")) << "a link out of the root";
  // "holidays2" begins with the same letters as "holidays", so comparing prefixes without the
  // separator would accept it.
  EXPECT_FALSE(PathInsideRoot(root, tmp / "holidays2/x"));
}

}  // namespace
}  // namespace gs
