// The import of the calendar service folders into the "Calendar Services"
// group of the internal owner, on the shipped tables of each database kind,
// with python3-icalendar reading the calendars written on the way, and the
// weather calendars fetched from nginx serving a canned forecast over HTTPS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "Components/Lib/ThreadLocks.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/tests/ForecastTestServer.h"
#include "groupware/sessions/GWGroupwareQueue.h"
#include "groupware/sessions/GWHolidays.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/TestCertificates.h"

namespace gs {
namespace {

constexpr char kHolidayPython[] = "/usr/bin/python3";
// The folder in the database keeps this ID as it is written, while the calendar file on disk has
// it in lower case.
constexpr char kWeatherService[] = "EN.00000.1.11518";

// Creates the missing folders first, because a file stream does not. An existing file is replaced,
// and binary mode keeps the line ends as given.
void WriteServiceFile(const std::string& Name, const std::string& Text) {
  std::filesystem::create_directories(std::filesystem::path(Name).parent_path());
  std::ofstream(Name, std::ios::binary | std::ios::trunc) << Text;
}

// The events of a calendar file as python3-icalendar reads them.
std::string CalendarFacts(const std::string& File) {
  std::string out;
  // Looks for the module first, so that a missing one is told apart from a failing script. Only a
  // CI run records its absence as a failure at this point.
  if (RunProgram({kHolidayPython, "-c", "import icalendar"}, &out, 60000) != 0) {
    if (test::UnderCI()) ADD_FAILURE() << "python3-icalendar is required: " << out;
    return "(python3-icalendar missing)";
  }
  EXPECT_EQ(RunProgram({kHolidayPython, std::string(GS_TEST_DATA_DIR) + "/holiday_facts.py", File}, &out, 60000), 0) << out;
  return out;
}

// Sets a file's time stamps Minutes into the past.
void AgeFile(const std::string& File, int Minutes) {
  const time_t when = std::time(nullptr) - Minutes * 60;
  // The two fields are the access and the modification time; both are set to the same moment.
  struct utimbuf times{when, when};
  ASSERT_EQ(utime(File.c_str(), &times), 0);
}

// Holds thread lock 0 while it reads the count from the session table. The tests compare the count
// before and after an import to find a session left open.
int32_t OpenSessionCount() {
  TThreadLockGuard lock(0, "test");
  return GWSessionTable().GetCount();
}

// Gives each test empty groupware tables, a published superuser and the paths of the two service
// roots under the calendar folder. The files are written by the tests themselves.
class GWHolidaysTest : public test::TSessionDBFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip in the base class only leaves the base's SetUp, so this one has to return by itself
    // before it touches the tables.
    if (IsSkipped()) return;
    FreshTables({"GW_Owners", "GW_Groups", "GW_GroupUsers", "GW_Folders", "GW_FolderRights", "GW_Events",
                 "GW_Reminders", "GW_EventContacts", "GW_Recurrences", "GW_Exceptions", "GW_ItemAttributes",
                 "GW_ItemAttributeData", "GW_Tags", "GW_TagItems"});
    MailServer().Set(TMailServer::GroupwareAdminUser, "gwadmin");
    MailServer().Set(TMailServer::GroupwareAdminPassword, "s3cret");
    // The changed settings are published before the import runs; both values are set first so that
    // they go out together.
    PublishGroupwareSessionsSettings(MailServer());
    Holidays = CalendarPath() + "holidays/";
    Weather = CalendarPath() + "weather/";
  }
  void TearDown() override { PublishGroupwareSessionsSettings(MailServer()); }

  // Finds the group through its owner's address, because its ID is made by the import and the
  // title may be changed. Gives "" when no import has created the group yet.
  static std::string ServiceGroup() {
    const auto v = Values("SELECT GRP_ID FROM GW_Groups, GW_Owners WHERE GrpOwn_ID = OWN_ID AND OwnEmail = '" +
                          std::string(kCalendarServicesOwner) + "'");
    return v.empty() ? std::string() : v[0];
  }
  // Ordered by day and then by title, so the expected lists can be written in calendar order.
  static std::vector<std::string> Titles(const std::string& Folder) {
    return Values("SELECT EvnTitle FROM GW_Events WHERE EvnFolder = '" + Folder + "' ORDER BY EvnStartDate, EvnTitle");
  }

  std::string Holidays, Weather;
};

TEST_P(GWHolidaysTest, HolidayListsBecomeTheServiceGroupsCalendars) {
  WriteServiceFile(Holidays + "cz/info.dat", "cz_holidays\r\nCzech public holidays\r\nCzech Republic\r\n");
  // The last line is dropped by the parser, as February has no 31st; the other two lines become
  // the events checked below.
  WriteServiceFile(Holidays + "cz/2024.dat", "[Dec]\n25.Christmas Day|H\n26.St Stephen\n[feb]\n31.No such day|H\n");
  WriteServiceFile(Holidays + "cz/notes.dat", "[Jan]\n1.Kept, no year in the name|H\n");
  // Only an id: no display name, ignored.
  WriteServiceFile(Holidays + "half/info.dat", "half\n\n\n");
  WriteServiceFile(Holidays + "half/2024.dat", "[Jan]\n1.New Year|H\n");
  WriteServiceFile(Holidays + ".hidden/info.dat", "hidden\nHidden\nHidden\n");
  // Another calendar, imported with its alarms taken off.
  WriteServiceFile(Holidays + "us/info.dat", "us\nUS days\nUnited States\n");
  WriteServiceFile(Holidays + "us/days.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:us-1\r\nSUMMARY:Independence Day\r\n"
            "DTSTART;VALUE=DATE:20240704\r\nDTEND;VALUE=DATE:20240705\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
            "TRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Taken before the import, which opens a session of its own.
  const int32_t sessions = OpenSessionCount();

  ASSERT_TRUE(RefreshCalendarServices(thtHoliday));
  EXPECT_EQ(OpenSessionCount(), sessions) << "the import's session is logged out";

  // The list went into the service's calendar file, which another reader
  // takes as the list said; the list without a year stays.
  EXPECT_FALSE(std::filesystem::exists(Holidays + "cz/2024.dat"));
  EXPECT_TRUE(std::filesystem::exists(Holidays + "cz/notes.dat"));
  EXPECT_TRUE(std::filesystem::exists(Holidays + "half/2024.dat"));
  ASSERT_TRUE(std::filesystem::exists(Holidays + "cz/cz_holidays.ics"));
  // The end in the third column is exclusive, so a holiday on the 25th ends on the 26th. The St
  // Stephen line has an empty category because its list entry carries no H.
  EXPECT_EQ(CalendarFacts(Holidays + "cz/cz_holidays.ics"),
            "Christmas Day|2024-12-25|2024-12-26|Public Holiday|type=public|0\n"
            "St Stephen|2024-12-26|2024-12-27||type=holiday|0\n");

  const std::string group = ServiceGroup();
  ASSERT_FALSE(group.empty());
  EXPECT_EQ(Values("SELECT GrpTitle FROM GW_Groups WHERE GRP_ID = '" + group + "'"),
            std::vector<std::string>{kCalendarServicesTitle});
  EXPECT_EQ(Values("SELECT GrpGlobal FROM GW_Groups WHERE GRP_ID = '" + group + "'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Values("SELECT FdrDesc FROM GW_Folders WHERE FDRGRP_ID = '" + group + "' AND FDR_ID = 'cz_holidays'"),
            std::vector<std::string>{"Czech public holidays"});
  // The folder keeps the kind and the display name as a query string, with the blank in "Czech
  // Republic" encoded as %20.
  EXPECT_EQ(Values("SELECT FdrParam FROM GW_Folders WHERE FDRGRP_ID = '" + group + "' AND FDR_ID = 'cz_holidays'"),
            std::vector<std::string>{"cs=holiday&display=Czech%20Republic"});
  EXPECT_EQ(Titles("cz_holidays"), (std::vector<std::string>{"Christmas Day", "St Stephen"}));
  EXPECT_EQ(Titles("us"), std::vector<std::string>{"Independence Day"});
  // The calendar "us" came with an alarm. No reminder row may appear for it, or a public calendar
  // would ring for its readers.
  EXPECT_EQ(Values("SELECT COUNT(*) FROM GW_Reminders"), std::vector<std::string>{"0"});
  EXPECT_TRUE(Values("SELECT FDR_ID FROM GW_Folders WHERE FDR_ID IN ('half', 'hidden')").empty());

  // The cache lists both calendars and reads their days.
  THolidayCache* cache = HolidayCache();
  ASSERT_NE(cache, nullptr);
  // The snapshot is held until the Release near the end, across the second import, to show that a
  // new one does not change it under a reader.
  PHolidays snapshot = cache->Acquire();
  PHoliday cz = FindHoliday(snapshot, "cz_holidays");
  ASSERT_NE(cz, nullptr);
  EXPECT_EQ(cz->ShortDesc, "Czech Republic");
  EXPECT_EQ(cz->Desc, "Czech public holidays");
  EXPECT_EQ(cz->Type_, thtHoliday);
  EXPECT_NE(FindHoliday(snapshot, "us"), nullptr);
  PHolidayYear year = cache->GetYear(2024, cz);
  ASSERT_NE(year, nullptr);
  ASSERT_EQ(year->Entries(12, 25)->size(), 1u);
  EXPECT_EQ((*year->Entries(12, 25))[0].Value, "Christmas Day");
  EXPECT_EQ((*year->Entries(12, 25))[0].Category, "Public Holiday");
  EXPECT_EQ((*year->Entries(12, 25))[0].Location, "type=public");
  EXPECT_EQ((*year->Entries(12, 26))[0].Location, "type=holiday");
  // A day without holidays gives an empty list that can be dereferenced, and so does a day in a
  // year without any.
  EXPECT_TRUE(year->Entries(12, 27)->empty());
  EXPECT_TRUE(cache->GetYear(2023, cz)->Entries(12, 25)->empty());
  // Kept to tell the snapshot of the second import from this one.
  const uint32_t firstID = snapshot->ID;

  // A later list joins the earlier ones; a renamed group keeps its title;
  // the retired folder goes.
  Exec("UPDATE GW_Groups SET GrpTitle = 'Renamed' WHERE GRP_ID = '" + group + "'");
  Exec("INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FdrType) VALUES ('Korea', '" + group + "', 'E')");
  WriteServiceFile(Holidays + "cz/2025.dat", "[Jan]\n1.New Year 2025|H\n[Dec]\n25.Christmas 2025|H\n");
  // The 2024 list was removed by the first run, so its two titles can only come back from what
  // that run kept. If the new list replaced the old content instead of joining it, they would be
  // gone.
  ASSERT_TRUE(RefreshCalendarServices(thtHoliday));
  EXPECT_EQ(Titles("cz_holidays"),
            (std::vector<std::string>{"Christmas Day", "St Stephen", "New Year 2025", "Christmas 2025"}));
  EXPECT_EQ(Values("SELECT GrpTitle FROM GW_Groups WHERE GRP_ID = '" + group + "'"),
            std::vector<std::string>{"Renamed"});
  EXPECT_TRUE(Values("SELECT FDR_ID FROM GW_Folders WHERE FDR_ID = 'Korea'").empty());
  EXPECT_NE(cache->CurrentID(), firstID) << "the import installs a new snapshot";
  EXPECT_EQ(snapshot->ID, firstID) << "the held one stays";
  // Released only after the last look at its ID.
  cache->Release(snapshot);
  EXPECT_EQ(OpenSessionCount(), sessions);
}

TEST_P(GWHolidaysTest, NoImportWithoutTheSuperuser) {
  WriteServiceFile(Holidays + "cz/info.dat", "cz\nCzech\nCzech\n");
  WriteServiceFile(Holidays + "cz/2024.dat", "[Dec]\n25.Christmas Day|H\n");
  // An empty superuser name is what switches the import off here; the password set by the fixture
  // stays.
  MailServer().Set(TMailServer::GroupwareAdminUser, "");
  PublishGroupwareSessionsSettings(MailServer());
  EXPECT_FALSE(RefreshCalendarServices(thtHoliday));
  // A successful import removes the list once its days are in the calendar file. A refused one
  // must stop before that, or the days would be lost.
  EXPECT_TRUE(std::filesystem::exists(Holidays + "cz/2024.dat")) << "nothing read, nothing lost";
  EXPECT_TRUE(ServiceGroup().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWHolidaysTest, ::testing::Values(kSQLite, kPostgreSQL), test::kSessionDBKindName);

// ---- weather ---------------------------------------------------------------------

class GWWeatherCalendarTest : public GWHolidaysTest {
protected:
  // One server serves the whole suite, so its request count keeps growing from test to test.
  // Checks therefore compare with a count taken just before, never with a fixed number.
  static void SetUpTestSuite() {
    FServer = std::make_unique<test::TForecastTestServer>(test::RecordsSourceFolder() / "tests/data/forecast.xml");
  }
  static void TearDownTestSuite() { FServer.reset(); }
  void SetUp() override {
    GWHolidaysTest::SetUp();
    if (IsSkipped()) return;
    // A server that could not start fails the test under CI and skips it elsewhere.
    if (!FServer->Error.empty()) {
      if (test::UnderCI()) FAIL() << FServer->Error;
      GTEST_SKIP() << FServer->Error;
    }
    UseKey(test::TForecastTestServer::kKey);
    // The folder gets only its info file. The forecast file weather.dat and the calendar come from
    // the refresh.
    WriteServiceFile(Weather + "prague/info.dat", std::string(kWeatherService) + "\nPrague forecast\nPrague\n");
  }
  // Points the weather settings at the local server and at the CA of the test certificates, which
  // the HTTPS connection needs to accept it. The key is a parameter so that a test can have the
  // server refuse.
  void UseKey(const std::string& Key) {
    MailServer().Set(TMailServer::WeatherHost, "localhost:" + std::to_string(FServer->Port()));
    MailServer().Set(TMailServer::WeatherAPIKey, Key);
    MailServer().Set(TMailServer::WeatherCAFile, test::TTestCertificates::Get().CA);
    Publish();
  }
  size_t Requests() const { return FServer->Requests(); }
  size_t RequestsAfter(size_t Before) const { return FServer->RequestsAfter(Before); }

  static inline std::unique_ptr<test::TForecastTestServer> FServer;
};

TEST_P(GWWeatherCalendarTest, ForecastDaysAtMostHourly) {
  const std::string calendar = Weather + "prague/en.00000.1.11518.ics";
  WriteServiceFile(Holidays + "cz/info.dat", "cz\nCzech\nCzech Republic\n");
  WriteServiceFile(Holidays + "cz/2024.dat", "[Dec]\n25.Christmas Day|H\n");
  size_t before = Requests();

  // Holidays, then weather.
  ASSERT_TRUE(RefreshCalendarServices(thtAll));
  // One weather service makes one request; the holiday service beside it makes none.
  EXPECT_EQ(RequestsAfter(before), before + 1);
  EXPECT_EQ(Titles("cz"), std::vector<std::string>{"Christmas Day"});
  // Two days of the forecast have a low temperature, the third not.
  EXPECT_EQ(Titles(kWeatherService),
            (std::vector<std::string>{"(Prague) 5 \xC2\xB0" "C / 41 \xC2\xB0" "F, Partly Cloudy",
                                      "(Prague) 3 \xC2\xB0" "C / 37 \xC2\xB0" "F, Chance of Snow"}));
  const std::string facts = CalendarFacts(calendar);
  EXPECT_NE(facts.find("(Prague) 5 \xC2\xB0" "C / 41 \xC2\xB0" "F, Partly Cloudy|"), std::string::npos) << facts;
  EXPECT_NE(facts.find("|Weather|type=weather&c_hi=5&c_lo=-1&f_hi=41&f_lo=30&cond=Partly%20Cloudy&icon="),
            std::string::npos)
      << facts;
  // Both kinds share one cache, and each calendar keeps its own type.
  PHolidays snapshot = HolidayCache()->Acquire();
  ASSERT_NE(FindHoliday(snapshot, kWeatherService), nullptr);
  EXPECT_EQ(FindHoliday(snapshot, kWeatherService)->Type_, thtWeather);
  EXPECT_EQ(FindHoliday(snapshot, "cz")->Type_, thtHoliday);
  HolidayCache()->Release(snapshot);

  // Half an hour later: neither fetched nor imported again.
  AgeFile(Weather + "prague/weather.dat", 30);
  // The file and the rows are taken away so that an import without a fetch would show too: either
  // would bring them back.
  std::filesystem::remove(calendar);
  Exec("DELETE FROM GW_Events WHERE EvnTitle LIKE '(Prague)%'");
  before = Requests();
  // Having nothing to do counts as success, so the result is true although no request is made.
  EXPECT_TRUE(RefreshWeatherCalendars());
  EXPECT_EQ(Requests(), before);
  EXPECT_FALSE(std::filesystem::exists(calendar));
  EXPECT_TRUE(Titles(kWeatherService).empty());

  // Two hours later the server refuses: the calendar stays as it was.
  Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnTitle, Evn_EditCounter) VALUES ('kept', '" +
       ServiceGroup() + "', '" + kWeatherService + "', 'Kept', 0)");
  // The age of weather.dat is what the hourly limit goes by: 30 minutes held the fetch back above,
  // 120 minutes let it through.
  AgeFile(Weather + "prague/weather.dat", 120);
  UseKey("wrongkey");
  before = Requests();
  // A refusal by the server does not make the refresh fail; the request is still counted.
  EXPECT_TRUE(RefreshWeatherCalendars());
  EXPECT_EQ(RequestsAfter(before), before + 1);
  EXPECT_FALSE(std::filesystem::exists(calendar));
  EXPECT_EQ(Titles(kWeatherService), std::vector<std::string>{"Kept"});

  // Served again: fetched and imported anew, as the groupware queue's task.
  AgeFile(Weather + "prague/weather.dat", 120);
  UseKey(test::TForecastTestServer::kKey);
  RunGroupwareQueueTask(gqtWeatherCalendars, "", "");
  EXPECT_TRUE(std::filesystem::exists(calendar));
  // Two titles and not three: the marker row "Kept" went when the folder was made anew.
  EXPECT_EQ(Titles(kWeatherService).size(), 2u) << "the folder is made anew";
  // Another hour on: the same days again, not doubled.
  AgeFile(Weather + "prague/weather.dat", 120);
  before = Requests();
  RunGroupwareQueueTask(gqtWeatherCalendars, "", "");
  EXPECT_EQ(RequestsAfter(before), before + 1);
  // The forecast has the same two days as before, so adding to the folder instead of refilling it
  // would give four.
  EXPECT_EQ(Titles(kWeatherService).size(), 2u);
}

// Runs on SQLite alone, while the holiday import above also runs on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Kinds, GWWeatherCalendarTest, ::testing::Values(kSQLite), test::kSessionDBKindName);

}  // namespace
}  // namespace gs
