/*
 * Builds the start recipe for a foreground dnsmasq: the zone lines are written to zone.conf in the
 * server's folder, and the command line names that file as the configuration.
 */
#include "testsupport/DNSServers.h"

#include <fstream>
#include <vector>

namespace gs::test {

TTestServer::TConfig DnsmasqConfig(std::string zoneLines) {
  TTestServer::TConfig config;
  config.Name = "dnsmasq";
  // Holds its own copy of the lines, since it runs after DnsmasqConfig has returned.
  config.Prepare = [zoneLines](TTestServer& s) {
    std::ofstream(s / "zone.conf") << zoneLines;
    return s.GiveToServer(s / "zone.conf");
  };
  config.Command = [](const TTestServer& s) {
    return std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                    "--port=" + std::to_string(s.Port()), "--listen-address=127.0.0.1",
                                    "--bind-interfaces", "--conf-file=" + (s / "zone.conf"),
                                    "--user=" + s.Account().Name, "--pid-file=", "--log-facility=-"};
  };
  config.ReadyTimeoutMs = 10000;
  return config;
}

}  // namespace gs::test
