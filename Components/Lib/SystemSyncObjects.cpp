#include "Components/Lib/SystemSyncObjects.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/DateTimeCore.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

// ---- TSyncEvent -------------------------------------------------------------

void TSyncEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FSignaled = true;
  }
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
  std::mutex Lock;
  std::condition_variable Wake;
};

namespace {

constexpr double kMinutesInDay = 1440.0;
// Brief spins before queuing and before sleeping: a slot held for a moment
// is cheaper to wait for than a sleep and a wake-up.
constexpr int kEnterSpins = 100;
constexpr int kHandOffSpins = 500;

int32_t MinuteOfDay(double when) { return static_cast<int32_t>((when - std::floor(when)) * kMinutesInDay); }
int32_t DayOf(double when) { return static_cast<int32_t>(std::floor(when)); }

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Hands a slot to a waiter taken off the queue. The waiter may return (and
// its entry vanish) as soon as it sees Granted, so that store is the last
// touch, made under the waiter's lock when it sleeps.
void Grant(TPoolWaiter* waiter) {
  int expected = TPoolWaiter::Waiting;
  if (waiter->State.compare_exchange_strong(expected, TPoolWaiter::Granted)) return;
  std::lock_guard<std::mutex> guard(waiter->Lock);
  waiter->State.store(TPoolWaiter::Granted);
  waiter->Wake.notify_one();
}

// Sleeps until granted or, with a time-out, until it runs out (false).
bool AwaitGrant(TPoolWaiter& waiter, uint32_t timeOut) {
  std::unique_lock<std::mutex> lock(waiter.Lock);
  int expected = TPoolWaiter::Waiting;
  if (!waiter.State.compare_exchange_strong(expected, TPoolWaiter::Sleeping) && expected == TPoolWaiter::Granted)
    return true;
  const auto granted = [&waiter] { return waiter.State.load() == TPoolWaiter::Granted; };
  if (timeOut == 0) {
    waiter.Wake.wait(lock, granted);
    return true;
  }
  return waiter.Wake.wait_for(lock, std::chrono::milliseconds(timeOut), granted);
}

}  // namespace

TPoolSemaphore::TPoolSemaphore() = default;

TPoolSemaphore::~TPoolSemaphore() = default;

bool TPoolSemaphore::SetLimit(int32_t Limit) {
  std::lock_guard<std::mutex> guard(CS);
  if (FCounter.load(std::memory_order_relaxed) == -1 && Limit > 0) FCounter.store(Limit, std::memory_order_relaxed);
  return true;
}

bool TPoolSemaphore::TakeFreeSlot() {
  const int32_t counter = FCounter.load(std::memory_order_relaxed);
  if (counter == 0) return false;
  if (counter > 0) FCounter.store(counter - 1, std::memory_order_relaxed);
  CountIn();
  return true;
}

void TPoolSemaphore::CountIn() {
  ++FInsideCounter;
  FMaxConcurentCount = std::max(FMaxConcurentCount, FInsideCounter);
}

bool TPoolSemaphore::Enter(uint32_t TimeOut) {
  // With every slot taken (0), CS is left alone until a slot may be free.
  if (FCounter.load(std::memory_order_relaxed) != 0) {
    std::lock_guard<std::mutex> guard(CS);
    if (TakeFreeSlot()) return true;
  }
  // No slot: wait a moment for one before queuing. The counter stays at 0
  // while waiters queue, so this never overtakes one.
  for (int spin = 0; spin < kEnterSpins && FCounter.load(std::memory_order_relaxed) <= 0; ++spin) CpuRelax();
  return EnterQueued(TimeOut);
}

bool TPoolSemaphore::EnterQueued(uint32_t TimeOut) {
  const auto start = std::chrono::steady_clock::now();
  TPoolWaiter waiter;
  {
    std::lock_guard<std::mutex> guard(CS);
    if (TakeFreeSlot()) return true;
    CountIn();
    List.push_back(&waiter);
  }
  for (int spin = 0; spin < kHandOffSpins && waiter.State.load(std::memory_order_acquire) != TPoolWaiter::Granted;
       ++spin)
    CpuRelax();
  if (!AwaitGrant(waiter, TimeOut)) {
    std::lock_guard<std::mutex> guard(CS);
    // Leave may have handed the slot over just after the wait ran out.
    if (waiter.State.load() != TPoolWaiter::Granted) {
      List.erase(std::find(List.begin(), List.end(), &waiter));
      --FInsideCounter;
      return false;
    }
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (waited.count() > 20) RecordWait(static_cast<int32_t>(std::min<int64_t>(waited.count(), INT32_MAX)));
  return true;
}

void TPoolSemaphore::RecordWait(int32_t waited) {
  const double now = NowLocal();
  const int32_t minute = MinuteOfDay(now);
  const int32_t day = DayOf(now);
  std::lock_guard<std::mutex> guard(CS);
  if (MaxWaitingDay[minute] != day) {
    MaxWaitingTime[minute] = 0;
    MaxWaitingDay[minute] = day;
  }
  MaxWaitingTime[minute] = std::max(MaxWaitingTime[minute], waited);
}

void TPoolSemaphore::Leave() {
  std::lock_guard<std::mutex> guard(CS);
  --FInsideCounter;
  ++FProcessedCounter;
  const int32_t counter = FCounter.load(std::memory_order_relaxed);
  if (counter == -1) return;
  if (List.empty()) {
    FCounter.store(counter + 1, std::memory_order_relaxed);
    return;
  }
  TPoolWaiter* oldest = List.front();
  List.pop_front();
  Grant(oldest);  // the slot goes straight to the oldest waiter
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
  std::lock_guard<std::mutex> guard(CS);
  return FCounter.load(std::memory_order_relaxed);
}

int32_t TPoolSemaphore::InsideCounter() {
  std::lock_guard<std::mutex> guard(CS);
  return FInsideCounter;
}

int32_t TPoolSemaphore::ProcessedCounter() {
  std::lock_guard<std::mutex> guard(CS);
  return FProcessedCounter;
}

int32_t TPoolSemaphore::MaxConcurentCount() {
  std::lock_guard<std::mutex> guard(CS);
  return FMaxConcurentCount;
}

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
