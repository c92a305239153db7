// The 18 numbered, re-entrant thread locks every subsystem shares, taken with
// an owner tag; with performance timing and lock diagnostics on, slow waits
// and long holds are reported. The runtime core's CommandUnit offers them
// under the same names; they live in the foundation so that the lower
// subsystems take the same locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "Components/Lib/ServerSettings.h"
#include "platform/VclBase.h"

namespace gs {

struct TVarRec;  // StringUnit.h

inline constexpr int kThreadLockCount = 18;
// The log writer's lock: never timed, since timing it would log from inside it.
inline constexpr int kLogWriterThreadLock = 9;
// Its critical section is also the "DBThreadSession" pool's.
inline constexpr int kDBThreadLock = 5;

inline constexpr const char* kThreadLockWaitText = "waiting for ThreadLock(%d) %s, waited for %d instances";
inline constexpr const char* kThreadLockHeldText = "ThreadLock(%d) %s";

namespace detail {

inline constexpr size_t kOwnerTagSize = 64;

// One cache line per lock, so that threads on different locks do not share
// one. Static and trivially destructible: the locks exist from load to the
// process's (or library's) end without being freed by anyone.
struct alignas(64) TThreadLockState {
  std::recursive_mutex Lock;
  // Written and read only by the thread holding Lock; NUL-terminated.
  char Owner[kOwnerTagSize];
  uint32_t EnterTicks;  // 0: the last entry was not timed
  int64_t Count;        // timed entries; guarded by the counters' lock
};

extern TThreadLockState gThreadLocks[kThreadLockCount];
// Set by the unit's first initialisation; a lock taken before takes nothing.
extern std::atomic<bool> gThreadLocksReady;

inline bool ThreadLockTimed(int index) {
  if (index == kLogWriterThreadLock) return false;
  const TServerSettings& settings = ServerSettings();
  return settings.PerformanceLogLevel > 0 && settings.LockDiagnosticsLevel >= 5;
}
void TimedThreadLock(int index, std::string_view ownerTag);
void TimedThreadUnlock(int index);
// A performance report that never raises: a failing report must not disturb
// the lock or pool it describes.
void ReportLockPerformance(uint32_t elapsedMs, const std::string& format, std::initializer_list<TVarRec> args);

}  // namespace detail

// Enters lock `index` (0 to 17) for the owner tag ("MailQueueUnit_535"; kept
// up to 63 bytes for the reports). Pair it with ThreadUnlock of the same index
// on every path. An index outside 0..17, or a lock not made yet, takes
// nothing. Untimed, the common case, it costs one critical section entry.
inline void ThreadLock(int index, std::string_view ownerTag) {
  if (static_cast<unsigned>(index) >= kThreadLockCount ||
      !detail::gThreadLocksReady.load(std::memory_order_relaxed)) {
    return;
  }
  if (detail::ThreadLockTimed(index)) {
    detail::TimedThreadLock(index, ownerTag);
    return;
  }
  detail::TThreadLockState& state = detail::gThreadLocks[index];
  state.Lock.lock();
  state.EnterTicks = 0;
}

inline void ThreadUnlock(int index) {
  if (static_cast<unsigned>(index) >= kThreadLockCount ||
      !detail::gThreadLocksReady.load(std::memory_order_relaxed)) {
    return;
  }
  detail::TThreadLockState& state = detail::gThreadLocks[index];
  // EnterTicks is 0 unless this entry was timed.
  if (state.EnterTicks != 0) {
    detail::TimedThreadUnlock(index);
  } else {
    state.Lock.unlock();
  }
}

// RAII form of the pair.
class TThreadLockGuard {
public:
  TThreadLockGuard(int index, std::string_view ownerTag) : FIndex(index) { ThreadLock(index, ownerTag); }
  ~TThreadLockGuard() { ThreadUnlock(FIndex); }
  TThreadLockGuard(const TThreadLockGuard&) = delete;
  TThreadLockGuard& operator=(const TThreadLockGuard&) = delete;

private:
  int FIndex;
};

// Timed entries of a lock so far (what the slow-wait report counts).
int64_t ThreadLockCount(int index);

// Readies the locks (they live in static storage and are never freed, so
// units finalised later can still take them).
void InitializeThreadLocks();
void FinalizeThreadLocks();

}  // namespace gs
