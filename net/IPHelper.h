// The machine's network set-up: its DNS servers and the IPv4 addresses of its
// network interfaces.
#pragma once

#include <netinet/in.h>

#include <cstdint>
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

// Whether an address (IPv4 in host order) is a public unicast one: not
// this-network, private, shared, loopback, link-local, unique local or
// multicast (an IPv4-mapped IPv6 address is judged as its IPv4 address).
bool PublicIPv4(uint32_t a);
bool PublicIPv6(const in6_addr& a);
// Whether the system resolver gives Host and every address it gives is a
// public one; Resolved (when given) says whether it gave any.
bool ResolvesToPublicAddresses(const std::string& Host, bool* Resolved = nullptr);

// Where the resolver configuration is read from (a setting for tests).
extern const char* ResolverConfigFile;

}  // namespace gs
