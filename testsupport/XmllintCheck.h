// xmllint, a third-party reader, accepts every document a writer produced;
// a missing xmllint skips locally and fails under CI.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

// Writes each document to a scratch file and runs xmllint on it, expecting exit code 0. A rejected
// document is reported and the loop goes on, while an empty one, or an xmllint that cannot start
// or finish, ends the check.
inline void ExpectXmllintAccepts(const std::vector<std::string>& documents) {
  const std::string xmllint = FindTool("xmllint");
  if (xmllint.empty()) {
    // FAIL returns from the function, so the skip below is reached only outside CI.
    if (UnderCI()) FAIL() << "xmllint (libxml2-utils) is missing";
    GTEST_SKIP() << "xmllint (libxml2-utils) is missing";
  }
  TempDir dir;
  for (size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(documents[i].empty());
    const std::string path = dir / ("doc" + std::to_string(i) + ".xml");
    std::ofstream(path, std::ios::binary) << documents[i];
    TChildProcess lint;
    TSpawnOptions options;
    options.CaptureOutput = true;
    ASSERT_TRUE(lint.Start({xmllint, "--noout", path}, options)) << lint.LastError();
    std::string output;
    // Drained before the wait, so xmllint cannot block on a full pipe.
    lint.ReadOutput(output, 10000);
    ASSERT_TRUE(lint.Wait(10000));
    EXPECT_EQ(lint.ExitCode(), 0) << output << documents[i];
  }
}

}  // namespace gs::test
