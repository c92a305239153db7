#include "versit/VersitTimeZone.h"

#include <cmath>

#include "Components/Lib/Numbers.h"
#include "mime/MimeUnit.h"
#include "platform/DateTimeCore.h"
#include "versit/VersitValues.h"

namespace gs {

namespace {

constexpr char kTimeZoneObject[] = "VTIMEZONE";
constexpr char kStandardBlock[] = "STANDARD";
constexpr char kDaylightBlock[] = "DAYLIGHT";
constexpr char kTZIDName[] = "TZID";
constexpr char kTZURLName[] = "TZURL";
constexpr char kTZNameName[] = "TZNAME";
constexpr char kOffsetFromName[] = "TZOFFSETFROM";
constexpr char kOffsetToName[] = "TZOFFSETTO";
constexpr char kDTStartName[] = "DTSTART";
constexpr char kRRuleName[] = "RRULE";

void AddRuleBlock(TVersitParser& outer, const char* blockName, const TvTimeZoneData& rule, TVersitFormat format) {
  TVersitParser block;
  block.Data.Format = format;
  block.Data.ObjectType = blockName;
  block.AddItem(kOffsetFromName, ZoneOffsetToVersit(rule.TZOffsetFrom), veNone);
  block.AddItem(kOffsetToName, ZoneOffsetToVersit(rule.TZOffsetTo), veNone);
  block.AddItem(kTZNameName, rule.TZName, veNone);
  DateTimeToVersit(rule.DTStart, vkDateTime, tfFloating, nullptr, kDTStartName, &block);
  // VTIMEZONE exists only in iCalendar, so its rule is an RRULE value in
  // either format: the 1.0 rule form has no place for the switch month.
  if (rule.Recurrence.Type_ != rtNone) block.AddItem(kRRuleName, RecurrenceToVersit(rule.Recurrence, vf8bit), vePlain);
  outer.AddNestedObject(block);
}

void ReadRule(TVersitParser& zone, const char* blockName, TvTimeZoneData& rule, TVersitFormat format) {
  rule = TvTimeZoneData();
  const PVersitItem item = zone.FindItem(blockName, nullptr, std::string(), true);
  if (!item) return;
  TVersitParser block;
  block.Data.Format = format;
  block.SetVersit(item->Value);
  rule.Active = true;
  rule.TZName = block.GetItemValue(kTZNameName);
  rule.TZOffsetFrom = VersitToZoneOffset(block.GetItemValue(kOffsetFromName));
  rule.TZOffsetTo = VersitToZoneOffset(block.GetItemValue(kOffsetToName));
  rule.DTStart = VersitToDateTime(block.GetItemValue(kDTStartName), vkDateTime);
  rule.Recurrence = VersitToRecurrence(block.GetItemValue(kRRuleName), format);
}

}  // namespace

std::string TimeZoneToVersit(const TvTimeZone& TimeZone, TVersitFormat Format) {
  TVersitParser zone;
  zone.Data.Format = Format;
  zone.Data.ObjectType = kTimeZoneObject;
  zone.AddItem(kTZIDName, TimeZone.TZID, veNone);
  zone.AddItem(kTZURLName, TimeZone.TZURL, veNone);
  if (TimeZone.Standard.Active) AddRuleBlock(zone, kStandardBlock, TimeZone.Standard, Format);
  if (TimeZone.Daylight.Active) AddRuleBlock(zone, kDaylightBlock, TimeZone.Daylight, Format);
  return zone.GetVersit();
}

bool VersitToTimeZone(const std::string& Text, TvTimeZone& TimeZone, TVersitFormat Format) {
  TVersitParser zone;
  zone.Data.Format = Format;
  zone.SetVersit(Text, true);
  TimeZone.TZID = zone.GetItemValue(kTZIDName);
  TimeZone.TZURL = zone.GetItemValue(kTZURLName);
  ReadRule(zone, kStandardBlock, TimeZone.Standard, Format);
  ReadRule(zone, kDaylightBlock, TimeZone.Daylight, Format);
  return true;
}

std::string ZoneOffsetToVersit(TDateTime Offset) {
  if (!std::isfinite(Offset)) Offset = 0;
  const int64_t minutes = std::llround(std::fabs(Offset) * 1440);
  std::string out(1, Offset >= 0 ? '+' : '-');
  const int64_t h = minutes / 60, m = minutes % 60;
  if (h < 10) out += '0';
  out += std::to_string(h);
  if (m < 10) out += '0';
  out += std::to_string(m);
  return out;
}

namespace {

// Offsets with seconds (+hhmmss, as zone data for local mean time has them)
// are read with their seconds; any other length as hours and minutes, the
// last two digits being the minutes.
TDateTime ReadZoneOffset(const std::string& Text) {
  size_t i = 0;
  while (i < Text.size() && Text[i] == ' ') ++i;
  const size_t signAt = i;
  if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) ++i;
  size_t digits = 0;
  while (i + digits < Text.size() && Text[i + digits] >= '0' && Text[i + digits] <= '9') ++digits;
  if (digits == 6) {
    const std::string d = Text.substr(i, 6);
    const TDateTime value = AnsiToInt(d.substr(0, 2)) / 24.0 + AnsiToInt(d.substr(2, 2)) / 1440.0 +
                            AnsiToInt(d.substr(4, 2)) / 86400.0;
    return signAt < Text.size() && Text[signAt] == '-' ? -value : value;
  }
  const int32_t n = AnsiToInt(Text);
  return (n / 100) / 24.0 + (n % 100) / 1440.0;
}

}  // namespace

// No zone is a day or more away from UTC: such an offset reads as 0, not
// as a shift of days or years.
TDateTime VersitToZoneOffset(const std::string& Text) {
  const TDateTime offset = ReadZoneOffset(Text);
  return std::fabs(offset) < 1 ? offset : 0;
}

}  // namespace gs
