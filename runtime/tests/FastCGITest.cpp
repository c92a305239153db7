// FastCGI keep-alive register, slot freeing and the shutdown, with real
// worker processes; and the environment block given to new workers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "net/SocketsUnit.h"
#include "runtime/FastCGI.h"

// Checks the FastCGI code through the operating system as well as through its own fields: a signal
// probe shows whether a worker is really gone, and a descriptor probe whether its connection is
// really closed. MakeSlot fills a slot with non-default values and a live child, the freeing
// functions act on it, and ExpectCleared confirms that nothing was left behind. The two fixtures
// work on the state object returned by FastCGIState(), which outlives a test, so their TearDown
// puts back what the tests change.
extern char** environ;

namespace gs {
namespace {

using namespace std::string_literals;

// Signal 0 delivers nothing and only tests the pid. An ended child that nobody has waited for
// still counts as existing, so a false result also shows that the worker was reaped.
bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0; }
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::unique_ptr<TSpawnedProcess> StartWorker(const std::vector<std::string>& argv) {
  auto worker = std::make_unique<TSpawnedProcess>();
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function.
  EXPECT_TRUE(worker->Spawn(argv)) << worker->LastError();
  return worker;
}

// A slot with a real worker and (optionally) a real connection.
std::unique_ptr<TFCGI_TableProcess> MakeSlot(const std::vector<std::string>& argv, bool used, bool withSocket,
                                             int* fd = nullptr) {
  auto slot = std::make_unique<TFCGI_TableProcess>();
  slot->Used = used;
  // These values differ from the cleared ones, so ExpectCleared can tell a reset field from an
  // untouched one.
  slot->Port = 9000;
  slot->Addr = "127.0.0.1";
  slot->Count = 3;
  slot->LastRequest = "/index.php";
  slot->Permanent.Total = 5;
  slot->Worker = StartWorker(argv);
  if (withSocket) {
    const int handle = socket(AF_INET, SOCK_STREAM, 0);
    // Handed out separately because the slot drops its Socket when freed, and the test still has
    // to probe the descriptor.
    if (fd) *fd = handle;
    slot->Socket = std::make_unique<TCustomWinSocket>(handle);
  }
  return slot;
}

void ExpectCleared(const TFCGI_TableProcess& slot) {
  EXPECT_FALSE(slot.Used);
  EXPECT_EQ(slot.Port, 0);
  EXPECT_EQ(slot.Addr, "");
  EXPECT_EQ(slot.Count, 0);
  EXPECT_EQ(slot.LastRequest, "");
  EXPECT_EQ(slot.Permanent.Total, 0);
  EXPECT_EQ(slot.Socket, nullptr);
  EXPECT_EQ(slot.Worker, nullptr);
}

TEST(FastCGIKeepAlive, AliveOnlyAfterTheGivenTime) {
  TKeepAliveService service;
  EXPECT_FALSE(service.AmIAlive(7, 0));
  service.KeepMeAlive(7);
  TDateTime last = 0;
  ASSERT_TRUE(service.LastActivity(7, last));
  // TDateTime counts days, so 1/86400000 is one millisecond.
  EXPECT_TRUE(service.AmIAlive(7, last - 1.0 / 86400000));
  EXPECT_FALSE(service.AmIAlive(7, last)) << "equal is not later";
  EXPECT_FALSE(service.AmIAlive(8, 0));
  service.Remove(7);
  EXPECT_FALSE(service.AmIAlive(7, 0));
  service.Remove(7);
}

TEST(FastCGISlots, BusyWorkerIsLeftAlone) {
  int fd = -1;
  auto slot = MakeSlot({"sleep", "30"}, true, true, &fd);
  // Read before freeing, which resets Worker.
  const pid_t pid = slot->Worker->Pid();
  EXPECT_TRUE(IsFCGIProcessRunning(slot.get()));
  // A refusal must leave the whole slot as it was: process, connection and fields.
  EXPECT_FALSE(FreeTableProcess(slot.get()));
  EXPECT_TRUE(ProcessExists(pid));
  EXPECT_TRUE(FdOpen(fd));
  EXPECT_EQ(slot->Port, 9000);
  // Forced (the shutdown's last resort), it ends too.
  EXPECT_TRUE(FreeTableProcess(slot.get(), true));
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_FALSE(FdOpen(fd));
  ExpectCleared(*slot);
}

TEST(FastCGISlots, FreedSlotsEndTheirWorkerAndConnection) {
  // Used, but its worker has ended.
  int fd = -1;
  auto ended = MakeSlot({"true"}, true, true, &fd);
  // Without this wait the worker might still be running, and the slot would count as busy.
  ASSERT_TRUE(ended->Worker->Wait(10000));
  EXPECT_FALSE(IsFCGIProcessRunning(ended.get()));
  EXPECT_TRUE(FreeTableProcess(ended.get()));
  EXPECT_FALSE(FdOpen(fd));
  ExpectCleared(*ended);

  // Idle and without a connection: its worker must not be left running.
  auto idle = MakeSlot({"sleep", "30"}, false, false);
  const pid_t pid = idle->Worker->Pid();
  EXPECT_TRUE(FreeTableProcess(idle.get()));
  EXPECT_FALSE(ProcessExists(pid));
  ExpectCleared(*idle);

  EXPECT_FALSE(IsFCGIProcessRunning(nullptr));
}

TEST(FastCGISlots, ProcessTablesStopAtABusySlot) {
  TFCGI_Process application;
  application.Table.push_back(MakeSlot({"sleep", "30"}, false, false));
  application.Table.push_back(MakeSlot({"sleep", "30"}, true, false));
  application.Table.push_back(MakeSlot({"sleep", "30"}, false, false));
  EXPECT_FALSE(FreeProcessTables(&application));
  // The first slot is freed and removed, then the busy one stops the walk: 3 - 1 = 2. The busy
  // slot is now at index 0, and the idle one behind it is not reached.
  EXPECT_EQ(application.Table.size(), 2u);
  EXPECT_TRUE(IsFCGIProcessRunning(application.Table[0].get()));
  EXPECT_TRUE(FreeProcessTables(&application, true));
  EXPECT_TRUE(application.Table.empty());
}

class FastCGIShutdown : public ::testing::Test {
protected:
  void SetUp() override {
    FState = FastCGIState();
    ASSERT_NE(FState, nullptr);
    FSavedWait = FState->ShutdownWaitMs;
  }
  void TearDown() override {
    FState->ShutdownWaitMs = FSavedWait;
    FState->FastCGIKillOnShutdown = false;
  }
  // The state keeps ownership. The returned pointer is valid only until FreeAllFastCGIProcesses
  // empties the list.
  TFCGI_Process* AddApplication() {
    FState->FastCGIProcesses.push_back(std::make_unique<TFCGI_Process>());
    return FState->FastCGIProcesses.back().get();
  }
  TFastCGIState* FState = nullptr;
  int FSavedWait = 0;
};

TEST_F(FastCGIShutdown, WaitsForABusyWorkerToFinish) {
  FState->ShutdownWaitMs = 20000;
  TFCGI_Process* application = AddApplication();
  application->Path = "/usr/bin/php-cgi";
  application->Table.push_back(MakeSlot({"sleep", "0.8"}, true, false));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(FreeAllFastCGIProcesses());
  const auto waited = std::chrono::steady_clock::now() - start;
  // The worker sleeps 800 ms but started before the clock, hence the lower bound of 500. The upper
  // bound of 10 s is well under the 20 s limit, so passing means the wait ended with the worker
  // and not by running out.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(FState->FastCGIProcesses.empty());
}

TEST_F(FastCGIShutdown, EndsAWorkerThatOutlivesTheWait) {
  FState->ShutdownWaitMs = 700;
  TFCGI_Process* application = AddApplication();
  application->Table.push_back(MakeSlot({"sleep", "60"}, true, false));
  const pid_t pid = application->Table[0]->Worker->Pid();
  // A process the web component recorded for killing at shutdown.
  TSpawnedProcess stray;
  ASSERT_TRUE(stray.Spawn({"sleep", "60"}));
  FState->FastCGIKillOnShutdown = true;
  FState->FastCGIProcessIds.push_back({stray.Pid()});

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(FreeAllFastCGIProcesses());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_TRUE(FState->FastCGIProcesses.empty());
  // The stray belongs to this test, so its exit code is known only after this wait collects it.
  // Death by a signal is reported as kSpawnKilledBase plus the signal number.
  EXPECT_TRUE(stray.Wait(5000));
  EXPECT_EQ(stray.ExitCode(), kSpawnKilledBase + SIGKILL);
  EXPECT_TRUE(FState->FastCGIProcessIds.empty());
}

class FastCGIEnvironment : public FastCGIShutdown {
protected:
  void TearDown() override {
    // The text goes back first, since the rebuild derives the block from it.
    FState->FastCGIExtraEnvironment = kFastCGIDefaultEnvironment;
    BuildFastCGIEnvironment();
    FastCGIShutdown::TearDown();
  }
};

TEST_F(FastCGIEnvironment, BlockHoldsTheServerEnvironmentThenTheExtraLines) {
  std::string inherited;
  for (char** entry = environ; *entry; ++entry) inherited += std::string(*entry) + '\0';
  // Blanks and line breaks around the whole text are dropped, while the space inside "two words"
  // stays.
  FState->FastCGIExtraEnvironment = " \r\nGS_FCGI_A=1\r\nGS_FCGI_B=two words\r\n\t";
  BuildFastCGIEnvironment();
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. Of the last
  // two, one ends the final variable and the other ends the block.
  const std::string expected = inherited + "GS_FCGI_A=1\0GS_FCGI_B=two words\0\0"s;
  EXPECT_EQ(FState->FastCGIEnvironmentBlock, expected);
  ASSERT_NE(FState->FastCGIEnvironment, nullptr);
  // The pointer refers to the block's own storage, so it is only good until the block changes.
  EXPECT_EQ(FState->FastCGIEnvironment, FState->FastCGIEnvironmentBlock.data());

  // A worker started with it sees the extra variables.
  TSpawnOptions options;
  options.CaptureOutput = true;
  options.Environment = FastCGIEnvironmentEntries();
  TSpawnedProcess worker;
  ASSERT_TRUE(worker.Spawn({"env"}, options)) << worker.LastError();
  std::string output;
  EXPECT_TRUE(worker.ReadOutput(output, 10000));
  // The leading newline ties the match to the start of a line. It can be there because inherited
  // variables come before the extra ones.
  EXPECT_NE(output.find("\nGS_FCGI_A=1\n"), std::string::npos);
  EXPECT_NE(output.find("\nGS_FCGI_B=two words\n"), std::string::npos);

  // With no extra text there is no block at all, not one holding just the inherited variables.
  FState->FastCGIExtraEnvironment.clear();
  BuildFastCGIEnvironment();
  EXPECT_EQ(FState->FastCGIEnvironment, nullptr);
  EXPECT_TRUE(FState->FastCGIEnvironmentBlock.empty());
  EXPECT_TRUE(FastCGIEnvironmentEntries().empty());
}

TEST_F(FastCGIEnvironment, DefaultGivesTheRequestLimit) {
  BuildFastCGIEnvironment();
  const std::string tail = std::string(kFastCGIDefaultEnvironment) + '\0' + '\0';
  const std::string& block = FState->FastCGIEnvironmentBlock;
  // A shorter block would make the subtraction below wrap around and substr throw.
  ASSERT_GE(block.size(), tail.size());
  EXPECT_EQ(block.substr(block.size() - tail.size()), tail);
}

}  // namespace
}  // namespace gs
