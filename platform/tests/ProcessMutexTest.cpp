#include "platform/ProcessMutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/RuntimeFolder.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

class ProcessMutexTest : public ::testing::Test {
protected:
  void SetUp() override { SetRuntimeFolder(FTmp / "run"); }
  void TearDown() override { SetRuntimeFolder(test::SuiteRuntimeFolder()); }
  test::TempDir FTmp;
};

// Whether another thread gets the mutex (and gives it back).
bool OtherThreadGets(TProcessMutex& m) {
  bool got = false;
  std::thread([&] {
    m.Lock();
    got = m.Unlock();
  }).join();
  return got;
}

TEST_F(ProcessMutexTest, NamedStateIsSharedAndOutlivesNoObject) {
  {
    TProcessMutex a("Global\\Name");
    ASSERT_TRUE(a.IsValid());
    struct stat st {};
    ASSERT_EQ(stat(TProcessMutex::LockFilePath("Name").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
      TProcessMutex b("Name");  // "Global\" and no prefix: one namespace
      EXPECT_EQ(b.Descriptor(), a.Descriptor());
      b.Lock();
    }  // the owner still holds it through `a`
    a.Lock();
    EXPECT_TRUE(a.Unlock());
    EXPECT_TRUE(a.Unlock());
    EXPECT_FALSE(a.Unlock());  // no longer held
    EXPECT_TRUE(OtherThreadGets(a));
  }
  // The last object closed the state: a new one opens the file again.
  TProcessMutex c("Name");
  EXPECT_GE(c.Descriptor(), 0);
}

TEST_F(ProcessMutexTest, UnnamedMutexesArePrivate) {
  TProcessMutex a(""), b("");
  ASSERT_TRUE(a.IsValid());
  EXPECT_EQ(a.Descriptor(), -1);
  a.Lock();
  EXPECT_TRUE(OtherThreadGets(b));
  EXPECT_FALSE(b.Unlock());
  a.Unlock();
  EXPECT_TRUE(OtherThreadGets(a));
}

}  // namespace
}  // namespace gs
