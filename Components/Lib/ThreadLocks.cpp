/*
 * Slow path of the numbered locks, reached from the inline ThreadLock and ThreadUnlock when an
 * entry is timed. TimedThreadLock leaves a tick stamp in the lock's state; a nonzero stamp sends
 * the matching unlock to TimedThreadUnlock, which measures the hold from it. The entry counts have
 * their own mutex, apart from the locks they describe.
 */
#include "Components/Lib/ThreadLocks.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"

namespace gs {

namespace {

using detail::gThreadLocks;
using detail::kOwnerTagSize;
using detail::TThreadLockState;

// Needed because TimedThreadLock and ThreadLockCount read a count without holding the lock it
// belongs to.
constinit std::mutex gCountsLock;

TThreadLockState* LockAt(int index) {
  return index >= 0 && index < kThreadLockCount && detail::gThreadLocksReady.load(std::memory_order_relaxed)
             ? &gThreadLocks[index]
             : nullptr;
}

int64_t ReadCount(const TThreadLockState& state) {
  std::lock_guard<std::mutex> guard(gCountsLock);
  return state.Count;
}

}  // namespace

namespace detail {

constinit TThreadLockState gThreadLocks[kThreadLockCount]{};
constinit std::atomic<bool> gThreadLocksReady{false};

void ReportLockPerformance(uint32_t elapsedMs, const std::string& format, std::initializer_list<TVarRec> args) {
  try {
    LogPerformance(static_cast<int32_t>(elapsedMs), FormatAnsi(format, args), false);
  } catch (...) {
  }
}

void TimedThreadLock(int index, std::string_view ownerTag) {
  TThreadLockState& state = gThreadLocks[index];
  const uint32_t start = TickCount();
  // Read before blocking: 7 here and 10 once the lock is held reports 3 instances. This thread's
  // own entry is added only after the report.
  const int64_t before = ReadCount(state);
  state.Lock.lock();
  const size_t tagLength = std::min(ownerTag.size(), kOwnerTagSize - 1);
  std::memcpy(state.Owner, ownerTag.data(), tagLength);
  state.Owner[tagLength] = '\0';
  state.EnterTicks = TickCount();
  // Unsigned subtraction survives a tick wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
  const uint32_t waited = state.EnterTicks - start;
  // Timed entries of other threads that went through while this one waited.
  const int64_t instances = ReadCount(state) - before;
  if (start != 0 && IsPerfThresholdExceeded(static_cast<int32_t>(waited))) {
    ReportLockPerformance(waited, kThreadLockWaitText, {index, state.Owner, instances});
  }
  std::lock_guard<std::mutex> guard(gCountsLock);
  ++state.Count;
}

void TimedThreadUnlock(int index) {
  TThreadLockState& state = gThreadLocks[index];
  const TServerSettings& settings = ServerSettings();
  // Settings may have changed since the entry, so they are tested again; the unlock below happens
  // either way.
  if (settings.PerformanceLogLevel > 0 && settings.LockDiagnosticsLevel > 4) {
    const uint32_t held = TickCount() - state.EnterTicks;
    if (IsPerfThresholdExceeded(static_cast<int32_t>(held))) {
      // Reported before unlocking, while no other thread can overwrite Owner.
      ReportLockPerformance(held, kThreadLockHeldText, {index, state.Owner});
    }
  }
  state.Lock.unlock();
}

}  // namespace detail

int64_t ThreadLockCount(int index) {
  TThreadLockState* state = LockAt(index);
  return state ? ReadCount(*state) : 0;
}

// Run before any locks are used: a ThreadLock skipped earlier would otherwise meet an unlock of a
// mutex it never took.
void InitializeThreadLocks() {
  for (TThreadLockState& state : gThreadLocks) {
    state.EnterTicks = 0;
    state.Owner[0] = '\0';
  }
  detail::gThreadLocksReady.store(true);
}

// The locks stay ready: units finalised later still take them.
void FinalizeThreadLocks() {}

}  // namespace gs
