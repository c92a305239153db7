// Part of unit AccountUnit; include AccountUnit.h.
// Mailbox quotas and the daily sending counters.
//
// Before a message goes into a local mailbox the delivery code asks
// CheckMailboxQuota (the mailbox's size as the directory cache knows it plus
// the message, against the account's own limit or its domain's default, then
// the domain's disk quota) and CheckInboxCountLimit. A mailbox filling past
// QuotaWarningPercent gets a warning mail, once, or again after
// QuotaWarningRepeatHours; ts_flags.dat in the mailbox folder holds the time
// of the last warning as decimal Unix seconds of the local clock ("0": none
// pending).
//
// After a local account has sent mail out, RecordSentTraffic adds the day's
// messages and kilobytes to limits.dat in the account's folder and, with
// DomainLimits on, in its domain's folder under the mail root:
//   limits.dat  16 bytes, little-endian: the day (a TDateTime without time
//               at 0), messages sent that day (uint32 at 8), kilobytes sent
//               that day (uint32 at 12).
// The counters saturate at the 32-bit maximum instead of wrapping. Both
// state files are rewritten through a temporary name under the account's
// state lock (AccountUnitLogin.h), so concurrent deliveries lose no count
// and a failed save leaves the old file.
#pragma once

#include <cstdint>
#include <string>

#include "db/AccountRecords.h"
#include "db/RecordImage.h"

namespace gs {

inline constexpr const char* kLimitsFile = "limits.dat";
inline constexpr const char* kQuotaWarningMarkerFile = "ts_flags.dat";
inline constexpr size_t kLimitsRecordSize = 16;
inline constexpr const char* kQuotaLogSource = "SMTP";
inline constexpr const char* kQuotaWarningSent = "Account size exeeds quota warning message SENT for: %s";
inline constexpr const char* kQuotaWarningAlreadySent =
    "Account size exeeds quota warning message already sent for: %s";
inline constexpr const char* kQuotaWarningReset =
    "Account size exeeds quota warning message repeat period RESET for: %s";

// The server settings of the quota checks and counters.
struct TQuotaSettings {
  // Accounts without their own limit take their domain's UserMailbox.
  bool DomainAccountDefaults = false;
  bool DomainDiskQuota = false;
  // Per-domain sending counters beside the accounts'.
  bool DomainLimits = false;
  // Use in percent at which a warning goes out; 0: no warnings.
  uint8_t QuotaWarningPercent = 0;
  // Hours before a warning is repeated; 0: once per crossing.
  int32_t QuotaWarningRepeatHours = 0;
  // Over-quota mailboxes accept mail all the same.
  bool IgnoreQuotaLimits = false;
};
TQuotaSettings QuotaSettings();
void SetQuotaSettings(const TQuotaSettings& settings);

// The record of limits.dat.
class TDailyCounters : public TRecordImage<TDailyCounters, kLimitsRecordSize> {
public:
#define GS_DAILY_COUNTER_FIELDS(X) \
  X(Scalar, Day, 0, double)        \
  X(Scalar, Messages, 8, uint32_t) \
  X(Scalar, Kilobytes, 12, uint32_t)
  GS_RECORD_LAYOUT(TDailyCounters, GS_DAILY_COUNTER_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TDailyCounters);

// True when a message of messageSize bytes may be stored in the account's
// mailbox. warningAddress is the account's address a warning goes to;
// domain names the domain when the record has no TrueDomainIndex. noWarning
// sends no warning. A refused message never triggers a warning;
// IgnoreQuotaLimits turns any refusal into acceptance unless noOverride.
bool CheckMailboxQuota(const TUserSetting& account, int64_t messageSize, const std::string& warningAddress,
                       const std::string& domain, bool noWarning, bool noOverride = false);
// False when the inbox holds more items than InboxCountLimit (0: no limit).
bool CheckInboxCountLimit(const TUserSetting& account);
// Adds messages copies of a size-byte message to today's counters of the
// account and, with DomainLimits on, of the sender domain (only a valid
// name of a served domain names a folder, in lower case). A day's counters
// past the account's send-out limits (NumberLimitHi/Lo messages, MBLimit
// megabytes) or the sender domain's (NumberLimit, VolumeLimit megabytes;
// with DomainLimits) have the domain's administrator told, once a day each
// (LimitNotifications.h). A limit of 0 is none.
void RecordSentTraffic(const TUserSetting& account, const std::string& senderDomain, int32_t messages, int32_t size);

// The steps, for the counters' readers and tests. The counters on file for
// today (zero when the file is missing, short or of another day).
TDailyCounters ReadDailyCounters(const std::string& folder, TDateTime today);
// Restarts the record on a new day, then adds: messages, and messages x size
// bytes in kilobytes (64-bit, saturating at the 32-bit maximum).
void AddDailyCounters(TDailyCounters& counters, TDateTime today, int32_t messages, int32_t size);
bool WriteDailyCounters(const std::string& folder, const TDailyCounters& counters);

// The marker of the last warning: a local time, 0 for none.
TDateTime ReadUnixTimeFile(const std::string& path);
// Writes now (or "0" with reset); False when it could not be saved.
bool WriteUnixTimeFile(const std::string& path, bool reset);

// The folder totals the checks read and the file growth the access-time
// writer reports: the directory cache's by default; tests serve their own.
using TFolderStatsFunction = bool (*)(const std::string& folder, int64_t& bytes, int64_t& items);
using TFileAddedFunction = void (*)(const std::string& file, int64_t sizeAdd, bool replace);
void SetAccountFolderCalls(TFolderStatsFunction stats, TFileAddedFunction added);
bool AccountFolderStats(const std::string& folder, int64_t& bytes, int64_t& items);
void AccountFileAdded(const std::string& file, int64_t sizeAdd, bool replace);

void InitializeAccountQuotas();
void FinalizeAccountQuotas();

}  // namespace gs
