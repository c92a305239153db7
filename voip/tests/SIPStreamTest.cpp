// SIP over streams: the framing on its own over a socket pair, the stream
// threads of the test host's TCP and TLS listeners, and the outgoing
// connections to peers that listen (the test's own sockets, and openssl
// s_server with certificates of the right and of another name).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "crypto/SSLUnit.h"
#include "db/StructureUnit.h"
#include "net/SocketsUnit.h"
#include "net/tests/LoopbackPeer.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPService.h"
#include "voip/SIPStream.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/VoIPSettings.h"
#include "voip/tests/SIPTestPeer.h"

namespace gs::test {
namespace {

std::string Message(const std::string& method, const std::string& body = std::string(),
                    const std::string& lengthHeader = "Content-Length: ") {
  return CRLF(method + " sip:127.0.0.1 SIP/2.0\nVia: SIP/2.0/TCP 127.0.0.5:5060;branch=z9hG4bK" + method +
              "\nFrom: <sip:a@example.org>;tag=1\nTo: <sip:127.0.0.1>\nCall-ID: " + method + "\nCSeq: 1 " + method +
              "\n" + lengthHeader + std::to_string(body.size()) + "\n\n") +
         body;
}

// A thread object that never runs: ReadData only reads and sets its flag.
class TIdleThread final : public TSafeThread {
public:
  TIdleThread() : TSafeThread(true) {}

protected:
  void Execute() override {}
};

void Settle(const TVoIPSettings& settings) { PublishVoIPSettings(MailServer(), settings); }

class SIPStreamFraming : public ::testing::Test {
protected:
  void SetUp() override {
    TVoIPSettings settings;
    settings.SIPStreamReadTimeout = 400;
    settings.SIPStreamMaxMessage = 2048;
    Settle(settings);
  }
  void TearDown() override { PublishVoIPSettings(MailServer()); }
};

// What ReadData gives out, call after call, for chunks written apart
// (50 ms between them) and the writer's end closing the stream.
TEST_F(SIPStreamFraming, CutsTheStreamIntoMessages) {
  const std::string a = Message("OPTIONS"), b = Message("INFO", "hello world");
  const std::string withBody = Message("MESSAGE", "0123456789abcdefghij");
  const size_t split = withBody.size() - 14;
  struct TCase {
    const char* Name;
    std::vector<std::string> Chunks, Messages;
    // The stream breaks the framing: given up at once, long before the
    // read time-out, while the writer keeps its end open.
    bool Refused = false;
  };
  const TCase cases[] = {
      {"two in one read", {a + b}, {a, b}},
      {"one over three reads",
       {withBody.substr(0, split), withBody.substr(split, 7), withBody.substr(split + 7)},
       {withBody}},
      {"no Content-Length",
       {CRLF("OPTIONS sip:x SIP/2.0\nCall-ID: n\n\n") + a},
       {CRLF("OPTIONS sip:x SIP/2.0\nCall-ID: n\n\n"), a}},
      {"compact length", {Message("INFO", "hello", "l: ")}, {Message("INFO", "hello", "l: ")}},
      {"keep-alive first", {"\r\n\r\n" + a}, {"\r\n\r\n", a}},
      {"negative length", {Message("INFO", "", "Content-Length: -1") + "x"}, {}, true},
      {"length not a number", {CRLF("INFO sip:x SIP/2.0\nContent-Length: ten\n\n")}, {}, true},
      {"length past the limit", {CRLF("INFO sip:x SIP/2.0\nContent-Length: 100000\n\n")}, {}, true},
      {"header past the limit", {std::string(3000, 'x')}, {}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TCustomWinSocket socket(pair[0]);
    std::thread writer([&c, fd = pair[1]] {
      for (const std::string& chunk : c.Chunks) {
        EXPECT_EQ(send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!c.Refused) shutdown(fd, SHUT_WR);
    });
    auto thread = MakeThread<TIdleThread>();
    std::vector<std::string> messages;
    std::string message, pipeLine;
    const auto start = std::chrono::steady_clock::now();
    while (TSIPTCPServerThread::ReadData(message, pipeLine, *thread.get(), socket)) messages.push_back(message);
    if (c.Refused) EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    writer.join();
    close(pair[1]);
    EXPECT_EQ(messages, c.Messages);
    EXPECT_TRUE(thread->IsTerminated());
    EXPECT_FALSE(socket.Connected());
  }
}

// Nothing for the read time-out: the reader gives up and closes.
TEST_F(SIPStreamFraming, TimeOutCloses) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  TCustomWinSocket socket(pair[0]);
  auto thread = MakeThread<TIdleThread>();
  std::string message, pipeLine;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TSIPTCPServerThread::ReadData(message, pipeLine, *thread.get(), socket));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_TRUE(thread->IsTerminated());
  EXPECT_FALSE(socket.Connected());
  close(pair[1]);
}

// ---- through the host ----------------------------------------------------------------------

class SIPStreams : public ::testing::Test {
protected:
  void SetUp() override {
    const TTestCertificates& certs = TTestCertificates::Get();
    ASSERT_TRUE(certs.Error.empty()) << certs.Error;
    ASSERT_TRUE(StartHost()) << Host.Error();
  }
  // The host on fresh ports, and the settings that name them.
  bool StartHost() {
    const TTestCertificates& certs = TTestCertificates::Get();
    TSIPHostOptions options;
    options.IPv6 = false;
    options.TLS = true;
    options.CertificateFile = certs.Good;
    options.CAFile = certs.CA;
    if (!Host.Start(options)) return false;
    Settings.SIPPort = Host.Port();
    Settings.SIPTLSPort = Host.TLSPort();
    Settings.SIPLocalAddress = "127.0.0.1";
    Settings.SIPLocalNetworks = "127.0.0.*";
    Settings.SIPStreamReadTimeout = 1000;
    Settle(Settings);
    return true;
  }
  void TearDown() override {
    Host.Stop();
    PublishVoIPSettings(MailServer());
  }
  // Requests to the server itself.
  std::string Options(const std::string& callID, const std::string& transport = "TCP") {
    return CRLF("OPTIONS sip:127.0.0.1:" + std::to_string(Host.Port()) + " SIP/2.0\nVia: SIP/2.0/" + transport +
                " 127.0.0.5:5060;branch=z9hG4bK" + callID +
                "\nMax-Forwards: 70\nFrom: <sip:a@example.org>;tag=1\n"
                "To: <sip:127.0.0.1>\nCall-ID: " +
                callID + "\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n");
  }
  // The status lines read from peer until count have come (or 3 s pass).
  static std::vector<std::string> Answers(TPeer& peer, size_t count) {
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 30 && lines.size() < count; ++i) {
      text += peer.Receive(100);
      lines.clear();
      for (size_t at = text.find("SIP/2.0 "); at != std::string::npos; at = text.find("SIP/2.0 ", at + 1))
        lines.push_back(text.substr(at, text.find("\r\n", at) - at));
    }
    return lines;
  }

  TSIPTestHost Host;
  TVoIPSettings Settings;
};

// Two requests in one write get two answers on the connection; a bare
// keep-alive gets none and leaves the connection open.
TEST_F(SIPStreams, TCPConnectionAnswersEachMessage) {
  TPeer peer("127.0.0.5", true);
  ASSERT_TRUE(peer.Connect(Host.Port()));
  ASSERT_TRUE(peer.Send("\r\n\r\n"));
  EXPECT_EQ(peer.Receive(300), "");
  ASSERT_TRUE(peer.Send(Options("tcp-1") + Options("tcp-2")));
  EXPECT_EQ(Answers(peer, 2), (std::vector<std::string>{"SIP/2.0 200 OK", "SIP/2.0 200 OK"}));
}

// A connection that stays silent for the read time-out is closed and its
// thread ends (the listener lists it no more).
TEST_F(SIPStreams, SilentConnectionClosedAfterTheTimeOut) {
  TPeer peer("127.0.0.5", true);
  ASSERT_TRUE(peer.Connect(Host.Port()));
  ASSERT_TRUE(Eventually([&] { return Host.Connections(Host.Listener("TCP")).size() == 1; }, 3000));
  EXPECT_TRUE(peer.Closed(5000));
  EXPECT_TRUE(Eventually([&] { return Host.Connections(Host.Listener("TCP")).empty(); }, 3000));
}

// TLS: a handshake that fails closes the connection before anything is
// read; a good one carries the request and its answer.
TEST_F(SIPStreams, TLSHandshakeFirst) {
  TPeer plain("127.0.0.5", true);
  ASSERT_TRUE(plain.Connect(Host.TLSPort()));
  ASSERT_TRUE(plain.Send(Options("plain")));
  EXPECT_TRUE(plain.Closed(3000));

  SSL_CTX* context = nullptr;
  ASSERT_TRUE(SSLCreateClientContext(5, context, "", true, TTestCertificates::Get().CA));
  TCustomWinSocket client;
  ASSERT_EQ(client.WinsockOpen("", "127.0.0.1", Host.TLSPort(), false), 0);
  client.SetRemoteTarget("localhost");
  ASSERT_GT(client.ConnectSSL(context, nullptr, ""), 0);
  const std::string request = Options("tls-1", "TLS");
  ASSERT_GT(client.WriteData(request.data(), static_cast<intptr_t>(request.size())), 0);
  std::string answer;
  for (int i = 0; i < 30 && answer.find("\r\n\r\n") == std::string::npos; ++i) {
    std::string more;
    client.AcceptData(more, 100);
    answer += more;
  }
  EXPECT_TRUE(answer.starts_with("SIP/2.0 200 OK\r\n")) << answer;
  client.Close();
  OpenSSLApi.SSL_CTX_free(context);
}

// ---- outgoing connections ------------------------------------------------------------------

// A peer that listens on 127.0.0.N and keeps what it accepted.
class TListeningPeer {
public:
  explicit TListeningPeer(const std::string& address) {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FSocket, 8);
    socklen_t length = sizeof a;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &length);
    Port = ntohs(a.sin_port);
  }
  ~TListeningPeer() {
    for (int fd : Accepted) close(fd);
    close(FSocket);
  }
  // The next connection within ms; -1 when none comes.
  int Accept(int ms = 3000) {
    pollfd p{FSocket, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    const int fd = accept(FSocket, nullptr, nullptr);
    Accepted.push_back(fd);
    return fd;
  }
  // Bytes on fd until size have come or ms pass.
  static std::string Read(int fd, size_t size, int ms = 3000) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text.size() < size && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  uint16_t Port = 0;
  std::vector<int> Accepted;

private:
  int FSocket = -1;
};

TSIPClientSocket* Connections() { return SIPService()->ClientConnections.load(); }

// Sends to one port share a connection and a reader; another port opens a
// second; after the peer closes, the next send connects again.
TEST_F(SIPStreams, OutgoingConnectionsPerPeerPort) {
  TListeningPeer first("127.0.0.6"), second("127.0.0.6");
  const std::string one = Message("NOTIFY", "1"), two = Message("PUBLISH", "2");
  ASSERT_TRUE(TSIPClientSocket::Process(one, "127.0.0.6", first.Port, false));
  ASSERT_TRUE(TSIPClientSocket::Process(two, "127.0.0.6", first.Port, false));
  const int connection = first.Accept();
  ASSERT_GE(connection, 0);
  EXPECT_EQ(TListeningPeer::Read(connection, one.size() + two.size()), one + two);
  EXPECT_EQ(first.Accept(200), -1) << "one connection for both";
  EXPECT_EQ(Connections()->ConnectionCount(), 1u);
  EXPECT_EQ(Connections()->ReaderCount(), 1u);

  ASSERT_TRUE(TSIPClientSocket::Process(one, "127.0.0.6", second.Port, false));
  EXPECT_GE(second.Accept(), 0);
  EXPECT_EQ(Connections()->ConnectionCount(), 2u);
  EXPECT_EQ(Connections()->ReaderCount(), 2u);

  close(connection);
  first.Accepted.erase(first.Accepted.begin());
  ASSERT_TRUE(Eventually([] { return Connections()->ConnectionCount() == 1; }, 3000));
  ASSERT_TRUE(TSIPClientSocket::Process(two, "127.0.0.6", first.Port, false));
  const int again = first.Accept();
  ASSERT_GE(again, 0);
  EXPECT_EQ(TListeningPeer::Read(again, two.size()), two);

  // A port where nothing listens: False, and nothing kept.
  EXPECT_FALSE(TSIPClientSocket::Process(one, "127.0.0.1", static_cast<uint16_t>(FreeLoopbackPort()), false));
  EXPECT_EQ(Connections()->ConnectionCount(), 2u);
}

// The reader hands what the peer sends to the processing (a keep-alive is
// ignored) and the answer goes back on the same connection; the send
// entry is the library's own.
TEST_F(SIPStreams, PeerRequestsAnsweredOnTheOutgoingConnection) {
  EXPECT_EQ(SIPEntries().SendOverClientConnection, &TSIPClientSocket::Process);
  TListeningPeer peer("127.0.0.6");
  ASSERT_TRUE(TSIPClientSocket::Process(Message("NOTIFY"), "127.0.0.6", peer.Port, false));
  const int connection = peer.Accept();
  ASSERT_GE(connection, 0);
  TListeningPeer::Read(connection, Message("NOTIFY").size());
  const std::string request =
      "\r\n\r\n" + CRLF("OPTIONS sip:127.0.0.1:" + std::to_string(Host.Port()) +
                        " SIP/2.0\nVia: SIP/2.0/TCP 127.0.0.6:" + std::to_string(peer.Port) +
                        ";branch=z9hG4bKback\nMax-Forwards: 70\nFrom: <sip:p@example.org>;tag=9\nTo: <sip:127.0.0.1>\n"
                        "Call-ID: back-1\nCSeq: 7 OPTIONS\nContent-Length: 0\n\n");
  ASSERT_EQ(send(connection, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const std::string answer = TListeningPeer::Read(connection, 20);
  EXPECT_TRUE(answer.starts_with("SIP/2.0 200 OK\r\n")) << answer;
  EXPECT_EQ(GetHeader(answer, "CSeq: "), "7 OPTIONS");
  EXPECT_EQ(peer.Accept(200), -1) << "no second connection for the answer";
}

// The host stops while a peer keeps the reader of an outgoing connection
// busy. Each answer the reader sends looks for the peer among the
// listeners' connections first, so the reader must have ended before the
// listeners and sockets are freed (AddressSanitizer finds the use after
// free otherwise). A few rounds: the stop has to catch the reader at work.
TEST_F(SIPStreams, StopEndsOutgoingReadersBeforeTheListenersGo) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) ASSERT_TRUE(StartHost()) << Host.Error();
    TListeningPeer peer("127.0.0.6");
    ASSERT_TRUE(TSIPClientSocket::Process(Message("NOTIFY"), "127.0.0.6", peer.Port, false));
    const int connection = peer.Accept();
    ASSERT_GE(connection, 0);
    const std::string request =
        CRLF("OPTIONS sip:127.0.0.1:" + std::to_string(Host.Port()) +
             " SIP/2.0\nVia: SIP/2.0/TCP 127.0.0.6:" + std::to_string(peer.Port) +
             ";branch=z9hG4bKstop\nMax-Forwards: 70\nFrom: <sip:p@example.org>;tag=9\nTo: <sip:127.0.0.1>\n"
             "Call-ID: stop\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n");
    std::atomic<size_t> answered{0};
    std::atomic<bool> done{false}, closed{false};
    // Requests as fast as the connection takes them, answers read as they
    // come, until the server closes the connection or the round ends.
    std::thread flood([&] {
      char buffer[65536];
      while (!done) {
        pollfd p{connection, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 10) < 0 || (p.revents & (POLLERR | POLLHUP))) break;
        if ((p.revents & POLLOUT) &&
            send(connection, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
          break;
        const ssize_t n = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) answered += static_cast<size_t>(n);
      }
      closed = !done;
    });
    EXPECT_TRUE(Eventually([&] { return answered > 0; }, 3000)) << "the reader answers";
    Host.Stop();
    EXPECT_TRUE(Eventually([&] { return closed.load(); }, 3000)) << "the stop closes the outgoing connection";
    done = true;
    flood.join();
  }
}

// Eight senders at once on one connection: every message arrives whole.
TEST_F(SIPStreams, ParallelSendersNeverInterleave) {
  TListeningPeer peer("127.0.0.6");
  constexpr int kSenders = 8, kEach = 40;
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      const std::string body(3000, static_cast<char>('a' + s));
      for (int i = 0; i < kEach; ++i)
        if (!TSIPClientSocket::Process(Message("INFO", body), "127.0.0.6", peer.Port, false)) ++failed;
    });
  const int connection = peer.Accept();
  ASSERT_GE(connection, 0);
  const size_t total = static_cast<size_t>(kSenders * kEach) * Message("INFO", std::string(3000, 'a')).size();
  const std::string stream = TListeningPeer::Read(connection, total, 20000);
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(stream.size(), total);
  // Each message: its header block, then a body of one letter only.
  int count = 0;
  for (size_t at = 0; at < stream.size(); ++count) {
    const size_t end = stream.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(stream.compare(at, 5, "INFO ") == 0) << "message " << count << " starts mid-way";
    const std::string body = stream.substr(end + 4, 3000);
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "message " << count << " is mixed";
    at = end + 4 + 3000;
  }
  EXPECT_EQ(count, kSenders * kEach);
  EXPECT_EQ(peer.Accept(200), -1);
}

// Outgoing TLS checks the peer's certificate against the CA and its name:
// openssl s_server with a certificate of another name is refused unless
// the check is off; one of the right name is taken, unless only the
// system's CA store is there to check it.
TEST_F(SIPStreams, OutgoingTLSVerifiesThePeer) {
  GS_REQUIRE_TOOL("openssl");
  const TTestCertificates& certs = TTestCertificates::Get();
  struct TCase {
    const char* Name;
    std::string Certificate;
    bool Unchecked, Taken;
    // The service has no client context: the system's CA store, which
    // does not know the test CA, decides.
    bool SystemStore = false;
  };
  const TCase cases[] = {
      {"another name", certs.WrongHost, false, false},
      {"another name, check off", certs.WrongHost, true, true},
      {"right name", certs.Good, false, true},
      {"right name, system store", certs.Good, false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Settings.SIPTLSNoCertificateCheck = c.Unchecked;
    Settle(Settings);
    TLoopbackPeer server;
    GS_REQUIRE_PEER(server, "openssl",
                    {"s_server", "-accept", "127.0.0.1:" + std::to_string(server.Port), "-cert", c.Certificate, "-key",
                     c.Certificate, "-quiet"},
                    "127.0.0.1");
    SSL_CTX* const serviceContext = Host.Service().TLSClientContext;
    if (c.SystemStore) Host.Service().TLSClientContext = nullptr;
    EXPECT_EQ(TSIPClientSocket::Process(Message("OPTIONS"), "127.0.0.1", server.Port, true), c.Taken);
    Host.Service().TLSClientContext = serviceContext;
  }
}

}  // namespace
}  // namespace gs::test
