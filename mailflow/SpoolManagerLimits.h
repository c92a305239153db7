// Part of unit SpoolManagerUnit: the outgoing domain limits. How many
// messages the spool manager hands out per minute for one recipient domain
// and for one sender domain: per-minute counters by selector
// (TStatisticLimitChecker), and for a domain whether it is limited, by how
// much and under which selector it is counted (TDomainOutgoingLimitsSettings).
//
// Exception files ("smtpsenderlimitsexceptions.dat",
// "smtpoutgoinglimitsexceptions.dat" in the configuration folder), one line
// each: domains separated by ";" (no blanks), ":", the limit per minute.
// The domains of one line share one counter, whose selector is the MD5 of
// the line's domains, each followed by CR LF, in lower-case hex. A line
// whose limit is 0 or less exempts nothing: its domains take the
// server-wide limit. Other domains take the server-wide limit of their kind
// and count under their own name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace gs {

inline constexpr const char* kSenderLimitsExceptionsFile = "smtpsenderlimitsexceptions.dat";
inline constexpr const char* kRecipientLimitsExceptionsFile = "smtpoutgoinglimitsexceptions.dat";

// Counters by selector text (ASCII case ignored).
class TStatisticsHash {
public:
  void Add(const std::string& Selector, int64_t Val);
  // 0 when the selector has no counter.
  int64_t Get(const std::string& Selector) const;

private:
  std::unordered_map<std::string, int64_t> FCounters;
};

// Counts per minute number (the local time in minutes since the TDateTime
// epoch) and selector. Counters of minutes before the previous one go at
// the next reading; those of later minutes stay until then. Each operation
// takes the checker's own lock.
class TStatisticLimitChecker {
public:
  int64_t GetCurrentMinute() const;
  void AddValue(const std::string& Selector, int64_t CurrentMinute, int64_t Val);
  // The counter of the selector in that minute, 0 when absent. Drops the
  // minutes before the clock's previous minute first (never by the minute
  // asked for, which may lie ahead).
  int64_t GetValue(const std::string& Selector, int64_t CurrentMinute);

private:
  std::mutex CS;
  std::map<int64_t, TStatisticsHash> MinuteHash;
  int64_t FOldestMinute = 0;  // 0: none
};

class TDomainOutgoingLimitsSettingsItem {
public:
  // Takes over the list and computes its selector.
  TDomainOutgoingLimitsSettingsItem(std::vector<std::string> ADomainList, int32_t AValue);
  const std::string& GetSelector() const { return FSelector; }
  int32_t GetValue() const { return FValue; }
  const std::vector<std::string>& GetDomainList() const { return FDomainList; }

private:
  std::vector<std::string> FDomainList;
  int32_t FValue;
  std::string FSelector;
};

// The exceptions of one kind; read-only once loaded (the spool manager
// replaces the whole object on a reload). The switch and the server-wide
// limit come from the mail flow's settings at each question.
class TDomainOutgoingLimitsSettings {
public:
  explicit TDomainOutgoingLimitsSettings(bool ASender) : FSender(ASender) {}
  TDomainOutgoingLimitsSettings(const TDomainOutgoingLimitsSettings&) = delete;
  TDomainOutgoingLimitsSettings& operator=(const TDomainOutgoingLimitsSettings&) = delete;

  // True when messages of the domain are limited, with the limit and the
  // selector they count under.
  bool DomainIsLimited(const std::string& DomainStr, std::string& Selector, int32_t& Limit) const;
  // Reads an exception file; True when it had content. A domain on two lines
  // takes the later line.
  bool LoadFromFile(const std::string& FileName);
  bool IsSender() const { return FSender; }

private:
  bool FSender;
  std::unordered_map<std::string, const TDomainOutgoingLimitsSettingsItem*> Hash;
  std::vector<std::unique_ptr<TDomainOutgoingLimitsSettingsItem>> List;
};

}  // namespace gs
