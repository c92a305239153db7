// Address texts and IP patterns from configuration and protocol text: the
// input is split at its first newline into an address and a pattern.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "net/SocketsUnit.h"

namespace {

// An independent reading of the plain IPv4 forms, for addresses and list
// pieces written the way people write them: a dotted quad of decimal
// fields, "net/bits", and four fields each "*", "n" or "n-m". Anything else
// (IPv6, odd spellings) gets no verdict here.
std::optional<std::vector<std::string>> Fields(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '.') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  if (out.size() != 4) return std::nullopt;
  return out;
}

std::optional<uint32_t> Octet(const std::string& f) {
  if (f.empty() || f.size() > 3 || f.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (f.size() > 1 && f[0] == '0') return std::nullopt;
  const uint32_t v = static_cast<uint32_t>(std::stoul(f));
  return v <= 255 ? std::optional<uint32_t>(v) : std::nullopt;
}

std::optional<uint32_t> Quad(const std::string& s) {
  const auto fields = Fields(s);
  if (!fields) return std::nullopt;
  uint32_t v = 0;
  for (const std::string& f : *fields) {
    const auto o = Octet(f);
    if (!o) return std::nullopt;
    v = v << 8 | *o;
  }
  return v;
}

// The verdict of one piece for the address, or none for a form not read here.
std::optional<bool> PieceMatches(uint32_t ip, const std::string& ipText, const std::string& piece) {
  if (const auto exact = Quad(piece)) return *exact == ip && piece == ipText;
  const size_t slash = piece.find('/');
  if (slash != std::string::npos) {
    const auto net = Quad(piece.substr(0, slash));
    const auto bits = Octet(piece.substr(slash + 1));
    if (!net || !bits || *bits > 32) return std::nullopt;
    // "net/bits" runs from net itself over the block's size (net need not be
    // the block's first address; the end wraps as the lists have it).
    const uint32_t size = *bits == 0 ? ~uint32_t(0) : (*bits == 32 ? 0 : ~uint32_t(0) >> *bits);
    return ip >= *net && ip <= static_cast<uint32_t>(*net + size);
  }
  const auto fields = Fields(piece);
  if (!fields) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    const std::string& f = (*fields)[i];
    const uint32_t octet = ip >> (24 - 8 * i) & 0xFF;
    if (f == "*") continue;
    const size_t dash = f.find('-');
    if (dash == std::string::npos) {
      const auto v = Octet(f);
      if (!v) return std::nullopt;
      if (*v != octet) return false;
      continue;
    }
    const auto lo = Octet(f.substr(0, dash)), hi = Octet(f.substr(dash + 1));
    if (!lo || !hi || *lo > *hi) return std::nullopt;
    if (octet < *lo || octet > *hi) return false;
  }
  return true;
}

// The verdict of a ";" list when every piece is of a form read here.
std::optional<bool> ListMatches(const std::string& ipText, const std::string& list) {
  const auto ip = Quad(ipText);
  if (!ip) return std::nullopt;
  bool any = false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t semi = list.find(';', start);
    if (semi == std::string::npos) semi = list.size();
    const std::string piece = list.substr(start, semi - start);
    start = semi + 1;
    if (piece.empty()) continue;
    const auto verdict = PieceMatches(*ip, ipText, piece);
    if (!verdict) return std::nullopt;
    any = any || *verdict;
  }
  return any;
}

}  // namespace

GS_FUZZ_START_UNITS()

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
    // Both roads share their field matcher: the plain forms are also held
    // against a reading of their own.
    if (const auto expected = ListMatches(ip, pattern)) FUZZ_CHECK(walked == *expected);
  }
  (void)gs::MatchIPPattern(ip, pattern);
  return 0;
}
