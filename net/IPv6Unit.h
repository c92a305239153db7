// IPv6 helpers: socket addresses as text, IPv6 text to bytes and big
// integers, reverse-lookup names, prefix tests and the resolution of a name
// to an IPv6 address over configured DNS servers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

#include "crypto/FGInt.h"
#include "crypto/IPPatterns.h"

namespace gs {

// A socket address of either family as the system takes it: the IPv4 form
// (16 bytes) or the IPv6 form (28 bytes).
union TSockAddrStorage {
  sockaddr sa;
  sockaddr_in in4;
  sockaddr_in6 in6;
};
static_assert(sizeof(TSockAddrStorage) == 28);

// The address functions come with the C library here: always True.
bool IPv6Available();
// The numeric host text of Addr; empty when the system cannot render it.
std::string SockAddrToStr(const TSockAddrStorage& Addr);
std::string IPv6AddressToStr(const TInAddr6& Addr);
// IPv6TextToBytes, LooksLikeIPv6, IPv6ToBigInt and IPv6InPrefix are the IP
// pattern matcher's (crypto/IPPatterns.h).
// The first IPv6 address of Name as text, or "" (always "" while no DNS
// servers for IPv6 are set, or no resolver is installed).
std::string ResolveIPv6Host(const std::string& Name);
// 32 hex digits, least significant nibble first, dot-separated, without
// ".ip6.arpa"; "" for "".
std::string IPv6ReverseName(const std::string& IP);

// The ";"-separated DNS servers used to resolve names to IPv6 addresses
// (empty unless a caller sets it).
std::string& IPv6DNSServers();

// The AAAA lookup over one DNS server that the resolver unit installs: the
// first address of Name, or "" (an upward call from the resolver, which sits
// above this unit's users).
using TIPv6HostResolver = std::string (*)(const std::string& Server, const std::string& Name);
extern TIPv6HostResolver IPv6HostResolver;

void InitializeIPv6Unit();
void FinalizeIPv6Unit();

}  // namespace gs
