/*
 * Starts real server programs for tests on a loopback port and a new data folder, and polls until
 * they answer. Start() settles the account and the number of tries, while StartOnce() does one
 * try: folder, port, ownership, Prepare, Command, spawn, then the wait. The port and folder have
 * to exist before the config's callbacks run, since those read them from the object. FError
 * carries the reason for a failure from each step to the caller. The list of recent ports is
 * shared by the whole process, so it has a lock.
 */
#include "testsupport/TestServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace gs::test {

namespace {

constexpr const char* kOutputName = "server-output.log";

// Takes a numeric address only, so no name lookup can slow a poll or fail it. The connection is
// closed at once; the server sees a client that sends nothing.
bool Connects(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ok = connect(fd, res->ai_addr, res->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace

int FreeLoopbackPort() {
  // The kernel may give a port it gave a moment ago; two servers of one test
  // (a web server and its TLS side) must not be handed the same one, so the
  // ports handed out lately are skipped.
  static std::mutex lock;
  static std::deque<int> recent;
  // The list is a sliding window: the 4097th port handed out pushes out the first, which may then
  // be given again.
  constexpr std::size_t kRemembered = 4096;
  const auto take = [&](int port) {
    const std::lock_guard<std::mutex> hold(lock);
    if (std::find(recent.begin(), recent.end(), port) != recent.end()) return false;
    recent.push_back(port);
    if (recent.size() > kRemembered) recent.pop_front();
    return true;
  };
  // Free for TCP and UDP alike: some servers (DNS) bind both on one port.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    // Binding to port 0 lets the kernel choose. getsockname then writes the chosen port into a, so
    // the UDP bind asks for that same number. Both sockets stay open until both binds are done,
    // and port stays 0 if one fails.
    if (tcp >= 0 && udp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
      port = ntohs(a.sin_port);
    // Closed before the port is returned so that the server can bind it. From here on another
    // process may take it, which is why Start() tries again.
    if (tcp >= 0) close(tcp);
    if (udp >= 0) close(udp);
    if (port != 0 && take(port)) return port;
  }
  return 0;
}

// The deadline is checked after a try, so even a time-out of 0 makes one attempt.
bool WaitForPort(int port, int timeoutMs, const std::string& host) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Connects(host, port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TServerAccount ServerAccount() {
  TServerAccount account;
  account.Uid = static_cast<int>(getuid());
  account.Gid = static_cast<int>(getgid());
  // Only root can switch accounts; other users run servers as themselves, with Dropped false and
  // Name empty.
  if (account.Uid != 0) return account;
  const char* wanted = std::getenv("GS_TEST_USER");
  const std::string name = wanted && *wanted ? wanted : "nobody";
  if (const passwd* pw = getpwnam(name.c_str())) {
    account.Uid = static_cast<int>(pw->pw_uid);
    account.Gid = static_cast<int>(pw->pw_gid);
    account.Name = name;
    account.Dropped = account.Uid != 0;
  }
  return account;
}

bool TTestServer::GiveToServer(const std::string& path) const {
  if (!FAccount.Dropped) return true;
  std::error_code ec;
  if (chown(path.c_str(), static_cast<uid_t>(FAccount.Uid), static_cast<gid_t>(FAccount.Gid)) != 0) return false;
  if (!std::filesystem::is_directory(path, ec)) return true;
  // The folder itself was changed above; this walks what is below it. lchown changes a symbolic
  // link itself, not the file it points to.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (lchown(it->path().c_str(), static_cast<uid_t>(FAccount.Uid), static_cast<gid_t>(FAccount.Gid)) != 0)
      return false;
  return !ec;
}

int TTestServer::RunAs(const std::vector<std::string>& argv, std::string* output, int timeoutMs) const {
  TSpawnOptions options;
  options.WorkDir = DataDir();
  options.Environment = FConfig.Environment;
  if (FAccount.Dropped) {
    options.Uid = FAccount.Uid;
    options.Gid = FAccount.Gid;
  }
  return RunProgram(argv, output, timeoutMs, options);
}

bool TTestServer::Start(TConfig config) {
  Stop();
  FConfig = std::move(config);
  FError.clear();
  if (FConfig.NeedsRoot && geteuid() != 0) {
    FError = FConfig.Name + " needs root: its master process runs as root and drops to its own accounts";
    return false;
  }
  // Dropped is false here, so GiveToServer() changes nothing and no other uid is set for the
  // process.
  FAccount = FConfig.NeedsRoot ? TServerAccount{0, 0, "root", false} : ServerAccount();
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const TStartResult result = StartOnce();
    // Only an early end is worth another try, as a new port may cure it. A missing program or a
    // time-out returns at once, and the third early end returns False.
    if (result != TStartResult::EndedEarly || attempt == kAttempts) return result == TStartResult::Up;
  }
}

TTestServer::TStartResult TTestServer::StartOnce() {
  // Clears the message of an earlier try, so a start that succeeds the second time leaves no error
  // behind.
  FError.clear();
  FData = std::make_unique<TempDir>();
  FPort = FreeLoopbackPort();
  if (FPort == 0) {
    FError = FConfig.Name + ": no free loopback port";
    return TStartResult::Failed;
  }
  // The folder must be reachable by the server's account.
  if (!GiveToServer(DataDir())) {
    FError = FConfig.Name + ": cannot hand " + DataDir() + " to " + FAccount.Name;
    return TStartResult::Failed;
  }
  // Ownership is handed over a second time because files that Prepare writes directly belong to
  // the test's account, not the server's.
  if (FConfig.Prepare && (!FConfig.Prepare(*this) || !GiveToServer(DataDir()))) {
    FError = FConfig.Name + ": preparing the data folder failed";
    return TStartResult::Failed;
  }
  const std::vector<std::string> argv = FConfig.Command(*this);
  if (argv.empty() || FindTool(argv[0]).empty()) {
    FError = FConfig.Name + " is not installed" + (argv.empty() ? "" : " (" + argv[0] + ")");
    return TStartResult::Failed;
  }
  std::vector<std::string> resolved = argv;
  resolved[0] = FindTool(argv[0]);
  TSpawnOptions options;
  options.WorkDir = DataDir();
  options.OutputFile = *this / kOutputName;
  options.Environment = FConfig.Environment;
  if (FAccount.Dropped) {
    options.Uid = FAccount.Uid;
    options.Gid = FAccount.Gid;
  }
  FProcess = std::make_unique<TChildProcess>();
  if (!FProcess->Start(resolved, options)) {
    FError = FConfig.Name + " did not start: " + FProcess->LastError();
    FProcess.reset();
    return TStartResult::Failed;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FConfig.ReadyTimeoutMs);
  for (;;) {
    const bool ready = FConfig.Ready ? FConfig.Ready(*this) : Connects("127.0.0.1", FPort);
    if (ready) return TStartResult::Up;
    if (!FProcess->Running() || FProcess->Wait(0)) {
      FError = FConfig.Name + " ended before it answered (exit " + std::to_string(FProcess->ExitCode()) +
               "): " + Output();
      FProcess.reset();
      return TStartResult::EndedEarly;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The server's output goes into the message before Stop(), so it shows what was written up
      // to the time-out.
      FError = FConfig.Name + " did not answer within " + std::to_string(FConfig.ReadyTimeoutMs) + " ms: " + Output();
      Stop();
      return TStartResult::Failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The data folder and port are kept, so Output() still works after a stop. A second call finds no
// process and does nothing.
void TTestServer::Stop() {
  if (FProcess) {
    FProcess->Stop(10000);
    FProcess.reset();
  }
}

std::string TTestServer::Output() {
  if (!FData) return "";
  std::ifstream in(*this / kOutputName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace gs::test
