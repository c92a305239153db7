// The client digest answer against a real web server: lighttpd with digest
// authentication on 127.0.0.1, started by the test in a temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "crypto/MD5.h"
#include "testsupport/TestSupport.h"

extern char** environ;

namespace gs {
namespace {

constexpr const char* kServer = "/usr/sbin/lighttpd";

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection; returns the whole response.
std::string Request(int port, const std::string& head) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  send(fd, head.data(), head.size(), 0);
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) response.append(buf, static_cast<size_t>(n));
  close(fd);
  return response;
}

std::string HeaderValue(const std::string& response, const std::string& name) {
  const size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}

class TDigestServer {
public:
  explicit TDigestServer(const test::TempDir& dir) : FPort(FreePort()) {
    std::ofstream(dir / "index.html") << "secret page\n";
    // user:realm:MD5(user:realm:password)
    std::ofstream(dir / "htdigest") << "Mufasa:gs realm:" << MD5String("Mufasa:gs realm:Circle Of Life", true) << "\n";
    std::ofstream(dir / "lighttpd.conf")
        << "server.document-root = \"" << dir.Path() << "\"\n"
        << "server.bind = \"127.0.0.1\"\nserver.port = " << FPort << "\n"
        << "server.errorlog = \"" << (dir / "error.log") << "\"\n"
        << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
        << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << (dir / "htdigest") << "\"\n"
        << "auth.require = (\"/\" => (\"method\" => \"digest\", \"realm\" => \"gs realm\", \"require\" => "
           "\"valid-user\"))\n";
    const std::string conf = dir / "lighttpd.conf";
    const char* argv[] = {kServer, "-D", "-f", conf.c_str(), nullptr};
    if (posix_spawn(&FPid, kServer, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) FPid = 0;
    // Bounded wait until it listens.
    for (int i = 0; FPid && i < 100; ++i) {
      const int fd = Connect(FPort);
      if (fd >= 0) {
        close(fd);
        FReady = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TDigestServer() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  bool Ready() const { return FReady; }
  int Port() const { return FPort; }

private:
  int FPort;
  pid_t FPid = 0;
  bool FReady = false;
};

TEST(DigestAuthServerTest, AnswerLogsInToLighttpd) {
  if (access(kServer, X_OK) != 0) {
    if (test::UnderCI()) FAIL() << "lighttpd is not installed";
    GTEST_SKIP() << "lighttpd is not installed";
  }
  test::TempDir dir;
  TDigestServer server(dir);
  ASSERT_TRUE(server.Ready()) << "lighttpd did not start";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  const std::string plain = "GET /index.html HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";

  const std::string first = Request(server.Port(), plain);
  ASSERT_EQ(first.rfind("HTTP/1.1 401", 0), 0u) << first;
  const std::string challenge = HeaderValue(first, "WWW-Authenticate");
  ASSERT_EQ(challenge.rfind("Digest ", 0), 0u) << first;

  // The HTTP client appends its method to the challenge.
  const auto withAnswer = [&](const std::string& password) {
    const std::string answer = DigestAuthAnswer(challenge + ", method=GET", "Mufasa", password, "/index.html");
    return Request(server.Port(),
                   "GET /index.html HTTP/1.1\r\n" + host + "Authorization: " + answer + "\r\nConnection: close\r\n\r\n");
  };
  const std::string ok = withAnswer("Circle Of Life");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  EXPECT_NE(ok.find("secret page"), std::string::npos);
  const std::string refused = withAnswer("wrong password");
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
}

}  // namespace
}  // namespace gs
