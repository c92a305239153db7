// The real-server fixture's free ports: a test that starts two servers (a web
// server with its TLS side) asks for two ports, and the kernel may offer the
// same free port twice in a row.
#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace gs
