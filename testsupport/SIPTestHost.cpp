/*
 * Runs a SIP service inside the calling process: sockets, TLS contexts, media relay, worker
 * threads and periodic jobs, tied together by one TSIPService. Start builds them in order of
 * dependency, and a step that fails goes through Fail, which keeps the error text and calls Stop
 * to undo the earlier steps. Datagrams pass from a poll loop to the handler or a TSIPServer, while
 * connections get their thread from the callback that OpenListener installs. The datagram and
 * recorder threads hold references to the host's handlers, so these are set before Start and stay
 * unchanged until Stop has joined the threads.
 */
#include "testsupport/SIPTestHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "crypto/OpenSSLUnit.h"
#include "crypto/SSLOther.h"
#include "crypto/SSLUnit.h"
#include "net/SocketsUnitServer.h"
#include "platform/SocketErrors.h"
#include "testsupport/TestServer.h"
#include "voip/RTPRelay.h"
#include "voip/SIPGateway.h"
#include "voip/SIPStream.h"
#include "voip/SIPUnitMessage.h"
#include "voip/SIPUnitRules.h"

namespace gs::test {

namespace {

// Bounds how long a waiting datagram or timer thread takes to notice that it was told to end.
constexpr int kPollSliceMs = 100;
constexpr int32_t kBackLog = 64;
// The UDP length field has 16 bits, so no datagram is cut off by a buffer of this size.
constexpr size_t kMaxDatagram = 65535;
// A stream peer that says nothing for this long is dropped by the default
// handler.
constexpr int32_t kIdleMs = 30000;

// The text form of a source address, IPv4-mapped IPv6 as plain IPv4.
std::string AddressText(const sockaddr_storage& from, uint16_t& port) {
  // INET6_ADDRSTRLEN has room for either family, and the zeroed array yields an empty string if
  // inet_ntop fails.
  char text[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  return text;
}

// Reads the datagrams of one socket and hands each on.
class TDatagramThread final : public TSafeThread {
public:
  // The handler is kept by reference, not copied: the host's member must outlive this thread.
  TDatagramThread(TCustomWinSocket& Socket, const TSIPTestHost::TDatagramHandler& Handler)
      : TSafeThread(false), FSocket(Socket), FHandler(Handler) {}

protected:
  void Execute() override {
    std::string buffer(kMaxDatagram, '\0');
    while (!IsTerminated()) {
      pollfd p{FSocket.SocketHandle(), POLLIN, 0};
      // A timeout and an error both lead back to the termination check.
      if (poll(&p, 1, kPollSliceMs) <= 0) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      // Readiness from poll is no promise: the kernel may still drop the datagram, for instance on
      // a bad checksum. Without MSG_DONTWAIT the thread could then block here and miss its
      // termination.
      const ssize_t n = recvfrom(FSocket.SocketHandle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      // Empty datagrams are skipped along with errors.
      if (n <= 0) continue;
      uint16_t port = 0;
      const std::string address = AddressText(from, port);
      if (FHandler) {
        // Only the n bytes received are copied out; the buffer keeps its full size for the next
        // read.
        FHandler(buffer.substr(0, static_cast<size_t>(n)), FSocket, address, port);
        continue;
      }
      TSIPServer server;
      server.ProcessDatagram(buffer.substr(0, static_cast<size_t>(n)), FSocket, address, port);
    }
  }

private:
  TCustomWinSocket& FSocket;
  const TSIPTestHost::TDatagramHandler& FHandler;
};

// One accepted connection: the TLS handshake on the TLS listener, then the
// stream handler; a failed handshake ends it with nothing handed on.
class TConnectionThread final : public TServerClientThread {
public:
  TConnectionThread(SSL_CTX* Context, const TSIPTestHost::TStreamHandler& Handler)
      : TServerClientThread(false, nullptr), FContext(Context), FHandler(Handler) {}

protected:
  void ClientExecute() override {
    TServerClientWinSocket& connection = *ClientSocket();
    // A null context means plain TCP, so no handshake is tried.
    if (FContext && connection.AcceptSSL(FContext, nullptr) <= 0) {
      connection.Close();
      return;
    }
    if (FHandler) {
      FHandler(connection, FContext != nullptr);
      return;
    }
    // An ended stream reads as ready with nothing in it.
    std::string data;
    while (!Terminated() && connection.Connected() && connection.AcceptData(data, kIdleMs) && !data.empty()) {
    }
  }

private:
  SSL_CTX* const FContext;
  const TSIPTestHost::TStreamHandler& FHandler;
};

class TTimerThread final : public TSafeThread {
public:
  TTimerThread(TSIPTestHost& Host, uint32_t IntervalMs) : TSafeThread(false), FHost(Host), FInterval(IntervalMs) {}

protected:
  void Execute() override {
    while (!IsTerminated()) {
      // Sleeps in slices so that a stop isn't held up by a long interval. An interval of 50 sleeps
      // once for 50 ms; 250 takes three slices of 100 and so is rounded up to 300.
      for (uint32_t waited = 0; waited < FInterval && !IsTerminated(); waited += kPollSliceMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(kPollSliceMs, FInterval)));
      // Checked again because the wait also ends on termination, when no further tick may start.
      if (!IsTerminated()) FHost.Tick();
    }
  }

private:
  TSIPTestHost& FHost;
  const uint32_t FInterval;
};

template <class T, class... Args>
TThreadPtr<TSafeThread> StartThread(Args&&... args) {
  // Moves ownership to a pointer of the base type, so that readers and timer fit in the one
  // FThreads list.
  return TThreadPtr<TSafeThread>(MakeThread<T>(std::forward<Args>(args)...).release());
}

}  // namespace

// Installs the default jobs, which SetPeriodic can replace. The call table item gets none, and
// Tick passes over an item without a job.
TSIPTestHost::TSIPTestHost() {
  // The dial plan's rule files, read again when they change.
  FItems[sipCheckRules].Run = [] { TSIPRulesObject::CheckRules(); };
  // Every trunk gateway's registration refresh.
  FItems[sipGatewayTimers].Run = [this] {
    if (!FService) return;
    // The pointers are gathered under the lock and the timers run after its release, so no Timer
    // call is made with GatewaysLock held. The gateways must stay alive until the loop is done.
    std::vector<TSIPGateway*> gateways;
    {
      std::lock_guard guard(FService->GatewaysLock);
      for (const auto& gateway : FService->Gateways) gateways.push_back(gateway.get());
    }
    for (TSIPGateway* gateway : gateways) gateway->Timer();
  };
  // The registrar's sweep, at the table's own time.
  FItems[sipExpireContacts].Run = [this] {
    if (FService) FService->LocationTable->RemoveExpired(FService->LocationTable->Now());
  };
}

TSIPTestHost::~TSIPTestHost() { Stop(); }

uint64_t TSIPTestHost::Now() const {
  if (FOptions.Clock) return FOptions.Clock();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The text is complete before Stop resets the ports, and Stop leaves FError alone, so the message
// survives the cleanup. The constant false lets callers return the call itself.
bool TSIPTestHost::Fail(const std::string& Text) {
  FError = "SIP host: " + Text;
  Stop();
  return false;
}

bool TSIPTestHost::OpenUDP(const std::string& Address, bool IPv6, std::unique_ptr<TCustomWinSocket>& Socket) {
  // Stored in the host's member before listening, so a failure leaves it where Stop frees it.
  Socket = std::make_unique<TCustomWinSocket>();
  Socket->SetSocketType(stUDP);
  Socket->SetIPv6(IPv6);
  const int32_t error = Socket->WinsockListen("", Address, FPort, 0);
  if (error == 0) return true;
  return Fail("cannot open UDP " + Address + " port " + std::to_string(FPort) + ": " + SocketErrorText(error));
}

bool TSIPTestHost::OpenListener(const std::string& Address, bool IPv6, uint16_t Port, bool SSL,
                                std::unique_ptr<TServerWinSocket>& Socket) {
  Socket = std::make_unique<TServerWinSocket>();
  Socket->SetIPv6(IPv6);
  // One thread per connection, ended with it: none is kept for the next.
  Socket->SetThreadCacheSize(0);
  SSL_CTX* context = SSL ? static_cast<SSL_CTX*>(FServerContext) : nullptr;
  // Set before the accept thread exists, so the first connection already finds it. The release
  // calls give the new thread up to the socket code that asked for it.
  Socket->SetOnGetThread([this, context, SSL](TObject*, TServerClientWinSocket*, TServerClientThread*& thread) {
    if (FOnStream) thread = MakeThread<TConnectionThread>(context, FOnStream).release();
    else thread = MakeThread<TSIPTCPServerThread>(nullptr, SSL).release();
  });
  const int32_t error = Socket->WinsockListen("", Address, Port, kBackLog);
  if (error != 0)
    return Fail("cannot listen on " + std::string(SSL ? "TLS " : "TCP ") + Address + " port " + std::to_string(Port) +
                ": " + SocketErrorText(error));
  Socket->SetServerAcceptThread(MakeThread<TServerAcceptThread>(false, Socket.get()));
  return true;
}

bool TSIPTestHost::OpenTLS() {
  if (!LoadOpenSSL()) return Fail("cannot load the TLS library");
  SSL_CTX* server = OpenSSLApi.SSL_CTX_new(OpenSSLApi.SSLv23_server_method());
  // Stored before the checks below, so that Stop frees it when the certificate cannot be loaded.
  FServerContext = server;
  if (!server || OpenSSLApi.SSL_CTX_use_certificate_chain_file(server, FOptions.CertificateFile.c_str()) != 1 ||
      OpenSSLApi.SSL_CTX_use_PrivateKey_file(server, FOptions.CertificateFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail("cannot load the TLS certificate " + FOptions.CertificateFile);
  // SSLv23_server_method negotiates the protocol version; this sets the floor at TLS 1.2.
  OpenSSLApi.SSL_CTX_ctrl(server, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // The stream threads look the context up under the SIP TLS service name;
  // the binding only borrows it (taken back before the binding goes).
  FSSLItem = new TSSLItemObj;
  FSSLItem->Service = kSIPSSLService;
  FSSLItem->ctx = server;
  // The list is global to the process. FOwnSSLItems records that the host made it, and only then
  // does Stop free it.
  if (!SSLItemsFirst) {
    SSLItemsFirst = new TSSLItemList;
    FOwnSSLItems = true;
  }
  SSLItemsFirst->Add(FSSLItem);
  SSL_CTX* client = nullptr;
  if (!SSLCreateClientContext(5, client, "", true, FOptions.CAFile)) return Fail("cannot make the TLS client context");
  FService->TLSClientContext = client;
  return true;
}

bool TSIPTestHost::Start(const TSIPHostOptions& Options) {
  // Returns without Fail, whose Stop would tear down the host that is running.
  if (FService) {
    FError = "SIP host: already running";
    return false;
  }
  FError.clear();
  FOptions = Options;
  FService = StartSIPService();
  if (!FService) {
    FError = "SIP host: another SIP service holder exists in this process";
    return false;
  }
  TSIPService& service = *FService;
  service.SIPPassThrough = Options.SIPPassThrough;
  service.SIPPassThroughHost = Options.SIPPassThroughHost;
  service.SIPServerUser = Options.SIPServerUser;
  service.RelayRTCP = Options.RelayRTCP;
  service.RTPDumpEnabled = Options.RTPDumpEnabled;
  service.ConferenceKey = Options.ConferenceKey.empty() ? RTPConferenceKey() : Options.ConferenceKey;

  // The rules are read before the first request can arrive.
  const uint64_t now = Now();
  // First runs fall one interval after the start: with now at 5000 and an interval of 1000, Next
  // is 6000.
  for (int i = 0; i < sipPeriodicCount; ++i) FItems[i].Next = now + FOptions.Intervals[i];
  if (FItems[sipCheckRules].Run) FItems[sipCheckRules].Run();

  FPort = Options.Port;
  if (FPort == 0) FPort = static_cast<uint16_t>(FreeLoopbackPort());
  if (Options.UDP) {
    if (!OpenUDP("127.0.0.1", false, FUDP4)) return false;
    if (Options.IPv6 && !OpenUDP("::1", true, FUDP6)) return false;
    // The service is given the IPv4 socket even when the IPv6 one is open too.
    service.UDPSocket = FUDP4.get();
  }
  // Comes before the listeners open, because the stream threads of the TLS listener look up the
  // binding made here.
  if (Options.TLS && !OpenTLS()) return false;
  if (Options.TCP) {
    if (!OpenListener("127.0.0.1", false, FPort, false, FTCP4)) return false;
    // The last field names the main listener of the group: FTCP4 stands there for itself, for the
    // IPv6 listener and for the extra one.
    service.Listeners.push_back({FTCP4.get(), kSIPTransportTCP, FTCP4.get()});
    if (Options.IPv6) {
      if (!OpenListener("::1", true, FPort, false, FTCP6)) return false;
      service.Listeners.push_back({FTCP6.get(), kSIPTransportTCP, FTCP4.get()});
    }
    if (Options.ExtraListener) {
      if (!OpenListener("127.0.0.1", false, 0, false, FExtra)) return false;
      // The extra listener was opened on port 0, so the port the system chose is read back.
      FExtraPort = static_cast<uint16_t>(FExtra->GetLocalPort());
      service.Listeners.push_back({FExtra.get(), kSIPTransportTCP, FTCP4.get()});
    }
  }
  if (Options.TLS) {
    FTLSPort = Options.TLSPort ? Options.TLSPort : static_cast<uint16_t>(FreeLoopbackPort());
    if (!OpenListener("127.0.0.1", false, FTLSPort, true, FTLS)) return false;
    service.Listeners.push_back({FTLS.get(), kSIPTransportTLS, FTLS.get()});
  }
  if (Options.RTPSlots > 0) {
    // Set before the relay's threads start, since they read it.
    service.RTPClock = FOptions.Clock;
    if (!StartRTPRelay(service, Options.RTPSlots)) return Fail("cannot start the media relay");
  }
  // The readers start last, when listeners and relay are in place. Datagrams that arrive earlier
  // wait in the socket's kernel buffer.
  if (FUDP4) FThreads.push_back(StartThread<TDatagramThread>(*FUDP4, FOnDatagram));
  if (FUDP6) FThreads.push_back(StartThread<TDatagramThread>(*FUDP6, FOnDatagram));
  if (Options.TimerMs > 0) FThreads.push_back(StartThread<TTimerThread>(*this, Options.TimerMs));
  return true;
}

// Copes with a host in any stage of construction: each part is tested before it is released, then
// cleared, so a second call finds nothing to do.
void TSIPTestHost::Stop() {
  // Has to come first: the readers use the UDP sockets, and the timer's Tick reaches into the
  // service.
  FThreads.clear();  // each is stopped and joined
  // Disconnect stops the accept thread, ends and joins every connection
  // thread and frees the connections. The listeners stay until the
  // service's own threads below have ended: those look them up.
  const auto listeners = {&FTCP4, &FTCP6, &FExtra, &FTLS};
  for (auto* listener : listeners)
    if (*listener) (*listener)->Disconnect((*listener)->SocketHandle(), false);
  // The readers of the outgoing connections process what peers send and
  // answer through the listeners, the datagram socket and the TLS context:
  // they end before any of those goes. No thread is left that could open
  // another outgoing connection. The relay stops after them, as their
  // messages set up its streams.
  if (FService) {
    EndSIPClientConnections(*FService);
    StopRTPRelay(*FService);
  }
  for (auto* listener : listeners) listener->reset();
  FUDP4.reset();
  FUDP6.reset();
  if (FSSLItem) {
    // The binding leaves the list before it is deleted, so a lookup cannot return a dead entry.
    for (int32_t i = 0; SSLItemsFirst && i < SSLItemsFirst->GetCount(); ++i)
      if (SSLItemsFirst->Get(i) == FSSLItem) {
        SSLItemsFirst->DeleteIndex(i);
        break;
      }
    FSSLItem->ctx = nullptr;
    delete FSSLItem;
    FSSLItem = nullptr;
    if (FOwnSSLItems) {
      ReleaseOrFreeAndNil(SSLItemsFirst);
      FOwnSSLItems = false;
    }
  }
  // The client context is reached through FService, so it is freed before StopSIPService.
  if (FService && FService->TLSClientContext) OpenSSLApi.SSL_CTX_free(FService->TLSClientContext);
  if (FServerContext) OpenSSLApi.SSL_CTX_free(static_cast<SSL_CTX*>(FServerContext));
  FServerContext = nullptr;
  if (FService) StopSIPService();
  FService = nullptr;
  FPort = FTLSPort = FExtraPort = 0;
}

// The lock keeps the timer thread and a direct caller from running jobs at the same time. It is
// held while they run and isn't recursive, so a job must not call Tick.
void TSIPTestHost::Tick() {
  std::lock_guard guard(FTickLock);
  const uint64_t now = Now();
  for (int i = 0; i < sipPeriodicCount; ++i) {
    TItem& item = FItems[i];
    if (now < item.Next) continue;
    // Counted from now, not from the missed time, so a late tick doesn't catch up: with Next at
    // 1000, an interval of 1000 and a tick at 3500, the job runs once and is next due at 4500.
    item.Next = now + FOptions.Intervals[i];
    if (item.Run) item.Run();
  }
}

TServerWinSocket* TSIPTestHost::Listener(const std::string& Transport) const {
  return FService ? FService->MainListener(Transport) : nullptr;
}

std::vector<std::string> TSIPTestHost::Connections(TServerWinSocket* Listener) const {
  std::vector<std::string> list;
  if (!Listener) return list;
  // Held over the whole walk, so that count, index and connection belong together.
  Listener->ListLock();
  for (int32_t i = 0; i < Listener->ActiveConnections(); ++i) {
    TServerClientWinSocket* connection = Listener->GetConnections(i);
    list.push_back(connection->GetRemoteAddress() + ":" + std::to_string(connection->GetRemotePort()));
  }
  Listener->ListUnlock();
  return list;
}

}  // namespace gs::test
