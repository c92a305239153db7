#include "versit/VersitRecurrence.h"

#include <cmath>
#include <string_view>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "versit/VersitValues.h"

namespace gs {

namespace {

constexpr std::string_view kDayNames[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
constexpr size_t kMaxRulePartLength = 255;

// The RRULE parts by name (upper case); the first part of a name counts.
struct TRuleParts {
  std::vector<std::pair<std::string, std::string>> Parts;
  const std::string* Get(std::string_view name) const {
    for (const auto& p : Parts)
      if (p.first == name) return &p.second;
    return nullptr;
  }
};

TRuleParts SplitRule(const std::string& text) {
  TRuleParts out;
  TAnsiStringArray parts;
  SplitToArray(text, ';', parts, true);
  for (const std::string& part : parts) {
    const size_t eq = part.find('=');
    std::string name = VersitUpperCase(Trim(std::string_view(part).substr(0, eq)));
    std::string value = eq == std::string::npos ? std::string() : Trim(std::string_view(part).substr(eq + 1));
    if (value.size() > kMaxRulePartLength) value.resize(kMaxRulePartLength);
    if (!out.Get(name)) out.Parts.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The weekday set of a comma-separated day list; a prefixed item (2MO, -1FR)
// sets Week, the last one winning, -1 meaning the last (5).
int32_t ParseDayList(const std::string& list, bool ignoreNumbers, int32_t& week) {
  int32_t mask = 0;
  TAnsiStringArray items;
  SplitToArray(list, ',', items, true);
  for (const std::string& item : items) {
    std::string day = item;
    if (item.size() > 2) {
      week = AnsiToInt(item.substr(0, item.size() - 2));
      day = item.substr(item.size() - 2);
    }
    mask |= DayNameToMask(day, ignoreNumbers);
  }
  if (week == -1) week = 5;
  return mask;
}

// The digits and signs of text, read as one number as far as they make one.
int32_t NumberOfDigits(const std::string& text) {
  std::string digits;
  for (char c : text)
    if ((c >= '0' && c <= '9') || c == '+' || c == '-') digits += c;
  return AnsiToInt(digits);
}

int32_t FirstListNumber(const std::string& list) { return AnsiToInt(GetToken(list, 0, ',')); }

// The week position of a month day: days 1-7 are the first week and so on;
// -1 to -7 are the last week. Other negative days name no week.
int32_t WeekOfMonthDay(int32_t day) {
  if (day >= 1) return (day - 1) / 7 + 1;
  if (day >= -7 && day <= -1) return 5;
  return 0;
}

TvRecurrence ReadRRule(const std::string& text) {
  TvRecurrence r;
  const TRuleParts parts = SplitRule(text);
  if (const std::string* v = parts.Get("UNTIL")) r.Until_ = VersitToDateTime(*v, vkDateTime);
  if (const std::string* v = parts.Get("COUNT")) r.Occurences = AnsiToInt(*v);
  int32_t interval = 1;
  if (const std::string* v = parts.Get("INTERVAL")) interval = AnsiToInt(*v);
  if (interval == 0) interval = 1;
  if (const std::string* v = parts.Get("BYMONTH")) r.Month = AnsiToInt(*v);
  if (const std::string* v = parts.Get("BYDAY")) r.Day = ParseDayList(*v, false, r.Week);
  const std::string* monthDay = parts.Get("BYMONTHDAY");
  if (r.Day != 0 && r.Week == 0 && monthDay) r.Week = WeekOfMonthDay(FirstListNumber(*monthDay));
  int32_t setPos = 0;
  if (const std::string* v = parts.Get("BYSETPOS")) setPos = AnsiToInt(*v);
  const std::string* freqText = parts.Get("FREQ");
  const std::string freq = freqText ? *freqText : std::string();
  if (freq == "DAILY") {
    r.Type_ = rtDaily;
    r.DayRepeat = interval;
  } else if (freq == "WEEKLY") {
    r.Type_ = rtWeekly;
    r.WeekRepeat = interval;
  } else if (freq == "MONTHLY" || freq == "YEARLY") {
    const bool monthly = freq == "MONTHLY";
    (monthly ? r.MonthRepeat : r.YearRepeat) = interval;
    if (r.Day == 0) {
      r.Type_ = monthly ? rtMonthPosition : rtYearMonthly;
      r.DayRepeat = monthDay ? FirstListNumber(*monthDay) : 0;
    } else {
      r.Type_ = monthly ? rtMonthDaily : rtYearDaily;
      if (r.Week == 0) r.Week = setPos;
    }
  }
  return r;
}

TvRecurrence ReadRule10(const std::string& text) {
  TvRecurrence r;
  const size_t space = text.find(' ');
  const std::string word = text.substr(0, space);
  int32_t interval = NumberOfDigits(word);
  if (interval == 0) interval = 1;
  std::string freq;
  for (char c : word)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) freq += c;
  freq = VersitUpperCase(freq);

  std::string rest = " " + (space == std::string::npos ? std::string() : text.substr(space + 1));
  const size_t hash = rest.find(" #");
  if (hash != std::string::npos) {
    r.Occurences = AnsiToInt(rest.substr(hash + 2));
    rest.resize(hash);
  }
  const size_t lastSpace = rest.rfind(' ');
  if (lastSpace != std::string::npos && rest.size() - lastSpace - 1 >= 8) {
    r.Until_ = VersitToDateTime(rest.substr(lastSpace + 1), vkDateTime);
    rest.resize(lastSpace);
  }
  const int32_t f = NumberOfDigits(rest);
  if (freq == "D") {
    r.Type_ = rtDaily;
    r.DayRepeat = interval;
  } else if (freq == "W") {
    r.Type_ = rtWeekly;
    r.WeekRepeat = interval;
  } else if (freq == "MP" || freq == "M") {
    r.Type_ = rtMonthPosition;
    r.MonthRepeat = interval;
    if (f >= 1) r.DayRepeat = f;
  } else if (freq == "MD") {
    r.Type_ = rtMonthDaily;
    r.MonthRepeat = interval;
    if (f >= 1) r.Week = f;
  } else if (freq == "YM" || freq == "Y") {
    r.Type_ = rtYearMonthly;
    r.YearRepeat = interval;
    if (f >= 1) r.Month = f;
  } else if (freq == "YD") {
    r.Type_ = rtYearDaily;
    r.YearRepeat = interval;
    if (f >= 1) r.DayRepeat = f;
  }
  for (char& c : rest)
    if (c == ' ') c = ',';
  r.Day = ParseDayList(rest, true, r.Week);
  return r;
}

// The day of Until_ at 23:59:59 local time, as a UTC date-time.
std::string UntilText(TDateTime until) {
  return DateTimeToVersit(std::trunc(std::fabs(until)) + (86400.0 - 1) / 86400.0, vkDateTime, tfUTC);
}

int32_t IntervalOf(const TvRecurrence& r) {
  switch (r.Type_) {
    case rtDaily: return r.DayRepeat;
    case rtWeekly: return r.WeekRepeat;
    case rtMonthPosition:
    case rtMonthDaily: return r.MonthRepeat;
    case rtYearMonthly:
    case rtYearDaily: return r.YearRepeat;
    default: return 0;
  }
}

std::string WriteRRule(const TvRecurrence& r) {
  const int32_t interval = IntervalOf(r);
  if (r.Type_ == rtNone || interval == 0) return std::string();
  static constexpr const char* kFreq[] = {"", "DAILY", "WEEKLY", "MONTHLY", "MONTHLY", "YEARLY", "YEARLY"};
  std::string out = std::string("FREQ=") + kFreq[r.Type_ <= rtYearDaily ? r.Type_ : 0];
  out += ";INTERVAL=" + std::to_string(interval);
  if (r.Month != 0) out += ";BYMONTH=" + std::to_string(r.Month);
  if (r.Type_ != rtDaily && r.DayRepeat != 0) out += ";BYMONTHDAY=" + std::to_string(r.DayRepeat);
  const std::string days = DayMaskToText(r.Day, r.Week);
  if (!days.empty()) out += ";BYDAY=" + days;
  if (r.Until_ != 0) out += ";UNTIL=" + UntilText(r.Until_);
  if (r.Occurences != 0) out += ";COUNT=" + std::to_string(r.Occurences);
  return out;
}

std::string WriteRule10(const TvRecurrence& r) {
  auto withField = [](const char* letters, int32_t interval, int32_t field) {
    std::string s = letters + std::to_string(interval);
    if (field > 0) s += " " + std::to_string(field);
    return s;
  };
  std::string out;
  switch (r.Type_) {
    case rtDaily: out = "D" + std::to_string(r.DayRepeat); break;
    case rtWeekly: out = "W" + std::to_string(r.WeekRepeat); break;
    case rtMonthPosition: out = withField("MP", r.MonthRepeat, r.DayRepeat); break;
    case rtMonthDaily: out = withField("MD", r.MonthRepeat, r.Week); break;
    case rtYearMonthly: out = withField("YM", r.YearRepeat, r.Month); break;
    case rtYearDaily: out = withField("YD", r.YearRepeat, r.DayRepeat); break;
    default: return std::string();
  }
  std::string days = DayMaskToText(r.Day, r.Week);
  if (!days.empty()) {
    for (char& c : days)
      if (c == ',') c = ' ';
    out += " " + days;
  }
  if (r.Until_ != 0)
    out += " " + UntilText(r.Until_);
  else
    out += " #" + std::to_string(r.Occurences);
  return out;
}

}  // namespace

TvRecurrence VersitToRecurrence(const std::string& Text, TVersitFormat Format) {
  if (Text.empty()) return TvRecurrence();
  return Format == vf8bit ? ReadRRule(Text) : ReadRule10(Text);
}

std::string RecurrenceToVersit(const TvRecurrence& Recurrence, TVersitFormat Format) {
  return Format == vf8bit ? WriteRRule(Recurrence) : WriteRule10(Recurrence);
}

int32_t DayNameToMask(const std::string& Text, bool IgnoreNumbers) {
  for (int32_t i = 0; i < 7; ++i)
    if (Text == kDayNames[i]) return 1 << i;
  if (IgnoreNumbers || Text.empty()) return 0;
  size_t i = Text[0] == '+' || Text[0] == '-' ? 1 : 0;
  if (i >= Text.size()) return 0;
  for (size_t k = i; k < Text.size(); ++k)
    if (Text[k] < '0' || Text[k] > '9') return 0;
  const int32_t n = AnsiToInt(Text);
  return n >= 0 && n <= 6 ? 1 << n : 0;
}

std::string DayMaskToText(int32_t Day, int32_t Week) {
  std::string out;
  for (int32_t i = 0; i < 7; ++i) {
    if (!(Day & (1 << i))) continue;
    if (!out.empty()) out += ',';
    if (Week != 0) out += Week == 5 ? std::string("-1") : std::to_string(Week);
    out += kDayNames[i];
  }
  return out;
}

int32_t FirstDayOfMask(int32_t Day) {
  for (int32_t i = 0; i < 7; ++i)
    if (Day & (1 << i)) return i;
  return 0;
}

}  // namespace gs
