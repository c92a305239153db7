// The client digest answer against a real web server: lighttpd with digest
// authentication on 127.0.0.1, started through the shared server fixture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/MD5.h"
#include "testsupport/TestSupport.h"
#include "testsupport/WebServers.h"

namespace gs {
namespace {

int Connect(int port) { return test::ConnectLoopback(port, false, 5000); }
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

// Both hashes of RFC 7616 against the same server software.
class DigestAuthServerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DigestAuthServerTest, AnswerLogsInToLighttpd) {
  test::TTestServer server;
  GS_REQUIRE_SERVER(server, test::LighttpdDigestServer("gs realm", "Mufasa", "Circle Of Life", GetParam(),
                                                       "secret page\n"));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  const std::string plain = "GET /index.html HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";

  const std::string first = Request(server.Port(), plain);
  ASSERT_EQ(first.rfind("HTTP/1.1 401", 0), 0u) << first;
  const std::string challenge = HeaderValue(first, "WWW-Authenticate");
  ASSERT_EQ(challenge.rfind("Digest ", 0), 0u) << first;
  EXPECT_EQ(GetDigestParam("algorithm", challenge), GetParam());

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

INSTANTIATE_TEST_SUITE_P(Algorithms, DigestAuthServerTest, ::testing::Values("MD5", "SHA-256"));

}  // namespace
}  // namespace gs
