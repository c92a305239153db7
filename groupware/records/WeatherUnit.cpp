/*
 * Downloads a location's forecast into a file and, in a separate call, reads such a file back into
 * a list of days. The two steps share only the file and the "language.location" text, which both
 * split in the same way. The download checks both parts before they enter the request path and
 * saves the body without parsing it, so malformed XML first shows when the file is read. Reading
 * takes the place name from the location element and the days from the forecast list, translating
 * icon names through a table.
 */
#include "groupware/records/WeatherUnit.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "net/HTTPUnit.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

constexpr char kLocationNode[] = "location";
constexpr char kForecastDaysPath[] = "/forecast/simpleforecast/forecastdays";
constexpr char kForecastDayNode[] = "forecastday";
constexpr char kLocationIdPrefix[] = "/q/zmw:";
constexpr char kWeatherRequestLog[] = "Weather forecast request: ";

// Left the service's icon name, right the stored one. The comparison is exact, including case, and
// several service names may share one stored name, as "chancerain" and "weather_rain-40" do.
constexpr const char* kIconMap[][2] = {
    {"chancerain", "chance_of_rain"},
    {"sunny", "sunny"},
    {"partlycloudy", "partly_cloudy"},
    {"mostlycloudy", "mostly_cloudy"},
    {"cloudy", "cloudy"},
    {"rain", "rain"},
    {"tstorms", "thunderstorm"},
    {"chancetstorms", "chance_of_tstorm"},
    {"weather_rain-40", "chance_of_rain"},
    {"mostlysunny", "mostly_sunny"},
    {"chancesnow", "chance_of_snow"},
    {"sleet", "sleet"},
    {"weather_drizzle-40", "mist"},
    {"weather_heavysnow-40", "storm"},
    {"snow", "snow"},
    {"weather_icy-40", "icy"},
    {"weather_dust-40", "dust"},
    {"fog", "fog"},
    {"weather_smoke-40", "smoke"},
    {"weather_windy-40", "chance_of_storm"},
    {"hazy", "haze"},
    {"flurries", "flurries"},
    {"chanceflurries", "chanceflurries"},
    {"chancesleet", "chancesleet"},
    {"clear", "clear"},
    {"partlysunny", "partlysunny"},
};

// Only the first dot separates: "EN.00000.1.12345" gives "EN" and "00000.1.12345". Without a dot
// the whole text is the language and the location stays empty, which the download then refuses.
void SplitLangLocation(const std::string& LangLocation, std::string& Lang, std::string& Location) {
  const size_t dot = LangLocation.find('.');
  Lang = Trim(LangLocation.substr(0, dot));
  Location = dot == std::string::npos ? std::string() : Trim(LangLocation.substr(dot + 1));
}

// Only these reach the request path, so neither can change what is asked.
bool PlainToken(const std::string& S) {
  if (S.empty()) return false;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (unsigned char c : S)
    if (!std::isalnum(c) && c != '.') return false;
  return true;
}

// The text of the element at Path ("a/b": child a, its child b); empty when
// there is none.
std::string ChildText(const TXMLObject& Node, const std::string& Path) {
  const TXMLObject* node = &Node;
  size_t start = 0;
  // Empty path parts are skipped, so a leading "/" makes no difference. A missing child ends the
  // walk with a null node.
  while (node && start < Path.size()) {
    size_t end = Path.find('/', start);
    if (end == std::string::npos) end = Path.size();
    if (end > start) node = node->Child(Path.substr(start, end - start));
    start = end + 1;
  }
  // A path that names no child gives empty text, not the value of Node itself.
  return node && node != &Node ? node->Value() : std::string();
}

// A decimal Unix time; anything else counts as 0.
TDateTime EpochDay(const std::string& Text) {
  const std::string t = Trim(Text);
  // Ten digits are enough for 32 bits and keep strtoull far from overflow. The next check is still
  // needed: 4294967297 has ten digits and would wrap to 1 in the cast.
  if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return 0;
  const unsigned long long seconds = std::strtoull(t.c_str(), nullptr, 10);
  if (seconds > 0xFFFFFFFFull) return 0;
  return UnixTimeToDateTime(static_cast<uint32_t>(seconds));
}

}  // namespace

std::string MapWeatherIcon(const std::string& Icon) {
  for (const auto& row : kIconMap)
    if (Icon == row[0]) return row[1];
  return std::string();
}

std::string WeatherRequestPath(const std::string& Key, const std::string& Lang, const std::string& Location) {
  const std::string query = kWeatherLocationPrefix + Location;
  // The sizes of the format and the features text include their terminators, and the format's "%s"
  // marks are counted too, so the buffer is larger than the result. The resize below cuts it to
  // the length snprintf reports.
  std::string path(sizeof(kWeatherPathFormat) + Key.size() + sizeof(kWeatherFeatures) + Lang.size() + query.size(),
                   '\0');
  const int size = std::snprintf(path.data(), path.size(), kWeatherPathFormat, Key.c_str(), kWeatherFeatures,
                                 Lang.c_str(), query.c_str());
  path.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return path;
}

bool DownloadWeatherForecast(const std::string& LangLocation, const std::string& FileName) {
  std::string lang, location;
  SplitLangLocation(LangLocation, lang, location);
  const TGroupwareRecordsSettings& settings = GroupwareRecordsSettings();
  if (settings.WeatherAPIKey.empty() || settings.WeatherHost.empty()) return false;
  if (!PlainToken(lang) || !PlainToken(location)) return false;
  const std::string base = "https://" + settings.WeatherHost;
  // The path is built separately for the log with the mask in place of the key; the request below
  // gets the real one.
  WriteLog(ltCalendar, std::string(),
           kWeatherRequestLog + base + WeatherRequestPath(kWeatherKeyMask, lang, location), 1, 0);
  TDownloadURLInfo info;
  info.CAFile = settings.WeatherCAFile;
  std::string headers;
  const std::string body = DownloadURLAsUTF8(base + WeatherRequestPath(settings.WeatherAPIKey, lang, location),
                                             std::string(), headers, 0, std::string(), &info, true);
  // Closing comes before the body is tested, so an empty reply passes through it as well.
  CloseDownloadURLInfo(info);
  if (body.empty()) return false;
  return SaveStringToFile(body, FileName, false, false, true, true);
}

bool ParseWeatherLocation(const TXMLObject& Location, const std::string& Lang, std::string& LocationID,
                          std::string& Name) {
  // With language "EN", "/q/zmw:00000.1.12345" becomes the id "EN.00000.1.12345". Without that
  // prefix the id stays empty and the result is False; LocationID is then unchanged, but Name has
  // already been overwritten.
  const std::string l = ChildText(Location, "l");
  const std::string id =
      l.rfind(kLocationIdPrefix, 0) == 0 ? l.substr(sizeof(kLocationIdPrefix) - 1) : std::string();
  Name = ChildText(Location, "city");
  const std::string state = ChildText(Location, "state");
  if (!state.empty()) Name += ", " + state;
  Name += ", " + ChildText(Location, "country_name") + " (" + Lang + ")";
  if (id.empty() || Trim(Name).empty()) return false;
  LocationID = Lang + "." + id;
  return true;
}

bool ParseWeatherForecast(const std::string& FileName, TWeather_Forecast_Result& Result,
                          const std::string& LangLocation) {
  // The result is reset first, so a failed read leaves no days of an earlier forecast; Engine is
  // set even then.
  Result = TWeather_Forecast_Result();
  Result.Engine = kWeatherEngine;
  TXMLObject xml;
  if (!xml.ParseXMLFile(FileName)) return false;
  TXMLObject* root = nullptr;
  for (TXMLObject* child : xml.Children()) {
    root = child;
    break;
  }
  if (!root) return false;
  // The place name is optional: without a usable location element Location stays empty and the
  // days are still read.
  if (const TXMLObject* location = root->Child(kLocationNode)) {
    std::string lang, rest, id, name;
    SplitLangLocation(LangLocation, lang, rest);
    if (ParseWeatherLocation(*location, lang, id, name)) Result.Location = name;
  }
  TXMLObject* days = nullptr;
  root->XPath(kForecastDaysPath, xetXML, &days);
  if (!days) return false;
  for (const TXMLObject* day : days->Children()) {
    if (day->XMLTagView() != kForecastDayNode) continue;
    // Other elements were skipped above, so the limit counts forecast days only. The days read so
    // far are kept and the read still succeeds.
    if (Result.List.size() >= kMaxWeatherDays) break;
    TWeather_Forecast_Item& item = Result.List.emplace_back();
    item.Day = EpochDay(ChildText(*day, "/date/epoch"));
    item.F_Hi = ChildText(*day, "/high/fahrenheit");
    item.C_Hi = ChildText(*day, "/high/celsius");
    item.F_Low = ChildText(*day, "/low/fahrenheit");
    item.C_Low = ChildText(*day, "/low/celsius");
    item.Icon = MapWeatherIcon(ChildText(*day, "/icon"));
    item.Cond = ChildText(*day, "/conditions");
  }
  return true;
}

}  // namespace gs
