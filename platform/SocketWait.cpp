/*
 * Waits for a socket through WaitDescriptor and keeps SIGPIPE away from a thread during writes.
 */
#include "platform/SocketWait.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/DescriptorIO.h"

namespace gs {

namespace {

int32_t WaitSocket(int32_t socket, int32_t ms, bool infinite, short events) {
  // A negative time would mean "no time-out" to poll(), so it is refused unless Infinite asks for
  // that.
  if (!infinite && ms < 0) {
    errno = EINVAL;
    return -1;
  }
  return WaitDescriptor(socket, events, infinite ? -1 : ms);
}

}  // namespace

int32_t WaitSocketReadable(int32_t Socket, int32_t MS, bool Infinite) {
  return WaitSocket(Socket, MS, Infinite, POLLIN);
}

int32_t WaitSocketWritable(int32_t Socket, int32_t MS) { return WaitSocket(Socket, MS, false, POLLOUT); }

// Notes what was pending and blocked beforehand, so the destructor undoes only its own part and
// guards can be nested. Both must run on the same thread.
TSigPipeGuard::TSigPipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  FWasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  FWasBlocked = sigismember(&old, SIGPIPE) == 1;
}

TSigPipeGuard::~TSigPipeGuard() {
  if (!FWasPending) {
    // Take a SIGPIPE that our writes raised, so it is not delivered later.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    const timespec zero{0, 0};
    const int savedErrno = errno;
    // The zero time-out makes this return at once when nothing is pending. It must come before
    // unblocking, which would deliver the signal.
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
    errno = savedErrno;
  }
  if (!FWasBlocked) {
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  }
}

}  // namespace gs
