// TLS over the socket layer against real peers: openssl s_server and
// s_client on the loopback, with certificates the tests make.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/SystemSyncObjects.h"
#include "crypto/SSLUnit.h"
#include "net/SocketsUnit.h"
#include "net/tests/LoopbackPeer.h"
#include "net/tests/TlsServerContext.h"
#include "platform/DateTimeCore.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

using test::TTestCertificates;

constexpr uint32_t kWaitMs = 10000;

// openssl s_server on a free loopback port, answering each line reversed.
class TTlsServer : public test::TLoopbackPeer {
public:
  bool Start(const std::string& pem, std::vector<std::string> extra = {}, bool ipv6 = false) {
    const std::string host = ipv6 ? "[::1]" : "127.0.0.1";
    std::vector<std::string> args = {"s_server", "-accept", host + ":" + std::to_string(Port), "-cert", pem, "-key",
                                     pem, "-rev", "-quiet"};
    if (ipv6) args.push_back("-6");
    args.insert(args.end(), extra.begin(), extra.end());
    return TLoopbackPeer::Start("openssl", args, ipv6 ? "::1" : "127.0.0.1");
  }
};

struct TClientContext {
  SSL_CTX* Ctx = nullptr;
  ~TClientContext() {
    if (Ctx) OpenSSLApi.SSL_CTX_free(Ctx);
  }
};

// Connects to the server by name or address and runs the client handshake.
int32_t ConnectTls(TCustomWinSocket& s, SSL_CTX* ctx, const std::string& name, const std::string& address, int port,
                   std::string* trace = nullptr) {
  s.SetTimeout(kWaitMs);  // a stuck peer fails the test within the wait, not after a minute
  if (s.WinsockOpen(name, address, static_cast<uint16_t>(port), !address.empty() && address.find(':') != std::string::npos) != 0)
    return -1;
  return s.ConnectSSL(ctx, trace, "");
}

// One line through the reversing server.
std::string RoundTrip(TCustomWinSocket& s, const std::string& line) {
  const std::string out = line + "\n";
  if (!s.WriteAll(out.data(), out.size(), 0, kWaitMs)) return "(write failed)";
  std::string in, data;
  while (in.find('\n') == std::string::npos && s.AcceptData(data, kWaitMs) && !data.empty()) in += data;
  return in;
}

// Every line of a handshake trace after the error code: direction, OpenSSL's
// state text, protocol version, content type and the message in hex, cut to
// 100 bytes with the full length behind. sawCut: a message was cut.
void CheckTraceLines(const std::string& trace, bool& sawCut) {
  auto digits = [](const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos; };
  std::istringstream in(trace);
  std::string text;
  std::getline(in, text);  // the error code
  sawCut = false;
  while (std::getline(in, text)) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\r');
    text.pop_back();
    EXPECT_TRUE(text.rfind(">>> (", 0) == 0 || text.rfind("<<< (", 0) == 0);
    const size_t close = text.find(") ");
    ASSERT_NE(close, std::string::npos);
    // "(state ,version,type)"
    const std::string head = text.substr(5, close - 5);
    const size_t comma = head.rfind(" ,");
    ASSERT_NE(comma, std::string::npos);
    const std::string numbers = head.substr(comma + 2);
    const size_t mid = numbers.find(',');
    ASSERT_NE(mid, std::string::npos);
    EXPECT_TRUE(digits(numbers.substr(0, mid)) && digits(numbers.substr(mid + 1)));
    std::string hex = text.substr(close + 2);
    const size_t cut = hex.find(" (");
    if (cut != std::string::npos) {
      EXPECT_EQ(hex.back(), ')');
      const std::string length = hex.substr(cut + 2, hex.size() - cut - 3);
      ASSERT_TRUE(digits(length));
      EXPECT_GE(std::stoi(length), 100);
      hex.resize(cut);
      EXPECT_EQ(hex.size(), 200u);
      sawCut = true;
    } else {
      EXPECT_LT(hex.size(), 200u);
    }
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(TlsPeers, GoodChainVerifiesByNameAndByAddress) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  TTlsServer server;
  GS_REQUIRE_PEER(server, certs.Good);
  TClientContext ctx;
  ASSERT_TRUE(SSLCreateClientContext(5, ctx.Ctx, "", true, certs.CA));
  for (const auto& [name, address] : {std::pair<std::string, std::string>{"localhost", ""}, {"", "127.0.0.1"}}) {
    TCustomWinSocket s;
    ASSERT_GT(ConnectTls(s, ctx.Ctx, name, address, server.Port), 0) << name << address;
    EXPECT_EQ(OpenSSLApi.SSL_get_verify_result(s.SSL()), X509_V_OK);
    EXPECT_EQ(RoundTrip(s, "hello tls"), "slt olleh\n");
  }
}

TEST(TlsPeers, GoodChainOverIPv6) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  TTlsServer server;
  GS_REQUIRE_PEER(server, certs.Good, {}, true);
  TClientContext ctx;
  ASSERT_TRUE(SSLCreateClientContext(5, ctx.Ctx, "", true, certs.CA));
  TCustomWinSocket s;
  ASSERT_GT(ConnectTls(s, ctx.Ctx, "", "::1", server.Port), 0);
  EXPECT_EQ(RoundTrip(s, "six"), "xis\n");
}

TEST(TlsPeers, BadCertificatesFailTheHandshakeUnlessVerificationIsOff) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  struct {
    std::string Pem;
    std::string CAFile;  // "" = the system store
    const char* What;
  } const cases[] = {
      {certs.WrongHost, certs.CA, "wrong host name"},
      {certs.Expired, certs.CA, "expired"},
      {certs.SelfSigned, certs.CA, "self-signed"},
      {certs.Good, "", "CA unknown to the system store"},
  };
  for (const auto& c : cases) {
    TTlsServer server;
    GS_REQUIRE_PEER(server, c.Pem);
    TClientContext strict, lax;
    ASSERT_TRUE(SSLCreateClientContext(5, strict.Ctx, "", true, c.CAFile));
    ASSERT_TRUE(SSLCreateClientContext(5, lax.Ctx, "", false, c.CAFile));
    TCustomWinSocket refused, accepted;
    std::string trace;
    EXPECT_EQ(ConnectTls(refused, strict.Ctx, "localhost", "", server.Port, &trace), 0) << c.What;
    // The trace: OpenSSL's error code, then one line per handshake message.
    EXPECT_EQ(trace.rfind("1\r\n>>> ", 0), 0u) << trace.substr(0, 80);
    EXPECT_NE(trace.find("\r\n<<< "), std::string::npos);
    bool sawCut = false;
    CheckTraceLines(trace, sawCut);
    EXPECT_GT(ConnectTls(accepted, lax.Ctx, "localhost", "", server.Port), 0) << c.What;
    EXPECT_EQ(RoundTrip(accepted, "ab"), "ba\n") << c.What;
  }
}

TEST(TlsPeers, ClientCertificateWhenTheServerAsksForOne) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  TTlsServer server;
  // TLS 1.2, so that a refused client certificate fails the handshake itself.
  GS_REQUIRE_PEER(server, certs.Good, {"-Verify", "1", "-CAfile", certs.CA, "-tls1_2"});
  TClientContext with, without;
  ASSERT_TRUE(SSLCreateClientContext(5, with.Ctx, certs.Client, true, certs.CA));
  ASSERT_TRUE(SSLCreateClientContext(5, without.Ctx, "", true, certs.CA));
  {
    TCustomWinSocket a;  // s_server serves one connection at a time
    ASSERT_GT(ConnectTls(a, with.Ctx, "localhost", "", server.Port), 0);
    EXPECT_EQ(RoundTrip(a, "cert"), "trec\n");
  }
  TCustomWinSocket b;
  EXPECT_EQ(ConnectTls(b, without.Ctx, "localhost", "", server.Port), 0);
}

TEST(TlsPeers, OnlyTheLevelsThatAskForThemReachTls11) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  TTlsServer server;
  GS_REQUIRE_PEER(server, certs.Good, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  struct {
    uint8_t Level;
    bool Connects;
  } const cases[] = {{2, false}, {3, true}, {4, true}, {5, false}};
  for (const auto& c : cases) {
    TClientContext ctx;
    ASSERT_TRUE(SSLCreateClientContext(c.Level, ctx.Ctx, "", true, certs.CA));
    TCustomWinSocket s;
    EXPECT_EQ(ConnectTls(s, ctx.Ctx, "localhost", "", server.Port) > 0, c.Connects) << int(c.Level);
  }
}

// Our own server end on a free loopback port with the good certificate, and
// a client context that verifies it.
struct TOwnServer {
  TClientContext Client;
  SSL_CTX* ServerCtx = nullptr;
  TCustomWinSocket Listener;
  uint16_t Port = 0;
  bool Start(const TTestCertificates& certs) {
    if (!SSLCreateClientContext(5, Client.Ctx, "", true, certs.CA)) return false;
    ServerCtx = test::TlsServerContext(certs.Good);
    if (!ServerCtx) return false;
    Listener.Listen("", "127.0.0.1", 0, 4);
    Port = static_cast<uint16_t>(Listener.GetLocalPort());
    return true;
  }
  ~TOwnServer() {
    if (ServerCtx) OpenSSLApi.SSL_CTX_free(ServerCtx);
  }
};

TEST(TlsPeers, AcceptSideServesAnOpensslClientUntilItCloses) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  const std::string openssl = test::FindTool("openssl");
  TClientContext ctx;  // the dummy client context binds the library
  ASSERT_TRUE(SSLCreateClientContext(5, ctx.Ctx));
  SSL_CTX* serverCtx = test::TlsServerContext(certs.Good);
  ASSERT_NE(serverCtx, nullptr);
  TCustomWinSocket listener;
  listener.Listen("", "127.0.0.1", 0, 4);
  test::TChildProcess client;
  TSpawnOptions options;
  options.PipeStdin = true;
  options.CaptureOutput = true;
  ASSERT_TRUE(client.Start({openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.GetLocalPort()),
                            "-CAfile", certs.CA, "-verify_return_error", "-servername", "localhost"},
                           options));
  ASSERT_GT(listener.SockWait(kWaitMs), 0);
  TCustomWinSocket conn(listener.Accept(listener.SocketHandle(), nullptr));
  std::string trace;
  EXPECT_GT(conn.AcceptSSL(serverCtx, &trace), 0);
  EXPECT_EQ(trace.rfind("0\r\n<<< ", 0), 0u) << trace.substr(0, 80);
  bool sawCut = false;
  CheckTraceLines(trace, sawCut);
  EXPECT_TRUE(sawCut) << "the certificate message is longer than 100 bytes";
  ASSERT_TRUE(client.Write("from the client\n"));
  client.CloseInput();
  char buf[16];
  ASSERT_TRUE(SocketReadExact(buf, 16, conn, kWaitMs));
  EXPECT_EQ(std::string(buf, 16), "from the client\n");
  // s_client ends with a close notification: the read reports nothing.
  EXPECT_TRUE(conn.WaitForData(static_cast<int32_t>(kWaitMs)));
  EXPECT_EQ(conn.ReadData(buf, sizeof buf), 0);
  client.Wait(kWaitMs);
  OpenSSLApi.SSL_CTX_free(serverCtx);
}

TEST(TlsPeers, AddressTargetIsSentAsTheServerName) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  TOwnServer own;
  ASSERT_TRUE(own.Start(certs));
  std::string seenName;
  std::thread serverSide([&] {
    if (own.Listener.SockWait(kWaitMs) <= 0) return;
    TCustomWinSocket conn(own.Listener.Accept(own.Listener.SocketHandle(), nullptr));
    if (conn.AcceptSSL(own.ServerCtx, nullptr) > 0) {
      const char* name = OpenSSLApi.SSL_get_servername(conn.SSL(), TLSEXT_NAMETYPE_host_name);
      seenName = name ? name : "";
      SocketWriteLenStr("done", conn);
    }
  });
  TCustomWinSocket s;
  EXPECT_GT(ConnectTls(s, own.Client.Ctx, "", "127.0.0.1", own.Port), 0);
  std::string reply;
  EXPECT_TRUE(SocketReadLenStr(reply, s, kWaitMs, 10));
  serverSide.join();
  EXPECT_EQ(seenName, "127.0.0.1");
  EXPECT_EQ(reply, "done");
}

// A TLS 1.3 server sends its session tickets after the handshake: the socket
// turns readable with no data for the caller. Waits must stay within their
// time-out and report "nothing yet", not block and look like a close.
TEST(TlsPeers, TicketsAfterTheHandshakeAreNotDataNorAnEnd) {
  const TTestCertificates& certs = TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  TOwnServer own;
  ASSERT_TRUE(own.Start(certs));
  TSyncEvent clientWaited(true, false);
  bool serverQuiet = false;
  std::thread serverSide([&] {
    if (own.Listener.SockWait(kWaitMs) <= 0) return;
    TCustomWinSocket conn(own.Listener.Accept(own.Listener.SocketHandle(), nullptr));
    conn.SetTimeout(kWaitMs);
    if (conn.AcceptSSL(own.ServerCtx, nullptr) <= 0) return;
    std::string data;
    serverQuiet = !conn.AcceptData(data, 200);
    clientWaited.WaitFor(kWaitMs);
    SocketWriteLenStr("late", conn);
    conn.WaitForData(static_cast<int32_t>(kWaitMs));  // until the client closes
  });
  TCustomWinSocket s;
  ASSERT_GT(ConnectTls(s, own.Client.Ctx, "localhost", "", own.Port), 0);
  ASSERT_EQ(OpenSSLApi.SSL_version(s.SSL()), TLS1_3_VERSION);
  std::string data = "x";
  const uint64_t start = MonotonicMilliseconds();
  EXPECT_FALSE(s.AcceptData(data, 200));
  EXPECT_TRUE(data.empty());
  EXPECT_FALSE(s.WaitForData(200));
  EXPECT_LT(MonotonicMilliseconds() - start, 2000u);
  clientWaited.SetEvent();
  std::string reply;
  EXPECT_TRUE(SocketReadLenStr(reply, s, kWaitMs, 10));
  EXPECT_EQ(reply, "late");
  s.Close();
  serverSide.join();
  EXPECT_TRUE(serverQuiet);
}

}  // namespace
}  // namespace gs

namespace gs {
namespace {

TEST(TlsPeers, AnotherHandOverFreesTheEarlierSession) {
  TClientContext ctx;
  ASSERT_TRUE(SSLCreateClientContext(5, ctx.Ctx, "", false));
  TCustomWinSocket s;  // no connection: each handshake fails at once
  EXPECT_EQ(s.ConnectSSL(ctx.Ctx, nullptr, ""), 0);
  ::SSL* first = s.SSL();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(s.ConnectSSL(ctx.Ctx, nullptr, ""), 0);
  EXPECT_NE(s.SSL(), nullptr);
  // The leak check at exit finds the first session if it was dropped unfreed.
}

}  // namespace
}  // namespace gs
