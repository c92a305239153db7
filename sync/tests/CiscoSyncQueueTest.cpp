// The voicemail synchronisation queue on a clock of the test's own: equal
// requests merged while they wait (letter case too), the five-second delay,
// priority first, requests equal to a running one queued again, the window
// of disabled mailbox ids, what each kind of request restricts a run to,
// slave mode, and a stop during a run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/CommandUnitHooks.h"
#include "sync/CiscoCUCMSynchronizationUnit.h"
#include "sync/CiscoSyncQueue.h"

namespace gs {
namespace {

std::atomic<int64_t> gQueueNow{1000000};
int64_t QueueNow() { return gQueueNow.load(); }

// Every run of the synchronizer as "domain|account|id"; a closed gate holds
// runs until the test opens it.
struct TRuns {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Seen;
  bool GateOpen = true;
  int Running = 0;

  static TRuns& Get() {
    static TRuns runs;
    return runs;
  }
  static int Run(const std::string& Domain, const TCiscoDomainSyncSettings&, const std::string& Account,
                 const std::string& CiscoId) {
    TRuns& r = Get();
    std::unique_lock lock(r.Lock);
    r.Seen.push_back(Domain + "|" + Account + "|" + CiscoId);
    ++r.Running;
    r.Changed.notify_all();
    r.Changed.wait(lock, [&] { return r.GateOpen; });
    --r.Running;
    r.Changed.notify_all();
    return 1;
  }
  // Waits until count runs have started and none is in progress.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock lock(Lock);
    Changed.wait(lock, [&] { return Seen.size() >= count && (Running == 0 || !GateOpen); });
    return Seen;
  }
  size_t Count() {
    std::lock_guard guard(Lock);
    return Seen.size();
  }
  void SetGate(bool open) {
    std::lock_guard guard(Lock);
    GateOpen = open;
    Changed.notify_all();
  }
};

TCiscoSettingsList QueueDomains() {
  TCiscoSettingsList list;
  for (const char* name : {"a.org", "b.org", "off.org"}) {
    auto s = std::make_unique<TCiscoDomainSyncSettings>();
    s->Enabled = true;
    s->SingleInboxEnabled = std::string(name) != "off.org";
    list.emplace_back(name, std::move(s));
  }
  return list;
}

class CiscoSyncQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    gQueueNow = 1000000;
    FClock = SetSyncQueueClock(&QueueNow);
    FRun = SetSingleInboxRun(&TRuns::Run);
    {
      std::lock_guard guard(TRuns::Get().Lock);
      TRuns::Get().Seen.clear();
      TRuns::Get().GateOpen = true;
    }
    Queue = MakeThread<TSyncQueue>(&QueueDomains);
  }
  void TearDown() override {
    TRuns::Get().SetGate(true);
    Queue->Finish();
    Queue.reset();
    SetSingleInboxRun(FRun);
    SetSyncQueueClock(FClock);
    SetSlaveMode(false);
  }
  // Moves the clock and lets the queue look again.
  void Advance(int64_t ms) {
    gQueueNow += ms;
    Queue->Wake();
  }

  TThreadPtr<TSyncQueue> Queue;
  TSyncQueueClock FClock = nullptr;
  TSingleInboxRun FRun = nullptr;
};

TEST_F(CiscoSyncQueueTest, EqualRequestsWithinTheDelayGiveOneRun) {
  for (int i = 0; i < 10; ++i) {
    Queue->Enqueue(i % 2 ? "Ann@A.org" : "ann@a.org", siEmail, false);
    Advance(400);
  }
  EXPECT_EQ(Queue->Count(), 1u);
  EXPECT_EQ(TRuns::Get().Count(), 0u);
  Advance(1000);  // 5 s after the first
  EXPECT_EQ(TRuns::Get().WaitFor(1), std::vector<std::string>{"a.org|ann@a.org|"});
  EXPECT_EQ(Queue->Count(), 0u);
}

TEST_F(CiscoSyncQueueTest, NotDueBeforeFiveSeconds) {
  Queue->Enqueue("b.org", siDomain, false);
  Advance(4999);
  Queue->Enqueue("x", siAll, true);  // a priority item wakes the thread, and runs
  TRuns::Get().WaitFor(2);           // two domains of the siAll run
  EXPECT_EQ(Queue->Count(), 1u);     // the ordinary one still waits
  Advance(1);
  EXPECT_EQ(TRuns::Get().WaitFor(3).back(), "b.org||");
}

TEST_F(CiscoSyncQueueTest, PriorityFirstAndRunningRequestQueuedAgain) {
  TRuns::Get().SetGate(false);
  Queue->Enqueue("a.org", siDomain, true);
  TRuns::Get().WaitFor(1);  // running, held at the gate
  Queue->Enqueue("a.org", siDomain, false);  // equal to the running one: queued again
  Queue->Enqueue("b@b.org", siEmail, false);
  Queue->Enqueue("b.org", siDomain, true);
  EXPECT_EQ(Queue->Count(), 3u);
  Advance(5000);
  TRuns::Get().SetGate(true);
  const auto runs = TRuns::Get().WaitFor(4);
  EXPECT_EQ(runs, (std::vector<std::string>{"a.org||", "b.org||", "a.org||", "b.org|b@b.org|"}));
}

TEST_F(CiscoSyncQueueTest, DisabledIdsAreDroppedUntilExpiry) {
  Queue->DisableCiscoID("m 1", 86400000);
  Queue->DisableCiscoID("m2", 2000);
  Queue->Enqueue("m%201&a.org", siUserId, false);  // "m 1" is not "m%201"
  Queue->Enqueue("m2&a.org", siUserId, false);
  Queue->Enqueue("m2", siEmail, false);  // only siUserId requests are dropped
  EXPECT_EQ(Queue->Count(), 2u);
  Advance(2000);
  Queue->Enqueue("m2&b.org", siUserId, false);  // expired: accepted, entry gone
  Queue->DisableCiscoID("m 1 ", 86400000);
  Queue->Enqueue(" m 1 &b.org", siUserId, false);  // the trimmed id is looked up
  EXPECT_EQ(Queue->Count(), 3u);
}

TEST_F(CiscoSyncQueueTest, WhatEachRequestRestrictsTheRunTo) {
  const struct {
    const char* Data;
    TSyncItemType Type;
    std::vector<std::string> Runs;
  } cases[] = {
      {"Ann@B.Org", siEmail, {"b.org|Ann@B.Org|"}},
      {"mb%26x&b%2Eorg", siUserId, {"b.org||mb&x"}},
      {"off.org", siDomain, {}},
      {"B.ORG", siDomain, {"b.org||"}},
      {"", siAll, {"a.org||", "b.org||"}},
  };
  size_t total = 0;
  for (const auto& c : cases) {
    Queue->Enqueue(c.Data, c.Type, true);
    total += c.Runs.size();
    // An ordinary marker behind each case shows the case's runs are all done.
    Queue->Enqueue("a.org", siDomain, false);
    Advance(kSyncQueueDelayMs);
    const auto runs = TRuns::Get().WaitFor(++total);
    const std::vector<std::string> got(runs.end() - 1 - c.Runs.size(), runs.end() - 1);
    EXPECT_EQ(got, c.Runs) << c.Data;
  }
}

TEST_F(CiscoSyncQueueTest, SlaveModeRunsNothing) {
  SetSlaveMode(true);
  auto run = MakeThread<TCiscoSyncThread>(&QueueDomains, TSyncQueueItem{0, "", siAll});
  run->WaitFor();
  EXPECT_EQ(TRuns::Get().Count(), 0u);
  SetSlaveMode(false);
  run = MakeThread<TCiscoSyncThread>(&QueueDomains, TSyncQueueItem{0, "", siAll});
  run->WaitFor();
  EXPECT_EQ(TRuns::Get().Count(), 2u);
}

TEST_F(CiscoSyncQueueTest, FinishDuringARunEndsAfterThatDomain) {
  TRuns::Get().SetGate(false);
  Queue->Enqueue("", siAll, true);
  TRuns::Get().WaitFor(1);
  Queue->Finish();
  TRuns::Get().SetGate(true);
  Queue->WaitFor();
  std::lock_guard guard(TRuns::Get().Lock);
  EXPECT_EQ(TRuns::Get().Seen, std::vector<std::string>{"a.org||"});
}

}  // namespace
}  // namespace gs
