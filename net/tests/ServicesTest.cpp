/*
 * Tests the service layer from the outside: the status codes it reports, the systemd unit files it
 * writes, its reaction to signals, and its lookup and killing of processes. The install tests
 * point a TServiceApplication at a temporary folder, register services with it, run install or
 * uninstall and read the resulting files back. The run test drives the application on a second
 * thread with real process signals, polls the service's status until each has taken effect, and
 * reads error reports from a syslog socket it binds itself. The process tests use short-lived
 * children and a temporary runtime folder, which is global and has to be put back afterwards.
 */
#include "testsupport/FileTestHelpers.h"
#include "net/Services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Waits up to five seconds for a condition.
template <class F>
bool WaitUntil(F condition) {
  // The check comes before the sleep, so a condition that already holds costs no delay. 500 rounds
  // of 10 ms make the five seconds.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looks once more after the last sleep, so a change during the final 10 ms still counts.
  return condition();
}

// A syslog socket of the test's own.
class TSyslogSink {
public:
  // Has to be constructed before anything is logged to the path, because bind() is what creates
  // the socket there.
  explicit TSyslogSink(const std::string& path) : FPath(path) {
    FSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed structure and the size less one keep the path null-terminated.
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Bounds recv() to five seconds, so a message that never comes fails the test and does not
    // hang it.
    timeval tv{5, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~TSyslogSink() { close(FSocket); }
  // Returns one datagram per call, oldest first. A time-out or an error gives an empty string.
  std::string Next() {
    char buf[4096];
    const ssize_t n = recv(FSocket, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

private:
  std::string FPath;
  int FSocket = -1;
};

TEST(ServiceCodes, Table) {
  EXPECT_EQ(ServiceTypeCode(Services::stWin32, false, 1), 16u);
  // 288 is 256 + 32: a process with two services gives the shared type 32, and the flag adds 256.
  // The device case below ignores both arguments and stays 1.
  EXPECT_EQ(ServiceTypeCode(Services::stWin32, true, 2), 288u);
  EXPECT_EQ(ServiceTypeCode(Services::stDevice, true, 2), 1u);
  // Boot start is meant for devices: a Win32 service asking for it gets 2, automatic start, while
  // a device gets 0.
  EXPECT_EQ(StartTypeCode(Services::stBoot, Services::stWin32), 2u);
  EXPECT_EQ(StartTypeCode(Services::stBoot, Services::stDevice), 0u);
  EXPECT_EQ(StartTypeCode(Services::stDisabled, Services::stWin32), 4u);
  EXPECT_EQ(ErrorControlCode(esCritical), 3u);
  EXPECT_EQ(StatusCode(csStopped), 1u);
  EXPECT_EQ(StatusCode(csPaused), 7u);

  TService s("probe");
  s.AllowPause = false;
  // A nonzero ErrCode shows up in two fields: Win32ExitCode becomes 1066, the Windows code for a
  // service-specific error, and the 7 itself goes to ServiceSpecificExitCode.
  s.ErrCode = 7;
  // The same pending status is set twice on purpose: the repeat shows as check point 1, and the
  // change to running puts it back to 0.
  s.SetStatus(csStartPending);
  s.SetStatus(csStartPending);
  TServiceStatusRecord r = s.StatusRecord();
  EXPECT_EQ(r.ControlsAccepted, 0u);
  EXPECT_EQ(r.CheckPoint, 1u);
  EXPECT_EQ(r.Win32ExitCode, 1066u);
  EXPECT_EQ(r.ServiceSpecificExitCode, 7u);
  s.SetStatus(csRunning);
  r = s.StatusRecord();
  // 5 is stop (1) plus shutdown (4). Pause and continue (2) is missing because AllowPause is off;
  // while the start was pending no control was accepted at all.
  EXPECT_EQ(r.ControlsAccepted, 5u);
  EXPECT_EQ(r.CheckPoint, 0u);
  EXPECT_EQ(r.WaitHint, 5000u);
}

class ServiceInstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Units go to the temporary folder, so no test writes to the system's own. The program path
    // names a real executable because systemd-analyze checks that ExecStart can be run.
    FApp.UnitFolder = FDir.Path();
    FApp.ProgramPath = "/bin/sleep";
  }
  test::TempDir FDir;
  TServiceApplication FApp;
};

TEST_F(ServiceInstallTest, InstallWritesUnitsThatSystemdAccepts) {
  // The application takes ownership; the reference stays usable because FApp lives as long as the
  // test.
  TService& a = FApp.CreateForm(std::make_unique<TService>("gsdemo-a"));
  a.Description = "Demo service A";
  TService& b = FApp.CreateForm(std::make_unique<TService>("gsdemo-b"));
  b.StartType = Services::stManual;
  b.RestartOnFailure = false;
  EXPECT_EQ(a.StatusRecord().ServiceType, 32u);  // two services share the process

  // The switches mix slash and dash, and upper case here with lower case in the uninstall below,
  // so the parser has to take these forms.
  EXPECT_EQ(FApp.Run({"prog", "/INSTALL", "-silent"}), 0);
  const std::string unitA = test::Get(FDir / "gsdemo-a.service");
  EXPECT_NE(unitA.find("Description=Demo service A\n"), std::string::npos);
  EXPECT_NE(unitA.find("ExecStart=\"/bin/sleep\"\n"), std::string::npos);
  EXPECT_NE(unitA.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unitA.find("WantedBy=multi-user.target"), std::string::npos);
  // Manual start leaves out the [Install] section, and RestartOnFailure off leaves out the Restart
  // line.
  const std::string unitB = test::Get(FDir / "gsdemo-b.service");
  EXPECT_EQ(unitB.find("Restart="), std::string::npos);
  EXPECT_EQ(unitB.find("[Install]"), std::string::npos);

  const std::string analyze = test::FindTool("systemd-analyze");
  if (analyze.empty()) {
    // On CI a missing tool is an error, elsewhere a skip. Both macros return from the test, so the
    // uninstall steps below run where the tool exists.
    if (test::UnderCI()) FAIL() << "systemd-analyze is missing";
    GTEST_SKIP() << "systemd-analyze is missing; unit files not verified";
  }
  for (const char* name : {"gsdemo-a.service", "gsdemo-b.service"}) {
    std::string output;
    EXPECT_EQ(RunProgram({analyze, "verify", FDir / name}, &output, 60000), 0) << output;
    // Checked apart from the exit code, since a warning can be printed while the program still
    // ends with 0.
    EXPECT_EQ(output, "") << name;
  }

  EXPECT_EQ(FApp.Run({"prog", "-uninstall", "-silent"}), 0);
  EXPECT_FALSE(std::filesystem::exists(FDir / "gsdemo-a.service"));
  EXPECT_FALSE(std::filesystem::exists(FDir / "gsdemo-b.service"));
  EXPECT_EQ(FApp.Run({"prog", "-uninstall", "-silent"}), 1);  // nothing left to remove
}

TEST_F(ServiceInstallTest, DependenciesAndRefusedSettings) {
  TService& s = FApp.CreateForm(std::make_unique<TService>("gsdemo"));
  // The flag marks a group: A with false becomes A.service, G with true becomes G.target, both on
  // one Requires line in the order given.
  s.Dependencies = {{"A", false}, {"G", true}};
  s.ServiceStartName = "mail";
  s.StartType = Services::stAuto;
  ASSERT_TRUE(FApp.InstallOrUninstall(true));
  const std::string unit = test::Get(FDir / "gsdemo.service");
  EXPECT_NE(unit.find("Requires=A.service G.target\n"), std::string::npos);
  EXPECT_NE(unit.find("User=mail\n"), std::string::npos);

  // A setting may not smuggle in directives of its own.
  s.Description = "x\nExecStartPre=/bin/rm -rf /";
  // The line break in the description must stop the install. The message is captured to compare
  // its exact text.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(FApp.InstallOrUninstall(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Service \"gsdemo\" failed to install with error: \"control characters in a setting\"\n");
  // The refused install left the earlier unit as it was, byte for byte.
  EXPECT_EQ(test::Get(FDir / "gsdemo.service"), unit);

  // An AfterInstall that fails takes the new unit away again.
  s.Description = "ok";
  // The description is valid again by now, so the install gets as far as this callback before it
  // fails.
  s.AfterInstall = [](TService&) { throw Exception("late failure"); };
  FApp.SilentMode = true;
  EXPECT_FALSE(FApp.InstallOrUninstall(true));
  EXPECT_FALSE(std::filesystem::exists(FDir / "gsdemo.service"));
}

TEST(ServiceRun, SignalsDriveTheStatusAndErrorsGoToSyslog) {
  test::TempDir dir;
  const std::string socketPath = dir / "log";
  // Bound before the application runs, so that its first message finds a receiver.
  TSyslogSink sink(socketPath);
  TServiceApplication app;
  app.SyslogSocket = socketPath;
  TService& s = app.CreateForm(std::make_unique<TService>("gsrun"));
  // Atomic because the handlers count while the application runs on its own thread and the test
  // thread polls.
  std::atomic<int> stopRequests{0}, pauses{0}, continues{0};
  // The first call makes the counter 1, and 1 > 1 is false, so the stop is refused; the second
  // makes it 2 and accepts.
  s.OnStop = [&](TService&, bool& stopped) { stopped = ++stopRequests > 1; };  // refuses the first stop
  s.OnPause = [&](TService&, bool&) { ++pauses; };
  s.OnContinue = [&](TService&, bool&) { ++continues; };

  std::atomic<int> result{-1};
  std::thread runner([&] { result = app.Run({"prog"}); });
  // The signals below go to the whole process, so none is sent before the service reports that it
  // runs.
  ASSERT_TRUE(WaitUntil([&] { return s.Status() == csRunning; }));

  // Each signal waits for the effect of the one before; sent together they could be handled in
  // another order.
  kill(getpid(), SIGTSTP);
  EXPECT_TRUE(WaitUntil([&] { return s.Status() == csPaused; }));
  kill(getpid(), SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return s.Status() == csRunning && continues == 1; }));
  kill(getpid(), SIGTERM);
  // Waits for the handler's count first: the status still reads running before the signal is
  // handled, so the next check alone could pass too early.
  EXPECT_TRUE(WaitUntil([&] { return stopRequests == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return s.Status() == csRunning; }));  // refused: back where it was
  kill(getpid(), SIGTERM);
  // Run returns once the second stop request is accepted, which is what lets the join finish.
  runner.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.Status(), csStopped);
  EXPECT_EQ(pauses, 1);

  // A failing start is reported to syslog with the service's name.
  s.OnStart = [](TService&, bool&) { throw Exception("boom"); };
  // The same application runs a second time. No signal is needed, since the failed start ends Run
  // by itself.
  std::thread second([&] { result = app.Run({"prog"}); });
  second.join();
  // The oldest datagram comes first, so this also demands that the first run sent nothing to
  // syslog.
  const std::string line = sink.Next();
  // 27 is facility 3 (daemon) times 8 plus severity 3 (error). rfind at position 0 is a
  // starts-with test.
  EXPECT_EQ(line.rfind("<27>", 0), 0u) << line;
  EXPECT_NE(line.find(" gsrun[" + std::to_string(getpid()) + "]: Service failed on start: boom"), std::string::npos)
      << line;
}

TEST(ServiceProcesses, KillAndStoppedChecks) {
  test::TErrorLogCapture log;
  test::TChildProcess child;
  ASSERT_TRUE(child.Start({"sleep", "30"}, TSpawnOptions{}));
  EXPECT_FALSE(ServiceReallyStopped(child.Pid()));
  EXPECT_TRUE(KillProcess(child.Pid()));
  // Ended but not yet reaped still counts as stopped.
  EXPECT_TRUE(WaitUntil([&] { return ServiceReallyStopped(child.Pid()); }));
  child.Wait(5000);
  // The exit code carries the signal: the base plus 9 for SIGKILL.
  EXPECT_EQ(child.ExitCode(), kSpawnKilledBase + SIGKILL);
  // Gone altogether: success, nothing logged.
  EXPECT_TRUE(KillProcess(child.Pid()));
  EXPECT_TRUE(ServiceReallyStopped(child.Pid()));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ServiceProcesses, ProcessIdFromThePidFile) {
  test::TempDir folder;
  // The runtime folder is a global setting; it is kept here and put back at the end for the tests
  // that follow.
  const std::string old = RuntimeFolder();
  SetRuntimeFolder(folder.Path());
  test::TErrorLogCapture log;
  // An unknown service gives 0 and one log line with 1060, the Windows code for a service that
  // does not exist.
  EXPECT_EQ(GetServiceProcessId("GsUnknown"), 0);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("GetServiceProcessId failure, err=1060"), std::string::npos) << log.Lines()[0];

  ASSERT_TRUE(RegisterService("GsPidTest", kServiceDemandStart));
  // The same 0 as for an unknown name; the unchanged line count at the end shows that this case is
  // not logged.
  EXPECT_EQ(GetServiceProcessId("GsPidTest"), 0);  // registered, not running
  ASSERT_TRUE(WriteServicePidFile("GsPidTest"));
  EXPECT_EQ(GetServiceProcessId("GsPidTest"), getpid());
  // A pid file left by a process that is gone reads as stopped.
  test::TChildProcess child;
  ASSERT_TRUE(child.Start({"true"}, TSpawnOptions{}));
  // Wait reaps the child, so its process id no longer belongs to a running process.
  child.Wait(5000);
  // The temporary stream closes at the end of the statement, so the id is on disk before the next
  // line reads it.
  std::ofstream(ServicePidFile("GsPidTest"), std::ios::trunc) << child.Pid() << "\n";
  EXPECT_EQ(GetServiceProcessId("GsPidTest"), 0);
  EXPECT_EQ(log.Lines().size(), 1u);
  SetRuntimeFolder(old);
}

}  // namespace
}  // namespace gs
