#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "Components/Lib/ThreadTools.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

// Sets a field after the base constructor; Execute must see it set.
class TFieldThread : public TSafeThread {
public:
  TFieldThread(bool createSuspended, std::atomic<int>& seen) : TSafeThread(createSuspended), FSeen(seen) {
    std::this_thread::sleep_for(20ms);  // give an early body the chance to run
    FValue = 42;
  }

protected:
  void Execute() override { FSeen.store(FValue); }

private:
  std::atomic<int>& FSeen;
  int FValue = 0;
};

// Counts its runs, its handler calls and the thread the handler ran on.
class TProbeThread : public TSafeThread {
public:
  explicit TProbeThread(bool createSuspended) : TSafeThread(createSuspended) {}
  std::atomic<int> Executed{0}, Terminated{0};
  std::atomic<uint32_t> HandlerThread{0};
  int32_t SetReturn = 0;
  bool Throw = false;
  bool Loop = false;
  std::atomic<int64_t> Ticks{0};

protected:
  void Execute() override {
    Executed.fetch_add(1);
    FReturnValue = SetReturn;
    if (Throw) throw std::runtime_error("boom");
    while (Loop && !FTerminated) {
      Ticks.fetch_add(1);
      usleep(200);
    }
  }
  void DoTerminate() override {
    Terminated.fetch_add(1);
    HandlerThread.store(static_cast<uint32_t>(gettid()));
    TSafeThread::DoTerminate();
  }
};

TEST(ThreadTools, BodyStartsAfterTheWholeConstructor) {
  for (bool suspended : {false, true}) {
    std::atomic<int> seen{-1};
    auto thread = MakeThread<TFieldThread>(suspended, seen);
    if (suspended) thread->Resume();
    thread->WaitFor();
    EXPECT_EQ(seen.load(), 42) << suspended;
  }
}

TEST(ThreadTools, SuspendedThreadFreedWithoutStartEndsCleanly) {
  auto thread = MakeThread<TProbeThread>(true);
  TProbeThread* raw = thread.get();
  std::atomic<int> handlerCalls{0};
  raw->SetOnTerminate([&](TObject* sender) {
    EXPECT_EQ(sender, raw);
    handlerCalls.fetch_add(1);
  });
  EXPECT_TRUE(thread->Suspended());
  thread.reset();
  EXPECT_EQ(handlerCalls.load(), 1);
}

TEST(ThreadTools, ExceptionInExecuteIsKept) {
  auto thread = MakeThread<TProbeThread>(true);
  thread->Throw = true;
  thread->SetReturn = 7;
  thread->Resume();
  EXPECT_EQ(thread->WaitFor(), 7);
  EXPECT_TRUE(thread->Finished());
  ASSERT_TRUE(thread->FatalException());
  try {
    std::rethrow_exception(thread->FatalException());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(thread->Terminated.load(), 1);
}

TEST(ThreadTools, TerminateHandlerRunsOnceInTheWorker) {
  auto thread = MakeThread<TProbeThread>(false);
  thread->WaitFor();
  EXPECT_EQ(thread->Executed.load(), 1);
  EXPECT_EQ(thread->Terminated.load(), 1);
  EXPECT_EQ(thread->HandlerThread.load(), thread->ThreadID());
  EXPECT_NE(thread->ThreadID(), static_cast<uint32_t>(gettid()));
  EXPECT_EQ(thread->WaitFor(), 0);  // a second wait returns at once
}

TEST(ThreadTools, TerminateOnlySetsTheFlagAndFreeWaits) {
  // An Execute that ignores the flag keeps running; freeing waits for it.
  class TStubborn : public TSafeThread {
  public:
    TStubborn(std::atomic<bool>& release, std::atomic<bool>& done)
        : TSafeThread(false), FRelease(release), FDone(done) {}
    std::atomic<bool> Started{false};

  protected:
    void Execute() override {
      Started.store(true);
      while (!FRelease.load()) std::this_thread::sleep_for(1ms);
      FDone.store(true);
    }

  private:
    std::atomic<bool>& FRelease;
    std::atomic<bool>& FDone;
  };
  std::atomic<bool> release{false}, done{false};
  auto thread = MakeThread<TStubborn>(release, done);
  while (!thread->Started.load()) std::this_thread::sleep_for(1ms);
  thread->Terminate();
  EXPECT_TRUE(thread->IsTerminated());
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(thread->Finished());
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    release.store(true);
  });
  thread.reset();
  EXPECT_TRUE(done.load());
  releaser.join();
}

TEST(ThreadTools, SuspendHoldsARunningThreadOnce) {
  auto thread = MakeThread<TProbeThread>(true);
  thread->Loop = true;
  thread->Resume();
  while (thread->Ticks.load() < 5) std::this_thread::sleep_for(1ms);
  thread->SetSuspended(true);
  thread->SetSuspended(true);  // no second suspension
  EXPECT_TRUE(thread->Suspended());
  std::this_thread::sleep_for(50ms);
  const int64_t held = thread->Ticks.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(thread->Ticks.load(), held);
  thread->SetSuspended(false);  // one resume lets it go
  EXPECT_FALSE(thread->Suspended());
  while (thread->Ticks.load() == held) std::this_thread::sleep_for(1ms);
  // Freeing a held thread lets it go and ends it.
  thread->Suspend();
  thread.reset();
}

TEST(ThreadTools, PriorityReadsBackThroughTheTable) {
  auto thread = MakeThread<TProbeThread>(true);
  EXPECT_EQ(thread->Priority(), tpNormal);
  thread->SetPriority(tpLower);  // lowering is always allowed
  EXPECT_EQ(thread->Priority(), tpLower);
  thread->SetPriority(tpIdle);
  EXPECT_EQ(thread->Priority(), tpIdle);
  // A raise may be refused without privilege; it must not raise an error.
  EXPECT_NO_THROW(thread->SetPriority(tpHigher));
  if (geteuid() == 0) {
    EXPECT_EQ(thread->Priority(), tpHigher);
  }
}

TEST(ThreadTools, FreeOnTerminateThreadFreesItself) {
  // Many short threads that free themselves, released while an owner is
  // inside Resume; LeakSanitizer and ASan check the object goes exactly once.
  std::atomic<int> finished{0};
  for (int i = 0; i < 50; ++i) {
    auto thread = MakeThread<TProbeThread>(true);
    thread->SetFreeOnTerminate(true);
    thread->SetOnTerminate([&](TObject*) { finished.fetch_add(1); });
    thread.release()->Resume();
  }
  for (int k = 0; k < 5000 && finished.load() < 50; ++k) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), 50);
  std::this_thread::sleep_for(20ms);  // let the last ones free themselves
}

TEST(ThreadTools, OwnerFreeRacingTheEndNeverFreesTwice) {
  // FreeOnTerminate set, then the owner frees the thread as it finishes:
  // exactly one side frees the object.
  std::atomic<int> freed{0};
  class TCounting : public TProbeThread {
  public:
    explicit TCounting(std::atomic<int>& freed) : TProbeThread(true), FFreed(freed) {}
    ~TCounting() override { FFreed.fetch_add(1); }

  private:
    std::atomic<int>& FFreed;
  };
  for (int i = 0; i < 50; ++i) {
    auto thread = MakeThread<TCounting>(freed);
    thread->SetFreeOnTerminate(true);
    thread->Resume();
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
    thread.reset();
  }
  for (int k = 0; k < 5000 && freed.load() < 50; ++k) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(freed.load(), 50);
}

TEST(ThreadTools, SynchronizeRunsOnTheMainThreadWhileItWaits) {
  class TSyncing : public TSafeThread {
  public:
    TSyncing() : TSafeThread(false) {}
    std::atomic<pid_t> RanOn{0};
    std::atomic<bool> Rethrown{false};

  protected:
    void Execute() override {
      Synchronize([this] { RanOn.store(gettid()); });
      try {
        Synchronize([] { throw Exception("from main"); });
      } catch (const Exception& e) {
        Rethrown.store(std::string(e.what()) == "from main");
      }
    }
  };
  auto thread = MakeThread<TSyncing>();
  thread->WaitFor();  // must not deadlock
  EXPECT_EQ(thread->RanOn.load(), gettid());
  EXPECT_TRUE(thread->Rethrown.load());
  EXPECT_FALSE(CheckSynchronize());
}

}  // namespace
}  // namespace gs
