/*
 * Runs real system programs as children and checks what comes back from them. RunProgram covers a
 * whole run in one call, from start to exit code, while TSpawnedProcess gives control over the
 * single steps: spawn, write, close the input, read, wait and stop. TSpawnOptions sets the child's
 * pipes, folder, environment, output file and account for both.
 */
#include "platform/ProcessSpawn.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// A child ended by a signal is reported as kSpawnKilledBase plus the signal number, which sets it
// apart from a normal exit code. "$$" is the shell's own process id, so the shell itself is what
// dies.
TEST(ProcessSpawn, ExitCodesAndSignalsAreTold) {
  struct {
    std::vector<std::string> Argv;
    int Code;
  } cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 42"}, 42},
      {{"sh", "-c", "kill -9 $$"}, kSpawnKilledBase + SIGKILL},
      {{"sh", "-c", "kill -TERM $$"}, kSpawnKilledBase + SIGTERM},
  };
  for (const auto& c : cases) EXPECT_EQ(RunProgram(c.Argv), c.Code) << c.Argv.back();
}

TEST(ProcessSpawn, ArgumentsReachTheProgramUnsplitAndUnexpanded) {
  std::string out;
  // A shell would split the blank and expand the variable and the glob.
  ASSERT_EQ(RunProgram({"printf", "%s|", "a b", "$HOME", "*", "; rm -rf x"}, &out), 0);
  // printf repeats its format for each remaining argument, so a bar marks the end of every
  // argument as the program received it. Four bars mean four arguments.
  EXPECT_EQ(out, "a b|$HOME|*|; rm -rf x|");
}

TEST(ProcessSpawn, StdinAndStdoutPipes) {
  TSpawnedProcess child;
  TSpawnOptions o;
  o.PipeStdin = true;
  o.CaptureOutput = true;
  ASSERT_TRUE(child.Spawn({"cat"}, o)) << child.LastError();
  ASSERT_TRUE(child.Write("line one\nline two\n"));
  // cat runs until its input ends. Without this close it would not exit, and ReadOutput would run
  // into its time limit.
  child.CloseInput();
  std::string out;
  EXPECT_TRUE(child.ReadOutput(out, 5000));
  EXPECT_EQ(out, "line one\nline two\n");
  ASSERT_TRUE(child.Wait(5000));
  EXPECT_EQ(child.ExitCode(), 0);
}

TEST(ProcessSpawn, MissingProgramAndBadFolderFailToStart) {
  TSpawnedProcess child;
  EXPECT_FALSE(child.Spawn({"gatesifter-no-such-program"}));
  EXPECT_NE(child.LastError().find("not found"), std::string::npos);
  TSpawnOptions o;
  o.WorkDir = "/nonexistent/folder";
  EXPECT_FALSE(child.Spawn({"true"}, o));
  // A folder that cannot be entered makes Spawn itself fail, with the failed step named in the
  // error, instead of showing up later as an exit code.
  EXPECT_NE(child.LastError().find("chdir"), std::string::npos);
  std::string out;
  EXPECT_EQ(RunProgram({}, &out), -1);
}

TEST(ProcessSpawn, TimeOutStopsTheWholeGroup) {
  TSpawnedProcess child;
  // The shell's own child must go too: Stop signals the process group.
  ASSERT_TRUE(child.Spawn({"sh", "-c", "sleep 30 & wait"}));
  // A Wait that times out only reports it; the child runs on until Stop is called.
  EXPECT_FALSE(child.Wait(100));
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(child.Stop(2000), kSpawnKilledBase + SIGTERM);
  EXPECT_FALSE(child.Running());
  std::string out;
  // RunProgram returns -1 when the time limit of 200 ms passes, the same value as for an empty
  // argument list.
  EXPECT_EQ(RunProgram({"sleep", "30"}, &out, 200), -1);
}

TEST(ProcessSpawn, EnvironmentWorkDirAndOutputFile) {
  test::TempDir dir;
  TSpawnOptions o;
  o.WorkDir = dir.Path();
  o.Environment = {"GS_SPAWN_PROBE=set here", "HOME=/elsewhere"};
  o.OutputFile = dir / "out.log";
  // The shell's standard error goes to the same file as its output, so "oops" is expected as the
  // last line. No output string is passed, since the file takes everything.
  ASSERT_EQ(RunProgram({"sh", "-c", "echo \"$GS_SPAWN_PROBE $HOME\"; pwd; echo oops >&2"}, nullptr, 5000, o), 0);
  std::ifstream in(dir / "out.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "set here /elsewhere\n" + dir.Path() + "\noops\n");
}

TEST(ProcessSpawn, DropsToAnotherAccountWhenRoot) {
  // Only root can switch to another user id, so the test has no meaning under an ordinary account.
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  TSpawnOptions o;
  o.Uid = static_cast<int>(pw->pw_uid);
  o.Gid = static_cast<int>(pw->pw_gid);
  std::string out;
  ASSERT_EQ(RunProgram({"id", "-u"}, &out, 5000, o), 0);
  EXPECT_EQ(out, std::to_string(pw->pw_uid) + "\n");
}

}  // namespace
}  // namespace gs
