// Unit SpoolManagerUnit: which spooled outgoing messages go next and which
// wait. Spool files wait in five priority folders, "priority_0/" (lowest) to
// "priority_4/" (highest) under the outgoing folder, in the outgoing folder
// itself and in the retry slot folders (MailQueueUnit). The process's one
// TSpoolManager:
//   - names a new spool file in the priority folder that fits the message
//     (X-Priority and the connection's priority modifier), or in the retry
//     slot of its due time for a deferred delivery;
//   - moves due files out of the slot folders, the retry folder and the
//     outgoing folder into the priority folders (the retry pass);
//   - builds a sending plan, claiming from the priority folders in the
//     proportions 1:2:4:8:16 (at most 30, 60, 120, 240, 480 messages),
//     groups the messages by recipient domain and forward host and hands out
//     one group at a time;
//   - holds the messages of a limited recipient or sender domain to its
//     per-minute limit (SpoolManagerLimits) and postpones the rest into the
//     slot folders of later minutes.
// The priority trusts the message's own "X-Priority" header, which any
// sender may set: stored spool names and the peers that read them rely on
// that mapping.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mailflow/MailQueueUnit.h"
#include "mailflow/SpoolManagerLimits.h"
#include "platform/VclBase.h"
#include "smtp/SMTPUnitConnection.h"

namespace gs {

inline constexpr const char* kPriorityFolderFormat = "priority_%u";
inline constexpr const char* kXPriorityHeader = "X-Priority: ";
inline constexpr int kSpoolPriorities = 5;
// Messages a plan takes at most from each priority, lowest first.
inline constexpr int32_t kPlanWeights[kSpoolPriorities] = {30, 60, 120, 240, 480};
inline constexpr const char* kSpoolManagerLogPrefix = "Spool Manager:";
inline constexpr const char* kGotItemFormat = "Got item for sending fom plan (RecientDomain=%s, itemcount=%u, Priority=%u)";
inline constexpr const char* kNoItemsText = "no items in sending plan";
inline constexpr const char* kPlanningText = "Planing=";
inline constexpr const char* kPlanningEntryFormat = "%u->%u,";
inline constexpr const char* kPostponedFormat =
    "Postponed item for sending (RecientDomain=%s, Sender Domain=%s, Priority=%u, NewTime=%s)";
inline constexpr const char* kRetryPassBeginText = "Checking mails in retry queue Begin";
inline constexpr const char* kRetryPassEndText = "Checking mails in retry queue End";
// The first retry pass looks back this far when no slot folder exists, and
// never further than the longest look-back.
inline constexpr int32_t kRetryLookBackMinutes = 20;
inline constexpr int32_t kRetryLookBackLimitDays = 50;
// Hand-outs of the console diagnostic.
inline constexpr int kSpoolTestRounds = 100;

// The priority an "X-Priority" value gives: 1 to 5 (its leading digits) map
// to spHighest down to spLowest, anything else to spStandard.
TSpoolPriority PriorityFromHeaderValue(const std::string& Value);
// The same for the header of a message file (spStandard without one).
TSpoolPriority PriorityFromMessage(const std::string& FileName);
// One step up for an outgoing address fixed by the sender (OutPrefix given)
// or a distributed domain, one step down for a mailing list or a backup
// domain; kept within the five.
TSpoolPriority AdjustPriority(TSpoolPriority Priority, TPriorityModifers Modifier, const std::string& OutPrefix);
// The priority a message taken up again after a retry gets: 1 to 0, 2 and 3
// to 1, 4 to 2; 0 stays.
TSpoolPriority RetryPriority(TSpoolPriority Priority);

// One planned message.
struct TMailInfo {
  std::string SenderDomain;  // lower case
  std::string FileName;      // the claimed spool file (".tm$")
  TSpoolPriority Priority = spStandard;  // of the folder it came from
};

// Messages in order; the list owns them.
class TMailInfoList {
public:
  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  TMailInfo& operator[](size_t Index) const { return *FItems[Index]; }
  void Add(std::unique_ptr<TMailInfo> Item) { FItems.push_back(std::move(Item)); }
  // Moves the messages FromIndex to ToIndex of List (-1: its first, -1: its
  // last) to the end of this one; List keeps empty places there until its
  // DeleteRange.
  void AddItems(TMailInfoList& List, int32_t FromIndex, int32_t ToIndex);
  // Removes those places (whatever they still own goes with them).
  void DeleteRange(int32_t FromIndex, int32_t ToIndex);
  // The first message, taken off the list (nullptr when empty).
  std::unique_ptr<TMailInfo> PopFirst();

private:
  std::deque<std::unique_ptr<TMailInfo>> FItems;
};

// One unit of sending: messages for one recipient domain and route.
class TSpoolItem {
public:
  std::string RecipientDomain;  // lower case, of the first recipient
  TMailInfoList MailItems;
  bool DirectRouting = false;   // sent to a fixed host
  std::string ForwardToHost;
  TSpoolPriority Priority = spStandard;

  // Takes the first message off the item: its path (whole, however long)
  // and the message, now the caller's. False when empty.
  bool PrepareForSending(std::string& Value, std::unique_ptr<TMailInfo>& MailInfo);
  std::unique_ptr<TMailInfo> PopFirst() { return MailItems.PopFirst(); }
};

using TSendingPlan = std::deque<std::unique_ptr<TSpoolItem>>;

class TSpoolManager {
public:
  TSpoolManager();
  TSpoolManager(const TSpoolManager&) = delete;
  TSpoolManager& operator=(const TSpoolManager&) = delete;

  // The path of a new spool file for the message, ending in ".tm$" and
  // claimed on disk (an empty file) so that no claim scan sees it before
  // the SMTP engine renames it to ".tmp". With DeferredDelivery (not 0) it
  // is a retry name with retry count 1 in the slot folder of its due time.
  // "" when no name could be had (no outgoing folder, a folder that cannot
  // be made).
  std::string ConstructMailFilename(const TSMTPConnection& SMTPConnection, TDateTime DeferredDelivery,
                                    const std::string& OutPrefix);
  // Waiting "*.tmp" files in the outgoing folder, the slot folder of the
  // current minute and the five priority folders.
  int32_t ItemsToSend();
  // The next item to send, now the caller's, or nullptr. Force reads a
  // used-up folder listing again at once; ExcludeRoutes skips items sent to
  // a fixed host. Messages past a domain's per-minute limit are postponed.
  std::unique_ptr<TSpoolItem> GetFirstItem(bool Force, bool ExcludeRoutes);
  // True when the first planned message's file was last written more than
  // Minutes ago (or is gone); False with an empty plan.
  bool FirstMailOlderthan(int32_t Minutes);
  // The five priority folders (object value priority + 1), then the
  // outgoing folder (0).
  std::vector<std::pair<std::string, int32_t>> GetOutgoingDirectories() const;
  std::string GetPriorityQueuePath(TSpoolPriority sp) const;
  // Size and item count of the outgoing folder from the directory cache (0
  // and 0 without one).
  void GetStats(int64_t& FSize, int64_t& FMSGs) const;
  // Reads both exception files of the configuration folder and replaces
  // the limit settings.
  void ReloadSettings();
  // Start-up clean-up: claimed files (".tm$") become waiting again in the
  // MDA queue, the outgoing, retry, slot and priority folders; envelopes of
  // the MDA queue without their message go.
  void ResetFileNames();
  // Diagnostic: hands out up to 100 items (dropping them), reading a line
  // of Input after each; stops early when Input ends.
  void Test(std::istream& Input);

  // Moves due files of the retry slot folders, the retry folder and the
  // outgoing folder into the priority folders; empty past slot folders go.
  // Runs before each new plan.
  void ProcessRetryQueue();
  // Moves the folder's due files into their priority folders.
  void RedistributeFolder(const std::string& Folder);
  // The last slot minute known to be done (0: not known yet).
  TDateTime LastRetryQueueProcessed();
  // Number of items in the plan.
  size_t PlanCount();

private:
  using TLimits = std::shared_ptr<const TDomainOutgoingLimitsSettings>;

  // These run under CS.
  void EnsurePlan(bool Force);
  void RetryPass();
  void BuildPlan(bool Force);
  int32_t PlanFolder(TSpoolPriority p, int32_t n, bool Force);
  void MergePlan();
  // Splits off the messages over the recipient and sender limits of the
  // current minute (nullptr when none are over); counts the rest.
  std::unique_ptr<TSpoolItem> ApplyLimits(TSpoolItem& Item);
  void PostponeItems(TSpoolItem& Item);
  // The limit settings, read again when a new snapshot of the mail flow's
  // settings has been published since they were read.
  void Limits(TLimits& Sender, TLimits& Recipient);

  std::mutex CS;
  TStatisticLimitChecker SenderLimitChecker;
  TStatisticLimitChecker RecipientLimitChecker;
  TStatisticLimitChecker FutureSenderLimitChecker;
  TStatisticLimitChecker FutureRecipientLimitChecker;
  TLimits SenderLimitSettings;
  TLimits RecipientLimitSettings;
  const void* FSettingsRead = nullptr;  // the snapshot the limits were read for
  TSendingPlan SendingPlan;
  TDateTime FLastRetryQueueProcessed = 0;
};

// The process's spool manager (nullptr outside the unit's lifetime).
TSpoolManager* SpoolManager();

void InitializeSpoolManagerUnit();
void FinalizeSpoolManagerUnit();

}  // namespace gs
