#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "testsupport/TestSupport.h"
#include "testsupport/TestUnits.h"

namespace {
class UnitEnvironment : public ::testing::Environment {
public:
  void SetUp() override { gs::test::InitializeTestUnits(); }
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
  ::testing::AddGlobalTestEnvironment(new UnitEnvironment);
  const int rc = RUN_ALL_TESTS();
  // Leave the folder before it is removed.
  if (chdir("/") != 0) std::perror("chdir /");
  return rc;
}
