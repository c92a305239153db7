// A command-line peer (openssl, socat) started by a test on a free loopback
// port, stopped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"
#include "testsupport/TestServer.h"

namespace gs::test {

class TLoopbackPeer {
public:
  // Runs tool with args; with waitHost set, until Port accepts there.
  bool Start(const std::string& tool, const std::vector<std::string>& args, const std::string& waitHost) {
    const std::string path = FindTool(tool);
    if (path.empty()) {
      FError = tool + " is not installed";
      return false;
    }
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    TSpawnOptions options;
    options.OutputFile = FDir / "peer.log";
    if (!FProcess.Start(argv, options) || (!waitHost.empty() && !WaitForPort(Port, 15000, waitHost))) {
      FError = tool + " did not come up: " + FProcess.LastError();
      return false;
    }
    return true;
  }
  // A file in the peer's folder (scripts, replies).
  std::string File(const std::string& name, const std::string& content) const {
    if (FILE* f = std::fopen((FDir / name).c_str(), "wb")) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    return FDir / name;
  }
  const std::string& Error() const { return FError; }
  uint16_t Port = static_cast<uint16_t>(FreeLoopbackPort());

private:
  TempDir FDir;
  TChildProcess FProcess;
  std::string FError;
};

// A listening TCP socket on 127.0.0.1 at a port the system picks (set in
// port) for peers a test scripts itself; -1 on failure.
inline int ListenOnLoopback(uint16_t& port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Starts a peer; a peer that does not come up fails under CI, skips elsewhere.
#define GS_REQUIRE_PEER(peer, ...)                         \
  do {                                                     \
    if (!(peer).Start(__VA_ARGS__)) {                      \
      if (::gs::test::UnderCI()) FAIL() << (peer).Error(); \
      GTEST_SKIP() << (peer).Error();                      \
    }                                                      \
  } while (0)

}  // namespace gs::test
