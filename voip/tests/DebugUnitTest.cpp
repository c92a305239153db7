// The debug log writer: records that write nothing, the line prefixes, the
// console mode, and a file name with a day tag that moves on at midnight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/DateTimeCore.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"
#include "voip/DebugUnit.h"

namespace gs {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TDateTime gNow = 0;
TDateTime TestNow() { return gNow; }

TDateTime At(int year, int month, int day, int hour, int minute, int second) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, date));
  EXPECT_TRUE(TryEncodeTime(hour, minute, second, 0, time));
  return date + time;
}

class DebugUnitTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSettings->LogTexts[lxLogPath] = FLogs.Path() + "/";
    FSavedClock = SetDebugLogClock(TestNow);
    gNow = At(2024, 3, 7, 9, 5, 0);
    FRecord.FileName = "sip/debug.log";
    FRecord.Init = true;
  }
  void TearDown() override { SetDebugLogClock(FSavedClock); }

  test::TempDir FLogs;
  test::TScopedSettings FSettings;
  TDebugLogClock FSavedClock = nullptr;
  TDebugStruct FRecord;
};

TEST_F(DebugUnitTest, RecordsThatWriteNothing) {
  EXPECT_FALSE(DebugLog("line"));  // the default record is never set up
  TDebugStruct zeroed;
  zeroed.FileName = FRecord.FileName;
  EXPECT_FALSE(DebugLog("line", &zeroed, 2, 0));
  FRecord.Flag = kDebugOff;
  for (int32_t flags : {0, kDebugTime, kDebugConsole}) EXPECT_FALSE(DebugLog("line", &FRecord, 2, flags)) << flags;
  EXPECT_FALSE(Exists(FLogs / "sip/debug.log"));
}

TEST_F(DebugUnitTest, PrefixesByFlag) {
  const std::string thread = "\\[[0-9A-Fa-f]+\\] ";
  struct {
    int32_t Flags;
    const char* Text;
    std::string Line;  // a regular expression of the line written
  } const cases[] = {
      {kDebugTime, "text", "2024-03-07 09:05:00 text\r\n"},
      {kDebugThreadID, "text", thread + "text\r\n"},
      {kDebugTime | kDebugThreadID, "text", "2024-03-07 09:05:00 " + thread + "text\r\n"},
      {kDebugFirstLine, " first \r\nsecond\r\n", "first\r\n"},
      // Without 0x004 the whole text goes, and a text ending in CR LF is
      // followed by an empty line.
      {kDebugTime, "a\r\nb\r\n", "2024-03-07 09:05:00 a\r\nb\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string path = FLogs / "sip/debug.log";
    ::unlink(path.c_str());
    EXPECT_TRUE(DebugLog(c.Text, &FRecord, 2, c.Flags)) << c.Flags;
    const std::string written = ReadFile(path);
    EXPECT_TRUE(std::regex_match(written, std::regex(c.Line))) << c.Flags << ": " << written;
  }
  // Flags 0: the record's own.
  FRecord.Flag = kDebugTime;
  EXPECT_TRUE(DebugLog("own", &FRecord, 2, 0));
  EXPECT_NE(ReadFile(FLogs / "sip/debug.log").find("2024-03-07 09:05:00 own\r\n"), std::string::npos);
}

TEST_F(DebugUnitTest, ConsoleModeWritesNoFile) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(DebugLog("to the console", &FRecord, 2, kDebugConsole | kDebugTime));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to the console\n");
  EXPECT_FALSE(Exists(FLogs / "sip/debug.log"));
}

TEST_F(DebugUnitTest, DayTagSwitchesFileAfterMidnight) {
  FRecord.FileName = "sip/\"yyyymmdd\"/debug.log";
  gNow = At(2024, 3, 7, 23, 59, 59);
  EXPECT_TRUE(DebugLog("before", &FRecord, 2, 0));
  gNow = At(2024, 3, 8, 0, 0, 1);
  EXPECT_TRUE(DebugLog("after", &FRecord, 2, 0));
  EXPECT_EQ(ReadFile(FLogs / "sip/20240307/debug.log"), "before\r\n");
  EXPECT_EQ(ReadFile(FLogs / "sip/20240308/debug.log"), "after\r\n");
}

TEST_F(DebugUnitTest, NameStaysInsideTheLogFolder) {
  for (const char* name : {"../escape.log", "sip/../../escape.log", "/tmp/escape.log", "sip/\x01.log", ""}) {
    FRecord.FileName = name;
    EXPECT_FALSE(DebugLog("x", &FRecord, 2, 0)) << name;
  }
  EXPECT_FALSE(Exists(FLogs.Path() + "/../escape.log"));
  // An absolute name inside the folder is fine.
  FRecord.FileName = FLogs / "abs.log";
  EXPECT_TRUE(DebugLog("x", &FRecord, 2, 0));
  // Without a log folder nothing is written.
  FSettings->LogTexts[lxLogPath] = "";
  FRecord.FileName = "sip/debug.log";
  EXPECT_FALSE(DebugLog("x", &FRecord, 2, 0));
}

}  // namespace
}  // namespace gs
