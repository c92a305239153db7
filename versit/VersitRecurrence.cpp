#include "versit/VersitRecurrence.h"

#include <algorithm>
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

int32_t Clamp(int64_t value, int32_t low, int32_t high) {
  return static_cast<int32_t>(value < low ? low : value > high ? high : value);
}

// An interval as read: 0, negative or missing counts as 1; larger ones are
// cut to the bound.
int32_t BoundedInterval(int64_t value, int32_t high) { return value <= 0 ? 1 : Clamp(value, 1, high); }

int32_t BoundedCount(int64_t value) { return value <= 0 ? 0 : Clamp(value, 0, kMaxRecurrenceCount); }

// A weekday position as the record holds it: -1 is the last (5); 1 to 5 and
// -2 to -5 stay; anything else names no position the record can carry.
int32_t BoundedPosition(int64_t position) {
  if (position == -1) return 5;
  if (position >= -5 && position <= 5) return static_cast<int32_t>(position);
  return 0;
}

int32_t BoundedMonthDay(int64_t day) { return day >= -31 && day <= 31 ? static_cast<int32_t>(day) : 0; }

int32_t BoundedMonth(int64_t month) { return month >= 1 && month <= 12 ? static_cast<int32_t>(month) : 0; }

// The weekday set of a comma-separated day list; a prefixed item (2MO, -1FR)
// sets Week, the last one winning, -1 meaning the last (5).
int32_t ParseDayList(const std::string& list, bool ignoreNumbers, int32_t& week) {
  int32_t mask = 0;
  TAnsiStringArray items;
  SplitToArray(list, ',', items, true);
  for (const std::string& item : items) {
    std::string day = item;
    if (item.size() > 2) {
      week = BoundedPosition(AnsiToInt64(item.substr(0, item.size() - 2)));
      day = item.substr(item.size() - 2);
    }
    mask |= DayNameToMask(day, ignoreNumbers);
  }
  return mask;
}

int64_t FirstListNumber(const std::string& list) { return AnsiToInt64(GetToken(list, 0, ',')); }

// The week position of a month day: days 1-7 are the first week and so on;
// -1 to -7 are the last week. Other days name no week.
int32_t WeekOfMonthDay(int64_t day) {
  if (day >= 1 && day <= 31) return static_cast<int32_t>((day - 1) / 7 + 1);
  if (day >= -7 && day <= -1) return 5;
  return 0;
}

TvRecurrence ReadRRule(const std::string& text) {
  TvRecurrence r;
  const TRuleParts parts = SplitRule(text);
  if (const std::string* v = parts.Get("UNTIL")) r.Until_ = VersitToDateTime(*v, vkDateTime);
  if (const std::string* v = parts.Get("COUNT")) r.Occurences = BoundedCount(AnsiToInt64(*v));
  int64_t interval = 1;
  if (const std::string* v = parts.Get("INTERVAL")) interval = AnsiToInt64(*v);
  if (const std::string* v = parts.Get("BYMONTH")) r.Month = BoundedMonth(AnsiToInt64(*v));
  if (const std::string* v = parts.Get("BYDAY")) r.Day = ParseDayList(*v, false, r.Week);
  const std::string* monthDay = parts.Get("BYMONTHDAY");
  if (r.Day != 0 && r.Week == 0 && monthDay) r.Week = WeekOfMonthDay(FirstListNumber(*monthDay));
  int32_t setPos = 0;
  if (const std::string* v = parts.Get("BYSETPOS")) setPos = BoundedPosition(AnsiToInt64(*v));
  const std::string* freqText = parts.Get("FREQ");
  const std::string freq = freqText ? *freqText : std::string();
  if (freq == "DAILY") {
    r.Type_ = rtDaily;
    r.DayRepeat = BoundedInterval(interval, kMaxRecurrenceInterval);
  } else if (freq == "WEEKLY") {
    r.Type_ = rtWeekly;
    r.WeekRepeat = BoundedInterval(interval, kMaxRecurrenceInterval);
  } else if (freq == "MONTHLY" || freq == "YEARLY") {
    const bool monthly = freq == "MONTHLY";
    if (monthly)
      r.MonthRepeat = BoundedInterval(interval, kMaxRecurrenceInterval);
    else
      r.YearRepeat = BoundedInterval(interval, kMaxRecurrenceYears);
    if (r.Day == 0) {
      r.Type_ = monthly ? rtMonthPosition : rtYearMonthly;
      r.DayRepeat = monthDay ? BoundedMonthDay(FirstListNumber(*monthDay)) : 0;
    } else {
      r.Type_ = monthly ? rtMonthDaily : rtYearDaily;
      if (r.Week == 0) r.Week = setPos;
    }
  }
  return r;
}

// The words of a 1.0 rule after the frequency: weekdays (MO), weekdays led
// by a position (2MO, -1FR, as older texts of this system wrote them),
// numbers with an optional sign before or after them (15, 1+, 1-, -1), and
// LD, the last day of the month.
struct TRule10Words {
  int32_t Mask = 0;
  int32_t PrefixedWeek = 0;
  bool HasPrefixedWeek = false;
  bool HasNumber = false;
  int64_t FirstNumber = 0;
};

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// A number with an optional sign before or after its digits; False when the
// word is something else.
bool ReadSignedWord(const std::string& word, int64_t& value) {
  size_t i = 0, end = word.size();
  bool negative = false;
  if (i < end && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  if (end > i && (word[end - 1] == '+' || word[end - 1] == '-')) negative = word[--end] == '-' || negative;
  if (i == end || end - i > 9) return false;
  int64_t n = 0;
  for (size_t k = i; k < end; ++k) {
    if (!IsDigitChar(word[k])) return false;
    n = n * 10 + (word[k] - '0');
  }
  value = negative ? -n : n;
  return true;
}

TRule10Words ReadRule10Words(const std::string& rest) {
  TRule10Words w;
  TAnsiStringArray words;
  SplitToArray(rest, ' ', words, true);
  for (std::string word : words) {
    if (!word.empty() && word.back() == '$') word.pop_back();  // a 1.0 marker we do not keep
    if (const int32_t day = DayNameToMask(word, true)) {
      w.Mask |= day;
      continue;
    }
    int64_t n = 0;
    if (word.size() > 2) {
      if (const int32_t day = DayNameToMask(word.substr(word.size() - 2), true)) {
        w.Mask |= day;
        if (ReadSignedWord(word.substr(0, word.size() - 2), n)) {
          w.PrefixedWeek = BoundedPosition(n);
          w.HasPrefixedWeek = true;
        }
        continue;
      }
    }
    if (word == "LD") {
      n = -1;
    } else if (!ReadSignedWord(word, n)) {
      continue;
    }
    if (!w.HasNumber) w.FirstNumber = n;
    w.HasNumber = true;
  }
  return w;
}

// A weekday position rule's position: a prefixed weekday (older texts) or
// the first number.
int32_t Rule10Position(const TRule10Words& w) {
  if (w.HasPrefixedWeek) return w.PrefixedWeek;
  return w.HasNumber ? BoundedPosition(w.FirstNumber) : 0;
}

TvRecurrence ReadRule10(const std::string& text) {
  TvRecurrence r;
  const size_t space = text.find(' ');
  const std::string word = text.substr(0, space);
  std::string digits, freq;
  for (char c : word) {
    if (IsDigitChar(c) || c == '+' || c == '-') digits += c;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) freq += c;
  }
  const int64_t interval = AnsiToInt64(digits);
  freq = VersitUpperCase(freq);

  std::string rest = " " + (space == std::string::npos ? std::string() : text.substr(space + 1));
  const size_t hash = rest.find(" #");
  if (hash != std::string::npos) {
    r.Occurences = BoundedCount(AnsiToInt64(rest.substr(hash + 2)));
    rest.resize(hash);
  }
  const size_t lastSpace = rest.rfind(' ');
  if (lastSpace != std::string::npos && rest.size() - lastSpace - 1 >= 8) {
    r.Until_ = VersitToDateTime(rest.substr(lastSpace + 1), vkDateTime);
    rest.resize(lastSpace);
  }
  const TRule10Words w = ReadRule10Words(rest);
  r.Day = w.Mask;
  if (freq == "D") {
    r.Type_ = rtDaily;
    r.DayRepeat = BoundedInterval(interval, kMaxRecurrenceInterval);
  } else if (freq == "W") {
    r.Type_ = rtWeekly;
    r.WeekRepeat = BoundedInterval(interval, kMaxRecurrenceInterval);
  } else if (freq == "MP" || freq == "MD" || freq == "M") {
    // Either letter pair in either meaning: weekdays make a position rule.
    r.MonthRepeat = BoundedInterval(interval, kMaxRecurrenceInterval);
    if (w.Mask != 0) {
      r.Type_ = rtMonthDaily;
      r.Week = Rule10Position(w);
    } else {
      r.Type_ = rtMonthPosition;
      if (w.HasNumber) r.DayRepeat = BoundedMonthDay(w.FirstNumber);
    }
  } else if (freq == "YM" || freq == "Y") {
    r.Type_ = rtYearMonthly;
    r.YearRepeat = BoundedInterval(interval, kMaxRecurrenceYears);
    if (w.HasNumber) r.Month = BoundedMonth(w.FirstNumber);
  } else if (freq == "YD") {
    // Days of the year do not fit the record: the start's own date each
    // year. Weekdays are the yearly weekday rule of older texts.
    r.YearRepeat = BoundedInterval(interval, kMaxRecurrenceYears);
    if (w.Mask != 0) {
      r.Type_ = rtYearDaily;
      r.Week = Rule10Position(w);
    } else {
      r.Type_ = rtYearMonthly;
    }
  }
  return r;
}

// The day of Until_ at 23:59:59 local time, as a UTC date-time; empty when
// that is no writable date.
std::string UntilText(TDateTime until) {
  return DateTimeToVersit(std::trunc(std::fabs(until)) + (86400.0 - 1) / 86400.0, vkDateTime, tfUTC);
}

int32_t IntervalOf(const TvRecurrence& r) {
  switch (r.Type_) {
    case rtDaily:
      return r.DayRepeat;
    case rtWeekly:
      return r.WeekRepeat;
    case rtMonthPosition:
    case rtMonthDaily:
      return r.MonthRepeat;
    case rtYearMonthly:
    case rtYearDaily:
      return r.YearRepeat;
    default:
      return 0;
  }
}

std::string WriteRRule(const TvRecurrence& r, bool dateUntil) {
  const int32_t interval = IntervalOf(r);
  if (r.Type_ == rtNone || interval == 0) return std::string();
  static constexpr const char* kFreq[] = {"", "DAILY", "WEEKLY", "MONTHLY", "MONTHLY", "YEARLY", "YEARLY"};
  std::string out = std::string("FREQ=") + kFreq[r.Type_ <= rtYearDaily ? r.Type_ : 0];
  out += ";INTERVAL=" + std::to_string(interval);
  if (r.Month != 0) out += ";BYMONTH=" + std::to_string(r.Month);
  if (r.Type_ != rtDaily && r.DayRepeat != 0) out += ";BYMONTHDAY=" + std::to_string(r.DayRepeat);
  const std::string days = DayMaskToText(r.Day, r.Week);
  if (!days.empty()) out += ";BYDAY=" + days;
  const std::string until = r.Until_ == 0 ? std::string()
                            : dateUntil    ? DateTimeToVersit(std::trunc(std::fabs(r.Until_)), vkDate, tfFloating)
                                           : UntilText(r.Until_);
  if (!until.empty()) out += ";UNTIL=" + until;
  if (r.Occurences != 0) out += ";COUNT=" + std::to_string(r.Occurences);
  return out;
}

// A 1.0 position or month day: 2+ is the second, 1- the last, 2- the one
// before it.
std::string Rule10Ordinal(int32_t n) { return n < 0 ? std::to_string(-n) + "-" : std::to_string(n) + "+"; }

std::string WriteRule10(const TvRecurrence& r) {
  std::string out;
  switch (r.Type_) {
    case rtDaily:
      out = "D" + std::to_string(r.DayRepeat);
      break;
    case rtWeekly:
      out = "W" + std::to_string(r.WeekRepeat);
      break;
    case rtMonthPosition:
      out = "MD" + std::to_string(r.MonthRepeat);
      if (r.DayRepeat > 0) out += " " + std::to_string(r.DayRepeat);
      if (r.DayRepeat < 0) out += " " + Rule10Ordinal(r.DayRepeat);
      break;
    case rtMonthDaily:
    case rtYearDaily: {
      const int64_t months = r.Type_ == rtMonthDaily ? r.MonthRepeat : int64_t{12} * r.YearRepeat;
      out = "MP" + std::to_string(months);
      if (r.Week != 0) out += " " + Rule10Ordinal(r.Week == 5 ? -1 : r.Week);
      break;
    }
    case rtYearMonthly:
      out = "YM" + std::to_string(r.YearRepeat);
      if (r.Month > 0) out += " " + std::to_string(r.Month);
      break;
    default:
      return std::string();
  }
  std::string days = DayMaskToText(r.Day, 0);
  if (!days.empty()) {
    for (char& c : days)
      if (c == ',') c = ' ';
    out += " " + days;
  }
  const std::string until = r.Until_ != 0 ? UntilText(r.Until_) : std::string();
  if (!until.empty())
    out += " " + until;
  else
    out += " #" + std::to_string(r.Occurences);
  return out;
}

// An RRULE value with what the record normalises taken out: its parts
// sorted, INTERVAL 1 and WKST=MO dropped, the weekdays sorted and the UNTIL
// value replaced by a mark (the record keeps its day).
std::string CanonicalRRule(const std::string& text) {
  std::vector<std::string> parts;
  for (auto& [name, value] : SplitRule(text).Parts) {
    if ((name == "INTERVAL" && AnsiToInt64(value) <= 1) || (name == "WKST" && value == "MO")) continue;
    if (name == "UNTIL") value = "*";
    if (name == "BYDAY") {
      TAnsiStringArray days;
      SplitToArray(value, ',', days, true);
      std::sort(days.begin(), days.end());
      value = JoinArray(days, ",", true);
    }
    parts.push_back(name + "=" + value);
  }
  std::sort(parts.begin(), parts.end());
  return JoinArray(parts, ";", true);
}

// A 1.0 rule's words, single-spaced, its end date replaced by a mark.
std::string CanonicalRule10(const std::string& text) {
  TAnsiStringArray words;
  SplitToArray(text, ' ', words, true);
  if (words.size() > 1 && words.back().size() >= 8 && words.back()[0] != '#') words.back() = "*";
  return JoinArray(words, " ", true);
}

}  // namespace

TvRecurrence VersitToRecurrence(const std::string& Text, TVersitFormat Format) {
  if (Text.empty()) return TvRecurrence();
  // No 1.0 rule holds "=": such a text is an RRULE value.
  if (Format == vf8bit || Text.find('=') != std::string::npos) return ReadRRule(Text);
  return ReadRule10(Text);
}

std::string RecurrenceToVersit(const TvRecurrence& Recurrence, TVersitFormat Format, bool DateUntil) {
  return Format == vf8bit ? WriteRRule(Recurrence, DateUntil) : WriteRule10(Recurrence);
}

bool RecurrenceHoldsText(const std::string& Text, const TvRecurrence& Recurrence, TVersitFormat Format) {
  const std::string written = RecurrenceToVersit(Recurrence, Format);
  if (Format == vf8bit || Text.find('=') != std::string::npos) return CanonicalRRule(Text) == CanonicalRRule(written);
  return CanonicalRule10(Text) == CanonicalRule10(written);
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

}  // namespace gs
