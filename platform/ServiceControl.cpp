/*
 * Keeps each service's state in three files of the run-time folder and answers questions about a
 * service from them. Registration comes first: a status query stops at a missing registration,
 * then reads the pid file, tests the process and finally looks for the socket file. The service
 * process writes the pid file and opens the listening socket, while other processes read the pid
 * and connect. Names are checked before a path built from them is used, because the name becomes
 * part of a file name. No state is held in memory, so each call sees the files as they are at that
 * moment.
 */
#include "platform/ServiceControl.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/PrivateFile.h"
#include "platform/RuntimeFolder.h"

namespace gs {

namespace {

constexpr const char* kStartTypeKey = "StartType=";
constexpr size_t kMaxRegistrationBytes = 65536;

std::string FolderFile(const std::string& name, const char* suffix) { return RuntimeFolder() + "/" + name + suffix; }

// Registration lines other than the start type are kept as they are.
std::string WithStartType(const std::string& registration, uint32_t startType) {
  std::string out = std::string(kStartTypeKey) + std::to_string(startType) + "\n";
  size_t pos = 0;
  while (pos < registration.size()) {
    size_t end = registration.find('\n', pos);
    // A last line without a line break still counts; pos then ends one past the size, which ends
    // the loop.
    if (end == std::string::npos) end = registration.size();
    const std::string line = registration.substr(pos, end - pos);
    if (!line.empty() && line.rfind(kStartTypeKey, 0) != 0) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string ServiceRegistrationFile(const std::string& name) { return FolderFile(name, ".service"); }
std::string ServicePidFile(const std::string& name) { return FolderFile(name, ".pid"); }
std::string ServiceSocketPath(const std::string& name) { return FolderFile(name, ".sock"); }

bool ServiceSocketAddress(const std::string& name, sockaddr_un& addr) {
  const std::string path = ServiceSocketPath(name);
  // The path must leave room for its closing zero byte, which the copy below includes; hence >=
  // and not >.
  if (!IsValidServiceName(name) || path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool IsValidServiceName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // The loop reads unsigned bytes, so UTF-8 bytes from 128 up pass and are not taken for control
    // characters.
    if (c < 32 || c == '/' || c == 127) return false;
  }
  return true;
}

bool RegisterService(const std::string& name, uint32_t startType) {
  if (!IsValidServiceName(name) || !EnsureRuntimeFolder()) return false;
  std::string old;
  // A first registration has no file to read, so a failed read is no error here;
  // SetServiceStartType, in contrast, fails on it.
  ReadSmallFile(ServiceRegistrationFile(name), old, kMaxRegistrationBytes);
  return WritePrivateFile(ServiceRegistrationFile(name), WithStartType(old, startType));
}

bool UnregisterService(const std::string& name) {
  // Removes the registration alone; the pid and socket files stay, and a service that is not
  // registered gives false.
  return IsValidServiceName(name) && unlink(ServiceRegistrationFile(name).c_str()) == 0;
}

bool ServiceRegistered(const std::string& name) {
  struct stat st {};
  return IsValidServiceName(name) && stat(ServiceRegistrationFile(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t ServiceStartType(const std::string& name) {
  std::string text;
  if (!IsValidServiceName(name) || !ReadSmallFile(ServiceRegistrationFile(name), text, kMaxRegistrationBytes)) {
    return 0;
  }
  // The key counts only at the start of a line: either at the very start of the text or right
  // after a line break. A key inside another line's value is passed over.
  const size_t pos = text.rfind(kStartTypeKey, 0) == 0 ? 0 : text.find(std::string("\n") + kStartTypeKey);
  if (pos == std::string::npos) return 0;
  const size_t start = text.find('=', pos) + 1;
  uint32_t value = 0;
  // The bound stops the number before it can overflow: at most 99999 * 10 + 9 = 999999.
  // "StartType=2\n" gives 2, and a value without digits gives 0.
  for (size_t i = start; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return value;
}

bool SetServiceStartType(const std::string& name, uint32_t startType) {
  std::string old;
  if (!IsValidServiceName(name) || !ReadSmallFile(ServiceRegistrationFile(name), old, kMaxRegistrationBytes)) {
    return false;
  }
  return WritePrivateFile(ServiceRegistrationFile(name), WithStartType(old, startType));
}

// Zero and negative ids are ruled out first, because kill() takes them as process groups and would
// report on something else.
bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool QueryServiceStatus(const std::string& name, TServiceStatus& status) {
  status = TServiceStatus();
  if (!ServiceRegistered(name)) return false;
  std::string text;
  // Registered but without a readable pid file means stopped: the result is true and status keeps
  // its defaults.
  if (!ReadSmallFile(ServicePidFile(name), text, 64)) return true;
  long pid = 0;
  // Reads the leading digits, so the line break that WriteServicePidFile adds ends the number.
  // Empty text leaves 0, which ProcessAlive rejects. The bound is tested after each digit, so the
  // value cannot overflow however many digits follow.
  for (char c : text) {
    if (c < '0' || c > '9') break;
    pid = pid * 10 + (c - '0');
    if (pid > 0x3FFFFFFF) return true;  // no such process id
  }
  if (!ProcessAlive(static_cast<pid_t>(pid))) return true;  // a stale pid file: stopped
  status.ProcessId = static_cast<pid_t>(pid);
  struct stat st {};
  status.State =
      stat(ServiceSocketPath(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? kServiceRunning : kServiceStartPending;
  return true;
}

namespace {

enum class TSocketProbe { Answers, Busy, Absent };

// One non-blocking connection attempt: a full backlog answers EAGAIN at
// once instead of blocking.
TSocketProbe ProbeServiceSocket(const sockaddr_un& addr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return TSocketProbe::Absent;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    const bool ours = PeerIsOwnUser(fd);
    close(fd);
    return ours ? TSocketProbe::Answers : TSocketProbe::Absent;
  }
  // close() may change errno, so the connect error is kept first.
  const int err = errno;
  close(fd);
  return err == EAGAIN ? TSocketProbe::Busy : TSocketProbe::Absent;
}

}  // namespace

bool ServiceSocketAnswers(const std::string& name, uint32_t busyWaitMs) {
  sockaddr_un addr;
  if (!ServiceSocketAddress(name, addr)) return false;
  // The deadline is tested after a probe, so a busyWaitMs of 0 still makes one attempt. Only Busy
  // is retried; a refused or missing socket returns at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyWaitMs);
  for (;;) {
    const TSocketProbe probe = ProbeServiceSocket(addr);
    if (probe != TSocketProbe::Busy) return probe == TSocketProbe::Answers;
    // A full backlog is a busy service: wait for it as for a busy pipe.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ServiceSocketListens(const std::string& name) {
  sockaddr_un addr;
  return ServiceSocketAddress(name, addr) && ProbeServiceSocket(addr) != TSocketProbe::Absent;
}

// Compares the peer's user with our effective user id. peerUid is filled in even when the users
// differ, so a caller can report who it was; it stays untouched when the credentials cannot be
// read.
bool PeerIsOwnUser(int fd, uint32_t* peerUid) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) return false;
  if (peerUid) *peerUid = cred.uid;
  return cred.uid == geteuid();
}

bool WriteServicePidFile(const std::string& name) {
  if (!IsValidServiceName(name) || !EnsureRuntimeFolder()) return false;
  return WritePrivateFile(ServicePidFile(name), std::to_string(getpid()) + "\n");
}

bool RemoveServicePidFile(const std::string& name) {
  return IsValidServiceName(name) && unlink(ServicePidFile(name).c_str()) == 0;
}

namespace {

// True when something listens on the socket file: a connection is taken or
// queued. Refused means the file is left from a server that has ended.
bool SocketFileListened(const sockaddr_un& addr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Without a socket to test with, the file is taken as live, so that ListenServiceSocket does not
  // remove it on a guess.
  if (fd < 0) return true;
  const bool live = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN ||
                    errno == EINPROGRESS;
  close(fd);
  return live;
}

}  // namespace

// bind() creates the socket file and fails if one is there already. In that case the old file is
// tested, removed if nobody listens, and bind() is tried once more on the same descriptor. The
// caller owns the returned descriptor.
int ListenServiceSocket(const std::string& name) {
  sockaddr_un addr;
  if (!ServiceSocketAddress(name, addr) || !EnsureRuntimeFolder()) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto bindAddr = [&] { return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0; };
  bool bound = bindAddr();
  // A live server keeps its name: replacing its socket file would cut it off
  // from every new client. Only a file nobody listens on is replaced.
  if (!bound && errno == EADDRINUSE) {
    if (SocketFileListened(addr)) {
      close(fd);
      // The test connection may have changed errno, so the value promised to callers is set again.
      errno = EADDRINUSE;
      return -1;
    }
    unlink(addr.sun_path);
    bound = bindAddr();
  }
  // The mode is set between bind() and listen(): until listen() connections are refused, so no
  // client gets in before the file is 0600.
  if (!bound || chmod(addr.sun_path, 0600) != 0 || listen(fd, 16) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace gs
