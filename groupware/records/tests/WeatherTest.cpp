// Weather forecasts: the request against nginx serving fixture forecasts over
// HTTPS with the test certificate (and a second server whose certificate
// names another host, which must be refused); the forecast and location
// readers on fixture XML.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Components/Lib/XMLUnit.h"
#include "groupware/records/WeatherUnit.h"
#include "groupware/records/tests/ForecastTestServer.h"
#include "groupware/records/tests/RecordsTestSupport.h"
#include "runtime/CommandUnit.h"
#include "runtime/tests/LogTestSupport.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/WebServers.h"

namespace gs {
namespace {

constexpr const char* kKey = test::TForecastTestServer::kKey;

std::string Fixture() { return std::string(GS_TEST_DATA_DIR) + "/forecast.xml"; }

// One forecast server serves the whole suite, while settings, log folder and target file are set
// up anew for each test. Its request count runs on from test to test, so a test must compare with
// a count taken beforehand.
class WeatherDownloadTest : public test::TLogFolderTest {
protected:
  static void SetUpTestSuite() { FServer = std::make_unique<test::TForecastTestServer>(Fixture()); }
  static void TearDownTestSuite() { FServer.reset(); }
  void SetUp() override {
    TLogFolderTest::SetUp();
    if (!FServer->Error.empty()) {
      if (test::UnderCI()) FAIL() << FServer->Error;
      GTEST_SKIP() << FServer->Error;
    }
    FWrongPort = FServer->WrongPort;
    // Turns on the groupware log, which the check for the masked key reads.
    FSettings->Log[lsGWLogMode] = 1;
    Use("localhost:" + std::to_string(FServer->Port()), kKey);
    Target = FTemp / "forecast.xml";
    // Known content in the target lets a test tell a file left alone from one that was replaced or
    // emptied.
    std::ofstream(Target, std::ios::binary) << "old";
  }
  void Use(const std::string& host, const std::string& key) {
    MailServer().Set(TMailServer::WeatherHost, host);
    MailServer().Set(TMailServer::WeatherAPIKey, key);
    // The CA that issued the test certificates has to be named here, or even the proper server
    // would be refused.
    MailServer().Set(TMailServer::WeatherCAFile, test::TTestCertificates::Get().CA);
    Scoped.Publish(Settings);
  }
  size_t Requests() const { return FServer->Requests(); }
  size_t RequestsAfter(size_t before) const { return FServer->RequestsAfter(before); }

  static inline std::unique_ptr<test::TForecastTestServer> FServer;
  static inline int FWrongPort = 0;
  TGroupwareRecordsSettings Settings;
  // Must follow Settings, which its constructor publishes.
  test::TScopedRecordsSettings Scoped{Settings};
  std::string Target;
};

TEST_F(WeatherDownloadTest, TheForecastIsFetchedAndKept) {
  ASSERT_TRUE(DownloadWeatherForecast("EN.00000.1.11518", Target));
  // Trimmed, as the body came.
  std::string expected = ReadText(Fixture());
  // Cuts the line ends off the fixture's tail only; line breaks within the text stay, as the
  // download is expected to keep them.
  expected.erase(expected.find_last_not_of("\r\n") + 1);
  EXPECT_EQ(ReadText(Target), expected);
  TWeather_Forecast_Result result;
  EXPECT_TRUE(ParseWeatherForecast(Target, result, "EN.00000.1.11518"));
  EXPECT_EQ(result.List.size(), 3u);

  // The request is logged, its key masked.
  FlushLogBuffers();
  std::string logged;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(FTemp.Path()))
    if (entry.is_regular_file() && entry.path().extension() == ".log") logged += ReadText(entry.path());
  // Two checks belong together: the path with "***" proves that the request was logged at all, and
  // the search for the key proves that no log line holds it.
  EXPECT_NE(logged.find("/api/***/forecast/geolookup/lang:EN/q/zmw:00000.1.11518.xml"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kKey), std::string::npos);
}

// Every row must return false and keep "old" in the file. Rows with a path, a query, a blank or an
// encoded slash must fail before a request is made, since such characters would alter the request
// path.
TEST_F(WeatherDownloadTest, WhatLeavesTheFileAsItWas) {
  const struct {
    const char* Name;
    std::string LangLocation;
    std::string Host;
    std::string Key;
    bool Asks;  // the server sees a request
  } cases[] = {
      {"no key", "EN.00000.1.11518", "", "", false},
      {"an empty body", "EN.00000.1.99999", "", kKey, true},
      {"no such forecast", "EN.00000.1.12345", "", kKey, true},
      {"no server", "EN.00000.1.11518", "localhost:" + std::to_string(test::FreeLoopbackPort()), kKey, false},
      {"a certificate of another name", "EN.00000.1.11518", "localhost:" + std::to_string(FWrongPort), kKey, false},
      {"a path in the location", "EN.00000.1.11518/../../x", "", kKey, false},
      {"a query in the location", "EN.1?x=1", "", kKey, false},
      {"a blank in the language", "E N.00000.1.11518", "", kKey, false},
      {"an encoded slash", "EN.1%2F2", "", kKey, false},
      {"no location", "EN", "", kKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // An empty Host stands for the suite's own server; the key is taken from the row as it is, so
    // the first row really runs without one.
    Use(c.Host.empty() ? "localhost:" + std::to_string(FServer->Port()) : c.Host, c.Key);
    const size_t before = Requests();
    EXPECT_FALSE(DownloadWeatherForecast(c.LangLocation, Target));
    EXPECT_EQ(ReadText(Target), "old");
    if (c.Asks) {
      EXPECT_GT(RequestsAfter(before), before);
    } else if (c.Host.empty()) {
      // The count is compared only for rows that use the suite's own address; for the others it
      // would not show whether a connection was tried.
      EXPECT_EQ(Requests(), before);
    }
  }
}

TEST(WeatherTest, RequestPathAskForecastAndLocationInOne) {
  EXPECT_EQ(WeatherRequestPath("KEY", "EN", "00000.1.12345"), "/api/KEY/forecast/geolookup/lang:EN/q/zmw:00000.1.12345.xml");
}

TEST(WeatherTest, ForecastDaysFromTheFixture) {
  TWeather_Forecast_Result result;
  ASSERT_TRUE(ParseWeatherForecast(Fixture(), result, "EN.00000.1.11518"));
  EXPECT_EQ(result.Location, "Prague, Czech Republic (EN)");
  EXPECT_EQ(result.Engine, kWeatherEngine);
  // Three forecast days; the other child is skipped.
  ASSERT_EQ(result.List.size(), 3u);
  const TWeather_Forecast_Item& first = result.List[0];
  // 25569 is 1 January 1970 in the day count of TDateTime. 1797235200 / 86400 is 20801.333, so the
  // expected value is 46370.333, eight hours into the day.
  EXPECT_DOUBLE_EQ(first.Day, 25569.0 + 1797235200.0 / 86400.0);
  EXPECT_EQ(first.F_Hi, "41");
  EXPECT_EQ(first.C_Hi, "5");
  EXPECT_EQ(first.F_Low, "30");
  EXPECT_EQ(first.C_Low, "-1");
  EXPECT_EQ(first.Icon, "partly_cloudy");
  EXPECT_EQ(first.Cond, "Partly Cloudy");
  EXPECT_EQ(result.List[1].Icon, "chance_of_snow");
  // Not a number, missing elements and an unknown icon.
  const TWeather_Forecast_Item& last = result.List[2];
  EXPECT_EQ(last.Day, 0);
  EXPECT_EQ(last.C_Hi, "4");
  EXPECT_EQ(last.F_Hi, "");
  EXPECT_EQ(last.C_Low, "");
  EXPECT_EQ(last.Icon, "");
  EXPECT_EQ(last.Cond, "Hail & wind");
}

// A false result does not mean that nothing was read: without forecast days the location is still
// filled in, with its language taken from the "DE" of "DE.1.2".
TEST(WeatherTest, FilesWithoutAForecast) {
  test::TempDir dir;
  const struct {
    const char* Name;
    std::string Text;
    std::string Location;
  } cases[] = {
      {"not XML", "<<<", ""},
      {"empty", "", ""},
      {"no forecast days",
       "<response><location><city>Prague</city><country_name>CZ</country_name><l>/q/zmw:1.2</l></location></response>",
       "Prague, CZ (DE)"},
      {"a location without an id", "<response><location><city>Prague</city></location></response>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir / "f.xml";
    std::ofstream(file, std::ios::binary) << c.Text;
    TWeather_Forecast_Result result;
    // Left-over values from an earlier use must be cleared even when parsing fails.
    result.Location = "stale";
    result.List.resize(2);
    EXPECT_FALSE(ParseWeatherForecast(file, result, "DE.1.2"));
    EXPECT_EQ(result.Location, c.Location);
    EXPECT_TRUE(result.List.empty());
  }
  TWeather_Forecast_Result result;
  EXPECT_FALSE(ParseWeatherForecast(dir / "missing.xml", result, "EN.1"));
}

// The id is the language, a dot and what follows "/q/zmw:", so the first row gives
// EN.00000.1.11518. Without that prefix, or with nothing behind it, the result is false, yet the
// display name is still built. An empty state is left out together with its comma.
TEST(WeatherTest, LocationIdAndName) {
  const struct {
    const char* Name;
    std::string XML;
    bool Ok;
    std::string ID, Display;
  } cases[] = {
      {"no state", "<location><city>Prague</city><state/><country_name>Czech Republic</country_name><l>/q/zmw:00000.1.11518</l></location>",
       true, "EN.00000.1.11518", "Prague, Czech Republic (EN)"},
      {"with a state", "<location><city>City</city><state>CA</state><country_name>Country</country_name><l>/q/zmw:94101.1.99999</l></location>",
       true, "EN.94101.1.99999", "City, CA, Country (EN)"},
      {"no id prefix", "<location><city>Prague</city><country_name>CZ</country_name><l>/q/Prague</l></location>", false, "",
       "Prague, CZ (EN)"},
      {"an empty id", "<location><city>Prague</city><country_name>CZ</country_name><l>/q/zmw:</l></location>", false, "",
       "Prague, CZ (EN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TXMLObject xml;
    ASSERT_TRUE(xml.ParseXML(c.XML));
    // The parsed object holds the location element as its first child, so that child must exist
    // before it is passed on.
    ASSERT_FALSE(xml.Children().empty());
    std::string id = "", name;
    EXPECT_EQ(ParseWeatherLocation(*xml.Children()[0], "EN", id, name), c.Ok);
    EXPECT_EQ(id, c.ID);
    EXPECT_EQ(name, c.Display);
  }
}

// Some names are translated and some are kept as they are; one that is not known, such as "Sunny",
// gives an empty icon.
TEST(WeatherTest, Icons) {
  EXPECT_EQ(MapWeatherIcon("chancerain"), "chance_of_rain");
  EXPECT_EQ(MapWeatherIcon("weather_windy-40"), "chance_of_storm");
  EXPECT_EQ(MapWeatherIcon("partlysunny"), "partlysunny");
  EXPECT_EQ(MapWeatherIcon("Sunny"), "");
  EXPECT_EQ(MapWeatherIcon(""), "");
}

}  // namespace
}  // namespace gs
