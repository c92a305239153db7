// The server socket against many real loopback clients: short connections,
// slow readers, abrupt closes, the connection limit, the thread cache and
// Disconnect while client threads are ending on their own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/SocketsUnitServer.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Echoes every block back until the peer closes.
class TEchoThread : public TServerClientThread {
public:
  using TServerClientThread::TServerClientThread;

protected:
  void ClientExecute() override {
    TServerClientWinSocket& socket = *ClientSocket();
    char buf[256];
    while (!Terminated() && socket.Connected() && socket.WaitForData(5000)) {
      const int32_t n = socket.ReadData(buf, sizeof buf);
      if (n <= 0 || !socket.WriteAll(buf, static_cast<uint64_t>(n), 0, 5000)) break;
    }
  }
};

struct TServerFixture {
  TServerWinSocket Server;
  std::atomic<int> ThreadsMade{0};
  uint16_t Port = 0;

  explicit TServerFixture(int32_t maxConnections = 0, int32_t cacheSize = 10) {
    Server.SetMaxConnections(maxConnections);
    Server.SetThreadCacheSize(cacheSize);
    Server.SetOnGetThread([this](TObject*, TServerClientWinSocket*, TServerClientThread*& thread) {
      ++ThreadsMade;
      thread = MakeThread<TEchoThread>(false, nullptr).release();
    });
    Server.Listen("", "127.0.0.1", 0, 1024);
    Port = static_cast<uint16_t>(Server.GetLocalPort());
    Server.SetServerAcceptThread(MakeThread<TServerAcceptThread>(false, &Server));
  }

  // True when cond holds within ms.
  template <class F>
  static bool Eventually(F cond, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }
};

int ConnectClient(uint16_t port) { return test::ConnectLoopback(port); }

// Serves each connection with a thread of TThread, listening on a free
// loopback port.
template <class TThread>
void ListenWith(TServerWinSocket& server) {
  server.SetOnGetThread([](TObject*, TServerClientWinSocket*, TServerClientThread*& thread) {
    thread = MakeThread<TThread>(false, nullptr).release();
  });
  server.Listen("", "127.0.0.1", 0, 16);
  server.SetServerAcceptThread(MakeThread<TServerAcceptThread>(false, &server));
}

// Sends text and reads as many bytes back; "" on time-out or close.
std::string Echo(int fd, const std::string& text, int timeoutMs = 5000) {
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
  std::string reply;
  while (reply.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// True when the peer closes the connection within the time.
bool ClosedByPeer(int fd, int timeoutMs = 5000) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, timeoutMs) > 0 && recv(fd, &c, 1, 0) <= 0;
}

void AbruptClose(int fd) {
  const linger l{1, 0};  // reset instead of an orderly close
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// More clients than cached threads: threads that end after their connection
// meet new connections looking for an idle thread; none may be handed one.
TEST(ServerSocket, ThousandShortConnectionsAreServedAndFreed) {
  TServerFixture f(0, 2);
  constexpr int kClients = 4, kEach = 250;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const int fd = ConnectClient(f.Port);
        if (fd < 0) continue;
        const std::string text = "client " + std::to_string(c) + " request " + std::to_string(i);
        if (Echo(fd, text) == text) ++good;
        if (i % 10 == 0)
          AbruptClose(fd);
        else
          close(fd);
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kEach);
  EXPECT_TRUE(TServerFixture::Eventually([&] { return f.Server.ActiveConnections() == 0; }));
  EXPECT_EQ(f.Server.ActiveThreads(), 0);
  EXPECT_TRUE(f.Server.Disconnect(f.Server.SocketHandle(), false));
  EXPECT_FALSE(f.Server.Connected());
}

// Disconnect with slow readers still connected, with threads ending on their
// own at the same moment (cache size 0: every thread frees itself), and with
// the accept thread blocked in accept().
TEST(ServerSocket, DisconnectStopsBusyAndEndingThreads) {
  for (int round = 0; round < 20; ++round) {
    TServerFixture f(0, 0);
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i) {
      const int fd = ConnectClient(f.Port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(Echo(fd, "x"), "x");
      idle.push_back(fd);
    }
    std::vector<int> closing;
    for (int i = 0; i < 10; ++i)
      if (const int fd = ConnectClient(f.Port); fd >= 0) closing.push_back(fd);
    for (int fd : closing) AbruptClose(fd);
    EXPECT_TRUE(f.Server.Disconnect(f.Server.SocketHandle(), false));
    EXPECT_EQ(f.Server.ActiveConnections(), 0);
    EXPECT_EQ(f.Server.ServerAcceptThread(), nullptr);
    for (int fd : idle) {
      EXPECT_TRUE(ClosedByPeer(fd));
      close(fd);
    }
  }
}

TEST(ServerSocket, ConnectionLimitHoldsTheThirdClientUntilOneEnds) {
  TServerFixture f(2);
  const int a = ConnectClient(f.Port), b = ConnectClient(f.Port);
  ASSERT_EQ(Echo(a, "a"), "a");
  ASSERT_EQ(Echo(b, "b"), "b");
  const int c = ConnectClient(f.Port);  // completed by the kernel's backlog
  ASSERT_GE(c, 0);
  EXPECT_EQ(Echo(c, "c", 300), "");
  EXPECT_EQ(f.Server.ActiveConnections(), 2);
  close(a);
  std::string rest;
  char buf[8];
  pollfd p{c, POLLIN, 0};
  if (poll(&p, 1, 5000) > 0) rest.assign(buf, static_cast<size_t>(std::max<ssize_t>(0, recv(c, buf, sizeof buf, 0))));
  EXPECT_EQ(rest, "c");  // the echo of the earlier send, once c was accepted
  close(b);
  close(c);
}

TEST(ServerSocket, CachedThreadServesTheNextConnection) {
  TServerFixture f(0, 1);
  for (int i = 0; i < 3; ++i) {
    const int fd = ConnectClient(f.Port);
    EXPECT_EQ(Echo(fd, "hello"), "hello");
    close(fd);
    EXPECT_TRUE(TServerFixture::Eventually([&] { return f.Server.ActiveThreads() == 0; }));
  }
  EXPECT_EQ(f.ThreadsMade.load(), 1);
  // Two at once: the second thread is not cached and ends after its connection.
  const int a = ConnectClient(f.Port), b = ConnectClient(f.Port);
  EXPECT_EQ(Echo(a, "1"), "1");
  EXPECT_EQ(Echo(b, "2"), "2");
  EXPECT_EQ(f.ThreadsMade.load(), 2);
  close(a);
  close(b);
  EXPECT_TRUE(TServerFixture::Eventually([&] { return f.Server.ActiveThreads() == 0; }));
}

TEST(ServerSocket, PauseHoldsAcceptingUntilResumed) {
  TServerFixture f;
  f.Server.SetPaused(true);
  // The accept thread may be inside accept() already: one client gets through.
  const int first = ConnectClient(f.Port);
  Echo(first, "0", 300);
  const int held = ConnectClient(f.Port);
  EXPECT_EQ(Echo(held, "p", 300), "");
  f.Server.SetPaused(false);
  char buf[4];
  pollfd p{held, POLLIN, 0};
  EXPECT_GT(poll(&p, 1, 5000), 0);
  EXPECT_EQ(recv(held, buf, sizeof buf, 0), 1);
  close(first);
  close(held);
}

TEST(ServerSocket, KillAllIPConnectionsClosesOnlyMatchingPeers) {
  TServerFixture f;
  const int a = ConnectClient(f.Port), b = ConnectClient(f.Port);
  ASSERT_EQ(Echo(a, "a"), "a");
  ASSERT_EQ(Echo(b, "b"), "b");
  f.Server.KillAllIPConnections("127.0.0.2");
  EXPECT_EQ(Echo(a, "still"), "still");
  f.Server.KillAllIPConnections("127.0.0.1");
  EXPECT_TRUE(ClosedByPeer(a));
  EXPECT_TRUE(ClosedByPeer(b));
  close(a);
  close(b);
}

// Raises from ClientExecute and notes, as it leaves the thread list, how
// many connections the server still lists.
class TRaisingThread : public TServerClientThread {
public:
  using TServerClientThread::TServerClientThread;
  static inline std::atomic<int> ListedAtExit{-1};

protected:
  void ClientExecute() override { throw std::runtime_error("client handler failed"); }
  void DoTerminate() override {
    if (TServerWinSocket* server = ServerSocket()) ListedAtExit = server->ActiveConnections();
    TServerClientThread::DoTerminate();
  }
};

// The connection of a thread that raised is gone before the thread leaves
// the list, so a Disconnect in that moment cannot free it a second time.
TEST(ServerSocket, RaisingClientThreadEndsItsConnectionBeforeLeaving) {
  TRaisingThread::ListedAtExit = -1;
  TServerWinSocket server;
  ListenWith<TRaisingThread>(server);
  const int fd = ConnectClient(static_cast<uint16_t>(server.GetLocalPort()));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByPeer(fd));
  EXPECT_TRUE(TServerFixture::Eventually([] { return TRaisingThread::ListedAtExit >= 0; }));
  EXPECT_EQ(TRaisingThread::ListedAtExit.load(), 0);
  EXPECT_TRUE(server.Disconnect(server.SocketHandle(), false));
  EXPECT_EQ(server.ActiveConnections(), 0);
  close(fd);
}

// Closes its own connection when the peer closes it or the server shuts it
// down, then stays until it is told to end, as a thread that outlives its
// connection does.
class TSelfClosingThread : public TServerClientThread {
public:
  using TServerClientThread::TServerClientThread;
  static inline std::atomic<int> Closed{0};

protected:
  void ClientExecute() override {
    TServerClientWinSocket& socket = *ClientSocket();
    char buf[64];
    while (socket.WaitForData(5000) && socket.ReadData(buf, sizeof buf) > 0) {
    }
    socket.Close();
    Closed.fetch_add(1, std::memory_order_relaxed);
    while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

// Disconnect wakes the threads of open connections by shutting them down,
// and each thread then closes its connection itself: the server reads a
// connection's handle only under the connection's lock, which the close
// holds, so it never shuts down a number that was closed meanwhile (and
// may belong to another connection by then). The thread sanitizer reported
// the unlocked read before the close; connections closed by their peers
// before the Disconnect are stopped alike.
TEST(ServerSocket, DisconnectStopsThreadsThatCloseTheirOwnConnections) {
  TSelfClosingThread::Closed = 0;
  TServerWinSocket server;
  server.SetThreadCacheSize(0);
  ListenWith<TSelfClosingThread>(server);
  constexpr int kOpen = 4, kClosedFirst = 2;
  std::vector<int> open;
  for (int i = 0; i < kOpen + kClosedFirst; ++i) {
    const int fd = ConnectClient(static_cast<uint16_t>(server.GetLocalPort()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TServerFixture::Eventually([&] { return server.ActiveConnections() == i + 1; }));
    if (i < kOpen)
      open.push_back(fd);
    else
      close(fd);
  }
  EXPECT_TRUE(TServerFixture::Eventually([] { return TSelfClosingThread::Closed.load() == kClosedFirst; }));
  EXPECT_TRUE(server.Disconnect(server.SocketHandle(), false));
  EXPECT_EQ(TSelfClosingThread::Closed.load(), kOpen + kClosedFirst);
  EXPECT_EQ(server.ActiveConnections(), 0);
  EXPECT_EQ(server.ActiveThreads(), 0);
  for (int fd : open) {
    EXPECT_TRUE(ClosedByPeer(fd));
    close(fd);
  }
}

// Records what the handle of its connection carries, then answers a byte.
class TOptionProbeThread : public TServerClientThread {
public:
  using TServerClientThread::TServerClientThread;
  static inline std::atomic<int64_t> RecvMs{-1}, SendMs{-1}, Expected{-1};
  static inline std::atomic<int> CloseOnExec{-1}, NonBlocking{-1};

protected:
  void ClientExecute() override {
    TServerClientWinSocket& socket = *ClientSocket();
    const auto ms = [&](int name) {
      timeval tv{};
      socklen_t len = sizeof tv;
      getsockopt(socket.SocketHandle(), SOL_SOCKET, name, &tv, &len);
      return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    };
    RecvMs = ms(SO_RCVTIMEO);
    SendMs = ms(SO_SNDTIMEO);
    Expected = socket.Timeout();
    CloseOnExec = (fcntl(socket.SocketHandle(), F_GETFD) & FD_CLOEXEC) != 0;
    NonBlocking = (fcntl(socket.SocketHandle(), F_GETFL) & O_NONBLOCK) != 0;
    socket.WriteData("x", 1);
  }
};

// An accepted handle gets what the socket layer gives every handle, however
// the listening handle's own time-outs were set: set before listening,
// they differ from the connection's; changed after, they are unknown.
TEST(ServerSocket, AcceptedHandlesCarryTheConnectionsOwnOptions) {
  struct TCase {
    const char* Name;
    uint32_t ListenerTimeout;  // 0: the default
    int32_t ChangedAfterListen;  // 0: not changed
  };
  const TCase cases[] = {
      {"listener as made", 0, 0},
      {"listener made with another time-out", 1500, 0},
      {"listener's time-outs changed after listening", 0, 700},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOptionProbeThread::RecvMs = -1;
    TServerWinSocket server;
    if (c.ListenerTimeout) server.SetTimeout(c.ListenerTimeout);
    server.SetOnGetThread([](TObject*, TServerClientWinSocket*, TServerClientThread*& thread) {
      thread = MakeThread<TOptionProbeThread>(false, nullptr).release();
    });
    server.Listen("", "127.0.0.1", 0, 16);
    if (c.ChangedAfterListen) {
      server.SetRecvTimeout(c.ChangedAfterListen);
      server.SetSendTimeout(c.ChangedAfterListen);
    }
    server.SetServerAcceptThread(MakeThread<TServerAcceptThread>(false, &server));
    const int fd = ConnectClient(static_cast<uint16_t>(server.GetLocalPort()));
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    EXPECT_EQ(TOptionProbeThread::Expected.load(), DefaultSocketTimeout);
    // The system keeps time-outs in clock ticks.
    EXPECT_NEAR(static_cast<double>(TOptionProbeThread::RecvMs), static_cast<double>(DefaultSocketTimeout), 10.0);
    EXPECT_NEAR(static_cast<double>(TOptionProbeThread::SendMs), static_cast<double>(DefaultSocketTimeout), 10.0);
    EXPECT_EQ(TOptionProbeThread::CloseOnExec.load(), 1);
    EXPECT_EQ(TOptionProbeThread::NonBlocking.load(), 0);
    close(fd);
    server.Disconnect(server.SocketHandle(), false);
  }
}

// The listening handle carries the connections' time-outs, so on this
// system an accept with nobody calling returns "would block" once per
// time-out. That is a quiet listener, not a failure: it is neither logged
// nor counted, and a listener left idle for longer than the failure limit
// allows still takes the next connection.
TEST(ServerSocket, AnIdleListenerKeepsAcceptingAndLogsNothing) {
  test::TErrorLogCapture log;
  TServerWinSocket server;
  server.SetTimeout(10);
  ListenWith<TEchoThread>(server);
  // Well past a hundred time-outs of the listening handle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int fd = ConnectClient(static_cast<uint16_t>(server.GetLocalPort()));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Echo(fd, "still here"), "still here");
  close(fd);
  server.Disconnect(server.SocketHandle(), false);
  for (const std::string& line : log.Lines()) ADD_FAILURE() << line;
}

TEST(ServerSocket, DisconnectOfAServerThatIsNotListeningDoesNothing) {
  TServerWinSocket server;
  EXPECT_TRUE(server.Disconnect(-1, true));
  EXPECT_FALSE(server.Connected());
  EXPECT_EQ(server.ActiveConnections(), 0);
}

}  // namespace
}  // namespace gs
