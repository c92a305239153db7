#include "platform/FileTransfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/PathLayer.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The report of a tree deletion names the files it could not delete (native
// paths) and counts folders and files; what could not go keeps its folder.
// Runs in a child without privilege, since root deletes from any folder.
TEST(FileTransfer, TreeDeletionReportsFailuresAndCounts) {
  test::TempDir tmp;
  ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
  const std::string t = tmp / "t";
  ASSERT_EQ(mkdir(t.c_str(), 0777), 0);
  ASSERT_EQ(chmod(t.c_str(), 0777), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(100);
    std::ofstream(t + "/a") << "a";
    if (mkdir((t + "/locked").c_str(), 0700) != 0) _exit(101);
    std::ofstream(t + "/locked/b") << "b";
    chmod((t + "/locked").c_str(), 0500);
    std::vector<std::string> failed;
    uint64_t dirs = 0, files = 0;
    const TTreeDeleteReport report{[&](const std::string& native) { failed.push_back(native); }, &dirs, &files};
    const bool deleted = DeleteTreeNative(t, "*", true, false, false, false, report);
    chmod((t + "/locked").c_str(), 0700);  // so the folder can go afterwards
    int rc = 0;
    if (deleted) rc |= 1;
    if (failed != std::vector<std::string>{t + "/locked/b"}) rc |= 2;
    if (dirs != 2 || files != 2) rc |= 4;
    if (LstatExists(t + "/a") || !LstatExists(t + "/locked/b")) rc |= 8;
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Only plain files are copied: a FIFO is refused at once instead of blocking,
// and a copy onto the file itself keeps it whole.
TEST(FileTransfer, CopyRefusesSpecialFilesAndItself) {
  test::TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(CopyNative(tmp / "fifo", tmp / "out", false, false));
  EXPECT_EQ(GetLastOsError(), kErrAccessDenied);
  EXPECT_FALSE(LstatExists(tmp / "out"));
  std::ofstream(tmp / "f") << "content";
  ASSERT_EQ(symlink("f", (tmp / "same").c_str()), 0);
  EXPECT_FALSE(CopyNative(tmp / "f", tmp / "same", false, false));
  struct stat st {};
  ASSERT_EQ(stat((tmp / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_TRUE(CopyNative(tmp / "f", tmp / "g", true, true));
  EXPECT_FALSE(CopyNative(tmp / "f", tmp / "g", true, false));  // fail if it exists
}

}  // namespace
}  // namespace gs
