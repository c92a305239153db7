// The socket layer under every network protocol: TCustomWinSocket (blocking
// use with time-outs, TCP and UDP, IPv4 with optional IPv6, hand-over to a
// TLS session, bandwidth limits), length-prefixed strings on a socket, the
// readiness waits, wake-up events and socket sets.
//
// Error numbers are the Windows socket codes of platform/SocketErrors.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "crypto/OpenSSLUnit.h"
#include "net/IPv6Unit.h"
#include "platform/SocketErrors.h"
#include "platform/SocketWait.h"
#include "platform/SyncObjs.h"
#include "platform/VclBase.h"

namespace gs {

// Settings copied into every new socket (kept at these values here).
extern uint32_t DefaultSocketTimeout;  // 60000 ms
extern bool DefaultAllowIPv6;          // False
// When True, accept loops end and no client thread is handed out.
extern bool ServerShuttingDown;

enum TSocketType : uint8_t { stTCP = 0, stUDP = 1 };

// A socket call that ended without result for a cause waiting cures: it
// would have blocked (a time-out of a blocking handle) or a signal came.
inline bool WaitingCuresSocketError(int32_t code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }

class ESocketError : public Exception {
public:
  using Exception::Exception;
};

class TCustomWinSocket : public TObject, public IBindableSocket {
public:
  // Adopts ASocket (an open handle) or starts closed with -1.
  explicit TCustomWinSocket(int32_t ASocket = -1);
  ~TCustomWinSocket() override;
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  // A new handle of this object's family and type, options applied; -1 on
  // failure. The object's own handle is not changed.
  int32_t GetSocket(bool SetTimeout);
  // 0, a socket error code, or -1 (already open, or no handle).
  int32_t WinsockListen(const std::string& Name, const std::string& Address, uint16_t Port, int32_t QueueSize);
  void Listen(const std::string& Name, const std::string& Address, uint16_t Port, int32_t QueueSize);
  // Connects (TCP) or sets the target (UDP). A name that does not resolve
  // fails with WSAHOST_NOT_FOUND.
  int32_t WinsockOpen(const std::string& Name, const std::string& Address, uint16_t Port, bool ForceAllowIPv6);
  void Open(const std::string& Name, const std::string& Address, uint16_t Port);

  virtual int32_t Accept(int32_t Socket, int32_t* pError);
  virtual void Connect(int32_t Socket);
  virtual bool Disconnect(int32_t Socket, bool CheckErrors);
  virtual bool AcceptData(std::string& Data, int32_t SuggestedTimeout);

  void Close();
  void Lock() { FSocketLock.Enter(); }
  void Unlock() { FSocketLock.Leave(); }

  intptr_t WriteData(const void* Buf, intptr_t Size);
  intptr_t WriteData(const void* Buf, intptr_t Size, bool& Error);
  intptr_t WriteDataTo(const void* Buf, intptr_t Size, const std::string& Name, const std::string& Address,
                       uint16_t Port);
  // True when everything was sent; False when the socket is not (or no
  // longer) connected, a send fails or a wait times out.
  bool WriteAll(const void* Buf, uint64_t Size, uint64_t ChunkSize, uint32_t TimeoutMS);
  int32_t ReadData(void* Buf, int32_t Size);
  // Reads what has arrived, waiting up to MS only when nothing has: on a
  // busy stream a readiness check before every read costs a system call per
  // block. The count read; 0 when the stream ended or failed; -1 when
  // nothing arrived in time.
  int32_t ReadDataWithin(void* Buf, int32_t Size, int32_t MS);
  bool WaitForData(int32_t MS);
  int32_t SockWait(int32_t MS);
  int32_t SockWriteWait(int32_t TimeoutMS);
  bool IsAlive();
  void SetRecvTimeout(int32_t TimeoutMS);
  void SetSendTimeout(int32_t TimeoutMS);
  void SetMaxBandWidth(intptr_t Value);

  int32_t AcceptSSL(SSL_CTX* ctx, std::string* PTrace);
  int32_t ConnectSSL(SSL_CTX* ctx, std::string* PTrace, const std::string& AllowedCiphers);
  // The name ConnectSSL sends and verifies; set by WinsockOpen, changed for
  // a tunnel whose far end is another host than the one connected to.
  void SetRemoteTarget(const std::string& Target) { FRemoteTarget = Target; }
  void SSLCheck(bool DoFree);

  std::string GetLocalAddress();
  std::string GetLocalHost();
  int32_t GetLocalPort();
  std::string GetRemoteHost();
  std::string GetRemoteAddress();
  int32_t GetRemotePort();
  std::string GetSockaddrInAsString();

  // Properties.
  bool Connected() const { return FConnected; }
  int32_t SocketHandle() const { return FSocket; }
  void* Data() const { return FData; }
  void SetData(void* value) { FData = value; }
  const std::string& Address() const { return FLocalAddress; }
  void SetAddress(const std::string& value) { FLocalAddress = value; }
  void SetBindAddress(const std::string& value) override { FLocalAddress = value; }
  uint16_t Port() const { return FLocalPort; }
  void SetPort(uint16_t value) { FLocalPort = value; }
  bool IPv6() const { return FIPv6; }
  void SetIPv6(bool value) { FIPv6 = value; }
  ::SSL* SSL() const { return FSSL; }
  intptr_t MaxSendBandWidth() const { return FSendBandWidth.Max; }
  void SetMaxSendBandWidth(intptr_t value) { FSendBandWidth.Max = value; }
  intptr_t MaxRecvBandWidth() const { return FRecvBandWidth.Max; }
  void SetMaxRecvBandWidth(intptr_t value) { FRecvBandWidth.Max = value; }
  uint32_t Timeout() const { return FTimeout; }
  void SetTimeout(uint32_t value) { FTimeout = value; }
  TSocketType SocketType() const { return FSocketType; }
  void SetSocketType(TSocketType value) { FSocketType = value; }
  bool Blocking() const { return FBlocking; }
  void SetBlocking(bool value) { FBlocking = value; }
  int32_t LastError() const { return FLastError; }
  bool AllowIPv6() const { return FAllowIPv6; }

protected:
  // Adopts ASocket as the public constructor does, unless HandleTimeout is
  // not negative: the handle then already has what SetupHandle gives a TCP
  // handle, with time-outs of HandleTimeout ms (a handle accepted from one of
  // our listeners inherits them), and only a differing time-out is set.
  TCustomWinSocket(int32_t ASocket, int64_t HandleTimeout);
  void SetupHandle(int32_t handle, TSocketType type);
  void SelectIPv6Target(std::string& Name, std::string& Address);
  intptr_t SendStep(const void* Buf, intptr_t Size);
  socklen_t AddrLength() const;
  void DropSession();

  int32_t FSocket = -1;
  TSocketType FSocketType = stTCP;
  std::atomic<bool> FConnected{false};  // read by other threads than the one closing
  TCriticalSection FSocketLock;
  void* FData = nullptr;
  std::string FLocalAddress;
  uint16_t FLocalPort = 0;
  bool FAllowIPv6 = false;
  bool FIPv6 = false;
  ::SSL* FSSL = nullptr;
  bool FSSLCloseCalled = false;
  TBandWidthInfo FSendBandWidth;
  TBandWidthInfo FRecvBandWidth;
  uint32_t FTimeout = 0;
  int32_t FLastError = 0;
  bool FBlocking = true;
  std::string FRemoteTarget;
  bool FFileSocket = false;
  TSockAddrStorage FAddr{};
  // The error of the last send that moved less than asked: 0 or
  // WSAEWOULDBLOCK for a full buffer, else the failure.
  int32_t FSendError = 0;
  // The time-outs on this object's TCP listening handle, which the handles
  // it accepts inherit; -1 when not listening or changed since.
  std::atomic<int64_t> FListenTimeout{-1};
};

// Fills Addr for Name (resolved) or Address (numeric); returns the length to
// hand to the system: 28 for IPv6, 16 for IPv4.
socklen_t FillSockAddr(const std::string& Name, const std::string& Address, uint16_t Port, bool ForConnect, bool IPv6,
                       TSockAddrStorage& Addr, bool* Success);
// The first IPv4 address of Name in network order; 0 when there is none.
uint32_t HostToInAddr(const std::string& Name, bool SystemOnly);

// Names looked up by the server's own DNS client (net/DNSQueryUnit, which
// uses this unit's sockets and fills these at its start-up). Until then
// HostToInAddr asks the system and MatchIPList resolves no name.
//   ServerHostToInAddr  the A lookup of HostToInAddr: false when no DNS
//                       server is configured, else true with the address
//                       (0 when there is none)
//   HostToIPv4          ResolveHostIPv4: the dotted address, or empty
using TServerHostToInAddr = bool (*)(const std::string& Name, uint32_t& Addr);
using THostToIPv4 = std::string (*)(const std::string& Name);
extern TServerHostToInAddr ServerHostToInAddr;
extern THostToIPv4 HostToIPv4;

// Exact reads and length-prefixed strings (a 32-bit little-endian length,
// then the bytes). A read that times out or finds the stream ended closes
// the socket.
bool SocketReadExact(void* Buf, int32_t Count, TCustomWinSocket& Socket, uint32_t TimeoutMS,
                     int32_t* LastRead = nullptr);
bool SocketReadInt32(int32_t& Value, TCustomWinSocket& Socket, uint32_t TimeoutMS);
bool SocketReadLenStr(std::string& S, TCustomWinSocket& Socket, int32_t TimeoutMS, int32_t MaxLen);
bool SocketWriteInt32(int32_t Value, TCustomWinSocket& Socket);
bool SocketWriteLenStr(const std::string& S, TCustomWinSocket& Socket);

// ---- wake-up events and socket sets ---------------------------------------

enum TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };

// An event that a thread waiting on sockets can also wait on: a connected
// pair of loopback UDP sockets; SetEvent sends a byte, ResetEvent drains.
class TSocketEvent : public TObject {
public:
  TSocketEvent();
  ~TSocketEvent() override;
  TSocketEvent(const TSocketEvent&) = delete;
  TSocketEvent& operator=(const TSocketEvent&) = delete;

  void SetEvent();
  bool ResetEvent();
  TWaitResult WaitFor(uint32_t Timeout);

  int32_t write = -1;
  int32_t read = -1;
};

// A set of handles to wait on together and the ones found ready.
struct TSocketSet {
  std::vector<int32_t> SourceSet;
  std::vector<int32_t> ResultSet;
  int32_t FMax = -1;
};
using PSocketSet = TSocketSet*;

bool SocketSetInit(TSocketSet& Set);
void SocketSetDone(TSocketSet& Set);
bool SocketSetAdd(int32_t Socket, TSocketSet& Set);
// Ready count, 0 on time-out, negative on error.
int32_t SocketSetWait(TSocketSet& Set, int32_t MS);
bool SocketSetIsReady(int32_t Socket, const TSocketSet& Set);
void SocketSetClearResult(TSocketSet& Set);

// ---- address text and IP patterns ---------------------------------------------
// The texts that callers keep as short strings are cut to 255 bytes.

// The host part of "host:port", "[v6]:port" or a bare IPv6 address; *Port
// (when given) receives the port or 0.
std::string SplitHostPort(const std::string& S, uint16_t* Port);
// The strict form for addresses from settings and URLs: "host", "host:port",
// "[v6]" or "[v6]:port" (a bare IPv6 address has no port). Port keeps its
// value when none (or an empty one) is given; False for an empty host, a
// missing "]" or a port that is not 1-65535.
bool SplitAddressPort(const std::string& text, std::string& host, uint16_t& port);
// Takes a "user:password@" (or "name@") prefix off S.
bool ExtractUserPass(std::string& S, std::string& User, std::string& Password);
// Always True.
bool ParseAddressPort(const std::string& S, int32_t DefaultPort, std::string& IP, std::string& Host, uint16_t& Port,
                      bool KeepMask);
bool IsHostName(const std::string& S);
bool IsIPv4Text(const std::string& S);
bool IsIPv6Text(const std::string& S);
bool IsIPAddress(const std::string& S);
// IsIPAddressOrMask, MatchIPPattern, IPv4ToCardinal and IPv4InRange are the
// one IP pattern matcher's (crypto/IPPatterns.h).
// Host (a name is resolved to IPv4 first) against ";"-separated patterns.
// A long list is prepared once and kept in a small cache keyed by its text.
bool MatchIPList(const std::string& Host, const std::string& List);
// An address against a list by walking its patterns, and through a freshly
// prepared list: the two verdicts MatchIPList chooses between.
bool MatchIPListWalk(const std::string& IP, const std::string& List);
bool MatchIPListPrepared(const std::string& IP, const std::string& List);
// The prepared lists' cache (the unit's start-up and shut-down).
void CreateIPListCache();
void FreeIPListCache();
std::string ReverseLabels(const std::string& S);
// The reverse-lookup labels of an address, without the ".in-addr.arpa" or
// ".ip6.arpa" suffix.
std::string ReverseAddressName(const std::string& IP);

void InitializeSocketsUnit();
void FinalizeSocketsUnit();

}  // namespace gs
