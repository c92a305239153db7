// Numbered thread locks and thread-session pools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Components/Lib/RuntimeHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServiceUnit.h"
#include "runtime/tests/RuntimeTestSupport.h"

namespace gs {
namespace {

using namespace std::chrono_literals;
using test::TPerfCapture;
using test::TTestSettings;

// Waits (bounded) until the condition holds.
template <typename F>
bool WaitUntil(F condition) {
  // Polls 500 times with 10 ms between tries, so a condition that stays false costs at least five
  // seconds before the final call decides the result.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(ThreadLockTest, IndexOutsideTheTableTakesNothing) {
  // Lock and unlock must both accept an index outside the table and return; the count query on 18
  // must then answer 0.
  for (int index : {18, 255, -1}) {
    ThreadLock(index, "CommandUnitTest_1");
    ThreadUnlock(index);
  }
  EXPECT_EQ(ThreadLockCount(18), 0);
}

TEST(ThreadLockTest, ReentrantForItsOwnerAndExclusiveForOthers) {
  ThreadLock(4, "CommandUnitTest_2");
  ThreadLock(4, "CommandUnitTest_3");  // again on the same thread: no deadlock
  // Written by the second thread and read here without a lock, hence atomic.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    ThreadLock(4, "CommandUnitTest_4");
    entered = true;
    ThreadUnlock(4);
  });
  ThreadUnlock(4);
  // Gives the other thread time to get in if the first unlock had released the lock. While the
  // lock is held the flag cannot change, so a slow machine cannot make the check below fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered) << "one unlock of two must keep the lock";
  ThreadUnlock(4);
  other.join();
  EXPECT_TRUE(entered);
}

TEST(RuntimeHooksTest, LowerUnitsNameServicesThroughTheirHook) {
  // Checked first because two empty names would also compare equal in the next line.
  ASSERT_FALSE(ServiceTypeName(0, false, false).empty());
  EXPECT_EQ(RuntimeHooks().ServiceTypeName(0, false, false), ServiceTypeName(0, false, false));
}

TEST(ThreadLockTest, SlowWaitReportsTheTimedEntriesThatWentFirst) {
  TTestSettings settings;
  // Entries are timed only with both settings on: performance 1 together with diagnostics 5 is
  // enough, while 0 with 9 and 1 with 4 are not, as the untimed test below shows.
  settings->PerformanceLogLevel = 1;
  settings->LockDiagnosticsLevel = 5;
  TPerfCapture perf;

  ThreadLock(3, "CommandUnitTest_10");
  std::atomic<bool> starting{false};
  std::thread waiter([&] {
    // Set before the lock call, so it only proves that the thread runs; the 100 ms sleep further
    // down lets it reach the wait itself.
    starting = true;
    ThreadLock(3, "WaiterUnit_20");
    ThreadUnlock(3);
  });
  ASSERT_TRUE(WaitUntil([&] { return starting.load(); }));
  std::this_thread::sleep_for(100ms);  // the waiter has read the counter and waits
  for (int i = 0; i < 3; ++i) ThreadLock(3, "CommandUnitTest_11");  // three timed entries go through
  // Stretches the holds so that they last long enough to be reported.
  std::this_thread::sleep_for(5ms);
  // Four unlocks match the outer entry and the three nested ones; with one fewer the waiter would
  // never get in and join would hang.
  for (int i = 0; i < 4; ++i) ThreadUnlock(3);
  waiter.join();

  // The waiter reports how far the entry counter moved while it waited. It read the counter after
  // the outer entry, so only the three nested entries count.
  EXPECT_EQ(perf.Count("waiting for ThreadLock(3) WaiterUnit_20, waited for 3 instances"), 1);
  // The outer hold lasted past the threshold too; its tag is the last one taken.
  EXPECT_GE(perf.Count("ThreadLock(3) CommandUnitTest_11"), 1);
}

TEST(ThreadLockTest, UntimedUnlessBothSettingsAskAndNeverTheLogWritersLock) {
  TPerfCapture perf;
  struct TCase {
    int32_t Performance;
    int32_t LockDiagnostics;
    int Index;
  };
  // Each case misses one condition: performance logging off, diagnostics one below the needed 5,
  // and both high enough but on the log writer's own lock.
  for (const TCase& c : {TCase{0, 9, 2}, TCase{1, 4, 2}, TCase{1, 5, kLogWriterThreadLock}}) {
    TTestSettings settings;
    settings->PerformanceLogLevel = c.Performance;
    settings->LockDiagnosticsLevel = c.LockDiagnostics;
    // The count is compared with its earlier value, not with 0, because other tests in the same
    // process may have timed entries on this lock.
    const int64_t before = ThreadLockCount(c.Index);
    ThreadLock(c.Index, "CommandUnitTest_30");
    // The same hold time as in the slow-wait test, so a timed entry would show up in the captured
    // lines.
    std::this_thread::sleep_for(5ms);
    ThreadUnlock(c.Index);
    EXPECT_EQ(ThreadLockCount(c.Index), before) << c.Performance << "/" << c.LockDiagnostics << " lock " << c.Index;
  }
  EXPECT_TRUE(perf.Lines().empty());
}

// ---- pools -------------------------------------------------------------------------

TEST(ThreadSessionTest, NestedEntriesHoldOneSlot) {
  TPoolSemaphore& semaphore = *DBThreadSessionPool().Semaphore;
  // A baseline, so the test depends on the change in the counter and not on an idle pool.
  const int32_t inside = semaphore.InsideCounter();
  ASSERT_TRUE(DBThreadSession(true));
  ASSERT_TRUE(DBThreadSession(true));
  EXPECT_EQ(semaphore.InsideCounter(), inside + 1);
  DBThreadSession(false);
  EXPECT_EQ(semaphore.InsideCounter(), inside + 1) << "the slot stays until the outermost leave";
  DBThreadSession(false);
  EXPECT_EQ(semaphore.InsideCounter(), inside);
}

TEST(ThreadSessionTest, NamesAndInfo) {
  EXPECT_EQ(ThreadSessionName(AVThreadSession()), "AVThreadSession");
  EXPECT_EQ(ThreadSessionName(ASThreadSession()), "ASThreadSession");
  EXPECT_EQ(ThreadSessionName(FilterThreadSession()), "FilterThreadSession");
  EXPECT_EQ(ThreadSessionName(WebThreadSession()), "WebThreadSession");
  EXPECT_EQ(ThreadSessionName(DBThreadSessionPool()), "DBThreadSession");
  // The database pool's critical section is numbered lock 5's.
  ThreadLock(kDBThreadLock, "CommandUnitTest_40");
  std::atomic<bool> inCS{false};
  std::thread other([&] {
    // Locks the pool's mutex directly while the main thread holds it through ThreadLock; being
    // blocked shows that both reach the same mutex.
    std::lock_guard<std::recursive_mutex> guard(*DBThreadSessionPool().CS);
    inCS = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(inCS);
  ThreadUnlock(kDBThreadLock);
  other.join();
  EXPECT_TRUE(inCS);

  TThreadSession web;
  EXPECT_EQ(ThreadSessionName(web), "");
  // Static storage lets the lambda below use the pointer without capturing it.
  static TThreadSession* known = &web;
  SetWebThreadSessionNamer([](const TThreadSession& pool) {
    return &pool == known ? std::string("FastCGISession") : std::string();
  });
  EXPECT_EQ(ThreadSessionName(web), "FastCGISession");
  // The namer is shared by the process and compares against a local pool, so it is taken out
  // before that pool goes away.
  SetWebThreadSessionNamer(nullptr);

  // The caller keeps the nesting depth and must pass the same counter to each enter and leave; two
  // of each bring it back to 0.
  int32_t counter = 0;
  TThreadSession& av = AVThreadSession();
  ASSERT_TRUE(ThreadSessionLock(av, true, counter, "AVThreadSession", 0));
  ASSERT_TRUE(ThreadSessionLock(av, true, counter, "", 0));  // empty info keeps the last one
  EXPECT_EQ(av.Info, "AVThreadSession");
  ThreadSessionLock(av, false, counter, "", 0);
  ThreadSessionLock(av, false, counter, "", 0);
  EXPECT_EQ(counter, 0);
}

// A pool of its own with one slot.
struct TOneSlotPool {
  // The pool only points at the semaphore and mutex beside it, so all three must live together; a
  // copied object would still point into the first one.
  TOneSlotPool() {
    Semaphore.SetLimit(1);
    Pool.Semaphore = &Semaphore;
    Pool.CS = &CS;
  }
  TPoolSemaphore Semaphore;
  std::recursive_mutex CS;
  TThreadSession Pool;
};

TEST(ThreadSessionTest, TimeOutLeavesTheCounterAndReportsOnlyWithTiming) {
  TPerfCapture perf;
  // "ASThreadSession" is entered by no one else: give it one slot here.
  TThreadSession& pool = ASThreadSession();
  pool.Semaphore->SetLimit(1);
  int32_t holder = 0;
  ASSERT_TRUE(ThreadSessionLock(pool, true, holder, "", 0));
  for (int32_t performance : {0, 1}) {
    TTestSettings settings;
    settings->PerformanceLogLevel = performance;
    // A separate thread with its own zero counter competes for the slot; passing the holder's
    // counter would count as a nested entry. Joining at once keeps this round's settings in force
    // for the whole wait.
    std::thread([&] {
      int32_t counter = 0;
      EXPECT_FALSE(ThreadSessionLock(pool, true, counter, "late", 30));
      EXPECT_EQ(counter, 0);
    }).join();
  }
  // Two rounds time out, but only the one with performance logging on writes a line.
  EXPECT_EQ(perf.Count("timeout waiting for ThreadSession(ASThreadSession)"), 1);
  // The info text belongs to a successful entry, so a caller that timed out leaves it alone.
  EXPECT_NE(pool.Info, "late");

  // Time-out 0 waits without limit.
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    int32_t counter = 0;
    entered = ThreadSessionLock(pool, true, counter, "", 0);
    ThreadSessionLock(pool, false, counter, "", 0);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(entered);
  ThreadSessionLock(pool, false, holder, "", 0);
  waiter.join();
  EXPECT_TRUE(entered);
}

TEST(ThreadSessionTest, WaitersGetTheSlotInArrivalOrder) {
  TOneSlotPool one;
  int32_t holder = 0;
  // Takes the only slot so that all four waiters have to queue.
  ASSERT_TRUE(ThreadSessionLock(one.Pool, true, holder, "", 0));
  std::mutex orderLock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    waiters.emplace_back([&, i] {
      int32_t counter = 0;
      ASSERT_TRUE(ThreadSessionLock(one.Pool, true, counter, "", 0));
      {
        // Recorded before the slot is given back, so the list follows the order in which the slot
        // was handed on.
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(i);
      }
      ThreadSessionLock(one.Pool, false, counter, "", 0);
    });
    // The next waiter starts only once this one queues.
    ASSERT_TRUE(WaitUntil([&] { return one.Semaphore.WaitingCounter() == i + 1; }));
  }
  ThreadSessionLock(one.Pool, false, holder, "", 0);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ThreadSessionTest, SlotsBoundTheThreadsInside) {
  TPoolSemaphore semaphore;
  semaphore.SetLimit(3);
  std::recursive_mutex cs;
  TThreadSession pool{&semaphore, &cs, false, {}};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      int32_t counter = 0;
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(ThreadSessionLock(pool, true, counter, "", 0));
        ASSERT_TRUE(ThreadSessionLock(pool, true, counter, "", 0));  // nested: no second slot
        const int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a lock. With now 3 and seen 2 it tries to store 3; if another
        // thread stored 3 first, the failed exchange reloads seen as 3 and the loop ends.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Gives other threads a chance to enter while this one still counts as inside.
        std::this_thread::yield();
        // Must come before the leave calls: once the slot is free another thread may enter, and a
        // late decrement could show 4 inside with only 3 slots.
        --inside;
        ThreadSessionLock(pool, false, counter, "", 0);
        ThreadSessionLock(pool, false, counter, "", 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // Only 1 is certain, since the scheduler need not let threads overlap.
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(semaphore.InsideCounter(), 0);
}

}  // namespace
}  // namespace gs
