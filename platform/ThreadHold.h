// Holding a thread while a suspend count is above zero, as a suspended thread
// of the platform is held. A thread that has not started its work waits on
// the count itself (WaitWhileHeld); a running one is stopped where it is by a
// signal whose handler waits on the same count (HoldRunningThread). Lowering
// the count to zero and calling ReleaseHeld lets every waiter go on.
// TWakeEvent, on the same kind of wait, hands work to one waiting thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace gs {

// Returns at once when the count is 0 or below; else waits until it is.
void WaitWhileHeld(std::atomic<int32_t>* count);
// Wakes every thread waiting on the count (which the caller has lowered).
void ReleaseHeld(std::atomic<int32_t>* count);
// Interrupts `thread` and holds it inside a signal handler while `count` is
// above 0. Returns 0, or the error of the signal (ESRCH: it has ended). The
// handler is installed on the first call, so a process that never holds a
// running thread never has the signal taken.
int HoldRunningThread(pthread_t thread, std::atomic<int32_t>* count);
// From here on the calling thread can no longer be held by a signal.
void BlockHoldSignal();

// A signal for one waiting thread, which clears it as it wakes: Set costs a
// system call only when the waiter is asleep, and Take only when it has to
// sleep. Unlike a mutex and condition variable, the woken thread never
// blocks again on a lock the setter still holds.
class TWakeEvent {
public:
  // Any thread; a second Set before the Take counts once.
  void Set();
  // The one waiter: returns once the event is set, and clears it.
  void Take();

private:
  std::atomic<int32_t> FState{0};  // kClear, kSet or kSleeping
};

}  // namespace gs
