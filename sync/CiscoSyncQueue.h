// The queue of voicemail synchronisation requests and its worker thread.
// Requests come in bursts (every changed message and every pushed event asks
// for one): equal requests are merged while they wait, ordinary ones wait
// five seconds, events caused by the synchronisation's own changes are
// dropped for a while, and the runs happen one at a time, each in a short
// thread of its own that walks the single-inbox domains.
//
// Lock order: the integration object's lock, then the queue's; the queue
// never calls out while it holds its lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Components/Lib/ThreadTools.h"

namespace gs {

class TCiscoDomainSyncSettings;

// Domain names with copies of their settings, as the integration object
// hands them out; a run walks them in order.
using TCiscoSettingsList = std::vector<std::pair<std::string, std::unique_ptr<TCiscoDomainSyncSettings>>>;
using TCiscoSettingsSource = std::function<TCiscoSettingsList()>;

enum TSyncItemType : uint8_t {
  siEmail,   // an account address
  siDomain,  // a domain name
  siAll,     // no data
  siUserId,  // URL-encoded voicemail mailbox id, "&", URL-encoded domain
};

inline constexpr int64_t kSyncQueueDelayMs = 5000;

struct TSyncQueueItem {
  int64_t QTime = 0;  // clock value when queued; 0 for a priority item
  std::string Data;
  TSyncItemType Type_ = siAll;
};

// Milliseconds of a monotonic clock; a test serves its own (nullptr: the
// steady clock). Values start well above 0, which marks priority items.
using TSyncQueueClock = int64_t (*)();
TSyncQueueClock SetSyncQueueClock(TSyncQueueClock clock);
int64_t SyncQueueNow();

// One run of the single-inbox synchronizer for a domain: Account and CiscoId
// restrict it ('' for none). Gives -1 when it could not be initialised, else
// whether the synchronisation succeeded. Until one is served no domain is
// synchronised and a run only writes its start and end lines.
using TSingleInboxRun = int (*)(const std::string& Domain, const TCiscoDomainSyncSettings& Settings,
                                const std::string& Account, const std::string& CiscoId);
TSingleInboxRun SetSingleInboxRun(TSingleInboxRun run);

inline constexpr const char* kSyncSlaveModeMessage =
    "AD synchronization not performed, because this server operates in the slave mode";

class TCiscoSyncThread : public TSafeThread {
public:
  TCiscoSyncThread(TCiscoSettingsSource Domains, const std::string& RestrictDomain,
                   const std::string& RestrictAccount, const std::string& RestrictCIscoID);
  TCiscoSyncThread(TCiscoSettingsSource Domains, const TSyncQueueItem& Item);
  // The run stops after the domain it is working on.
  void Finish() { Terminate(); }

  const std::string RestrictedDomain;
  const std::string RestrictedAccount;
  const std::string RestrictedCiscoID;

protected:
  void Execute() override;

private:
  const TCiscoSettingsSource FDomains;
};

class TSyncQueue : public TSafeThread {
public:
  explicit TSyncQueue(TCiscoSettingsSource Domains);
  ~TSyncQueue() override;

  void Enqueue(const std::string& Data, TSyncItemType Type_, bool Priority);
  void DisableCiscoID(const std::string& ID, int64_t Msecs);
  // The next due item taken out of the queue; null once asked to stop.
  std::unique_ptr<TSyncQueueItem> WaitForItem();
  // Asks the running synchronisation and this thread to stop.
  void Finish();
  // Wakes the thread to look at the head again (after the clock moved).
  void Wake();
  // Items waiting.
  size_t Count();

protected:
  void Execute() override;

private:
  // Under CS: the head when it is due (taken out), else null and the
  // milliseconds to wait for it.
  std::unique_ptr<TSyncQueueItem> TakeDue(int64_t& Wait);

  const TCiscoSettingsSource FDomains;
  std::mutex CS;
  std::condition_variable Event;
  bool Signalled = false;
  std::map<std::string, TSyncQueueItem*> Hash;  // lower-cased Data -> its item in List
  std::map<std::string, int64_t> DisabledIDHash;  // id -> expiry on the queue clock
  std::deque<std::unique_ptr<TSyncQueueItem>> List;
  TCiscoSyncThread* SyncThread = nullptr;
};

}  // namespace gs
