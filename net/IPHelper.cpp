#include "net/IPHelper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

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

}  // namespace gs
