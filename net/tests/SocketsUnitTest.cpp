// The socket layer against peers on 127.0.0.1 and ::1 made by the test.
#include "net/SocketsUnit.h"

#include "Components/Lib/RuntimeHooks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/ScopedSettings.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

constexpr uint32_t kWaitMs = 5000;

// A listening socket of ours on loopback with a system-chosen port.
struct TListener {
  TCustomWinSocket Socket;
  uint16_t Port = 0;
  explicit TListener(const std::string& address = "127.0.0.1", bool ipv6 = false) {
    // The address family has to be set before Listen, which creates the socket.
    Socket.SetIPv6(ipv6);
    // Port 0 lets the system choose, so tests do not collide; the real number can be read once the
    // socket is bound.
    Socket.Listen("", address, 0, 16);
    Port = static_cast<uint16_t>(Socket.GetLocalPort());
  }
  // The next connection as a socket object.
  std::unique_ptr<TCustomWinSocket> Take() {
    // Waits first with a limit, so a connection that never comes is reported before Accept is
    // tried.
    EXPECT_GT(Socket.SockWait(kWaitMs), 0);
    int32_t error = -1;
    const int32_t handle = Socket.Accept(Socket.SocketHandle(), &error);
    EXPECT_NE(handle, -1);
    EXPECT_EQ(error, 0);
    return std::make_unique<TCustomWinSocket>(handle);
  }
};

// Tries a real bind to ::1, since a system can know IPv6 and still have no such address.
bool HaveIPv6Loopback() {
  TCustomWinSocket probe;
  probe.SetIPv6(true);
  return probe.WinsockListen("", "::1", 0, 1) == 0;
}

// FAIL and GTEST_SKIP return from the enclosing function, so this works directly in a test body
// and not through a helper. The loop that runs once makes it a single statement.
#define GS_REQUIRE_IPV6()                                          \
  do {                                                             \
    if (!HaveIPv6Loopback()) {                                     \
      if (test::UnderCI()) FAIL() << "no IPv6 loopback";           \
      GTEST_SKIP() << "no IPv6 loopback here";                     \
    }                                                              \
  } while (0)

// A port on 127.0.0.1 where nothing listens (bound for a moment, then freed).
uint16_t DeadPort() {
  TCustomWinSocket s;
  s.Listen("", "127.0.0.1", 0, 1);
  const uint16_t port = static_cast<uint16_t>(s.GetLocalPort());
  // Nothing reserves the port from here on, so callers should use it right away.
  s.Close();
  return port;
}

TEST(SocketsUnit, OpenWhereNothingListensRaisesAndLeavesTheSocketClosed) {
  TCustomWinSocket s;
  try {
    s.Open("", "127.0.0.1", DeadPort());
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_NE(std::string(e.what()).find("on API 'open'"), std::string::npos) << e.what();
    // 10061 is WSAECONNREFUSED: the system's own error number is reported as its Winsock
    // counterpart.
    EXPECT_NE(std::string(e.what()).find("(10061)"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.SocketHandle(), -1);
  EXPECT_EQ(s.LastError(), WSAECONNREFUSED);
  // On a closed socket the two getters differ: the local port is -1, the remote port 0.
  EXPECT_EQ(s.GetLocalPort(), -1);
  EXPECT_EQ(s.GetRemotePort(), 0);
}

TEST(SocketsUnit, ListenTwiceOnOnePortFailsWithAddressInUse) {
  TListener first;
  TCustomWinSocket second;
  // The Winsock variant returns the error as a code, where Listen below raises ESocketError for
  // the same conflict.
  EXPECT_EQ(second.WinsockListen("", "127.0.0.1", first.Port, 4), WSAEADDRINUSE);
  EXPECT_FALSE(second.Connected());
  EXPECT_THROW(second.Listen("", "127.0.0.1", first.Port, 4), ESocketError);
  // An open object refuses another listen or open without touching its state.
  EXPECT_EQ(first.Socket.WinsockListen("", "127.0.0.1", 0, 4), -1);
  EXPECT_EQ(first.Socket.WinsockOpen("", "127.0.0.1", first.Port, false), -1);
  EXPECT_TRUE(first.Socket.Connected());
}

TEST(SocketsUnit, UnresolvableNameFailsInsteadOfReachingTheLocalHost) {
  // Something listens on every local address at this port: an unresolved
  // name that fell back to 0.0.0.0 would connect to it.
  TCustomWinSocket any;
  any.Listen("", "0.0.0.0", 0, 4);
  const uint16_t port = static_cast<uint16_t>(any.GetLocalPort());
  // UDP is tried as well because opening it involves no handshake: no refused connection could
  // hide a wrong target there.
  for (TSocketType type : {stTCP, stUDP}) {
    TCustomWinSocket s;
    s.SetSocketType(type);
    EXPECT_EQ(s.WinsockOpen("no-such-host.invalid", "", port, false), WSAHOST_NOT_FOUND);
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(s.SocketHandle(), -1);
  }
  // A listening socket becomes readable when a connection is pending, so 0 after 50 ms means none
  // arrived.
  EXPECT_EQ(any.SockWait(50), 0) << "nothing connected";
}

// An address text that does not parse must not fall back to listening on
// every interface.
TEST(SocketsUnit, ListenOnAnAddressThatDoesNotParseFails) {
  // The rows cover trailing characters, including a line break, and an address of the other family
  // than the flag asks for. Each must fail as an unresolved host and leave no socket behind.
  const struct {
    bool IPv6;
    const char* Address;
  } cases[] = {{true, "::1x"}, {true, "1.2.3.4"}, {true, "::1\n"}, {false, "127.0.0.x"}, {false, "::1"}};
  for (const auto& c : cases) {
    TCustomWinSocket s;
    s.SetIPv6(c.IPv6);
    EXPECT_EQ(s.WinsockListen("", c.Address, 0, 4), WSAHOST_NOT_FOUND) << c.Address;
    EXPECT_FALSE(s.Connected()) << c.Address;
    EXPECT_EQ(s.SocketHandle(), -1) << c.Address;
  }
}

TEST(SocketsUnit, AddressesAndTheConnectionsBothEnds) {
  TListener listener;
  TCustomWinSocket client;
  // Passes a name and no address, so the connection goes through name resolution.
  client.Open("localhost", "", listener.Port);
  auto server = listener.Take();
  EXPECT_EQ(client.GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(client.GetRemotePort(), listener.Port);
  EXPECT_EQ(server->GetLocalPort(), listener.Port);
  // Each end's local port is the other end's remote port.
  EXPECT_EQ(server->GetRemotePort(), client.GetLocalPort());
  EXPECT_EQ(client.GetRemoteHost(), "");
  EXPECT_FALSE(client.GetLocalHost().empty());
  EXPECT_TRUE(client.IsAlive());
  // A handle that is not the object's own: only the TLS shutdown would run.
  EXPECT_TRUE(client.Disconnect(server->SocketHandle(), true));
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(client.Disconnect(client.SocketHandle(), true));
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.GetRemoteAddress(), "");
}

TEST(SocketsUnit, CheckedDisconnectLogsAFailedShutdown) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end that remains is a valid descriptor but no socket, so shutdown() fails with
  // ENOTSOCK, logged as 10038.
  close(fds[1]);
  TCustomWinSocket notASocket(fds[0]);  // shutdown() fails: not a socket
  test::TErrorLogCapture log;
  EXPECT_FALSE(notASocket.Disconnect(notASocket.SocketHandle(), true));
  EXPECT_EQ(log.Lines(), std::vector<std::string>({std::string(program_invocation_short_name) +
                                                 " SocketShutdownFailure 10038"}));
  EXPECT_FALSE(notASocket.Connected());
  // The handle is given up even when the shutdown failed.
  EXPECT_EQ(notASocket.SocketHandle(), -1);
}

TEST(SocketsUnit, LengthPrefixedStringsAndIntegersCrossTheConnection) {
  TListener listener;
  TCustomWinSocket client;
  client.Open("", "127.0.0.1", listener.Port);
  auto server = listener.Take();
  const std::string big(300000, 'q');
  ASSERT_TRUE(SocketWriteLenStr("hello", client));
  ASSERT_TRUE(SocketWriteLenStr("", client));
  ASSERT_TRUE(SocketWriteInt32(-7, client));
  // 300000 bytes may be more than the socket buffers hold, so the write runs on its own thread
  // while this one reads.
  std::thread writer([&] { EXPECT_TRUE(SocketWriteLenStr(big, client)); });
  std::string s = "x";
  int32_t v = 0;
  // The reads must follow the order of the writes, because nothing in the stream tells a string
  // from an integer. The limit of 100 covers the short strings; the big one needs a larger limit.
  EXPECT_TRUE(SocketReadLenStr(s, *server, kWaitMs, 100));
  EXPECT_EQ(s, "hello");
  EXPECT_TRUE(SocketReadLenStr(s, *server, kWaitMs, 100));
  EXPECT_EQ(s, "");
  EXPECT_TRUE(SocketReadInt32(v, *server, kWaitMs));
  EXPECT_EQ(v, -7);
  EXPECT_TRUE(SocketReadLenStr(s, *server, kWaitMs, 1 << 20));
  writer.join();
  EXPECT_EQ(s, big);
}

TEST(SocketsUnit, BadLengthPrefixesFailTheRead) {
  // A length that is negative or above MaxLen is refused and the connection stays open; a peer
  // that stops inside a frame closes it. The third literal is split before "abc" because a hex
  // escape would otherwise take those letters as digits.
  struct {
    std::string Wire;
    int32_t MaxLen;
    bool Ok;
    bool StaysOpen;
  } const cases[] = {
      {std::string("\xff\xff\xff\xff", 4), 100, false, true},    // -1
      {std::string("\x65\x00\x00\x00", 4), 100, false, true},    // 101 > MaxLen
      {std::string("\x05\x00\x00\x00" "abc", 7), 100, false, false},  // peer stops mid-frame
      {std::string("\x05\x00", 2), 100, false, false},           // peer stops mid-prefix
  };
  for (const auto& c : cases) {
    TListener listener;
    TCustomWinSocket client;
    client.Open("", "127.0.0.1", listener.Port);
    auto server = listener.Take();
    // The size is passed along because the wire bytes contain nulls.
    ASSERT_EQ(client.WriteData(c.Wire.data(), static_cast<intptr_t>(c.Wire.size())),
              static_cast<intptr_t>(c.Wire.size()));
    // What was sent still arrives; after it the server sees the end of the stream, which is what
    // cuts the last two cases short.
    client.Close();
    std::string s;
    EXPECT_EQ(SocketReadLenStr(s, *server, kWaitMs, c.MaxLen), c.Ok);
    EXPECT_EQ(server->Connected(), c.StaysOpen);
  }
}

TEST(SocketsUnit, ExactReadTimesOutAndClosesAndShortReadReportsWhatCame) {
  TListener listener;
  TCustomWinSocket client;
  client.Open("", "127.0.0.1", listener.Port);
  auto server = listener.Take();
  ASSERT_EQ(client.WriteData("abc", 3), 3);
  char buf[10] = {};
  int32_t last = -1;
  // With the last argument given, a short read counts as success and the argument tells how much
  // came: 3 of 10 bytes.
  ASSERT_TRUE(SocketReadExact(buf, 10, *server, kWaitMs, &last));
  EXPECT_EQ(last, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  const auto start = std::chrono::steady_clock::now();
  // Without that argument all four bytes are required, so the time-out fails the read and also
  // closes the socket.
  EXPECT_FALSE(SocketReadExact(buf, 4, *server, 50));
  // A wide limit for slow machines; it is there to catch a read that ignores its 50 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(server->Connected());
  EXPECT_FALSE(SocketReadExact(buf, 4, *server, 50)) << "a closed socket reads nothing";
}

TEST(SocketsUnit, WriteAllFailsOnAClosedSocketAndOnAPeerThatWentAway) {
  TCustomWinSocket closed;
  EXPECT_FALSE(closed.WriteAll("data", 4, 0, 0));
  EXPECT_FALSE(SocketWriteLenStr("data", closed));

  TListener listener;
  TCustomWinSocket client;
  client.Open("", "127.0.0.1", listener.Port);
  // Accepts the connection and closes that end at once, so the client is left writing to a peer
  // that has gone.
  listener.Take()->Close();
  const std::string block(1 << 20, 'z');
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  // The first sends may still land in the buffers; a reset peer must end the loop.
  for (int i = 0; i < 50 && ok; ++i) ok = client.WriteAll(block.data(), block.size(), 4096, 1000);
  EXPECT_FALSE(ok);
  // 50 writes that each used up their 1000 ms would take far longer, so this shows that the reset
  // itself ended the loop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SocketsUnit, ReadDataWithinTakesWhatCameWaitsWhenNothingHasAndSeesTheEnd) {
  TListener listener;
  TCustomWinSocket client;
  client.Open("", "127.0.0.1", listener.Port);
  auto server = listener.Take();
  char buf[16];
  const auto start = std::chrono::steady_clock::now();
  // Three results are told apart here: -1 when nothing came in time, a positive count for data,
  // and 0 once the peer has closed.
  EXPECT_EQ(server->ReadDataWithin(buf, sizeof buf, 50), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  // 40 and not 50 ms, to allow for a timer that ends slightly early.
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_TRUE(server->Connected());
  ASSERT_TRUE(client.WriteAll("abc", 3, 0, 1000));
  // The buffer has room for 16 bytes, yet the call returns with the 3 that are there.
  ASSERT_EQ(server->ReadDataWithin(buf, sizeof buf, static_cast<int32_t>(kWaitMs)), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Sends after the read has most likely begun, so the call has to wait for data that is not there
  // yet.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.WriteAll("late", 4, 0, 1000);
  });
  const int32_t n = server->ReadDataWithin(buf, sizeof buf, static_cast<int32_t>(kWaitMs));
  late.join();
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "late");
  client.Close();
  EXPECT_EQ(server->ReadDataWithin(buf, sizeof buf, static_cast<int32_t>(kWaitMs)), 0);
}

// A socket with a receive time-out returns EINTR from a blocking receive
// even for a handler installed with SA_RESTART; the signal must not read as
// the peer's close (ReadData's 0). Not in the i386 build, whose suites run
// under qemu-i386 where a signal to a thread after others ran breaks it.
TEST(SocketsUnit, ReceiveInterruptedByASignalGoesOnWaiting) {
#if defined(__i386__)
  GTEST_SKIP() << "signals to threads are unreliable under qemu-i386";
#else
  struct sigaction action {};
  struct sigaction old {};
  // The handler does nothing, but it must exist: the default action of SIGUSR1 would end the
  // process.
  action.sa_handler = [](int) {};
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  TListener listener;
  TCustomWinSocket client;
  client.Open("", "127.0.0.1", listener.Port);
  auto server = listener.Take();
  // Taken here because pthread_self() inside the lambda would name the peer thread.
  const pthread_t reader = pthread_self();
  std::thread peer([&] {
    // The first pause lets the reader enter its receive before the signal comes; the second keeps
    // signal and data apart, so the receive is interrupted with nothing to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.WriteAll("abc", 3, 0, 1000);
  });
  char buf[8];
  const int32_t n = server->ReadData(buf, sizeof buf);  // blocking, 60 s receive time-out
  peer.join();
  // Restores the old handler before the assertion, which would leave the test on failure.
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
#endif
}

TEST(SocketsUnit, AcceptDataReadsWhatIsPendingAndEmptyAtEndOfStream) {
  TListener listener;
  TCustomWinSocket client;
  client.Open("", "127.0.0.1", listener.Port);
  auto server = listener.Take();
  std::string data = "old";
  // Nothing arrives within 30 ms: the result is false, and the old content of data is cleared all
  // the same.
  EXPECT_FALSE(server->AcceptData(data, 30));
  EXPECT_EQ(data, "");
  ASSERT_TRUE(client.WriteAll("line one\r\n", 10, 0, 1000));
  ASSERT_GT(server->SockWait(kWaitMs), 0);
  EXPECT_TRUE(server->AcceptData(data, 1000));
  EXPECT_EQ(data, "line one\r\n");
  client.Close();
  // At the end of the stream the result is true with empty data, which is how a caller tells it
  // from a time-out.
  EXPECT_TRUE(server->AcceptData(data, 1000));
  EXPECT_EQ(data, "");
}

TEST(SocketsUnit, SendLimitSpacesTheSends) {
  TListener listener;
  TCustomWinSocket client;
  client.Open("", "127.0.0.1", listener.Port);
  auto server = listener.Take();
  client.SetMaxBandWidth(100000);  // bytes per second: 20000 bytes take 200 ms
  // One call sets the limit for both directions.
  EXPECT_EQ(client.MaxSendBandWidth(), 100000);
  EXPECT_EQ(client.MaxRecvBandWidth(), 100000);
  const std::string block(20000, 'b');
  const auto start = std::chrono::steady_clock::now();
  // Three blocks at 200 ms each would take 600 ms in full; the two gaps between them alone take
  // 400, so the lower bound of 350 holds even if the last send is not followed by a wait.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.WriteAll(block.data(), block.size(), 0, kWaitMs));
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(350));
  EXPECT_LT(spent, std::chrono::seconds(5));
  std::string got(60000, '\0');
  EXPECT_TRUE(SocketReadExact(got.data(), 60000, *server, kWaitMs));
  EXPECT_TRUE(got == std::string(60000, 'b'));
}

TEST(SocketsUnit, NonBlockingOpenCountsAConnectInProgressAsOpen) {
  TListener listener;
  TCustomWinSocket s;
  s.SetBlocking(false);
  EXPECT_EQ(s.WinsockOpen("", "127.0.0.1", listener.Port, false), 0);
  // The object counts as open even though the handshake may still be going on.
  EXPECT_TRUE(s.Connected());
  // Loopback may finish the handshake inside connect().
  EXPECT_TRUE(s.LastError() == WSAEWOULDBLOCK || s.LastError() == 0) << s.LastError();
  // A connecting socket becomes writable when the attempt has finished.
  EXPECT_GT(s.SockWriteWait(kWaitMs), 0);
  s.Close();
  // The same object can be opened again after Close, and success clears the earlier error.
  s.Open("", "127.0.0.1", listener.Port);
  EXPECT_EQ(s.LastError(), 0);
}

TEST(SocketsUnit, UdpTargetsBroadcastAndRepliesToTheLastSender) {
  TCustomWinSocket server;
  server.SetSocketType(stUDP);
  // Port 0 again lets the system choose; the client below aims at the number read back.
  server.Listen("", "127.0.0.1", 0, 0);
  const uint16_t port = static_cast<uint16_t>(server.GetLocalPort());

  TCustomWinSocket client;
  client.SetSocketType(stUDP);
  ASSERT_EQ(client.WinsockOpen("", "127.0.0.1", port, false), 0);
  int broadcast = -1;
  socklen_t len = sizeof broadcast;
  getsockopt(client.SocketHandle(), SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
  EXPECT_EQ(broadcast, 0);
  // WriteData names no target, so the datagram goes to the address given at the open.
  ASSERT_EQ(client.WriteData("ping", 4), 4);
  std::string data;
  ASSERT_TRUE(server.AcceptData(data, kWaitMs));
  EXPECT_EQ(data, "ping");
  EXPECT_EQ(server.GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(server.GetRemotePort(), client.GetLocalPort());
  // The server never named a target of its own; the reply goes to the sender of the last datagram
  // it received.
  ASSERT_EQ(server.WriteData("pong", 4), 4);
  ASSERT_TRUE(client.AcceptData(data, kWaitMs));
  EXPECT_EQ(data, "pong");

  TCustomWinSocket all;
  all.SetSocketType(stUDP);
  // The target address is what turns SO_BROADCAST on; the ordinary target above left it off.
  // Nothing is sent here.
  ASSERT_EQ(all.WinsockOpen("", "255.255.255.255", port, false), 0);
  getsockopt(all.SocketHandle(), SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
  EXPECT_EQ(broadcast, 1);
}

TEST(SocketsUnit, IPv6OnTheLoopback) {
  GS_REQUIRE_IPV6();
  TListener listener("::1", true);
  TCustomWinSocket client;
  // The last argument allows IPv6 for this open.
  ASSERT_EQ(client.WinsockOpen("", "::1", listener.Port, true), 0);
  EXPECT_TRUE(client.IPv6());
  auto server = listener.Take();
  EXPECT_EQ(client.GetRemoteAddress(), "::1");
  EXPECT_EQ(client.GetLocalAddress(), "::1");
  EXPECT_EQ(client.GetRemotePort(), listener.Port);
  // The accepted handle is IPv6 although its object was made without the flag.
  EXPECT_EQ(server->GetRemoteAddress(), "::1");
  EXPECT_EQ(server->GetRemotePort(), client.GetLocalPort());
  ASSERT_TRUE(SocketWriteLenStr("six", client));
  std::string s;
  EXPECT_TRUE(SocketReadLenStr(s, *server, kWaitMs, 10));
  EXPECT_EQ(s, "six");
}

TEST(SocketsUnit, NameResolvedToIPv6FallsBackToIPv4WhenThatFails) {
  GS_REQUIRE_IPV6();
  // An IPv6 resolver that answers ::1 for every name; nothing listens there.
  IPv6HostResolver = [](const std::string&, const std::string&) { return std::string("::1"); };
  // The resolver and the server list are global and affect every later open, so they are cleared
  // again below before the first ASSERT can leave the test.
  IPv6DNSServers() = "::1";
  TListener listener;  // IPv4 only
  TCustomWinSocket s;
  // The name first resolves to ::1, where this port has no listener; the open then has to succeed
  // over 127.0.0.1.
  const int32_t result = s.WinsockOpen("localhost", "", listener.Port, true);
  TListener listener6("::1", true);
  TCustomWinSocket s6;
  const int32_t result6 = s6.WinsockOpen("localhost", "", listener6.Port, true);
  IPv6DNSServers().clear();
  IPv6HostResolver = nullptr;
  ASSERT_EQ(result, 0);
  // IPv6 tells which family the connection ended up with, AllowIPv6 what the caller permitted; the
  // fallback changes the first and keeps the second.
  EXPECT_FALSE(s.IPv6());
  EXPECT_TRUE(s.AllowIPv6());
  EXPECT_EQ(s.GetRemoteAddress(), "127.0.0.1");
  listener.Take();
  // Where the IPv6 address answers, the connection stays on it.
  ASSERT_EQ(result6, 0);
  EXPECT_TRUE(s6.IPv6());
  EXPECT_EQ(s6.GetRemoteAddress(), "::1");
  listener6.Take();
}

TEST(SocketsUnit, FillSockAddrForms) {
  TSockAddrStorage a{};
  bool ok = false;
  EXPECT_EQ(FillSockAddr("", "", 25, false, false, a, &ok), 16u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.in4.sin_addr.s_addr, 0u);
  EXPECT_EQ(ntohs(a.in4.sin_port), 25);
  EXPECT_EQ(FillSockAddr("localhost", "", 25, true, false, a, &ok), 16u);
  EXPECT_TRUE(ok);
  // The stored address is in network byte order, hence htonl.
  EXPECT_EQ(a.in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(FillSockAddr("", "::1", 443, true, true, a, &ok), 28u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.sa.sa_family, AF_INET6);
  EXPECT_EQ(ntohs(a.in6.sin6_port), 443);
  EXPECT_EQ(SockAddrToStr(a), "::1");
  FillSockAddr("", "not-an-address", 443, true, true, a, &ok);
  // Failure is read from the flag and not from the returned size.
  EXPECT_FALSE(ok);
  EXPECT_EQ(HostToInAddr("no-such-host.invalid", false), 0u);
}

TEST(SocketEvent, SignalsCollapseAndDrain) {
  TSocketEvent e;
  ASSERT_NE(e.read, -1);
  e.SetEvent();
  e.SetEvent();
  e.SetEvent();
  EXPECT_EQ(e.WaitFor(1000), wrSignaled);
  EXPECT_EQ(e.WaitFor(0), wrSignaled) << "stays signalled until drained";
  // One reset drains all three signals and returns true because there was something to drain; the
  // second reset below finds nothing and returns false.
  EXPECT_TRUE(e.ResetEvent());
  EXPECT_EQ(e.WaitFor(0), wrTimeout);
  EXPECT_FALSE(e.ResetEvent());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(e.WaitFor(50), wrTimeout);
  // 45 ms and not 50, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(SocketEvent, WakesAThreadWaitingOnASocketSet) {
  TSocketEvent e;
  TListener listener;
  TSocketSet set;
  EXPECT_TRUE(SocketSetInit(set));
  EXPECT_EQ(set.FMax, -1);
  // An invalid handle is refused and leaves FMax at -1, its value for an empty set.
  EXPECT_FALSE(SocketSetAdd(-1, set));
  EXPECT_EQ(set.FMax, -1);
  ASSERT_TRUE(SocketSetAdd(listener.Socket.SocketHandle(), set));
  ASSERT_TRUE(SocketSetAdd(e.read, set));
  EXPECT_EQ(set.FMax, std::max(listener.Socket.SocketHandle(), e.read));
  // A wait that times out keeps the sockets in the set: the second wait below uses it without
  // adding them again.
  EXPECT_EQ(SocketSetWait(set, 20), 0);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e.SetEvent();
  });
  // One socket is ready, the event's read end, although the listener is still being watched.
  EXPECT_EQ(SocketSetWait(set, 5000), 1);
  waker.join();
  EXPECT_TRUE(SocketSetIsReady(e.read, set));
  EXPECT_FALSE(SocketSetIsReady(listener.Socket.SocketHandle(), set));
  EXPECT_TRUE(e.ResetEvent());
  // Draining the event does not touch the set's stored result, so that is cleared separately.
  SocketSetClearResult(set);
  EXPECT_FALSE(SocketSetIsReady(e.read, set));
  SocketSetDone(set);
}

TEST(SocketsUnit, BindAddressFromTheSettings) {
  struct Case {
    const char* bind;
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"192.0.2.1", "mail.example.org", "192.0.2.1"},
      {"", "192.0.2.2;backup.example.org", "192.0.2.2"},
      {"", "127.0.0.1;other", "10.0.0.9"},  // loopback: the socket keeps its own
  };
  test::TScopedSettings settings;
  for (const Case& c : cases) {
    settings->BindIPAddress = c.bind;
    settings->ServerHostSetting = c.host;
    TCustomWinSocket socket;
    // Gives the socket an address beforehand, so the loopback row can show that it was left alone.
    socket.SetAddress("10.0.0.9");
    SetSocketBindAddress(socket);
    EXPECT_EQ(socket.Address(), c.expected) << c.bind << " / " << c.host;
  }
}

}  // namespace
}  // namespace gs
