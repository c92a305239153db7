// Address texts and IP patterns from configuration and protocol text: the
// input is split at its first newline into an address and a pattern.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/SocketsUnit.h"
#include "plugin/UnitTable.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::InitializeUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string ip = input.substr(0, nl);
  const std::string pattern = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  uint16_t port = 0;
  std::string host, addr, user, password, s = ip;
  (void)gs::SplitHostPort(ip, &port);
  (void)gs::ParseAddressPort(ip, 25, addr, host, port, true);
  (void)gs::ExtractUserPass(s, user, password);
  (void)gs::IsIPAddressOrMask(ip);
  (void)gs::IsIPAddress(ip);
  (void)gs::IPv4ToCardinal(ip);
  (void)gs::ReverseAddressName(ip);
  // Names would go to the resolver; the patterns are what is fuzzed here.
  if (!gs::IsHostName(ip)) {
    // The prepared list (cached for long lists) must give the walk's verdict.
    const bool walked = gs::MatchIPListWalk(ip, pattern);
    if (gs::MatchIPListPrepared(ip, pattern) != walked) __builtin_trap();
    if (!ip.empty() && !pattern.empty() && gs::MatchIPList(ip, pattern) != walked) __builtin_trap();
  }
  (void)gs::MatchIPPattern(ip, pattern);
  return 0;
}
