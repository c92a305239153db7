// Part of unit SpoolManagerUnit: the sending plan, its hand-out and the
// per-minute domain limits.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/StructureUnit.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/SpoolManagerUnit.h"
#include "mime/MimeUnitAddress.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"
#include "smtp/SMTPUnitSpool.h"

namespace gs {

namespace {

void SpoolManagerLog(const std::string& text) {
  if (QueueLogDetailed()) QueueLog(kSpoolManagerLogPrefix + text);
}

// A message with several recipients is planned under the domain of the first one only.
std::string DomainOfFirst(const std::string& list) { return LowerCaseAscii(GetAddressDomain(CutAtSemicolon(list))); }

// A minute number as "yyyy-mm-dd hh:nn".
std::string MinuteText(int64_t minute) {
  TDecodedDateTime d{};
  if (!TryDecodeDateTime(static_cast<TDateTime>(minute) / 1440.0, d)) return std::string();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", d.Year, d.Month, d.Day, d.Hour, d.Minute);
  return text;
}

}  // namespace

// Counts plan entries, not messages, and does not build a plan when there is none.
size_t TSpoolManager::PlanCount() {
  std::lock_guard<std::mutex> guard(CS);
  return SendingPlan.size();
}

// Takes entries off the plan until one still has messages after the limits are applied. With
// ExcludeRoutes, directly routed entries stay in the plan, and if only those are left the result
// is nullptr.
std::unique_ptr<TSpoolItem> TSpoolManager::GetFirstItem(bool Force, bool ExcludeRoutes) {
  for (;;) {
    std::unique_ptr<TSpoolItem> item;
    {
      // This scope must end before ApplyLimits and PostponeItems, which lock the same
      // non-recursive mutex.
      std::lock_guard<std::mutex> guard(CS);
      EnsurePlan(Force);
      for (auto it = SendingPlan.begin(); it != SendingPlan.end(); ++it) {
        if (ExcludeRoutes && (*it)->DirectRouting) continue;
        item = std::move(*it);
        SendingPlan.erase(it);
        break;
      }
    }
    if (!item) {
      SpoolManagerLog(kNoItemsText);
      return nullptr;
    }
    if (std::unique_ptr<TSpoolItem> postponed = ApplyLimits(*item)) PostponeItems(*postponed);
    if (!item->MailItems.Empty()) {
      SpoolManagerLog(FormatAnsi(kGotItemFormat, {item->RecipientDomain, static_cast<uint32_t>(item->MailItems.Count()),
                                                  static_cast<uint32_t>(item->Priority)}));
      return item;
    }
  }
}

// Cuts Item down to what may go out this minute and returns the rest, or nullptr when nothing was
// held back. The recipient limit is applied first, then the sender limits on what remains.
std::unique_ptr<TSpoolItem> TSpoolManager::ApplyLimits(TSpoolItem& Item) {
  TLimits senderLimits, recipientLimits;
  Limits(senderLimits, recipientLimits);
  // Read once, so that checks and counts use the same minute even if the clock moves on meanwhile.
  const int64_t m = RecipientLimitChecker.GetCurrentMinute();
  std::unique_ptr<TSpoolItem> postponed;
  const auto postpone = [&]() -> TSpoolItem& {
    if (!postponed) {
      postponed = std::make_unique<TSpoolItem>();
      postponed->RecipientDomain = Item.RecipientDomain;
      // This priority only reaches the log; PostponeItems names each file by the message's own
      // priority.
      postponed->Priority = spLowest;
    }
    return *postponed;
  };

  // Each checker locks itself only per call; this lock makes reading a quota and using it up one
  // step for concurrent callers.
  std::lock_guard<std::mutex> guard(CS);
  std::string selector;
  int32_t limit = 0;
  const bool recipientLimited = recipientLimits->DomainIsLimited(Item.RecipientDomain, selector, limit);
  if (recipientLimited) {
    // With limit 10 and 7 already counted the quota is 3: of five messages, 0 to 2 stay and 3 to 4
    // are postponed. The floor of 0 matters when the count exceeds a limit lowered since, as the
    // quota is used as an index.
    const int64_t quota = std::max<int64_t>(limit - RecipientLimitChecker.GetValue(selector, m), 0);
    const int32_t count = static_cast<int32_t>(Item.MailItems.Count());
    if (quota < count) {
      postpone().MailItems.AddItems(Item.MailItems, static_cast<int32_t>(quota), -1);
      Item.MailItems.DeleteRange(static_cast<int32_t>(quota), count - 1);
    }
  }
  // The sender quotas go to the messages from the last to the first; those
  // left over join the postponed ones in their own order.
  const size_t count = Item.MailItems.Count();
  std::vector<bool> over(count, false);
  for (size_t i = count; i-- > 0;) {
    std::string senderSelector;
    int32_t senderLimit = 0;
    if (!senderLimits->DomainIsLimited(Item.MailItems[i].SenderDomain, senderSelector, senderLimit)) continue;
    // Counting at once lets the next message of the same sender see it: with limit 2 and 1
    // counted, the last of three messages passes and the other two are over.
    if (senderLimit - SenderLimitChecker.GetValue(senderSelector, m) > 0)
      SenderLimitChecker.AddValue(senderSelector, m, 1);
    else
      over[i] = true;
  }
  if (std::find(over.begin(), over.end(), true) != over.end()) {
    TMailInfoList kept;
    for (size_t i = 0; i < count; ++i)
      (over[i] ? postpone().MailItems : kept).AddItems(Item.MailItems, static_cast<int32_t>(i), static_cast<int32_t>(i));
    Item.MailItems = std::move(kept);
  }
  // Counted last, so messages held back by a sender limit do not use up the recipient domain's
  // quota.
  if (recipientLimited) RecipientLimitChecker.AddValue(selector, m, static_cast<int64_t>(Item.MailItems.Count()));
  return postponed;
}

// Gives each message the first later minute with room under both limits and moves its file to that
// minute's slot folder, from where the retry pass brings it back into a priority folder. The
// future counters are separate from those of ApplyLimits, which checks the message again when it
// is handed out.
void TSpoolManager::PostponeItems(TSpoolItem& Item) {
  TLimits senderLimits, recipientLimits;
  Limits(senderLimits, recipientLimits);
  std::string selector;
  int32_t limit = 0;
  const bool recipientLimited = recipientLimits->DomainIsLimited(Item.RecipientDomain, selector, limit);
  const int64_t first = FutureRecipientLimitChecker.GetCurrentMinute() + 1;
  while (std::unique_ptr<TMailInfo> mail = Item.PopFirst()) {
    std::string senderSelector;
    int32_t senderLimit = 0;
    const bool senderLimited = senderLimits->DomainIsLimited(mail->SenderDomain, senderSelector, senderLimit);
    int64_t t = first;
    {
      // Search and booking share one lock, so two threads cannot take the same last place; the
      // file work below runs without it.
      std::lock_guard<std::mutex> guard(CS);
      // Every minute has finitely many messages counted, so a free one comes.
      while ((recipientLimited && FutureRecipientLimitChecker.GetValue(selector, t) >= limit) ||
             (senderLimited && FutureSenderLimitChecker.GetValue(senderSelector, t) >= senderLimit))
        ++t;
      if (recipientLimited) FutureRecipientLimitChecker.AddValue(selector, t, 1);
      if (senderLimited) FutureSenderLimitChecker.AddValue(senderSelector, t, 1);
    }
    const std::string slot = RetrySlotFolder(static_cast<TDateTime>(t) / 1440.0, false);
    std::string target = slot + SpoolPathName(WaitingFileName(mail->FileName));
    // The retry pass reads the priority back from this name to choose the folder.
    SetRetryFileName(target, 0, 0, mail->Priority, true);
    SpoolManagerLog(FormatAnsi(kPostponedFormat, {Item.RecipientDomain, mail->SenderDomain,
                                                  static_cast<uint32_t>(Item.Priority), MinuteText(t)}));
    ForceDirectory(slot, true);
    MoveFileUtf8(mail->FileName, target, true);
  }
}

// The caller must hold CS. An existing plan is used up before a new one is built, and the retry
// pass runs first so that files just due can be claimed into it.
void TSpoolManager::EnsurePlan(bool Force) {
  if (!SendingPlan.empty()) return;
  RetryPass();
  BuildPlan(Force);
  if (!SendingPlan.empty()) MergePlan();
}

// Fills the plan in rounds, so that the priorities are interleaved in proportion to their weights
// and none exceeds its weight. The rounds end once no folder delivers its full share.
void TSpoolManager::BuildPlan(bool Force) {
  int32_t planned[kSpoolPriorities] = {};
  double carry[kSpoolPriorities] = {};
  double ratio[kSpoolPriorities];
  for (int p = 0; p < kSpoolPriorities; ++p)
    ratio[p] = static_cast<double>(kPlanWeights[p]) / static_cast<double>(kPlanWeights[0]);
  bool delivering = true;
  while (delivering) {
    delivering = false;
    for (int p = kSpoolPriorities - 1; p >= 0; --p) {
      double whole = 0;
      // Fractions are carried between rounds: a ratio of 2.5 yields 2 messages in the first round
      // and 3 in the second.
      carry[p] += std::modf(ratio[p], &whole);
      double carried = 0;
      carry[p] = std::modf(carry[p], &carried);
      int32_t n = static_cast<int32_t>(whole + carried);
      if (planned[p] + n > kPlanWeights[p]) n = kPlanWeights[p] - planned[p];
      if (n <= 0) continue;
      const int32_t got = PlanFolder(static_cast<TSpoolPriority>(p), n, Force);
      planned[p] += got;
      if (got == n) delivering = true;
    }
  }
  std::string text = kPlanningText;
  for (int p = kSpoolPriorities - 1; p >= 0; --p)
    text += FormatAnsi(kPlanningEntryFormat, {static_cast<uint32_t>(p), static_cast<uint32_t>(planned[p])});
  SpoolManagerLog(text);
}

// Returns the messages read, not the files claimed, so an unreadable file makes the share count as
// not filled in BuildPlan.
int32_t TSpoolManager::PlanFolder(TSpoolPriority p, int32_t n, bool Force) {
  const std::string folder = GetPriorityQueuePath(p);
  if (folder.empty()) return 0;
  int32_t added = 0;
  for (const std::string& path : ClaimDueFiles(folder, n, false, Force)) {
    TSMTPConnection c;
    // A file that does not read stays claimed until the start-up reset.
    if (!LoadQueuedMessage(c, path)) continue;
    auto item = std::make_unique<TSpoolItem>();
    item->Priority = p;
    item->RecipientDomain = DomainOfFirst(c.Recipient);
    item->DirectRouting = c.ForwardToHost;
    item->ForwardToHost = c.DynamicHost;
    auto mail = std::make_unique<TMailInfo>();
    mail->SenderDomain = DomainOfFirst(c.SenderMailbox);
    if (mail->SenderDomain.empty()) mail->SenderDomain = DomainOfFirst(c.From);
    mail->FileName = path;
    mail->Priority = p;
    item->MailItems.Add(std::move(mail));
    SendingPlan.push_back(std::move(item));
    ++added;
  }
  return added;
}

// Joins entries with the same recipient domain and forwarding host, so they are handed out
// together. The first entry keeps its place, priority and routing flag; entries for a, b, a become
// a with two messages, then b.
void TSpoolManager::MergePlan() {
  std::unordered_map<std::string, TSpoolItem*> first;
  TSendingPlan merged;
  for (std::unique_ptr<TSpoolItem>& item : SendingPlan) {
    const std::string key = LowerCaseAscii(item->RecipientDomain + "_" + item->ForwardToHost);
    // The pointer is taken before the entry moves to merged and stays valid, as only its owner
    // changes.
    const auto [it, added] = first.try_emplace(key, item.get());
    if (added) {
      merged.push_back(std::move(item));
    } else {
      it->second->MailItems.AddItems(item->MailItems, -1, -1);
    }
  }
  SendingPlan = std::move(merged);
}

// May build a plan and thereby claim files. It looks at the first planned message only, which need
// not be the oldest.
bool TSpoolManager::FirstMailOlderthan(int32_t Minutes) {
  std::lock_guard<std::mutex> guard(CS);
  EnsurePlan(false);
  if (SendingPlan.empty() || SendingPlan.front()->MailItems.Empty()) return false;
  TFindEntry entry;
  // A file that cannot be found counts as old.
  if (!StatEntry(NativePath(SendingPlan.front()->MailItems[0].FileName, true), entry)) return true;
  // The comparison is strict: for 5 minutes, an age of 300 seconds is not enough but 301 is.
  return DateTimeToUnixTime(MailFlowNow()) - entry.MTime > static_cast<int64_t>(Minutes) * 60;
}

}  // namespace gs
