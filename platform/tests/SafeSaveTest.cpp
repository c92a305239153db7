#include "platform/SafeSave.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/PathLayer.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::Get;

TEST(SafeSave, LinksAreResolvedToTheirFinalTarget) {
  test::TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0700), 0);
  ASSERT_EQ(symlink("d/target", (tmp / "rel").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "rel").c_str(), (tmp / "abs").c_str()), 0);
  EXPECT_EQ(ResolveLinkTarget(tmp / "abs"), tmp / "d/target");  // dangling: its target all the same
  EXPECT_EQ(ResolveLinkTarget(tmp / "plain"), tmp / "plain");
  ASSERT_EQ(symlink("loop2", (tmp / "loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (tmp / "loop2").c_str()), 0);
  EXPECT_EQ(ResolveLinkTarget(tmp / "loop1"), "");
  SetLastOsError(0);
  EXPECT_FALSE(SaveFileSafely(tmp / "loop1", "x", ".tmp"));
  EXPECT_NE(GetLastOsError(), 0u);
}

// Whatever stands at the temporary name is replaced, never written through:
// a link planted there does not lead the data elsewhere.
TEST(SafeSave, PlantedTemporaryLinkIsNotFollowed) {
  test::TempDir tmp;
  std::ofstream(tmp / "elsewhere") << "keep";
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (tmp / "f.tmp").c_str()), 0);
  ASSERT_TRUE(SaveFileSafely(tmp / "f", "data", ".tmp"));
  EXPECT_EQ(Get(tmp / "f"), "data");
  EXPECT_EQ(Get(tmp / "elsewhere"), "keep");
  EXPECT_NE(access((tmp / "f.tmp").c_str(), F_OK), 0);
  // New files follow the process's creation mask; missing folders are made.
  ASSERT_TRUE(SaveFileSafely(tmp / "new/dir/f", "", ".tmp"));
  EXPECT_EQ(Get(tmp / "new/dir/f"), "");
}

}  // namespace
}  // namespace gs
