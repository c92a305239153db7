#include "net/PipeObjs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPipe = "PipeObjsTest";
constexpr const char* kFolderVar = "GS_PIPE_TEST_FOLDER";

class PipeTest : public ::testing::Test {
protected:
  void SetUp() override {
    FOldFolder = RuntimeFolder();
    SetRuntimeFolder(FTemp.Path());
  }
  void TearDown() override { SetRuntimeFolder(FOldFolder); }

  // A raw client socket: the peer that sends whatever the test wants.
  static int RawConnect(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    if (!ServiceSocketAddress(name, addr) || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static std::string RawRead(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  test::TempDir FTemp;
  std::string FOldFolder;
};

// ---- framing against a raw peer ---------------------------------------------------------

struct TFrameCase {
  const char* What;
  std::vector<std::string> Pieces;  // sent one by one, with a pause between
  bool CloseAfter;
  bool Ok;
  std::string Expected;
};

TEST_F(PipeTest, LengthPrefixedReadsTakeExactFramesAndRefuseBadOnes) {
  const std::string big = std::string("\x01\x00\x00\x04", 4);  // 64 MiB + 1
  const std::vector<TFrameCase> cases = {
      {"empty frame", {std::string(4, '\0')}, false, true, ""},
      {"negative length is empty", {"\xFF\xFF\xFF\xFF"}, false, true, ""},
      {"prefix split over two segments", {std::string("\x03\x00", 2), std::string("\x00\x00", 2) + "abc"}, false, true,
       "abc"},
      {"body split", {std::string("\x04\x00\x00\x00", 4) + "ab", "cd"}, false, true, "abcd"},
      {"announced length above the bound", {big}, false, false, ""},
      {"peer stops mid-body", {std::string("\x05\x00\x00\x00", 4) + "ab"}, true, false, ""},
      {"peer stops mid-prefix", {std::string("\x02\x00", 2)}, true, false, ""},
  };
  TPipeServer server(kPipe, 0);
  ASSERT_TRUE(server.Listening());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const int raw = RawConnect(kPipe);
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(server.Connect());
    std::thread sender([&] {
      for (const auto& p : c.Pieces) {
        send(raw, p.data(), p.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(20ms);
      }
      if (c.CloseAfter) shutdown(raw, SHUT_WR);
    });
    std::string s = "old";
    const bool ok = server.ReadLenStr(s);
    sender.join();
    EXPECT_EQ(ok, c.Ok);
    if (c.Ok) {
      EXPECT_EQ(s, c.Expected);
    }
    close(raw);
  }
}

// The same pieces through the buffer of readers that take whole blocks.
TEST(LenStrBufferTest, FramesComeOutWholeWhateverThePieces) {
  using TNext = TLenStrBuffer::TNext;
  struct TCase {
    const char* What;
    std::vector<std::string> Pieces;
    TNext Last;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"empty frame", {std::string(4, '\0')}, TNext::Frame, ""},
      {"negative length is empty", {"\xFF\xFF\xFF\xFF"}, TNext::Frame, ""},
      {"prefix split", {std::string("\x03\x00", 2), std::string("\x00\x00", 2) + "abc"}, TNext::Frame, "abc"},
      {"body split", {std::string("\x04\x00\x00\x00", 4) + "ab", "cd"}, TNext::Frame, "abcd"},
      {"length above the bound", {std::string("\x01\x00\x00\x04", 4) + "x"}, TNext::Bad, ""},
      {"body not all there", {std::string("\x05\x00\x00\x00", 4) + "ab"}, TNext::More, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TLenStrBuffer buffer;
    std::string s;
    TNext next = TNext::More;
    for (const auto& piece : c.Pieces) {
      buffer.Append(piece.data(), piece.size());
      next = buffer.Next(s);
    }
    EXPECT_EQ(next, c.Last);
    if (next == TNext::Frame) {
      EXPECT_EQ(s, c.Expected);
      EXPECT_TRUE(buffer.Empty());
    }
  }
  // Two frames and the start of a third in one block, then the rest.
  TLenStrBuffer buffer;
  const std::string block = std::string("\x01\x00\x00\x00", 4) + "a" + std::string("\x02\x00\x00\x00", 4) + "bc" +
                            std::string("\x03\x00", 2);
  buffer.Append(block.data(), block.size());
  std::string s;
  ASSERT_EQ(buffer.Next(s), TNext::Frame);
  EXPECT_EQ(s, "a");
  ASSERT_EQ(buffer.Next(s), TNext::Frame);
  EXPECT_EQ(s, "bc");
  EXPECT_FALSE(buffer.Empty());
  ASSERT_EQ(buffer.Next(s), TNext::More);
  const std::string rest = std::string("\x00\x00", 2) + "def";
  buffer.Append(rest.data(), rest.size());
  ASSERT_EQ(buffer.Next(s), TNext::Frame);
  EXPECT_EQ(s, "def");
  EXPECT_TRUE(buffer.Empty());
}

// A long ReadAvailable wait leaves a receive time-out on the socket; later
// reads without a time-out must still wait for data, not fail.
TEST_F(PipeTest, AvailableReadsEndInSlicesAndLeaveBlockingReadsBlocking) {
  TPipeServer server(kPipe, 0);
  TPipeClient client(kPipe, 0);
  ASSERT_TRUE(client.Success && server.Connect());
  char buf[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ReadAvailable(buf, sizeof buf, 5000), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(client.ReadAvailable(buf, sizeof buf, 30), 0);  // short waits end on time

  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * TPipe::kReadSliceMs));
    server.WriteLenStr("late");
  });
  std::string s;
  EXPECT_TRUE(client.ReadLenStr(s));
  EXPECT_EQ(s, "late");
  late.join();
  ASSERT_TRUE(server.WriteStr("xy"));
  EXPECT_EQ(client.ReadAvailable(buf, sizeof buf, 5000), 2);
  server.Disconnect();
  EXPECT_EQ(client.ReadAvailable(buf, sizeof buf, 5000), -1);
}

TEST_F(PipeTest, WritesAndLivenessSeenFromARawPeer) {
  TPipeServer server(kPipe, 0);
  const int raw = RawConnect(kPipe);
  ASSERT_GE(raw, 0);
  ASSERT_TRUE(server.Connect());
  EXPECT_TRUE(server.IsAlive());
  EXPECT_TRUE(server.WriteStr(""));  // nothing goes out
  EXPECT_TRUE(server.WriteLenStr(""));
  EXPECT_TRUE(server.WriteLenStr("hello"));
  EXPECT_EQ(RawRead(raw, 13), std::string("\0\0\0\0\x05\0\0\0hello", 13));

  // Half of what a full-buffer read wants, then the peer goes.
  send(raw, "abc", 3, MSG_NOSIGNAL);
  close(raw);
  std::string s;
  TPipeError err = piperrNone;
  EXPECT_FALSE(server.ReadStr(s, 6, true, &err));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(err, piperrUnknown);
  EXPECT_FALSE(server.IsAlive());
}

// A frame too large for the socket's buffers goes out in part at once; a
// peer that stops reading must not hold the writer past the rest's time
// limit. The connection is broken then: a frame cut short cannot go on.
TEST_F(PipeTest, TryWriteGivesUpOnAPeerThatStopsReading) {
  TPipeServer server(kPipe, 0);
  const int raw = RawConnect(kPipe);
  ASSERT_GE(raw, 0);
  ASSERT_TRUE(server.Connect());
  EXPECT_EQ(server.TryWriteLenStr("small", 200), TPipe::TTryWrite::Written);
  EXPECT_EQ(RawRead(raw, 9), std::string("\x05\0\0\0small", 9));
  const std::string big(16 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.TryWriteLenStr(big, 200), TPipe::TTryWrite::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(server.TryWriteLenStr("after", 200), TPipe::TTryWrite::Failed);
  // The buffers full, nothing more fits: WouldBlock, not a wait.
  TPipeServer second(kPipe + std::string("2"), 0);
  const int raw2 = RawConnect(kPipe + std::string("2"));
  ASSERT_GE(raw2, 0);
  ASSERT_TRUE(second.Connect());
  TPipe::TTryWrite result = TPipe::TTryWrite::Written;
  for (int i = 0; i < 4096 && result == TPipe::TTryWrite::Written; ++i)
    result = second.TryWriteLenStr(std::string(1000, 'y'), 200);
  EXPECT_EQ(result, TPipe::TTryWrite::WouldBlock);
  close(raw);
  close(raw2);
}

TEST_F(PipeTest, TimedReadGivesUpAndDisconnectBreaksABlockedRead) {
  TPipeServer server(kPipe, 150);
  const int raw = RawConnect(kPipe);
  ASSERT_TRUE(server.Connect());
  std::string s;
  TPipeError err = piperrNone;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.ReadLenStr(s, &err));
  EXPECT_EQ(err, piperrTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  server.TimeOut = 0;
  std::thread breaker([&] {
    std::this_thread::sleep_for(100ms);
    server.Disconnect();
  });
  EXPECT_FALSE(server.ReadLenStr(s));
  breaker.join();
  close(raw);
}

TEST_F(PipeTest, TimedWriteGivesUpSayingHowMuchWentAndAClosedPeerIsAnError) {
  TPipeServer server(kPipe, 150);
  const int raw = RawConnect(kPipe);
  ASSERT_TRUE(server.Connect());
  // A peer that never reads: the buffers fill, then the wait for room ends.
  const std::string big(8 << 20, 'w');
  uint32_t written = 0;
  TPipeError err = piperrNone;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.Write(big.data(), static_cast<uint32_t>(big.size()), written, &err));
  EXPECT_EQ(err, piperrTimeout);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Nothing to write succeeds without touching the socket.
  EXPECT_TRUE(server.Write(big.data(), 0, written, &err));
  EXPECT_EQ(err, piperrNone);
  // The peer gone: an error, not a time-out, even with a time-out just seen.
  close(raw);
  EXPECT_FALSE(server.Write("x", 1, written, &err));
  EXPECT_EQ(err, piperrUnknown);
}

TEST_F(PipeTest, ClientWaitsForALateServerAndGivesUpOnNone) {
  {
    const auto start = std::chrono::steady_clock::now();
    TPipeClient none(kPipe, 300);
    EXPECT_FALSE(none.Success);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  std::unique_ptr<TPipeServer> server;
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    server = std::make_unique<TPipeServer>(kPipe, 0);
  });
  TPipeClient client(kPipe, 0);
  late.join();
  ASSERT_TRUE(client.Success);
  ASSERT_TRUE(server->Connect());
  ASSERT_TRUE(client.WriteLenStr("ping"));
  std::string s;
  ASSERT_TRUE(server->ReadLenStr(s));
  EXPECT_EQ(s, "ping");
}

// ---- the wait thread -------------------------------------------------------------------

class TEchoThread : public TPipeServerThread {
public:
  explicit TEchoThread(TPipeServer* pipe) : TPipeServerThread(pipe, false) {}

protected:
  void Execute() override {
    std::string s;
    while (!IsTerminated() && Pipe->ReadLenStr(s) && Pipe->WriteLenStr(s)) {
    }
  }
};

void StartEcho(TPipeServerThread*& worker, TPipeServer* server) {
  auto* echo = new TEchoThread(server);
  echo->AfterConstruction();
  worker = echo;
}

bool RoundTrip(TPipe& pipe, const std::string& text) {
  std::string back;
  return pipe.WriteLenStr(text) && pipe.ReadLenStr(back) && back == text;
}

TEST_F(PipeTest, WaitThreadDropsUnclaimedClientsAndSurvivesAThrowingCallback) {
  test::TErrorLogCapture log;
  std::atomic<int> calls{0};
  auto wait = MakeThread<TPipeServerWaitThread>(
      kPipe,
      [&](TPipeServerThread*& worker, TPipeServer* server) {
        ++calls;
        if (calls == 1) return;  // left nil: dropped
        if (calls == 2) throw std::runtime_error("boom");
        StartEcho(worker, server);
      },
      2000);
  ASSERT_TRUE(wait->Listening());
  for (int i = 0; i < 2; ++i) {
    TPipeClient dropped(kPipe, 2000);
    ASSERT_TRUE(dropped.Success);
    std::string s;
    EXPECT_FALSE(dropped.ReadLenStr(s)) << i;
  }
  TPipeClient served(kPipe, 2000);
  ASSERT_TRUE(served.Success);
  EXPECT_TRUE(RoundTrip(served, "still serving"));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("Pipe Server Exception: boom"), std::string::npos);
  wait->Disconnect();
  EXPECT_EQ(wait->WaitFor(), 0);
}

// A connection's end (its server side disconnected, as a service's
// connection threads do) leaves the shared listener serving the next client.
TEST_F(PipeTest, WaitThreadServesTheNextClientAfterOneLeaves) {
  class TOneRound : public TPipeServerThread {
  public:
    explicit TOneRound(TPipeServer* pipe) : TPipeServerThread(pipe, false) {}

  protected:
    void Execute() override {
      std::string s;
      if (Pipe->ReadLenStr(s)) Pipe->WriteLenStr(s);
      Pipe->Disconnect();
    }
  };
  auto wait = MakeThread<TPipeServerWaitThread>(
      kPipe,
      [](TPipeServerThread*& worker, TPipeServer* server) {
        auto* round = new TOneRound(server);
        round->AfterConstruction();
        worker = round;
      },
      2000);
  ASSERT_TRUE(wait->Listening());
  for (int i = 0; i < 3; ++i) {
    TPipeClient client(kPipe, 2000, false);
    ASSERT_TRUE(client.Success) << i;
    EXPECT_TRUE(RoundTrip(client, "round " + std::to_string(i)));
    std::string s;
    EXPECT_FALSE(client.ReadLenStr(s)) << "closed after one round";
  }
  wait->Disconnect();
  EXPECT_EQ(wait->WaitFor(), 0);
}

// A second server of a live name must not take the name over: the first
// keeps its clients after the second is gone. A socket file left by a server
// that has ended is replaced.
TEST_F(PipeTest, SecondServerOfALiveNameIsRefused) {
  test::TErrorLogCapture log;
  auto first = MakeThread<TPipeServerWaitThread>(kPipe, StartEcho, 2000);
  ASSERT_TRUE(first->Listening());
  {
    TPipeServer second(kPipe, 0);
    EXPECT_FALSE(second.Listening());
  }
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(std::string("Pipe server already running: ") + kPipe), std::string::npos);
  TPipeClient client(kPipe, 2000);
  ASSERT_TRUE(client.Success);
  EXPECT_TRUE(RoundTrip(client, "first still serves"));
  first->Disconnect();
  EXPECT_EQ(first->WaitFor(), 0);
  first.reset();
  TPipeServer next(kPipe, 0);  // the file is left behind, nobody listens
  EXPECT_TRUE(next.Listening());
}

// ---- a second process ------------------------------------------------------------------

// Run only as the child: an echo service on kPipe until it is stopped.
TEST(PipeChild, DISABLED_EchoService) {
  const char* folder = std::getenv(kFolderVar);
  ASSERT_NE(folder, nullptr);
  SetRuntimeFolder(folder);
  auto wait = MakeThread<TPipeServerWaitThread>(kPipe, StartEcho, 0);
  ASSERT_TRUE(wait->Listening());
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
}

// Run only as the child, under another user: reports whether it got an answer.
TEST(PipeChild, DISABLED_ForeignClient) {
  const char* folder = std::getenv(kFolderVar);
  ASSERT_NE(folder, nullptr);
  SetRuntimeFolder(folder);
  TPipeClient client(kPipe, 1000);
  std::string back;
  const bool answered = client.Success && client.WriteLenStr("x") && client.ReadLenStr(back);
  _exit(answered ? 0 : 3);
}

class PipePeerTest : public PipeTest {
protected:
  bool StartEchoService(test::TChildProcess& child) {
    TSpawnOptions options;
    options.Environment = {std::string(kFolderVar) + "=" + FTemp.Path()};
    options.OutputFile = FTemp / "child.log";
    return child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=PipeChild.DISABLED_EchoService"},
                       options);
  }
};

TEST_F(PipePeerTest, ClientTalksToAnotherProcessAndReconnectsAfterItsRestart) {
  test::TChildProcess first;
  ASSERT_TRUE(StartEchoService(first));
  auto client = std::make_unique<TPipeClient>(kPipe, 5000);
  ASSERT_TRUE(client->Success);
  EXPECT_TRUE(RoundTrip(*client, "one"));
  EXPECT_TRUE(RoundTrip(*client, std::string(100000, 'x')));

  first.Stop();
  std::string s;
  EXPECT_FALSE(client->ReadLenStr(s));  // the service went away
  EXPECT_FALSE(client->IsAlive());

  // The client is already waiting when the new service comes up.
  test::TChildProcess second;
  std::thread restart([&] {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(StartEchoService(second));
  });
  const auto start = std::chrono::steady_clock::now();
  client = std::make_unique<TPipeClient>(kPipe, 5000);
  restart.join();
  ASSERT_TRUE(client->Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(RoundTrip(*client, "two"));
}

TEST_F(PipePeerTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  test::TErrorLogCapture log;
  std::atomic<int> calls{0};
  auto wait = MakeThread<TPipeServerWaitThread>(
      kPipe, [&](TPipeServerThread*& worker, TPipeServer* server) {
        ++calls;
        StartEcho(worker, server);
      },
      0);
  ASSERT_TRUE(wait->Listening());
  // Open the folder and the socket, so that only the uid check stands between.
  ASSERT_EQ(chmod(FTemp.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(ServiceSocketPath(kPipe).c_str(), 0666), 0);

  test::TChildProcess child;
  ASSERT_TRUE(test::StartSelfAsUser(child, FTemp.Path(), kFolderVar, "PipeChild.DISABLED_ForeignClient",
                                    static_cast<int>(nobody->pw_uid), static_cast<int>(nobody->pw_gid)));
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_EQ(child.ExitCode(), 3);
  EXPECT_EQ(calls, 0);
  // Our own clients are still served.
  TPipeClient own(kPipe, 2000);
  ASSERT_TRUE(own.Success);
  EXPECT_TRUE(RoundTrip(own, "ours"));
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines()[0].find("refused, uid=" + std::to_string(nobody->pw_uid)), std::string::npos);
}

}  // namespace
}  // namespace gs
