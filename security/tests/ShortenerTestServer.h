// The link-shortening service as the suites play it: nginx on loopback over
// HTTPS with the test certificate. "/api/shorten" answers a JSON reply with
// kTestShortLink in "short_url"; "/text/api/shorten" answers a text that is
// no JSON.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "testsupport/WebServers.h"

namespace gs::test {

inline constexpr char kTestShortLink[] = "https://s.test/x1";

// Starts the service into Server; "" when it runs, else why not.
inline std::string StartShortenerServer(std::unique_ptr<TTestServer>& Server) {
  unsetenv("https_proxy");
  Server = std::make_unique<TTestServer>();
  const TTestCertificates& certs = TTestCertificates::Get();
  const TTestServer::TConfig config = NginxServer([&certs](TTestServer& s) {
    std::ofstream(s / "server.pem") << std::ifstream(certs.Good).rdbuf();
    std::ostringstream servers;
    servers << "  server {\n    listen 127.0.0.1:" << s.Port() << " ssl;\n"
            << "    ssl_certificate " << (s / "server.pem") << ";\n    ssl_certificate_key " << (s / "server.pem")
            << ";\n    location = /api/shorten { default_type application/json;"
            << " return 200 '{\"short_url\":\"" << kTestShortLink << "\",\"id\":1}'; }\n"
            << "    location = /text/api/shorten { default_type text/plain; return 200 'short: x1'; }\n"
            << "  }\n";
    return servers.str();
  });
  if (!certs.Ok()) return certs.Error;
  return Server->Start(config) ? std::string() : Server->Error();
}

// The server of one suite: Start in its SetUpTestSuite, Stop in its
// TearDownTestSuite, Require first in each test's SetUp (a server that did
// not start skips the test, or fails it under CI).
struct TShortenerSuite {
  static void Start() { StartError = StartShortenerServer(Server); }
  static void Stop() { Server.reset(); }
  static void Require() {
    if (StartError.empty()) return;
    if (UnderCI()) FAIL() << StartError;
    GTEST_SKIP() << StartError;
  }
  static std::string URL(const std::string& Path = std::string()) {
    return "https://localhost:" + std::to_string(Server->Port()) + Path;
  }
  static inline std::unique_ptr<TTestServer> Server;
  static inline std::string StartError;
};

}  // namespace gs::test
