// The time-zone catalogue: groups by region and rules, the three tables,
// labels from the definitions, the lookup with its fall-back to the
// machine's zone, the rule key, and every zone of the shipped "tz.ics"
// against Python's zoneinfo over ten years.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>

#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ZoneFixture.h"
#include "versit/EASConversion.h"
#include "versit/VersitTimeZone.h"

namespace gs {
namespace zones_test {

constexpr char kZonesPython[] = "/usr/bin/python3";

// A VTIMEZONE with a standard rule and, when dstTo is given, a daylight one.
std::string Zone(const std::string& id, const std::string& stdTo, const std::string& dstTo = "",
                 const std::string& names = "A", const std::string& stdDay = "-1SU",
                 const std::string& start = "19701025") {
  std::string text = "BEGIN:VTIMEZONE\r\nTZID:" + id + "\r\n";
  text += "BEGIN:STANDARD\r\nDTSTART:" + start + "T030000\r\nTZOFFSETFROM:" + (dstTo.empty() ? stdTo : dstTo) +
          "\r\nTZOFFSETTO:" + stdTo + "\r\nTZNAME:" + names + "S\r\n";
  if (!dstTo.empty()) text += "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=" + stdDay + "\r\n";
  text += "END:STANDARD\r\n";
  if (!dstTo.empty())
    text += "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:" + stdTo + "\r\nTZOFFSETTO:" + dstTo +
            "\r\nTZNAME:" + names + "D\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n";
  return text + "END:VTIMEZONE\r\n";
}

TvTimeZone ZoneOf(const std::string& text) {
  TvTimeZone zone;
  VersitToTimeZone(text, zone, vf8bit);
  return zone;
}

class ZoneCatalogTest : public test::ZoneTest, public test::CalendarFixture {
protected:
  void SetUp() override {
    test::ZoneTest::SetUp();
    folder = tmp / "calendar/";
    std::filesystem::create_directories(folder);
    MailServer().Set(TMailServer::CalendarDataPath, folder);
    Publish();
    Write(folder + kCalendarXMLFile, "<c><zones><TZOFFSET>Eastern;America/New_York</TZOFFSET>"
                                     "<TZOFFSET>Old;Europe/Nowhere</TZOFFSET></zones></c>");
    ResetTimeZoneCatalog();
  }
  void TearDown() override {
    ResetTimeZoneCatalog();
    test::ZoneTest::TearDown();
  }
  // The representative's identifier a table gives for key; "-" when none.
  static std::string In(const TTimeZoneTable& table, const std::string& key) {
    const auto it = table.find(key);
    return it == table.end() ? "-" : it->second->TZID;
  }
  const TvTimeZone* Member(const std::string& id) {
    for (const TvTimeZone& z : GetTimeZoneCatalog().TimeZones)
      if (z.TZID == id) return &z;
    return nullptr;
  }

  std::string folder;
};

TEST_F(ZoneCatalogTest, GroupsTablesAndLabels) {
  Write(folder + kTimeZoneCatalogFile,
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + Zone("America/New_York", "-0500", "-0400") +
            Zone("Europe/Berlin", "+0100", "+0200", "CE") +
            Zone("Europe/Amsterdam", "+0100", "+0200", "AMS", "-1SU", "19961027") +
            Zone("Africa/Ceuta", "+0100", "+0200") + Zone("Pacific/Kiritimati", "+1400") +
            Zone("Mars", "+0300") + Zone("Venus", "+0300") + "END:VCALENDAR\r\n");
  ASSERT_EQ(GetTimeZoneCatalog().TimeZones.size(), 7u);
  const TTimeZoneTable &names = TimeZoneNames(), &keys = TimeZoneRuleKeys(), &ids = TimeZoneIdentifiers();

  // One region, one group: both names lead to the zone listed first.
  EXPECT_EQ(In(names, "Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(In(names, "EUROPE/amsterdam"), "Europe/Berlin");
  EXPECT_EQ(In(ids, "Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(In(ids, "Europe/Amsterdam"), "-");
  // Another region is another group with the same key; the key leads to the
  // group entered last (equal offsets keep file order).
  EXPECT_EQ(TimeZoneKey(*Member("Africa/Ceuta")), TimeZoneKey(*Member("Europe/Berlin")));
  EXPECT_EQ(In(ids, "Africa/Ceuta"), "Africa/Ceuta");
  EXPECT_EQ(In(names, "Africa/Ceuta"), "Africa/Ceuta");
  EXPECT_EQ(In(keys, TimeZoneKey(*Member("Europe/Berlin"))), "Africa/Ceuta");
  // A label from the definitions names the group too.
  EXPECT_EQ(In(names, "eastern"), "America/New_York");
  EXPECT_EQ(In(names, "Old"), "-");
  // +14 hours is offered nowhere.
  EXPECT_EQ(In(names, "Pacific/Kiritimati"), "-");
  EXPECT_EQ(In(ids, "Pacific/Kiritimati"), "-");
  EXPECT_EQ(In(keys, TimeZoneKey(*Member("Pacific/Kiritimati"))), "-");
  // No place and no label: no names, the zone switched off, but the group
  // is keyed by its rules and its identifier (an identifier without "/" is
  // a region of its own, so Mars and Venus are two groups of one key).
  EXPECT_EQ(In(names, "Mars"), "-");
  EXPECT_EQ(In(names, "Venus"), "-");
  EXPECT_FALSE(Member("Mars")->Standard.Active);
  EXPECT_FALSE(Member("Venus")->Standard.Active);
  EXPECT_EQ(In(ids, "Mars"), "Mars");
  EXPECT_EQ(In(ids, "Venus"), "Venus");
  EXPECT_EQ(In(keys, TimeZoneKey(ZoneOf(Zone("Other/Zone", "+0300")))), "Venus");
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(ZoneCatalogTest, LookupFallsBackToTheMachinesZone) {
  Write(folder + kTimeZoneCatalogFile,
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + Zone("America/New_York", "-0500", "-0400") + "END:VCALENDAR\r\n");
  TvTimeZone zone;
  EXPECT_TRUE(FindTimeZone("Eastern", &zone));
  EXPECT_EQ(zone.TZID, "America/New_York");
  EXPECT_NEAR(zone.Standard.TZOffsetTo, -5.0 / 24, 1e-9);

  // The machine runs in Berlin here.
  const TvTimeZone local = LocalTimeZone();
  ASSERT_NEAR(local.Standard.TZOffsetTo, 1.0 / 24, 1e-9);
  zone = TvTimeZone();
  EXPECT_FALSE(FindTimeZone("Nowhere/Zone", &zone));
  EXPECT_EQ(TimeZoneKey(zone), TimeZoneKey(local));
  zone = TvTimeZone();
  EXPECT_TRUE(FindTimeZone("", &zone));
  EXPECT_EQ(TimeZoneKey(zone), TimeZoneKey(local));
  EXPECT_FALSE(FindTimeZone("Nowhere/Zone", nullptr));

  // Without a file the catalogue is empty and every name falls back.
  std::filesystem::remove(folder + kTimeZoneCatalogFile);
  ResetTimeZoneCatalog();
  EXPECT_TRUE(GetTimeZoneCatalog().TimeZones.empty());
  EXPECT_FALSE(FindTimeZone("Eastern", &zone));
}

TEST_F(ZoneCatalogTest, RuleKeysIgnoreWhatDoesNotMoveTheClock) {
  const std::string berlin = TimeZoneKey(ZoneOf(Zone("A/B", "+0100", "+0200")));
  // Names, identifiers and start dates play no part; the fourth week is the last.
  EXPECT_EQ(TimeZoneKey(ZoneOf(Zone("C/D", "+0100", "+0200", "XY", "-1SU", "19961027"))), berlin);
  EXPECT_EQ(TimeZoneKey(ZoneOf(Zone("C/D", "+0100", "+0200", "A", "4SU"))), berlin);
  // The offsets and the switch days do.
  EXPECT_NE(TimeZoneKey(ZoneOf(Zone("A/B", "+0100", "+0300"))), berlin);
  EXPECT_NE(TimeZoneKey(ZoneOf(Zone("A/B", "+0200", "+0300"))), berlin);
  EXPECT_NE(TimeZoneKey(ZoneOf(Zone("A/B", "+0100", "+0200", "A", "2SU"))), berlin);
  // Daylight saving that keeps the standard offset is none.
  EXPECT_EQ(TimeZoneKey(ZoneOf(Zone("A/B", "+0300", "+0300"))), TimeZoneKey(ZoneOf(Zone("A/B", "+0300"))));
  EXPECT_NE(TimeZoneKey(ZoneOf(Zone("A/B", "+0300"))), TimeZoneKey(ZoneOf(Zone("A/B", "+0400"))));
}

TEST_F(ZoneCatalogTest, MalformedFilesLoadWhatTheyCan) {
  const std::string berlin = Zone("Europe/Berlin", "+0100", "+0200");
  const struct {
    const char* Name;
    std::string Text;
    size_t Zones;
  } cases[] = {
      {"empty", "", 0},
      {"no calendar", berlin, 0},
      {"cut inside a zone", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + berlin.substr(0, 60), 1},
      {"no standard block", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:X/Y\r\nEND:VTIMEZONE\r\n", 1},
      {"offsets that are no offsets",
       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + Zone("X/Y", "+99zz", "-") + "END:VCALENDAR\r\n", 1},
      {"bytes", std::string("\0\xff\r\nBEGIN:\r\n\0", 10), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Write(folder + kTimeZoneCatalogFile, c.Text);
    ResetTimeZoneCatalog();
    EXPECT_EQ(GetTimeZoneCatalog().TimeZones.size(), c.Zones);
    for (const auto& [key, zone] : TimeZoneIdentifiers()) EXPECT_EQ(key, zone->TZID);
    TvTimeZone found;
    EXPECT_TRUE(FindTimeZone("", &found));
  }
}

// Every shipped zone at noon UTC on the 15th of each month of ten years:
// clear of the switch days, where only the rule decides. Morocco's zones
// leave their offset for Ramadan, a month that moves through the year; no
// yearly rule can say that, and their VTIMEZONE keeps the rest of the year.
constexpr const char* kNoYearlyRule[] = {"Africa/Casablanca", "Africa/El_Aaiun"};

TEST_F(ZoneCatalogTest, ShippedZonesMeetZoneinfo) {
  std::string out;
  if (RunProgram({kZonesPython, "-c", "import zoneinfo; zoneinfo.ZoneInfo('Europe/Berlin')"}, &out, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3 with zoneinfo and tzdata is required: " << out;
    GTEST_SKIP() << "python3 with zoneinfo and tzdata is missing";
  }
  const std::string shipped = std::string(GS_TEST_DATA_DIR) + "/../../" + kTimeZoneCatalogFile;
  std::filesystem::copy_file(shipped, folder + kTimeZoneCatalogFile);
  Write(folder + kCalendarXMLFile, Read(ShippedDefinitions()));
  constexpr int kFirst = 2026, kLast = 2035;
  ASSERT_EQ(RunProgram({kZonesPython, std::string(GS_TEST_DATA_DIR) + "/zone_offsets.py", shipped,
                        std::to_string(kFirst), std::to_string(kLast)},
                       &out, 120000),
            0)
      << out;
  const TvCalendar& catalog = GetTimeZoneCatalog();
  ASSERT_GT(catalog.TimeZones.size(), 300u);
  EXPECT_EQ(In(TimeZoneNames(), "Central European Time"), "Europe/Berlin");
  EXPECT_EQ(In(TimeZoneNames(), "Europe/Amsterdam"), "Europe/Berlin");
  EXPECT_EQ(In(TimeZoneNames(), "Pacific/Kiritimati"), "-");
  EXPECT_EQ(In(TimeZoneNames(), "UTC"), "UTC");

  std::istringstream lines(out);
  size_t checked = 0;
  for (const TvTimeZone& zone : catalog.TimeZones) {
    std::string line, id;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream fields(line);
    fields >> id;
    ASSERT_EQ(id, zone.TZID);
    ++checked;
    if (std::find(std::begin(kNoYearlyRule), std::end(kNoYearlyRule), id) != std::end(kNoYearlyRule)) continue;
    int mismatches = 0;
    for (int year = kFirst; year <= kLast; ++year)
      for (int month = 1; month <= 12; ++month) {
        int minutes = 0;
        ASSERT_TRUE(fields >> minutes) << id;
        const TDateTime wall = At(year, month, 15, 12) + minutes / 1440.0;
        const int ours = static_cast<int>(std::lround(TimeZoneBias(wall, zone, true) * 1440));
        if (ours != minutes && ++mismatches == 1)
          ADD_FAILURE() << id << " " << year << "-" << month << ": " << ours << " minutes, zoneinfo " << minutes;
      }
  }
  EXPECT_EQ(checked, catalog.TimeZones.size());
}

}  // namespace zones_test
}  // namespace gs
