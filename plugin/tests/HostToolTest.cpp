// The sample host: one-shot mode, its command line, and the SMTP front
// (--listen) checked against golden transcripts, under stalled and many
// clients, and with a real SMTP client (swaks), all over 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/APISessionLists.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "plugin/tests/PluginTestPaths.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// The sample host's command line, through the emulator when the build runs
// its programs through one.
std::vector<std::string> HostCommand(std::vector<std::string> args) {
  args.insert(args.begin(), GS_HOST_PATH);
  if (std::string(GS_HOST_EMULATOR).size()) args.insert(args.begin(), GS_HOST_EMULATOR);
  return args;
}

struct HostRun {
  int Code;
  std::string Output;
};

// Runs the host to its end (at most 20 s): its exit code and its output.
HostRun RunHost(const std::vector<std::string>& args, const gs::TSpawnOptions& options = {}) {
  HostRun run;
  run.Code = gs::RunProgram(HostCommand(args), options.OutputFile.empty() ? &run.Output : nullptr, 20000, options);
  return run;
}

TEST(HostToolTest, OneShotPrintsTheExchange) {
  const auto [code, out] = RunHost({"--library", GS_LIBRARY_PATH, "--stage", "helo", "--greeting", "EHLO ylmf-pc"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("> <command><name>getprop</name><arg1>%%temp%%</arg1></command>"), std::string::npos) << out;
  EXPECT_NE(out.find("< <result>EHLO ylmf-pc</result>"), std::string::npos) << out;
  EXPECT_NE(out.find("return code: 3"), std::string::npos) << out;
  EXPECT_NE(out.find("setprop responsestr = 500 5.5.1 ylmf not welcome"), std::string::npos) << out;

  const auto [otherCode, otherOut] = RunHost({"--stage", "mailfrom", "--greeting", "EHLO ylmf-pc"});
  EXPECT_EQ(otherCode, 0);
  EXPECT_NE(otherOut.find("return code: 0"), std::string::npos) << otherOut;
  EXPECT_EQ(otherOut.find("getprop"), std::string::npos) << otherOut;

  // A file name without a folder is the file in the current folder.
  const std::filesystem::path library(GS_LIBRARY_PATH);
  gs::TSpawnOptions inFolder;
  inFolder.WorkDir = library.parent_path().string();
  const auto [bareCode, bareOut] =
      RunHost({"--library", library.filename().string(), "--stage", "helo", "--greeting", "EHLO ylmf-pc"}, inFolder);
  EXPECT_EQ(bareCode, 0) << bareOut;
  EXPECT_NE(bareOut.find("return code: 3"), std::string::npos) << bareOut;
}

TEST(HostToolTest, CommandLineErrorsExitTwoWithAReason) {
  struct Case {
    std::vector<std::string> Args;
    int Code;
    const char* Output;
  } cases[] = {
      {{"--help"}, 0, "usage: gatesifter-host"},
      {{"--help"}, 0, "gatesifter-host --help\n"},
      {{"--help"}, 0, "default 30"},
      {{"--library", "libm.so.6", "--stage", "helo"}, 1, "Cannot load library: ./libm.so.6"},
      {{"--library", "/nonexistent/libgatesifter.so", "--stage", "helo"}, 1, "Cannot load library: /nonexistent/libgatesifter.so"},
      {{}, 2, "missing --stage or --listen\nusage: gatesifter-host"},
      {{"--stage"}, 2, "missing value for --stage\nusage: gatesifter-host"},
      {{"--listen"}, 2, "missing value for --listen\nusage: gatesifter-host"},
      {{"--bogus"}, 2, "unknown option: --bogus\nusage: gatesifter-host"},
      {{"--bogus", "1"}, 2, "unknown option: --bogus\n"},
      {{"--stage", "helo", "--listen", "127.0.0.1:0"}, 2, "--stage and --listen exclude each other\nusage:"},
      {{"--timeout", "0", "--listen", "127.0.0.1:0"}, 2, "bad argument: --timeout 0"},
      {{"--listen", "127.0.0.1:abc"}, 2, "bad listen address: 127.0.0.1:abc"},
      {{"--listen", "127.0.0.1:99999"}, 2, "bad listen address: 127.0.0.1:99999"},
      {{"--listen", "127.0.0.1:-1"}, 2, "bad listen address"},
      {{"--listen", "127.0.0.1"}, 2, "bad listen address"},
      {{"--listen", "127.0.0.256:25"}, 2, "bad listen address"},
      {{"--listen", "::1:25"}, 2, "bad listen address"},
  };
  for (const Case& c : cases) {
    const auto [code, out] = RunHost(c.Args);
    EXPECT_EQ(code, c.Code) << out;
    EXPECT_NE(out.find(c.Output), std::string::npos) << out;
  }
}

int Connect(int port, bool v6 = false) { return gs::test::ConnectLoopback(port, v6); }

bool SendAll(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes, or until the deadline.
std::string ReadToClose(int fd, TClock::time_point deadline) {
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return text + "<no close before the deadline>";
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// One line from the server (with its CR LF), or what came before the deadline.
std::string ReadReplyLine(int fd, TClock::time_point deadline) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && TClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (recv(fd, &c, 1, 0) != 1) break;
    line += c;
  }
  return line;
}

// The sample host listening on a free loopback port, its log on a pipe (or,
// with `dropLog`, on a pipe that nobody reads).
class ListeningHost {
public:
  explicit ListeningHost(std::vector<std::string> args, bool dropLog = false, const std::string& address = "127.0.0.1")
      : FPort(gs::test::FreeLoopbackPort()) {
    const bool v6 = address.find(':') != std::string::npos;
    args.insert(args.end(), {"--listen", (v6 ? "[" + address + "]:" : address + ":") + std::to_string(FPort)});
    gs::TSpawnOptions options;
    int logPipe[2] = {-1, -1};
    if (dropLog && pipe2(logPipe, O_CLOEXEC) == 0) options.OutputFile = "/proc/self/fd/" + std::to_string(logPipe[1]);
    else options.CaptureOutput = true;
    FStarted = FChild.Start(HostCommand(args), options);
    for (int fd : logPipe)
      if (fd >= 0) close(fd);
    FStarted = FStarted && gs::test::WaitForPort(FPort, 20000, address);
  }
  bool Started() const { return FStarted; }
  int Port() const { return FPort; }
  gs::test::TChildProcess& Process() { return FChild; }

  // Stops the host with SIGTERM: its exit code, which a sanitizer report
  // in the host would also make non-zero.
  int Stop() {
    FChild.Signal(SIGTERM);
    return FChild.Wait(10000) ? FChild.ExitCode() : -1;
  }

  // The log so far, read until `needle` shows or the time runs out.
  const std::string& Log(const std::string& needle, int timeoutMs) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (FLog.find(needle) == std::string::npos && TClock::now() < deadline)
      if (!FChild.ReadSome(FLog, 100)) break;
    return FLog;
  }

private:
  gs::test::TChildProcess FChild;
  int FPort;
  bool FStarted = false;
  std::string FLog;
};

TEST(HostToolTest, TheHostNamesItsKindOfServiceProcessToTheLibrary) {
  gs::test::TempDir run, config;
  const std::string savedFolder = gs::RuntimeFolder();
  gs::SetRuntimeFolder(run.Path());
  const std::string control = gs::ServiceTypeName(gs::stControl, false, false);
  ASSERT_FALSE(gs::ServiceSocketAnswers(control, 0));
  {
    ListeningHost host({"--service", "Control", "--runtime", run.Path(), "--config", config.Path()});
    ASSERT_TRUE(host.Started());
    // As the control process the library answers "invalidatelists" on the
    // control service's command socket.
    EXPECT_TRUE(gs::ServiceSocketAnswers(control, 0));
    gs::TServiceCommandArgs args;
    args.A[0] = gs::kInvalidateListsCommand;
    args.A[1] = "0";
    std::string reply;
    EXPECT_TRUE(gs::CallControlCommand(reply, args, 2000, nullptr, false));
    EXPECT_EQ(reply, "1");
    EXPECT_EQ(host.Stop(), 0);
  }
  EXPECT_FALSE(gs::ServiceSocketAnswers(control, 0));
  // Stopped by SIGTERM, the host leaves none of the sockets it made.
  for (const auto& entry : std::filesystem::directory_iterator(run.Path()))
    EXPECT_FALSE(entry.is_socket()) << entry.path();
  gs::SetRuntimeFolder(savedFolder);
}

// A transcript's client line: escapes decoded, CR LF added unless it ends
// with \c (see data/host/README).
std::string ClientBytes(const std::string& line) {
  std::string out;
  bool terminate = true;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    const char e = line[++i];
    if (e == '0') out += '\0';
    else if (e == 't') out += '\t';
    else if (e == 'r') out += '\r';
    else if (e == 'n') out += '\n';
    else if (e == 'c') terminate = false;
    else if (e == 'x') {
      out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (e == '{') {
      const size_t star = line.find('*', i), close = line.find('}', i);
      out.append(std::stoul(line.substr(i + 1, star - i - 1)), line[star + 1]);
      i = close;
    } else {
      out += e;
    }
  }
  return terminate ? out + "\r\n" : out;
}

// All clients run at once against one host, so a stalled transcript (the
// time-out cases) also shows that it holds up no other.
TEST(HostToolTest, SmtpDialoguesMatchTheirTranscripts) {
  ListeningHost host({"--timeout", "2"});
  ASSERT_TRUE(host.Started());
  struct Run {
    std::string Name, Expected;
    int Fd;
  };
  std::vector<Run> runs;
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(GS_TEST_DATA_DIR) + "/host"))
    if (entry.path().extension() == ".in") inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const auto& in : inputs) {
    std::ifstream input(in, std::ios::binary), reference(std::filesystem::path(in).replace_extension(".ref"));
    ASSERT_TRUE(reference) << in;
    std::string client, line;
    while (std::getline(input, line))
      if (line.empty() || line[0] != '#') client += ClientBytes(line);
    std::stringstream expected;
    expected << reference.rdbuf();
    const int fd = Connect(host.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, client)) << in;
    runs.push_back({in.stem().string(), expected.str(), fd});
  }
  const auto deadline = TClock::now() + 15s;
  for (const Run& run : runs) {
    std::string got = ReadToClose(run.Fd, deadline);
    close(run.Fd);
    // Every server line ends in CR LF; the .ref files hold plain lines.
    std::string lines;
    size_t at = 0;
    for (size_t crlf; (crlf = got.find("\r\n", at)) != std::string::npos; at = crlf + 2)
      lines += got.substr(at, crlf - at) + "\n";
    lines += got.substr(at);
    EXPECT_EQ(lines, run.Expected) << run.Name;
  }
  EXPECT_EQ(host.Stop(), 0) << host.Log("\x01", 1000);
  // The log shows client bytes escaped, so nothing reaches the terminal raw.
  const std::string log = host.Log("\\x1b[2Jylmf-pc\\x07\\x0d -> 3", 5000);
  EXPECT_EQ(log.rfind("listening on 127.0.0.1:" + std::to_string(host.Port()) + "\n", 0), 0u) << log;
  EXPECT_NE(log.find("EHLO \\x1b[2Jylmf-pc\\x07\\x0d -> 3, answered 500 5.5.1 ylmf not welcome"), std::string::npos)
      << log;
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\n') || c == 0x7f; }))
      << log;
  // Every refusal has its log line, with the client's bytes and the answer.
  for (const char* refusal : {"] MAIL FROM:<a@example.org> -> answered 503 5.5.1 Error: send HELO/EHLO first",
                              "] EHLO -> answered 501 5.5.4 Syntax: EHLO hostname",
                              "] VRFY postmaster -> answered 502 5.5.2 Error: command not recognized",
                              "] NOOP\\x00 -> answered 500 5.5.2 Error: NUL byte in command line",
                              "] (a line over 512 octets) -> answered 500 5.5.2 Error: line too long",
                              "] EHLO\\x09ylmf-pc -> 3, answered 500 5.5.1 ylmf not welcome"})
    EXPECT_NE(log.find(refusal), std::string::npos) << refusal << "\n" << log;
}

// A client that never reads its replies fills the socket buffers; the host
// drops it after the time-out while other clients are served at once.
TEST(HostToolTest, StalledClientsDoNotHoldUpOthers) {
  ListeningHost host({"--timeout", "3"});
  ASSERT_TRUE(host.Started());
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(Connect(host.Port()));
  stalled.push_back(Connect(host.Port()));
  ASSERT_TRUE(SendAll(stalled.back(), "EHLO a.example.org\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\npartial"));
  const int flood = Connect(host.Port());
  ASSERT_GE(flood, 0);
  fcntl(flood, F_SETFL, O_NONBLOCK);
  std::string noops;
  for (int i = 0; i < 4096; ++i) noops += "NOOP\r\n";
  // Push until the host has stopped reading for a second (at most 64 MiB).
  size_t pushed = 0;
  for (pollfd p{flood, POLLOUT, 0}; pushed < (64u << 20) && poll(&p, 1, 1000) > 0;) {
    const ssize_t n = send(flood, noops.data(), noops.size(), MSG_NOSIGNAL);
    if (n > 0) pushed += static_cast<size_t>(n);
    else if (errno != EAGAIN) break;
  }
  EXPECT_GT(pushed, 1u << 20);

  const auto start = TClock::now();
  const int fd = Connect(host.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "EHLO mail.example.org\r\nQUIT\r\n"));
  EXPECT_EQ(ReadToClose(fd, start + 2s), "220 gatesifter-host ESMTP\r\n250 gatesifter-host\r\n221 2.0.0 Bye\r\n");
  EXPECT_LT(TClock::now() - start, 2s);
  close(fd);

  const std::string log = host.Log("closed: send failed", 15000);
  EXPECT_NE(log.find("closed: send failed"), std::string::npos) << log;
  for (int s : stalled) EXPECT_EQ(ReadToClose(s, TClock::now() + 10s).substr(0, 3), "220");
  for (int s : stalled) close(s);
  close(flood);
  EXPECT_EQ(host.Stop(), 0) << host.Log("\x01", 1000);
}

// 200 clients at once, half of them the spam machine, within a bounded time.
TEST(HostToolTest, ServesTwoHundredClientsAtOnce) {
  ListeningHost host({"--timeout", "10"});
  ASSERT_TRUE(host.Started());
  constexpr int kClients = 200;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Connect(host.Port()));
    ASSERT_GE(fds.back(), 0) << i;
  }
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(SendAll(fds[i], i % 2 ? "EHLO ylmf-pc\r\nQUIT\r\n" : "EHLO mail" + std::to_string(i) + ".example.org\r\nQUIT\r\n"));
  const auto deadline = TClock::now() + 30s;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(ReadToClose(fds[i], deadline), i % 2 ? "220 gatesifter-host ESMTP\r\n500 5.5.1 ylmf not welcome\r\n"
                                                   : "220 gatesifter-host ESMTP\r\n250 gatesifter-host\r\n221 2.0.0 Bye\r\n")
        << i;
    close(fds[i]);
  }
  EXPECT_EQ(host.Stop(), 0) << host.Log("\x01", 1000);
}

// Past 256 open sessions a client is turned away at once, and served again
// once a session ends.
TEST(HostToolTest, TurnsAwayClientsPastTheSessionLimit) {
  ListeningHost host({"--timeout", "20"});
  ASSERT_TRUE(host.Started());
  host.Log("[1] closed", 10000);  // the start-up probe's session no longer counts
  constexpr int kLimit = 256;
  std::vector<int> fds;
  std::vector<std::string> banners;
  for (int i = 0; i <= kLimit; ++i) {
    fds.push_back(Connect(host.Port()));
    ASSERT_GE(fds.back(), 0) << i;
    banners.push_back(ReadReplyLine(fds.back(), TClock::now() + 10s));
  }
  for (int i = 0; i < kLimit; ++i) EXPECT_EQ(banners[i], "220 gatesifter-host ESMTP\r\n") << i;
  EXPECT_EQ(banners[kLimit], "421 4.3.2 gatesifter-host Error: too many connections\r\n");
  ASSERT_TRUE(SendAll(fds[0], "QUIT\r\n"));
  EXPECT_EQ(ReadToClose(fds[0], TClock::now() + 10s), "221 2.0.0 Bye\r\n");
  for (int fd : fds) close(fd);
  // The sessions end on their own threads a moment after their clients close.
  std::string again;
  for (const auto deadline = TClock::now() + 10s; again.rfind("220", 0) != 0 && TClock::now() < deadline;) {
    const int fd = Connect(host.Port());
    SendAll(fd, "QUIT\r\n");  // a refused client may find the connection closed
    again = ReadToClose(fd, TClock::now() + 5s);
    close(fd);
  }
  EXPECT_EQ(again, "220 gatesifter-host ESMTP\r\n221 2.0.0 Bye\r\n");
  EXPECT_EQ(host.Stop(), 0) << host.Log("\x01", 1000);
}

// The host stops on SIGINT or SIGTERM with sessions open; a closed stdout
// neither kills it nor stops it serving.
TEST(HostToolTest, StopsOnSignalAndSurvivesAClosedStdout) {
  for (int sig : {SIGINT, SIGTERM}) {
    ListeningHost host({}, true);
    ASSERT_TRUE(host.Started());
    const int idle = Connect(host.Port());
    ASSERT_EQ(ReadReplyLine(idle, TClock::now() + 10s), "220 gatesifter-host ESMTP\r\n");
    for (int round = 0; round < 2; ++round) {
      const int fd = Connect(host.Port());
      ASSERT_TRUE(SendAll(fd, "EHLO ylmf-pc\r\n"));
      EXPECT_EQ(ReadToClose(fd, TClock::now() + 10s), "220 gatesifter-host ESMTP\r\n500 5.5.1 ylmf not welcome\r\n");
      close(fd);
    }
    host.Process().Signal(sig);
    ASSERT_TRUE(host.Process().Wait(10000)) << sig;
    EXPECT_EQ(host.Process().ExitCode(), 0) << sig;
    // Told, then closed, not left hanging; the log says who ended it.
    EXPECT_EQ(ReadToClose(idle, TClock::now() + 5s), "421 4.3.2 gatesifter-host Error: shutting down\r\n");
    close(idle);
  }
  {
    ListeningHost host({});
    ASSERT_TRUE(host.Started());
    host.Log("[1] closed", 10000);  // the start-up probe's session
    const int idle = Connect(host.Port());
    ASSERT_EQ(ReadReplyLine(idle, TClock::now() + 10s), "220 gatesifter-host ESMTP\r\n");
    host.Process().Signal(SIGTERM);
    ASSERT_TRUE(host.Process().Wait(10000));
    EXPECT_EQ(ReadToClose(idle, TClock::now() + 5s), "421 4.3.2 gatesifter-host Error: shutting down\r\n");
    close(idle);
    const std::string log = host.Log("[2] closed: host stopping", 5000);
    EXPECT_NE(log.find("[2] closed: host stopping"), std::string::npos) << log;
  }
  // One-shot mode reports lost output by its exit code.
  gs::TSpawnOptions full;
  full.OutputFile = "/dev/full";
  EXPECT_EQ(RunHost({"--stage", "helo", "--greeting", "EHLO ylmf-pc"}, full).Code, 1);
}

TEST(HostToolTest, ListensOnTheIPv6Loopback) {
  ListeningHost host({}, false, "::1");
  if (!host.Started()) GTEST_SKIP() << "no IPv6 loopback: " << host.Log("\x01", 1000);
  const int fd = Connect(host.Port(), true);
  ASSERT_TRUE(SendAll(fd, "EHLO ylmf-pc\r\n"));
  EXPECT_EQ(ReadToClose(fd, TClock::now() + 10s), "220 gatesifter-host ESMTP\r\n500 5.5.1 ylmf not welcome\r\n");
  close(fd);
  const std::string log = host.Log("closed: rejected", 5000);
  EXPECT_NE(log.find("listening on [::1]:" + std::to_string(host.Port()) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("connect from [::1]:"), std::string::npos) << log;
}

bool HaveSwaks() { return access("/usr/bin/swaks", X_OK) == 0; }

TEST(HostToolTest, SmtpFrontRejectsTheSpamMachineForSwaks) {
  if (!HaveSwaks()) {
    if (gs::test::UnderCI()) FAIL() << "swaks is not installed";
    GTEST_SKIP() << "swaks is not installed";
  }
  ListeningHost host({});
  ASSERT_TRUE(host.Started());
  // The README's two commands: the spam machine's greeting ends the session
  // on the 500 (swaks reports a refused greeting with exit code 22), a clean
  // one runs a whole discarded message (exit code 0).
  const std::string server = "127.0.0.1:" + std::to_string(host.Port());
  struct Case {
    std::vector<std::string> Args;
    int Code;
    const char* Expected;
  } cases[] = {{{"--protocol", "SMTP", "--helo", "ylmf-pc", "--quit-after", "HELO"}, 22,
                "<** 500 5.5.1 ylmf not welcome"},
               {{"--ehlo", "mail.example.org", "--from", "a@example.org", "--to", "b@example.org"}, 0,
                "<-  250 2.0.0 OK: message discarded"}};
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"swaks", "--server", server, "--timeout", "10"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    std::string out;
    EXPECT_EQ(gs::RunProgram(argv, &out, 30000), c.Code) << out;
    EXPECT_NE(out.find(c.Expected), std::string::npos) << out;
    EXPECT_NE(out.find("220 gatesifter-host"), std::string::npos) << out;
  }
}

}  // namespace
