// Address text functions and IP patterns of the socket layer.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnitText.h"
#include "net/SocketsUnit.h"

namespace gs {

namespace {

// Splits address text into host and port, tells IPv4, IPv6 and host names apart, and tests an
// address against a ";"-separated pattern list. SplitAddressPort checks its input strictly before
// it hands the split to the lenient ParseAddressPort. MatchIPList turns a host name into an
// address first, then walks a short list piece by piece or asks for the prepared form of a longer
// one. Prepared lists sit in one shared cache behind a mutex; while CreateIPListCache has not run,
// lists of any length are walked.
constexpr size_t kShortStringMax = 255;
constexpr uint32_t kRegExOptions = 256;

constexpr char kIPv4Expression[] =
    "^((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3})$";

// Eight groups with every legal "::" compression, a dotted IPv4 tail in
// place of the last two groups, an optional "/" suffix, white space around.
#define GS_H16 "[0-9A-Fa-f]{1,4}"
#define GS_V4OCTET "(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)"
#define GS_V4 "(" GS_V4OCTET "(\\." GS_V4OCTET "){3})"
// The last 32 bits, written either as two hex groups or as a dotted IPv4 address.
#define GS_LS32 "(" GS_H16 ":" GS_H16 "|" GS_V4 ")"
// Each alternative with "::" fixes how many groups follow it and caps those before it so that both
// sides add up to seven at most; "::" thus stands for at least one group. "2001:db8::1" fits the
// one with a single group after "::" and up to six before it.
constexpr char kIPv6Expression[] =
    "^\\s*("
    "((" GS_H16 ":){6}" GS_LS32 ")"
    "|(::(" GS_H16 ":){5}" GS_LS32 ")"
    "|((" GS_H16 ")?::(" GS_H16 ":){4}" GS_LS32 ")"
    "|(((" GS_H16 ":){0,1}" GS_H16 ")?::(" GS_H16 ":){3}" GS_LS32 ")"
    "|(((" GS_H16 ":){0,2}" GS_H16 ")?::(" GS_H16 ":){2}" GS_LS32 ")"
    "|(((" GS_H16 ":){0,3}" GS_H16 ")?::" GS_H16 ":" GS_LS32 ")"
    "|(((" GS_H16 ":){0,4}" GS_H16 ")?::" GS_LS32 ")"
    "|(((" GS_H16 ":){0,5}" GS_H16 ")?::" GS_H16 ")"
    "|(((" GS_H16 ":){0,6}" GS_H16 ")?::)"
    ")(/.+)?\\s*$";
#undef GS_LS32
#undef GS_V4
#undef GS_V4OCTET
#undef GS_H16

std::string Short(std::string s) {
  if (s.size() > kShortStringMax) s.resize(kShortStringMax);
  return s;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The cast to uint8_t keeps bytes from 0x80 up out of the trim where char is signed. The result is
// a view into the caller's text and must not outlive it.
std::string_view TrimBytes(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// A port number, or 0 (none given) for one outside 1-65535: cutting
// "70000" to 16 bits would name another service's port.
uint16_t PortNumber(const std::string& text) {
  const int64_t value = AnsiToInt64(text);
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

// The host is cut to 255 bytes, and a port of 0 means none was given or it was out of range. Port
// may be null.
std::string SplitHostPort(const std::string& S, uint16_t* Port) {
  std::string host;
  uint16_t port = 0;
  if (!LooksLikeIPv6(S)) {
    port = PortNumber(GetToken(S, 1, ':'));
    host = GetToken(S, 0, ':');
  } else if (!S.empty() && S[0] == '[') {
    // For "[::1]:8080" r is 4, so the host is the three characters after "[" and the port text
    // starts at r + 2. Without a closing bracket the host stays empty and the port 0.
    const size_t r = S.find(']');
    if (r != std::string::npos) {
      host = S.substr(1, r - 1);
      if (r + 1 < S.size() && S[r + 1] == ':' && r + 2 < S.size()) port = PortNumber(S.substr(r + 2));
    }
  } else {
    // An IPv6 address without brackets is taken whole, as its colons cannot be told from a port
    // separator.
    host = S;
  }
  if (Port) *Port = port;
  return Short(host);
}

// On entry port holds the caller's default, and it is kept when the text names no port, also for a
// bare trailing colon as in "host:". The checks before the parse return false with host and port
// untouched.
bool SplitAddressPort(const std::string& text, std::string& host, uint16_t& port) {
  // ParseAddressPort does the split; these checks refuse what it would
  // quietly trim, cut or read as a number (blanks, control bytes, stray
  // brackets, a port outside 1-65535).
  if (text.empty() || text.size() > 255) return false;
  for (char c : text)
    if (static_cast<uint8_t>(c) <= 0x20 || c == 0x7F) return false;
  std::string portText;
  if (text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || text.find_first_of("[]", close + 1) != std::string::npos) return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else if (text.find_first_of("[]") != std::string::npos) {
    return false;
  } else if (!LooksLikeIPv6(text) && text.find(':') != std::string::npos) {
    portText = text.substr(text.find(':') + 1);
  }
  if (!portText.empty()) {
    // Five digits at most keep strtol far from overflow; "99999" gets this far and is refused by
    // the range test below.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    const long value = std::strtol(portText.c_str(), nullptr, 10);
    if (value <= 0 || value > 65535) return false;
  }
  std::string ip, name;
  uint16_t parsed = 0;
  ParseAddressPort(text, port, ip, name, parsed, false);
  host = name.empty() ? ip : name;
  if (!portText.empty()) port = parsed;
  return !host.empty();
}

// Takes the credentials off the front of S and leaves the rest there: "user:pass@host" gives
// "user", "pass" and S = "host". Without a colon, the text before "@" is the password and User
// stays empty.
bool ExtractUserPass(std::string& S, std::string& User, std::string& Password) {
  User.clear();
  Password.clear();
  // The last "@" ends the credentials, so a password may contain one: "a:b@c@host" gives the
  // password "b@c".
  const size_t at = S.rfind('@');
  if (at == std::string::npos) return false;
  const size_t colon = S.find(':');
  // The first colon lies behind the "@", as in "name@host:25", so it belongs to a port. S is left
  // as it was.
  if (colon != std::string::npos && colon > at) return false;
  if (colon != std::string::npos) {
    User = Trim(std::string_view(S).substr(0, colon));
    S.erase(0, colon + 1);
  }
  // Erasing the user has shifted the text, so the position found earlier no longer holds.
  const size_t lastAt = S.rfind('@');
  Password = Trim(std::string_view(S).substr(0, lastAt));
  S.erase(0, lastAt + 1);
  return true;
}

// Fills either IP or Host and leaves the other empty. The result is true for any input, so a
// caller that needs checked text must test it beforehand, as SplitAddressPort does.
bool ParseAddressPort(const std::string& S, int32_t DefaultPort, std::string& IP, std::string& Host, uint16_t& Port,
                      bool KeepMask) {
  std::string s = Trim(S);
  IP.clear();
  Host.clear();
  Port = static_cast<uint16_t>(DefaultPort);
  const size_t open = s.find('['), close = s.find(']');
  if (open != std::string::npos && close != std::string::npos) {
    IP = Short(Trim(open < close ? std::string_view(s).substr(open + 1, close - open - 1) : std::string_view()));
    // Only what follows the bracket is kept, such as ":8080", so the address's own colons cannot
    // disturb the port lookup below.
    s.erase(0, close + 1);
  } else if (LooksLikeIPv6(s)) {
    IP = Short(s);
    // Without brackets there is no way to mark a port, so Port keeps the default.
    return true;
  } else {
    const std::string first = GetToken(s, 0, ':');
    (IsHostName(first) ? Host : IP) = Short(first);
  }
  if (KeepMask) {
    const size_t slash = s.find('/');
    if (slash != std::string::npos) IP = Short(IP + Trim(std::string_view(s).substr(slash)));
  }
  if (s.find(':') != std::string::npos) Port = static_cast<uint16_t>(AnsiToInt(GetToken(s, 1, ':')));
  return true;
}

bool IsHostName(const std::string& S) {
  if (S.empty()) return false;
  return (IsAsciiLetter(S.back()) || IsAsciiLetter(S.front())) && !LooksLikeIPv6(S);
}

// "$" at the very end only: "1.2.3.4\n" is not an address.
bool IsIPv4Text(const std::string& S) { return RegExMatch(kIPv4Expression, S, kRegExOptions | REGEX_DOLLAR_ENDONLY); }
bool IsIPv6Text(const std::string& S) { return RegExMatch(kIPv6Expression, S, kRegExOptions | REGEX_DOLLAR_ENDONLY); }
bool IsIPAddress(const std::string& S) { return IsIPv4Text(S) || IsIPv6Text(S); }

namespace {

// Calls fn with each trimmed, non-empty ";"-separated piece until it says true.
template <typename TFn>
bool AnyListPiece(std::string_view list, TFn fn) {
  size_t start = 0;
  // start may equal the size, for an empty list or after a trailing ";"; substr is still valid
  // there and gives an empty piece, which is skipped.
  while (start <= list.size()) {
    size_t semi = list.find(';', start);
    if (semi == std::string_view::npos) semi = list.size();
    const std::string_view piece = TrimBytes(list.substr(start, semi - start));
    if (!piece.empty() && fn(piece)) return true;
    start = semi + 1;
  }
  return false;
}

// A pattern list taken apart once, with the verdict of the walk over it:
// exact texts in a hash set, IPv4 CIDR blocks as merged intervals of the
// address's number, IPv4 wildcards field by field and grouped by a literal
// first field; what only IPv6 addresses reach is kept as text and walked.
class TPreparedIPList {
public:
  explicit TPreparedIPList(std::string text) : FText(std::move(text)) {
    AnyListPiece(FText, [this](std::string_view piece) {
      Add(piece);
      return false;
    });
    // Sorting by start lets one pass join overlaps, as each interval can then only touch the last
    // one merged. Matches relies on the result being sorted and disjoint.
    std::sort(FRanges.begin(), FRanges.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : FRanges) {
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    FRanges.swap(merged);
  }

  const std::string& Text() const { return FText; }

  bool Matches(const std::string& ip) const {
    if (FExact.count(ip)) return true;
    if (!AddressShapeForPatterns(ip)) return false;
    const uint32_t a = IPv4ToCardinal(ip);
    // Finds the first interval that starts above a; only the one before it can hold a. With 10-20
    // and 30-40, 25 lands on the second, and the first ends at 20, so there is no match. The
    // maximal second value makes an interval starting exactly at a count as "before".
    auto next = std::upper_bound(FRanges.begin(), FRanges.end(), std::make_pair(a, 0xFFFFFFFFu));
    if (next != FRanges.begin() && a <= std::prev(next)->second) return true;
    if (LooksLikeIPv6(ip)) {
      for (const auto& [net, bits] : FIPv6Nets) {
        if (IPv6InPrefix(ip, net, bits)) return true;
      }
      for (const std::string& p : FWildcards) {
        if (MatchIPv6Pattern(ip, p)) return true;
      }
      return false;
    }
    if (FByFirst.empty() && FOtherWild.empty()) return false;
    TAddressFields fields;
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      fields.Text[i] = NextIPv4Field(ip, pos);
      fields.Value[i] = AnsiToInt(std::string(fields.Text[i]));
    }
    // A pattern such as "192.168.*.*" is tried only for addresses whose first field is the text
    // "192".
    if (const auto it = FByFirst.find(std::string(fields.Text[0])); it != FByFirst.end()) {
      for (const TWildcard& w : it->second) {
        if (w.Holds(fields)) return true;
      }
    }
    for (const TWildcard& w : FOtherWild) {
      if (w.Holds(fields)) return true;
    }
    return false;
  }

private:
  struct TAddressFields {
    std::array<std::string_view, 4> Text;
    std::array<int32_t, 4> Value;
  };
  // MatchIPv4Wildcard with the pattern's fields taken apart beforehand.
  struct TWildcard {
    enum TKind : uint8_t { Any, Range, Literal };
    std::array<TKind, 4> Kind;
    std::array<int32_t, 4> Low, High;
    std::array<std::string, 4> Text;

    bool Holds(const TAddressFields& f) const {
      for (int i = 0; i < 4; ++i) {
        if (Kind[i] == Range ? f.Value[i] < Low[i] || f.Value[i] > High[i]
                             : Kind[i] == Literal && f.Text[i] != Text[i])
          return false;
      }
      return true;
    }
  };

  // The slash is looked for before the wildcards, so a piece with both "/" and "*" or "-" is filed
  // as a block.
  void Add(std::string_view piece) {
    if (piece.find_first_of("*-/") == std::string_view::npos) {
      FExact.emplace(piece);
      return;
    }
    if (const size_t slash = piece.find('/'); slash != std::string_view::npos) {
      const int32_t bits = AnsiToInt(std::string(piece.substr(slash + 1)));
      std::string net(piece.substr(0, slash));
      if (LooksLikeIPv6(net)) {
        FIPv6Nets.emplace_back(std::move(net), bits);
      } else {
        const uint32_t n = IPv4ToCardinal(net);
        const uint32_t high = n + IPv4HostMask(bits);
        if (high >= n) FRanges.emplace_back(n, high);  // a wrapped block holds nothing
      }
      return;
    }
    // Kept as text even when it is also split into fields below, because the IPv6 branch of
    // Matches reads this list alone.
    FWildcards.emplace_back(piece);
    if (std::count(piece.begin(), piece.end(), '.') != 3) return;
    TWildcard w{};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      const std::string_view field = NextIPv4Field(piece, pos);
      if (field == "*") {
        w.Kind[i] = TWildcard::Any;
      } else if (const size_t dash = field.find('-'); dash != std::string_view::npos) {
        w.Kind[i] = TWildcard::Range;
        w.Low[i] = AnsiToInt(std::string(field.substr(0, dash)));
        w.High[i] = AnsiToInt(std::string(field.substr(dash + 1)));
      } else {
        w.Kind[i] = TWildcard::Literal;
        w.Text[i] = std::string(field);
      }
    }
    if (w.Kind[0] == TWildcard::Literal) {
      // The key is copied before w is emptied: std::move is a mere cast, and the move itself
      // happens inside push_back.
      FByFirst[w.Text[0]].push_back(std::move(w));
    } else {
      FOtherWild.push_back(std::move(w));
    }
  }

  std::string FText;
  std::unordered_set<std::string> FExact;
  // Both ends are inclusive.
  std::vector<std::pair<uint32_t, uint32_t>> FRanges;
  std::vector<std::pair<std::string, int32_t>> FIPv6Nets;
  std::vector<std::string> FWildcards;  // as text, for IPv6 addresses
  std::unordered_map<std::string, std::vector<TWildcard>> FByFirst;
  std::vector<TWildcard> FOtherWild;
};

// Lists given again and again as the same text (configuration values) are
// prepared once. Shorter lists are walked: that is as quick as a look-up.
constexpr size_t kCachedListMinSize = 128;
// When full, the list added first is dropped; a hit does not renew a list's place.
constexpr size_t kCachedListCount = 16;

// Lock guards the vector only. The lists are const once built, so they are searched without it.
struct TIPListCache {
  std::mutex Lock;
  std::vector<std::shared_ptr<const TPreparedIPList>> Lists;  // oldest first
};
TIPListCache* gIPListCache = nullptr;  // made by the unit's start-up

// Needs gIPListCache to be set. Candidates of equal length are copied out under the lock and
// compared after it, so long texts do not hold up other threads. The shared pointers keep a list
// alive even if it is dropped from the cache meanwhile.
std::shared_ptr<const TPreparedIPList> PreparedIPList(const std::string& list) {
  std::vector<std::shared_ptr<const TPreparedIPList>> sameSize;
  {
    std::lock_guard<std::mutex> guard(gIPListCache->Lock);
    for (const auto& p : gIPListCache->Lists) {
      if (p->Text().size() == list.size()) sameSize.push_back(p);
    }
  }
  for (const auto& p : sameSize) {
    if (std::memcmp(p->Text().data(), list.data(), list.size()) == 0) return p;
  }
  // Built outside the lock as well. Two threads that miss at once may both add the same text,
  // which costs a slot but does not change a verdict.
  auto prepared = std::make_shared<const TPreparedIPList>(list);
  std::lock_guard<std::mutex> guard(gIPListCache->Lock);
  auto& lists = gIPListCache->Lists;
  if (lists.size() >= kCachedListCount) lists.erase(lists.begin());
  lists.push_back(prepared);
  return prepared;
}

}  // namespace

bool MatchIPListWalk(const std::string& IP, const std::string& List) {
  return AnyListPiece(List, [&IP](std::string_view piece) { return MatchIPPatternView(IP, piece); });
}

// Prepares the list for this one call and bypasses the cache.
bool MatchIPListPrepared(const std::string& IP, const std::string& List) {
  return TPreparedIPList(List).Matches(IP);
}

bool MatchIPList(const std::string& Host, const std::string& List) {
  if (Host.empty() || List.empty()) return false;
  // A name is replaced by its resolved address, so the list is not compared with the name itself.
  // Without a resolver the match goes on with empty text.
  const std::string host = IsHostName(Host) ? (HostToIPv4 ? HostToIPv4(Host) : std::string()) : Host;
  if (List.size() < kCachedListMinSize || !gIPListCache) return MatchIPListWalk(host, List);
  return PreparedIPList(List)->Matches(host);
}

// The pointer is tested and set without a lock, so this belongs before other threads call
// MatchIPList. A second call keeps the existing cache.
void CreateIPListCache() {
  if (!gIPListCache) gIPListCache = new TIPListCache();
}

// No MatchIPList call may be running, as the mutex goes with the cache. Later calls find null and
// walk their lists.
void FreeIPListCache() {
  delete gIPListCache;
  gIPListCache = nullptr;
}

std::string ReverseLabels(const std::string& S) {
  if (S.empty()) return std::string();
  std::string result;
  size_t end = S.size();
  for (size_t dot; (dot = S.rfind('.', end - 1)) != std::string::npos && end > 0; end = dot) {
    result.append(S, dot + 1, end - dot - 1);
    result += '.';
    // A leading dot leaves an empty label for the end, so ".a" gives "a.".
    if (dot == 0) {
      end = 0;
      break;
    }
  }
  result.append(S, 0, end);
  return result;
}

// The IPv4 branch returns the bare reversed labels, with no zone name appended.
std::string ReverseAddressName(const std::string& IP) {
  return LooksLikeIPv6(IP) ? IPv6ReverseName(IP) : ReverseLabels(IP);
}

}  // namespace gs
