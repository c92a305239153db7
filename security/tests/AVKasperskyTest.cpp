// The Kaspersky adapter against the engine's stand-in library: loading,
// lazy initialisation with its attempt limit, reinitialisation, scans, the
// database information with its cache file, the background initialisation
// and the system-wide mutex between two processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Components/Lib/StringUnitCore.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/ServiceUnit.h"
#include "security/AV_Kaspersky.h"
#include "security/tests/AVTestSupport.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

constexpr const char* kChildDirVar = "GS_AV_MUTEX_DIR";
// The fake clock counts milliseconds, so adding 1 to it is the smallest step past a limit.
constexpr int64_t kMinute = 60 * 1000;

// Shared by the whole file, because the adapter takes a plain function as its clock. SetUp resets
// it, so a test may move it freely.
int64_t gNow = 0;
int64_t FakeNow() { return gNow; }

class AVKasperskyTest : public test::AVEngineTest {
protected:
  void SetUp() override {
    AVEngineTest::SetUp();
    // Starts far above the 10 and 15 minute limits, so that no test begins inside a span counted
    // from zero.
    gNow = 1000 * kMinute;
    SetKasperskyClock(FakeNow);
  }
  // Returns the engine's folder, with its trailing separator, where both the script and the call
  // log are found.
  std::string InstallKaspersky(const std::string& script = std::string()) {
    return InstallEngine(kKasperskyFolder, kDefaultKasperskyLibrary, script);
  }
  // One scan of the file with a preset code.
  bool Scan(const std::string& file, std::string& name, int32_t& flags, int32_t& code, int32_t timeoutMs = 0,
            const std::string& sender = "Alice <alice@example.org>") {
    name.clear();
    flags = 0;
    // 21 is a preset that the scripts never return as a status: if it is still there afterwards,
    // the adapter did not write a code.
    code = 21;
    return KasperskyScanFile(file, name, flags, timeoutMs, &code, sender);
  }
  std::string InitCall(const std::string& flags) const {
    return "kav.init " + ServiceTempPath(stAntivirus, true) + " " + flags + " 8 1";
  }
};

// Loading and initialising are separate steps: after KasperskyLoad the library is in memory but
// untouched, and the first scan initialises it. Unloading has to uninitialise the engine before
// the library goes.
TEST_F(AVKasperskyTest, LoadsWithoutInitialisingAndUnloads) {
  EXPECT_FALSE(KasperskyLoad("")) << "no folder";
  const std::string folder = InstallKaspersky();
  ASSERT_TRUE(KasperskyLoad(""));
  EXPECT_TRUE(KasperskyLoaded());
  EXPECT_FALSE(KasperskyInitialised());
  EXPECT_EQ(KasperskyFolder(), folder);
  std::string name;
  int32_t flags = 0, code = 0;
  EXPECT_FALSE(Scan(File("f"), name, flags, code));
  EXPECT_TRUE(KasperskyInitialised());
  KasperskyUnload();
  EXPECT_FALSE(KasperskyLoaded());
  const std::vector<std::string> calls = Calls(folder);
  // Load, init, scan, uninit, unload; the scan at index 2 is counted here but not compared.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "kav.load " + folder);
  EXPECT_EQ(calls[1], InitCall("6"));
  EXPECT_EQ(calls[3], "kav.uninit");
  EXPECT_EQ(calls[4], "kav.unload");
  EXPECT_NE(AVLog().find("AV uninitialization called from "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(ServiceTempPath(stAntivirus, true))) << "made for the engine";
}

TEST_F(AVKasperskyTest, InitialisationFlags) {
  const struct {
    bool InProcess;
    bool Second;
    const char* Flags;
  } cases[] = {{false, false, "6"}, {true, false, "4"}, {false, true, "206"}, {true, true, "204"}};
  // Running in process turns 6 into 4, and the second option puts 200 on top of either, giving 206
  // and 204.
  for (const auto& c : cases) {
    const std::string folder = InstallKaspersky();
    // Each round uses the same folder, so the log of the round before is dropped.
    std::filesystem::remove(folder + "standin.calls");
    // This switch lives in the server settings, the second option in the content security
    // settings. Both have to be in place before the initialisation, which is the call that carries
    // the flags.
    FSettings->KasperskyNoHost = c.InProcess;
    TContentSecuritySettings settings;
    settings.KasperskySecondOption = c.Second;
    Engines(settings);
    ASSERT_TRUE(KasperskyLoad(""));
    EXPECT_TRUE(KasperskyScannerInit());
    EXPECT_EQ(Calls(folder).back(), InitCall(c.Flags));
    KasperskyUnload();
  }
}

// Levels 0, 1 and 2 give 2063, 4063 and 8063. The unknown level 7 ends in 2063 like level 0, with
// the second option showing as the leading 10. A time-out of 0 becomes 30000, and the sender is
// cut down to the bare address, or nobody@localhost if it is empty.
TEST_F(AVKasperskyTest, ScanFlagsTimeOutAndContext) {
  const struct {
    int32_t Level;
    bool Second;
    int32_t Timeout;
    const char* Sender;
    const char* Call;
  } cases[] = {
      {0, false, 0, "Alice <alice@example.org>", "kav.scan f 4 2063 30000 [from:alice@example.org]"},
      {1, false, 1234, "bob@example.org", "kav.scan f 4 4063 1234 [from:bob@example.org]"},
      {2, false, 1, "", "kav.scan f 4 8063 1 [from:nobody@localhost]"},
      {7, true, 0, "<c@d.e>", "kav.scan f 4 102063 30000 [from:c@d.e]"},
  };
  const std::string folder = InstallKaspersky();
  ASSERT_TRUE(KasperskyLoad(""));
  const std::string file = File("f");
  for (const auto& c : cases) {
    TContentSecuritySettings settings;
    settings.KasperskyScanLevel = c.Level;
    settings.KasperskySecondOption = c.Second;
    // No new KasperskyLoad follows the change, so the flags of a scan have to come from the
    // settings in force at that moment.
    Engines(settings);
    std::string name;
    int32_t flags = 0, code = 0;
    Scan(file, name, flags, code, c.Timeout, c.Sender);
    EXPECT_EQ(Calls(folder).back(), c.Call);
  }
}

// In the script the first number is the result of the call and the second the status. Statuses 1
// and 3 report a virus; 10 just sets the password flag. The unknown 11 and -1 leave the preset
// code of 21, while a failed call gives the no-engine code and its virus name is ignored.
TEST_F(AVKasperskyTest, StatusCodes) {
  const struct {
    const char* Script;
    bool Result;
    int32_t Flags;
    int32_t Code;
    const char* Name;
  } cases[] = {
      {"kav.scan f 0 0", false, 0, 0, ""},
      {"kav.scan f 0 1 Trojan.Win32.Agent", true, kAVFlagVirus, 1, "Trojan.Win32.Agent"},
      {"kav.scan f 0 3 EICAR-Test-File", true, kAVFlagVirus, 3, "EICAR-Test-File"},
      {"kav.scan f 0 10", false, kAVFlagPasswordProtected, 10, ""},
      {"kav.scan f 0 11", false, 0, 21, ""},
      {"kav.scan f 0 -1", false, 0, 21, ""},
      {"kav.scan f 2 3 Ignored", false, 0, kAVCodeNoEngine, ""},
  };
  const std::string folder = InstallKaspersky();
  ASSERT_TRUE(KasperskyLoad(""));
  const std::string file = File("f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    Script(folder, c.Script);
    std::string name;
    int32_t flags = 0, code = 0;
    EXPECT_EQ(Scan(file, name, flags, code), c.Result);
    EXPECT_EQ(flags, c.Flags);
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(name, c.Name);
  }
  EXPECT_EQ(CountCalls(folder, "kav.uninit"), 0) << "no status 4, no reinitialisation";
}

TEST_F(AVKasperskyTest, Status4ReinitialisesAtMostEvery15Minutes) {
  const std::string folder = InstallKaspersky("kav.scan f 0 4");
  ASSERT_TRUE(KasperskyLoad(""));
  const std::string file = File("f");
  std::string name;
  int32_t flags = 0, code = 0;
  EXPECT_FALSE(Scan(file, name, flags, code));
  EXPECT_EQ(code, 4);
  EXPECT_EQ(CountCalls(folder, "kav.uninit"), 1) << "the first one at once";
  // One initialisation came from the first scan, the other from the reinitialisation that status 4
  // set off.
  EXPECT_EQ(CountCalls(folder, "kav.init "), 2);
  // The limit is a strict comparison: at exactly 15 minutes nothing happens, one millisecond later
  // the engine is reinitialised.
  gNow += 15 * kMinute;
  Scan(file, name, flags, code);
  EXPECT_EQ(CountCalls(folder, "kav.uninit"), 1) << "15 minutes are not more than 15";
  gNow += 1;
  Scan(file, name, flags, code);
  EXPECT_EQ(CountCalls(folder, "kav.uninit"), 2);
  EXPECT_TRUE(KasperskyInitialised());
  const std::string log = AVLog();
  size_t count = 0;
  // Moving on by one character after each hit keeps the search from finding the same line again.
  for (size_t at = 0; (at = log.find("Kaspersky reinitialization performed", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u) << log;
}

TEST_F(AVKasperskyTest, ThreeAttemptsThenOnePerTenMinutes) {
  const std::string folder = InstallKaspersky("kav.init 1");
  ASSERT_TRUE(KasperskyLoad(""));
  const std::string file = File("f");
  std::string name;
  int32_t flags = 0, code = 0;
  // The first three failures may follow each other directly; the clock does not move here.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Scan(file, name, flags, code));
    EXPECT_EQ(code, kAVCodeNoEngine);
  }
  EXPECT_EQ(CountCalls(folder, "kav.init "), 3);
  const struct {
    int64_t After;
    int Inits;
  } steps[] = {{5 * kMinute, 3}, {5 * kMinute, 3}, {1, 4}, {5 * kMinute, 4}, {6 * kMinute, 5}};
  // Counted from the third attempt, the scans come at 5 minutes, at exactly 10 (still refused) and
  // 1 ms later, which allows the fourth. From there 5 minutes are too few, and 5 + 6 = 11 minutes
  // allow the fifth.
  for (const auto& step : steps) {
    gNow += step.After;
    EXPECT_FALSE(Scan(file, name, flags, code));
    // A refused attempt looks the same to the caller as a failed one.
    EXPECT_EQ(code, kAVCodeNoEngine);
    EXPECT_EQ(CountCalls(folder, "kav.init "), step.Inits) << "at " << gNow;
  }
  EXPECT_NE(AVLog().find("Kaspersky initialization not performed - requested too often"), std::string::npos);

  // The new script no longer makes the initialisation fail, and 11 minutes after the fifth attempt
  // another one is allowed. Earlier failures must not shut the engine out for good.
  Script(folder, "kav.scan f 0 3 Found");
  gNow += 11 * kMinute;
  EXPECT_TRUE(Scan(file, name, flags, code)) << "a later attempt that works";
  EXPECT_EQ(name, "Found");
}

TEST_F(AVKasperskyTest, DatabaseInformationAndItsCache) {
  // Each version number holds two 16-bit halves: 131074 = 2 * 65536 + 2 and 196612 = 3 * 65536 +
  // 4, which reads as 2.2.3.4.
  const std::string folder = InstallKaspersky("kav.dbinfo 0 123456 2024 5 3\nkav.version 131074 196612");
  const std::string cache = folder + kKasperskyCacheFile;
  TAVDBInfo info;
  ASSERT_TRUE(KasperskyLoad(""));
  std::filesystem::create_directories(folder + "bases");
  ASSERT_TRUE(KasperskyDBInfo(info, true)) << "no cache yet: the engine is asked";
  EXPECT_EQ(info.Version, "2.2.3.4");
  EXPECT_EQ(info.Count, 123456);
  TDateTime day = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 5, 3, day));
  EXPECT_EQ(info.Date, FormatDateTimeAnsi(FormatSettings().ShortDateFormat, day));
  const std::string stored = test::ReadAll(cache);
  ASSERT_EQ(stored.size(), kAVDBInfoSize);
  // The count is the last field of the record, four bytes at offset 96 with the lowest first:
  // 123456 is 0x0001E240, stored as 40 E2 01 00.
  EXPECT_EQ(stored.substr(96), test::Bytes({0x40, 0xE2, 0x01, 0x00}));

  // The cache answers; of a longer file only the record counts.
  TAVDBInfo cached;
  cached.Version = "9.9";
  cached.Count = 7;
  test::WriteAll(cache, AVDBInfoToBytes(cached) + std::string(20, 'x'));
  ASSERT_TRUE(KasperskyDBInfo(info, true));
  EXPECT_EQ(info.Version, "9.9");
  EXPECT_EQ(info.Count, 7);
  // Still the one query from the start, so the second answer came from the file.
  EXPECT_EQ(CountCalls(folder, "kav.dbinfo"), 1);

  // Without the cache: the engine again, and its answer stored.
  ASSERT_TRUE(KasperskyDBInfo(info, false));
  EXPECT_EQ(info.Version, "2.2.3.4");
  // The 20 extra bytes are gone: the file is replaced, not overwritten in place.
  EXPECT_EQ(test::ReadAll(cache).size(), kAVDBInfoSize);
}

// A failed query removes the cache file, and one of the error codes also causes a
// reinitialisation. A bad date does neither: version and count are kept and cached, just the date
// stays empty. Year 0 and month 13 are logged with different texts.
TEST_F(AVKasperskyTest, DatabaseQueryFailuresAndDateErrors) {
  const std::string folder = InstallKaspersky();
  const std::string cache = folder + kKasperskyCacheFile;
  ASSERT_TRUE(KasperskyLoad(""));
  std::filesystem::create_directories(folder + "bases");
  const struct {
    const char* Script;
    int Reinits;
    bool Cached;
    const char* ErrorLine;
  } cases[] = {
      {"kav.dbinfo 8004025C 1 2024 5 3", 0, false, nullptr},
      {"kav.dbinfo 80040264 1 2024 5 3", 0, false, nullptr},
      {"kav.dbinfo 80040261 1 2024 5 3", 1, false, nullptr},
      {"kav.dbinfo 0 1 0 5 3", 1, true, "Control Anti-Virus DBInfo date error: year=0, month=5, day=3"},
      {"kav.dbinfo 0 1 2024 13 3", 1, true,
       "Control Anti-Virus Date conversion exception year=2024, month=13, day=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    Script(folder, c.Script);
    // Puts a file in place before each query, so that its absence afterwards shows it was removed.
    test::WriteAll(cache, "old");
    TAVDBInfo info;
    // The result is True even when the engine's query failed.
    EXPECT_TRUE(KasperskyDBInfo(info, false));
    // The log runs on through the rows, so this is a running total: the third row adds the one
    // reinitialisation and the last two add none.
    EXPECT_EQ(CountCalls(folder, "kav.uninit"), c.Reinits);
    EXPECT_EQ(std::filesystem::exists(cache), c.Cached);
    if (c.ErrorLine) {
      EXPECT_NE(ErrorLog().find(c.ErrorLine), std::string::npos) << ErrorLog();
      EXPECT_EQ(info.Date, "") << "Version and Count are still filled";
      EXPECT_EQ(info.Count, 1);
    }
  }
}

TEST_F(AVKasperskyTest, BackgroundInitialisationIsJoinedAtTheTakeDown) {
  // With no delay the take-down may overtake the background thread before it reaches the engine;
  // with 100 ms it is likely to fall into the 300 ms the initialisation sleeps.
  for (int delayMs : {0, 100}) {
    const std::string folder = InstallKaspersky("kav.initsleep 300");
    std::filesystem::remove(folder + "standin.calls");
    FSettings->KasperskyEnabled = true;
    ASSERT_TRUE(AVInitEngines(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    AVDoneEngines();
    const std::vector<std::string> calls = Calls(folder);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "kav.unload") << "nothing after the take-down";
    // A missing begin line is allowed, since the take-down may have come first. Once begun, the
    // initialisation must also have ended.
    const auto begin = std::find_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("kav.init-begin", 0) == 0; });
    if (begin != calls.end())
      EXPECT_EQ(std::count_if(begin, calls.end(), [](const std::string& s) { return s.rfind("kav.init-end", 0) == 0; }), 1)
          << "an initialisation under way ends before the unload";
  }
}

TEST_F(AVKasperskyTest, TwoProcessesInitialiseOneAfterTheOther) {
  // The 300 ms sleep inside the initialisation makes the two processes overlap visibly if the
  // mutex does not hold.
  const std::string folder = InstallKaspersky("kav.initsleep 300");
  test::TChildProcess children[2];
  for (test::TChildProcess& child : children) {
    TSpawnOptions options;
    options.Environment = {std::string(kChildDirVar) + "=" + FRoot.Path()};
    options.OutputFile = FRoot / ("child" + std::to_string(&child - children) + ".out");
    // The child test is disabled so that a normal run skips it; the filter alone would not start
    // it, so both options are needed.
    ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=AVKasperskyChild.DISABLED_InitialiseUnderTheMutex"},
                            options))
        << child.LastError();
  }
  // Both wait for the word, then initialise at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test::WriteAll(FRoot / "go", "go");
  for (test::TChildProcess& child : children) {
    ASSERT_TRUE(child.Wait(20000));
    EXPECT_EQ(child.ExitCode(), 0) << test::ReadAll(FRoot / ("child" + std::to_string(&child - children) + ".out"));
  }
  std::vector<std::string> spans;
  for (const std::string& call : Calls(folder))
    if (call.rfind("kav.init-", 0) == 0) spans.push_back(call);
  ASSERT_EQ(spans.size(), 4u);
  // Begin and end must alternate in pairs with the same process number. The number is cut out
  // together with the blank before it, so appending it to the prefix rebuilds the whole line.
  for (size_t i = 0; i < spans.size(); i += 2) {
    const std::string pid = spans[i].substr(spans[i].find(' '));
    EXPECT_EQ(spans[i], "kav.init-begin" + pid);
    EXPECT_EQ(spans[i + 1], "kav.init-end" + pid) << "another process initialised meanwhile";
  }
  // Two begin lines differ just in the process number, so this shows that both children
  // initialised.
  EXPECT_NE(spans[0], spans[2]);
}

// Run as a child by the test above: loads the engine of the parent's folder,
// waits for the word and initialises under the mutex.
TEST(AVKasperskyChild, DISABLED_InitialiseUnderTheMutex) {
  // Without the variable, as when the test is started by hand, it stops here before it touches any
  // folder.
  const char* dir = std::getenv(kChildDirVar);
  ASSERT_NE(dir, nullptr);
  const std::string root = dir;
  SetRuntimeFolder(root + "/run");
  // Both children get the parent's folders, so they load the same library and write to the one log
  // the parent reads.
  ChangeServerSettings([&](TServerSettings& s) {
    s.InstallPath = root + "/install/";
    s.TempPath = root + "/temp/";
  });
  ASSERT_TRUE(KasperskyLoad(""));
  // Waits at most 1000 * 10 ms, about 10 seconds and well within the 20 the parent allows, then
  // goes on even without the word.
  for (int i = 0; i < 1000 && access((root + "/go").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  KasperskyInitLocked();
  EXPECT_TRUE(KasperskyInitialised());
  KasperskyUnload();
}

}  // namespace
}  // namespace gs
