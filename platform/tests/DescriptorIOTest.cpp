#include "platform/DescriptorIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Interrupts the test's own thread every 5 ms while it lives, without
// SA_RESTART, so that every wait is cut short many times. Not in the i386
// build: its suites run under qemu-i386 where the kernel has no 32-bit
// support, and there a process-wide signal, once the program has run other
// threads, breaks the thread that takes it (a later std::thread aborts);
// the 64-bit build keeps the check.
#if !defined(__i386__)
class TSignalStorm {
public:
  TSignalStorm() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, &FOld);
    const itimerval every{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~TSignalStorm() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &FOld, nullptr);
  }

private:
  struct sigaction FOld {};
};
#else
// Constructed and destroyed like the real one, so that g++ sees it used.
class TSignalStorm {
public:
  TSignalStorm() {}
  ~TSignalStorm() {}
};
#endif

TEST(DescriptorIO, WaitKeepsItsDeadlineThroughSignals) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    TSignalStorm storm;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitDescriptor(fds[0], POLLIN, 120), 0);
    const int64_t spent = MillisecondsSince(start);
    EXPECT_GE(spent, 115);
    EXPECT_LT(spent, 2000);  // not restarted from the full time-out on every signal
  }
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(WaitDescriptor(fds[0], POLLIN, -1), 1);
  EXPECT_EQ(WaitDescriptor(fds[1], POLLOUT, 0), 1);
  close(fds[0]);
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(WaitDescriptor(fds[0], POLLIN, 10), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(WaitDescriptor(-1, POLLIN, 10), -1);
}

TEST(DescriptorIO, FileWritesAndReadsAreWholeOrReportedShort) {
  test::TempDir dir;
  const int fd = open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string big(300000, 'a');
  size_t written = 0;
  EXPECT_TRUE(WriteFully(fd, big, &written));
  EXPECT_EQ(written, big.size());
  EXPECT_TRUE(WriteFullyAt(fd, "XYZ", 10));
  char buf[8] = {};
  EXPECT_EQ(ReadFullyAt(fd, buf, 5, 9), 5);
  EXPECT_EQ(std::string(buf, 5), "aXYZa");
  // Fewer bytes only at the end of the file.
  EXPECT_EQ(ReadFullyAt(fd, buf, 8, static_cast<off_t>(big.size()) - 2), 2);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(ReadSome(fd, buf, 3), 3);
  close(fd);
  EXPECT_EQ(ReadFullyAt(fd, buf, 1, 0), -1);
  EXPECT_FALSE(WriteFullyAt(fd, "x", 0));

  // A full non-blocking pipe takes part of the data: False, and how much went.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  EXPECT_FALSE(WriteFully(fds[1], std::string(1 << 22, 'b'), &written));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, size_t{1} << 22);
  close(fds[0]);
  close(fds[1]);
}

TEST(DescriptorIO, ReadFullyCompletesShortReadsThroughSignals) {
  // The writer sends in pauses, so the reader blocks between parts and the
  // storm cuts its reads short.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string parts[] = {"first ", "second ", "third"};
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(fds[0]);
    for (const std::string& part : parts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (!WriteFully(fds[1], part)) _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string received(64, '\0');
  size_t got = 99;
  {
    TSignalStorm storm;
    // More room than is sent: everything up to the writer's close, then True.
    EXPECT_TRUE(ReadFully(fds[0], received.data(), received.size(), &got));
  }
  received.resize(got);
  EXPECT_EQ(received, "first second third");
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char c;
  EXPECT_TRUE(ReadFully(fds[0], &c, 1, &got));  // at the end: nothing, no error
  EXPECT_EQ(got, 0u);
  close(fds[0]);
  got = 99;
  EXPECT_FALSE(ReadFully(fds[0], &c, 1, &got));
  EXPECT_EQ(got, 0u);
}

TEST(DescriptorIO, SocketTransfersCompleteTimeOutAndSeeTheClose) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // More than the socket buffers hold: the sender waits for the reader.
  const std::string payload(3 << 20, 'p');
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(sv[0]);
    std::string received(payload.size(), '\0');
    const bool whole = ReceiveFully(sv[1], received.data(), received.size(), 5000) && received == payload;
    _exit(whole ? 0 : 1);
  }
  {
    TSignalStorm storm;  // interruptions must neither lose nor repeat bytes
    EXPECT_TRUE(SendFully(sv[0], payload.data(), payload.size(), 5000));
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got other bytes than were sent";

  char c;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(ReceiveFully(sv[1], &c, 1, 50));  // nothing sent
  EXPECT_GE(MillisecondsSince(start), 45);
  close(sv[0]);
  EXPECT_FALSE(ReceiveFully(sv[1], &c, 1, -1));  // the peer closed
  // Sending to a closed peer fails without SIGPIPE ending the test.
  EXPECT_FALSE(SendFully(sv[1], "x", 1, 100));
  EXPECT_EQ(SendSome(sv[1], "x", 1, 0), -1);
  close(sv[1]);
}

TEST(DescriptorIO, SendFullySaysHowMuchWentAndWhyItStopped) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Nobody reads: part of the payload fits the buffers, then the wait for
  // room times out.
  const std::string payload(8 << 20, 's');
  size_t sent = 0;
  errno = 0;
  EXPECT_FALSE(SendFully(sv[0], payload.data(), payload.size(), 50, &sent));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, payload.size());
  // The bytes counted are the bytes the peer gets.
  std::string received(sent, '\0');
  EXPECT_TRUE(ReceiveFully(sv[1], received.data(), received.size(), 1000));
  EXPECT_EQ(received, payload.substr(0, sent));
  // A closed peer is an error of its own, not a time-out.
  close(sv[1]);
  sent = 99;
  EXPECT_FALSE(SendFully(sv[0], "x", 1, 1000, &sent));
  EXPECT_NE(errno, ETIMEDOUT);
  EXPECT_EQ(sent, 0u);
  EXPECT_TRUE(SendFully(sv[0], "", 0, 1000, &sent));  // nothing to send
  EXPECT_EQ(sent, 0u);
  close(sv[0]);
}

TEST(DescriptorIO, WaitOnSeveralReportsTheReadyOnesAndKeepsItsDeadline) {
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  pollfd fds[2] = {{a[0], POLLIN, 0}, {b[0], POLLIN, 0}};
  {
    TSignalStorm storm;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitDescriptors(fds, 2, 120), 0);
    const int64_t spent = MillisecondsSince(start);
    EXPECT_GE(spent, 115);
    EXPECT_LT(spent, 2000);
  }
  ASSERT_EQ(write(b[1], "x", 1), 1);
  EXPECT_EQ(WaitDescriptors(fds, 2, -1), 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_TRUE(fds[1].revents & POLLIN);
  // One descriptor that is not open fails the whole wait, ready ones or not.
  close(a[0]);
  errno = 0;
  EXPECT_EQ(WaitDescriptors(fds, 2, 10), -1);
  EXPECT_EQ(errno, EBADF);
  close(a[1]);
  close(b[0]);
  close(b[1]);
}

TEST(DescriptorIO, DatagramsCarryTheirAddresses) {
  const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  sockaddr_in to{}, senderAddr{};
  socklen_t length = sizeof to;
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length), 0);
  length = sizeof senderAddr;
  ASSERT_EQ(getsockname(sender, reinterpret_cast<sockaddr*>(&senderAddr), &length), 0);

  EXPECT_EQ(SendSomeTo(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  char buf[16];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ASSERT_EQ(WaitDescriptor(receiver, POLLIN, 2000), 1);
  EXPECT_EQ(ReceiveSomeFrom(receiver, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(fromLength, sizeof from);
  EXPECT_EQ(from.sin_port, senderAddr.sin_port);
  // Nothing waiting: a non-blocking receive says so instead of blocking.
  errno = 0;
  EXPECT_EQ(ReceiveSomeFrom(receiver, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(receiver);
  close(sender);
}

TEST(DescriptorIO, SendWithinBoundsTheWholeTransfer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A reader that takes a little every 20 ms: every part is ready well within
  // the time-out, so only a limit on the whole transfer stops the sender.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    char buf[512];
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (ReceiveSome(sv[1], buf, sizeof buf, MSG_DONTWAIT) == 0) break;
    }
  });
  const std::string payload(1 << 20, 't');
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(SendFullyWithin(sv[0], payload.data(), payload.size(), 150));
  const int64_t spent = MillisecondsSince(start);
  EXPECT_GE(spent, 145);
  EXPECT_LT(spent, 1500);
  stop.store(true);
  trickle.join();
  close(sv[0]);
  close(sv[1]);

  // A reader that keeps up: the whole payload goes through.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string received(payload.size(), '\0');
  std::thread reader([&] { EXPECT_TRUE(ReceiveFully(sv[1], received.data(), received.size(), 5000)); });
  EXPECT_TRUE(SendFullyWithin(sv[0], payload.data(), payload.size(), 5000));
  reader.join();
  EXPECT_EQ(received, payload);
  close(sv[0]);
  close(sv[1]);
}


TEST(DescriptorIO, GatherWriteResumesAfterShortWritesAndSignals) {
  // Runs of every size (empty ones too), more of them than one writev takes,
  // each of its own bytes: a resume from the wrong byte shows in the text.
  std::vector<std::string> texts;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    texts.emplace_back(static_cast<size_t>(i * 37 % 397), static_cast<char>('A' + i % 53));
    expected += texts.back();
  }
  struct TCase {
    const char* name;
    size_t batchBytes;
  };
  for (const TCase& c : {TCase{"one call as large as it goes", SIZE_MAX}, TCase{"calls of about 4 KiB", 4096}}) {
    SCOPED_TRACE(c.name);
    std::vector<iovec> runs;
    for (std::string& text : texts) runs.push_back({text.data(), text.size()});
    // A pipe of one page and a reader that takes a little at a time: the
    // writer blocks again and again, and the storm's signals end its writes
    // after part of the bytes (a short write) or before any (EINTR).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string received;
    std::thread reader([&] {
      char buf[1024];
      for (ssize_t n; (n = ReadSome(fds[0], buf, sizeof buf)) > 0;) {
        received.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    size_t written = 0;
    {
      TSignalStorm storm;
      EXPECT_TRUE(WriteFully(fds[1], runs.data(), runs.size(), &written, c.batchBytes));
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(written, expected.size());
    EXPECT_TRUE(received == expected) << "the reader got other bytes than were written";
  }

  // A full non-blocking pipe takes part of the runs: False, how much went,
  // and those bytes are the runs' first ones.
  std::vector<iovec> runs;
  for (std::string& text : texts) runs.push_back({text.data(), text.size()});
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  size_t written = 0;
  EXPECT_FALSE(WriteFully(fds[1], runs.data(), runs.size(), &written));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, expected.size());
  std::string got(written, '\0');
  EXPECT_TRUE(ReadFully(fds[0], got.data(), got.size()));
  EXPECT_TRUE(got == expected.substr(0, written));
  char more;
  EXPECT_EQ(ReadSome(fds[0], &more, 1), -1);  // nothing beyond what was counted
  close(fds[1]);
  close(fds[0]);
}

}  // namespace
}  // namespace gs
