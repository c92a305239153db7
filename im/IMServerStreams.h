// Unit IMServerStreams: outgoing server-to-server streams. Stanzas for users
// of other servers are queued per pair of sender and target (ServerNodes,
// im/IMUnit.h); one TIMClientThread per queue resolves the target
// ("imhosts.dat", then the "_xmpp-server._tcp." SRV record), opens the
// stream (TLS from the start or STARTTLS, the peer's certificate checked for
// the target domain), proves the sender with a dialback key and writes the
// queue, keeping an idle stream open with single spaces.
//
// The threads belong to the registry: StopServerNodes (the IM service's stop
// and this unit's finalisation) stops and joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/ThreadTools.h"
#include "crypto/OpenSSLUnit.h"
#include "net/SocketsUnit.h"

namespace gs {

class TUserSetting;

inline constexpr const char* kXMPPServerSRVPrefix = "_xmpp-server._tcp.";
inline constexpr uint16_t kXMPPServerPort = 5269;     // first attempt without TLS
inline constexpr uint16_t kXMPPSecondPort = 5222;     // second attempt without TLS
inline constexpr uint16_t kXMPPLegacySSLPort = 5223;  // both attempts with TLS from the start
inline constexpr uint32_t kStreamKeepAliveWait = 50000;  // ms of silence before a space
inline constexpr int32_t kStreamReadChunk = 2048;
inline constexpr uint64_t kStreamWriteChunk = 65536;
// How long an expected element of the peer is waited for.
inline constexpr uint32_t kStreamTimeout = 30000;
// A peer that sends more than this without completing the element it is
// asked for is cut off.
inline constexpr size_t kStreamBufferLimit = 1 << 20;

// ---- queueing -------------------------------------------------------------------------

// Queues the stanza for the target's server, sent as From. False when the
// target is empty or cannot be reached (a distributed domain's account that
// does not exist clears the sender's subscription when Account is given).
bool SendToRemoteServer(const std::string& Stanza, const std::string& Target, const std::string& From,
                        const TUserSetting* Account);
// The entry of ServerNodes for the pair, or -1. The caller holds thread lock 0.
intptr_t FindServerNode(const std::string& ToDomain, const std::string& From, bool Distributed,
                        const std::string& IP);
// Appends an entry and starts its thread; its index. The caller holds thread
// lock 0.
intptr_t AddServerNode(const std::string& ToDomain, const std::string& From, bool Distributed,
                       const std::string& IP);
// Whether stanzas may go to the server of the domain (or address's domain).
bool IsIMServerAllowed(const std::string& Address);
// Stops every stream thread, joins it and empties ServerNodes.
void StopServerNodes();

// ---- dialback -----------------------------------------------------------------------

// The key for a stream from Originating (a domain or bare JID) to Receiving
// with the peer's stream id, as lower-case hexadecimal. The secret is a
// distributed domain's shared password when it verifies over the remote
// lookup protocol, else derived from the service's dialback seed.
std::string DialbackKey(const std::string& Receiving, const std::string& Originating, const std::string& StreamID);
// The key over a given secret: HMAC-SHA256 keyed with the hexadecimal
// SHA-256 of Secret.
std::string DialbackKeyFromSecret(const std::string& Secret, const std::string& Receiving,
                                  const std::string& Originating, const std::string& StreamID);
// A key shortened for log lines.
std::string MaskDialbackKey(const std::string& Key);

// ---- reading the peer's stream ------------------------------------------------------

// Takes the first complete element called Name off the front part of
// Buffer: for "stream:" the peer's stream header (a start tag only), for
// other names the whole element, nested elements of the same name included.
// True with Element set and Buffer cut after it; False when the buffer does
// not hold one yet.
bool TakeStreamElement(std::string& Buffer, const std::string& Name, std::string& Element);
// Data holds a comment, a processing instruction or a DTD, none of which a
// stream may carry; with DeclarationFirst an XML declaration at its start
// (before the stream header) is allowed. CDATA sections pass. A start that
// may still become allowed markup waits for more data.
bool HoldsRestrictedXML(const std::string& Data, bool DeclarationFirst);
// The "version" of a header is "1.0".
bool StreamHeaderVersion1(const std::string& Header);
// The header declares the dialback namespace.
bool StreamHeaderDialback(const std::string& Header);
// Whether "stream:features" leads to STARTTLS: offered, and required by the
// peer or asked for by ServerTLS.
bool StreamFeaturesWantTLS(const std::string& Features, bool ServerTLS);
// A "db:result" answer of type "valid".
bool DialbackAnswerValid(const std::string& Answer);

// ---- targets --------------------------------------------------------------------------

// The connect target ("host", "host:port") and whether TLS starts at once,
// from "imhosts.dat" or, when it names none, the domain's SRV records
// (lowest priority first); the domain itself without either.
void ResolveStreamTarget(const std::string& Domain, std::string& Target, bool& SSL);

// ---- the stream thread ----------------------------------------------------------------

// Diagnostics of the stream threads.
struct TIMTrafficStats {
  std::atomic<int32_t> MaxThreads{0};
  std::atomic<int64_t> Created{0};
  std::atomic<int64_t> BytesSent{0};
};
std::atomic<int32_t>& IMThreadCount();
TIMTrafficStats& IMTrafficStats();

// Milliseconds of a monotonic clock; tests step their own.
using TStreamClock = uint32_t (*)();
TStreamClock SetStreamClock(TStreamClock Clock);

class TIMClientThread : public TSafeThread {
public:
  TIMClientThread(const std::string& ToDomain, const std::string& FromDomain, intptr_t NodeIndex, bool Distributed,
                  const std::string& ToIP);
  ~TIMClientThread() override;
  TIMClientThread(const TIMClientThread&) = delete;
  TIMClientThread& operator=(const TIMClientThread&) = delete;

  std::string FromDomain;
  std::string ToDomain;
  bool Distributed = false;
  std::string ToIP;
  intptr_t NodeIndex = -1;
  TSocketEvent* ServerNodeHandle = nullptr;  // the entry's event, owned by the entry

protected:
  void Execute() override;

private:
  bool TakeQueue(std::string& Data, bool& Gone);
  void FlushNodeBuffer(const std::string& Data);
  bool Connect();
  bool ConnectToHost(bool Second);
  bool StartTLS();
  void OpenStream();
  void SendHeader();
  void SendDialbackKey(const std::string& Header, bool& Valid);
  std::string ReadElement(uint32_t Timeout, const std::string& Name);
  bool SendData(const std::string& Data);
  void CloseStream();
  void Log(const std::string& Text);
  void LogDropped(const std::string& Data, const char* Why);

  std::unique_ptr<TCustomWinSocket> FSocket;
  SSL_CTX* FContext = nullptr;
  std::string FTarget;
  bool FSSL = false;
  bool FOnTLS = false;
  bool FValid = false;  // the peer accepted our dialback key on this stream
  std::string FBuffer;
  std::string FSource;
};

// The unit: fills the forward slots of the IM units built before it; the
// finalisation stops the stream threads and empties the slots.
void InitializeIMServerStreams();
void FinalizeIMServerStreams();

}  // namespace gs
