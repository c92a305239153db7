/*
 * Moves bytes through descriptors and waits for readiness, hiding interrupted calls and partial
 * transfers. The single-call wrappers repeat only after EINTR; the full transfers keep a count of
 * the bytes done and resume from there. Socket transfers run through TransferFully, which
 * alternates WaitDescriptor with a non-blocking step, while the plain file forms call the system
 * directly and do not wait for readiness. Nothing is kept between calls, and failures leave their
 * cause in errno, so it has to be read before another call changes it.
 */
#include "platform/DescriptorIO.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace gs {

namespace {

using Clock = std::chrono::steady_clock;

// A negative timeout gives a deadline of now, which is harmless because both users test for a
// negative timeoutMs before they consult the deadline.
Clock::time_point DeadlineAfter(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

// What is left until deadline, in whole milliseconds; 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
  // The cast drops fractions, so a remainder of 0.9 ms counts as 0 and a wait may end up to a
  // millisecond early.
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return rest > 0 ? static_cast<int>(rest) : 0;
}

}  // namespace

int WaitDescriptors(pollfd* fds, size_t count, int timeoutMs) {
  const Clock::time_point deadline = DeadlineAfter(timeoutMs);
  int left = timeoutMs;
  for (;;) {
    const int r = poll(fds, count, left);
    if (r > 0) {
      // poll reports a descriptor that is not open as a ready entry, not as a failure, so it is
      // turned into an error here. Otherwise the caller would go on to use it.
      for (size_t i = 0; i < count; ++i)
        if (fds[i].revents & POLLNVAL) {
          errno = EBADF;
          return -1;
        }
    }
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
    // Without a limit left stays negative, so the next poll is unlimited too. With one, a 1000 ms
    // wait interrupted after 300 ms goes on with about 700.
    if (timeoutMs < 0) continue;
    // A signal cut the wait short: wait again for what is left of it.
    left = MillisecondsLeft(deadline);
    if (left == 0) return 0;
  }
}

int WaitDescriptor(int fd, short events, int timeoutMs) {
  // poll skips negative descriptors, so without this test the call would sit out its timeout, or
  // never return when there is no limit.
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  pollfd p{fd, events, 0};
  const int r = WaitDescriptors(&p, 1, timeoutMs);
  return r > 0 ? 1 : r;
}

ssize_t ReadSome(int fd, void* buf, size_t size) {
  ssize_t n;
  do n = read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReceiveSome(int fd, void* buf, size_t size, int flags) {
  return ReceiveSomeFrom(fd, buf, size, flags, nullptr, nullptr);
}

ssize_t SendSome(int fd, const void* buf, size_t size, int flags) {
  return SendSomeTo(fd, buf, size, flags, nullptr, 0);
}

ssize_t SendSomeTo(int fd, const void* buf, size_t size, int flags, const sockaddr* to, socklen_t toLength) {
  ssize_t n;
  do n = sendto(fd, buf, size, flags | MSG_NOSIGNAL, to, toLength);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReceiveSomeFrom(int fd, void* buf, size_t size, int flags, sockaddr* from, socklen_t* fromLength) {
  ssize_t n;
  do n = recvfrom(fd, buf, size, flags, from, fromLength);
  while (n < 0 && errno == EINTR);
  return n;
}

bool WriteFully(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing ends the loop, which would otherwise spin. On a non-blocking
    // descriptor EAGAIN ends it as well, and written then tells where to go on.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return ok;
}

bool WriteFully(int fd, iovec* runs, size_t count, size_t* written, size_t batchBytes) {
  size_t at = 0;
  size_t done = 0;
  bool ok = true;
  while (at < count) {
    // Empty runs are stepped over first, because a batch of nothing but empty runs would make
    // writev return 0, which counts as failure below.
    if (runs[at].iov_len == 0) {
      ++at;
      continue;
    }
    int batch = 0;
    // The limit is tested before a run is added, so the last run may cross it: with batchBytes 100
    // and runs of 60, two runs go out as 120 bytes. batchBytes must be above 0, or the batch stays
    // empty.
    for (size_t bytes = 0; at + batch < count && batch < IOV_MAX && bytes < batchBytes; ++batch) {
      bytes += runs[at + batch].iov_len;
    }
    const ssize_t n = writev(fd, &runs[at], batch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
    // Past the runs written whole, into the one written in part.
    size_t rest = static_cast<size_t>(n);
    while (at < count && rest >= runs[at].iov_len) rest -= runs[at++].iov_len;
    // With runs of 10 and 20 bytes and n = 15, the first run is passed and the second starts 5
    // bytes further on with 15 left.
    if (rest > 0) {
      runs[at].iov_base = static_cast<char*>(runs[at].iov_base) + rest;
      runs[at].iov_len -= rest;
    }
  }
  if (written) *written = done;
  return ok;
}

bool WriteFullyAt(int fd, std::string_view data, off_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

ssize_t ReadFullyAt(int fd, void* buf, size_t size, off_t offset) {
  auto* out = static_cast<char*>(buf);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, out + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // An error drops the count of what was already read, so a result from 0 up to below size means
    // the end of the file.
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool ReadFully(int fd, void* buf, size_t size, size_t* got) {
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = ReadSome(fd, out + done, size - done);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (got) *got = done;
  return ok;
}

namespace {

// Moves size bytes with step (one send or receive of what is left), waiting
// for events before each part: up to timeoutMs for each part, or with
// wholeTransfer up to timeoutMs for all of them. done says how much moved; a
// time-out leaves errno ETIMEDOUT.
template <typename TStep>
bool TransferFully(int fd, short events, size_t size, int timeoutMs, bool wholeTransfer, size_t& done, TStep step) {
  const Clock::time_point deadline = DeadlineAfter(timeoutMs);
  done = 0;
  while (done < size) {
    int wait = timeoutMs;
    if (wholeTransfer && timeoutMs >= 0) {
      wait = MillisecondsLeft(deadline);
      // With wholeTransfer a timeoutMs of 0 fails here before anything moves, while the per-part
      // form still polls once and takes what is ready.
      if (wait == 0) {
        errno = ETIMEDOUT;
        return false;
      }
    }
    const int ready = WaitDescriptor(fd, events, wait);
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return false;
    const ssize_t n = step(done);
    // Readiness is only a hint: the step may still find nothing to do, and then the loop waits
    // again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // For a receive, 0 is the peer's close, and errno then says nothing about the cause.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SendWithin(int fd, const void* data, size_t size, int timeoutMs, bool wholeTransfer, size_t* sent) {
  const auto* in = static_cast<const char*>(data);
  size_t done = 0;
  const bool ok = TransferFully(fd, POLLOUT, size, timeoutMs, wholeTransfer, done,
                                [&](size_t at) { return SendSome(fd, in + at, size - at, MSG_DONTWAIT); });
  if (sent) *sent = done;
  return ok;
}

}  // namespace

bool SendFully(int fd, const void* data, size_t size, int timeoutMs, size_t* sent) {
  return SendWithin(fd, data, size, timeoutMs, false, sent);
}

// With timeoutMs 1000 and a peer that takes a part every 900 ms, SendFully would go on for as many
// parts as there are; this one gives up after about a second.
bool SendFullyWithin(int fd, const void* data, size_t size, int timeoutMs) {
  return SendWithin(fd, data, size, timeoutMs, true, nullptr);
}

bool ReceiveFully(int fd, void* data, size_t size, int timeoutMs) {
  auto* out = static_cast<char*>(data);
  size_t done = 0;
  return TransferFully(fd, POLLIN, size, timeoutMs, false, done,
                       [&](size_t at) { return ReceiveSome(fd, out + at, size - at, MSG_DONTWAIT); });
}

}  // namespace gs
