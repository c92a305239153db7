/*
 * Checks a mailbox against its size and item limits, sends a warning when it fills up, and counts
 * what accounts and domains send per day. CheckMailboxQuota takes the limit from the account or
 * its domain, measures the folder through AccountFolderStats, and spaces out warnings with a
 * marker file in the mailbox folder. RecordSentTraffic keeps the day's counters in a file per
 * folder, reading and rewriting it under that folder's state lock. Settings live in an object that
 * exists between InitializeAccountQuotas and FinalizeAccountQuotas; outside that span reads give
 * defaults and writes are dropped.
 */
#include "accounts/AccountUnitQuotas.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitFiles.h"
#include "accounts/LimitNotifications.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"

namespace gs {

namespace {

struct TQuotaState {
  // Guards Settings, which is copied in and out whole so that a reader never sees half of an
  // update.
  std::mutex SettingsLock;
  TQuotaSettings Settings;
};

// The pointer itself has no lock, so it may only be set or deleted while no other thread uses the
// settings.
TQuotaState* gQuotaState = nullptr;
// Null means the directory cache does the work; SetAccountFolderCalls puts another function in its
// place.
constinit std::atomic<TFolderStatsFunction> gFolderStats{nullptr};
constinit std::atomic<TFileAddedFunction> gFileAdded{nullptr};

// 1970-01-01 as a TDateTime.
constexpr double kUnixEpochDays = 25569.0;

void QuotaLog(const char* format, const std::string& mailboxPath) {
  WriteLogLine(CurrentLogThreadId(), ltSMTP, kQuotaLogSource, FormatAnsi(format, {mailboxPath}), 1, 0);
}

// The result ends in "/", so callers append a file name to it directly. An account without a
// stored path gives "".
std::string AccountFolder(const TUserSetting& account) {
  const std::string_view path = account.View(UserFields::MailBoxPath);
  return path.empty() ? std::string() : FullMailboxFolder(path);
}

// Adds in 64 bits and stops at 4294967295. A wrapped sum would start again near 0 and bring a
// sender back under its limit.
uint32_t SaturatedAdd(uint32_t value, uint64_t add) {
  const uint64_t sum = static_cast<uint64_t>(value) + add;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(sum);
}

// Decides about the warning under the account's state lock and tells the
// caller whether to send it; the mail itself goes out after the lock.
bool WarningDue(const TUserSetting& account, int64_t threshold, int64_t percentage) {
  const TQuotaSettings settings = QuotaSettings();
  const std::string mailboxPath = account.Get(UserFields::MailBoxPath);
  const std::string folder = AccountFolder(account);
  if (folder.empty()) return false;
  const std::string marker = folder + kQuotaWarningMarkerFile;
  // Held from reading the marker to writing it, so two deliveries at once cannot both find the
  // warning due.
  TAccountStateGuard guard(folder);
  const TDateTime last = ReadUnixTimeFile(marker);
  // With no warning on record the hours exceed any repeat period.
  const double hours = (LoginNow() - last) * 24;
  const int32_t repeat = settings.QuotaWarningRepeatHours;
  if (percentage >= threshold) {
    // With a repeat of 0 one warning goes out and no other until the marker is reset. With a
    // repeat of 24 the next one needs more than 24 hours since the last.
    if ((repeat == 0 && last == 0) || (repeat > 0 && hours > repeat)) {
      WriteUnixTimeFile(marker, false);
      QuotaLog(kQuotaWarningSent, mailboxPath);
      return true;
    }
    QuotaLog(kQuotaWarningAlreadySent, mailboxPath);
  } else if (last != 0 && (repeat == 0 || hours > repeat)) {
    // Below the threshold the marker goes back to "0", which reads as no warning on record, so the
    // next rise warns at once. With a repeat period this waits until the period is over, so use
    // that swings around the threshold does not warn each time.
    WriteUnixTimeFile(marker, true);
    QuotaLog(kQuotaWarningReset, mailboxPath);
  }
  return false;
}

void SendQuotaWarningIfDue(const TUserSetting& account, int64_t threshold, int64_t percentage,
                           const std::string& warningAddress) {
  if (account.Get(UserFields::MailBoxPath).empty()) return;
  // The threshold is capped at 100: a setting of 120 still warns once the mailbox is full.
  if (!WarningDue(account, std::min<int64_t>(threshold, 100), percentage)) return;
  std::string recipients = warningAddress;
  const std::string alternate = account.Get(UserFields::AlternateEmail);
  if (!alternate.empty()) recipients += ";" + alternate;
  ServerMailCalls().SendQuotaWarning(recipients, warningAddress);
}

// The account's limit against its mailbox; result becomes False when the
// message does not fit. percentage stays 0 when nothing was measured.
void AccountQuotaUse(const TUserSetting& account, const TQuotaSettings& settings, TDomainConfig& domainConfig,
                     bool& domainLoaded, int32_t domainIndex, int64_t messageSize, bool& result, int64_t& percentage) {
  const std::string mailboxPath = account.Get(UserFields::MailBoxPath);
  if (mailboxPath.empty()) return;
  percentage = 0;
  int64_t limit = 0;
  // The account's own limit comes before the domain's default. Limits are in kilobytes, and 0
  // means unlimited.
  if (account.Get(UserFields::MaxBox)) {
    limit = account.Get(UserFields::MaxBoxSize);
  } else if (settings.DomainAccountDefaults) {
    if (!domainLoaded) domainLoaded = LoadDomainConfigByIndex(domainConfig, domainIndex);
    if (!domainLoaded) return;
    limit = domainConfig.Get(TDomainConfig::UserMailbox);
  } else {
    return;
  }
  if (limit == 0) return;
  int64_t size = 0, items = 0;
  const std::string folder = FullMailboxPath(mailboxPath);
  // When the path is refused, size stays 0 and only the new message counts.
  if (!folder.empty()) AccountFolderStats(folder, size, items);
  const int64_t total = size + messageSize;
  // Whole kilobytes are compared, so with a limit of 100 a total of 103423 bytes (100 KB after
  // division) fits and 103424 (101 KB) does not.
  if (limit < total / 1024) result = false;
  if (settings.QuotaWarningPercent > 0) {
    const double use = static_cast<double>(total) / 1024 * 100 / static_cast<double>(limit);
    // Clamped first, because converting a double outside the int64_t range is undefined. 92160
    // bytes against a limit of 100 give 90.
    percentage = std::isfinite(use) ? static_cast<int64_t>(std::clamp(use, -1e15, 1e15)) : 0;
  }
}

}  // namespace

// Returns a copy, so a caller works with one consistent set even if the settings change meanwhile.
TQuotaSettings QuotaSettings() {
  if (!gQuotaState) return {};
  std::lock_guard<std::mutex> guard(gQuotaState->SettingsLock);
  return gQuotaState->Settings;
}

void SetQuotaSettings(const TQuotaSettings& settings) {
  if (!gQuotaState) return;
  std::lock_guard<std::mutex> guard(gQuotaState->SettingsLock);
  gQuotaState->Settings = settings;
}

bool CheckMailboxQuota(const TUserSetting& account, int64_t messageSize, const std::string& warningAddress,
                       const std::string& domain, bool noWarning, bool noOverride) {
  try {
    const TQuotaSettings settings = QuotaSettings();
    bool result = true;
    std::string domainName = domain;
    // TrueDomainIndex counts from 1; at 0 the domain passed in is used.
    if (const int32_t index = account.Get(TUserSetting::TrueDomainIndex); index > 0)
      domainName = DomainByIndex(index - 1);
    if (!account.Get(UserFields::MaxBox) && !settings.DomainDiskQuota && !settings.DomainAccountDefaults) return true;
    TDomainConfig domainConfig;
    bool domainLoaded = false;
    const int32_t domainIndex = DomainIndexOrDefault(domainName, false, false);
    if (settings.DomainAccountDefaults || settings.DomainDiskQuota)
      domainLoaded = LoadDomainConfigByIndex(domainConfig, domainIndex);
    int64_t percentage = 0;
    AccountQuotaUse(account, settings, domainConfig, domainLoaded, domainIndex, messageSize, result, percentage);
    if (result && settings.DomainDiskQuota)
      result = CheckDomainDiskQuota(domainName, domainLoaded ? &domainConfig : nullptr);
    // A warning goes out only for a message that fits, and the decision uses the real result,
    // before IgnoreQuotaLimits can turn a refusal into acceptance below.
    if (!noWarning && result && settings.QuotaWarningPercent > 0 && percentage != 0)
      SendQuotaWarningIfDue(account, settings.QuotaWarningPercent, percentage, warningAddress);
    return (settings.IgnoreQuotaLimits && !noOverride) || result;
  } catch (const std::exception& e) {
    WriteLogException(ltError, kLogSystemSource, e, 1, 0);
    // A failure during the check lets the message through instead of refusing mail.
    return true;
  }
}

bool CheckInboxCountLimit(const TUserSetting& account) {
  const uint16_t limit = account.Get(UserFields::InboxCountLimit);
  const std::string mailboxPath = account.Get(UserFields::MailBoxPath);
  // No folder of its own: not the mail root's inbox either.
  if (limit == 0 || mailboxPath.empty()) return true;
  const std::string folder = FullMailboxPath(mailboxPath, true);
  int64_t size = 0, items = 0;
  if (!folder.empty()) AccountFolderStats(folder, size, items);
  // A count equal to the limit passes: with a limit of 100, 100 items are accepted and 101 are
  // not. A refused folder counts as 0 items.
  return items <= limit;
}

TDailyCounters ReadDailyCounters(const std::string& folder, TDateTime today) {
  TDailyCounters counters;
  const std::string bytes = ReadStateFile(folder + kLimitsFile, kLimitsRecordSize);
  // Only a record of the full length is copied; anything shorter leaves the counters as
  // constructed.
  if (bytes.size() == kLimitsRecordSize) std::memcpy(counters.Data(), bytes.data(), kLimitsRecordSize);
  // Day is compared for equality, so today must be a whole day number without a time part.
  // Counters of another day are dropped.
  if (counters.Get(TDailyCounters::Day) != today) counters.Clear();
  return counters;
}

void AddDailyCounters(TDailyCounters& counters, TDateTime today, int32_t messages, int32_t size) {
  if (counters.Get(TDailyCounters::Day) != today) {
    counters.Clear();
    counters.Set(TDailyCounters::Day, today);
  }
  // Negative inputs add nothing: the counters only grow.
  const uint64_t copies = messages > 0 ? static_cast<uint64_t>(messages) : 0;
  const uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
  counters.Set(TDailyCounters::Messages, SaturatedAdd(counters.Get(TDailyCounters::Messages), copies));
  // The size is per message, so it is multiplied by the copies before the division: 3 copies of
  // 1000 bytes add 3000 / 1024 = 2. Two int32_t values cannot overflow the 64-bit product.
  counters.Set(TDailyCounters::Kilobytes, SaturatedAdd(counters.Get(TDailyCounters::Kilobytes), copies * bytes / 1024));
}

bool WriteDailyCounters(const std::string& folder, const TDailyCounters& counters) {
  // The record is stored as its raw bytes, which ReadDailyCounters copies back, so a change to its
  // layout changes the file format.
  return WriteStateFile(folder + kLimitsFile,
                        std::string(reinterpret_cast<const char*>(counters.Data()), kLimitsRecordSize));
}

// A limit of 0 or less is no limit, and reaching one is not yet past it: 10 megabytes are 10240
// kilobytes, so 10241 is the first value past.
bool PastSendOutLimit(const TDailyCounters& counters, int64_t messageLimit, int64_t megabyteLimit) {
  return (messageLimit > 0 && counters.Get(TDailyCounters::Messages) > messageLimit) ||
         (megabyteLimit > 0 && counters.Get(TDailyCounters::Kilobytes) > megabyteLimit * 1024);
}

void RecordSentTraffic(const TUserSetting& account, const std::string& senderDomain, int32_t messages, int32_t size) {
  try {
    const TDateTime today = std::floor(LoginNow());
    const auto count = [&](const std::string& folder) {
      // Covers the whole read, add and write, so sends at the same time do not lose counts. It is
      // released on return, before notify runs.
      TAccountStateGuard guard(folder);
      TDailyCounters counters = ReadDailyCounters(folder, today);
      AddDailyCounters(counters, today, messages, size);
      WriteDailyCounters(folder, counters);
      return counters;
    };
    // A day's counters past a send-out limit tell the administrator of the
    // account's domain (at most once a day each, LimitNotifications.h).
    const auto notify = [&](const TDailyCounters& counters, bool userLimit, int64_t messageLimit,
                            int64_t megabyteLimit) {
      TLimitNotificationManager* manager = LimitNotificationManager();
      TDomainConfig config;
      // The domain's configuration is loaded last, so sends within the limits skip that work.
      if (!manager || !PastSendOutLimit(counters, messageLimit, megabyteLimit) ||
          !LoadDomainConfig(DomainByIndex(account.Get(TUserSetting::TrueDomainIndex) - 1), config))
        return;
      manager->ProcessNotificationAboutEntity(config, account, userLimit, megabyteLimit * 1024 * 1024, messageLimit,
                                              int64_t{counters.Get(TDailyCounters::Kilobytes)} * 1024,
                                              counters.Get(TDailyCounters::Messages));
    };
    if (const std::string folder = AccountFolder(account); !folder.empty()) {
      // The message limit is stored in two halves: 1 and 34464 make 65536 + 34464 = 100000.
      const int64_t messageLimit = int64_t{account.Get(TUserSetting::NumberLimitHi)} * 65536 +
                                   account.Get(TUserSetting::NumberLimitLo);
      notify(count(folder), true, messageLimit, account.Get(UserFields::MBLimit));
    }
    if (!QuotaSettings().DomainLimits || senderDomain.empty()) return;
    // Only a served domain's own name becomes a folder under the mail root.
    const std::string domain = LowerCaseAscii(senderDomain);
    if (!IsValidDomainName(domain) || !IsDomainFolderName(domain) || !IsLocalDomain(domain, true)) return;
    const std::string root = ServerSettings().MailPath;
    if (root.empty()) return;
    const TDailyCounters counters = count(root + (root.back() == '/' || root.back() == '\\' ? "" : "/") + domain + "/");
    TDomainConfig domainConfig;
    if (LoadDomainConfig(domain, domainConfig))
      notify(counters, false, domainConfig.Get(TDomainConfig::NumberLimit), domainConfig.Get(TDomainConfig::VolumeLimit));
  } catch (const std::exception& e) {
    WriteLogException(ltError, kLogSystemSource, e, 1, 0);
  }
}

TDateTime ReadUnixTimeFile(const std::string& path) {
  const std::string text = ReadStateFile(path, 32);
  int64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    // Stops before the next digit could overflow; such a number reads as 0, like an empty text.
    if (seconds > std::numeric_limits<int64_t>::max() / 10 - 10) return 0;
    seconds = seconds * 10 + (c - '0');
  }
  // Seconds become days: 86400 gives 25569 + 1 = 25570. 0 stays 0 and means no time on record.
  return seconds == 0 ? 0 : kUnixEpochDays + static_cast<double>(seconds) / 86400;
}

bool WriteUnixTimeFile(const std::string& path, bool reset) {
  int64_t seconds = 0;
  if (!reset) seconds = std::llround((LoginNow() - kUnixEpochDays) * 86400);
  // A time before 1970 is written as 0, since the reader stops at a minus sign.
  return WriteStateFile(path, std::to_string(std::max<int64_t>(seconds, 0)));
}

void SetAccountFolderCalls(TFolderStatsFunction stats, TFileAddedFunction added) {
  gFolderStats.store(stats);
  gFileAdded.store(added);
}

bool AccountFolderStats(const std::string& folder, int64_t& bytes, int64_t& items) {
  // Zeroed first, so a caller that ignores the return value sees an empty folder when there is no
  // cache.
  bytes = items = 0;
  if (const TFolderStatsFunction stats = gFolderStats.load()) return stats(folder, bytes, items);
  TDirectoryCache* cache = TDirectoryCache::Instance();
  return cache && cache->GetDirectoryStats(folder, bytes, items, false);
}

void AccountFileAdded(const std::string& file, int64_t sizeAdd, bool replace) {
  if (const TFileAddedFunction added = gFileAdded.load()) return added(file, sizeAdd, replace);
  if (TDirectoryCache* cache = TDirectoryCache::Instance()) cache->AddFile(file, sizeAdd, replace);
}

void InitializeAccountQuotas() {
  // A second call keeps the existing object and its settings.
  if (!gQuotaState) gQuotaState = new TQuotaState;
}

void FinalizeAccountQuotas() {
  delete gQuotaState;
  gQuotaState = nullptr;
}

}  // namespace gs
