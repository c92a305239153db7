// Unit LimitNotifications: the mail that tells a domain's administrator that
// an account or the whole domain went past its send-out limit, at most once
// per account or domain and calendar day (remembered in memory only, so the
// first excess after a restart is told again). The process's one manager is
// made by the unit's start-up and freed by its end; the mail goes out
// through IServerMailCalls (AccountUnitCalls.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/AccountRecords.h"

namespace gs {

class TLimitNotificationManager {
public:
  struct TNotificationInfo {
    std::string Selector;
    // The day (no time) of the last notice.
    TDateTime LastNotificationDate = 0;
  };

  // Tells the administrator of the account's domain about an excess of the
  // account (userLimit) or of its domain. A limit of 0 is no limit and is
  // written as the unlimited text.
  void ProcessNotificationAboutEntity(const TDomainConfig& domainConfig, const TUserSetting& user, bool userLimit,
                                      int64_t limitDataBytes, int64_t limitMessages, int64_t currentDataBytes,
                                      int64_t currentMessages);
  // "%d B", then "%.2f kB", "MB" and "GB" from 1024, 1024² and 1024³ (a
  // point as the decimal separator); 0 with zeroIsUnlimited gives the
  // unlimited text.
  static std::string FormatLimitSize(int64_t bytes, bool zeroIsUnlimited);
  static std::string FormatLimitCount(int64_t count, bool zeroIsUnlimited);
  // True once per selector (without case) and day: the check and the mark
  // are one step, so two threads hitting one limit send one notice.
  bool ShouldNotify(const std::string& selector);

private:
  void SendLimitNotification(const TDomainConfig& domainConfig, const std::string& selector,
                             const std::string& domainName, const std::string& subject, const std::string& body);

  // Keyed by the lower-cased selector.
  std::unordered_map<std::string, TNotificationInfo> Hash;
  std::mutex CS;
};

// The process's manager (nullptr outside the unit's life).
TLimitNotificationManager* LimitNotificationManager();

void InitializeLimitNotifications();
void FinalizeLimitNotifications();

}  // namespace gs
