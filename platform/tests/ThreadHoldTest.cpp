#include "platform/ThreadHold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace gs {
namespace {

using namespace std::chrono_literals;

// A running thread is stopped where it is while the count is above zero and
// goes on when the count drops and the holders are released.
TEST(ThreadHold, RunningThreadStopsAndGoesOn) {
  std::atomic<int32_t> count{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> progress{0};
  std::thread worker([&] {
    while (!stop) ++progress;
  });
  while (progress < 1000) std::this_thread::yield();
  count = 1;
  ASSERT_EQ(HoldRunningThread(worker.native_handle(), &count), 0);
  std::this_thread::sleep_for(20ms);  // the signal has arrived by now
  const uint64_t held = progress;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(progress.load(), held);
  count = 0;
  ReleaseHeld(&count);
  for (int i = 0; i < 1000 && progress == held; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GT(progress.load(), held);
  stop = true;
  worker.join();
}

TEST(ThreadHold, WaitWhileHeldAndBlockedSignal) {
  std::atomic<int32_t> count{0};
  WaitWhileHeld(&count);  // not held: returns at once
  count = 2;
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    WaitWhileHeld(&count);
    passed = true;
  });
  std::this_thread::sleep_for(20ms);
  --count;
  ReleaseHeld(&count);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(passed);  // still held once
  --count;
  ReleaseHeld(&count);
  waiter.join();
  EXPECT_TRUE(passed);

  // A thread that blocked the signal can no longer be stopped.
  std::atomic<bool> ready{false}, stop{false};
  std::atomic<uint64_t> progress{0};
  std::thread worker([&] {
    BlockHoldSignal();
    ready = true;
    while (!stop) ++progress;
  });
  while (!ready) std::this_thread::yield();
  count = 1;
  ASSERT_EQ(HoldRunningThread(worker.native_handle(), &count), 0);
  std::this_thread::sleep_for(20ms);
  const uint64_t before = progress;
  // A held thread would never move on; a busy machine may just not run it
  // for a while.
  for (int i = 0; i < 200 && progress.load() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(progress.load(), before);
  stop = true;
  worker.join();
  count = 0;
}

// A Set before the Take is kept, and a second one counts once: the next
// Take sleeps until the event is set again.
TEST(WakeEvent, SetIsKeptOnceUntilTaken) {
  TWakeEvent event;
  event.Set();
  event.Set();
  event.Take();  // returns at once
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    event.Take();
    passed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(passed);
  event.Set();
  waiter.join();
  EXPECT_TRUE(passed);
}

// Two threads hand a plain value back and forth: a lost wake-up hangs the
// test, and what was written before Set must be seen after Take (the
// thread sanitizer checks the ordering).
TEST(WakeEvent, HandsWorkBackAndForthWithoutLosingAWake) {
  constexpr int kRounds = 20000;
  TWakeEvent toWorker, toOwner;
  int value = 0;
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      toWorker.Take();
      value = value * 2 + 1;
      toOwner.Set();
    }
  });
  bool same = true;
  for (int i = 0; i < kRounds; ++i) {
    value = i;
    toWorker.Set();
    toOwner.Take();
    same = same && value == i * 2 + 1;
  }
  worker.join();
  EXPECT_TRUE(same);
  EXPECT_EQ(value, (kRounds - 1) * 2 + 1);
}

}  // namespace
}  // namespace gs
