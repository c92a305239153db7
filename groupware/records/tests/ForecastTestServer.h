// nginx serving canned forecasts over HTTPS with the test certificate, for
// the suites that fetch weather: the fixture forecast for location
// 00000.1.11518, an empty one for 00000.1.99999, and on a second port a
// server whose certificate names another host. Requests are counted from
// its access log.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/WebServers.h"

namespace gs::test {

class TForecastTestServer {
public:
  static constexpr char kKey[] = "k3y5ecret";
  static constexpr char kForecastPath[] = "/api/k3y5ecret/forecast/geolookup/lang:EN/q/";

  // Starts nginx with Fixture as the forecast; Error says why not.
  explicit TForecastTestServer(const std::string& Fixture) {
    unsetenv("https_proxy");
    WrongPort = FreeLoopbackPort();
    const TTestCertificates& certs = TTestCertificates::Get();
    TTestServer::TConfig config;
    config.Name = "nginx";
    config.Prepare = [&](TTestServer& s) {
      const std::string folder = s / ("www" + std::string(kForecastPath));
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(Fixture, folder + "zmw:00000.1.11518.xml");
      std::ofstream(folder + "zmw:00000.1.99999.xml") << "";
      std::ofstream(s / "good.pem") << std::ifstream(certs.Good).rdbuf();
      std::ofstream(s / "wrong.pem") << std::ifstream(certs.WrongHost).rdbuf();
      std::ofstream(s / "nginx.conf") << NginxConfigStart(s, s / "access.log") << "  types { text/xml xml; }\n"
                                      << ServerBlock(s, s.Port(), "good.pem") << ServerBlock(s, WrongPort, "wrong.pem")
                                      << "}\n";
      return s.GiveToServer(s.DataDir());
    };
    config.Command = NginxCommand;
    if (!certs.Ok())
      Error = certs.Error;
    else if (!FServer.Start(config))
      Error = FServer.Error();
  }

  int Port() const { return FServer.Port(); }
  size_t Requests() const {
    std::ifstream in(FServer / "access.log");
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  // nginx logs a request after it has answered it: the line may come a
  // moment after the client is done, so wait for it (bounded).
  size_t RequestsAfter(size_t Before) const {
    size_t now = Requests();
    for (int i = 0; i < 200 && now <= Before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = Requests();
    }
    return now;
  }

  std::string Error;
  int WrongPort = 0;

private:
  static std::string ServerBlock(const TTestServer& s, int Port, const char* Pem) {
    return "  server {\n    listen 127.0.0.1:" + std::to_string(Port) + " ssl;\n    root " + (s / "www") +
           ";\n    ssl_certificate " + (s / Pem) + ";\n    ssl_certificate_key " + (s / Pem) + ";\n  }\n";
  }
  TTestServer FServer;
};

}  // namespace gs::test
