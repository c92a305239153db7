/*
 * Carries a request from the caller's thread to a synchronisation run: Enqueue files an item in
 * List and Hash, and TSyncQueue::Execute takes it out through WaitForItem and TakeDue, builds a
 * TCiscoSyncThread from it and waits for that run to end. CS guards both containers, the table of
 * disabled ids, Signalled and the SyncThread pointer, through which Finish reaches the current
 * run. The clock and the synchronizer are atomic function pointers, so they can be swapped while
 * threads are using them.
 */
#include "sync/CiscoSyncQueue.h"

#include <atomic>
#include <chrono>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnitHooks.h"
#include "sync/CiscoCUCMClient.h"
#include "sync/CiscoCUCMSynchronizationUnit.h"

namespace gs {

namespace {

std::atomic<TSyncQueueClock> gClock{nullptr};
std::atomic<TSingleInboxRun> gRun{nullptr};

// The data before the first "&" of a siUserId request (its mailbox id) and
// after it (its domain), both trimmed.
std::string RequestField(const std::string& Data, bool second) {
  const size_t amp = Data.find('&');
  if (!second) return Trim(Data.substr(0, amp));
  // A further "&" ends the domain: "id&dom&x" has amp 2 and the next "&" at 6, so 6 - 2 - 1 = 3
  // characters, "dom", are taken. Without one the count is huge and substr stops at the end of the
  // text.
  return amp == std::string::npos ? std::string() : Trim(Data.substr(amp + 1, Data.find('&', amp + 1) - amp - 1));
}

// An account outranks a given domain, since its own domain is the one that can hold it.
std::string RestrictedDomainOf(const std::string& Domain, const std::string& Account) {
  return Account.empty() ? Domain : LowerCaseAscii(GetAddressDomain(Account));
}

}  // namespace

// Gives back the previous clock, so a caller can restore it afterwards.
TSyncQueueClock SetSyncQueueClock(TSyncQueueClock clock) { return gClock.exchange(clock); }

int64_t SyncQueueNow() {
  if (TSyncQueueClock clock = gClock.load()) return clock();
  using namespace std::chrono;
  // Offset so that no real value is 0, the mark of a priority item.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 86400000;
}

TSingleInboxRun SetSingleInboxRun(TSingleInboxRun run) { return gRun.exchange(run); }

// ---- the synchronisation run ----

TCiscoSyncThread::TCiscoSyncThread(TCiscoSettingsSource Domains, const std::string& RestrictDomain,
                                   const std::string& RestrictAccount, const std::string& RestrictCIscoID)
    : TSafeThread(false),
      RestrictedDomain(RestrictedDomainOf(RestrictDomain, RestrictAccount)),
      RestrictedAccount(RestrictAccount),
      RestrictedCiscoID(RestrictCIscoID),
      FDomains(std::move(Domains)) {}

// The request is split at the raw "&" before either half is decoded, so an "&" encoded as %26
// inside the id does not cut it. An siAll item leaves all three restrictions empty, and the run
// then visits every listed domain.
TCiscoSyncThread::TCiscoSyncThread(TCiscoSettingsSource Domains, const TSyncQueueItem& Item)
    : TCiscoSyncThread(std::move(Domains), Item.Type_ == siDomain   ? Item.Data
                       : Item.Type_ == siUserId ? URLDecode(RequestField(Item.Data, true))
                                                : std::string(),
                       Item.Type_ == siEmail ? Item.Data : std::string(),
                       Item.Type_ == siUserId ? URLDecode(RequestField(Item.Data, false)) : std::string()) {}

void TCiscoSyncThread::Execute() {
  try {
    if (SlaveMode()) {
      CiscoLog(kSyncSlaveModeMessage, 1);
      return;
    }
    CiscoLog(" Sync Thread Start", 2);
    const TCiscoSettingsList list = FDomains ? FDomains() : TCiscoSettingsList();
    bool stopped = false;
    for (const auto& [domain, settings] : list) {
      if (!RestrictedDomain.empty() && !SameTextAscii(RestrictedDomain, domain)) continue;
      if (settings->SingleInboxEnabled) {
        if (TSingleInboxRun run = gRun.load()) {
          const int result = run(domain, *settings, RestrictedAccount, RestrictedCiscoID);
          if (result < 0)
            CiscoLog(domain + "-Initialization Failure", 2);
          else
            CiscoLog(domain + (result ? "-sync successfull" : "-sync falure"), 2);
        }
      }
      // Tested after the domain's work, so a stop lets the current domain complete; the end line
      // is then left out.
      if (IsTerminated()) {
        stopped = true;
        break;
      }
    }
    if (!stopped) CiscoLog("Sync Thread - End", 2);
  } catch (...) {
    // A failed run ends quietly; the queue goes on with the next request.
  }
}

// ---- the queue ----

TSyncQueue::TSyncQueue(TCiscoSettingsSource Domains) : TSafeThread(false), FDomains(std::move(Domains)) {}

TSyncQueue::~TSyncQueue() = default;

void TSyncQueue::Enqueue(const std::string& Data, TSyncItemType Type_, bool Priority) {
  const int64_t now = SyncQueueNow();
  std::lock_guard guard(CS);
  if (Type_ == siUserId) {
    // The lookup uses the id as it stands in the request, trimmed but still URL-encoded and in its
    // own letter case, so DisableCiscoID has to be given that same form. An expired entry is
    // removed here, when the next request for its id arrives.
    auto disabled = DisabledIDHash.find(RequestField(Data, false));
    if (disabled != DisabledIDHash.end()) {
      if (now < disabled->second) return;
      DisabledIDHash.erase(disabled);
    }
  }
  const std::string key = LowerCaseAscii(Data);
  if (Hash.count(key)) return;
  auto item = std::make_unique<TSyncQueueItem>(TSyncQueueItem{Priority ? 0 : now, Data, Type_});
  // Hash does not own the item. The pointer stays good while the deque moves its unique_ptrs
  // about, and TakeDue erases the entry when the item leaves List.
  Hash[key] = item.get();
  if (Priority) {
    List.push_front(std::move(item));
    Signalled = true;
    Event.notify_all();
  } else {
    // No signal is needed: an idle thread sleeps at most kSyncQueueDelayMs, so it looks again by
    // about the time this item falls due.
    List.push_back(std::move(item));
  }
}

void TSyncQueue::DisableCiscoID(const std::string& ID, int64_t Msecs) {
  const int64_t now = SyncQueueNow();
  std::lock_guard guard(CS);
  DisabledIDHash[ID] = now + Msecs;
}

std::unique_ptr<TSyncQueueItem> TSyncQueue::TakeDue(int64_t& Wait) {
  Wait = kSyncQueueDelayMs;
  if (List.empty()) return nullptr;
  // Looking at the head is enough: priority items go to the front and ordinary ones, which share
  // one delay, are appended in order of arrival. An item queued at 100000 is not due at 103000, so
  // Wait becomes 2000; at 105000 it is taken.
  const TSyncQueueItem& head = *List.front();
  const int64_t now = SyncQueueNow();
  if (head.QTime == 0 || now >= head.QTime + kSyncQueueDelayMs) {
    std::unique_ptr<TSyncQueueItem> item = std::move(List.front());
    List.pop_front();
    // Once the key is gone, an equal request can be queued again while this one is being run.
    Hash.erase(LowerCaseAscii(item->Data));
    return item;
  }
  Wait = head.QTime + kSyncQueueDelayMs - now;
  return nullptr;
}

std::unique_ptr<TSyncQueueItem> TSyncQueue::WaitForItem() {
  std::unique_lock lock(CS);
  while (!IsTerminated()) {
    int64_t wait = 0;
    if (auto item = TakeDue(wait)) return item;
    Signalled = false;
    Event.wait_for(lock, std::chrono::milliseconds(wait), [this] { return Signalled; });
  }
  return nullptr;
}

void TSyncQueue::Wake() {
  std::lock_guard guard(CS);
  Signalled = true;
  Event.notify_all();
}

size_t TSyncQueue::Count() {
  std::lock_guard guard(CS);
  return List.size();
}

void TSyncQueue::Finish() {
  std::lock_guard guard(CS);
  // Done under CS because Execute clears SyncThread under the same lock before the thread object
  // is released, so the pointer cannot go stale during the call.
  if (SyncThread) SyncThread->Finish();
  Terminate();
  Signalled = true;
  Event.notify_all();
}

void TSyncQueue::Execute() {
  while (!IsTerminated()) {
    try {
      std::unique_ptr<TSyncQueueItem> item = WaitForItem();
      if (IsTerminated() || !item) break;
      CiscoLog("SyncQueue - Got Item", 1);
      TThreadPtr<TCiscoSyncThread> thread(new TCiscoSyncThread(FDomains, *item));
      {
        std::lock_guard guard(CS);
        // Published before the run is started and waited for, so that Finish can stop it at any
        // point from here on.
        SyncThread = thread.get();
        // A stop asked for before the run existed reaches it now.
        if (IsTerminated()) SyncThread->Finish();
      }
      thread->AfterConstruction();
      CiscoLog("SyncQueue - SyncThreadStarted", 1);
      thread->WaitFor();
      CiscoLog("SyncQueue - SyncThreadFinished", 1);
      {
        std::lock_guard guard(CS);
        SyncThread = nullptr;
      }
    } catch (...) {
      // One failed pass does not end the queue.
    }
  }
}

}  // namespace gs
