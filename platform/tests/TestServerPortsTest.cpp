// The real-server fixture's ports and starts: a test that starts two servers (a web
// server with its TLS side) asks for two ports, and the kernel may offer the
// same free port twice in a row.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testsupport/TestServer.h"

namespace gs {
namespace {

TEST(TestServerPorts, NoPortIsHandedOutTwice) {
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    const int port = test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out again at call " << i;
  }
}

// A server that ends before it answers (its port taken by a suite beside
// this one, say) is started again on another port, twice at most.
TEST(TestServerStart, AServerEndingEarlyIsStartedAgainOnAnotherPort) {
  for (const int endings : {1, 2, 3}) {
    SCOPED_TRACE(endings);
    std::vector<int> ports;
    test::TTestServer::TConfig config;
    config.Name = "listener";
    config.ReadyTimeoutMs = 10000;
    config.Prepare = [&ports](test::TTestServer& s) {
      ports.push_back(s.Port());
      return true;
    };
    config.Command = [&ports, endings](const test::TTestServer&) -> std::vector<std::string> {
      if (static_cast<int>(ports.size()) <= endings) return {"sh", "-c", "echo taken >&2; exit 3"};
      return {"sh", "-c", "touch ready; exec sleep 60"};
    };
    config.Ready = [](const test::TTestServer& s) {
      return std::filesystem::exists(s / "ready");
    };
    test::TTestServer server;
    const bool up = server.Start(config);
    EXPECT_EQ(up, endings < 3) << server.Error();
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(std::min(endings + 1, 3)));
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size());
    if (!up) {
      EXPECT_NE(server.Error().find("ended before it answered (exit 3): taken"), std::string::npos) << server.Error();
    }
  }
}

}  // namespace
}  // namespace gs
