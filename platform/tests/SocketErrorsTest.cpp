/*
 * Checks the layer that lets POSIX sockets report Windows error numbers, and the waits beside it.
 * The error tests feed errno and resolver codes through the mapping and compare the numbers and
 * texts that come out. The wait tests each make a local socket pair, so they need no network, and
 * read the result by its sign: above zero is ready, zero a time-out, below zero an error.
 */
#include "platform/SocketErrors.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/SocketWait.h"

namespace gs {
namespace {

TEST(SocketErrors, MapsErrnoAndResolverCodesToTheWindowsNumbers) {
  struct {
    int Err;
    int32_t Code;
  } const cases[] = {
      {0, 0},
      {EAGAIN, WSAEWOULDBLOCK},
      // A non-blocking connect in progress is "would block" to callers.
      {EINPROGRESS, WSAEWOULDBLOCK},
      {ENOTCONN, WSAENOTCONN},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ECONNRESET, WSAECONNRESET},
      {EADDRINUSE, WSAEADDRINUSE},
      {ETIMEDOUT, WSAETIMEDOUT},
      {EINTR, WSAEINTR},
      {EPIPE, WSAESHUTDOWN},
      {EBADF, WSAENOTSOCK},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketErrorFromErrno(c.Err), c.Code) << std::strerror(c.Err);
  // Anything without a socket counterpart stays a non-zero failure.
  EXPECT_EQ(SocketErrorFromErrno(EROFS), EROFS);

  EXPECT_EQ(SocketErrorFromResolver(0), 0);
  EXPECT_EQ(SocketErrorFromResolver(EAI_NONAME), WSAHOST_NOT_FOUND);
  EXPECT_EQ(SocketErrorFromResolver(EAI_AGAIN), WSATRY_AGAIN);
  // EAI_SYSTEM means the cause is in errno, so errno has to be set right before the call.
  errno = ECONNREFUSED;
  EXPECT_EQ(SocketErrorFromResolver(EAI_SYSTEM), WSAECONNREFUSED);
}

TEST(SocketErrors, LastErrorRoundTripsAndHasTheSystemText) {
  for (int32_t code : {WSAEWOULDBLOCK, WSAENOTCONN, WSAHOST_NOT_FOUND, WSAECONNREFUSED}) {
    WSASetLastError(code);
    EXPECT_EQ(WSAGetLastError(), code);
  }
  EXPECT_EQ(SocketErrorText(WSAECONNREFUSED), std::strerror(ECONNREFUSED));
  EXPECT_EQ(SocketErrorText(WSAHOST_NOT_FOUND), "No such host is known");
}

TEST(SocketWait, WorksOnDescriptorsAboveTheSelectLimit) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // 1500 lies beyond the 1024 descriptors of a usual fd_set. The process's open file limit must be
  // above it, or dup2 fails here.
  const int high = 1500;
  ASSERT_EQ(dup2(pair[0], high), high);
  EXPECT_EQ(WaitSocketReadable(high, 10, false), 0);
  EXPECT_GT(WaitSocketWritable(high, 10), 0);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EXPECT_GT(WaitSocketReadable(high, 1000, false), 0);
  // The byte is still unread, so even a time-out of 0 finds it.
  EXPECT_GT(WaitSocketReadable(high, 0, true), 0);
  close(high);
  close(pair[0]);
  close(pair[1]);
}

TEST(SocketWait, RefusesBadHandlesAndTimeOutsAndWaitsTheTimeOut) {
  EXPECT_LT(WaitSocketReadable(-1, 10, false), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_LT(WaitSocketReadable(pair[0], -5, false), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitSocketReadable(pair[0], 60, false), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(55));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  // A closed handle number is an error, not a time-out.
  const int closed = pair[1];
  // Open nothing between these closes and the wait: a new descriptor takes the lowest free number
  // and could make this one valid again.
  close(pair[0]);
  close(closed);
  EXPECT_LT(WaitSocketWritable(closed, 10), 0);
}

TEST(SocketWait, SigPipeGuardTurnsABrokenPipeIntoAnError) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // With its peer closed, a write raises SIGPIPE, which by default ends the process.
  close(pair[1]);
  {
    TSigPipeGuard guard;
    errno = 0;
    EXPECT_EQ(write(pair[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the guard takes the signal it caused";
  // A null set only reads the mask; SIG_SETMASK is ignored then.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "and restores the mask";
  close(pair[0]);
}

}  // namespace
}  // namespace gs
