// The antivirus dispatcher: bring-up, the engine session pool and its time
// budget, the engines' order, the database information and the take-down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/CommandUnit.h"
#include "security/AVPluginUnit.h"
#include "security/AV_AVG.h"
#include "security/AV_Avast.h"
#include "security/AV_Kaspersky.h"
#include "security/tests/AVTestSupport.h"
#include "smtp/tests/SMTPScriptedPeer.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

class AVPluginUnitTest : public test::AVEngineTest {
protected:
  std::string InstallAvast(const std::string& script = std::string()) {
    return InstallEngine(kAvastFolder, kDefaultAvastLibrary, script);
  }
  // Kaspersky is not covered here, because its switch is in the server settings.
  static TContentSecuritySettings Switched(bool avast, bool avg, uint16_t avgPort = 0) {
    TContentSecuritySettings settings;
    settings.AvastEnabled = avast;
    settings.AVGEnabled = avg;
    settings.AVGPort = avgPort;
    return settings;
  }
};

// Holds every slot of the pool (limited to one) on a thread of its own until
// released.
class TPoolHolder {
public:
  // Returns once the slot is really taken, so a scan started afterwards is sure to find the pool
  // full.
  TPoolHolder() {
    AVThreadSession().Semaphore->SetLimit(1);
    // Started in the body, when both flags are initialised. FThread is declared before them, so
    // starting it in an initialiser list would let it read them too early.
    FThread = std::thread([this] {
      int32_t counter = 0;
      // Lock and unlock run on the same thread and with the same counter.
      ThreadSessionLock(AVThreadSession(), true, counter, "", 0);
      FHeld = true;
      while (!FRelease) std::this_thread::sleep_for(5ms);
      ThreadSessionLock(AVThreadSession(), false, counter, "", 0);
    });
    while (!FHeld) std::this_thread::sleep_for(1ms);
  }
  // Destroying a std::thread that is still joinable ends the program, so the holder is released
  // even if the test did not do it.
  ~TPoolHolder() { Release(); }
  // May be called again by the destructor after a test has released the pool, hence the check
  // before the join.
  void Release() {
    FRelease = true;
    if (FThread.joinable()) FThread.join();
  }

private:
  std::thread FThread;
  std::atomic<bool> FHeld{false};
  std::atomic<bool> FRelease{false};
};

// An exactly used-up budget gives -1 and not 0, because a time-out of 0 means no limit to a scan.
// A negative wait lengthens the rest: 5 - (-3) = 8.
TEST(AVRemainingTimeTest, BudgetAfterTheWait) {
  const struct {
    int32_t Timeout, Spent, Left;
  } cases[] = {{1000, 1000, -1}, {1000, 999, 1}, {1000, 0, 1000}, {1000, 1500, -500}, {5, -3, 8}};
  for (const auto& c : cases) EXPECT_EQ(AVRemainingTime(c.Timeout, c.Spent), c.Left) << c.Timeout << " " << c.Spent;
}

TEST_F(AVPluginUnitTest, NoEngineGivesCode8AndIsLoggedOncePerBringUp) {
  // Name and flags start with leftovers to show that a scan without an engine clears them.
  std::string name = "x";
  int32_t flags = 5, code = 21;
  EXPECT_FALSE(AVScanFile(File("f"), name, flags, 0, &code, nullptr, ""));
  EXPECT_EQ(code, kAVCodeNoEngine);
  EXPECT_EQ(name, "");
  EXPECT_EQ(flags, 0);
  code = 21;
  EXPECT_FALSE(AVScanFile(File("f"), name, flags, 0, &code, nullptr, ""));
  EXPECT_EQ(code, kAVCodeNoEngine);
  const auto count = [&] {
    const std::string log = ErrorLog();
    size_t n = 0;
    for (size_t at = 0; (at = log.find(kAVNoEngineText, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count(), 1u);
  AVDoneEngines();
  EXPECT_FALSE(AVInitEngines(false));
  EXPECT_EQ(count(), 2u) << "a new bring-up says it again";

  InstallAvast();
  Engines(Switched(true, false));
  code = 21;
  EXPECT_FALSE(AVScanFile("", name, flags, 0, &code, nullptr, ""));
  EXPECT_EQ(code, kAVCodeNoEngine) << "no file name";
}

TEST_F(AVPluginUnitTest, PoolWaitThatRunsOutGivesCode99) {
  InstallAvast();
  Engines(Switched(true, false));
  TPoolHolder holder;
  std::string name;
  // The -7 cannot be a real waiting time, so it shows whether the value was written.
  int32_t flags = 0, code = 21, waited = -7;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AVScanFile(File("f"), name, flags, 1000, &code, &waited, ""));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
  EXPECT_EQ(code, kAVCodeNoSession);
  // The whole budget went into the wait, so nothing is left for a scan and none is tried.
  EXPECT_EQ(waited, 1000);

  // Without a time limit the scan waits for the pool as long as it takes.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    holder.Release();
  });
  code = 21;
  waited = -7;
  EXPECT_FALSE(AVScanFile(File("f"), name, flags, 0, &code, &waited, ""));
  release.join();
  // About 200 ms were spent waiting, yet 0 is reported: without a limit the wait is not charged to
  // the caller.
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(code, 21) << "scanned";
}

TEST_F(AVPluginUnitTest, EnginesInOrderUntilOneReports) {
  // The hit carries the number 7, and the second line gives the name that belongs to it.
  InstallAvast("avast.hit bad 7 0 0\navast.name 7 Avast-Found");
  test::TScriptedSMTPPeer daemon("220 Ready\n--\n403 Found: AVG-Found");
  Engines(Switched(true, true, daemon.Port));
  std::string name;
  int32_t flags = 0, code = 21;
  EXPECT_TRUE(AVScanFile(File("bad"), name, flags, 5000, &code, nullptr, ""));
  EXPECT_EQ(name, "Avast-Found");
  EXPECT_EQ(daemon.Accepted(), 0) << "a file Avast reports never reaches AVG";

  // Avast has no entry for this file, so the scan goes on to AVG.
  EXPECT_TRUE(AVScanFile(File("good"), name, flags, 5000, &code, nullptr, ""));
  EXPECT_EQ(name, "AVG-Found");
  EXPECT_EQ(flags, kAVFlagVirus);
  EXPECT_EQ(daemon.Received(), "SCAN \"" + (FRoot / "files/good") + "\"\n");
}

TEST_F(AVPluginUnitTest, CallerThatWaitedForTheBringUpGetsTrue) {
  InstallAvast();
  Engines(Switched(true, false));
  std::atomic<int> result{-1};
  // The test holds the session lock and brings the engines up inside it, which needs a lock its
  // owner can enter again. The waiter gets in afterwards, finds the work done and must report
  // success without repeating it.
  AVSessionLock();
  std::thread waiter([&] { result = AVInitEngines(false) ? 1 : 0; });
  std::this_thread::sleep_for(100ms);  // the waiter is at the lock by now
  EXPECT_TRUE(AVInitEngines(false));
  AVSessionUnlock();
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(CountCalls(Install() + "avast/", "avast.datapath"), 1) << "brought up once";
}

TEST_F(AVPluginUnitTest, DatabaseInformationOfTheLastReadyEngine) {
  InstallAvast("avast.vps 512 10 01.02.2023");
  TAVDBInfo info;
  Engines(Switched(true, false));
  ASSERT_TRUE(AVGetDBInfo(info, true));
  EXPECT_EQ(info.Version, "2-0");
  EXPECT_EQ(info.Count, 10);
  AVDoneEngines();

  test::TScriptedSMTPPeer daemon("220-a\n220-b\n220-Virus Database: Version 1/2 x\n220 Ready");
  Engines(Switched(true, true, daemon.Port));
  ASSERT_TRUE(AVGetDBInfo(info, true));
  EXPECT_EQ(info.Version, "1/2");
  // Not the 10 from Avast: the later engine replaces the record as a whole instead of filling gaps
  // in it.
  EXPECT_EQ(info.Count, 0) << "AVG's record starts empty";
  AVDoneEngines();

  // 65536 is 1 * 65536 + 0, hence 1.0 for the first half of the version.
  InstallEngine(kKasperskyFolder, kDefaultKasperskyLibrary, "kav.dbinfo 0 3 2024 1 2\nkav.version 65536 0");
  Engines(Switched(true, false));
  FSettings->KasperskyEnabled = true;
  ASSERT_TRUE(AVGetDBInfo(info, false));
  EXPECT_EQ(info.Version, "1.0.0.0");
  EXPECT_EQ(info.Count, 3);
}

TEST_F(AVPluginUnitTest, TakeDownWaitsForTheScanInTheEngine) {
  const std::string folder = InstallAvast("block slow\navast.hit slow 7 0 0\navast.name 7 Late");
  Engines(Switched(true, false));
  const std::string file = File("slow");
  std::string name;
  int32_t flags = 0, code = 21;
  std::atomic<bool> scanned{false};
  std::thread scan([&] {
    AVScanFile(file, name, flags, 0, &code, nullptr, "");
    scanned = true;
  });
  // Waits up to 500 * 10 ms for the scan to be inside the library; a take-down started earlier
  // would not meet it there.
  for (int i = 0; i < 500 && CountCalls(folder, "blocked") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(CountCalls(folder, "blocked"), 1);
  std::atomic<bool> done{false};
  std::thread takeDown([&] {
    AVDoneEngines();
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "the library stays while a scan is in it";
  // The blocked scan goes on once this file exists, and with it the take-down that waits for the
  // scan.
  test::WriteAll(folder + "release", "");
  scan.join();
  takeDown.join();
  EXPECT_EQ(name, "Late");
  EXPECT_FALSE(AVEnginesReady());
  EXPECT_FALSE(AvastLoaded());
  EXPECT_EQ(Calls(folder).back(), "avast.cleanup");
}

}  // namespace
}  // namespace gs
