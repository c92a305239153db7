// The machine's network set-up: its DNS servers and the IPv4 addresses of its
// network interfaces.
#pragma once

#include <string>

namespace gs {

// The interface and resolver data come from the C library: always True.
bool LoadIPHelper();
// The name servers of the system resolver's configuration, ";"-separated
// (no final ";"); "" when none are configured.
std::string GetDNSServerList();
// The IPv4 address of every interface that is up, loopback aside, each
// followed by ";"; "" when there is none.
std::string GetLocalIPAddresses();

// Where the resolver configuration is read from (a setting for tests).
extern const char* ResolverConfigFile;

}  // namespace gs
