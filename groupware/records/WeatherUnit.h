// Weather forecasts for the calendar: the forecast of one location fetched
// as XML from an online forecast service over HTTPS, kept in a file and read
// back into a list of days. A location is one text, a language code, "." and
// the service's location id (which may hold dots itself): "EN.00000.1.12345".
#pragma once

#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class TXMLObject;

struct TWeather_Forecast_Item {
  TDateTime Day = 0;
  std::string C_Hi;
  std::string C_Low;
  std::string F_Hi;
  std::string F_Low;
  std::string Icon;
  std::string Cond;
};

struct TWeather_Forecast_Result {
  std::string Location;
  std::string Engine;
  std::vector<TWeather_Forecast_Item> List;
};

// The service's name as stored in Engine.
inline constexpr char kWeatherEngine[] = "online";
// The request path: API key, features, language, location query.
inline constexpr char kWeatherPathFormat[] = "/api/%s/%s/lang:%s/q/%s.xml";
inline constexpr char kWeatherFeatures[] = "forecast/geolookup";
inline constexpr char kWeatherLocationPrefix[] = "zmw:";
// What stands for the API key in logged URLs.
inline constexpr char kWeatherKeyMask[] = "***";
// More forecast days than this in one file are not read.
inline constexpr size_t kMaxWeatherDays = 366;

// Fetches the forecast of LangLocation and writes it to FileName. False, and
// the file left as it was, without a key or host, for a language or location
// with other characters than letters, digits and ".", and when nothing came.
bool DownloadWeatherForecast(const std::string& LangLocation, const std::string& FileName);

// Reads a file that DownloadWeatherForecast wrote: True when the forecast
// days were found.
bool ParseWeatherForecast(const std::string& FileName, TWeather_Forecast_Result& Result,
                          const std::string& LangLocation);

// The location element of a forecast: its id in the LangLocation form and
// its display name ("City, State, Country (Lang)").
bool ParseWeatherLocation(const TXMLObject& Location, const std::string& Lang, std::string& LocationID,
                          std::string& Name);

// The stored icon name of a service icon; empty for one not known.
std::string MapWeatherIcon(const std::string& Icon);

// The request path and the URL as logged (key masked); exposed for the tests.
std::string WeatherRequestPath(const std::string& Key, const std::string& Lang, const std::string& Location);

}  // namespace gs
