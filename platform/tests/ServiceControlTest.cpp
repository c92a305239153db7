// The service layer's files in the run-time folder, and private files.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PrivateFile.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Points the run-time folder at a fresh temporary one, so registrations, pid files and sockets of
// each test stay apart from others. TearDown runs before FTemp is destroyed, so the setting is
// restored while the temporary folder still exists.
class ServiceControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSaved = RuntimeFolder();
    SetRuntimeFolder(FTemp.Path());
  }
  void TearDown() override { SetRuntimeFolder(FSaved); }
  test::TempDir FTemp;
  std::string FSaved;
};

// Reads up to 1 MiB. A failed read marks the test as failed but does not stop it, because the
// ASSERT macros cannot be used in a function that returns a value.
std::string ReadAll(const std::string& path) {
  std::string data;
  EXPECT_TRUE(ReadSmallFile(path, data, 1 << 20));
  return data;
}

// Gives the permission bits, or -1 if the path cannot be examined, which no real mode equals.
int ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(ServiceControlTest, StartTypeChangeKeepsTheRestOfTheRegistration) {
  EXPECT_FALSE(SetServiceStartType("TarnvekSMTP", kServiceDisabled)) << "not registered";
  // 0 is the answer for a service that is not registered.
  EXPECT_EQ(ServiceStartType("TarnvekSMTP"), 0u);
  // The file is written directly so that it holds a Program line, which the change of start type
  // must carry over.
  ASSERT_TRUE(WritePrivateFile(ServiceRegistrationFile("TarnvekSMTP"), "Program=/usr/sbin/smtpd\nStartType=2\n"));
  ASSERT_TRUE(SetServiceStartType("TarnvekSMTP", kServiceDemandStart));
  EXPECT_EQ(ServiceStartType("TarnvekSMTP"), kServiceDemandStart);
  EXPECT_NE(ReadAll(ServiceRegistrationFile("TarnvekSMTP")).find("Program=/usr/sbin/smtpd\n"), std::string::npos);
  EXPECT_EQ(ModeOf(ServiceRegistrationFile("TarnvekSMTP")), 0600);
  EXPECT_TRUE(UnregisterService("TarnvekSMTP"));
  EXPECT_FALSE(ServiceRegistered("TarnvekSMTP"));
}

// A service name becomes part of file names in the run-time folder. A slash or ".." could lead out
// of it, and the empty name, "." and control characters such as a tab are refused too. Each
// function checks the name itself, so none relies on its caller having called IsValidServiceName.
TEST_F(ServiceControlTest, NamesThatLeaveTheFolderAreRefused) {
  for (const char* name : {"", ".", "..", "../x", "a/b", "tab\tname"}) {
    EXPECT_FALSE(IsValidServiceName(name)) << name;
    EXPECT_FALSE(RegisterService(name, kServiceAutoStart)) << name;
    EXPECT_FALSE(ServiceSocketAnswers(name, 0)) << name;
    EXPECT_FALSE(ServiceSocketListens(name)) << name;
    EXPECT_EQ(ListenServiceSocket(name), -1) << name;
  }
  EXPECT_TRUE(IsValidServiceName("TarnvekControl"));
}

// The state is put together from three things: the registration, without which the query fails;
// the pid file, which must name a live process; and the socket, which must have a listener. A live
// process without a listener counts as starting, and with one as running.
TEST_F(ServiceControlTest, StatusFromThePidFile) {
  TServiceStatus status;
  EXPECT_FALSE(QueryServiceStatus("TarnvekIM", status)) << "not registered";
  ASSERT_TRUE(RegisterService("TarnvekIM", kServiceAutoStart));
  ASSERT_TRUE(QueryServiceStatus("TarnvekIM", status));
  EXPECT_EQ(status.State, kServiceStopped);

  // Our own process: alive, no socket yet, then with one.
  ASSERT_TRUE(WriteServicePidFile("TarnvekIM"));
  EXPECT_EQ(ModeOf(ServicePidFile("TarnvekIM")), 0600);
  ASSERT_TRUE(QueryServiceStatus("TarnvekIM", status));
  EXPECT_EQ(status.State, kServiceStartPending);
  EXPECT_EQ(status.ProcessId, getpid());
  const int fd = ListenServiceSocket("TarnvekIM");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(QueryServiceStatus("TarnvekIM", status));
  EXPECT_EQ(status.State, kServiceRunning);
  EXPECT_TRUE(ServiceSocketAnswers("TarnvekIM", 0));
  // A second listener leaves the live one its name.
  EXPECT_EQ(ListenServiceSocket("TarnvekIM"), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_TRUE(ServiceSocketAnswers("TarnvekIM", 0));
  EXPECT_TRUE(ServiceSocketListens("TarnvekIM"));
  // Closing the descriptor leaves the socket file in the folder. The next ListenServiceSocket must
  // therefore succeed although a file already stands at that path.
  close(fd);
  EXPECT_FALSE(ServiceSocketAnswers("TarnvekIM", 0)) << "a socket file nobody listens on";
  EXPECT_FALSE(ServiceSocketListens("TarnvekIM"));

  // A service whose backlog is full is busy: waited for, then given up.
  const int busy = ListenServiceSocket("TarnvekIM");
  ASSERT_GE(busy, 0);
  // Calling listen again on a listening socket only changes its backlog. With 0 the queue fills
  // after very few connections, and nobody accepts them here.
  ASSERT_EQ(listen(busy, 0), 0);
  std::vector<int> pending;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so that connect fails at once when the queue is full instead of hanging the
    // test. The loop ends there; eight attempts are just an upper limit.
    const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, ServiceSocketPath("TarnvekIM").c_str());
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(c);
      break;
    }
    // Connected sockets stay open so that they keep their places in the queue until the checks are
    // done.
    pending.push_back(c);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ServiceSocketAnswers("TarnvekIM", 200));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound is a little under the 200 ms asked for, to allow for timer differences; the
  // upper one is wide, so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // Busy is not gone: someone listens.
  EXPECT_TRUE(ServiceSocketListens("TarnvekIM"));
  for (int c : pending) close(c);
  close(busy);

  // Pid files that name no live process read as stopped.
  for (const char* text : {"", "garbage\n", "99999999999\n", "0\n", "-5\n"}) {
    // The texts are wrong in different ways: no number at all, a number too large for a 32-bit
    // process id, and 0 or a negative value, which kill() would take as a process group rather
    // than one process. In each case the reported id must be 0 as well.
    ASSERT_TRUE(WritePrivateFile(ServicePidFile("TarnvekIM"), text));
    ASSERT_TRUE(QueryServiceStatus("TarnvekIM", status));
    EXPECT_EQ(status.State, kServiceStopped) << text;
    EXPECT_EQ(status.ProcessId, 0) << text;
  }
  EXPECT_TRUE(RemoveServicePidFile("TarnvekIM"));
}

// Another user's peer is refused in the pipe, service-pipe and session-list
// suites (they run a child under another user); here: the user id handed
// back, and a descriptor that has no peer.
TEST(PeerIsOwnUserTest, ReportsThePeerAndRefusesWhatHasNone) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // A marker value that shows whether the call wrote to uid. Both ends of the pair belong to this
  // process, so the peer's id must be our own.
  uint32_t uid = 12345;
  EXPECT_TRUE(PeerIsOwnUser(sv[0], &uid));
  EXPECT_EQ(uid, geteuid());
  EXPECT_TRUE(PeerIsOwnUser(sv[1]));
  close(sv[0]);
  close(sv[1]);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  uid = 12345;
  EXPECT_FALSE(PeerIsOwnUser(fds[0], &uid)) << "a pipe has no peer credentials";
  // On refusal the caller's variable keeps its old value, so it may be used only after the call
  // returned true.
  EXPECT_EQ(uid, 12345u);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(PeerIsOwnUser(-1));
}

TEST(PrivateFileTest, WritesOwnerOnlyAndKeepsTheOldFileOnFailure) {
  test::TempDir temp;
  const std::string path = temp / "settings.cfg";
  ASSERT_TRUE(WritePrivateFile(path, "old"));
  // The length of 8 is given because the text holds a zero byte (3 + 1 + 4); without it the string
  // would end after "new".
  ASSERT_TRUE(WritePrivateFile(path, std::string("new\0data", 8)));
  EXPECT_EQ(ReadAll(path), std::string("new\0data", 8));
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_FALSE(WritePrivateFile(temp / "missing/file", "x"));

  // A read-only folder refuses the temporary file: the old file stays whole.
  if (geteuid() != 0) {
    // Mode 0500 still allows entering and reading the folder but not creating files in it. Root is
    // exempt from that check, hence the condition above. The mode is set back before the folder
    // has to be cleaned up.
    chmod(temp.Path().c_str(), 0500);
    EXPECT_FALSE(WritePrivateFile(path, "lost"));
    chmod(temp.Path().c_str(), 0700);
    EXPECT_EQ(ReadAll(path), std::string("new\0data", 8));
  }
}

TEST(PrivateFileTest, SmallFileReadRefusesWhatItCannotHold) {
  test::TempDir temp;
  std::string data;
  ASSERT_TRUE(WritePrivateFile(temp / "f", std::string(100, 'x')));
  EXPECT_TRUE(ReadSmallFile(temp / "f", data, 100));
  // The limit is inclusive: 100 bytes fit a limit of 100 but not 99. The file is refused as a
  // whole rather than cut short, and the data left from the read before is cleared.
  EXPECT_FALSE(ReadSmallFile(temp / "f", data, 99));
  EXPECT_TRUE(data.empty());
  EXPECT_FALSE(ReadSmallFile(temp.Path(), data, 100)) << "a folder";
  EXPECT_FALSE(ReadSmallFile(temp / "none", data, 100));
  ASSERT_EQ(symlink((temp / "f").c_str(), (temp / "link").c_str()), 0);
  EXPECT_FALSE(ReadSmallFile(temp / "link", data, 100)) << "links are not followed";
}

}  // namespace
}  // namespace gs
