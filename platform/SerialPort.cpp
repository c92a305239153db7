/*
 * Maps port names to device paths and drives one serial device through a descriptor. Open claims
 * the device, and Configure must follow before the line has the expected speed and framing. Write
 * and ReadByte then work on the same FFd, which is -1 whenever the port is closed and makes them
 * return false. The path prefix is shared by the process and guarded by its own mutex.
 */
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace gs {

namespace {
std::mutex gPrefixLock;
// Set once and kept for the process's life (reachable, so no leak report).
std::string* gPrefix = nullptr;
}  // namespace

std::string SerialPortPrefix() {
  std::lock_guard<std::mutex> guard(gPrefixLock);
  return gPrefix ? *gPrefix : std::string(kDefaultSerialPortPrefix);
}

void SetSerialPortPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> guard(gPrefixLock);
  if (gPrefix) *gPrefix = prefix;
  else gPrefix = new std::string(prefix);
}

// "COM3" gives n = 3 and so the prefix followed by 2, "/dev/ttyS2" by default; "COM0" and "COMx"
// come back unchanged.
std::string SerialDevicePath(const std::string& name) {
  if (name.size() < 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0)) return name;
  long n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    // n is checked before it grows, so it never passes 99999 and cannot overflow.
    if (name[i] < '0' || name[i] > '9' || n > 9999) return name;
    n = n * 10 + (name[i] - '0');
  }
  if (n < 1) return name;
  return SerialPortPrefix() + std::to_string(n - 1);
}

bool TSerialPort::Open(const std::string& path) {
  Close();
  FError.clear();
  // O_NONBLOCK keeps open from waiting for a modem's carrier signal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    FError = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    FError = path + ": not a character device";
    close(fd);
    return false;
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    FError = path + ": exclusive use refused: " + std::strerror(errno);
    close(fd);
    return false;
  }
  // Reads wait through poll; the descriptor itself blocks.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FFd = fd;
  return true;
}

bool TSerialPort::Configure() {
  termios tio {};
  if (FFd < 0 || tcgetattr(FFd, &tio) != 0) return false;
  cfmakeraw(&tio);
  // CSIZE is a mask of several bits and has to be cleared before CS8 is set. CLOCAL ignores the
  // carrier line, CREAD turns the receiver on.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // With both at 0 a read returns at once, even with nothing there; the waiting is left to poll in
  // ReadByte.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0) return false;
  return tcsetattr(FFd, TCSANOW, &tio) == 0;
}

void TSerialPort::Close() {
  if (FFd >= 0) close(FFd);
  FFd = -1;
}

bool TSerialPort::Write(const std::string& data) {
  size_t done = 0;
  while (FFd >= 0 && done < data.size()) {
    const ssize_t n = write(FFd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return FFd >= 0 && done == data.size();
}

bool TSerialPort::ReadByte(char& byte, int timeoutMs) {
  if (FFd < 0) return false;
  // The deadline is fixed once, so retries do not extend it. A time-out of 0 still polls once and
  // can return a byte already waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{FFd, POLLIN, 0};
    const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = read(FFd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;  // end of file or an error: no byte will come
  }
}

void TSerialPort::PurgeInput() {
  // TCIFLUSH drops bytes received but not yet read; output still queued is kept.
  if (FFd >= 0) tcflush(FFd, TCIFLUSH);
}

}  // namespace gs
