// The kind of service process the host names, and the periodic work of its
// tick: a process that no control process answers writes its directory
// cache counters itself, the tick starts a rescan that is due, the control
// process answers "invalidatelists" on its command socket, and a change
// notice elsewhere does not wait for a control process that is not there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/SystemSyncObjects.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "accounts/dircache/DirectoryCacheTree.h"
#include "accounts/dircache/DirectoryCacheWaves.h"
#include "config/APISessionLists.h"
#include "net/FastServiceClient.h"
#include "net/ServiceCommand.h"
#include "platform/ServiceControl.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "runtime/HostProcess.h"
#include "runtime/ServiceUnit.h"
#include "smtp/SMTPUnitMailbox.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FileTestHelpers.h"

namespace gs {
namespace {

using namespace std::chrono_literals;
using M = TMailServer;

class LibraryRolesTest : public test::LibraryTest {
protected:
  // The library in a process of that kind, with a mail folder and a
  // directory cache database of its own.
  void StartAs(const char* service) {
    setenv(kServiceVariable, service, 1);
    const std::string mail = Config("mail/");
    const std::string database = Config("dircache.db") + ";;;;7;3";
    WriteSettings(Settings([&](M& m) {
      m.Set(M::MailPath, mail);
      m.Set(M::DirectoryCacheDBConnection, database);
      m.Set(M::DBPoolSize, 4);
    }));
    Restart();
  }
  std::string Mail(const std::string& path) { return Config("mail/" + path); }
  static TDirectoryCache& Cache() { return *TDirectoryCache::Instance(); }
};

TEST_F(LibraryRolesTest, WithNoControlProcessADeliveryReachesTheDatabaseAndTheTickRunsADueRescan) {
  StartAs("SMTP");
  ASSERT_EQ(CurrentServiceType(), stSMTP);
  ASSERT_TRUE(Cache().WriteCache()->WritesItself());

  // A delivery: the SMTP engine copies a message into a mailbox.
  const std::string message = Config("message.eml");
  test::Put(message, std::string(1000, 'x'));
  ASSERT_TRUE(CopyToMailbox(message, Mail("example.org/anna/"), "", ".imap", false, 0));
  // The mail root's totals in the database take the message, once this
  // process has written what it kept (a forced write waits a second since
  // the last).
  int64_t size = 0, count = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    Cache().WriteCache()->FlushWriteCacheInControl();
    TDirectoryNode root("");
    if (Cache().GetDirectoryRow(Mail(""), &root) && root.CHildCount == 1) {
      size = root.ChildSize;
      count = root.CHildCount;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(size, 1000);

  // Files the cache never heard of; a rescan of their folder is due, and
  // the host's tick starts it.
  std::filesystem::create_directories(Mail("example.org/bob"));
  for (const char* name : {"1.imap", "2.imap", "3.imap"}) test::Put(Mail("example.org/bob/") + name, "abc");
  ASSERT_TRUE(Cache().ScheduleWave(Mail("example.org/bob/")));
  LibraryTick();
  WaitForPeriodicWork();
  ASSERT_NE(Cache().Waves(), nullptr);
  Cache().Waves()->WaitForWave();
  TDirectoryNode bob("");
  ASSERT_TRUE(Cache().GetDirectoryRow(Mail("example.org/bob/"), &bob));
  EXPECT_EQ(bob.OwnCount, 3);
  EXPECT_EQ(bob.OwnSize, 9);
}

TEST_F(LibraryRolesTest, TheControlProcessAnswersInvalidateListsOnItsCommandSocket) {
  StartAs("Control");
  ASSERT_EQ(CurrentServiceType(), stControl);
  EXPECT_NE(ControlCommandHandler(), nullptr);
  EXPECT_TRUE(ServiceSocketAnswers(ServiceTypeName(stControl, false, false), 0));
  // Another process's call: over the socket, not through the in-process handler.
  TServiceCommandArgs args;
  args.A[0] = kInvalidateListsCommand;
  args.A[1] = "1";
  std::string reply;
  ASSERT_TRUE(CallControlCommand(reply, args, 2000, nullptr, false));
  EXPECT_EQ(reply, "1");
  args.A[0] = "unknowncommand";
  ASSERT_TRUE(CallControlCommand(reply, args, 2000, nullptr, false));
  EXPECT_EQ(reply, "");
  // The inter-service server for the other processes' directory cache
  // requests listens too; both go with the library.
  EXPECT_TRUE(ServiceSocketAnswers(IPCPipeName(stControl), 0));
  StopLibrary();
  EXPECT_FALSE(ServiceSocketAnswers(ServiceTypeName(stControl, false, false), 0));
  EXPECT_FALSE(ServiceSocketAnswers(IPCPipeName(stControl), 0));
  StartLibrary();
}

// A process that cannot be what the host says serves as no kind, with one
// line that says why in its error log.
TEST_F(LibraryRolesTest, AKindOrFolderThatCannotServeStartsNothingAndSaysWhy) {
  test::TempDir run;
  const std::string aFile = run / "file";
  test::Put(aFile, "x");
  // The run-time folder's control process, as another process holds it.
  const std::string held = run / "held";
  ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
  const int other = open((held + "/" + kControlLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  struct TCase {
    const char* Service;
    std::string Folder;
    std::string Line;
  };
  const TCase cases[] = {
      {"Bogus", run.Path(), "Unknown service type in GATESIFTER_SERVICE: Bogus"},
      {" Control", run.Path(), "Unknown service type in GATESIFTER_SERVICE:  Control"},
      {"Control", run / "missing/deeper", "The run-time folder " + run / "missing/deeper" + " cannot be used"},
      {"SMTP", aFile + "/under", "The run-time folder " + aFile + "/under cannot be used"},
      {"Control", held, "Another control process runs on the run-time folder " + held},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Service) + " in " + c.Folder);
    test::TempDir logs;
    setenv(kServiceVariable, c.Service, 1);
    setenv(kRuntimeFolderVariable, c.Folder.c_str(), 1);
    WriteSettings(Settings([&](M& m) { m.Set(M::LogPath, logs.Path() + "/"); }));
    Restart();
    EXPECT_EQ(CurrentServiceType(), stNone);
    EXPECT_EQ(ControlCommandHandler(), nullptr);
    EXPECT_FALSE(ServiceSocketAnswers(ServiceTypeName(stControl, false, false), 0));
    const std::vector<std::string> faults = HostProcessFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].rfind(c.Line, 0), 0u) << faults[0];
    EXPECT_EQ(test::Occurrences(test::LogFolderText(logs.Path()), c.Line), 1u);
  }
  // Released, the folder takes its control process.
  close(other);
  setenv(kRuntimeFolderVariable, held.c_str(), 1);
  setenv(kServiceVariable, "Control", 1);
  Restart();
  EXPECT_EQ(CurrentServiceType(), stControl);
  EXPECT_TRUE(HostProcessFaults().empty());
}

constexpr const char* kHolderFolderVar = "GS_DIRCACHE_HOLDER_FOLDER";
constexpr const char* kHeldFile = "held";
constexpr const char* kReleaseFile = "release";

// Another program holding the directory cache's cross-process lock: it
// says so with a file in the folder it is given and lets go when a file
// appears there (or after 20 s).
TEST(LibraryRolesChild, DISABLED_HoldTheDirectoryCacheLock) {
  const char* folder = std::getenv(kHolderFolderVar);
  ASSERT_NE(folder, nullptr);
  TSystemProcessMutex mutex(kDirCacheMutexName);
  ASSERT_NE(mutex.Handle(), 0u);
  mutex.Lock();
  test::Put(std::string(folder) + "/" + kHeldFile, "1");
  const std::string release = std::string(folder) + "/" + kReleaseFile;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  mutex.Unlock();
}

TEST_F(LibraryRolesTest, ATickDoesNotWaitForTheDirectoryCacheLockAnotherProcessHolds) {
  StartAs("SMTP");
  ASSERT_FALSE(Cache().DBInitialized());
  // The holder is another process on the same run-time folder.
  test::TempDir handshake;
  test::TChildProcess holder;
  TSpawnOptions options;
  options.Environment = {std::string(kHolderFolderVar) + "=" + handshake.Path(),
                         std::string(kServiceVariable) + "="};
  options.OutputFile = handshake / "child.out";
  ASSERT_TRUE(holder.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                            "--gtest_filter=LibraryRolesChild.DISABLED_HoldTheDirectoryCacheLock"},
                           options))
      << holder.LastError();
  const std::string held = handshake / kHeldFile;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       access(held.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(access(held.c_str(), F_OK), 0) << test::Get(handshake / "child.out");

  // Ticks return at once while the work waits for the lock, and the work
  // cannot have got past it.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    LibraryTick();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms + 300ms);
  EXPECT_FALSE(Cache().DBInitialized());

  // Once the holder lets go, a later tick's work gets done.
  test::Put(handshake / kReleaseFile, "1");
  ASSERT_TRUE(holder.Wait(10000));
  EXPECT_EQ(holder.ExitCode(), 0) << test::Get(handshake / "child.out");
  bool initialized = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !initialized && std::chrono::steady_clock::now() < until;) {
    LibraryTick();
    std::this_thread::sleep_for(50ms);
    initialized = Cache().DBInitialized();
  }
  EXPECT_TRUE(initialized);
  WaitForPeriodicWork();
}

TEST_F(LibraryRolesTest, AClientSlowToSendHoldsNoOtherOffTheCommandSocket) {
  StartAs("Control");
  ASSERT_EQ(CurrentServiceType(), stControl);
  sockaddr_un address{};
  ASSERT_TRUE(ServiceSocketAddress(ServiceTypeName(stControl, false, false), address));
  const int slow = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(slow, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // A byte of a frame every 300 ms, each well within the wait for the next.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      const char byte = 0x7f;
      if (send(slow, &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(300ms);
    }
  });
  std::this_thread::sleep_for(400ms);
  TServiceCommandArgs args;
  args.A[0] = kInvalidateListsCommand;
  args.A[1] = "1";
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(CallControlCommand(reply, args, 3000, nullptr, false));
  EXPECT_EQ(reply, "1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  stop = true;
  trickle.join();
  close(slow);
}

// More silent clients than the command socket has threads: those past the
// bound are refused, and a client with a real command still gets its answer
// at once, in the place of one that has said nothing for a second. Each
// cause is logged once.
TEST_F(LibraryRolesTest, SilentClientsHoldNoCommandOffTheCommandSocket) {
  test::TempDir logs;
  setenv(kServiceVariable, "Control", 1);
  WriteSettings(Settings([&](M& m) { m.Set(M::LogPath, logs.Path() + "/"); }));
  Restart();
  ASSERT_EQ(CurrentServiceType(), stControl);
  sockaddr_un address{};
  ASSERT_TRUE(ServiceSocketAddress(ServiceTypeName(stControl, false, false), address));
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(1200ms);
  TServiceCommandArgs args;
  args.A[0] = kInvalidateListsCommand;
  args.A[1] = "1";
  for (int call = 0; call < 3; ++call) {
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CallControlCommand(reply, args, 3000, nullptr, false)) << call;
    EXPECT_EQ(reply, "1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << call;
  }
  for (const int fd : silent) close(fd);
  Restart();  // the log writer has written everything
  const std::string log = test::LogFolderText(logs.Path());
  EXPECT_EQ(test::Occurrences(log, "more than 32 clients at once, connection refused"), 1u) << log;
  EXPECT_EQ(test::Occurrences(log, "more than 32 clients at once, a client silent for 1 s dropped"), 1u) << log;
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(LibraryRolesTest, IdleConnectionsToTheInterServiceSocketAreBoundedAndClosed) {
  StartAs("Control");
  sockaddr_un address{};
  ASSERT_TRUE(ServiceSocketAddress(IPCPipeName(stControl), address));
  const size_t threadsBefore = ThreadCount();
  std::vector<int> idle;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       idle.size() < 150 && std::chrono::steady_clock::now() < until;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      idle.push_back(fd);
    } else {
      close(fd);
      std::this_thread::sleep_for(5ms);  // the backlog is full: let the server take some
    }
  }
  ASSERT_EQ(idle.size(), 150u);
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(ThreadCount(), threadsBefore + 64 + 2);
  // None that never greets is kept: each sees its end, in a bounded time.
  size_t closed = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (const int fd : idle) {
    char byte;
    for (;;) {
      const ssize_t n = recv(fd, &byte, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ++closed;
        break;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(10ms);
    }
    close(fd);
  }
  EXPECT_EQ(closed, idle.size());
  // The server still takes a client that greets.
  EXPECT_TRUE(ServiceSocketAnswers(IPCPipeName(stControl), 0));
}

TEST_F(LibraryRolesTest, AChangeNoticeWithNoControlProcessReturnsAtOnce) {
  StartAs("SMTP");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) InvalidateLists(kAccountLists);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

}  // namespace
}  // namespace gs
