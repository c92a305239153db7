// The SIP service as tests and benchmarks play it: the process that owns the
// SIP ports and the library's SIP holder (voip/SIPService.h). One start call
// makes the holder and opens the sockets, one stop call joins every thread
// and frees all of it; a failed start leaves nothing behind.
//   - UDP on one port of 127.0.0.1 and ::1: every datagram goes to the
//     datagram handler with its source address and port.
//   - TCP and TLS listeners (and an extra TCP listener tagged to the main
//     one): every accepted connection gets one connection thread of its own,
//     which runs the stream handler (after the TLS handshake on the TLS
//     listener; a failed handshake drops the connection).
//   - The media relay's slot table and threads when asked for.
//   - The periodic work, run by Tick against an injected monotonic clock, so
//     that tests step time instead of sleeping; the rules check also runs
//     once at start, before any socket opens.
// Without handlers, datagrams go to the library's message processing
// (TSIPServer::ProcessDatagram) and every connection gets the library's
// stream thread (TSIPTCPServerThread, which finds the TLS listener's context
// under the SIP TLS service name); tests set recorders in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "voip/SIPService.h"

namespace gs {
class TCustomWinSocket;
class TSSLItemObj;
class TServerClientWinSocket;
class TServerWinSocket;
}  // namespace gs

namespace gs::test {

// The periodic items, in the order one tick runs them.
enum TSIPPeriodic : uint8_t {
  sipCheckRules,      // the dial plan's rule files are read again when changed
  sipGatewayTimers,   // every trunk gateway's timer
  sipExpireContacts,  // expired contacts and empty locations go (the table's sweep by default)
  sipCallTable,       // finished calls go, unanswered requests are sent again
  sipPeriodicCount
};

struct TSIPHostOptions {
  // 0: a free port. UDP and TCP share it; TLS has its own.
  uint16_t Port = 0;
  uint16_t TLSPort = 0;
  bool UDP = true;
  bool IPv6 = true;  // UDP and TCP on ::1 as well
  bool TCP = true;
  bool TLS = false;
  // One more TCP listener on 127.0.0.1 (a port of its own), tagged to the
  // main TCP listener.
  bool ExtraListener = false;
  // The TLS listener's key and certificate (one PEM file), and the CA file the
  // client context verifies servers with.
  std::string CertificateFile;
  std::string CAFile;
  // The holder's switches; an empty key is made from the kernel's generator.
  std::string ConferenceKey;
  bool SIPPassThrough = false;
  std::string SIPPassThroughHost;
  std::string SIPServerUser;
  bool RelayRTCP = false;
  bool RTPDumpEnabled = false;
  // Slots of the media relay (with one relay thread per 64); 0: no relay.
  int32_t RTPSlots = 0;
  // Milliseconds of a monotonic clock (the relay's too, which reads it from
  // its threads); default: the steady clock.
  std::function<uint64_t()> Clock;
  // Intervals of the periodic items, in milliseconds.
  uint32_t Intervals[sipPeriodicCount] = {60000, 1000, 10000, 1000};
  // Above 0: a timer thread calls Tick that often; 0: only the caller does.
  uint32_t TimerMs = 0;
};

class TSIPTestHost {
public:
  using TDatagramHandler =
      std::function<void(const std::string& Data, TCustomWinSocket& Socket, const std::string& Address, uint16_t Port)>;
  // Runs on the connection's own thread; the connection closes when it returns.
  using TStreamHandler = std::function<void(TServerClientWinSocket& Connection, bool SSL)>;

  TSIPTestHost();
  ~TSIPTestHost();
  TSIPTestHost(const TSIPTestHost&) = delete;
  TSIPTestHost& operator=(const TSIPTestHost&) = delete;

  // Set before Start; without them the library processes what arrives.
  void SetDatagramHandler(TDatagramHandler Handler) { FOnDatagram = std::move(Handler); }
  void SetStreamHandler(TStreamHandler Handler) { FOnStream = std::move(Handler); }
  void SetPeriodic(TSIPPeriodic Item, std::function<void()> Run) { FItems[Item].Run = std::move(Run); }

  // False with Error() when a socket cannot be opened or a holder exists.
  bool Start(const TSIPHostOptions& Options);
  // Closes every socket, joins every thread, frees the holder. Safe to call
  // twice and after a failed start.
  void Stop();
  bool Running() const { return FService != nullptr; }
  const std::string& Error() const { return FError; }

  // Runs the items whose time has come, in order; each next runs one interval
  // after this run.
  void Tick();

  uint16_t Port() const { return FPort; }
  uint16_t TLSPort() const { return FTLSPort; }
  uint16_t ExtraPort() const { return FExtraPort; }
  TSIPService& Service() const { return *FService; }
  TServerWinSocket* Listener(const std::string& Transport) const;
  TServerWinSocket* ExtraListener() const { return FExtra.get(); }
  // "address:port" of every connection listed under a listener right now.
  std::vector<std::string> Connections(TServerWinSocket* Listener) const;

private:
  struct TItem {
    std::function<void()> Run;
    uint64_t Next = 0;
  };
  bool OpenUDP(const std::string& Address, bool IPv6, std::unique_ptr<TCustomWinSocket>& Socket);
  bool OpenListener(const std::string& Address, bool IPv6, uint16_t Port, bool SSL,
                    std::unique_ptr<TServerWinSocket>& Socket);
  bool OpenTLS();
  bool Fail(const std::string& Text);
  uint64_t Now() const;

  TSIPHostOptions FOptions;
  TSIPService* FService = nullptr;
  std::string FError;
  uint16_t FPort = 0, FTLSPort = 0, FExtraPort = 0;
  TDatagramHandler FOnDatagram;
  TStreamHandler FOnStream;
  TItem FItems[sipPeriodicCount];
  std::mutex FTickLock;
  std::unique_ptr<TCustomWinSocket> FUDP4, FUDP6;
  std::unique_ptr<TServerWinSocket> FTCP4, FTCP6, FTLS, FExtra;
  void* FServerContext = nullptr;  // SSL_CTX of the TLS listener
  // Its binding for the stream threads, in SSLItemsFirst (made by the host
  // when there was no list).
  TSSLItemObj* FSSLItem = nullptr;
  bool FOwnSSLItems = false;
  // The datagram readers and the timer; joined first at stop.
  std::vector<TThreadPtr<TSafeThread>> FThreads;
};

}  // namespace gs::test
