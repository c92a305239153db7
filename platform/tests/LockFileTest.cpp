#include "platform/LockFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Two opens of one file exclude each other, also within one process; closing
// gives the lock up and leaves the file.
TEST(LockFile, OpensExcludeEachOtherUntilClosed) {
  test::TempDir tmp;
  const std::string path = tmp / "x.lock";
  TLockFile a, b;
  ASSERT_TRUE(a.Acquire(path, false));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(b.Acquire(path, false));
  EXPECT_FALSE(b.IsOpen());  // a failed Acquire closes again
  ASSERT_TRUE(b.Open(path));
  EXPECT_FALSE(b.Lock(false));
  a.Unlock();
  EXPECT_TRUE(b.Lock(false));
  EXPECT_FALSE(a.Lock(false));
  b.Close();
  EXPECT_TRUE(a.Lock(false));
  a.Close();
  EXPECT_EQ(stat(path.c_str(), &st), 0);

  EXPECT_FALSE(a.Acquire(tmp / "no/such/x.lock", true));
  EXPECT_FALSE(a.Lock(true));  // nothing open
  EXPECT_EQ(a.Descriptor(), -1);
}

}  // namespace
}  // namespace gs
