// A log folder of its own for each log test, with the settings served.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServiceUnit.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

class TLogFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSettings->LogTexts[lxLogPath] = FTemp.Path() + "/";
    FSettings->LogTexts[lxTempPath] = FTemp.Path() + "/tmp/";
    FSavedService = CurrentServiceType();
  }
  void TearDown() override {
    FlushLogBuffers();
    SetLogServerID("");
    SetLogClock(nullptr);
    SetCurrentServiceType(FSavedService);
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The file's lines without their CR LF.
  static std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = ReadText(path);
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  static TDateTime Today() { return std::floor(NowLocal()); }
  // What a line of this process says of its writer, for a kind the test set.
  static std::string WriterTag(const std::string& kind) { return "[" + std::to_string(getpid()) + " " + kind + "] "; }
  // "<folder>/<name>yyyymmdd.log" of a day.
  std::string DayFile(const std::string& name, TDateTime day) const {
    return DailyLogFileName(FTemp.Path() + "/" + name, day);
  }

  TempDir FTemp;
  TTestSettings FSettings;
  TServiceType FSavedService = stNone;
};

}  // namespace gs::test
