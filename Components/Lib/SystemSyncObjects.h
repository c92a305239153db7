// Locks beyond the plain critical section: a directory lock shared between
// processes, a counting semaphore with a queue and wait statistics, a
// two-sided XOR lock and the readers/writer lock on it, named process
// mutexes, and a table of locks made on demand by name.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/LockFile.h"
#include "platform/ProcessMutex.h"
#include "Components/Lib/ObjectCollection.h"
#include "platform/VclBase.h"

namespace gs {

// An event: manual reset unless made with autoReset (then a successful wait
// resets it).
class TSyncEvent {
public:
  explicit TSyncEvent(bool autoReset = false, bool initialState = false)
      : FAutoReset(autoReset), FSignaled(initialState) {}
  void SetEvent();
  void ResetEvent();
  void Wait();
  // True when signalled within the time.
  bool WaitFor(uint32_t milliseconds);
  bool IsSignaled();

private:
  std::mutex FLock;
  std::condition_variable FCond;
  const bool FAutoReset;
  bool FSignaled;
};

inline constexpr const char* kDirectoryLockFile = "dir.lock";

class TDirectoryLock : public TObject {
public:
  // The lock file is Path followed directly by LFile ("dir.lock" when
  // empty); a directory path must end with a delimiter.
  TDirectoryLock(const std::string& Path, const std::string& LFile, const std::string& LName);
  // A lock still held is given up: its file is closed, so no other object of
  // this or another process waits for it for ever.
  ~TDirectoryLock() override;
  TDirectoryLock(const TDirectoryLock&) = delete;
  TDirectoryLock& operator=(const TDirectoryLock&) = delete;

  // With Wait, retries (sleeping 100, 90, ... 20, 20 ms) until it holds the
  // lock; without, one attempt. The holding thread may enter again: the
  // entries nest and the file stays locked until the last Leave.
  bool Enter(bool Wait);
  // Does nothing on a thread that does not hold the lock.
  void Leave();
  void TryLeave();

  const std::string& LockFileName() const { return FLockFileName; }
  const std::string& LockName() const { return FLockName; }

private:
  std::recursive_mutex CS;
  TLockFile LockFile;
  int32_t FDepth = 0;  // Enter calls of the holder not yet left
  std::atomic<std::thread::id> FOwner{};
  std::string FLockFileName;
  std::string FLockName;
};

// A waiting thread's place in the queue, on that thread's stack
// (SystemSyncObjects.cpp).
struct TPoolWaiter;

// The bits of TPoolSemaphore's state word (its fast path is inline below).
namespace pool_state {
// FState: flags, free slots, ProcessedCounter.
constexpr uint64_t kWaiters = 1;    // threads in the slow path: a Leave has to look at the queue
constexpr uint64_t kHandOff = 2;    // slots go to the queue's head only
constexpr uint64_t kWoken = 4;      // a woken waiter has not yet run: Leave wakes nobody more
constexpr uint64_t kUnlimited = 8;  // no limit set yet (Counter -1)
constexpr int kFreeShift = 4;
constexpr uint64_t kFreeOne = uint64_t{1} << kFreeShift;
constexpr uint64_t kFreeMask = ((uint64_t{1} << 28) - 1) << kFreeShift;
constexpr int64_t kFreeBias = int64_t{1} << 27;  // the field holds free + kFreeBias
constexpr uint64_t kProcessedOne = uint64_t{1} << 32;

constexpr uint64_t FreeField(int64_t free) { return static_cast<uint64_t>(free + kFreeBias) << kFreeShift; }
constexpr int32_t FreeOf(uint64_t state) {
  return static_cast<int32_t>(static_cast<int64_t>((state & kFreeMask) >> kFreeShift) - kFreeBias);
}
constexpr bool MayBarge(uint64_t state) { return (state & kHandOff) == 0 && (state & kFreeMask) > FreeField(0); }
// Nobody to wake, or a woken waiter that will pass the slot on itself.
constexpr bool LeaveIsPlain(uint64_t state) {
  return (state & kHandOff) == 0 && (state & (kWaiters | kWoken)) != kWaiters;
}

}  // namespace pool_state

// A counting semaphore that a running thread may take a freed slot of even
// while others sleep for one (as mature mutexes do): a release then costs no
// cross-core wake-up. Sleepers queue in arrival order and are woken oldest
// first, one at a time; a woken one that loses the race keeps its place at
// the head. Once the oldest has waited over a millisecond, slots go straight
// to the queue's head and nobody barges, until the queue empties or a waiter
// is served quickly again.
//
// Without waiters, Enter is one compare-and-swap on FState and Leave one
// fetch-add; the queue and the wait statistics are under CS.
class TPoolSemaphore : public TObject {
public:
  static constexpr int kMinutesPerDay = 1441;  // slots 0..1440

  TPoolSemaphore();
  ~TPoolSemaphore() override;
  TPoolSemaphore(const TPoolSemaphore&) = delete;
  TPoolSemaphore& operator=(const TPoolSemaphore&) = delete;

  // Sets the limit once (when still unlimited and Limit > 0); a limit beyond
  // kMaxLimit is kMaxLimit.
  bool SetLimit(int32_t Limit);
  // TimeOut in ms, 0 = wait forever. False on time-out.
  bool Enter(uint32_t TimeOut);
  void Leave();
  int32_t GetMaxWaitingTime(int32_t Mins);
  std::string GetWaitingTimeLog(int32_t Mins);

  int32_t Counter();
  int32_t InsideCounter();
  int32_t ProcessedCounter();
  int32_t MaxConcurentCount();
  // Threads asleep in the queue.
  int32_t WaitingCounter();
  // The longest wait recorded in that minute of the day, 0 when the slot
  // belongs to another day.
  int32_t MaxWaitingTimeAt(int32_t minute, int32_t day);

  static constexpr int32_t kMaxLimit = 1 << 26;

private:
  // Takes a free slot without queuing, when nobody is owed one.
  bool TryBarge();
  bool EnterSlow(uint32_t TimeOut);
  void LeaveSlow();
  // Under CS: takes a free slot when the mode lets this thread (the queue's
  // head always); counted: the thread is one of FWaiting.
  bool TakeSlot(bool head, bool counted);
  // Under CS: wakes or serves the queue's head while slots are free.
  void Dispatch();
  // Under CS: one thread less in the slow path.
  void Departed();
  int32_t InsideOf(uint64_t state);
  void NoteInside(int32_t inside);
  void RecordWait(int32_t waited);  // under CS
  int32_t SlotValue(double when);  // under CS

  // Bits 0-3 flags, 4-31 the free slots (biased), 32-63 ProcessedCounter.
  // Unlimited, the free slots start from kMaxLimit and are never exhausted.
  alignas(64) std::atomic<uint64_t> FState;
  // Threads in the slow path: asleep in List or woken and retrying. Changed
  // under CS; beside FState, whose line the fast path holds anyway.
  std::atomic<int32_t> FWaiting{0};
  // Slots in use = FCapacity - free slots (kMaxLimit while unlimited).
  alignas(64) std::atomic<int32_t> FCapacity{kMaxLimit};
  std::atomic<int32_t> FMaxConcurentCount{0};
  alignas(64) std::mutex CS;
  std::deque<TPoolWaiter*> List;
  std::array<int32_t, kMinutesPerDay> MaxWaitingTime{};
  std::array<int32_t, kMinutesPerDay> MaxWaitingDay{};
};

// The fast path, inline where a pool is entered and left: without waiters
// Enter is one compare-and-swap on FState and Leave one fetch-add.
inline int32_t TPoolSemaphore::InsideOf(uint64_t state) {
  int32_t inside = FCapacity.load(std::memory_order_relaxed) - pool_state::FreeOf(state);
  if (state & pool_state::kWaiters) inside += FWaiting.load(std::memory_order_relaxed);
  return inside;
}

inline void TPoolSemaphore::NoteInside(int32_t inside) {
  int32_t seen = FMaxConcurentCount.load(std::memory_order_relaxed);
  while (inside > seen && !FMaxConcurentCount.compare_exchange_weak(seen, inside, std::memory_order_relaxed)) {
  }
}

inline bool TPoolSemaphore::TryBarge() {
  uint64_t state = FState.load(std::memory_order_relaxed);
  while (pool_state::MayBarge(state)) {
    if (FState.compare_exchange_weak(state, state - pool_state::kFreeOne, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      NoteInside(InsideOf(state - pool_state::kFreeOne));
      return true;
    }
  }
  return false;
}

inline bool TPoolSemaphore::Enter(uint32_t TimeOut) { return TryBarge() || EnterSlow(TimeOut); }

inline void TPoolSemaphore::Leave() {
  // The slot goes back to the free count even in hand-off mode: nobody may
  // barge then, and Dispatch passes it on to the queue's head.
  const uint64_t before = FState.fetch_add(pool_state::kFreeOne + pool_state::kProcessedOne, std::memory_order_release);
  if (!pool_state::LeaveIsPlain(before)) LeaveSlow();
}

enum TXORLockElement : uint8_t { txFirst = 0, txSecond = 1 };

class TXORLock : public TObject {
public:
  TXORLock() = default;
  TXORLock(const TXORLock&) = delete;
  TXORLock& operator=(const TXORLock&) = delete;

  bool Enter(TXORLockElement My, bool Wait);
  void Leave(TXORLockElement My);

private:
  std::mutex CS;
  std::array<int32_t, 2> Counters{};
  std::array<TSyncEvent, 2> Events;
};

class TReadersWriterLock : public TObject {
public:
  void ReaderEnter();
  bool TryReaderEnter();
  void ReaderLeave();
  void WriterEnter();
  bool TryWriterEnter();
  void WriterLeave();

private:
  TXORLock FLock;  // readers txFirst, writers txSecond
  // Re-entrant: a writer may enter again (and try again) while it writes.
  std::recursive_mutex FWriterCS;
};

// A named mutex shared by the service processes (see platform/ProcessMutex.h):
// held by one thread at a time across all processes; its owner may lock it
// again, through this object or another one of the same name.
class TSystemProcessMutex : public TObject {
public:
  explicit TSystemProcessMutex(const std::string& Name);
  TSystemProcessMutex(const TSystemProcessMutex&) = delete;
  TSystemProcessMutex& operator=(const TSystemProcessMutex&) = delete;

  void Lock();
  void Unlock();
  // 0 when the mutex could not be made (Lock and Unlock then do nothing).
  uintptr_t Handle() const;
  // The lock file a mutex name stands for.
  static std::string LockFilePath(const std::string& Name);

private:
  TProcessMutex FMutex;
};

// ---- named locks made on demand -------------------------------------------------

inline constexpr const char* kCSTimeoutText = "CS can not be entered with timeout";

class THashItem : public TObject {
public:
  virtual void Enter() = 0;
  virtual bool TryEnter(uint32_t TimeOut) = 0;
  virtual void Leave() = 0;
  // Both run only under the table's lock.
  int32_t Acquire() { return ++Reference; }
  int32_t Release() { return --Reference; }

  int32_t Reference = 0;
};

class TCSHashItem : public THashItem {
public:
  void Enter() override { FCS.lock(); }
  bool TryEnter(uint32_t TimeOut) override;  // raises: a critical section has no time-out
  void Leave() override { FCS.unlock(); }

private:
  std::recursive_mutex FCS;
};

// A binary semaphore: an auto-reset event that starts signalled.
class TEventHashItem : public THashItem {
public:
  void Enter() override { FEvent.Wait(); }
  bool TryEnter(uint32_t TimeOut) override { return FEvent.WaitFor(TimeOut); }
  void Leave() override { FEvent.SetEvent(); }

private:
  TSyncEvent FEvent{true, true};
};

enum TSyncObjHashType : uint8_t { sohCs = 0, sohEvent = 1 };

class TSyncObjHash : public TObject {
public:
  explicit TSyncObjHash(TSyncObjHashType AType) : FType(AType) {}
  TSyncObjHash(const TSyncObjHash&) = delete;
  TSyncObjHash& operator=(const TSyncObjHash&) = delete;

  // Takes a reference to the named item (making it when absent), then enters
  // it outside the table lock.
  void Lock(const std::string& Key);
  bool TryLock(const std::string& Key, uint32_t TimeOut);
  // Leaves the item; the last user's Unlock frees it. Unknown keys do nothing.
  void Unlock(const std::string& Key);
  int32_t Count();

private:
  THashItem* Reference(const std::string& Key);
  void Dereference(const std::string& Key, THashItem* item);  // under CS

  std::mutex CS;
  THashObjectCollection Hash;
  TSyncObjHashType FType;
};

}  // namespace gs
