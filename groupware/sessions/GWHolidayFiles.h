// Unit GWHolidayFiles: the files of the calendar service folders. A service
// folder (one per service below "holidays/" or "weather/" of the calendar
// folder) holds "info.dat" (id, description, display name), yearly holiday
// lists named "<year>.dat", the downloaded "weather.dat" and the ".ics"
// calendars made from them. Everything here works on texts and names; the
// import into the groupware lives in GWHolidays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "groupware/records/WeatherUnit.h"
#include "platform/VclBase.h"

namespace gs {

class TvCalendar;

enum THolidayType : int32_t { thtHoliday = 0, thtWeather = 1, thtAll = 2 };

inline constexpr const char* kHolidaysFolder = "holidays/";
inline constexpr const char* kWeatherFolder = "weather/";
inline constexpr const char* kServiceInfoFile = "info.dat";
inline constexpr const char* kWeatherDataFile = "weather.dat";
inline constexpr const char* kHolidayFileExt = ".dat";
inline constexpr const char* kCalendarFileExt = ".ics";
inline constexpr const char* kServiceUIDPrefix = "H_";
inline constexpr const char* kPublicHolidayKey = "PUBLICHOLIDAY";
inline constexpr const char* kWeatherCategoryKey = "WEATHERCATEGORY";
inline constexpr const char* kPublicLocation = "type=public";
inline constexpr const char* kHolidayLocation = "type=holiday";
inline constexpr const char* kWeatherLocationFormat =
    "type=weather&c_hi=%s&c_lo=%s&f_hi=%s&f_lo=%s&cond=%s&icon=%s&loc=%s";
inline constexpr const char* kDegreesCelsius = "\xC2\xB0" "C";
inline constexpr const char* kDegreesFahrenheit = "\xC2\xB0" "F";
// Longest holiday list read; longer files are cut (a year of entries is a
// few kilobytes).
inline constexpr size_t kMaxHolidayFileSize = 4u << 20;

// "holiday", "weather", "all".
std::string HolidayTypeName(THolidayType Type);
// "all" and "weather" by name (ignoring case), anything else a holiday;
// an empty name is "all" when EmptyIsAll.
THolidayType HolidayTypeByName(const std::string& Name, bool EmptyIsAll);

// "info.dat": the first three lines, each trimmed.
struct TServiceInfo {
  std::string ID, Desc, Display;
};
// False for an empty text.
bool ParseServiceInfo(const std::string& Text, TServiceInfo& Info);

// One entry of a holiday list.
struct THolidayLine {
  TDateTime Date = 0;
  std::string Title;
  bool Public = false;  // kind "H"
};
// The year a holiday list is for: the number before the first "." of its
// name; False when that is no year (1..9999).
bool HolidayFileYear(const std::string& FileName, int32_t& Year);
// The entries of a holiday list for Year: "[Mon]" lines set the month
// (January for anything else and before the first one), other lines are
// "day.title|kind"; empty lines and dates that do not exist are skipped.
std::vector<THolidayLine> ParseHolidayFile(const std::string& Text, int32_t Year);

// "H_" + service id + "_" + yyyymmdd.
std::string ServiceEventUID(const std::string& ServiceID, TDateTime Date);
// The all-day event of a holiday entry, added to Calendar.
void AddHolidayEvent(TvCalendar& Calendar, const std::string& ServiceID, const THolidayLine& Line);
// The all-day event of a forecast day (skipped, False, when it has no low
// temperature).
bool AddWeatherEvent(TvCalendar& Calendar, const std::string& ServiceID, const std::string& Display,
                     const TWeather_Forecast_Item& Day);
// The title of a forecast day: "(display) hi °C / hi °F, cond".
std::string WeatherSummary(const std::string& Display, const TWeather_Forecast_Item& Day);

// The calendar text without alarms; Text itself when no event had any.
std::string StripAlarms(const std::string& Text);

// Whether a name read from a service folder may be used as one component of
// a path there: not hidden, no separator or control character, and left
// as it is by file-name sanitising.
bool IsServiceFileName(const std::string& Name);
// The generated calendar's file name: the sanitised, lower-cased id and
// ".ics"; empty when nothing usable is left.
std::string ServiceCalendarFileName(const std::string& ServiceID);
// Whether Path lies inside Root once links and ".." are resolved (neither
// needs to exist).
bool PathInsideRoot(const std::string& Root, const std::string& Path);

}  // namespace gs
