// prosody as a suite's XMPP server: the hosts and users the test names, its
// client and server-to-server ports on 127.0.0.1, and its resolver (libunbound)
// forwarded to the suite's dnsmasq, so that a dialback check it makes reaches
// the domain the test serves.
#pragma once

#include <string>
#include <vector>

#include "testsupport/TestServer.h"

namespace gs::test {

struct TXMPPHost {
  std::string Domain;
  std::string CertificatePEM;   // key and certificate in one PEM file
  bool RequireTLS = false;      // server streams must take STARTTLS
};

struct TXMPPUser {
  std::string User;  // the local part
  std::string Domain;
  std::string Password;
};

struct TProsodyOptions {
  std::vector<TXMPPHost> Hosts;
  std::vector<TXMPPUser> Users;
  int ClientPort = 0;  // the client port (the server's own port is for server streams)
  int DNSPort = 0;     // the dnsmasq answering its lookups
};

TTestServer::TConfig ProsodyConfig(TProsodyOptions options);

}  // namespace gs::test
