// The loopback stand-in for the online document converter (a python3
// script of the test data), started through the shared server fixture.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "testsupport/TestServer.h"

namespace gs::test {

// Mode "convert" answers with a text naming what it received, "refuse"
// with an error.
inline TTestServer::TConfig ConvertStandinConfig(const std::string& Mode) {
  TTestServer::TConfig config;
  config.Name = "online converter stand-in";
  // The server runs as the fixture's user, who may not read the source
  // tree: the stand-in is copied into the server's own folder.
  config.Prepare = [](TTestServer& s) {
    std::ifstream in(std::string(GS_TEST_DATA_DIR) + "/convert_standin.py", std::ios::binary);
    std::ofstream(s / "convert_standin.py", std::ios::binary) << in.rdbuf();
    return static_cast<bool>(in);
  };
  config.Command = [Mode](const TTestServer& s) {
    return std::vector<std::string>{"/usr/bin/python3", s / "convert_standin.py", std::to_string(s.Port()), Mode};
  };
  return config;
}

}  // namespace gs::test
