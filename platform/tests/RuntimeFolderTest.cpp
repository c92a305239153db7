/*
 * Checks the process-wide setting for the run-time folder and the call that creates it. Setting a
 * path makes nothing on disk; EnsureRuntimeFolder does that, and accepts a folder that already
 * exists.
 */
#include "platform/RuntimeFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testsupport/TestSupport.h"

namespace gs {
namespace {

class RuntimeFolderTest : public ::testing::Test {
protected:
  // Puts the suite's folder back even after a failed ASSERT, so later tests do not inherit a
  // deleted one.
  void TearDown() override { SetRuntimeFolder(test::SuiteRuntimeFolder()); }
};

TEST_F(RuntimeFolderTest, MadePrivateOnceAndRefusedWhereAFileStands) {
  test::TempDir tmp;
  SetRuntimeFolder(tmp / "run//");
  EXPECT_EQ(RuntimeFolder(), tmp / "run");
  ASSERT_TRUE(EnsureRuntimeFolder());
  struct stat st {};
  ASSERT_EQ(stat((tmp / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(EnsureRuntimeFolder());  // already there

  std::ofstream(tmp / "file") << "x";
  SetRuntimeFolder(tmp / "file");
  EXPECT_FALSE(EnsureRuntimeFolder());
  SetRuntimeFolder(tmp / "missing/run");
  EXPECT_FALSE(EnsureRuntimeFolder());  // parents are not made
  // Trailing slashes are cut off, but the root folder must keep its only one.
  SetRuntimeFolder("/");
  EXPECT_EQ(RuntimeFolder(), "/");
}

}  // namespace
}  // namespace gs
