// Real servers for test suites (web, database, directory and mail servers,
// DNS resolvers): started on a free loopback port with a throw-away data
// folder, as an unprivileged user when the tests run as root (database
// servers refuse root), waited for until they answer, and stopped at the end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

// A port on 127.0.0.1 that was free for TCP and UDP a moment ago and that
// this process has not handed out lately.
int FreeLoopbackPort();
// True once something accepts connections on host:port within timeoutMs.
bool WaitForPort(int port, int timeoutMs, const std::string& host = "127.0.0.1");

// The account servers run as: the current one, or "nobody" when running as
// root (GS_TEST_USER names another).
struct TServerAccount {
  int Uid = -1;
  int Gid = -1;
  std::string Name;
  bool Dropped = false;  // True when it differs from the test's own account
};
TServerAccount ServerAccount();

class TTestServer {
public:
  struct TConfig {
    std::string Name;  // for messages ("lighttpd", "PostgreSQL")
    // Runs before the start with the data folder and port set: writes the
    // server's configuration and initialises its data (programs it runs
    // here go through RunAs so the files belong to the server's account).
    std::function<bool(TTestServer&)> Prepare;
    // The server's command line, run in the foreground.
    std::function<std::vector<std::string>(const TTestServer&)> Command;
    // Answers True once the server serves; default: the port accepts.
    std::function<bool(const TTestServer&)> Ready;
    int ReadyTimeoutMs = 30000;
    // The server's master process must be root and drops to accounts of its
    // own (postfix, dovecot): it runs as the tests do, and cannot start at
    // all when they do not run as root.
    bool NeedsRoot = false;
    std::vector<std::string> Environment;  // extra "NAME=value" entries
  };

  TTestServer() = default;
  ~TTestServer() { Stop(); }
  TTestServer(const TTestServer&) = delete;
  TTestServer& operator=(const TTestServer&) = delete;

  // False with Error() (which holds the server's own output) when it did not
  // come up within the time-out. A server that ends before it answers is
  // started again, with a fresh data folder and port, up to twice: a suite
  // running beside this one may have bound the port picked for it.
  bool Start(TConfig config);
  void Stop();
  bool Running() const { return FProcess && FProcess->Running(); }

  int Port() const { return FPort; }
  const std::string& DataDir() const { return FData->Path(); }
  std::string operator/(const std::string& name) const { return *FData / name; }
  const TServerAccount& Account() const { return FAccount; }
  const std::string& Error() const { return FError; }
  // What the server wrote to stdout and stderr so far.
  std::string Output();

  // Runs a helper program (initdb, mariadb-install-db) as the server's
  // account; returns its exit code, its output in *output.
  int RunAs(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 120000) const;
  // Hands a file or folder made by the test to the server's account.
  bool GiveToServer(const std::string& path) const;

private:
  enum class TStartResult { Up, EndedEarly, Failed };
  TStartResult StartOnce();

  TConfig FConfig;
  std::unique_ptr<TempDir> FData;
  std::unique_ptr<TChildProcess> FProcess;
  TServerAccount FAccount;
  std::string FError;
  int FPort = 0;
};

// Starts a server for a suite or test; a server that does not come up is
// a failure under CI and a skip elsewhere.
#define GS_REQUIRE_SERVER(server, config)                                      \
  do {                                                                         \
    if (!(server).Start(config)) {                                             \
      if (::gs::test::UnderCI()) FAIL() << (server).Error();                   \
      GTEST_SKIP() << (server).Error();                                        \
    }                                                                          \
  } while (0)

}  // namespace gs::test
