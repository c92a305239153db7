// python3-gammu as the second opinion on SMS PDUs: im/tests/data/sms_oracle.py
// run as a child process, its tab-separated rows read back. A suite that
// needs it skips without it locally and fails under CI.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

inline std::string Oracle() { return std::string(kTestDataDir) + "/sms_oracle.py"; }

inline std::vector<std::vector<std::string>> RunOracle(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3", Oracle()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  const int rc = RunProgram(argv, &output, 60000, TSpawnOptions{.MergeStderr = false});
  EXPECT_EQ(rc, 0) << output;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (line.ends_with('\t')) fields.emplace_back();
    rows.push_back(fields);
  }
  return rows;
}

inline bool HaveGammu() { return RunProgram({"/usr/bin/python3", "-c", "import gammu"}) == 0; }

#define GS_REQUIRE_GAMMU()                                                   \
  do {                                                                       \
    if (!::gs::test::HaveGammu()) {                                          \
      if (::gs::test::UnderCI()) FAIL() << "python3-gammu is not installed"; \
      GTEST_SKIP() << "python3-gammu is not installed";                      \
    }                                                                        \
  } while (0)

}  // namespace gs::test
