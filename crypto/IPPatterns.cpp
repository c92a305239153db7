/*
 * Matches an address text against one pattern: exact text, dotted fields with wildcards or ranges,
 * IPv6 field patterns or CIDR blocks. MatchIPPatternView makes the choice: a pattern without "*",
 * "-" or "/" is a plain string comparison, and the rest first need an address of the right shape.
 * IPv4 blocks are compared in 32-bit arithmetic, while IPv6 blocks go through a 16-byte form into
 * big integers.
 */
#include "crypto/IPPatterns.h"

#include <algorithm>
#include <string_view>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "crypto/FGInt.h"

namespace gs {

namespace {

// BigIntCompareMagnitude's answers.
constexpr int32_t kBigIntGreater = 0;
constexpr int32_t kBigIntSmaller = 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Field by field: "*" takes any field, a range takes a number inside it,
// any other field must equal the address's field as written.
bool MatchIPv4Wildcard(std::string_view IP, std::string_view Pattern) {
  if (std::count(Pattern.begin(), Pattern.end(), '.') != 3) return false;
  size_t ipPos = 0, patPos = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string_view ipField = NextIPv4Field(IP, ipPos);
    const std::string_view patField = NextIPv4Field(Pattern, patPos);
    if (patField == "*") continue;
    // A range includes both its ends and compares numbers. A plain field is compared as text, so
    // "01" does not equal "1".
    if (const size_t dash = patField.find('-'); dash != std::string_view::npos) {
      const int32_t value = AnsiToInt(std::string(ipField));
      if (value < AnsiToInt(std::string(patField.substr(0, dash))) ||
          value > AnsiToInt(std::string(patField.substr(dash + 1))))
        return false;
    } else if (ipField != patField) {
      return false;
    }
  }
  return true;
}

// One IPv6 pattern field against a group: "*", a hex value or a hex range.
bool IPv6FieldHolds(const std::string& f, uint32_t group) {
  if (f == "*") return true;
  const size_t dash = f.find('-');
  const std::string low = dash == std::string::npos ? f : f.substr(0, dash);
  const std::string high = dash == std::string::npos ? f : f.substr(dash + 1);
  if (!IsNumeric(low, true) || !IsNumeric(high, true)) return false;
  return group >= static_cast<uint32_t>(HexToInt(low)) && group <= static_cast<uint32_t>(HexToInt(high));
}

}  // namespace

std::string_view NextIPv4Field(std::string_view s, size_t& pos) {
  if (pos > s.size()) return std::string_view();
  const size_t dot = s.find('.', pos);
  const size_t end = dot == std::string_view::npos ? s.size() : dot;
  const std::string_view field = s.substr(pos, end - pos);
  // One past the size marks the text as used up, which differs from standing at an empty last
  // field: for "10." the first call leaves pos at 3 and the second, returning an empty field, sets
  // it to 4.
  pos = dot == std::string_view::npos ? s.size() + 1 : dot + 1;
  return field;
}

uint32_t IPv4HostMask(int32_t Bits) {
  const int32_t exponent = 32 - Bits;
  // The two outer cases keep the shift below 32, where it is defined. 24 bits give (1 << 8) - 1 =
  // 255.
  return exponent <= 0 ? 0u : exponent >= 32 ? 0xFFFFFFFFu : (1u << exponent) - 1u;
}

TInAddr6 IPv6TextToBytes(const std::string& S) {
  TInAddr6 result{};
  std::string s = Trim(S);
  const size_t gap = s.find("::");
  if (gap != std::string::npos) {
    // "fe80::1" has two colons, so six "0:" are made. One colon of the pair goes and the filler
    // follows the other, giving fe80:0:0:0:0:0:0:1, which is eight groups.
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
    // High byte first; only the low 16 bits of a group are kept. Groups that the text lacks stay
    // zero.
    result[2 * group] = static_cast<uint8_t>(value >> 8);
    result[2 * group + 1] = static_cast<uint8_t>(value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

bool LooksLikeIPv6(const std::string& S) { return std::count(S.begin(), S.end(), ':') >= 2; }

void IPv6ToBigInt(const std::string& IP, TFGInt& Value) {
  const TInAddr6 bytes = IPv6TextToBytes(IP);
  BigIntFromBytes(std::string(bytes.begin(), bytes.end()), Value);
}

bool IPv6InPrefix(const std::string& IP, const std::string& Net, int32_t Bits) {
  TFGInt a, n, m, upper;
  IPv6ToBigInt(IP, a);
  IPv6ToBigInt(Net, n);
  const int32_t hostBits = Bits >= 128 ? 0 : 128 - (Bits < 0 ? 0 : Bits);
  // The leading "0" keeps the text from being empty when no host bits remain. 120 bits give "0"
  // and eight ones, which is 255.
  BigIntFromBitText("0" + std::string(static_cast<size_t>(hostBits), '1'), m);
  BigIntAdd(n, m, upper);
  const int32_t low = BigIntCompareMagnitude(a, n);
  const int32_t high = BigIntCompareMagnitude(a, upper);
  return low != kBigIntSmaller && high != kBigIntGreater;
}

bool MatchIPv6Pattern(const std::string& IP, const std::string& Pattern) {
  const TInAddr6 bytes = IPv6TextToBytes(IP);
  int32_t j = 0;
  bool gap = false;
  for (int i = 0; i < 8; ++i) {
    const uint32_t group = uint32_t(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    // After a "::" in the pattern, j rests on its empty field while the groups are zero, and the
    // first non-zero group steps over it. With 2001:db8::5 and "2001:db8::1-ff", groups 2 to 6
    // rest on field 2, then group 7 moves to field 3, where 5 lies within the range.
    if (gap && group != 0) ++j;
    const std::string f = GetToken(Pattern, j, ':');
    if (!f.empty() || group != 0) {
      ++j;
      if (!IPv6FieldHolds(f, group)) return false;
    } else {
      gap = true;
    }
  }
  return true;
}

bool AddressShapeForPatterns(std::string_view ip) {
  if (LooksLikeIPv6(std::string(ip))) return true;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string_view field = NextIPv4Field(ip, pos);
    if (field.size() > 3 || field.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  // Only a text read to its end leaves pos beyond the size. "10.0.0.1.evil" still has text at pos
  // 9 after four fields, so it is refused.
  return pos > ip.size();
}

bool MatchIPPatternView(const std::string& IP, std::string_view Pattern) {
  if (Pattern.find_first_of("*-/") == std::string_view::npos) return IP == Pattern;
  if (!AddressShapeForPatterns(IP)) return false;
  const size_t slash = Pattern.find('/');
  if (slash != std::string_view::npos) {
    const int32_t bits = AnsiToInt(std::string(Pattern.substr(slash + 1)));
    const std::string net(Pattern.substr(0, slash));
    if (LooksLikeIPv6(net)) return LooksLikeIPv6(IP) && IPv6InPrefix(IP, net, bits);
    return IPv4InRange(IP, net, bits, false);
  }
  return LooksLikeIPv6(IP) ? MatchIPv6Pattern(IP, std::string(Pattern)) : MatchIPv4Wildcard(IP, Pattern);
}

bool MatchIPPattern(const std::string& IP, const std::string& Pattern) { return MatchIPPatternView(IP, Pattern); }

bool IsIPAddressOrMask(const std::string& S) {
  if (S.empty()) return false;
  if (LooksLikeIPv6(S)) return true;
  if (S.size() < 6) return false;
  auto edge = [](char c) { return IsDigit(c) || c == '*'; };
  if (!edge(S.front()) || !edge(S.back())) return false;
  for (char c : S)
    if (!IsDigit(c) && c != '*' && c != '-' && c != '.' && c != '/') return false;
  return true;
}

uint32_t IPv4ToCardinal(const std::string& S) {
  uint32_t result = 0;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) result = result * 256u + static_cast<uint32_t>(AnsiToInt(std::string(NextIPv4Field(S, pos))));
  return result;
}

bool IPv4InRange(const std::string& IP, const std::string& Net, int32_t Bits, bool Masked) {
  const uint32_t a = IPv4ToCardinal(IP), n = IPv4ToCardinal(Net);
  const uint32_t m = IPv4HostMask(Bits);
  if (Masked) return (a & ~m) == (n & ~m);
  // The sum wraps as the callers have always had it.
  return a >= n && a <= n + m;
}

}  // namespace gs
