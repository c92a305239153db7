#include "platform/ThreadHold.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace gs {

namespace {

// Only the futex call runs in the handler: it is async-signal-safe.
void FutexWait(std::atomic<int32_t>* word, int32_t value) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

// Wakes up to count threads waiting on word.
void FutexWake(std::atomic<int32_t>* word, int32_t count) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

int HoldSignal() { return SIGRTMAX - 3; }

void OnHoldSignal(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  WaitWhileHeld(static_cast<std::atomic<int32_t>*>(info->si_value.sival_ptr));
  errno = savedErrno;
}

std::once_flag gHoldHandlerOnce;

constexpr int32_t kClear = 0;
constexpr int32_t kSet = 1;
constexpr int32_t kSleeping = 2;  // clear, and the waiter sleeps on the word

}  // namespace

void WaitWhileHeld(std::atomic<int32_t>* count) {
  for (int32_t c = count->load(); c > 0; c = count->load()) FutexWait(count, c);
}

void ReleaseHeld(std::atomic<int32_t>* count) {
  FutexWake(count, INT_MAX);
}

int HoldRunningThread(pthread_t thread, std::atomic<int32_t>* count) {
  std::call_once(gHoldHandlerOnce, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnHoldSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(HoldSignal(), &sa, nullptr);
  });
  sigval value{};
  value.sival_ptr = count;
  return pthread_sigqueue(thread, HoldSignal(), value);
}

void BlockHoldSignal() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, HoldSignal());
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

void TWakeEvent::Set() {
  if (FState.exchange(kSet, std::memory_order_acq_rel) == kSleeping) FutexWake(&FState, 1);
}

void TWakeEvent::Take() {
  for (;;) {
    int32_t state = kSet;
    if (FState.compare_exchange_strong(state, kClear, std::memory_order_acquire)) return;
    // Announce the sleep; a Set in between turns the word to kSet and the
    // loop takes it instead. A spurious or interrupted wake loops too.
    if (state == kClear && !FState.compare_exchange_strong(state, kSleeping, std::memory_order_acquire)) continue;
    FutexWait(&FState, kSleeping);
  }
}

}  // namespace gs
