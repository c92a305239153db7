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
// BigIntCompareMagnitude's answers.
constexpr int32_t kBigIntGreater = 0;
constexpr int32_t kBigIntSmaller = 1;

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

TInAddr6 IPv6TextToBytes(const std::string& S) {
  TInAddr6 result{};
  std::string s = Trim(S);
  const size_t gap = s.find("::");
  if (gap != std::string::npos) {
    const int colons = static_cast<int>(std::count(s.begin(), s.end(), ':'));
    std::string filler;
    for (int i = colons; i < 8; ++i) filler += "0:";
    s.erase(gap, 1);
    s.insert(gap + 1, filler);
  }
  size_t start = 0;
  for (int group = 0; group < 8; ++group) {
    size_t end = s.find(':', start);
    const std::string field = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const uint32_t value = static_cast<uint32_t>(HexToInt(field));
    result[2 * group] = static_cast<uint8_t>(value >> 8);
    result[2 * group + 1] = static_cast<uint8_t>(value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

bool LooksLikeIPv6(const std::string& S) { return std::count(S.begin(), S.end(), ':') >= 2; }

std::string ResolveIPv6Host(const std::string& Name) {
  const std::string& servers = IPv6DNSServers();
  if (servers.empty() || !IPv6HostResolver) return std::string();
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
    out += kHexUpper[bytes[i] & 15];
    out += '.';
    out += kHexUpper[bytes[i] >> 4];
  }
  return out;
}

void IPv6ToBigInt(const std::string& IP, TFGInt& Value) {
  const TInAddr6 bytes = IPv6TextToBytes(IP);
  BigIntFromBytes(std::string(bytes.begin(), bytes.end()), Value);
}

bool IPv6InPrefix(const std::string& IP, const std::string& Net, int32_t Bits) {
  TFGInt a, n, m, upper;
  IPv6ToBigInt(IP, a);
  IPv6ToBigInt(Net, n);
  const int32_t hostBits = Bits >= 128 ? 0 : 128 - (Bits < 0 ? 0 : Bits);
  BigIntFromBitText("0" + std::string(static_cast<size_t>(hostBits), '1'), m);
  BigIntAdd(n, m, upper);
  const int32_t low = BigIntCompareMagnitude(a, n);
  const int32_t high = BigIntCompareMagnitude(a, upper);
  return low != kBigIntSmaller && high != kBigIntGreater;
}

void InitializeIPv6Unit() {}

void FinalizeIPv6Unit() {
  delete gIPv6DNSServers;
  gIPv6DNSServers = nullptr;
}

}  // namespace gs
