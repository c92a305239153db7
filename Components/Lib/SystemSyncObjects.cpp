#include "Components/Lib/SystemSyncObjects.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/CpuRelax.h"
#include "platform/DateTimeCore.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

// ---- TSyncEvent -------------------------------------------------------------

// Notified under the lock: a waiter that wakes may free the event at once
// (a thread's own event), which must not happen while notify_all runs.
void TSyncEvent::SetEvent() {
  std::lock_guard<std::mutex> guard(FLock);
  FSignaled = true;
  FCond.notify_all();
}

void TSyncEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(FLock);
  FSignaled = false;
}

void TSyncEvent::Wait() {
  std::unique_lock<std::mutex> lock(FLock);
  FCond.wait(lock, [this] { return FSignaled; });
  if (FAutoReset) FSignaled = false;
}

bool TSyncEvent::WaitFor(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(FLock);
  if (!FCond.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FSignaled; })) return false;
  if (FAutoReset) FSignaled = false;
  return true;
}

bool TSyncEvent::IsSignaled() {
  std::lock_guard<std::mutex> guard(FLock);
  return FSignaled;
}

// ---- TDirectoryLock -----------------------------------------------------------

TDirectoryLock::TDirectoryLock(const std::string& Path, const std::string& LFile, const std::string& LName)
    : FLockFileName(Path + (LFile.empty() ? std::string(kDirectoryLockFile) : LFile)), FLockName(LName) {
  std::replace(FLockFileName.begin(), FLockFileName.end(), '\\', '/');
}

TDirectoryLock::~TDirectoryLock() {
  if (FDepth == 0) return;
  LockFile.Close();
  // Given up by its holder (any other thread would still be using the object).
  if (FOwner.load() == std::this_thread::get_id())
    for (; FDepth > 0; --FDepth) CS.unlock();
}

bool TDirectoryLock::Enter(bool Wait) {
  if (Wait) {
    CS.lock();
  } else if (!CS.try_lock()) {
    return false;
  }
  if (FDepth > 0) {
    // The holder again: the file is already locked by this object.
    ++FDepth;
    return true;
  }
  int delay = 100;
  while (!LockFile.Acquire(FLockFileName, false)) {
    if (!Wait) {
      CS.unlock();
      return false;
    }
    // Other threads of this process queue on CS meanwhile, not on the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (delay > 20) delay -= 10;
  }
  FDepth = 1;
  FOwner.store(std::this_thread::get_id());
  return true;
}

void TDirectoryLock::Leave() {
  if (FOwner.load() != std::this_thread::get_id()) return;
  if (--FDepth == 0) {
    FOwner.store(std::thread::id());
    LockFile.Close();
  }
  CS.unlock();
}

void TDirectoryLock::TryLeave() {
  try {
    Leave();
  } catch (...) {
  }
}

// ---- TPoolSemaphore -------------------------------------------------------------

struct TPoolWaiter {
  enum : int { Waiting, Sleeping, Granted };
  std::atomic<int> State{Waiting};
  // Set (under CS) when the slot came with the grant; otherwise the grant is
  // a wake-up to try again.
  bool Handed = false;
  std::mutex Lock;
  std::condition_variable Wake;
};

namespace {

using TSteadyClock = std::chrono::steady_clock;
using namespace pool_state;

constexpr double kMinutesInDay = 1440.0;
// A queued thread spins briefly before it sleeps: a grant that comes at once
// then needs no wake-up. Longer spins, or spinning before queuing, only keep
// more threads on the semaphore's cache line and slow every release.
constexpr int kGrantSpins = 50;
// A queued thread passed over for longer than this turns the semaphore to
// strict hand-off.
constexpr auto kStarvation = std::chrono::milliseconds(1);

int32_t MinuteOfDay(double when) { return static_cast<int32_t>((when - std::floor(when)) * kMinutesInDay); }
int32_t DayOf(double when) { return static_cast<int32_t>(std::floor(when)); }

// Grants a waiter taken off the queue. The waiter may return (and its entry
// vanish) as soon as it sees Granted, so that store is the last touch, made
// under the waiter's lock when it sleeps.
void Grant(TPoolWaiter* waiter) {
  int expected = TPoolWaiter::Waiting;
  if (waiter->State.compare_exchange_strong(expected, TPoolWaiter::Granted)) return;
  std::lock_guard<std::mutex> guard(waiter->Lock);
  waiter->State.store(TPoolWaiter::Granted);
  waiter->Wake.notify_one();
}

// Spins, then sleeps until granted or until the deadline (false). Without a
// deadline (TimeOut 0) it waits for ever.
bool AwaitGrant(TPoolWaiter& waiter, uint32_t timeOut, TSteadyClock::time_point deadline) {
  for (int spin = 0; spin < kGrantSpins; ++spin) {
    if (waiter.State.load(std::memory_order_acquire) == TPoolWaiter::Granted) return true;
    CpuRelax();
  }
  std::unique_lock<std::mutex> lock(waiter.Lock);
  int expected = TPoolWaiter::Waiting;
  if (!waiter.State.compare_exchange_strong(expected, TPoolWaiter::Sleeping) && expected == TPoolWaiter::Granted)
    return true;
  const auto granted = [&waiter] { return waiter.State.load() == TPoolWaiter::Granted; };
  if (timeOut == 0) {
    waiter.Wake.wait(lock, granted);
    return true;
  }
  return waiter.Wake.wait_until(lock, deadline, granted);
}

}  // namespace

TPoolSemaphore::TPoolSemaphore() : FState(kUnlimited | FreeField(kMaxLimit)) {}

TPoolSemaphore::~TPoolSemaphore() = default;

bool TPoolSemaphore::SetLimit(int32_t Limit) {
  std::lock_guard<std::mutex> guard(CS);
  uint64_t state = FState.load(std::memory_order_relaxed);
  if ((state & kUnlimited) == 0 || Limit <= 0) return true;
  Limit = std::min(Limit, kMaxLimit);
  // Threads inside already give their slots back too, so they add to the
  // limit (Counter ends above it by their number).
  int32_t inside;
  do {
    inside = kMaxLimit - FreeOf(state);
  } while (!FState.compare_exchange_weak(state, (state & ~(kUnlimited | kFreeMask)) | FreeField(Limit),
                                         std::memory_order_acq_rel, std::memory_order_relaxed));
  FCapacity.store(Limit + inside, std::memory_order_relaxed);
  return true;
}

bool TPoolSemaphore::TakeSlot(bool head, bool counted) {
  uint64_t state = FState.load(std::memory_order_relaxed);
  // In hand-off mode a newcomer takes a slot only when nobody is owed one.
  if (!head && (state & kHandOff) && (!List.empty() || (state & kWoken))) return false;
  // Not counted twice (as waiting and as holding) by a concurrent NoteInside.
  if (counted) FWaiting.fetch_sub(1, std::memory_order_relaxed);
  while (FreeOf(state) > 0) {
    if (FState.compare_exchange_weak(state, state - kFreeOne, std::memory_order_acquire, std::memory_order_relaxed)) {
      if (counted && FWaiting.load(std::memory_order_relaxed) == 0) FState.fetch_and(~(kWaiters | kHandOff));
      return true;
    }
  }
  if (counted) FWaiting.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void TPoolSemaphore::Departed() {
  if (FWaiting.fetch_sub(1, std::memory_order_relaxed) == 1) FState.fetch_and(~(kWaiters | kHandOff));
}

void TPoolSemaphore::Dispatch() {
  while (!List.empty()) {
    uint64_t state = FState.load(std::memory_order_relaxed);
    if (FreeOf(state) <= 0) return;
    TPoolWaiter* head = List.front();
    if (state & kHandOff) {
      if (!FState.compare_exchange_weak(state, state - kFreeOne, std::memory_order_acquire, std::memory_order_relaxed))
        continue;
      List.pop_front();
      head->Handed = true;
      Departed();
      Grant(head);
      continue;
    }
    if (state & kWoken) return;  // that one passes the slot on when it loses
    FState.fetch_or(kWoken);
    List.pop_front();
    head->Handed = false;
    Grant(head);
    return;
  }
}

bool TPoolSemaphore::EnterSlow(uint32_t TimeOut) {
  const auto start = TSteadyClock::now();
  const auto deadline = start + std::chrono::milliseconds(TimeOut);
  TPoolWaiter waiter;
  std::unique_lock<std::mutex> guard(CS);
  if (TakeSlot(false, false)) {
    NoteInside(InsideOf(FState.load(std::memory_order_relaxed)));
    return true;
  }
  FWaiting.fetch_add(1, std::memory_order_relaxed);
  // From here on a Leave sees the flag and comes to the queue, so the check
  // below and the queuing miss no slot given back meanwhile.
  FState.fetch_or(kWaiters);
  NoteInside(InsideOf(FState.load(std::memory_order_relaxed)));
  bool head = false;  // a woken waiter that lost the race keeps its place
  for (;;) {
    if (TakeSlot(head, true)) break;
    waiter.State.store(TPoolWaiter::Waiting, std::memory_order_relaxed);
    if (head) {
      List.push_front(&waiter);
    } else {
      List.push_back(&waiter);
    }
    guard.unlock();
    const bool granted =
        (TimeOut == 0 || TSteadyClock::now() < deadline) && AwaitGrant(waiter, TimeOut, deadline);
    guard.lock();
    // Grants are made under CS: not granted now means still queued.
    if (!granted && waiter.State.load() != TPoolWaiter::Granted) {
      List.erase(std::find(List.begin(), List.end(), &waiter));
      Departed();
      if (List.empty()) FState.fetch_and(~kHandOff);
      return false;
    }
    if (waiter.Handed) break;  // the Leave counted this thread out of FWaiting
    // Woken to try again: this thread was the one wake-up in flight.
    FState.fetch_and(~kWoken);
    head = true;
    if (TSteadyClock::now() - start > kStarvation) FState.fetch_or(kHandOff);
    if (TimeOut != 0 && TSteadyClock::now() >= deadline) {
      if (TakeSlot(true, true)) break;
      Departed();
      return false;
    }
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(TSteadyClock::now() - start);
  // Served quickly again, or nobody left behind: barging is safe once more.
  if (waited < kStarvation || List.empty()) FState.fetch_and(~kHandOff);
  Dispatch();
  if (waited.count() > 20) RecordWait(static_cast<int32_t>(std::min<int64_t>(waited.count(), INT32_MAX)));
  return true;
}

void TPoolSemaphore::RecordWait(int32_t waited) {
  const double now = NowLocal();
  const int32_t minute = MinuteOfDay(now);
  const int32_t day = DayOf(now);
  if (MaxWaitingDay[minute] != day) {
    MaxWaitingTime[minute] = 0;
    MaxWaitingDay[minute] = day;
  }
  MaxWaitingTime[minute] = std::max(MaxWaitingTime[minute], waited);
}

void TPoolSemaphore::LeaveSlow() {
  std::lock_guard<std::mutex> guard(CS);
  Dispatch();
}

int32_t TPoolSemaphore::SlotValue(double when) {
  const int32_t minute = MinuteOfDay(when);
  return MaxWaitingDay[minute] == DayOf(when) ? MaxWaitingTime[minute] : 0;
}

int32_t TPoolSemaphore::GetMaxWaitingTime(int32_t Mins) {
  const double now = NowLocal();
  int32_t result = 0;
  std::lock_guard<std::mutex> guard(CS);
  for (int32_t n = Mins; n >= 1; --n) result = std::max(result, SlotValue(now - n / kMinutesInDay));
  return result;
}

std::string TPoolSemaphore::GetWaitingTimeLog(int32_t Mins) {
  const double now = NowLocal();
  std::string result;
  std::lock_guard<std::mutex> guard(CS);
  for (int32_t n = Mins; n >= 1; --n) {
    const double when = now - n / kMinutesInDay;
    result += FormatDateTimeAnsi("hh:mm", when) + "=" + IntToStrA(SlotValue(when)) + "ms. ";
  }
  return result;
}

int32_t TPoolSemaphore::Counter() {
  const uint64_t state = FState.load(std::memory_order_acquire);
  return (state & kUnlimited) ? -1 : FreeOf(state);
}

int32_t TPoolSemaphore::InsideCounter() {
  std::lock_guard<std::mutex> guard(CS);
  return FCapacity.load(std::memory_order_relaxed) - FreeOf(FState.load(std::memory_order_relaxed)) +
         FWaiting.load(std::memory_order_relaxed);
}

int32_t TPoolSemaphore::ProcessedCounter() {
  return static_cast<int32_t>(static_cast<uint32_t>(FState.load(std::memory_order_acquire) >> 32));
}

int32_t TPoolSemaphore::MaxConcurentCount() { return FMaxConcurentCount.load(std::memory_order_relaxed); }

int32_t TPoolSemaphore::WaitingCounter() {
  std::lock_guard<std::mutex> guard(CS);
  return static_cast<int32_t>(List.size());
}

int32_t TPoolSemaphore::MaxWaitingTimeAt(int32_t minute, int32_t day) {
  std::lock_guard<std::mutex> guard(CS);
  if (minute < 0 || minute >= kMinutesPerDay) return 0;
  return MaxWaitingDay[minute] == day ? MaxWaitingTime[minute] : 0;
}

// ---- TXORLock and TReadersWriterLock ----------------------------------------------

bool TXORLock::Enter(TXORLockElement My, bool Wait) {
  const int other = My == txFirst ? txSecond : txFirst;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(CS);
      if (Counters[other] == 0) {
        if (Counters[My] == 0) Events[My].ResetEvent();
        ++Counters[My];
        return true;
      }
      if (!Wait) return false;
    }
    // The other side's last holder signals its event; then everyone retries.
    Events[other].Wait();
  }
}

void TXORLock::Leave(TXORLockElement My) {
  std::lock_guard<std::mutex> guard(CS);
  if (--Counters[My] == 0) Events[My].SetEvent();
}

void TReadersWriterLock::ReaderEnter() { FLock.Enter(txFirst, true); }
bool TReadersWriterLock::TryReaderEnter() { return FLock.Enter(txFirst, false); }
void TReadersWriterLock::ReaderLeave() { FLock.Leave(txFirst); }

void TReadersWriterLock::WriterEnter() {
  FLock.Enter(txSecond, true);
  FWriterCS.lock();
}

bool TReadersWriterLock::TryWriterEnter() {
  if (!FLock.Enter(txSecond, false)) return false;
  if (FWriterCS.try_lock()) return true;
  FLock.Leave(txSecond);
  return false;
}

void TReadersWriterLock::WriterLeave() {
  FWriterCS.unlock();
  FLock.Leave(txSecond);
}

// ---- TSystemProcessMutex --------------------------------------------------------

std::string TSystemProcessMutex::LockFilePath(const std::string& Name) { return TProcessMutex::LockFilePath(Name); }

TSystemProcessMutex::TSystemProcessMutex(const std::string& Name) : FMutex(Name) {}

uintptr_t TSystemProcessMutex::Handle() const {
  return FMutex.IsValid() ? reinterpret_cast<uintptr_t>(&FMutex) : 0;
}

void TSystemProcessMutex::Lock() { FMutex.Lock(); }

void TSystemProcessMutex::Unlock() { FMutex.Unlock(); }

// ---- TSyncObjHash -----------------------------------------------------------------

bool TCSHashItem::TryEnter(uint32_t) { throw Exception(kCSTimeoutText); }

THashItem* TSyncObjHash::Reference(const std::string& Key) {
  std::lock_guard<std::mutex> guard(CS);
  auto* item = static_cast<THashItem*>(Hash.Get(Key));
  if (!item) {
    item = FType == sohCs ? static_cast<THashItem*>(new TCSHashItem()) : new TEventHashItem();
    Hash.Add(Key, item);
  }
  item->Acquire();
  return item;
}

void TSyncObjHash::Dereference(const std::string& Key, THashItem* item) {
  if (item->Release() >= 1) return;
  Hash.Delete(Key);
  delete item;
}

void TSyncObjHash::Lock(const std::string& Key) { Reference(Key)->Enter(); }

bool TSyncObjHash::TryLock(const std::string& Key, uint32_t TimeOut) {
  THashItem* item = Reference(Key);
  bool entered = false;
  try {
    entered = item->TryEnter(TimeOut);
  } catch (...) {
    std::lock_guard<std::mutex> guard(CS);
    Dereference(Key, item);
    throw;
  }
  if (!entered) {
    std::lock_guard<std::mutex> guard(CS);
    Dereference(Key, item);
  }
  return entered;
}

void TSyncObjHash::Unlock(const std::string& Key) {
  std::lock_guard<std::mutex> guard(CS);
  auto* item = static_cast<THashItem*>(Hash.Get(Key));
  if (!item) return;
  item->Leave();
  Dereference(Key, item);
}

int32_t TSyncObjHash::Count() {
  std::lock_guard<std::mutex> guard(CS);
  return Hash.GetCount();
}

}  // namespace gs
