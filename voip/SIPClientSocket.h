// Unit SIPClientSocket: the TCP and TLS connections the server opens
// itself to peers that have none open to it. One connection per peer
// address and port, shared by every later message to that peer, written by
// one sender at a time, with one reader thread that feeds what the peer
// sends back into the message processing. The table belongs to the SIP
// service's holder; its reader threads are stopped and joined when the
// holder goes (StopSIPService).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "net/SocketsUnit.h"

namespace gs {

class TSIPClientSocketThread;

// The owner tag of numbered thread lock 0 when the table is made.
inline constexpr const char* kSIPClientSocketLockTag = "SIPClientSocket_96";

// One connection to a peer.
class TSIPClientSocketObject {
public:
  explicit TSIPClientSocketObject(const std::string& AID);
  ~TSIPClientSocketObject();
  TSIPClientSocketObject(const TSIPClientSocketObject&) = delete;
  TSIPClientSocketObject& operator=(const TSIPClientSocketObject&) = delete;

  const std::string ID;  // the peer address as given, ":" and the port
  const std::unique_ptr<TCustomWinSocket> Socket = std::make_unique<TCustomWinSocket>();
  // One writer at a time; the open and the handshake happen under it too.
  std::mutex WriteLock;
  bool Opened = false;  // under WriteLock
  // Under the table's CS: senders using the object, and its reader.
  int32_t Lock = 0;
  TThreadPtr<TSIPClientSocketThread> Thread;
  // Set when the connection is of no more use (failed, closed by the peer).
  std::atomic<bool> Dead{false};
};

class TSIPClientSocket {
public:
  TSIPClientSocket();
  // Stops and joins every reader, then closes every connection.
  ~TSIPClientSocket();
  TSIPClientSocket(const TSIPClientSocket&) = delete;
  TSIPClientSocket& operator=(const TSIPClientSocket&) = delete;

  // Writes Packet to Address:Port over the service's connection to that
  // peer, opening it (with TLS when asked) when there is none. True when
  // more than 0 bytes were written. False without a SIP service.
  static bool Process(const std::string& Packet, const std::string& Address, uint16_t Port, bool TLS);

  // Live connections, and their reader threads (tests).
  size_t ConnectionCount();
  size_t ReaderCount();

private:
  bool Send(const std::string& Packet, const std::string& Address, uint16_t Port, bool TLS);
  bool Open(TSIPClientSocketObject& Object, const std::string& Address, uint16_t Port, bool TLS);
  // Objects that died and whose reader has ended go (under CS).
  void Sweep();

  std::mutex CS;
  bool FStopping = false;
  std::unordered_map<std::string, std::unique_ptr<TSIPClientSocketObject>> Hash;
  // Dead objects replaced by a new connection before their reader ended.
  std::vector<std::unique_ptr<TSIPClientSocketObject>> Retired;
  // Client contexts of our own (made on first need): one that checks
  // against the system's CA store, used when the service's context would
  // take any peer, and one that takes any peer, used when checks are off.
  SSL_CTX* FCheckedContext = nullptr;
  SSL_CTX* FUncheckedContext = nullptr;
};

// The unit serves the sends' entry for outgoing connections.
void InitializeSIPClientSocket();
void FinalizeSIPClientSocket();

}  // namespace gs
