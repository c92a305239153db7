// dnsmasq as a suite's DNS server: it answers from the given configuration
// lines alone (no upstream, no hosts file) on the fixture's loopback port.
#pragma once

#include <string>

#include "testsupport/TestServer.h"

namespace gs::test {

TTestServer::TConfig DnsmasqConfig(std::string zoneLines);

}  // namespace gs::test
