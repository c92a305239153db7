// Address text functions and IP patterns.
#include <gtest/gtest.h>

#include <string>

#include "net/SocketsUnit.h"

namespace gs {
namespace {

// The return value is the host and the pointer receives the port, where 0 means that no usable
// port was given. An unclosed bracket yields an empty host, and text with several colons and no
// brackets, such as fe80::1, is taken whole as the host instead of being cut at a colon.
TEST(AddressText, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"mail.example.org:2525", "mail.example.org", 2525},
      {" mail.example.org ", "mail.example.org", 0},
      {"[::1]:25", "::1", 25},
      {"[::1]:", "::1", 0},
      {"[::1", "", 0},
      {"fe80::1", "fe80::1", 0},
      // A number past 16 bits names no port (not its low 16 bits).
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"10.0.0.1:65536", "10.0.0.1", 0},
      {"10.0.0.1:70000", "10.0.0.1", 0},
      {"[::1]:99999", "::1", 0},
      {"10.0.0.1:-25", "10.0.0.1", 0},
  };
  for (const Case& c : cases) {
    // No row expects 99, so a call that leaves the port unwritten fails even in the rows that
    // expect 0.
    uint16_t port = 99;
    EXPECT_EQ(SplitHostPort(c.in, &port), c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
  // A null port pointer is allowed when the caller wants just the host. Overlong input is cut
  // rather than refused: 300 characters come back as 255.
  EXPECT_EQ(SplitHostPort(std::string(300, 'a'), nullptr).size(), 255u);
}

TEST(AddressText, ExtractUserPass) {
  // The string is edited in place: a successful call strips the credentials and the '@' and leaves
  // the bare address. The blanks around the password are trimmed as well.
  std::string s = "joe: secret @mail.example.org";
  std::string user, password;
  EXPECT_TRUE(ExtractUserPass(s, user, password));
  EXPECT_EQ(user, "joe");
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(s, "mail.example.org");

  // A single word before the '@' counts as the password, not the user. Since user still holds
  // "joe" from the call above, the empty result also proves that it is cleared.
  s = "token@host";
  EXPECT_TRUE(ExtractUserPass(s, user, password));
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "token");
  EXPECT_EQ(s, "host");

  // Here the only colon follows the '@', so it belongs to the port and does not separate user from
  // password. The call refuses and must leave the address whole, because the caller goes on using
  // it.
  s = "joe@host:25";
  EXPECT_FALSE(ExtractUserPass(s, user, password));
  EXPECT_EQ(s, "joe@host:25");
  s = "host:25";
  EXPECT_FALSE(ExtractUserPass(s, user, password));
}

TEST(AddressText, ParseAddressPort) {
  struct Case {
    const char* in;
    const char* ip;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"192.0.2.7:5061", "192.0.2.7", "", 5061},
      {"sip.example.org", "", "sip.example.org", 5060},
      {" [2001:db8::1]:5061 ", "2001:db8::1", "", 5061},
      {"2001:db8::1", "2001:db8::1", "", 5060},
      {"sip.example.org:7000", "", "sip.example.org", 7000},
  };
  for (const Case& c : cases) {
    // Each row fills either ip or host and expects the other to be empty. Starting both at "x"
    // catches a call that sets one and forgets to clear the other.
    std::string ip = "x", host = "x";
    uint16_t port = 0;
    // The second argument is the port used when the text has none, which is where 5060 comes from
    // in the second and fourth rows.
    EXPECT_TRUE(ParseAddressPort(c.in, 5060, ip, host, port, false));
    EXPECT_EQ(ip, c.ip) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
  std::string ip, host;
  uint16_t port = 0;
  // With the last argument true the prefix length stays with the address: the brackets go, but
  // "/32" is kept in ip.
  ParseAddressPort("[2001:db8::]/32", 0, ip, host, port, true);
  EXPECT_EQ(ip, "2001:db8::/32");
}

// The strict form for URLs and settings: what ParseAddressPort would trim,
// cut or misread is refused; the port keeps its default when none is given.
TEST(AddressText, SplitAddressPortIsStrict) {
  // For rows with ok false the host and port columns are placeholders that are not compared.
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"example.org", true, "example.org", 80},
      {"example.org:8080", true, "example.org", 8080},
      {"example.org:", true, "example.org", 80},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"[::1]:8443", true, "::1", 8443},
      {"[::1]", true, "::1", 80},
      {"2001:db8::1", true, "2001:db8::1", 80},
      {"example.org:0", false, "", 0},
      {"example.org:65536", false, "", 0},
      {"example.org:80x", false, "", 0},
      {"example.org:-1", false, "", 0},
      {"exa mple.org", false, "", 0},
      {" example.org", false, "", 0},
      {"example.org\r\nX: y", false, "", 0},
      {"example\x7F.org", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
      {"a[::1]:80", false, "", 0},
      {":80", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    // The port is both input and output: the caller loads the default first, and "example.org" and
    // "example.org:" both leave 80 in place.
    uint16_t port = 80;
    ASSERT_EQ(SplitAddressPort(c.in, host, port), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
  std::string host;
  uint16_t port = 80;
  // One character more than SplitHostPort would keep: this form refuses the text where that one
  // shortens it.
  EXPECT_FALSE(SplitAddressPort(std::string(256, 'a'), host, port));
}

TEST(AddressText, Classifiers) {
  EXPECT_TRUE(IsHostName("mail.example.org"));
  // A leading digit does not make a name an address; only a full dotted quad or text in IPv6 form
  // is turned away here.
  EXPECT_TRUE(IsHostName("1.example.org"));
  EXPECT_FALSE(IsHostName("192.0.2.1"));
  EXPECT_FALSE(IsHostName("fe80::a"));
  EXPECT_FALSE(IsHostName(""));

  for (const char* yes : {"10.0.0.0/8", "192.168.*.*", "10.1-5.*.*", "::1"}) EXPECT_TRUE(IsIPAddressOrMask(yes)) << yes;
  for (const char* no : {"1.2.3", "10.0.0.a", "", ".1.2.3.4", "1.2.3.4-"}) EXPECT_FALSE(IsIPAddressOrMask(no)) << no;

  for (const char* yes : {"0.0.0.0", "255.255.255.255", "192.0.2.10"}) EXPECT_TRUE(IsIPv4Text(yes)) << yes;
  // Only the whole text counts: no final line feed, nothing after a zero byte.
  for (const std::string& no : {std::string("256.1.1.1"), std::string("01.2.3.4"), std::string("1.2.3"),
                               std::string("1.2.3.4 "), std::string("a.b.c.d"), std::string("1.2.3.4\n"),
                               std::string("1.2.3.4\0evil", 12)}) {
    EXPECT_FALSE(IsIPv4Text(no)) << no;
    EXPECT_FALSE(IsIPAddress(no)) << no;
  }

  for (const char* yes : {"::", "::1", "fe80::1", "2001:DB8:0:0:8:800:200C:417A", "::ffff:192.0.2.1",
                          " 2001:db8::/32 ", "1::", "1:2:3:4:5:6:7::"})
    EXPECT_TRUE(IsIPv6Text(yes)) << yes;
  // The last text is built with an explicit length, 3 + 1 + 4 = 8, because a plain C string would
  // end at the zero byte and pass as "::1".
  for (const std::string& no : {std::string("1:2:3:4:5:6:7:8:9"), std::string("2001:db8:::1"), std::string("1::2::3"),
                               std::string("12345::1"), std::string("::ffff:256.0.0.1"), std::string("g::1"),
                               std::string("::1\0evil", 8)})
    EXPECT_FALSE(IsIPv6Text(no)) << no;
  EXPECT_TRUE(IsIPAddress("::1"));
  EXPECT_TRUE(IsIPAddress("127.0.0.1"));
  EXPECT_FALSE(IsIPAddress("localhost"));
}

TEST(AddressText, MatchIPPattern) {
  struct Case {
    const char* ip;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"172.20.1.1", "172.16-31.*.*", true},
      {"172.32.1.1", "172.16-31.*.*", false},
      {"172.15.1.1", "172.16-31.*.*", false},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.10", "192.0.2.1", false},
      {"10.9.8.7", "10.*.*.*", true},
      {"11.9.8.7", "10.*.*.*", false},
      {"10.0.1.4", "10.0.0.5/24", true},   // the block runs from the address as written
      {"10.0.0.4", "10.0.0.5/24", false},
      {"10.0.1.5", "10.0.0.5/24", false},
      {"203.0.113.9", "0.0.0.0/0", true},
      {"fe80::1", "fe80::*", true},
      {"fe81::1", "fe80::*", false},
      {"2001:db8::5", "2001:db8::1-a", true},
      {"2001:db8::b", "2001:db8::1-a", false},
      {"2001:db8::1", "2001:db8::/32", true},
      {"2001:db9::1", "2001:db8::/32", false},
      {"192.0.2.1", "2001:db8::/32", false},
      {"FE80::1", "fe80::1", false},  // no pattern characters: exact text
      // Wildcards and blocks take up to four decimal fields and nothing more.
      {"10.0.0.1.evil", "10.*.*.*", false},
      {"10.0.0.1.", "10.*.*.*", false},
      {"10.a.b.c", "10.*.*.*", false},
      {"10.0.0.1.evil", "10.0.0.0/8", false},
      {"10.0.0.1 ", "10.0.0.0/8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchIPPattern(c.ip, c.pattern), c.match) << c.ip << " ~ " << c.pattern;
}

TEST(AddressText, RangesListsAndReverseNames) {
  EXPECT_TRUE(IPv4InRange("10.0.1.4", "10.0.0.5", 24, false));
  EXPECT_FALSE(IPv4InRange("10.0.1.4", "10.0.0.5", 24, true));
  EXPECT_TRUE(IPv4InRange("10.0.0.200", "10.0.0.5", 24, true));
  EXPECT_TRUE(IPv4InRange("10.0.0.5", "10.0.0.5", 32, false));
  EXPECT_FALSE(IPv4InRange("10.0.0.6", "10.0.0.5", 32, false));
  // The first field is the highest byte, so comparing these numbers orders addresses as they read.
  EXPECT_EQ(IPv4ToCardinal("192.0.2.1"), 0xC0000201u);

  EXPECT_FALSE(MatchIPList("", "10.*.*.*"));
  EXPECT_FALSE(MatchIPList("10.0.0.1", ""));
  // Empty entries are skipped and blanks around an entry are ignored.
  EXPECT_TRUE(MatchIPList("10.0.0.1", ";; 10.*.*.* "));
  EXPECT_TRUE(MatchIPList("192.0.2.1", "10.*.*.*;192.0.2.0/24"));
  EXPECT_FALSE(MatchIPList("192.0.3.1", "10.*.*.*;192.0.2.0/24"));

  // Long lists are prepared and cached; every path gives the walk's verdict.
  const std::string padding = "198.51.100.1;198.51.100.2;198.51.100.3;198.51.100.4;198.51.100.5;198.51.100.6;";
  const std::string longList = padding + " 10.1-5.*.7 ;*.9.9.*;192.0.2.0/24;0.0.0.1/0;255.255.255.255/31;" +
                               "2001:db8::/32;fe80::*;x1.2.3;10.0.0.010;;172.16-31.*.*";
  const struct {
    std::string IP;
    bool Hit;
  } cases[] = {
      {"10.3.0.7", true},        {"10.6.0.7", false},     {"10.03.0.7", true},   // ranges compare numbers
      {"10.0.0.10", false},      {"10.0.0.010", true},                           // literals compare text
      {"1.9.9.1", true},         {"192.0.2.255", true},   {"192.0.3.0", false},
      {"198.51.100.6", true},    {"198.51.100.7", false},
      {"172.20.1.1", true},      {"172.32.1.1", false},   {"2001:db8::5", true},
      {"2001:db9::5", false},    {"fe80::1", true},       {"fe81::1", false},
      {"255.255.255.255", false},  // the block wraps: it holds nothing
      {"10.3.0.7.evil", false},  {"192.0.2.1.x", false},
  };
  for (const auto& c : cases) {
    // The plain walk is the reference; the prepared form and the public entry point must agree
    // with it.
    EXPECT_EQ(MatchIPListWalk(c.IP, longList), c.Hit) << c.IP;
    EXPECT_EQ(MatchIPListPrepared(c.IP, longList), c.Hit) << c.IP;
    for (int again = 0; again < 2; ++again) EXPECT_EQ(MatchIPList(c.IP, longList), c.Hit) << c.IP;
  }
  // A list of the same length differing in one byte is a different list.
  std::string other = longList;
  other[other.find("192.0.2.0")] = '8';
  EXPECT_TRUE(MatchIPList("192.0.2.1", longList));
  EXPECT_FALSE(MatchIPList("192.0.2.1", other));
  // This hit shows that the altered entry is the one in use. Fields in list matching are compared
  // as numbers without the limit of 255 that IsIPv4Text applies.
  EXPECT_TRUE(MatchIPList("892.0.2.1", other));

  EXPECT_EQ(ReverseLabels("192.0.2.1"), "1.2.0.192");
  // Labels are reversed as plain text and empty ones keep their place, so the number of dots does
  // not change.
  EXPECT_EQ(ReverseLabels("a..b"), "b..a");
  EXPECT_EQ(ReverseLabels(".a"), "a.");
  EXPECT_EQ(ReverseLabels(""), "");
  EXPECT_EQ(ReverseAddressName("192.0.2.1"), "1.2.0.192");
  // An IPv6 address is expanded to its full 32 hex digits, written lowest first in capitals; no
  // zone suffix is added.
  EXPECT_EQ(ReverseAddressName("2001:db8::1"), "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0.1.0.0.2");
}

}  // namespace
}  // namespace gs
