// The sample host: one-shot mode, and the SMTP front driven by a real SMTP
// client (swaks) over 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

extern char** environ;

namespace {

// The sample host's command line, through the emulator when the build runs
// its programs through one.
std::vector<std::string> HostCommand(std::vector<std::string> args) {
  args.insert(args.begin(), GS_HOST_PATH);
  if (std::string(GS_HOST_EMULATOR).size()) args.insert(args.begin(), GS_HOST_EMULATOR);
  return args;
}

// A child process with its stdout (and stderr) on a pipe.
class Child {
public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FOut = fds[0];
  }
  ~Child() {
    Stop();
    if (FOut >= 0) close(FOut);
  }
  bool Started() const { return FPid > 0; }

  // Reads output until `needle` appears, the child closes its output or the
  // time runs out; returns everything read so far.
  std::string ReadUntil(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (FText.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = read(FOut, buf, sizeof(buf));
      if (n <= 0) break;
      FText.append(buf, static_cast<size_t>(n));
    }
    return FText;
  }

  int Wait() {
    int status = 0;
    if (FPid > 0 && waitpid(FPid, &status, 0) == FPid) FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

private:
  pid_t FPid = -1;
  int FOut = -1;
  std::string FText;
};

TEST(HostToolTest, OneShotPrintsTheExchange) {
  Child host(HostCommand({"--library", GS_LIBRARY_PATH, "--stage", "helo", "--greeting", "EHLO ylmf-pc"}));
  ASSERT_TRUE(host.Started());
  const std::string out = host.ReadUntil("\x01", std::chrono::seconds(20));
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_NE(out.find("> <command><name>getprop</name><arg1>%%temp%%</arg1></command>"), std::string::npos) << out;
  EXPECT_NE(out.find("< <result>EHLO ylmf-pc</result>"), std::string::npos) << out;
  EXPECT_NE(out.find("return code: 3"), std::string::npos) << out;
  EXPECT_NE(out.find("setprop responsestr = 500 5.5.1 ylmf not welcome"), std::string::npos) << out;

  Child other(HostCommand({"--stage", "mailfrom", "--greeting", "EHLO ylmf-pc"}));
  const std::string otherOut = other.ReadUntil("\x01", std::chrono::seconds(20));
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_NE(otherOut.find("return code: 0"), std::string::npos) << otherOut;
  EXPECT_EQ(otherOut.find("getprop"), std::string::npos) << otherOut;
}

TEST(HostToolTest, BadLibraryPathIsReported) {
  Child host(HostCommand({"--library", "/nonexistent/libgatesifter.so", "--stage", "helo"}));
  const std::string out = host.ReadUntil("\x01", std::chrono::seconds(20));
  EXPECT_EQ(host.Wait(), 1);
  EXPECT_NE(out.find("Cannot load library: /nonexistent/libgatesifter.so"), std::string::npos) << out;
}

bool HaveSwaks() { return access("/usr/bin/swaks", X_OK) == 0; }

TEST(HostToolTest, SmtpFrontRejectsTheSpamMachineForSwaks) {
  if (!HaveSwaks()) {
    if (gs::test::UnderCI()) FAIL() << "swaks is not installed";
    GTEST_SKIP() << "swaks is not installed";
  }
  Child host(HostCommand({"--listen", "127.0.0.1:0"}));
  ASSERT_TRUE(host.Started());
  const std::string banner = host.ReadUntil("\n", std::chrono::seconds(20));
  const size_t at = banner.find("listening on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << banner;
  const std::string port = banner.substr(at + 23, banner.find('\n', at) - at - 23);

  struct Case {
    const char* Ehlo;
    const char* Expected;
  } cases[] = {{"ylmf-pc", "<** 500 5.5.1 ylmf not welcome"}, {"mail.example.org", "<-  250 "}};
  for (const Case& c : cases) {
    Child swaks({"swaks", "--server", "127.0.0.1:" + port, "--ehlo", c.Ehlo, "--from", "a@example.org", "--to",
                 "b@example.org", "--timeout", "10", "--quit-after", "EHLO"});
    ASSERT_TRUE(swaks.Started());
    const std::string out = swaks.ReadUntil("\x01", std::chrono::seconds(30));
    swaks.Wait();
    EXPECT_NE(out.find(c.Expected), std::string::npos) << out;
    EXPECT_NE(out.find("220 gatesifter-host"), std::string::npos) << out;
  }
}

}  // namespace
