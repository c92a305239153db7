// Service names, log types, start modes and the running check against a real
// service process (this test program started again as a dummy service).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net/PipeObjs.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "runtime/ServiceUnit.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::TTestSettings;

// One row of expected results. ServiceName is expected when the second argument of ServiceTypeName
// is false; Plain and Detailed are expected when it is true, with the third argument false and
// true.
struct TNameCase {
  int Type;
  const char* ServiceName;
  const char* Plain;
  const char* Detailed;
  const char* WindowClass;
  const char* Caption;
};

// Several types share one service: stIMAP has the service name, window and plain name of POP3, and
// only its detailed name says IMAP. The rows for 33 and -1 pin down that numbers without a service
// give empty strings.
TEST(ServiceUnitTest, NameTable) {
  const TNameCase cases[] = {
      {stSMTP, "TarnvekSMTP", "SMTP", "SMTP", "TSMTPForm", "SMTP"},
      {stIMAP, "TarnvekPOP3", "POP3", "IMAP", "TPOP3Form", "POP3"},
      {stTunnels, "TarnvekControl", "", "", "TControlForm", "Control"},
      {stMeeting, "TarnvekCalendar", "IM", "IM", "TGroupWareForm", "GroupWare"},
      {stSIPCall, "TarnvekIM", "IM", "SIPCall", "TIMForm", "Instant Messaging"},
      {stRovlet, "TarnvekControl", "Control", "Rovlet", "TControlForm", "Control"},
      {stAntiSpam, "", "SMTP", "SMTP", "", ""},
      {stTarnvekD, "TarnvekTarnvekD", "TarnvekD", "TarnvekD", "", ""},
      {stKasperskyUpdater, "TarnvekKasperskyUpdater", "KasperskyUpdater", "KasperskyUpdater", "", ""},
      {stDummy, "", "", "", "", ""},
      {33, "", "", "", "", ""},
      {-1, "", "", "", "", ""},
  };
  for (const TNameCase& c : cases) {
    // Adds the type number to a failure message, as the expectations in the loop are the same
    // lines for each row.
    SCOPED_TRACE(c.Type);
    EXPECT_EQ(ServiceTypeName(c.Type, false, false), c.ServiceName);
    // The detail flag must make no difference to the service name.
    EXPECT_EQ(ServiceTypeName(c.Type, false, true), c.ServiceName);
    EXPECT_EQ(ServiceTypeName(c.Type, true, false), c.Plain);
    EXPECT_EQ(ServiceTypeName(c.Type, true, true), c.Detailed);
    EXPECT_EQ(ServiceWindowClass(c.Type), c.WindowClass);
    EXPECT_EQ(ServiceWindowCaption(c.Type), c.Caption);
  }
  // stNone's short name is the running program's file name.
  const std::string self = test::SelfExecutable();
  // rfind gives the last slash and + 1 steps past it, so "/tmp/a" becomes "a". With no slash, npos
  // + 1 wraps to 0 and the whole string is kept.
  EXPECT_EQ(ServiceTypeName(stNone, true, false), self.substr(self.rfind('/') + 1));
  EXPECT_EQ(ServiceTypeName(stNone, false, false), "");
}

// Walks all four combinations; only enabled with a host allowed gives a name, the other three give
// an empty string.
TEST(ServiceUnitTest, AntivirusServiceNameFollowsTheEngineSettings) {
  TTestSettings settings;
  for (bool enabled : {false, true}) {
    for (bool noHost : {false, true}) {
      settings->KasperskyEnabled = enabled;
      settings->KasperskyNoHost = noHost;
      EXPECT_EQ(ServiceTypeName(stAntivirus, false, false), enabled && !noHost ? "kavehost" : "")
          << enabled << noHost;
    }
  }
}

TEST(ServiceUnitTest, LogTypes) {
  EXPECT_EQ(ServiceLogType(stSMTP), ltSMTP);
  EXPECT_EQ(ServiceLogType(stPOP3), ltIMAP);
  EXPECT_EQ(ServiceLogType(stControl), ltControl);
  EXPECT_EQ(ServiceLogType(stIM), ltIM);
  EXPECT_EQ(ServiceLogType(stCalendar), ltCalendar);
  // The int casts give the list a single element type. The detailed types stIMAP and stSIP have no
  // log type of their own here, although stPOP3 and stIM do.
  for (int type : {int(stIMAP), int(stSIP), int(stNone), 40}) EXPECT_EQ(ServiceLogType(type), ltNone) << type;
}

// The current type is process-wide, so it is saved and put back, and the window is reset to 0 for
// the tests that follow.
TEST(ServiceUnitTest, OwnWindowOnlyForTheRunningType) {
  const TServiceType saved = CurrentServiceType();
  SetCurrentServiceType(stSMTP);
  // The window is set without naming a type; ServiceWindow returns it for the current type and
  // gives 0 for stPOP3.
  SetServiceMainWindow(0x1234);
  EXPECT_EQ(ServiceWindow(stSMTP), 0x1234u);
  EXPECT_EQ(ServiceWindow(stPOP3), 0u);
  SetServiceMainWindow(0);
  SetCurrentServiceType(saved);
}

// Points the run-time folder at a temporary one for a test.
class TRuntimeFolderFixture : public ::testing::Test {
protected:
  // FTemp is a member and exists before this runs, so its path can be used at once. The old folder
  // and RunAsServices are kept for TearDown.
  void SetUp() override {
    FSaved = RuntimeFolder();
    SetRuntimeFolder(FTemp.Path());
    FRunAsServices = RunAsServices;
  }
  // Restoring here and not at the end of a test matters because a failed ASSERT leaves the test
  // body early, while TearDown still runs. FTemp is destroyed only afterwards, when the run-time
  // folder no longer points at it.
  void TearDown() override {
    SetRuntimeFolder(FSaved);
    RunAsServices = FRunAsServices;
  }
  test::TempDir FTemp;
  std::string FSaved;
  bool FRunAsServices = false;
};

using ServiceStartModeTest = TRuntimeFolderFixture;

// Each service is registered with a start type that differs from the one its setting asks for, so
// every expected value below shows a real change.
TEST_F(ServiceStartModeTest, AppliesChangedModesToRegisteredServices) {
  RunAsServices = true;
  ASSERT_TRUE(RegisterService("TarnvekSMTP", kServiceAutoStart));
  ASSERT_TRUE(RegisterService("TarnvekPOP3", kServiceAutoStart));
  ASSERT_TRUE(RegisterService("TarnvekControl", kServiceDemandStart));
  TTestSettings settings;
  // SMTP manual, POP3 disabled, Control 7 (automatic), IM disabled but not registered.
  settings->ServiceStartModes[0] = 1;
  // The indexes follow the order SMTP, POP3, Control, IM. Mode 0 means automatic, 1 manual and 2
  // disabled.
  settings->ServiceStartModes[1] = 2;
  settings->ServiceStartModes[2] = 7;
  settings->ServiceStartModes[3] = 2;
  ApplyServiceStartModes();
  EXPECT_EQ(ServiceStartType("TarnvekSMTP"), kServiceDemandStart);
  EXPECT_EQ(ServiceStartType("TarnvekPOP3"), kServiceDisabled);
  EXPECT_EQ(ServiceStartType("TarnvekControl"), kServiceAutoStart);
  // A mode for a service that is not registered must be passed over, not register it.
  EXPECT_FALSE(ServiceRegistered("TarnvekIM"));

  // Only changes are applied: a mode changed by hand stays until the setting changes.
  ASSERT_TRUE(SetServiceStartType("TarnvekSMTP", kServiceDisabled));
  // The setting is still 1, the same as last time, so the start type set by hand survives this
  // call.
  ApplyServiceStartModes();
  EXPECT_EQ(ServiceStartType("TarnvekSMTP"), kServiceDisabled);
  // Going from 1 to 0 is a change, so the next call overwrites the start type set by hand.
  settings->ServiceStartModes[0] = 0;
  ApplyServiceStartModes();
  EXPECT_EQ(ServiceStartType("TarnvekSMTP"), kServiceAutoStart);

  // Not running as services: nothing is changed.
  RunAsServices = false;
  // Mode 0 would make POP3 automatic if it were applied, so a start type that stays disabled
  // proves the call did nothing.
  SetServiceStartMode(stPOP3, 0, "");
  EXPECT_EQ(ServiceStartType("TarnvekPOP3"), kServiceDisabled);
  // The remembered modes outlive this test and are not part of what TTestSettings restores, so
  // they have to be brought back by a call with all four at 0.
  settings->ServiceStartModes[0] = settings->ServiceStartModes[1] = settings->ServiceStartModes[2] = settings->ServiceStartModes[3] = 0;
  ApplyServiceStartModes();  // leave the remembered modes at their start
}

// ---- the running check against a real process ----------------------------------------

constexpr const char* kChildNameVar = "GS_DUMMY_SERVICE";
// Hands the child the parent's temporary folder, so both sides look for the pid and socket files
// in the same place.
constexpr const char* kChildFolderVar = "GS_DUMMY_SERVICE_FOLDER";
// Only its presence counts; the value is not read.
constexpr const char* kChildNoSocketVar = "GS_DUMMY_SERVICE_NO_SOCKET";

// Run only as the child: writes its pid file, listens on its socket (unless
// told not to) and waits to be stopped.
TEST(ServiceChild, DISABLED_Serve) {
  // The DISABLED_ prefix keeps an ordinary run from starting this. StartDummy selects it with a
  // filter and supplies the variables.
  const char* name = std::getenv(kChildNameVar);
  const char* folder = std::getenv(kChildFolderVar);
  ASSERT_TRUE(name && folder);
  SetRuntimeFolder(folder);
  // The pid file is written before the socket is opened, so a parent that can connect knows the
  // pid file is there too.
  ASSERT_TRUE(WriteServicePidFile(name));
  if (!std::getenv(kChildNoSocketVar)) {
    ASSERT_GE(ListenServiceSocket(name), 0);
  }
  // 600 waits of 100 ms end the child after about 60 s, even if the parent dies without stopping
  // it.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(ServiceChild, DISABLED_KillOwnProcess) { KillOwnProcess(); }
// If the kill fails, the exit code 3 tells the parent so, because it expects the code of a process
// ended by a signal.
TEST(ServiceChild, DISABLED_KillCurrentProcess) {
  KillCurrentProcess();
  // Only reached when the kill failed.
  std::_Exit(3);
}

class ServiceRunningTest : public TRuntimeFolderFixture {
protected:
  // Tries a real connection, because a socket file can exist with nobody listening on it. The
  // connection is closed at once and no data is sent.
  static bool Accepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a fixed array and the copy below includes the terminating null, so a path as
    // long as the array is already too long. The descriptor is closed on this way out as well.
    if (path.size() >= sizeof(a.sun_path)) {
      close(fd);
      return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
  }
  // Starts the dummy service and waits until its files are there.
  bool StartDummy(test::TChildProcess& child, const std::string& name, bool withSocket) {
    TSpawnOptions options;
    options.Environment = {std::string(kChildNameVar) + "=" + name, std::string(kChildFolderVar) + "=" + FTemp.Path()};
    if (!withSocket) options.Environment.push_back(std::string(kChildNoSocketVar) + "=1");
    // The child's own test output goes to a file in the temporary folder, which keeps it out of
    // this run's output.
    options.OutputFile = FTemp / "child.log";
    if (!child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests", "--gtest_filter=ServiceChild.DISABLED_Serve"},
                     options)) {
      return false;
    }
    // Without a socket the pid file is the only sign that the child is up.
    const std::string awaited = withSocket ? ServiceSocketPath(name) : ServicePidFile(name);
    // The socket file appears at bind, a moment before the service listens:
    // wait until it accepts.
    for (int i = 0; i < 500; ++i) {
      // The cheap file check comes first, and a connection is tried only once the file exists. 500
      // rounds of 10 ms allow at least 5 s before the start counts as failed.
      if (access(awaited.c_str(), F_OK) == 0 && (!withSocket || Accepts(awaited))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(ServiceRunningTest, PlainProgramsAreFoundByTheirCommandSocket) {
  RunAsServices = false;
  // The check before the start shows that the later positive result comes from the child and not
  // from something already listening.
  EXPECT_FALSE(IsServiceRunning(stSMTP, kServiceStateRunning, "", false));
  test::TChildProcess child;
  ASSERT_TRUE(StartDummy(child, "TarnvekSMTP", true)) << child.LastError();
  EXPECT_TRUE(IsServiceRunning(stSMTP, kServiceStateRunning, "", false));
  EXPECT_FALSE(IsServiceRunning(stPOP3, kServiceStateRunning, "", false));
  // Only the running state is looked for by the socket.
  EXPECT_FALSE(IsServiceRunning(stSMTP, kServiceStopped, "", false));
  child.Stop();
  // Its socket file is left behind, but nobody answers on it.
  EXPECT_FALSE(IsServiceRunning(stSMTP, kServiceStateRunning, "", false));
}

TEST_F(ServiceRunningTest, NoticesGoOnlyToARunningService) {
  RunAsServices = false;
  // With nobody listening, the running check fails and the call must report that nothing was sent.
  EXPECT_FALSE(NotifyService(stSMTP, 0x401, 1, 2));
  TPipeServer server("TarnvekSMTP", 2000);
  std::string notice;
  // The thread uses server and notice by reference, so both are declared before it and it is
  // joined before they go out of scope.
  std::thread peer([&] {
    // The running check connects first, then the notice comes.
    for (int i = 0; i < 2; ++i)
      if (!server.Connect()) return;
    server.ReadStr(notice, 36, true);
  });
  // The result is kept and tested only after the join, so a failure cannot leave the thread
  // waiting.
  const bool sent = NotifyService(stSMTP, 0x401, 1, 2);
  if (!sent) server.Disconnect();  // a peer still waiting gives up
  // Joining also makes it correct to read notice below, which the peer thread writes without a
  // lock.
  peer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(notice, NoticeFrame(false, 0x401, 1, 2));
}

TEST_F(ServiceRunningTest, RegisteredServicesByTheirState) {
  RunAsServices = true;
  ASSERT_TRUE(RegisterService("TarnvekIM", kServiceAutoStart));
  // Registered but never started reads as stopped, even though no pid file was ever written.
  EXPECT_TRUE(IsServiceRunning(stIM, kServiceStopped, "", false));
  test::TChildProcess child;
  ASSERT_TRUE(StartDummy(child, "TarnvekIM", true)) << child.LastError();
  EXPECT_TRUE(IsServiceRunning(stIM, kServiceStateRunning, "", false));
  EXPECT_TRUE(IsServiceRunning(stSIP, kServiceStateRunning, "", false)) << "SIP lives in the IM process";
  EXPECT_FALSE(IsServiceRunning(stIM, kServiceStopped, "", false));
  child.Stop();
  // A stale pid file of a process that is gone reads as stopped.
  EXPECT_TRUE(IsServiceRunning(stIM, kServiceStopped, "", false));
  // The process check must not turn the stale pid file into a running service, since its process
  // is gone.
  EXPECT_FALSE(IsServiceRunning(stIM, kServiceStateRunning, "", true));
}

// The child runs without a socket, so it stays in the start-pending state: its process lives but
// it does not answer yet. That is the case in which the last argument of IsServiceRunning changes
// the result.
TEST_F(ServiceRunningTest, ProcessCheckCountsAServiceWhoseProcessLives) {
  RunAsServices = true;
  ASSERT_TRUE(RegisterService("TarnvekCalendar", kServiceAutoStart));
  test::TChildProcess child;
  ASSERT_TRUE(StartDummy(child, "TarnvekCalendar", false)) << child.LastError();
  TServiceStatus status;
  ASSERT_TRUE(QueryServiceStatus("TarnvekCalendar", status));
  EXPECT_EQ(status.State, kServiceStartPending);
  // Confirms that the pid in the status comes from the child and not from this test process.
  EXPECT_EQ(status.ProcessId, child.Pid());
  EXPECT_FALSE(IsServiceRunning(stCalendar, kServiceStateRunning, "", false));
  // With the process check on, a living process is enough, though the state is still start
  // pending.
  EXPECT_TRUE(IsServiceRunning(stCalendar, kServiceStateRunning, "", true));
  // An explicit name wins over the type's.
  EXPECT_FALSE(IsServiceRunning(stCalendar, kServiceStateRunning, "TarnvekOther", true));
  child.Stop();
}

// Each kill ends the process that calls it, so each runs in a child of its own and this process
// only looks at how the child ended.
TEST(ServiceKillTest, KillOwnAndCurrentProcessEndIt) {
  TSpawnOptions options;
  options.OutputFile = "/dev/null";
  for (const char* filter : {"ServiceChild.DISABLED_KillOwnProcess", "ServiceChild.DISABLED_KillCurrentProcess"}) {
    test::TChildProcess child;
    ASSERT_TRUE(child.Start(
        {test::SelfExecutable(), "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + filter},
        options));
    // The limit of 10 s turns a child that survives its kill and hangs into a failure instead of a
    // stuck run.
    ASSERT_TRUE(child.Wait(10000)) << filter;
    // SIGKILL is 9, so the expected code is the base plus 9. A child whose kill returned would
    // exit normally with another code.
    EXPECT_EQ(child.ExitCode(), kSpawnKilledBase + SIGKILL) << filter;
  }
}

}  // namespace
}  // namespace gs
