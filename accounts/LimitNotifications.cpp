/*
 * Builds and sends the notice for a send-out limit that was passed. The entry point picks the
 * account's address or the domain's name as the entity, fills in the texts, and hands both on to
 * the sending step. That step first asks the once-a-day check, then chooses a recipient and passes
 * the mail to the server's mail calls. The manager has to be initialized before the accessor
 * returns anything but nullptr.
 */
#include "accounts/LimitNotifications.h"

#include <cmath>
#include <cstdio>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "db/StructureUnitTexts.h"

namespace gs {

namespace {

TLimitNotificationManager* gLimitNotificationManager = nullptr;

std::string TwoDecimals(double value, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", value, unit);
  return text;
}

std::string FirstAddress(const std::string& list) { return Trim(CutAtSemicolon(list)); }

}  // namespace

// Units step by 1024 and are chosen before rounding: 1536 gives "1.50 kB", while 1048575 is still
// below the MB step and gives "1024.00 kB".
std::string TLimitNotificationManager::FormatLimitSize(int64_t bytes, bool zeroIsUnlimited) {
  if (bytes == 0 && zeroIsUnlimited) return kMsgUnlimitedText;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const double value = static_cast<double>(bytes);
  if (bytes < 1048576) return TwoDecimals(value / 1024, "kB");
  if (bytes < 1073741824) return TwoDecimals(value / 1048576, "MB");
  return TwoDecimals(value / 1073741824, "GB");
}

std::string TLimitNotificationManager::FormatLimitCount(int64_t count, bool zeroIsUnlimited) {
  if (count == 0 && zeroIsUnlimited) return kMsgUnlimitedText;
  return std::to_string(count);
}

bool TLimitNotificationManager::ShouldNotify(const std::string& selector) {
  const TDateTime today = std::floor(LoginNow());
  std::lock_guard<std::mutex> guard(CS);
  TNotificationInfo& info = Hash[LowerCaseAscii(selector)];
  if (info.Selector.empty()) info.Selector = selector;
  // A new entry holds date 0, so its first call passes. The test is for equality, so a clock set
  // back to another day also lets a notice through.
  if (info.LastNotificationDate == today) return false;
  info.LastNotificationDate = today;
  return true;
}

void TLimitNotificationManager::SendLimitNotification(const TDomainConfig& domainConfig, const std::string& selector,
                                                      const std::string& domainName, const std::string& subject,
                                                      const std::string& body) {
  // The day is marked before the mail is handed over, so a send that fails is not tried again
  // until the next day.
  if (!ShouldNotify(selector)) return;
  std::string recipient = FirstAddress(domainConfig.Get(TDomainConfig::AdminEmail));
  // Without an address of its own, the domain falls back to the administrator of the domain at
  // index 0.
  if (recipient.empty()) recipient = FirstAddress(GetDomainAdminEmail(DomainByIndex(0)));
  ServerMailCalls().SendServerMessage(recipient, subject, body, domainName);
}

void TLimitNotificationManager::ProcessNotificationAboutEntity(const TDomainConfig& domainConfig,
                                                               const TUserSetting& user, bool userLimit,
                                                               int64_t limitDataBytes, int64_t limitMessages,
                                                               int64_t currentDataBytes, int64_t currentMessages) {
  // The account's stored index counts from 1, DomainByIndex from 0.
  const std::string domainName = DomainByIndex(user.Get(TUserSetting::TrueDomainIndex) - 1);
  const std::string entity = userLimit ? AccountPrimaryAddress(user) : domainName;
  const std::string subject = FormatAnsi(userLimit ? kMsgUserSendLimitSubject : kMsgDomainSendLimitSubject, {entity});
  // Only the limits read 0 as unlimited; a current amount of 0 is written as "0 B" or "0".
  const std::string body =
      FormatAnsi(userLimit ? kMsgUserSendLimitBody : kMsgDomainSendLimitBody,
                 {entity, FormatLimitSize(limitDataBytes, true), FormatLimitCount(limitMessages, true),
                  FormatLimitSize(currentDataBytes, false), FormatLimitCount(currentMessages, false)});
  SendLimitNotification(domainConfig, entity, domainName, subject, body);
}

TLimitNotificationManager* LimitNotificationManager() { return gLimitNotificationManager; }

void InitializeLimitNotifications() {
  if (!gLimitNotificationManager) gLimitNotificationManager = new TLimitNotificationManager;
}

// No thread may still be using the manager here, as the deletion takes no lock. Clearing the
// pointer lets a later initialization create a new one, with no days remembered.
void FinalizeLimitNotifications() {
  delete gLimitNotificationManager;
  gLimitNotificationManager = nullptr;
}

}  // namespace gs
