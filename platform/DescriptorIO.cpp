#include "platform/DescriptorIO.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace gs {

int WaitDescriptor(int fd, short events, int timeoutMs) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  pollfd p{fd, events, 0};
  int left = timeoutMs;
  for (;;) {
    const int r = poll(&p, 1, left);
    if (r > 0 && (p.revents & POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
    if (timeoutMs < 0) continue;
    // A signal cut the wait short: wait again for what is left of it.
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (rest <= 0) return 0;
    left = static_cast<int>(rest);
  }
}

ssize_t ReadSome(int fd, void* buf, size_t size) {
  ssize_t n;
  do n = read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReceiveSome(int fd, void* buf, size_t size, int flags) {
  ssize_t n;
  do n = recv(fd, buf, size, flags);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SendSome(int fd, const void* buf, size_t size, int flags) {
  ssize_t n;
  do n = send(fd, buf, size, flags | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

bool WriteFully(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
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
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

namespace {

// Moves size bytes with step (one send or receive of what is left), waiting
// for events before each part.
template <typename TStep>
bool TransferFully(int fd, short events, size_t size, int timeoutMs, TStep step) {
  size_t done = 0;
  while (done < size) {
    if (WaitDescriptor(fd, events, timeoutMs) <= 0) return false;
    const ssize_t n = step(done);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SendFully(int fd, const void* data, size_t size, int timeoutMs) {
  const auto* in = static_cast<const char*>(data);
  return TransferFully(fd, POLLOUT, size, timeoutMs,
                       [&](size_t done) { return SendSome(fd, in + done, size - done, MSG_DONTWAIT); });
}

bool ReceiveFully(int fd, void* data, size_t size, int timeoutMs) {
  auto* out = static_cast<char*>(data);
  return TransferFully(fd, POLLIN, size, timeoutMs,
                       [&](size_t done) { return ReceiveSome(fd, out + done, size - done, MSG_DONTWAIT); });
}

}  // namespace gs
