/*
 * Renders socket addresses and 16-byte IPv6 addresses as numeric text, builds nibble-reversed
 * names, and looks a host up through a function installed from outside. ResolveIPv6Host returns
 * nothing until both that function and the server list are set. The list is a heap string made on
 * first use and freed by FinalizeIPv6Unit, so references to it end there.
 */
#include "net/IPv6Unit.h"

#include <netdb.h>

#include <algorithm>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"

namespace gs {

TIPv6HostResolver IPv6HostResolver = nullptr;

namespace {

std::string* gIPv6DNSServers = nullptr;
constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

std::string& IPv6DNSServers() {
  if (!gIPv6DNSServers) gIPv6DNSServers = new std::string;
  return *gIPv6DNSServers;
}

bool IPv6Available() { return true; }

std::string SockAddrToStr(const TSockAddrStorage& Addr) {
  char host[1025];
  const socklen_t len = Addr.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(&Addr.sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return std::string();
  return host;
}

std::string IPv6AddressToStr(const TInAddr6& Addr) {
  TSockAddrStorage sa{};
  sa.in6.sin6_family = AF_INET6;
  std::copy(Addr.begin(), Addr.end(), sa.in6.sin6_addr.s6_addr);
  return SockAddrToStr(sa);
}

std::string ResolveIPv6Host(const std::string& Name) {
  const std::string& servers = IPv6DNSServers();
  if (servers.empty() || !IPv6HostResolver) return std::string();
  // Only the first server is asked: "a;b" gives "a", and without a ';' find returns npos, so the
  // whole string is taken.
  const std::string server = servers.substr(0, servers.find(';'));
  std::string result = IPv6HostResolver(server, Name);
  return result == "::" ? std::string() : result;
}

std::string IPv6ReverseName(const std::string& IP) {
  if (IP.empty()) return std::string();
  const TInAddr6 bytes = IPv6TextToBytes(IP);
  std::string out;
  for (int i = 15; i >= 0; --i) {
    if (!out.empty()) out += '.';
    // Low nibble before high, so a last byte of 0x3A starts the name with "A.3".
    out += kHexUpper[bytes[i] & 15];
    out += '.';
    out += kHexUpper[bytes[i] >> 4];
  }
  return out;
}

void InitializeIPv6Unit() {}

void FinalizeIPv6Unit() {
  delete gIPv6DNSServers;
  gIPv6DNSServers = nullptr;
}

}  // namespace gs
