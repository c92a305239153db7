// Event times between the machine's, the session's and an event's own zone:
// rows out (with and without the zone columns, occurrences), parameter
// lists in, the wall-clock correction of moved occurrences, and a table of
// instants on switch days against Python's zoneinfo.
#include "groupware/sessions/GWTimeZones.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "mime/MimeUnitText.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ZoneFixture.h"
#include "versit/VersitTimeZone.h"

namespace gs {
namespace time_zones_test {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kHeader[] = "EVN_ID&EvnTimeFormat&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&";

int32_t Day(int y, int m, int d) {
  TDateTime date = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, date));
  return DateToJulianDay(date);
}

std::string Row(const std::string& id, const std::string& format, int32_t startDay, int32_t startMinutes,
                int32_t endDay, int32_t endMinutes) {
  return id + "&" + format + "&" + std::to_string(startDay) + "&" + std::to_string(startMinutes) + "&" +
         std::to_string(endDay) + "&" + std::to_string(endMinutes) + "&";
}

class GWTimeZonesTest : public test::ZoneTest, public test::CalendarFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    test::ZoneTest::SetUp();
    const std::string folder = tmp / "calendar/";
    std::filesystem::create_directories(folder);
    MailServer().Set(TMailServer::CalendarDataPath, folder);
    Publish();
    const std::filesystem::path records = test::RecordsSourceFolder();
    std::filesystem::copy_file(records / kTimeZoneCatalogFile, folder + kTimeZoneCatalogFile);
    std::filesystem::copy_file(records / kCalendarXMLFile, folder + kCalendarXMLFile);
    ResetTimeZoneCatalog();
    FSession = Make();
    // The event zones the entry table hands out, and how often it was asked.
    FEntries.GetEventTimeZoneAttribute = [](const std::string& id) {
      ++Reads()[id];
      const auto it = Zones().find(id);
      return it == Zones().end() ? std::string() : it->second;
    };
    FPrevious = SetGWSessionEntries(&FEntries);
    Zones().clear();
    Reads().clear();
  }
  void TearDown() override {
    SetGWSessionEntries(FPrevious);
    ResetTimeZoneCatalog();
    test::ZoneTest::TearDown();
  }
  static std::map<std::string, std::string>& Zones() {
    static std::map<std::string, std::string> zones;
    return zones;
  }
  static std::map<std::string, int>& Reads() {
    static std::map<std::string, int> reads;
    return reads;
  }
  void SessionZone(const std::string& id) {
    ASSERT_TRUE(FindTimeZone(id, &FSession->TZ)) << id;
    FSession->IsTZ = true;
  }
  // Converts one row (with the zone columns unless Plain); Lines gets the
  // header and the row.
  std::string Out(const std::string& row, bool zoneColumns, int32_t occurrence = 0, TZoneTextCache* cache = nullptr) {
    FLines.Clear();
    FLines.Add(kHeader);
    FLines.Add(row);
    std::string text = kHeader;
    ParseResultHeader(text, FIndex, true);
    std::string line = row;
    ConvertEventTimes(false, "", GetResultField(row, "EvnTimeFormat", FIndex), &FLines, 1, line, &FIndex, cache,
                      *FSession.Get(), zoneColumns, occurrence);
    EXPECT_EQ(FLines.Get(1), line);
    return line;
  }
  std::string Field(const std::string& row, const std::string& column) { return GetResultField(row, column, FIndex); }
  std::string In(std::string params, const std::string& format, const std::string& id = "") {
    ConvertEventTimes(true, id, format, nullptr, 0, params, nullptr, nullptr, *FSession.Get(), false, 0);
    return params;
  }
  static std::string Param(const std::string& params, const std::string& name) {
    return URLParamValue(name, params, '&', false, "", true);
  }

  TGWSessionRef FSession;
  TAnsiStringList FLines;
  THeaderIndexList FIndex;
  TGWSessionEntries FEntries;
  const TGWSessionEntries* FPrevious = nullptr;
};

TEST_F(GWTimeZonesTest, RowsGoOutInTheSessionZone) {
  SessionZone("Asia/Tokyo");
  const int32_t jan10 = Day(2026, 1, 10);
  // 10:00 in Berlin (winter) is 18:00 in Tokyo; 20:00 is 04:00 the next day.
  std::string row = Out(Row("e1", "L", jan10, 600, jan10, 1200), false);
  EXPECT_EQ(row, Row("e1", "L", jan10, 1080, jan10 + 1, 240));
  EXPECT_EQ(FLines.Get(0), kHeader) << "no columns added";

  // With the zone columns an "L" event is shown in the session's zone also
  // as its own zone; "_TZID" names it.
  row = Out(Row("e1", "L", jan10, 600, jan10, 1200), true);
  EXPECT_EQ(FLines.Get(0), std::string(kHeader) + "_TZEvnStartDate&_TZEvnStartTime&_TZEvnEndDate&_TZEvnEndTime&_TZID&");
  EXPECT_EQ(Field(row, "_TZEvnStartDate"), std::to_string(jan10));
  EXPECT_EQ(Field(row, "_TZEvnStartTime"), "1080");
  EXPECT_EQ(Field(row, "_TZEvnEndDate"), std::to_string(jan10 + 1));
  EXPECT_EQ(Field(row, "_TZEvnEndTime"), "240");
  EXPECT_EQ(Field(row, "_TZID"), "Asia/Tokyo");

  // An event whose own zone is the machine's: its zone columns are the
  // stored times, the row itself is in the session's zone.
  Zones()["e2"] = TimeZoneIDToVersit("Europe/Berlin");
  row = Out(Row("e2", "Z", jan10, 600, jan10, 660), true);
  EXPECT_EQ(Field(row, "EvnStartTime"), "1080");
  EXPECT_EQ(Field(row, "_TZEvnStartDate"), std::to_string(jan10));
  EXPECT_EQ(Field(row, "_TZEvnStartTime"), "600");
  EXPECT_EQ(Field(row, "_TZEvnEndTime"), "660");
  EXPECT_EQ(Field(row, "_TZID"), "Europe/Berlin");

  // A zone text under an id the catalogue lacks is named by the catalogue
  // zone with its rules.
  std::string renamed = TimeZoneIDToVersit("America/New_York");
  renamed.replace(renamed.find("America/New_York"), 16, "Custom/Eastern");
  Zones()["e3"] = renamed;
  row = Out(Row("e3", "Z", jan10, 600, jan10, 660), true);
  EXPECT_EQ(Field(row, "_TZEvnStartTime"), "240") << "10:00 Berlin is 04:00 in New York";
  EXPECT_EQ(Field(row, "_TZID"), "America/New_York");

  // A zone text without rules is no zone: the session's stands in.
  Zones()["e5"] = "BEGIN:VTIMEZONE\r\nTZID:Broken\r\nEND:VTIMEZONE\r\n";
  row = Out(Row("e5", "Z", jan10, 600, jan10, 660), true);
  EXPECT_EQ(Field(row, "_TZEvnStartTime"), "1080");
  EXPECT_EQ(Field(row, "_TZID"), "Asia/Tokyo");

  // A pair without a date stays as it is.
  row = Out(Row("e4", "L", 0, -1, jan10, 600), false);
  EXPECT_EQ(Field(row, "EvnStartDate"), "0");
  EXPECT_EQ(Field(row, "EvnStartTime"), "-1");
  EXPECT_EQ(Field(row, "EvnEndTime"), "1080");
}

TEST_F(GWTimeZonesTest, OccurrencesKeepTheirZonesWallClock) {
  SessionZone("Europe/Berlin");
  Zones()["ny"] = TimeZoneIDToVersit("America/New_York");
  // Stored at 15:00 Berlin (09:00 New York) on 2 March; New York switches
  // on 8 March, Berlin on 29 March.
  const int32_t mar2 = Day(2026, 3, 2), mar16 = Day(2026, 3, 16);
  std::string row = Out(Row("ny", "Z", mar2, 900, mar2 + 1, 960), true, mar16);
  EXPECT_EQ(Field(row, "_TZExpEvnStartDate"), std::to_string(mar16));
  EXPECT_EQ(Field(row, "_TZExpEvnStartTime"), "540") << "09:00 in New York";
  EXPECT_EQ(Field(row, "_TZExpEvnEndDate"), std::to_string(mar16 + 1)) << "a two-day event";
  EXPECT_EQ(Field(row, "_TZExpEvnEndTime"), "600");
  EXPECT_EQ(Field(row, "EvnStartDate"), std::to_string(mar2)) << "the row keeps its own times";
  EXPECT_EQ(Field(row, "EvnStartTime"), "900");
  EXPECT_EQ(Field(row, "_TZEvnStartTime"), "540");
  EXPECT_EQ(FLines.Get(0), std::string(kHeader) +
                               "_TZExpEvnStartDate&_TZExpEvnStartTime&_TZExpEvnEndDate&_TZExpEvnEndTime&"
                               "_TZEvnStartDate&_TZEvnStartTime&_TZEvnEndDate&_TZEvnEndTime&_TZID&");

  // The expansion's correction: in New York's rules the occurrence moves an
  // hour earlier in Berlin; in the machine's own rules nothing moves.
  int32_t start = mar16, startMinutes = 900, end = mar16 + 1, endMinutes = 960;
  AdjustOccurrenceTimes("ny", mar2, 900, mar2 + 1, 960, nullptr, start, startMinutes, end, endMinutes);
  EXPECT_EQ(std::vector<int32_t>({start, startMinutes, end, endMinutes}),
            std::vector<int32_t>({mar16, 840, mar16 + 1, 900}));
  Zones()["berlin"] = TimeZoneIDToVersit("Europe/Berlin");
  start = mar16, startMinutes = 900, end = mar16 + 1, endMinutes = 960;
  AdjustOccurrenceTimes("berlin", mar2, 900, mar2 + 1, 960, nullptr, start, startMinutes, end, endMinutes);
  EXPECT_EQ(startMinutes, 900);
  EXPECT_EQ(endMinutes, 960);
  AdjustOccurrenceTimes("none", mar2, 900, mar2 + 1, 960, nullptr, start, startMinutes, end, endMinutes);
  EXPECT_EQ(startMinutes, 900) << "no zone of its own";

  // 23:30 in New York on 1 March is 05:30 in Berlin; moved to 16 March it
  // would be 00:30 in New York: the correction is one hour back, not 23
  // hours forward.
  int32_t day = mar16, minutes = 330;
  TvTimeZone ny, local;
  VersitToTimeZone(Zones()["ny"], ny, vf8bit);
  ASSERT_TRUE(FindTimeZone("Europe/Berlin", &local));
  KeepWallClock(mar2, 330, day, minutes, local, ny);
  EXPECT_EQ(day, mar16);
  EXPECT_EQ(minutes, 270);
}

TEST_F(GWTimeZonesTest, ParameterListsComeInToTheMachineZone) {
  SessionZone("America/New_York");
  const int32_t jun1 = Day(2026, 6, 1);
  // Named zone: the "_TZ" pair is read and stays; 09:00 Tokyo is 02:00
  // Berlin (summer).
  const std::string named = "EvnTitle=x&_TZID=Asia%2FTokyo&_TZEvnStartDate=" + std::to_string(jun1) +
                            "&_TZEvnStartTime=540&_TZEvnEndDate=" + std::to_string(jun1) +
                            "&_TZEvnEndTime=600&EvnStartDate=1&EvnStartTime=1&";
  std::string params = In(named, "Z");
  EXPECT_EQ(Param(params, "EvnStartDate"), std::to_string(jun1));
  EXPECT_EQ(Param(params, "EvnStartTime"), "120");
  EXPECT_EQ(Param(params, "EvnEndTime"), "180");
  EXPECT_EQ(Param(params, "_TZEvnStartTime"), "540");
  EXPECT_EQ(Param(params, "EvnTitle"), "x");

  // An unknown zone is the catalogue's default: the machine's own.
  params = In("_TZID=Nowhere%2FAtAll&_TZEvnStartDate=" + std::to_string(jun1) + "&_TZEvnStartTime=540&", "Z");
  EXPECT_EQ(Param(params, "EvnStartTime"), "540");

  // No zone named: from the session's; 09:00 New York is 15:00 Berlin.
  const std::string plain = "EvnStartDate=" + std::to_string(jun1) + "&EvnStartTime=540&EvnEndDate=" +
                            std::to_string(jun1) + "&EvnEndTime=1380&";
  params = In(plain, "Z", "none");
  EXPECT_EQ(Param(params, "EvnStartTime"), "900");
  EXPECT_EQ(Param(params, "EvnEndDate"), std::to_string(jun1 + 1)) << "23:00 New York is 05:00 next day";
  EXPECT_EQ(Param(params, "EvnEndTime"), "300");
  EXPECT_EQ(Param(In(plain, "L"), "EvnStartTime"), "900");

  // A "Z" event without "_TZID" but with a stored zone is read in the
  // session's zone all the same.
  Zones()["tokyo"] = TimeZoneIDToVersit("Asia/Tokyo");
  EXPECT_EQ(Param(In(plain, "Z", "tokyo"), "EvnStartTime"), "900");
}

TEST_F(GWTimeZonesTest, ZoneTextsAreReadOncePerEventAndList) {
  SessionZone("Asia/Tokyo");
  Zones()["e1"] = TimeZoneIDToVersit("Europe/Berlin");
  TZoneTextCache cache;
  for (int i = 0; i < 3; ++i) {
    Out(Row("e1", "Z", Day(2026, 1, 10), 600, Day(2026, 1, 10), 660), false, 0, &cache);
    Out(Row("e9", "Z", Day(2026, 1, 10), 600, Day(2026, 1, 10), 660), false, 0, &cache);
  }
  EXPECT_EQ(Reads()["e1"], 1);
  EXPECT_EQ(Reads()["e9"], 1) << "an event without a zone is cached too";
  EXPECT_EQ(GetEventTimeZoneText("e1", &cache), Zones()["e1"]);
  EXPECT_EQ(GetEventTimeZoneText("e9", nullptr), "");
  EXPECT_EQ(Reads()["e9"], 2) << "without a cache every call reads";
}

TEST_F(GWTimeZonesTest, CatalogZonesAsVersit) {
  TvTimeZone zone;
  VersitToTimeZone(TimeZoneIDToVersit("Australia/Sydney"), zone, vf8bit);
  EXPECT_EQ(zone.TZID, "Australia/Sydney");
  EXPECT_TRUE(zone.Daylight.Active);
  VersitToTimeZone(TimeZoneIDToVersit("No/Such"), zone, vf8bit);
  TvTimeZone local;
  FindTimeZone("No/Such", &local);
  EXPECT_EQ(TimeZoneKey(zone), TimeZoneKey(local)) << "the default zone";
}

// Both directions on a table of instants: rows out from the machine's zone
// into the session's, parameter lists from the session's back.
TEST_F(GWTimeZonesTest, InstantsOnSwitchDaysMeetZoneinfo) {
  std::string out;
  if (RunProgram({kPython, "-c", "import zoneinfo; zoneinfo.ZoneInfo('Australia/Sydney')"}, &out, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3 with zoneinfo and tzdata is required: " << out;
    GTEST_SKIP() << "python3 with zoneinfo and tzdata is missing";
  }
  const struct {
    const char* Machine;
    const char* Session;
  } pairs[] = {
      {"Europe/Berlin", "America/New_York"}, {"Europe/Berlin", "Australia/Sydney"},
      {"Europe/Berlin", "Asia/Tokyo"},       {"Asia/Tokyo", "Europe/Berlin"},
      {"Asia/Tokyo", "America/New_York"},    {"Asia/Tokyo", "Australia/Sydney"},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::string(pair.Machine) + " -> " + pair.Session);
    UseZone(pair.Machine);
    SessionZone(pair.Session);
    ASSERT_EQ(RunProgram({kPython, std::string(GS_TEST_DATA_DIR) + "/zone_conversions.py", pair.Machine,
                          pair.Session, "2025", "2028"},
                         &out, 120000),
              0)
        << out;
    std::istringstream lines(out);
    int checked = 0, failures = 0;
    int y, m, d, hh, mm, oy, om, od, ohh, omm;
    while (lines >> y >> m >> d >> hh >> mm >> oy >> om >> od >> ohh >> omm) {
      ++checked;
      const int32_t day = Day(y, m, d), minutes = hh * 60 + mm;
      const int32_t outDay = Day(oy, om, od), outMinutes = ohh * 60 + omm;
      const std::string row = Out(Row("e", "L", day, minutes, day, minutes), false);
      const std::string params = In("EvnStartDate=" + std::to_string(outDay) + "&EvnStartTime=" +
                                        std::to_string(outMinutes) + "&",
                                    "L");
      const bool outOK = Field(row, "EvnStartDate") == std::to_string(outDay) &&
                         Field(row, "EvnStartTime") == std::to_string(outMinutes);
      const bool inOK = Param(params, "EvnStartDate") == std::to_string(day) &&
                        Param(params, "EvnStartTime") == std::to_string(minutes);
      if ((!outOK || !inOK) && ++failures <= 5)
        ADD_FAILURE() << y << "-" << m << "-" << d << " " << hh << ":" << mm << " expected " << oy << "-" << om << "-"
                      << od << " " << ohh << ":" << omm << ", out " << Field(row, "EvnStartDate") << " "
                      << Field(row, "EvnStartTime") << ", back " << Param(params, "EvnStartDate") << " "
                      << Param(params, "EvnStartTime");
    }
    EXPECT_GT(checked, 300);
    EXPECT_EQ(failures, 0);
  }
}

}  // namespace time_zones_test
}  // namespace gs
