// Unit SIPService: what the SIP service process holds for the SIP, media and
// dial-plan code of this library. The service itself runs outside the
// library: it makes the one holder with StartSIPService, fills it before it
// starts its own threads, and frees it with StopSIPService once they are
// joined. Nothing else makes it (no unit start-up, no global object), so in
// any other process SIPService() is null and every lookup through it finds
// nothing: no socket, every switch off, every text empty.
//
// The objects of the later SIP and media units (server transactions,
// gateway list, conference registry) are added here by those units.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "voip/DebugUnit.h"
#include "voip/RTLoggerUnit.h"
#include "voip/SIPLocationTable.h"

// OpenSSL's context type, declared as its own headers do.
struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;

namespace gs {

class TCustomWinSocket;
class TServerWinSocket;
class TSIPCallTable;
class TSIPClientSocket;
class TSIPRoundRobin;
class TVOIPServicesSettings;
class TRTPThread;
struct TRTPData;
struct TSIPRules;

inline constexpr const char* kSIPTransportTCP = "TCP";
inline constexpr const char* kSIPTransportTLS = "TLS";

// A listening stream socket of the service, with its accepted connections
// (TServerWinSocket keeps them with their remote address and port under its
// list lock, and each can be written to).
struct TSIPListener {
  TServerWinSocket* Socket = nullptr;  // not owned
  std::string Transport;               // kSIPTransportTCP or kSIPTransportTLS
  // The main listener this one belongs to; itself for a main listener.
  TServerWinSocket* MainListener = nullptr;
};

// The service's counters that the relay threads add to, each on its own.
struct TSIPStatistics {
  std::atomic<uint64_t> RTPBytesReceived{0};
  std::atomic<uint32_t> RTPPacketsReceived{0};
  std::atomic<uint64_t> RTPBytesSent{0};
  std::atomic<uint32_t> RTPPacketsSent{0};
  // First datagrams of a stream dropped because they came from neither the
  // party's signalling address nor its SDP connection address.
  std::atomic<uint32_t> RTPLatchRefused{0};
};

// Bytes and packets the SIP signalling received and sent. Counted without
// a lock, so counts may lag under load; relaxed atomics keep the additions
// whole.
struct TSIPTrafficCounters {
  std::atomic<uint64_t> BytesReceived{0};
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint32_t> PacketsReceived{0};
  std::atomic<uint32_t> PacketsSent{0};
};

// Frees the outgoing connections' table (voip/SIPClientSocket): its reader
// threads are stopped and joined first.
struct TSIPClientSocketDeleter {
  void operator()(TSIPClientSocket* Table) const;
};

// What a rule file looked like when it was read last: its date as the
// server's file dates give it (-1: missing) and, since those step by two
// seconds, its full modification time and inode as well (-1: missing).
struct TSIPRulesFileStamp {
  int32_t Date = -1;
  int64_t ModifiedNs = -1;
  int64_t Inode = -1;
  bool operator==(const TSIPRulesFileStamp&) const = default;
};

// Makes and frees the conference registry (voip/RTPConference).
class TRTPConferences;
TRTPConferences* NewRTPConferences();
struct TRTPConferencesDeleter {
  void operator()(TRTPConferences* Registry) const;
};

// Frees the recordings' dump queue (voip/RTPDump): its thread is stopped and
// joined, and the recordings still queued are finished.
class TRTPDumpQueue;
struct TRTPDumpQueueDeleter {
  void operator()(TRTPDumpQueue* Queue) const;
};

// Frees a trunk gateway (voip/SIPGateway) and a server transaction
// (voip/SIPServerTransactions).
class TSIPGateway;
struct TSIPGatewayDeleter {
  void operator()(TSIPGateway* Gateway) const;
};
class TSIPServerTransaction;
struct TSIPServerTransactionDeleter {
  void operator()(TSIPServerTransaction* Transaction) const;
};

struct TSIPService {
  // Made and freed with the call table's unit (voip/SIPCallService).
  TSIPService();
  ~TSIPService();
  TSIPService(const TSIPService&) = delete;
  TSIPService& operator=(const TSIPService&) = delete;

  // ---- sockets, owned by the service ----
  // The datagram socket on the SIP port; null when the service has none.
  TCustomWinSocket* UDPSocket = nullptr;
  // The main TCP and TLS listeners first, then further ones tagged to them.
  std::vector<TSIPListener> Listeners;
  // For outgoing TLS connections; null when TLS is off.
  SSL_CTX* TLSClientContext = nullptr;

  // ---- switches and texts, off and empty unless the service sets them ----
  // Forward every request unrouted (no routing, rules, ENUM, gateways,
  // authentication or admission), to SIPPassThroughHost when it is set.
  bool SIPPassThrough = false;
  std::string SIPPassThroughHost;
  // The user the server's own requests are sent as.
  std::string SIPServerUser;
  // The media relay also relays RTCP; recordings are written.
  bool RelayRTCP = false;
  bool RTPDumpEnabled = false;
  // The secret that signs conference headers.
  std::string ConferenceKey;

  // The SIP debug log, set up by the service from its settings.
  TDebugStruct SIPDebugLog;
  // The media threads' logger, writing to SIPDebugLog; made with the holder
  // and published as RTLogger() (its writer starts with the first line).
  std::unique_ptr<TRTLogger> RTLogger;

  // The registrar's table, made with the holder; the service sweeps it
  // (RemoveExpired).
  std::unique_ptr<TSIPLocationTable> LocationTable = std::make_unique<TSIPLocationTable>();

  // The calls passing through (asking LocationTable and writing to
  // SIPDebugLog), the round-robin positions of hunt numbers and the VoIP
  // services settings, made with the holder. The service's housekeeping
  // sweeps the call table (TSIPCallTable::Housekeeping) and hands the
  // settings tree over (AddSettings).
  std::unique_ptr<TSIPCallTable> CallTable;
  std::unique_ptr<TSIPRoundRobin> RoundRobin;
  std::unique_ptr<TVOIPServicesSettings> VOIPServicesSettings;

  // ---- the media relay (voip/RTPRelay) ----
  // The slot table and its relay threads, built by StartRTPRelay and
  // emptied by StopRTPRelay; RTPLock guards the slots and the port cursor.
  std::mutex RTPLock;
  std::vector<TRTPData> RTPSlots;
  std::vector<TThreadPtr<TRTPThread>> RTPThreads;
  int32_t LastRTPPort = 0;
  TSIPStatistics SIPStatistics;
  // Milliseconds of a monotonic clock for the relay's inactivity check;
  // empty: the steady clock. Set before StartRTPRelay.
  std::function<uint64_t()> RTPClock;
  // The signalling's traffic counters.
  TSIPTrafficCounters Traffic;

  // The outgoing TCP and TLS connections to peers, made at the first send
  // that needs one (voip/SIPClientSocket, under numbered thread lock 0).
  // Freed by StopSIPService before the rest, which stops and joins their
  // reader threads.
  std::atomic<TSIPClientSocket*> ClientConnections{nullptr};

  // ---- the dial plan (voip/SIPUnitRules) ----
  // The main set ("siprules.dat") and the in-call set ("siprulesex.dat") as
  // the rules check read them last; null until then. Each is replaced whole
  // under RulesLock, and a reader keeps the set it took. The files' stamps
  // are read and written under numbered thread lock 0.
  std::mutex RulesLock;
  std::shared_ptr<const TSIPRules> Rules, RulesEx;
  TSIPRulesFileStamp RulesStamp, RulesExStamp;

  // The conference registry, made with the holder and freed first (its
  // conferences' threads stopped), after the relay threads are joined.
  std::unique_ptr<TRTPConferences, TRTPConferencesDeleter> Conferences{NewRTPConferences()};
  // The relay's finished recordings wait here for the dump thread, which
  // moves them into the recordings folder; made with the holder.
  std::unique_ptr<TRTPDumpQueue, TRTPDumpQueueDeleter> RTPDumpQueue;

  // ---- trunks and the server's own calls ----
  // The trunk gateways, built by the service from its configuration before
  // its threads start and freed after they are joined; GatewaysLock guards
  // the list (not the gateways). The service's timer calls each one's
  // Timer.
  std::mutex GatewaysLock;
  std::vector<std::unique_ptr<TSIPGateway, TSIPGatewayDeleter>> Gateways;
  // The calls the server places itself and transfers with REFER; made and
  // removed by the service, looked up under numbered thread lock 0.
  std::vector<std::unique_ptr<TSIPServerTransaction, TSIPServerTransactionDeleter>> ServerTransactions;

  // The main listener of a transport ("TCP" or "TLS"); null when none.
  TServerWinSocket* MainListener(const std::string& Transport) const;
};

// Makes the holder, empty; null when one already exists.
TSIPService* StartSIPService();
// Ends the readers of the outgoing connections and frees them. They answer
// through the listeners, the datagram sockets and the TLS context, so a
// service stopping calls this before it frees any of those; StopSIPService
// calls it too, for a service that did not.
void EndSIPClientConnections(TSIPService& Service);
// Frees the holder (nothing when there is none). The service's threads must
// be stopped first: nothing guards a reader against it.
void StopSIPService();
// The holder, or null outside a SIP service.
TSIPService* SIPService();

// The holder's location table, or null outside a SIP service.
TSIPLocationTable* SIPLocationTable();

// The switches as the SIP units read them: off without a service.
bool SIPPassThrough();

}  // namespace gs
