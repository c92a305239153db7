#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testsupport/TestSupport.h"
#include "testsupport/TestUnits.h"

namespace {
class UnitEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // GoogleTest has picked this process's shard by now (ctest runs a suite
    // in several); the suite's own program that a test starts as a second
    // process runs the one test it names, whatever the shard.
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    gs::test::InitializeTestUnits();
  }
  void TearDown() override { gs::test::FinalizeTestUnits(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Whatever a suite writes by a relative name (a log file before any log
  // folder is set, say) lands in a folder of its own that goes with it,
  // never in the checkout or the folder the suite was started from.
  gs::test::TempDir work;
  if (chdir(work.Path().c_str()) != 0) {
    std::perror("chdir to the suite's working folder");
    return 1;
  }
  // Temporary files the code under test makes through TMPDIR (messages
  // handed to a recorder instead of the queue, say) go with the suite too.
  // Servers and peers run as other users keep their folders below it, so
  // the folders may be passed through but not listed.
  const std::string temp = work / "tmp";
  if (mkdir(temp.c_str(), 0711) != 0 || chmod(work.Path().c_str(), 0711) != 0 ||
      chmod(temp.c_str(), 0711) != 0 || setenv("TMPDIR", temp.c_str(), 1) != 0) {
    std::perror("making the suite's temporary folder");
    return 1;
  }
  // The suite's own run-time folder, unless the suite is a process another
  // test started, which shares its starter's.
  const char* inherited = std::getenv("GATESIFTER_RUNTIME");
  std::string run = inherited && *inherited ? inherited : work / "run";
  if (!(inherited && *inherited) &&
      (mkdir(run.c_str(), 0700) != 0 || setenv("GATESIFTER_RUNTIME", run.c_str(), 1) != 0)) {
    std::perror("making the suite's run-time folder");
    return 1;
  }
  gs::test::SetSuiteRuntimeFolder(run);
  ::testing::AddGlobalTestEnvironment(new UnitEnvironment);
  const int rc = RUN_ALL_TESTS();
  // Leave the folder before it is removed.
  if (chdir("/") != 0) std::perror("chdir /");
  return rc;
}
