/*
 * Decides whether messages of a domain are limited and counts them per minute. Loading an
 * exception file fills a lookup from domain to shared entry; DomainIsLimited answers from that
 * lookup or from the server-wide settings and hands back a selector and a limit. The caller then
 * reads and adds counts under that selector for a minute number. The counters take their own lock,
 * but the exceptions have none, so loading must be finished before other threads ask.
 */
#include "mailflow/SpoolManagerLimits.h"

#include <cmath>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/MD5.h"
#include "mailflow/MailFlowSettings.h"

namespace gs {

void TStatisticsHash::Add(const std::string& Selector, int64_t Val) { FCounters[LowerCaseAscii(Selector)] += Val; }

int64_t TStatisticsHash::Get(const std::string& Selector) const {
  const auto it = FCounters.find(LowerCaseAscii(Selector));
  return it == FCounters.end() ? 0 : it->second;
}

// MailFlowNow counts in days, so one day spans 1440 numbers: 45000.5 gives 64800720.
int64_t TStatisticLimitChecker::GetCurrentMinute() const {
  return static_cast<int64_t>(std::floor(MailFlowNow() * 1440.0));
}

void TStatisticLimitChecker::AddValue(const std::string& Selector, int64_t CurrentMinute, int64_t Val) {
  std::lock_guard<std::mutex> guard(CS);
  const auto [bucket, created] = MinuteHash.try_emplace(CurrentMinute);
  // Tracking the smallest minute lets GetValue see without a map search whether anything needs
  // pruning.
  if (created && (FOldestMinute == 0 || FOldestMinute > CurrentMinute)) FOldestMinute = CurrentMinute;
  bucket->second.Add(Selector, Val);
}

int64_t TStatisticLimitChecker::GetValue(const std::string& Selector, int64_t CurrentMinute) {
  // The clock's minute, not the one asked for: the planner asks ahead, and
  // pruning by that would drop minutes still being counted.
  const int64_t now = GetCurrentMinute();
  std::lock_guard<std::mutex> guard(CS);
  if (FOldestMinute != 0 && FOldestMinute < now - 1) {
    // The map is ordered by minute, so stale entries form a prefix: at minute 1000 those below 999
    // go, while 999 and later stay.
    MinuteHash.erase(MinuteHash.begin(), MinuteHash.lower_bound(now - 1));
    FOldestMinute = MinuteHash.empty() ? 0 : MinuteHash.begin()->first;
  }
  const auto bucket = MinuteHash.find(CurrentMinute);
  return bucket == MinuteHash.end() ? 0 : bucket->second.Get(Selector);
}

TDomainOutgoingLimitsSettingsItem::TDomainOutgoingLimitsSettingsItem(std::vector<std::string> ADomainList,
                                                                     int32_t AValue)
    : FDomainList(std::move(ADomainList)), FValue(AValue) {
  std::string text;
  // Reads the member, since the parameter has been moved from by now.
  for (const std::string& domain : FDomainList) text += domain + "\r\n";
  FSelector = MD5String(text, true);
}

// With the switch off, Limit is left untouched; with a limit of 0 or less the selector is set but
// the result is False, so callers must go by the result.
bool TDomainOutgoingLimitsSettings::DomainIsLimited(const std::string& DomainStr, std::string& Selector,
                                                    int32_t& Limit) const {
  Selector.clear();
  const TMailFlowSettings& settings = MailFlowSettings();
  if (!(FSender ? settings.SenderDomainLimit : settings.RecipientDomainLimit)) return false;
  const auto it = Hash.find(LowerCaseAscii(DomainStr));
  if (it != Hash.end() && it->second->GetValue() > 0) {
    Limit = it->second->GetValue();
    Selector = it->second->GetSelector();
  } else {
    Limit = FSender ? settings.SenderDomainLimitPerMinute : settings.RecipientDomainLimitPerMinute;
    Selector = DomainStr;
  }
  return Limit > 0;
}

bool TDomainOutgoingLimitsSettings::LoadFromFile(const std::string& FileName) {
  const std::string text = LoadFileToString(FileName, false, true, true);
  if (text.empty()) return false;
  TAnsiStringArray lines;
  SplitToArray(text, '\n', lines, true);
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    TAnsiStringArray domains;
    SplitToArray(Trim(std::string_view(line).substr(0, colon)), ';', domains, false);
    const int32_t limit = colon == std::string::npos ? 0 : AnsiToInt(line.substr(colon + 1));
    List.push_back(std::make_unique<TDomainOutgoingLimitsSettingsItem>(std::move(domains), limit));
    // Hash points into List; the pointers survive its growth because each entry is allocated on
    // its own.
    for (const std::string& domain : List.back()->GetDomainList()) Hash[LowerCaseAscii(domain)] = List.back().get();
  }
  return true;
}

}  // namespace gs
