#include "net/PipeObjs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/DescriptorIO.h"
#include "platform/ServiceControl.h"

namespace gs {

namespace {

constexpr const char* kPipeServerException = "Pipe Server Exception: ";
constexpr const char* kPeerRefused = "Pipe peer of another user refused, uid=";
constexpr const char* kAlreadyRunning = "Pipe server already running: ";
constexpr uint32_t kDefaultBusyWaitMs = 2000;
constexpr size_t kReadChunk = 64 * 1024;

// The listening socket of a new server; a server already listening on the
// name keeps it and this one stays without (and says so).
int ListenPipeName(const std::string& name) {
  const int fd = ListenServiceSocket(name);
  if (fd < 0 && errno == EADDRINUSE) LogError(kAlreadyRunning + name);
  return fd;
}

void CloseFd(std::atomic<int>& fd) {
  const int old = fd.exchange(-1);
  if (old >= 0) close(old);
}

// How long one part of a transfer may wait for the descriptor: the pipe's
// time-out, at most what poll takes.
int PartWaitMs(uint32_t timeOut) { return static_cast<int>(std::min<uint32_t>(timeOut, 0x7FFFFFFF)); }

}  // namespace

// ---- TPipe ----------------------------------------------------------------------

TPipe::TPipe(uint32_t Tout) : TimeOut(Tout) {}

TPipe::~TPipe() { CloseFd(FFd); }

void TPipe::Disconnect() {
  FBroken.store(true);
  const int fd = FFd.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

bool TPipe::WaitReady(bool forWrite, TPipeError& err) const {
  const int fd = FFd.load();
  if (fd < 0 || FBroken.load()) {
    err = piperrUnknown;
    return false;
  }
  if (TimeOut == 0) return true;
  const int r = WaitDescriptor(fd, forWrite ? POLLOUT : POLLIN, PartWaitMs(TimeOut));
  if (r == 0)
    err = piperrTimeout;
  else if (r < 0)
    err = piperrUnknown;
  return r > 0;
}

bool TPipe::Read(void* buf, uint32_t bufsize, uint32_t& BytesRead, bool FullBuffer, TPipeError* PipeError) {
  BytesRead = 0;
  TPipeError err = piperrNone;
  bool ok = true;
  auto* out = static_cast<char*>(buf);
  while (BytesRead < bufsize) {
    if (!WaitReady(false, err)) {
      ok = false;
      break;
    }
    const ssize_t n = ReceiveSome(FFd.load(), out + BytesRead, bufsize - BytesRead, 0);
    // EAGAIN: a receive time-out that ReadAvailable set; the wait goes on.
    if (n < 0 && errno == EAGAIN && FReadSliceSet) continue;
    if (n <= 0) {  // an orderly close also ends the conversation
      err = piperrUnknown;
      ok = false;
      break;
    }
    BytesRead += static_cast<uint32_t>(n);
    if (!FullBuffer) break;
  }
  if (PipeError) *PipeError = err;
  return ok;
}

bool TPipe::Write(const void* buf, uint32_t bufsize, uint32_t& BytesWritten, TPipeError* PipeError) {
  BytesWritten = 0;
  TPipeError err = piperrNone;
  bool ok = true;
  if (bufsize > 0) {
    const int fd = FFd.load();
    size_t sent = 0;
    if (fd < 0 || FBroken.load()) {
      err = piperrUnknown;
      ok = false;
    } else if (!SendFully(fd, buf, bufsize, TimeOut == 0 ? -1 : PartWaitMs(TimeOut), &sent)) {
      err = errno == ETIMEDOUT ? piperrTimeout : piperrUnknown;
      ok = false;
    }
    BytesWritten = static_cast<uint32_t>(sent);
  }
  if (PipeError) *PipeError = err;
  return ok;
}

bool TPipe::ReadStr(std::string& str, uint32_t MaxLen, bool FullBuffer, TPipeError* PipeError) {
  str.resize(MaxLen);
  uint32_t got = 0;
  const bool ok = Read(str.data(), MaxLen, got, FullBuffer, PipeError);
  str.resize(ok ? got : 0);
  return ok;
}

bool TPipe::ReadLenStr(std::string& S, TPipeError* PipeError) {
  unsigned char prefix[4];
  uint32_t got = 0;
  // All four bytes: a prefix split over two segments must not shift the frame.
  if (!Read(prefix, 4, got, true, PipeError)) return false;
  const int32_t n = static_cast<int32_t>(prefix[0] | (uint32_t(prefix[1]) << 8) | (uint32_t(prefix[2]) << 16) |
                                         (uint32_t(prefix[3]) << 24));
  if (n <= 0) {
    S.clear();
    return true;
  }
  if (n > kMaxPipeFrame) {
    if (PipeError) *PipeError = piperrUnknown;
    return false;
  }
  // Grows with what arrives, so a peer that announces much and sends little
  // costs only what it sent.
  S.clear();
  const auto want = static_cast<size_t>(n);
  while (S.size() < want) {
    const size_t at = S.size();
    const auto chunk = static_cast<uint32_t>(std::min<size_t>(want - at, kReadChunk));
    S.resize(at + chunk);
    const bool ok = Read(S.data() + at, chunk, got, true, PipeError);
    S.resize(at + got);
    if (!ok) return false;
  }
  return true;
}

bool TPipe::WriteStr(const std::string& S, TPipeError* PipeError) {
  if (S.empty()) {
    if (PipeError) *PipeError = piperrNone;
    return true;
  }
  if (S.size() > 0x7FFFFFFFu) {
    if (PipeError) *PipeError = piperrUnknown;
    return false;
  }
  uint32_t written = 0;
  return Write(S.data(), static_cast<uint32_t>(S.size()), written, PipeError);
}

namespace {
// The length prefix and the bytes in one buffer, so they leave in one write.
std::string LenStrFrame(const std::string& S) {
  const auto n = static_cast<uint32_t>(S.size());
  std::string frame;
  frame.reserve(4 + S.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame += S;
  return frame;
}
}  // namespace

bool TPipe::WriteLenStr(const std::string& S, TPipeError* PipeError) {
  if (S.size() > static_cast<size_t>(kMaxPipeFrame)) {
    if (PipeError) *PipeError = piperrUnknown;
    return false;
  }
  return WriteStr(LenStrFrame(S), PipeError);
}

TPipe::TTryWrite TPipe::TryWriteLenStr(const std::string& S, uint32_t RestTimeoutMs) {
  const int fd = FFd.load();
  if (fd < 0 || FBroken.load() || S.size() > static_cast<size_t>(kMaxPipeFrame)) return TTryWrite::Failed;
  const std::string frame = LenStrFrame(S);
  ssize_t n = SendSome(fd, frame.data(), frame.size(), MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? TTryWrite::WouldBlock : TTryWrite::Failed;
  // Part of the frame went out: the rest must follow or the stream is lost.
  // A peer that stops reading must not hold the caller, so the rest has a
  // time limit, and past it the connection is broken. (Disconnect shuts the
  // socket down, so a pipe broken meanwhile fails the rest at once.)
  const auto done = static_cast<size_t>(n);
  const int limit = static_cast<int>(std::min<uint32_t>(RestTimeoutMs, 0x7FFFFFFF));
  if (!SendFullyWithin(fd, frame.data() + done, frame.size() - done, limit)) {
    Disconnect();
    return TTryWrite::Failed;
  }
  return TTryWrite::Written;
}

int TPipe::ReadAvailable(void* buf, uint32_t size, int waitMs) {
  const int fd = FFd.load();
  if (fd < 0 || FBroken.load()) return -1;
  if (waitMs < 0 || waitMs >= kReadSliceMs) {
    // A blocking read without the poll before it: one call less per answer.
    // The socket's receive time-out bounds it to a slice.
    if (!FReadSliceSet) {
      const timeval slice{0, kReadSliceMs * 1000};
      if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) return -1;
      FReadSliceSet = true;
    }
    const ssize_t n = ReceiveSome(fd, buf, size, 0);
    if (n > 0) return static_cast<int>(n);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  const int r = WaitDescriptor(fd, POLLIN, waitMs);
  if (r < 0) return -1;
  if (r == 0) return 0;
  const ssize_t n = ReceiveSome(fd, buf, size, MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

TLenStrBuffer::TNext TLenStrBuffer::Next(std::string& S) {
  const size_t left = FData.size() - FAt;
  if (left >= 4) {
    uint32_t prefix = 0;
    for (size_t i = 0; i < 4; ++i) prefix |= uint32_t(static_cast<unsigned char>(FData[FAt + i])) << (8 * i);
    const auto length = static_cast<int32_t>(prefix);
    if (length > kMaxPipeFrame) return TNext::Bad;
    const size_t body = length > 0 ? static_cast<size_t>(length) : 0;
    if (left - 4 >= body) {
      S.assign(FData, FAt + 4, body);
      FAt += 4 + body;
      if (FAt == FData.size()) Clear();
      return TNext::Frame;
    }
  }
  FData.erase(0, FAt);  // keep only the frame begun
  FAt = 0;
  return TNext::More;
}

void TLenStrBuffer::Clear() {
  FData.clear();
  FAt = 0;
}

bool TPipe::IsAlive() const {
  const int fd = FFd.load();
  if (fd < 0 || FBroken.load()) return false;
  return WaitDescriptor(fd, POLLRDHUP, 0) == 0;
}

// ---- TPipeServer ----------------------------------------------------------------

TPipeServer::TPipeServer(const std::string& AName, uint32_t Tout) : TPipe(Tout) {
  FServer = true;
  FPipeName = AName;
  FListenFd.store(ListenPipeName(AName));
  FOwnsListener = true;
}

TPipeServer::TPipeServer(const std::string& AName, int listenFd, uint32_t Tout, const std::atomic<bool>* stop)
    : TPipe(Tout), FStop(stop) {
  FServer = true;
  FPipeName = AName;
  FListenFd.store(listenFd);
}

TPipeServer::~TPipeServer() {
  if (FOwnsListener) CloseFd(FListenFd);
}

void TPipeServer::Disconnect() {
  // Wakes a pending accept of its own listener. A connection taken from a
  // wait thread's listener leaves it alone: shut down, it would refuse every
  // client that comes after this one.
  const int lfd = FListenFd.load();
  if (FOwnsListener && lfd >= 0) shutdown(lfd, SHUT_RDWR);
  TPipe::Disconnect();
}

bool TPipeServer::Connect() {
  for (;;) {
    const int lfd = FListenFd.load();
    if (lfd < 0 || FBroken.load() || (FStop && FStop->load())) return false;
    // Short polls, so that a stop asked for by the owner is seen.
    const int ready = WaitDescriptor(lfd, POLLIN, 100);
    if (ready == 0) continue;
    if (ready < 0) return false;
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return false;
    }
    uint32_t uid = 0;
    if (!PeerIsOwnUser(fd, &uid)) {
      close(fd);
      LogError(std::string(kPeerRefused) + std::to_string(uid));
      continue;
    }
    if (FBroken.load()) {
      close(fd);
      return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    CloseFd(FFd);
    FFd.store(fd);
    return true;
  }
}

// ---- TPipeClient ----------------------------------------------------------------

TPipeClient::TPipeClient(const std::string& AName, uint32_t Tout, bool WaitForServer) : TPipe(Tout) {
  FPipeName = AName;
  sockaddr_un addr;
  if (!ServiceSocketAddress(AName, addr)) return;
  const uint32_t waitMs = TimeOut ? TimeOut : kDefaultBusyWaitMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      // A socket under our name held by another user is not our server.
      if (!PeerIsOwnUser(fd)) {
        close(fd);
        return;
      }
      FFd.store(fd);
      Success = true;
      return;
    }
    const int err = errno;
    close(fd);
    // No server yet (restarting) or a full backlog (busy): wait for it.
    const bool missing = err == ENOENT || err == ECONNREFUSED;
    const bool retry = (missing && WaitForServer) || err == EAGAIN || err == EINTR;
    if (!retry || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- threads ----------------------------------------------------------------

TPipeServerThread::TPipeServerThread(TPipeServer* FPipe, bool CreateSuspended)
    : TSafeThread(CreateSuspended), Pipe(FPipe) {
  SetFreeOnTerminate(true);
}

TPipeServerThread::~TPipeServerThread() { delete Pipe; }

TPipeServerWaitThread::TPipeServerWaitThread(const std::string& AName, TPipeServerWaitProc Proc, uint32_t Tout_)
    : TSafeThread(false), PipeName(AName), FProc(std::move(Proc)), Tout(Tout_) {
  // Bound here, so that a client may connect as soon as the constructor returns.
  FListenFd = ListenPipeName(AName);
}

TPipeServerWaitThread::~TPipeServerWaitThread() {
  Disconnect();
  // The name goes with the server that made it, so none is left behind.
  if (FListenFd >= 0) {
    close(FListenFd);
    unlink(ServiceSocketPath(PipeName).c_str());
  }
}

void TPipeServerWaitThread::Disconnect() {
  Terminate();
  if (FListenFd >= 0) shutdown(FListenFd, SHUT_RDWR);
}

void TPipeServerWaitThread::Execute() {
  while (!IsTerminated()) {
    try {
      std::unique_ptr<TPipeServer> server(new TPipeServer(PipeName, FListenFd, Tout, &FTerminated));
      if (!server->Connect()) break;
      TPipeServerThread* worker = nullptr;
      if (FProc) FProc(worker, server.get());
      if (worker) server.release();  // now the worker's
    } catch (const std::exception& e) {
      LogError(std::string(kPipeServerException) + e.what());
    }
  }
}

}  // namespace gs
