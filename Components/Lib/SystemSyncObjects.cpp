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

namespace {

constexpr double kMinutesInDay = 1440.0;

int32_t MinuteOfDay(double when) { return static_cast<int32_t>((when - std::floor(when)) * kMinutesInDay); }
int32_t DayOf(double when) { return static_cast<int32_t>(std::floor(when)); }

}  // namespace

TPoolSemaphore::TPoolSemaphore() = default;

TPoolSemaphore::~TPoolSemaphore() {
  for (TSyncEvent* e : List) delete e;
  for (TSyncEvent* e : EventPool) delete e;
}

bool TPoolSemaphore::SetLimit(int32_t Limit) {
  std::lock_guard<std::mutex> guard(CS);
  if (FCounter == -1 && Limit > 0) FCounter = Limit;
  return true;
}

void TPoolSemaphore::RecycleEvent(TSyncEvent* event) {
  if (EventPool.size() >= kMaxPooledEvents) {
    delete event;
    return;
  }
  event->ResetEvent();
  EventPool.push_back(event);
}

bool TPoolSemaphore::Enter(uint32_t TimeOut) {
  TSyncEvent* event = nullptr;
  {
    std::lock_guard<std::mutex> guard(CS);
    ++FInsideCounter;
    FMaxConcurentCount = std::max(FMaxConcurentCount, FInsideCounter);
    if (FCounter == -1) return true;
    if (FCounter > 0) {
      --FCounter;
      return true;
    }
    if (EventPool.empty()) {
      event = new TSyncEvent();
    } else {
      event = EventPool.back();
      EventPool.pop_back();
    }
    List.push_back(event);
  }
  const auto start = std::chrono::steady_clock::now();
  bool handedOver = true;
  if (TimeOut == 0) {
    event->Wait();
  } else {
    handedOver = event->WaitFor(TimeOut);
  }
  if (!handedOver) {
    std::lock_guard<std::mutex> guard(CS);
    // Leave may have handed the slot over just after the wait ran out.
    if (!event->IsSignaled()) {
      List.erase(std::find(List.begin(), List.end(), event));
      RecycleEvent(event);
      --FInsideCounter;
      return false;
    }
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (waited.count() > 20) RecordWait(static_cast<int32_t>(std::min<int64_t>(waited.count(), INT32_MAX)));
  std::lock_guard<std::mutex> guard(CS);
  RecycleEvent(event);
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
  if (FCounter == -1) return;
  if (List.empty()) {
    ++FCounter;
    return;
  }
  TSyncEvent* oldest = List.front();
  List.pop_front();
  oldest->SetEvent();  // the slot goes straight to the oldest waiter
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
  return FCounter;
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
