/*
 * Wraps TCP and UDP sockets, with an optional TLS session on top, in an object that reports
 * Windows-style error codes from POSIX calls. The object opens, listens or adopts a handle;
 * GetSocket and SetupHandle prepare it, FillSockAddr builds its address, and Disconnect ends it
 * under FSocketLock, which the address accessors share. SendStep and ReadData choose between TLS,
 * datagram and stream, and WriteData and WriteAll build on SendStep. A failed open or listen
 * leaves its code in FLastError, a failed send in FSendError. The free functions add exact reads
 * and length-prefixed strings, a wake-up event made of two loopback sockets, and socket sets
 * waited on together.
 */
#include "net/SocketsUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "crypto/SSLUnit.h"
#include "platform/DescriptorIO.h"

namespace gs {

// Milliseconds. The constructor copies this and DefaultAllowIPv6 into the object, so a later
// change reaches new objects only.
uint32_t DefaultSocketTimeout = 60000;
bool DefaultAllowIPv6 = false;
bool ServerShuttingDown = false;

namespace {

constexpr char kSocketErrorFormat[] = "Socket error: %s (%d), on API '%s'";
constexpr char kApiListen[] = "listen";
constexpr char kApiOpen[] = "open";
constexpr char kShutdownFailure[] = "%s SocketShutdownFailure %d";
constexpr char kCloseFailure[] = "%s CloseSocketFailure %d";
constexpr char kRetrySucceeded[] = " (retry suceeded)";
constexpr char kBroadcastAddress[] = "255.255.255.255";
// SendStep narrows the size to 32 bits for the TLS write, so no single piece may be larger.
constexpr intptr_t kMaxPiece = INT32_MAX;
// The read size AcceptData falls back on when the kernel counts no waiting bytes but the TLS
// session says there is data.
constexpr int32_t kTLSReadWhenUncounted = 2048;

std::string ProgramFileName() { return program_invocation_short_name; }

// 1500 gives 1 s and 500000 µs. 0 gives a zero timeval, which the socket time-out options take as
// no limit.
timeval MsToTimeval(uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

int SetIntOption(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value); }

void SetHandleTimeouts(int fd, uint32_t ms) {
  const timeval tv = MsToTimeval(ms);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A send or receive error that waiting will not cure.
bool HardSendError(int32_t code) { return code != 0 && !WaitingCuresSocketError(code); }

}  // namespace

// ---- addresses ----------------------------------------------------------------

TServerHostToInAddr ServerHostToInAddr = nullptr;
THostToIPv4 HostToIPv4 = nullptr;

// The address comes back in network byte order, 0 when nothing was found. The installed hook is
// asked first unless SystemOnly is set; otherwise the system's first IPv4 answer is taken.
uint32_t HostToInAddr(const std::string& Name, bool SystemOnly) {
  uint32_t server = 0;
  if (!SystemOnly && ServerHostToInAddr && ServerHostToInAddr(Name, server)) return server;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (Name.empty() || getaddrinfo(Name.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
  uint32_t result = 0;
  for (const addrinfo* r = res; r; r = r->ai_next)
    if (r->ai_family == AF_INET) {
      result = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr;
      break;
    }
  freeaddrinfo(res);
  return result;
}

// In the IPv4 branch Name wins over Address and is looked up here. The IPv6 branch ignores Name
// and takes only a numeric Address, so SelectIPv6Target must have resolved the name first.
socklen_t FillSockAddr(const std::string& Name, const std::string& Address, uint16_t Port, bool ForConnect, bool IPv6,
                       TSockAddrStorage& Addr, bool* Success) {
  bool ok = true;
  if (IPv6) {
    Addr = TSockAddrStorage{};
    bool looked = false;
    if (!Address.empty() || ForConnect) {
      addrinfo hints{};
      hints.ai_family = AF_INET6;
      hints.ai_flags = ForConnect ? AI_NUMERICHOST : (AI_PASSIVE | AI_NUMERICHOST);
      addrinfo* res = nullptr;
      const std::string service = std::to_string(Port);
      if (getaddrinfo(Address.empty() ? nullptr : Address.c_str(), service.c_str(), &hints, &res) == 0 && res) {
        std::memcpy(&Addr, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof Addr));
        freeaddrinfo(res);
        looked = true;
      } else {
        ok = false;
      }
    }
    // For a listener without an address this leaves the all-zero IPv6 address, which means every
    // interface. A text that failed to parse ends here as well, with ok False to tell the two
    // apart.
    if (!looked) {
      Addr.in6.sin6_family = AF_INET6;
      Addr.in6.sin6_port = htons(Port);
    }
    if (Success) *Success = ok;
    return sizeof(sockaddr_in6);
  }
  std::memset(&Addr.in4, 0, sizeof Addr.in4);
  Addr.in4.sin_family = AF_INET;
  if (Name.empty()) {
    // The broadcast address has the same all-ones value as the failure mark, so the check that
    // follows tells it apart by its text.
    Addr.in4.sin_addr.s_addr = (!Address.empty() || ForConnect) ? inet_addr(Address.c_str()) : INADDR_ANY;
    // inet_addr answers INADDR_NONE for a text it cannot read.
    if (!Address.empty() && Addr.in4.sin_addr.s_addr == INADDR_NONE && Address != kBroadcastAddress) ok = false;
  } else {
    Addr.in4.sin_addr.s_addr = HostToInAddr(Name, false);
    ok = Addr.in4.sin_addr.s_addr != 0;
  }
  Addr.in4.sin_port = htons(Port);
  if (Success) *Success = ok;
  return sizeof(sockaddr_in);
}

// ---- TCustomWinSocket -------------------------------------------------------------

TCustomWinSocket::TCustomWinSocket(int32_t ASocket) : TCustomWinSocket(ASocket, -1) {}

// A negative HandleTimeout means a handle with no options set yet, which gets the full TCP set-up.
// Otherwise the handle is taken as prepared with that time-out in milliseconds: with 60000 on both
// sides no system call is made.
TCustomWinSocket::TCustomWinSocket(int32_t ASocket, int64_t HandleTimeout)
    : FSocket(ASocket), FConnected(ASocket != -1), FAllowIPv6(DefaultAllowIPv6), FTimeout(DefaultSocketTimeout) {
  if (ASocket == -1) return;
  if (HandleTimeout < 0)
    SetupHandle(ASocket, stTCP);
  else if (HandleTimeout != FTimeout)
    SetHandleTimeouts(ASocket, FTimeout);
}

TCustomWinSocket::~TCustomWinSocket() {
  if (FConnected && FSocket != -1) TCustomWinSocket::Disconnect(FSocket, false);
  // Disconnect shuts the TLS session down without freeing it, so it is freed here.
  DropSession();
}

// Close-on-exec keeps programs started later from inheriting the socket. Time-outs and the
// blocking mode are set for TCP only.
void TCustomWinSocket::SetupHandle(int32_t handle, TSocketType type) {
  const int flags = fcntl(handle, F_GETFD);
  if (flags >= 0) fcntl(handle, F_SETFD, flags | FD_CLOEXEC);
  if (type == stTCP) {
    int nonBlocking = FBlocking ? 0 : 1;
    ioctl(handle, FIONBIO, &nonBlocking);
    SetHandleTimeouts(handle, FTimeout);
  }
  // Lets a restarted listener bind its port while old connections on it are still in TIME_WAIT.
  SetIntOption(handle, SOL_SOCKET, SO_REUSEADDR, 1);
}

// FIPv6 and FSocketType must be settled before, since a socket's family and type cannot be changed
// later.
int32_t TCustomWinSocket::GetSocket(bool) {
  const int family = FIPv6 ? AF_INET6 : AF_INET;
  const int type = FSocketType == stUDP ? SOCK_DGRAM : SOCK_STREAM;
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetupHandle(fd, FSocketType);
  return fd;
}

socklen_t TCustomWinSocket::AddrLength() const { return FIPv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// Works on the caller's copies. A name with an IPv6 answer is replaced by its numeric address and
// cleared, so FillSockAddr need not look it up; a name without one goes on as IPv4.
void TCustomWinSocket::SelectIPv6Target(std::string& Name, std::string& Address) {
  if (!FAllowIPv6) return;
  if (!Address.empty()) {
    FIPv6 = LooksLikeIPv6(Address);
  } else if (!Name.empty()) {
    const std::string target = ResolveIPv6Host(Name);
    if (!target.empty()) {
      Address = target;
      Name.clear();
      FIPv6 = true;
    } else {
      FIPv6 = false;
    }
  }
}

// Gives 0 on success, -1 when already connected or when no socket could be made, else the error
// code. A negative QueueSize asks for the longest queue, which Linux cuts to its own limit.
int32_t TCustomWinSocket::WinsockListen(const std::string& Name, const std::string& Address, uint16_t Port,
                                        int32_t QueueSize) {
  if (FConnected) return -1;
  // Closes and frees a TLS session left from an earlier use of the object.
  SSLCheck(true);
  std::string name = Name, address = Address;
  SelectIPv6Target(name, address);
  FSocket = GetSocket(true);
  if (FSocket == -1) return -1;
  bool filled = true;
  const socklen_t len = FillSockAddr(name, address, Port, false, FIPv6, FAddr, &filled);
  int32_t result = 0;
  // An address text that does not parse would otherwise listen on every
  // interface.
  if (!filled) {
    result = WSAHOST_NOT_FOUND;
  } else if (bind(FSocket, &FAddr.sa, len) != 0) {
    result = WSAGetLastError();
  } else if (FSocketType == stTCP && listen(FSocket, QueueSize < 0 ? INT32_MAX : QueueSize) != 0) {
    result = WSAGetLastError();
  }
  FLastError = result;
  if (result != 0) {
    Disconnect(FSocket, false);
  } else {
    FConnected = FSocket != -1;
    if (FSocketType == stTCP) FListenTimeout = FTimeout;
  }
  return result;
}

void TCustomWinSocket::Listen(const std::string& Name, const std::string& Address, uint16_t Port, int32_t QueueSize) {
  const int32_t result = WinsockListen(Name, Address, Port, QueueSize);
  FLastError = result;
  if (result != 0) throw ESocketError(FormatAnsi(kSocketErrorFormat, {SocketErrorText(result), result, kApiListen}));
}

int32_t TCustomWinSocket::WinsockOpen(const std::string& Name, const std::string& Address, uint16_t Port,
                                      bool ForceAllowIPv6) {
  if (ForceAllowIPv6) FAllowIPv6 = true;
  if (FConnected) return -1;
  SSLCheck(true);
  // Kept because SelectIPv6Target clears the name once it has an IPv6 address, and the second
  // attempt below needs it for IPv4.
  const std::string givenName = Name;
  std::string name = Name, address = Address;
  SelectIPv6Target(name, address);
  FSocket = GetSocket(true);
  if (FSocket == -1) return -1;
  // ConnectSSL later hands this to the TLS session as the server name.
  FRemoteTarget = !name.empty() ? name : address;
  if (!FLocalAddress.empty() || FLocalPort != 0) {
    TSockAddrStorage local{};
    const socklen_t len = FillSockAddr(std::string(), FLocalAddress, FLocalPort, false, FIPv6, local, nullptr);
    bind(FSocket, &local.sa, len);
  }
  int32_t result = 0;
  // The second round runs only when a given name led to IPv6 and that connect failed. It resolves
  // the name again as IPv4 on a new socket, because the old one is bound to its family.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool resolved = true;
    const socklen_t len = FillSockAddr(name, address, Port, true, FIPv6, FAddr, &resolved);
    if (FSocketType == stUDP) {
      // An unresolved target would send to 0.0.0.0, the local host.
      result = resolved ? 0 : WSAHOST_NOT_FOUND;
      if (resolved && address == kBroadcastAddress) SetIntOption(FSocket, SOL_SOCKET, SO_BROADCAST, 1);
      break;
    }
    if (!resolved) {
      // Connecting to the unspecified address would reach the local host.
      result = WSAHOST_NOT_FOUND;
    } else if (connect(FSocket, &FAddr.sa, len) != 0) {
      const int err = errno;
      // A blocking connect only says "in progress" when its send time-out ran out.
      result = (err == EINPROGRESS && FBlocking) ? WSAETIMEDOUT : SocketErrorFromErrno(err);
    } else {
      result = 0;
    }
    // WSAEWOULDBLOCK from a non-blocking connect means that it is still under way, so it triggers
    // no second attempt.
    const bool failed = (result != 0 && result != WSAEWOULDBLOCK) || FSocket == -1;
    if (attempt == 0 && FIPv6 && !givenName.empty() && failed) {
      address.clear();
      name = givenName;
      Disconnect(FSocket, false);
      FIPv6 = false;
      FSocket = GetSocket(true);
      if (FSocket == -1) {
        result = -1;
        break;
      }
      continue;
    }
    break;
  }
  // Stored before a connect under way is turned into 0, so a caller of WinsockOpen can still see
  // that the connection is not finished.
  FLastError = result;
  if (result == WSAEWOULDBLOCK) result = 0;
  if (result != 0) {
    if (FSocket != -1) Disconnect(FSocket, false);
  } else {
    FConnected = FSocket != -1;
  }
  return result;
}

void TCustomWinSocket::Open(const std::string& Name, const std::string& Address, uint16_t Port) {
  const int32_t result = WinsockOpen(Name, Address, Port, false);
  FLastError = result;
  if (result != 0) throw ESocketError(FormatAnsi(kSocketErrorFormat, {SocketErrorText(result), result, kApiOpen}));
}

// accept4 sets close-on-exec in the same step, leaving no moment in which another thread's fork
// could pass the handle on. pError may be null and gets 0 on success.
int32_t TCustomWinSocket::Accept(int32_t Socket, int32_t* pError) {
  const int fd = accept4(Socket, nullptr, nullptr, SOCK_CLOEXEC);
  if (pError) *pError = fd < 0 ? WSAGetLastError() : 0;
  return fd < 0 ? -1 : fd;
}

void TCustomWinSocket::Connect(int32_t) {}

// Closes only the object's current handle; another number, or a second call after the first, ends
// without touching a descriptor. CheckErrors decides what is logged and returned, not whether the
// handle is closed.
bool TCustomWinSocket::Disconnect(int32_t Socket, bool CheckErrors) {
  std::lock_guard<TCriticalSection> guard(FSocketLock);
  bool result = true;
  // The TLS shutdown comes first, because it needs the socket still open to tell the peer.
  SSLCheck(false);
  if (Socket == -1 || Socket != FSocket) return result;
  if (FSocketType == stTCP && shutdown(FSocket, SHUT_WR) != 0) {
    const int32_t code = WSAGetLastError();
    // A socket that was not connected, such as a listener, has no sending side to shut down, so
    // that code is no failure.
    if (CheckErrors && code != WSAENOTCONN) {
      result = false;
      std::string message = FormatAnsi(kShutdownFailure, {ProgramFileName(), code});
      if (code == WSAEINPROGRESS || code == WSAEINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (shutdown(FSocket, SHUT_WR) == 0) {
          result = true;
          message += kRetrySucceeded;
        }
      }
      LogError(message);
    }
  }
  // close() releases the descriptor even when it reports an error, so it is
  // never retried: a retry could close a descriptor another thread just got.
  if (close(FSocket) != 0) {
    const int32_t code = WSAGetLastError();
    if (CheckErrors && code != WSAENOTCONN) {
      result = false;
      LogError(FormatAnsi(kCloseFailure, {ProgramFileName(), code}));
    }
  }
  FSocket = -1;
  FConnected = false;
  FListenTimeout = -1;
  return result;
}

void TCustomWinSocket::Close() { Disconnect(FSocket, false); }

// Returns the bytes moved, 0 on failure, with the reason in FSendError. Size must not exceed
// kMaxPiece.
intptr_t TCustomWinSocket::SendStep(const void* Buf, intptr_t Size) {
  if (FSendBandWidth.Max > 0) BandWidthWait(Size, FSendBandWidth);
  intptr_t n;
  if (FSSL) {
    n = SSLWrite(FSSL, Buf, static_cast<int32_t>(Size));
    // The TLS layer only says "nothing moved"; on a blocking socket that is a failure.
    FSendError = n > 0 ? 0 : (FBlocking ? WSAECONNABORTED : WSAEWOULDBLOCK);
    return n < 0 ? 0 : n;
  }
  // Datagrams go to FAddr: the target set by WinsockOpen or WriteDataTo, or the sender of the last
  // datagram read, so a write after a read answers that sender.
  if (FSocketType == stUDP)
    n = SendSomeTo(FSocket, Buf, static_cast<size_t>(Size), 0, &FAddr.sa, AddrLength());
  else
    n = SendSome(FSocket, Buf, static_cast<size_t>(Size), 0);
  FSendError = n < 0 ? WSAGetLastError() : 0;
  return n < 0 ? 0 : n;
}

// Stops at the first piece not sent in full and returns what went out until then. 3000000000 bytes
// go as pieces of 2147483647 and 852516353.
intptr_t TCustomWinSocket::WriteData(const void* Buf, intptr_t Size, bool& Error) {
  Error = false;
  intptr_t total = 0;
  const char* p = static_cast<const char*>(Buf);
  while (Size > 0) {
    const intptr_t piece = std::min(Size, kMaxPiece);
    const intptr_t n = SendStep(p, piece);
    total += n;
    if (n != piece) break;
    p += piece;
    Size -= piece;
  }
  return total;
}

intptr_t TCustomWinSocket::WriteData(const void* Buf, intptr_t Size) {
  bool error = false;
  return WriteData(Buf, Size, error);
}

// Replaces FAddr, so later plain writes on a UDP socket go to this target too. Returns 0 when the
// target cannot be resolved.
intptr_t TCustomWinSocket::WriteDataTo(const void* Buf, intptr_t Size, const std::string& Name,
                                       const std::string& Address, uint16_t Port) {
  bool ok = false;
  FillSockAddr(Name, Address, Port, true, FIPv6, FAddr, &ok);
  return ok ? WriteData(Buf, Size) : 0;
}

// Sends everything or gives False, possibly after part has gone out. TimeoutMS limits each wait
// for room, not the whole call; with 0 a short write is tried again only if it moved something.
bool TCustomWinSocket::WriteAll(const void* Buf, uint64_t Size, uint64_t ChunkSize, uint32_t TimeoutMS) {
  const char* p = static_cast<const char*>(Buf);
  uint64_t sent = 0;
  while (sent < Size) {
    // Nothing sent to a closed socket is not a success.
    if (!FConnected) return false;
    // Size 10 with chunks of 4 goes as 4, 4 and 2; ChunkSize 0 sends all that is left in one
    // piece.
    const uint64_t piece = (ChunkSize > 0 && sent + ChunkSize <= Size) ? ChunkSize : Size - sent;
    bool error = false;
    const intptr_t n = WriteData(p + sent, static_cast<intptr_t>(std::min<uint64_t>(piece, INTPTR_MAX)), error);
    sent += static_cast<uint64_t>(n);
    if (static_cast<uint64_t>(n) < piece) {
      // A send that failed outright fails again at once: waiting would spin.
      if (HardSendError(FSendError)) return false;
      if (TimeoutMS > 0) {
        const int32_t w = SockWriteWait(static_cast<int32_t>(std::min<uint32_t>(TimeoutMS, INT32_MAX)));
        if (w <= 0) return false;
      } else if (n == 0) {
        return false;
      }
    }
  }
  return true;
}

// A failure and a closed connection both give 0, so the caller cannot tell them apart here. For
// UDP the sender's address lands in FAddr.
int32_t TCustomWinSocket::ReadData(void* Buf, int32_t Size) {
  if (FRecvBandWidth.Max > 0) BandWidthWait(Size, FRecvBandWidth);
  ssize_t n;
  if (FSSL) {
    n = SSLRead(FSSL, Buf, Size);
  } else if (FSocketType == stUDP) {
    socklen_t len = sizeof FAddr;
    n = ReceiveSomeFrom(FSocket, Buf, static_cast<size_t>(Size < 0 ? 0 : Size), 0, &FAddr.sa, &len);
  } else {
    n = ReceiveSome(FSocket, Buf, static_cast<size_t>(Size < 0 ? 0 : Size), 0);
  }
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

// Returns the bytes read, 0 when the connection closed or failed, and -1 when no data came in
// time.
int32_t TCustomWinSocket::ReadDataWithin(void* Buf, int32_t Size, int32_t MS) {
  // TLS records, datagrams and a limited rate keep the wait first.
  if (FSSL || FSocketType != stTCP || FRecvBandWidth.Max > 0) return WaitForData(MS) ? ReadData(Buf, Size) : -1;
  // Reading before waiting saves a system call when data is already there; only "nothing yet" goes
  // on to the wait.
  const ssize_t n = ReceiveSome(FSocket, Buf, static_cast<size_t>(Size < 0 ? 0 : Size), MSG_DONTWAIT);
  if (n >= 0) return static_cast<int32_t>(n);
  if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
  const int32_t ready = WaitSocketReadable(FSocket, MS, false);
  if (ready <= 0) return ready == 0 ? -1 : 0;
  return ReadData(Buf, Size);
}

// The TLS session may hold bytes already taken off the socket, which a wait on the handle would
// miss, so the session is asked instead.
bool TCustomWinSocket::WaitForData(int32_t MS) {
  if (FSSL) return SSLWaitForData(FSSL, MS);
  return WaitSocketReadable(FSocket, MS, false) > 0;
}

// Looks at the handle alone and passes the result on: above 0 ready, 0 timed out, below 0 failed.
int32_t TCustomWinSocket::SockWait(int32_t MS) { return WaitSocketReadable(FSocket, MS, false); }

int32_t TCustomWinSocket::SockWriteWait(int32_t TimeoutMS) { return WaitSocketWritable(FSocket, TimeoutMS); }

// A negative SuggestedTimeout means the object's own time-out. True with empty Data means that the
// socket was readable but gave no bytes, as after the peer closed.
bool TCustomWinSocket::AcceptData(std::string& Data, int32_t SuggestedTimeout) {
  Data.clear();
  const int32_t ms =
      SuggestedTimeout < 0 ? static_cast<int32_t>(std::min<uint32_t>(FTimeout, INT32_MAX)) : SuggestedTimeout;
  if (!WaitForData(ms)) return false;
  int count = 0;
  if (ioctl(FSocket, FIONREAD, &count) != 0) return false;
  // Bytes waiting inside the TLS session are not in the kernel's count; a zero size here would
  // read nothing and look like a close.
  if (FSSL && count == 0) count = kTLSReadWhenUncounted;
  Data.resize(static_cast<size_t>(count));
  const int32_t n = ReadData(Data.data(), count);
  Data.resize(static_cast<size_t>(n));
  return true;
}

// Sending zero bytes on TCP moves nothing but fails when the kernel already knows of an error. A
// peer that vanished silently still counts as alive. UDP is left out because there it would send a
// real empty datagram.
bool TCustomWinSocket::IsAlive() {
  if (FSocketType == stUDP) return true;
  return SendSome(FSocket, "", 0, 0) >= 0;
}

// Zero or a negative value removes the limit, since a zero timeval means no time-out.
void TCustomWinSocket::SetRecvTimeout(int32_t TimeoutMS) {
  FListenTimeout = -1;
  const timeval tv = MsToTimeval(static_cast<uint32_t>(std::max(TimeoutMS, 0)));
  setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void TCustomWinSocket::SetSendTimeout(int32_t TimeoutMS) {
  FListenTimeout = -1;
  const timeval tv = MsToTimeval(static_cast<uint32_t>(std::max(TimeoutMS, 0)));
  setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The limit holds for each direction separately; 0 turns the waiting off.
void TCustomWinSocket::SetMaxBandWidth(intptr_t Value) {
  FSendBandWidth.Max = Value;
  FRecvBandWidth.Max = Value;
}

// A session left from an earlier hand-over on this object is freed without a
// shutdown: nothing of it may reach the stream the new session starts on.
void TCustomWinSocket::DropSession() {
  if (!FSSL) return;
  OpenSSLApi.SSL_free(FSSL);
  FSSL = nullptr;
}

// The socket must already be connected. The session stays in FSSL even when the handshake fails,
// and the next hand-over, SSLCheck or the destructor frees it.
int32_t TCustomWinSocket::AcceptSSL(SSL_CTX* ctx, std::string* PTrace) {
  DropSession();
  FSSL = SSLNewSession(ctx);
  if (!FSSL) return 0;
  OpenSSLApi.SSL_set_fd(FSSL, FSocket);
  // Cleared for the new session, or SSLCheck would take it as already shut down and tell the peer
  // nothing.
  FSSLCloseCalled = false;
  return SSLAcceptHandshake(FSSL, PTrace);
}

int32_t TCustomWinSocket::ConnectSSL(SSL_CTX* ctx, std::string* PTrace, const std::string& AllowedCiphers) {
  DropSession();
  FSSL = SSLNewSession(ctx);
  if (!FSSL) return 0;
  OpenSSLApi.SSL_set_fd(FSSL, FSocket);
  // The cipher list and the server name travel in the first handshake message, so both must be set
  // before the handshake starts.
  if (!AllowedCiphers.empty()) OpenSSLApi.SSL_set_cipher_list(FSSL, AllowedCiphers.c_str());
  if (!FRemoteTarget.empty()) SSLSetServerName(FSSL, FRemoteTarget);
  FSSLCloseCalled = false;
  return SSLConnectHandshake(FSSL, PTrace);
}

// The shutdown is sent once per session: after Disconnect has sent it, a later call with DoFree
// only frees. Exceptions are swallowed so that closing the socket goes on.
void TCustomWinSocket::SSLCheck(bool DoFree) {
  if (!FSSL) return;
  try {
    ::SSL* session = FSSL;
    // Cleared before the shutdown, so that if it throws the object does not keep a session it has
    // given up.
    if (DoFree) FSSL = nullptr;
    if (!FSSLCloseCalled) {
      SSLShutdownSession(session);
      FSSLCloseCalled = true;
    }
    if (DoFree) OpenSSLApi.SSL_free(session);
  } catch (...) {
  }
}

// ---- address accessors -----------------------------------------------------------

namespace {

// The accessors hand the system the whole 28 bytes: a handle adopted from an
// IPv6 listener is IPv6 whatever this object's family flag says, and Linux
// would cut its address short silently.
std::string AddrText(const TSockAddrStorage& a) {
  if (a.sa.sa_family == AF_INET6) return SockAddrToStr(a);
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a.in4.sin_addr, text, sizeof text) ? text : "";
}

uint16_t AddrPort(const TSockAddrStorage& a) {
  return ntohs(a.sa.sa_family == AF_INET6 ? a.in6.sin6_port : a.in4.sin_port);
}

}  // namespace

std::string TCustomWinSocket::GetLocalAddress() {
  // Disconnect takes the same lock, so the handle cannot be closed and its number reused between
  // the test and the query.
  std::lock_guard<TCriticalSection> guard(FSocketLock);
  if (FSocket == -1) return std::string();
  TSockAddrStorage a{};
  socklen_t len = sizeof a;
  if (getsockname(FSocket, &a.sa, &len) != 0) return std::string();
  return AddrText(a);
}

std::string TCustomWinSocket::GetLocalHost() {
  std::lock_guard<TCriticalSection> guard(FSocketLock);
  if (FSocket == -1) return std::string();
  char name[256];
  if (gethostname(name, sizeof name) != 0) return std::string();
  // gethostname may leave a cut-off name without its ending zero.
  name[sizeof name - 1] = 0;
  return name;
}

// Gives -1 without a socket or on failure, where GetRemotePort gives 0.
int32_t TCustomWinSocket::GetLocalPort() {
  std::lock_guard<TCriticalSection> guard(FSocketLock);
  if (FSocket == -1) return -1;
  TSockAddrStorage a{};
  socklen_t len = sizeof a;
  if (getsockname(FSocket, &a.sa, &len) != 0) return -1;
  return AddrPort(a);
}

std::string TCustomWinSocket::GetRemoteHost() { return std::string(); }

std::string TCustomWinSocket::GetRemoteAddress() {
  std::lock_guard<TCriticalSection> guard(FSocketLock);
  if (!FConnected) return std::string();
  // An unconnected UDP socket has no peer to ask for, so this is the last target or the last
  // sender.
  if (FSocketType == stUDP) return GetSockaddrInAsString();
  TSockAddrStorage a{};
  socklen_t len = sizeof a;
  if (getpeername(FSocket, &a.sa, &len) != 0) return std::string();
  return AddrText(a);
}

int32_t TCustomWinSocket::GetRemotePort() {
  std::lock_guard<TCriticalSection> guard(FSocketLock);
  if (FSocket == -1 || !FConnected) return 0;
  if (FSocketType == stUDP) return AddrPort(FAddr);
  TSockAddrStorage a{};
  socklen_t len = sizeof a;
  if (getpeername(FSocket, &a.sa, &len) != 0) return 0;
  return AddrPort(a);
}

std::string TCustomWinSocket::GetSockaddrInAsString() { return AddrText(FAddr); }

// ---- exact reads and length-prefixed strings ---------------------------------------

bool SocketReadExact(void* Buf, int32_t Count, TCustomWinSocket& Socket, uint32_t TimeoutMS, int32_t* LastRead) {
  // LastRead changes the contract: when given, the first bytes that arrive are enough. With Count
  // 100 and 40 bytes there, the call returns True and sets it to 40; without LastRead it goes on
  // until 100. TimeoutMS applies to each wait.
  if (LastRead) *LastRead = 0;
  if (Count == 0) return true;
  if (Count < 0) return false;
  char* p = static_cast<char*>(Buf);
  int32_t done = 0;
  const int32_t ms = static_cast<int32_t>(std::min<uint32_t>(TimeoutMS, INT32_MAX));
  while (Socket.Connected()) {
    int32_t n = 0;
    if (!Socket.WaitForData(ms) || (n = Socket.ReadData(p + done, Count - done)) <= 0) {
      // After a partial read the place in the stream is lost, so the connection is closed rather
      // than left for a reader that would start mid-value.
      Socket.Close();
      return false;
    }
    done += n;
    if (done >= Count || LastRead) {
      if (LastRead) *LastRead = n;
      return true;
    }
  }
  return false;
}

bool SocketReadInt32(int32_t& Value, TCustomWinSocket& Socket, uint32_t TimeoutMS) {
  uint8_t b[4];
  if (!SocketReadExact(b, 4, Socket, TimeoutMS)) return false;
  // Lowest byte first on any machine: the bytes 16, 1, 0, 0 give 16 + 256 = 272.
  Value = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  return true;
}

bool SocketReadLenStr(std::string& S, TCustomWinSocket& Socket, int32_t TimeoutMS, int32_t MaxLen) {
  int32_t len = 0;
  const uint32_t ms = static_cast<uint32_t>(std::max(TimeoutMS, 0));
  // The length is checked before the string grows, so a wrong prefix cannot ask for a huge buffer.
  // A refused length leaves its payload unread, and the next framed read would start inside it.
  if (!SocketReadInt32(len, Socket, ms) || len < 0 || len > MaxLen) return false;
  S.resize(static_cast<size_t>(len));
  if (len == 0) return true;
  return SocketReadExact(S.data(), len, Socket, ms);
}

bool SocketWriteInt32(int32_t Value, TCustomWinSocket& Socket) {
  const uint32_t v = static_cast<uint32_t>(Value);
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return Socket.WriteAll(b, 4, 0, 0);
}

// The prefix counts bytes. An empty string sends four zero bytes and nothing after them.
bool SocketWriteLenStr(const std::string& S, TCustomWinSocket& Socket) {
  if (S.size() >= static_cast<size_t>(INT32_MAX)) return false;
  if (!SocketWriteInt32(static_cast<int32_t>(S.size()), Socket)) return false;
  return Socket.WriteAll(S.data(), S.size(), 0, 0);
}

// ---- wake-up events ----------------------------------------------------------------

namespace {

void CloseBoth(TSocketEvent& e) {
  if (e.read >= 0) close(e.read);
  if (e.write >= 0) close(e.write);
  // Marks both ends as gone, so the destructor closes nothing twice after a failed constructor.
  e.read = e.write = -1;
}

}  // namespace

// Two loopback UDP sockets connected to each other. Both bind to port 0, so the system picks the
// ports and getsockname reads them back. Connecting the read end as well makes the kernel drop
// datagrams from other senders.
TSocketEvent::TSocketEvent() {
  read = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  write = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in readAddr{}, writeAddr{};
  socklen_t readLen = sizeof readAddr, writeLen = sizeof writeAddr;
  // Each step runs only when the ones before it succeeded.
  const bool made = read >= 0 && write >= 0 && bind(read, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    bind(write, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    getsockname(read, reinterpret_cast<sockaddr*>(&readAddr), &readLen) == 0 &&
                    connect(write, reinterpret_cast<sockaddr*>(&readAddr), readLen) == 0 &&
                    getsockname(write, reinterpret_cast<sockaddr*>(&writeAddr), &writeLen) == 0 &&
                    connect(read, reinterpret_cast<sockaddr*>(&writeAddr), writeLen) == 0;
  if (!made) CloseBoth(*this);
}

TSocketEvent::~TSocketEvent() { CloseBoth(*this); }

void TSocketEvent::SetEvent() {
  if (read < 0) return;
  const char signal = 1;
  // Does not wait: when the buffer is full, signals are already pending and one more would add
  // nothing.
  SendSome(write, &signal, 1, MSG_DONTWAIT);
}

// Reads off all waiting signals, so several SetEvent calls count as one. A read error closes the
// read end, after which SetEvent and ResetEvent do nothing.
bool TSocketEvent::ResetEvent() {
  if (read < 0) return false;
  bool pending = false;
  while (WaitSocketReadable(read, 0, false) > 0) {
    pending = true;
    char buf[4];
    if (ReceiveSome(read, buf, sizeof buf, MSG_DONTWAIT) < 0) {
      close(read);
      read = -1;
      break;
    }
  }
  return pending;
}

// Takes no signal away, so the event stays set until ResetEvent. The largest Timeout is cut to
// INT32_MAX milliseconds, about 24 days.
TWaitResult TSocketEvent::WaitFor(uint32_t Timeout) {
  const int32_t r = WaitSocketReadable(read, static_cast<int32_t>(std::min<uint32_t>(Timeout, INT32_MAX)), false);
  return r > 0 ? wrSignaled : (r == 0 ? wrTimeout : wrError);
}

// ---- socket sets ----------------------------------------------------------------------

bool SocketSetInit(TSocketSet& Set) {
  Set.SourceSet.clear();
  Set.ResultSet.clear();
  Set.FMax = -1;
  return true;
}

void SocketSetDone(TSocketSet&) {}

// Adding a socket twice keeps one entry and still gives True; only -1 is refused.
bool SocketSetAdd(int32_t Socket, TSocketSet& Set) {
  if (Socket == -1) return false;
  if (std::find(Set.SourceSet.begin(), Set.SourceSet.end(), Socket) == Set.SourceSet.end())
    Set.SourceSet.push_back(Socket);
  Set.FMax = std::max(Set.FMax, Socket);
  return true;
}

// Returns the number of ready sockets, 0 on time-out and a negative value on failure. The old
// result is cleared first, so SocketSetIsReady finds nothing after the last two.
int32_t SocketSetWait(TSocketSet& Set, int32_t MS) {
  Set.ResultSet.clear();
  std::vector<pollfd> fds;
  fds.reserve(Set.SourceSet.size());
  for (int32_t s : Set.SourceSet) fds.push_back(pollfd{s, POLLIN, 0});
  // An endless wait is not offered: a negative time is refused as an invalid argument.
  if (MS < 0) {
    errno = EINVAL;
    return -1;
  }
  const int r = WaitDescriptors(fds.data(), fds.size(), MS);
  if (r <= 0) return r;
  // Errors and hang-ups are reported without being asked for and count as ready too, so the
  // caller's next read finds them.
  for (const pollfd& p : fds)
    if (p.revents) Set.ResultSet.push_back(p.fd);
  return static_cast<int32_t>(Set.ResultSet.size());
}

bool SocketSetIsReady(int32_t Socket, const TSocketSet& Set) {
  return std::find(Set.ResultSet.begin(), Set.ResultSet.end(), Socket) != Set.ResultSet.end();
}

void SocketSetClearResult(TSocketSet& Set) { Set.ResultSet.clear(); }

void InitializeSocketsUnit() { CreateIPListCache(); }

void FinalizeSocketsUnit() { FreeIPListCache(); }

}  // namespace gs
