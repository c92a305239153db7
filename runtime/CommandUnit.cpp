#include "runtime/CommandUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "net/ServiceCommand.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "Components/Lib/ServerSettings.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

using detail::gThreadLocks;
using detail::kOwnerTagSize;
using detail::TThreadLockState;

constinit std::mutex gCountsLock;

enum : int { kAVPool, kASPool, kFilterPool, kWebPool, kDBPool, kPoolCount };

// A pool of this unit with what it owns.
struct TOwnedPool {
  TPoolSemaphore Semaphore;
  std::recursive_mutex CS;
  TThreadSession Session;
};
TOwnedPool* gPools[kPoolCount] = {};
constexpr const char* kPoolNames[kPoolCount] = {kAVThreadSessionName, kASThreadSessionName,
                                                kFilterThreadSessionName, kWebThreadSessionName,
                                                kDBThreadSessionName};

std::atomic<TThreadSessionNamer> gWebNamer{nullptr};

thread_local int32_t tDBSessionCounter = 0;

TThreadLockState* LockAt(int index) {
  return index >= 0 && index < kThreadLockCount && detail::gThreadLocksReady.load(std::memory_order_relaxed)
             ? &gThreadLocks[index]
             : nullptr;
}

int64_t ReadCount(const TThreadLockState& state) {
  std::lock_guard<std::mutex> guard(gCountsLock);
  return state.Count;
}

// A report that fails must never disturb the lock it describes.
void ReportPerformance(uint32_t elapsedMs, const std::string& format, std::initializer_list<TVarRec> args) {
  try {
    LogPerformance(static_cast<int32_t>(elapsedMs), FormatAnsi(format, args), false);
  } catch (...) {
  }
}

}  // namespace

namespace detail {

constinit TThreadLockState gThreadLocks[kThreadLockCount]{};
constinit std::atomic<bool> gThreadLocksReady{false};

void TimedThreadLock(int index, std::string_view ownerTag) {
  TThreadLockState& state = gThreadLocks[index];
  const uint32_t start = TickCount();
  const int64_t before = ReadCount(state);
  state.Lock.lock();
  const size_t tagLength = std::min(ownerTag.size(), kOwnerTagSize - 1);
  std::memcpy(state.Owner, ownerTag.data(), tagLength);
  state.Owner[tagLength] = '\0';
  state.EnterTicks = TickCount();
  const uint32_t waited = state.EnterTicks - start;
  // Timed entries of other threads that went through while this one waited.
  const int64_t instances = ReadCount(state) - before;
  if (start != 0 && IsPerfThresholdExceeded(static_cast<int32_t>(waited))) {
    ReportPerformance(waited, kThreadLockWaitText, {index, state.Owner, instances});
  }
  std::lock_guard<std::mutex> guard(gCountsLock);
  ++state.Count;
}

void TimedThreadUnlock(int index) {
  TThreadLockState& state = gThreadLocks[index];
  const TServerSettings& settings = ServerSettings();
  if (settings.PerformanceLogLevel > 0 && settings.LockDiagnosticsLevel > 4) {
    const uint32_t held = TickCount() - state.EnterTicks;
    if (IsPerfThresholdExceeded(static_cast<int32_t>(held))) {
      ReportPerformance(held, kThreadLockHeldText, {index, state.Owner});
    }
  }
  state.Lock.unlock();
}

}  // namespace detail

int64_t ThreadLockCount(int index) {
  TThreadLockState* state = LockAt(index);
  return state ? ReadCount(*state) : 0;
}

// ---- pools -----------------------------------------------------------------------

TThreadSession& AVThreadSession() { return gPools[kAVPool]->Session; }
TThreadSession& ASThreadSession() { return gPools[kASPool]->Session; }
TThreadSession& FilterThreadSession() { return gPools[kFilterPool]->Session; }
TThreadSession& WebThreadSession() { return gPools[kWebPool]->Session; }
TThreadSession& DBThreadSessionPool() { return gPools[kDBPool]->Session; }

namespace {

// Out of line: the report's strings would weigh on every untimed entry.
[[gnu::noinline]] bool TimedSessionEnter(TThreadSession& pool, uint32_t timeOut) {
  const uint32_t start = TickCount();
  const bool entered = pool.Semaphore->Enter(timeOut);
  const uint32_t elapsed = TickCount() - start;
  if (IsPerfThresholdExceeded(static_cast<int32_t>(elapsed))) {
    ReportPerformance(elapsed, entered ? kThreadSessionWaitText : kThreadSessionTimeoutText, {ThreadSessionName(pool)});
  }
  return entered;
}

}  // namespace

bool ThreadSessionLock(TThreadSession& pool, bool enter, int32_t& counter, const std::string& info,
                       uint32_t timeOut) {
  if (!enter) {
    if (--counter == 0) pool.Semaphore->Leave();
    return true;
  }
  if (counter == 0) {
    const bool entered =
        ServerSettings().PerformanceLogLevel > 0 ? TimedSessionEnter(pool, timeOut) : pool.Semaphore->Enter(timeOut);
    if (!entered) return false;
  }
  ++counter;
  if (!info.empty()) {
    std::lock_guard<std::recursive_mutex> guard(*pool.CS);
    pool.Info = info;
  }
  return true;
}

bool DBThreadSession(bool enter) {
  // Outside load..unload there is no pool to bound anything.
  if (!gPools[kDBPool]) return true;
  static const std::string kNoInfo;
  return ThreadSessionLock(gPools[kDBPool]->Session, enter, tDBSessionCounter, kNoInfo, 0);
}

std::string ThreadSessionName(const TThreadSession& pool) {
  for (int i = 0; i < kPoolCount; ++i) {
    if (gPools[i] && &gPools[i]->Session == &pool) return kPoolNames[i];
  }
  const TThreadSessionNamer namer = gWebNamer.load();
  return namer ? namer(pool) : std::string();
}

void SetWebThreadSessionNamer(TThreadSessionNamer namer) { gWebNamer.store(namer); }

// ---- unit start-up -----------------------------------------------------------------

namespace {

// The foundation, crypto and networking units take the numbered locks and
// name services through these hooks; from here on they reach the real ones.
void HookedThreadLock(uint8_t number, const std::string& ownerTag) { ThreadLock(number, ownerTag); }
void HookedThreadUnlock(uint8_t number) { ThreadUnlock(number); }
std::string HookedServiceTypeName(uint8_t service, bool Short, bool detailed) {
  return ServiceTypeName(service, Short, detailed);
}
// The small-files cache's remote invalidation: a new connection, no time-out.
bool HookedCallServiceCommand(uint8_t service, int32_t command, std::string& reply, const std::string& name,
                              const std::string& arg1) {
  TServiceCommandArgs args;
  args.A[0] = name;
  args.A[1] = arg1;
  return CallServiceCommand(service, command, reply, args, nullptr, 0, nullptr, false, nullptr);
}

// The lower units' log lines and the runtime's own failures go to the
// central log writer; failures to the error log, as "SYSTEM", level 1.
void HookedWriteLogLine(uint32_t threadId, uint32_t logType, const std::string& source, const std::string& msg,
                        uint32_t level, uint32_t flags) {
  if (logType >= kLogTypeCount) return;
  WriteLogLine(threadId, static_cast<TLogType>(logType), source, msg, static_cast<uint8_t>(std::min(level, 255u)),
               flags);
}
bool HookedErrorLog(const std::string& text) {
  WriteLog(ltError, kLogSystemSource, text, 1, 0);
  return true;
}

}  // namespace

namespace {
TCSBoolean* gUnitFlag = nullptr;
}  // namespace

TCSBoolean* UnitFlag() { return gUnitFlag; }

void InitializeCommandUnit() {
  TRuntimeHooks& hooks = RuntimeHooks();
  hooks.ThreadLock = HookedThreadLock;
  hooks.ThreadUnlock = HookedThreadUnlock;
  hooks.ServiceTypeName = HookedServiceTypeName;
  hooks.IsIPAddressOrMask = IsIPAddressOrMask;
  hooks.IPInList = IPInList;
  hooks.CallServiceCommand = HookedCallServiceCommand;
  hooks.WriteLogLine = HookedWriteLogLine;
  SetRuntimeErrorLog(HookedErrorLog);
  for (TThreadLockState& state : gThreadLocks) {
    state.EnterTicks = 0;
    state.Owner[0] = '\0';
  }
  detail::gThreadLocksReady.store(true);
  for (int i = 0; i < kPoolCount; ++i) {
    if (gPools[i]) continue;
    auto* pool = new TOwnedPool();
    pool->Session.Semaphore = &pool->Semaphore;
    pool->Session.CS = i == kDBPool ? &gThreadLocks[kDBThreadLock].Lock : &pool->CS;
    gPools[i] = pool;
  }
  CreateFolderSets();
  if (!gUnitFlag) gUnitFlag = new TCSBoolean(false);
  CreateLocalAddressListLock();
  detail::InitializeLogWriter();
}

void FinalizeCommandUnit() {
  // Buffered lines are written out first: the locks that guard them stay.
  detail::FinalizeLogWriter();
  // Nothing runs inside a pool at unload; the locks stay.
  for (TOwnedPool*& pool : gPools) {
    delete pool;
    pool = nullptr;
  }
  FreeFolderSets();
  delete gUnitFlag;
  gUnitFlag = nullptr;
  FreeLocalAddressListLock();
  FreeRelayListCache();
  ReleaseServerIdentity();
}

}  // namespace gs
