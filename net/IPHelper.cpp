/*
 * Turns the resolver file and the interface list into semicolon-separated text, and judges whether
 * addresses are public. The host check looks a name up and passes its answers to the IPv4 or IPv6
 * test, stopping at the first refusal; the IPv6 test hands mapped addresses on to the IPv4 one. No
 * results are kept between calls, and the one piece of shared state is the resolver file's path.
 */
#include "net/IPHelper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"

namespace gs {

const char* ResolverConfigFile = "/etc/resolv.conf";

namespace {

constexpr char kNameServerKeyword[] = "nameserver";

}  // namespace

bool LoadIPHelper() { return true; }

std::string GetDNSServerList() {
  const std::string text = LoadFileToString(ResolverConfigFile, false, false, false);
  std::string result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    constexpr size_t keywordLength = sizeof(kNameServerKeyword) - 1;
    if (line.compare(0, keywordLength, kNameServerKeyword) != 0 || line.size() <= keywordLength ||
        (line[keywordLength] != ' ' && line[keywordLength] != '\t'))
      continue;
    std::string address = Trim(std::string_view(line).substr(keywordLength));
    address = address.substr(0, address.find_first_of(" \t#;"));
    if (address.empty()) continue;
    if (!result.empty()) result += ';';
    result += address;
  }
  return result;
}

std::string GetLocalIPAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::string();
  std::string result;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) || in->sin_addr.s_addr == 0) continue;
    result += text;
    result += ';';
  }
  freeifaddrs(list);
  return result;
}

bool PublicIPv4(uint32_t a) {
  const uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xFF;
  if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224) return false;  // this network, private, loopback, multicast
  if (b0 == 169 && b1 == 254) return false;                          // link-local
  // Covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32 and passes.
  if (b0 == 172 && (b1 & 0xF0) == 16) return false;
  if (b0 == 192 && b1 == 168) return false;
  // The top two bits of the second byte must be 01, which covers 100.64 to 100.127.
  if (b0 == 100 && (b1 & 0xC0) == 64) return false;  // shared address space
  return true;
}

bool PublicIPv6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static const uint8_t zero[16] = {};
  if (std::equal(b, b + 15, zero) && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                     // link-local
  if ((b[0] & 0xFE) == 0xFC) return false;                                     // unique local
  if (b[0] == 0xFF) return false;                                              // multicast
  if (std::equal(b, b + 10, zero) && b[10] == 0xFF && b[11] == 0xFF)           // mapped IPv4
    return PublicIPv4((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]);
  return true;
}

bool ResolvesToPublicAddresses(const std::string& Host, bool* Resolved) {
  if (Resolved) *Resolved = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(Host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  bool allowed = true;
  // One non-public answer refuses the host, even when others are public.
  for (const addrinfo* a = found; a && allowed; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      allowed = PublicIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
    else if (a->ai_family == AF_INET6)
      allowed = PublicIPv6(reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    else
      allowed = false;
  }
  freeaddrinfo(found);
  // Set even when the result is False, so a caller can tell a refused address from a failed
  // lookup.
  if (Resolved) *Resolved = true;
  return allowed;
}

}  // namespace gs
