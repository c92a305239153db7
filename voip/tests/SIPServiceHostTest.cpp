// The SIP service as the test host plays it, against real peers on loopback:
// socat sends datagrams and opens TCP connections from 127.0.0.2, openssl
// s_client completes and fails TLS handshakes, and sipp sends OPTIONS over
// UDP, TCP and TLS and must get its answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/SocketsUnitServer.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "voip/tests/SIPTestPeer.h"
#include "voip/SIPService.h"

namespace gs {
namespace {

using test::TSIPHostOptions;
using test::TSIPTestHost;

using test::Eventually;

// What the host handed on, as the tests read it.
struct TRecorder {
  struct TDatagram {
    std::string Data, Address;
    uint16_t Port = 0;
    TCustomWinSocket* Socket = nullptr;
  };
  std::mutex Lock;
  std::vector<TDatagram> Datagrams;
  std::vector<std::string> Events;  // periodic items and receptions, in order
  std::set<std::thread::id> StreamThreads;
  std::atomic<int> Streams{0}, StreamsEnded{0}, TLSStreams{0};

  void Event(const std::string& name) {
    std::lock_guard guard(Lock);
    Events.push_back(name);
  }
  size_t DatagramCount() {
    std::lock_guard guard(Lock);
    return Datagrams.size();
  }
};

// The answer a server gives an OPTIONS request: 200 with the request's
// dialog headers.
std::string OkFor(const std::string& request) {
  std::string answer = "SIP/2.0 200 OK\r\n";
  size_t at = request.find("\r\n");
  while (at != std::string::npos && at + 2 < request.size()) {
    const size_t end = request.find("\r\n", at + 2);
    if (end == std::string::npos || end == at + 2) break;
    const std::string line = request.substr(at + 2, end - at - 2);
    for (const char* name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"})
      if (line.rfind(name, 0) == 0) answer += line + "\r\n";
    at = end;
  }
  return answer + "Content-Length: 0\r\n\r\n";
}

// Records every reception; answers OPTIONS like a SIP server would.
void Wire(TSIPTestHost& host, TRecorder& rec) {
  host.SetDatagramHandler([&rec](const std::string& data, TCustomWinSocket& socket, const std::string& address,
                                 uint16_t port) {
    {
      std::lock_guard guard(rec.Lock);
      rec.Datagrams.push_back({data, address, port, &socket});
      rec.Events.push_back("datagram");
    }
    if (data.rfind("OPTIONS ", 0) == 0) {
      const std::string answer = OkFor(data);
      socket.WriteDataTo(answer.data(), static_cast<intptr_t>(answer.size()), "", address, port);
    }
  });
  host.SetStreamHandler([&rec](TServerClientWinSocket& connection, bool ssl) {
    {
      std::lock_guard guard(rec.Lock);
      rec.StreamThreads.insert(std::this_thread::get_id());
    }
    ++rec.Streams;
    if (ssl) ++rec.TLSStreams;
    std::string data, piece;
    // An ended stream reads as ready with nothing in it.
    while (connection.Connected() && connection.AcceptData(piece, 20000) && !piece.empty()) {
      data += piece;
      if (data.find("\r\n\r\n") == std::string::npos) continue;
      if (data.rfind("OPTIONS ", 0) == 0) {
        const std::string answer = OkFor(data);
        connection.WriteAll(answer.data(), answer.size(), 0, 5000);
      }
      data.clear();
    }
    ++rec.StreamsEnded;
  });
  for (int item = 0; item < test::sipPeriodicCount; ++item) {
    static const char* const kNames[] = {"rules", "gateways", "contacts", "calls"};
    host.SetPeriodic(static_cast<test::TSIPPeriodic>(item), [&rec, item] { rec.Event(kNames[item]); });
  }
}

std::string Tool(const char* name) { return test::FindTool(name); }

class SIPServiceHost : public ::testing::Test {
protected:
  void TearDown() override { Host.Stop(); }

  TSIPTestHost Host;
  TRecorder Rec;
};

TEST_F(SIPServiceHost, WithoutAHostEveryLookupFindsNothing) {
  EXPECT_EQ(SIPService(), nullptr);
  EXPECT_FALSE(SIPPassThrough());
  TSIPService* own = StartSIPService();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(StartSIPService(), nullptr) << "one holder a process";
  EXPECT_EQ(own->UDPSocket, nullptr);
  EXPECT_EQ(own->MainListener(kSIPTransportTCP), nullptr);
  EXPECT_TRUE(own->ConferenceKey.empty());
  StopSIPService();
  EXPECT_EQ(SIPService(), nullptr);
  StopSIPService();  // nothing to free
}

// Datagrams from another loopback address over IPv4, and over IPv6, reach the
// reception call with the peer's own address and port.
TEST_F(SIPServiceHost, DatagramsReachTheReceptionCallWithTheirSource) {
  GS_REQUIRE_TOOL("socat");
  Wire(Host, Rec);
  ASSERT_TRUE(Host.Start({})) << Host.Error();
  struct TCase {
    const char* Target;
    const char* Bind;
    const char* Source;
  };
  const TCase cases[] = {{"UDP4-SENDTO:127.0.0.1", "127.0.0.2", "127.0.0.2"}, {"UDP6-SENDTO:[::1]", "[::1]", "::1"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    const int source = test::FreeLoopbackPort();
    const size_t before = Rec.DatagramCount();
    const std::string message = "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\nCall-ID: " + std::string(c.Bind) + "\r\n\r\n";
    test::TChildProcess socat;
    TSpawnOptions options;
    options.PipeStdin = true;
    ASSERT_TRUE(socat.Start({Tool("socat"), "-u", "STDIN",
                             std::string(c.Target) + ":" + std::to_string(Host.Port()) + ",bind=" + c.Bind + ":" +
                                 std::to_string(source)},
                            options));
    ASSERT_TRUE(socat.Write(message));
    socat.CloseInput();
    ASSERT_TRUE(socat.Wait(10000));
    ASSERT_TRUE(Eventually([&] { return Rec.DatagramCount() > before; }));
    std::lock_guard guard(Rec.Lock);
    const TRecorder::TDatagram& got = Rec.Datagrams.back();
    EXPECT_EQ(got.Data, message);
    EXPECT_EQ(got.Address, c.Source);
    EXPECT_EQ(got.Port, source);
    EXPECT_EQ(got.Socket == Host.Service().UDPSocket, std::string(c.Source) == "127.0.0.2");
  }
}

// TCP (main and extra listener) and TLS connections each get a thread of
// their own and are listed under their listener with the peer's address; a
// TLS handshake that fails leaves no entry; stop closes and joins them all.
TEST_F(SIPServiceHost, StreamConnectionsGetOneThreadEachUnderTheirListener) {
  GS_REQUIRE_TOOL("socat");
  GS_REQUIRE_TOOL("openssl");
  const test::TTestCertificates& certs = test::TTestCertificates::Get();
  ASSERT_TRUE(certs.Ok()) << certs.Error;
  Wire(Host, Rec);
  TSIPHostOptions options;
  options.TLS = true;
  options.ExtraListener = true;
  options.CertificateFile = certs.Good;
  options.CAFile = certs.CA;
  ASSERT_TRUE(Host.Start(options)) << Host.Error();
  TServerWinSocket* tcp = Host.Listener(kSIPTransportTCP);
  TServerWinSocket* tls = Host.Listener(kSIPTransportTLS);
  ASSERT_NE(tcp, nullptr);
  ASSERT_NE(tls, nullptr);
  ASSERT_NE(Host.Service().TLSClientContext, nullptr);
  const std::vector<TSIPListener>& listeners = Host.Service().Listeners;
  ASSERT_TRUE(std::any_of(listeners.begin(), listeners.end(), [&](const TSIPListener& l) {
    return l.Socket == Host.ExtraListener() && l.MainListener == tcp && l.Transport == kSIPTransportTCP;
  }));

  TSpawnOptions piped;
  piped.PipeStdin = true;
  const int mainSource = test::FreeLoopbackPort(), extraSource = test::FreeLoopbackPort();
  test::TChildProcess toMain, toExtra, secure, failing;
  ASSERT_TRUE(toMain.Start({Tool("socat"), "-u", "STDIN",
                            "TCP4:127.0.0.1:" + std::to_string(Host.Port()) + ",bind=127.0.0.2:" +
                                std::to_string(mainSource)},
                           piped));
  ASSERT_TRUE(toExtra.Start({Tool("socat"), "-u", "STDIN",
                             "TCP4:127.0.0.1:" + std::to_string(Host.ExtraPort()) + ",bind=127.0.0.2:" +
                                 std::to_string(extraSource)},
                            piped));
  ASSERT_TRUE(secure.Start({Tool("openssl"), "s_client", "-connect", "127.0.0.1:" + std::to_string(Host.TLSPort()),
                            "-CAfile", certs.CA, "-verify_return_error", "-quiet"},
                           piped));
  ASSERT_TRUE(Eventually([&] { return Rec.TLSStreams.load() == 1 && Rec.Streams.load() == 3; }))
      << Rec.Streams.load();
  EXPECT_EQ(Host.Connections(tcp), std::vector<std::string>{"127.0.0.2:" + std::to_string(mainSource)});
  EXPECT_EQ(Host.Connections(Host.ExtraListener()),
            std::vector<std::string>{"127.0.0.2:" + std::to_string(extraSource)});
  ASSERT_EQ(Host.Connections(tls).size(), 1u);
  EXPECT_EQ(Host.Connections(tls)[0].rfind("127.0.0.1:", 0), 0u);
  {
    std::lock_guard guard(Rec.Lock);
    EXPECT_EQ(Rec.StreamThreads.size(), 3u);
  }

  // A client that offers only ciphers the server lacks: the handshake fails.
  std::string out;
  EXPECT_NE(RunProgram({Tool("openssl"), "s_client", "-connect", "127.0.0.1:" + std::to_string(Host.TLSPort()),
                        "-tls1_2", "-psk", "0102030405060708", "-cipher", "PSK-AES128-CBC-SHA"},
                       &out, 20000),
            0);
  EXPECT_TRUE(Eventually([&] { return Host.Connections(tls).size() == 1; }));
  EXPECT_EQ(Rec.Streams.load(), 3);

  Host.Stop();
  EXPECT_EQ(Rec.StreamsEnded.load(), 3) << "every connection thread ended before stop returned";
  EXPECT_EQ(SIPService(), nullptr);
  // The peers see their connections closed.
  EXPECT_TRUE(secure.Wait(10000));
}

TEST_F(SIPServiceHost, ATakenPortFailsTheStartWithAClearError) {
  struct TCase {
    const char* Name;
    int Type;
  };
  for (const TCase& c : {TCase{"UDP", SOCK_DGRAM}, TCase{"TCP", SOCK_STREAM}}) {
    SCOPED_TRACE(c.Name);
    const int port = test::FreeLoopbackPort();
    const int taken = socket(AF_INET, c.Type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (c.Type == SOCK_STREAM) ASSERT_EQ(listen(taken, 1), 0);
    TSIPHostOptions options;
    options.Port = static_cast<uint16_t>(port);
    EXPECT_FALSE(Host.Start(options));
    EXPECT_NE(Host.Error().find(std::string(c.Name) + " 127.0.0.1 port " + std::to_string(port)), std::string::npos)
        << Host.Error();
    EXPECT_NE(Host.Error().find("in use"), std::string::npos) << Host.Error();
    EXPECT_EQ(SIPService(), nullptr) << "a failed start leaves no holder";
    Host.Stop();  // safe after a failed start
    close(taken);
    EXPECT_TRUE(Host.Start(options)) << Host.Error();
    Host.Stop();
  }
}

// The rules are read before anything can arrive; each item then runs once
// its interval has passed, in a fixed order, as the clock is stepped.
TEST_F(SIPServiceHost, TickRunsEachItemAtItsIntervalInOrder) {
  std::atomic<uint64_t> now{1000};
  Wire(Host, Rec);
  TSIPHostOptions options;
  options.Clock = [&now] { return now.load(); };
  options.IPv6 = false;
  options.Intervals[test::sipCheckRules] = 300;
  options.Intervals[test::sipGatewayTimers] = 100;
  options.Intervals[test::sipExpireContacts] = 200;
  options.Intervals[test::sipCallTable] = 100;
  ASSERT_TRUE(Host.Start(options)) << Host.Error();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(Host.Port());
  ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  close(fd);
  ASSERT_TRUE(Eventually([&] { return Rec.DatagramCount() == 1; }));

  Host.Tick();  // nothing is due yet
  now += 100;
  Host.Tick();
  now += 100;
  Host.Tick();
  now += 100;
  Host.Tick();
  std::lock_guard guard(Rec.Lock);
  EXPECT_EQ(Rec.Events, (std::vector<std::string>{"rules", "datagram",             // at start
                                                  "gateways", "calls",             // +100
                                                  "gateways", "contacts", "calls",  // +200
                                                  "rules", "gateways", "calls"}));  // +300
}

// The holder's texts and switches come from the options, the conference key
// from the kernel's generator when none is given; start, stop and start again
// leaves nothing behind (the leak check runs at exit).
TEST_F(SIPServiceHost, StartStopAndStartAgainKeepNothing) {
  TSIPHostOptions options;
  options.TimerMs = 50;
  ASSERT_TRUE(Host.Start(options)) << Host.Error();
  const std::string firstKey = Host.Service().ConferenceKey;
  EXPECT_EQ(firstKey.size(), 32u);
  EXPECT_FALSE(Host.Service().SIPPassThrough);
  EXPECT_FALSE(Host.Start(options)) << "a running host is not started twice";
  Host.Stop();
  Host.Stop();
  options.ConferenceKey = "fixed";
  options.SIPPassThrough = true;
  options.SIPServerUser = "sipserver";
  ASSERT_TRUE(Host.Start(options)) << Host.Error();
  EXPECT_EQ(Host.Service().ConferenceKey, "fixed");
  EXPECT_TRUE(SIPPassThrough());
  EXPECT_EQ(SIPService()->SIPServerUser, "sipserver");
  Host.Stop();
  ASSERT_TRUE(Host.Start({})) << Host.Error();
  EXPECT_NE(Host.Service().ConferenceKey, firstKey);
  EXPECT_FALSE(SIPPassThrough());
}

// A real SIP client's OPTIONS over UDP and TCP reaches the host and gets its
// answer back over the same transport (Debian's sipp has no TLS; s_client
// checks the TLS listener above).
TEST_F(SIPServiceHost, SippOptionsOverUDPAndTCP) {
  GS_REQUIRE_TOOL("sipp");
  Wire(Host, Rec);
  ASSERT_TRUE(Host.Start({})) << Host.Error();
  test::TempDir work;
  struct TCase {
    const char* Transport;
    uint16_t Port;
  };
  for (const TCase& c : {TCase{"u1", Host.Port()}, TCase{"t1", Host.Port()}}) {
    SCOPED_TRACE(c.Transport);
    std::string out;
    TSpawnOptions inWork;
    inWork.WorkDir = work.Path();
    const int code = RunProgram({Tool("sipp"), "127.0.0.1:" + std::to_string(c.Port), "-sf",
                                 std::string(GS_TEST_DATA_DIR) + "/sipp/options.xml", "-t", c.Transport, "-i",
                                 "127.0.0.1", "-p", std::to_string(test::FreeLoopbackPort()), "-m", "1", "-s",
                                 "service", "-timeout", "20s", "-nostdin"},
                                &out, 60000, inWork);
    EXPECT_EQ(code, 0) << out;
  }
  EXPECT_GE(Rec.DatagramCount(), 1u);
  EXPECT_EQ(Rec.Streams.load(), 1);
}

}  // namespace
}  // namespace gs
