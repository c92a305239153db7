/*
 * Turns the text files of the calendar service folders into calendar events, and checks the names
 * and paths used there. The entries ParseHolidayFile reads from a holiday list become events
 * through AddHolidayEvent; a forecast day goes through AddWeatherEvent. Both rest on one builder
 * whose UID is made from service id and day, so a later run gives the same day the same UID. No
 * state is kept between calls.
 */
#include "groupware/sessions/GWHolidayFiles.h"

#include <bitset>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/CalendarCore.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitNames.h"
#include "versit/VersitUnitCalendar.h"
#include "versit/VersitValues.h"

namespace gs {

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A decimal number of at most four digits, nothing else.
bool SmallNumber(const std::string& Text, int32_t& Value) {
  // Four digits cap the value at 9999, so the sum cannot overflow. On failure Value may hold a
  // partial number, as 12 for "12a".
  if (Text.empty() || Text.size() > 4) return false;
  Value = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    Value = Value * 10 + (c - '0');
  }
  return true;
}

// Lines end at Breaks; each is trimmed.
std::vector<std::string> SplitLines(const std::string& Text, const char* Breaks) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The "<=" keeps the piece after the last break: "a\n" gives "a" and "", and an empty text gives
  // one empty line, so the result is never empty.
  while (start <= Text.size()) {
    size_t end = Text.find_first_of(Breaks, start);
    if (end == std::string::npos) end = Text.size();
    lines.push_back(Trim(std::string_view(Text).substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// The month a bracket line names: 1..12, January for anything unknown.
int32_t BracketMonth(const std::string& Line) {
  // The first and last characters are cut unchecked: "[Mar]" gives 3, while an unclosed "[Mar"
  // leaves "Ma" and so January.
  const std::string name = Line.size() >= 2 ? Line.substr(1, Line.size() - 2) : std::string();
  for (int32_t m = 0; m < 12; ++m)
    if (SameTextAscii(name, kMonthNames[m])) return m + 1;
  return 1;
}

// The all-day event both kinds of service make for one day.
TvCalendarObject& AddDayEvent(TvCalendar& Calendar, const std::string& ServiceID, TDateTime Date) {
  auto object = std::make_unique<TvCalendarObject>(&Calendar);
  object->Type_ = vctEvent;
  // All-day dates are held as negative numbers, which is why the next day is reached by
  // subtracting 1 and why ServiceEventUID drops the sign.
  object->DTStart = SetAllDayDate(Date, true);
  // The following day, in the model's all-day form.
  object->DTEnd = object->DTStart - 1;
  object->UID = ServiceEventUID(ServiceID, Date);
  return Calendar.AddObject(std::move(object));
}

}  // namespace

std::string HolidayTypeName(THolidayType Type) {
  switch (Type) {
    case thtWeather: return "weather";
    case thtAll: return "all";
    case thtHoliday: break;
  }
  return "holiday";
}

THolidayType HolidayTypeByName(const std::string& Name, bool EmptyIsAll) {
  if (Name.empty() && EmptyIsAll) return thtAll;
  if (SameTextAscii(Name, "all")) return thtAll;
  if (SameTextAscii(Name, "weather")) return thtWeather;
  return thtHoliday;
}

bool ParseServiceInfo(const std::string& Text, TServiceInfo& Info) {
  // Reset first, so that a failed call leaves nothing of an earlier service behind. Missing lines
  // stay empty, and ImportServiceFolder passes over a service without id or display name.
  Info = TServiceInfo();
  if (Text.empty()) return false;
  const std::vector<std::string> lines = SplitLines(Text, "\n");
  Info.ID = lines.size() > 0 ? lines[0] : std::string();
  Info.Desc = lines.size() > 1 ? lines[1] : std::string();
  Info.Display = lines.size() > 2 ? lines[2] : std::string();
  return true;
}

bool HolidayFileYear(const std::string& FileName, int32_t& Year) {
  const std::string stem = FileName.substr(0, FileName.find('.'));
  return SmallNumber(Trim(stem), Year) && Year >= 1 && Year <= 9999;
}

std::vector<THolidayLine> ParseHolidayFile(const std::string& Text, int32_t Year) {
  std::vector<THolidayLine> out;
  int32_t month = 1;
  // A lone carriage return ends a line too (the empty line between CR and
  // LF is skipped), so that no title carries one.
  const std::string text = Text.size() > kMaxHolidayFileSize ? Text.substr(0, kMaxHolidayFileSize) : Text;
  for (const std::string& line : SplitLines(text, "\r\n")) {
    if (line.empty()) continue;
    if (line[0] == '[') {
      month = BracketMonth(line);
      continue;
    }
    const size_t dot = line.find('.');
    int32_t day = 0;
    // Without a dot the whole line must be the day, and the entry has no title. After "[Dec]", the
    // line "25.Christmas Day|H" gives month 12, day 25, title "Christmas Day" and Public true.
    if (!SmallNumber(Trim(std::string_view(line).substr(0, dot == std::string::npos ? line.size() : dot)), day))
      continue;
    THolidayLine entry;
    if (!TryEncodeDate(Year, month, day, entry.Date)) continue;
    if (dot != std::string::npos) {
      const std::string rest = line.substr(dot + 1);
      const size_t bar = rest.find('|');
      entry.Title = Trim(std::string_view(rest).substr(0, bar == std::string::npos ? rest.size() : bar));
      if (bar != std::string::npos) entry.Public = SameTextAscii(Trim(std::string_view(rest).substr(bar + 1)), "H");
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string ServiceEventUID(const std::string& ServiceID, TDateTime Date) {
  TDecodedDateTime d{};
  // A date that cannot be decoded gives a UID ending in "_". Otherwise id "de" on 25 December 2024
  // gives "H_de_20241225".
  if (!TryDecodeDateTime(Date < 0 ? -Date : Date, d)) return kServiceUIDPrefix + ServiceID + "_";
  char day[16];
  std::snprintf(day, sizeof day, "%04d%02d%02d", d.Year, d.Month, d.Day);
  return kServiceUIDPrefix + ServiceID + "_" + day;
}

void AddHolidayEvent(TvCalendar& Calendar, const std::string& ServiceID, const THolidayLine& Line) {
  TvCalendarObject& event = AddDayEvent(Calendar, ServiceID, Line.Date);
  event.Summary = Line.Title;
  if (Line.Public) event.Categories = CalendarDefinition(kPublicHolidayKey);
  event.Location = Line.Public ? kPublicLocation : kHolidayLocation;
}

std::string WeatherSummary(const std::string& Display, const TWeather_Forecast_Item& Day) {
  // C_Hi alone decides for both units. "Berlin" with C_Hi "21", F_Hi "70" and Cond "Sunny" gives
  // "(Berlin) 21 °C / 70 °F, Sunny"; with C_Hi empty both lows are shown.
  const bool high = !Day.C_Hi.empty();
  std::string out = "(" + Display + ") " + (high ? Day.C_Hi : Day.C_Low) + " " + kDegreesCelsius + " / " +
                    (high ? Day.F_Hi : Day.F_Low) + " " + kDegreesFahrenheit;
  if (!Day.Cond.empty()) out += ", " + Day.Cond;
  return out;
}

bool AddWeatherEvent(TvCalendar& Calendar, const std::string& ServiceID, const std::string& Display,
                     const TWeather_Forecast_Item& Day) {
  if (Day.C_Low.empty()) return false;
  // The cast drops the time of day, leaving a whole day for the all-day event.
  TvCalendarObject& event = AddDayEvent(Calendar, ServiceID, static_cast<double>(static_cast<int64_t>(Day.Day)));
  event.Summary = WeatherSummary(Display, Day);
  event.Categories = CalendarDefinition(kWeatherCategoryKey);
  // Cond and Display are encoded because a "&" inside them would start a new parameter.
  event.Location = FormatAnsi(kWeatherLocationFormat, {Day.C_Hi, Day.C_Low, Day.F_Hi, Day.F_Low, URLEncode(Day.Cond),
                                                       Day.Icon, URLEncode(Display)});
  return true;
}

std::string StripAlarms(const std::string& Text) {
  TvCalendar calendar;
  // Text that does not parse goes back as it came, and a calendar without alarms is not rewritten.
  if (!calendar.SetVersit(Text)) return Text;
  bool any = false;
  for (const auto& object : calendar.Objects) {
    if (object->Alarms.empty()) continue;
    object->Alarms.clear();
    any = true;
  }
  return any ? calendar.GetVersit(true) : Text;
}

bool IsServiceFileName(const std::string& Name) {
  if (Name.empty() || Name[0] == '.') return false;
  // Read as unsigned, since with a signed char the bytes of UTF-8 letters would be negative and
  // count as control characters.
  for (unsigned char c : Name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return SanitizeFileName(Name, '_', std::bitset<256>()) == Name;
}

std::string ServiceCalendarFileName(const std::string& ServiceID) {
  const std::string name = SanitizeFileName(LowerCaseAscii(ServiceID), '_', std::bitset<256>());
  // Checked again because the sanitised id may still be empty or begin with a dot.
  if (!IsServiceFileName(name)) return std::string();
  return name + kCalendarFileExt;
}

bool PathInsideRoot(const std::string& Root, const std::string& Path) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::weakly_canonical(Root, ec);
  if (ec) return false;
  const std::filesystem::path path = std::filesystem::weakly_canonical(Path, ec);
  if (ec) return false;
  const std::filesystem::path relative = path.lexically_relative(root);
  // Compared by path component, not by text prefix: for root "/cal/holidays", "/cal/holidays/de"
  // gives "de" and passes, while "/cal/holidays2" gives "../holidays2" and fails. The root itself
  // (".") does not count as inside.
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace gs
