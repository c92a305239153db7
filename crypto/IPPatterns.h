// IP address patterns: the one matcher every subsystem uses for access lists,
// relay lists and pattern-list entries. Exact text, IPv4 wildcards and ranges
// ("10.1-5.*.*"), IPv6 field patterns ("fe80::*") and CIDR blocks (taken from
// the address as written). It sits here, beside the big integers its IPv6
// blocks are computed with, so that the pattern lists of this subsystem use
// it; the socket layer offers it under the same names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace gs {

struct TFGInt;
using TInAddr6 = std::array<uint8_t, 16>;

// Digits and "*" at both ends with only digits, "*", "-", "." and "/"
// between (at least 6 characters), or anything with two ":".
bool IsIPAddressOrMask(const std::string& S);
bool MatchIPPattern(const std::string& IP, const std::string& Pattern);
// Wildcards and blocks compare the first four fields only: an address with
// anything more ("10.0.0.1.evil") or with fields that are not numbers must
// not match them. Missing fields stay allowed (they match "*"); IPv6 texts
// keep their own matching.
bool AddressShapeForPatterns(std::string_view ip);
bool MatchIPPatternView(const std::string& IP, std::string_view Pattern);
// An IPv6 address against a field pattern ("fe80::*", "2001:db8::1-ff").
bool MatchIPv6Pattern(const std::string& IP, const std::string& Pattern);

// At least two ":".
bool LooksLikeIPv6(const std::string& S);
// Eight ":"-separated hexadecimal groups; "::" expands to zero groups; any
// character that is not a hex digit counts as 0. Dotted IPv4 tails are not
// recognised.
TInAddr6 IPv6TextToBytes(const std::string& S);
void IPv6ToBigInt(const std::string& IP, TFGInt& Value);
// Net <= IP <= Net + 2^(128-Bits) - 1; Net is taken as written, not masked.
bool IPv6InPrefix(const std::string& IP, const std::string& Net, int32_t Bits);

// The next "."-separated field of s from pos (pos moves past the "."); empty
// past the end.
std::string_view NextIPv4Field(std::string_view s, size_t& pos);
// 2^(32-Bits) - 1 in 32-bit arithmetic: 0 bits wraps to all ones, 32 or
// more bits give 0.
uint32_t IPv4HostMask(int32_t Bits);
uint32_t IPv4ToCardinal(const std::string& S);
bool IPv4InRange(const std::string& IP, const std::string& Net, int32_t Bits, bool Masked);

}  // namespace gs
