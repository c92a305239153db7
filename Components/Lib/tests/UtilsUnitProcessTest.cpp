/*
 * Drives real child processes and the command-line parser that goes with them. RunProcess starts a
 * program and reports its exit code, RunProcessCaptured also collects its output, and either can
 * first log on as another user when the command ends in "|user;domain;password", with PAM
 * deciding. A true result means the child was started; a child that failed or ran out of time
 * shows in the exit code instead. The parser tests cover splitting a command line into tokens and
 * looking up switches.
 */
#include "Components/Lib/UtilsUnitProcess.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(RunProcess, ExitCodesTimeOutsAndNoWait) {
  int32_t code = 0;
  ASSERT_TRUE(RunProcess("/bin/sh -c \"exit 3\"", code, kShowHidden, 10000));
  EXPECT_EQ(code, 3);

  const auto start = Clock::now();
  ASSERT_TRUE(RunProcess("/bin/sh -c \"sleep 30\"", code, kShowHidden, 300));
  // Running out of time is not a failed start: the call returns true and -1 takes the place of an
  // exit code.
  EXPECT_EQ(code, -1);
  EXPECT_LT(MsSince(start), 5000);

  // Receives the child's handle, through which the caller can later wait and fetch the exit code
  // that the call itself could not give.
  TProcessInformation info;
  const auto noWait = Clock::now();
  // Returning well before the child ends shows the call did not wait; the
  // margin leaves room for a slow start under emulation and load.
  ASSERT_TRUE(RunProcess("sleep 3", code, kShowHidden, 100, true, false, &info));
  EXPECT_LT(MsSince(noWait), 2000);
  EXPECT_EQ(code, -1);
  ASSERT_TRUE(info.Process);
  EXPECT_GT(info.ProcessId, 0);
  EXPECT_TRUE(info.Process->Running());
  EXPECT_TRUE(info.Process->Wait(10000));
  EXPECT_EQ(info.Process->ExitCode(), 0);

  EXPECT_FALSE(RunProcess("/no/such/program", code));
  EXPECT_FALSE(RunProcess("   ", code));
}

// PAM services of the test's own: one that accepts every password, one that
// refuses every logon.
class LogonTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The logon configuration is shared by the whole process, so it is saved here and put back in
    // TearDown for later tests.
    FOld = GetLogonConfig();
    std::ofstream(FDir / "permit") << "auth required pam_permit.so\naccount required pam_permit.so\n";
    std::ofstream(FDir / "deny") << "auth required pam_deny.so\naccount required pam_deny.so\n";
    Use("deny");
  }
  void TearDown() override { SetLogonConfig(FOld); }
  void Use(const std::string& service) {
    TLogonConfig config;
    config.Service = service;
    config.ConfDir = FDir.Path();
    SetLogonConfig(config);
  }
  test::TempDir FDir;
  TLogonConfig FOld;
};

TEST_F(LogonTest, FailedLogonStartsNothing) {
  // The child would create this file, so its absence at the end proves that none of the refused
  // commands ran.
  const std::string marker = FDir / "ran";
  int32_t code = 0;
  std::string output;
  EXPECT_FALSE(RunProcess("/usr/bin/touch " + marker + "|nobody;;wrong", code, kShowHidden, 5000));
  EXPECT_FALSE(RunProcessCaptured("/usr/bin/touch " + marker + "|nobody;;wrong", code, kShowHidden, output, 5000));
  EXPECT_FALSE(CheckUserLogon("nobody", "", "wrong"));
  Use("permit");
  // Unknown accounts and foreign domains fail before PAM is asked.
  EXPECT_FALSE(RunProcess("/usr/bin/touch " + marker + "|no-such-user-here;;pw", code, kShowHidden, 5000));
  EXPECT_FALSE(RunProcess("/usr/bin/touch " + marker + "|nobody;EXAMPLE;pw", code, kShowHidden, 5000));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // "." is accepted as the domain of a local account, while a foreign domain is refused even under
  // the service that permits everything.
  EXPECT_TRUE(CheckUserLogon("nobody", ".", "any"));
  EXPECT_FALSE(CheckUserLogon("nobody", "EXAMPLE", "any"));
}

TEST_F(LogonTest, AcceptedLogonRunsAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  Use("permit");
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int32_t code = -5;
  std::string output;
  ASSERT_TRUE(RunProcessCaptured("/usr/bin/id -u|nobody;;pass;word", code, kShowHidden, output, 5000));
  EXPECT_EQ(output, std::to_string(nobody->pw_uid) + "\n");
  EXPECT_EQ(code, 0);
}

TEST(RunProcessCaptured, OutputOrderArgumentsAndFolder) {
  test::TempDir dir;
  int32_t code = -5;
  std::string output;
  // The order must hold across both streams, which needs stdout and stderr to share one channel;
  // two separate ones could not show that "two" came between the others.
  ASSERT_TRUE(RunProcessCaptured("/bin/sh -c \"echo one; echo two >&2; echo three; exit 4\"", code, kShowHidden,
                                 output));
  EXPECT_EQ(output, "one\ntwo\nthree\n");
  EXPECT_EQ(code, 4);

  // Arguments split by the command-line rules, never by a shell.
  ASSERT_TRUE(RunProcessCaptured("printf \"<%s>\" \"a b\" c;d $HOME", code, kShowHidden, output));
  EXPECT_EQ(output, "<a b><c;d><$HOME>");

  ASSERT_TRUE(RunProcessCaptured("/bin/pwd", code, kShowHidden, output, -1, false, dir.Path()));
  EXPECT_EQ(output, std::filesystem::canonical(dir.Path()).string() + "\n");
}

TEST(RunProcessCaptured, SilentChildIsKilledAtTheTimeOut) {
  int32_t code = 0;
  std::string output = "junk";
  const auto start = Clock::now();
  ASSERT_TRUE(RunProcessCaptured("sleep 30", code, kShowHidden, output, 1000, false, "", true, true));
  const int64_t elapsed = MsSince(start);
  // The lower bound leaves 100 ms of slack below the 1000 ms budget; the upper one shows the 30 s
  // sleep was cut short.
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 5000);
  EXPECT_EQ(output, "");
  EXPECT_EQ(code, kSpawnKilledBase + 9);  // killed, not a success

  // Data that comes within the budget is read; the loop ends when the child does.
  ASSERT_TRUE(RunProcessCaptured("/bin/sh -c \"sleep 0.2; echo late\"", code, kShowHidden, output, 5000, false, "",
                                 true, true));
  EXPECT_EQ(output, "late\n");
  EXPECT_EQ(code, 0);
}

TEST(CmdLine, Tokens) {
  // Quotes group but are dropped, and they may open in the middle of a word: a"b c"d is the single
  // token "ab cd". Control characters separate like blanks, while bytes above 127 belong to words.
  struct Case {
    const char* Text;
    std::vector<std::string> Tokens;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"prog a  b", {"prog", "a", "b"}},
      {"\"C:/Program Files/x.exe\" -a", {"C:/Program Files/x.exe", "-a"}},
      {"\"\" \"\" x", {"x"}},
      {"a\"b c\"d e", {"ab cd", "e"}},
      {"\"open to the end", {"open to the end"}},
      {"x\x01y", {"x", "y"}},
      {"\xC3\xA9t\xC3\xA9 z", {"\xC3\xA9t\xC3\xA9", "z"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    std::string token;
    // An empty token marks the end, which works because empty quoted pairs are skipped and not
    // returned. The returned position feeds the next call.
    for (size_t pos = NextCmdLineToken(c.Text, 0, token); !token.empty(); pos = NextCmdLineToken(c.Text, pos, token))
      got.push_back(token);
    EXPECT_EQ(got, c.Tokens) << c.Text;
  }
  // The explicit length 7 carries the NUL into the string. With "a" as the program only "b" is
  // counted, so reading stops at the NUL; taken as a separator it would give 3.
  const std::string withNul("a b\0c d", 7);
  EXPECT_EQ(ParamCountOf(withNul), 1);
  EXPECT_EQ(ParamCountOf("prog one \"two three\""), 2);
  EXPECT_EQ(ParamStrOf(2, false, std::string("prog one \"two three\"")), "two three");
  EXPECT_EQ(ParamStrOf(3, false, std::string("prog one")), "");
  EXPECT_FALSE(ParamStrOf(0, false).empty());
}

TEST(CmdLine, FindCmdLineValue) {
  // A switch is led by one or two dashes or slashes, and its value follows "=" or is the next
  // word. The bare word x is no switch although its name matches.
  struct Case {
    const char* CmdLine;
    const char* Name;
    bool CaseSensitive, Found;
    const char* Value;
  } cases[] = {
      {"prog -nodaemon", "nodaemon", false, true, ""},
      {"prog --NoDaemon", "nodaemon", false, true, ""},
      {"prog /nodaemon", "nodaemon", false, true, ""},
      {"prog //nodaemon", "NODAEMON", false, true, ""},
      {"prog --NoDaemon", "nodaemon", true, false, ""},
      {"prog -x=1", "x", false, true, "1"},
      {"prog -x 1", "x", false, true, "1"},
      {"prog x -y", "x", false, false, ""},
      {"prog - -", "x", false, false, ""},
  };
  for (const Case& c : cases) {
    std::string value = "junk";
    EXPECT_EQ(FindCmdLineValue(c.Name, value, c.CaseSensitive, false, std::string(c.CmdLine)), c.Found) << c.CmdLine;
    EXPECT_EQ(value, c.Value) << c.CmdLine;
  }
  std::string value;
  EXPECT_FALSE(FindCmdLineValue("no-such-switch-here", value));
}

}  // namespace
}  // namespace gs
