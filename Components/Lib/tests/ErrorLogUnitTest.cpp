/*
 * Checks the error, debug and performance hooks and the level filter of TLogger. Record is a plain
 * function, so it reaches the running fixture's vector through gSeen. The hooks, the thresholds
 * and the prefix are global and outlive a test, which is why TearDown resets them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"

namespace gs {
namespace {

std::vector<std::string>* gSeen = nullptr;
bool Record(const char* text) {
  gSeen->emplace_back(text);
  return true;
}

class HookTest : public ::testing::Test {
protected:
  void SetUp() override { gSeen = &FSeen; }
  void TearDown() override {
    ErrorLogCallback = DebugLogCallback = PerfLogCallback = nullptr;
    PerfLogLevel = 0;
    PerfLogThreshold = 0;
    LogPrefix().clear();
    gSeen = nullptr;
  }
  std::vector<std::string> FSeen;
};

TEST_F(HookTest, UnsetHooksWriteNothing) {
  EXPECT_FALSE(LogError("e"));
  EXPECT_FALSE(LogDebug("d"));
  EXPECT_FALSE(LogPerfText("p"));
  EXPECT_EQ(GetDebugLogLevel(), 0);
  EXPECT_FALSE(IsPerfLogLevel(0));
  LogPerformance(999999, "x", true);
  EXPECT_TRUE(FSeen.empty());
}

TEST_F(HookTest, HooksReceiveTheirTexts) {
  ErrorLogCallback = DebugLogCallback = Record;
  LogPrefix() = "pfx";
  EXPECT_TRUE(LogError("boom"));
  EXPECT_TRUE(LogDebug("trace"));
  // The prefix goes in front of the debug line, while the error text passes as it is.
  EXPECT_EQ(FSeen, (std::vector<std::string>{"boom", "pfx trace"}));
}

TEST_F(HookTest, PerformanceLinesRoundHalvesToEven) {
  PerfLogCallback = Record;
  PerfLogThreshold = 2;
  LogPrefix() = "P";
  // The threshold is compared before rounding: 2.5 is above 2, so the line is written although it
  // then shows 2.
  LogPerformance(2500, "x", false);   // 2.5 s rounds to 2
  LogPerformance(2000, "y", false);   // not strictly above 2 s
  // 150 ms is far below the threshold; the last argument true gets the line written anyway, in
  // milliseconds.
  LogPerformance(150, "q", true);
  LogPerformance(3500, "z", false);   // 3.5 s rounds to 4
  EXPECT_EQ(FSeen, (std::vector<std::string>{"P: :2 s.  x", "P: :150 ms.  q", "P: :4 s.  z"}));
  PerfLogLevel = 1;
  EXPECT_TRUE(IsPerfLogLevel(1));
  EXPECT_FALSE(IsPerfLogLevel(2));
  EXPECT_TRUE(IsPerfThresholdExceeded(-1));  // taken as unsigned
}

class RecordingLogger : public TLogger {
public:
  std::vector<std::string> Written;

protected:
  void DoWrite(const std::string& aLog, TLogLevel) override { Written.push_back(aLog); }
};

TEST(LoggerTest, LevelFilterAndDummy) {
  RecordingLogger logger;
  EXPECT_EQ(logger.FLogLevel, llDebug);
  // The logger stands at llDebug, so the more detailed llDeveloper is dropped before DoWrite.
  logger.Log("dev", llDeveloper);
  logger.Log("summary", llSummary);
  logger.Log("debug", llDebug);
  EXPECT_EQ(logger.Written, (std::vector<std::string>{"summary", "debug"}));
  ASSERT_NE(DummyLogger(), nullptr);
  DummyLogger()->Log("nothing", llNone);
}

}  // namespace
}  // namespace gs
