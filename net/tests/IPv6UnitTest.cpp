// IPv6 text helpers and the machine's network set-up.
#include "net/IPv6Unit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "net/IPHelper.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Checks the IPv6 text helpers on fixed inputs, then the name-server and local-address lists read
// from the machine. Parsed addresses are compared as 32 hex digits, so a mismatch shows which byte
// is off. Host lookups and the resolver configuration run against a stub function and a temporary
// file, put in place through process-wide variables; those tests set the variables back at their
// end, since later tests share them.
std::string Hex(const TInAddr6& a) {
  std::string s;
  char buf[3];
  for (uint8_t b : a) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

TEST(IPv6Unit, TextToBytes) {
  struct {
    const char* Text;
    const char* Hex;
  } const cases[] = {
      {"::", "00000000000000000000000000000000"},
      {"2001:db8::1", "20010db8000000000000000000000001"},
      {" fe80::1 ", "fe800000000000000000000000000001"},
      {"::1", "00000000000000000000000000000001"},
      {"1::", "00010000000000000000000000000000"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"::ffff:1.2.3.4", "000000000000000000000000ffff0304"},  // dots count as zero digits
      {"zz::1", "00000000000000000000000000000001"},           // non-hex digits count as 0
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(IPv6TextToBytes(c.Text)), c.Hex) << c.Text;
}

TEST(IPv6Unit, ShapesNamesAndPrefixes) {
  EXPECT_TRUE(LooksLikeIPv6("::1"));
  EXPECT_TRUE(LooksLikeIPv6("[::1]:25"));
  EXPECT_FALSE(LooksLikeIPv6("mail.example.com:25"));

  std::string loopReverse = "1";
  // The name has 32 hex digits, lowest first: the final 1 of ::1 leads and 31 zeros follow.
  for (int i = 0; i < 31; ++i) loopReverse += ".0";
  EXPECT_EQ(IPv6ReverseName("::1"), loopReverse);
  // The last byte ab comes out low digit first and in upper case: B, then A.
  EXPECT_EQ(IPv6ReverseName("2001:db8::ab").substr(0, 8), "B.A.0.0.");
  EXPECT_EQ(IPv6ReverseName(""), "");

  EXPECT_TRUE(IPv6InPrefix("2001:db8::5", "2001:db8::", 64));
  // db8 and db9 differ only in their lowest bit, which is bit 32 of the address, the last one a
  // /32 compares.
  EXPECT_FALSE(IPv6InPrefix("2001:db9::", "2001:db8::", 32));
  EXPECT_TRUE(IPv6InPrefix("2001:db8::1", "2001:db8::1", 128));
  EXPECT_FALSE(IPv6InPrefix("2001:db8::2", "2001:db8::1", 128));
  // Net is taken as written: host bits in it shift the range.
  EXPECT_FALSE(IPv6InPrefix("2001:db8::1", "2001:db8::5", 64));

  TInAddr6 loop{};
  loop[15] = 1;
  EXPECT_EQ(IPv6AddressToStr(loop), "::1");
  EXPECT_EQ(IPv6AddressToStr(IPv6TextToBytes("2001:0db8:0:0:0:0:0:00ab")), "2001:db8::ab");
}

TEST(IPv6Unit, ResolvesOnlyOverConfiguredServersThroughTheInstalledResolver) {
  EXPECT_EQ(ResolveIPv6Host("localhost"), "");
  std::string asked;
  // The lambda captures nothing, so it reaches the local string through this static pointer.
  static std::string* gAsked = nullptr;
  gAsked = &asked;
  // The DNS unit installed its resolver: later suites look up over it.
  const TIPv6HostResolver installed = IPv6HostResolver;
  IPv6HostResolver = [](const std::string& server, const std::string& name) {
    *gAsked = server + " " + name;
    return std::string(name == "none.example" ? "::" : "2001:db8::7");
  };
  EXPECT_EQ(ResolveIPv6Host("host.example"), "") << "no servers set";
  IPv6DNSServers() = "2001:db8::53;192.0.2.53";
  EXPECT_EQ(ResolveIPv6Host("host.example"), "2001:db8::7");
  EXPECT_EQ(asked, "2001:db8::53 host.example");
  // The stub answers "::" for this name, and the lookup turns that into an empty result.
  EXPECT_EQ(ResolveIPv6Host("none.example"), "");
  IPv6DNSServers().clear();
  IPv6HostResolver = installed;
}

TEST(IPHelper, NameServersFromTheResolverConfiguration) {
  test::TempDir dir;
  const std::string conf = dir / "resolv.conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("# comment\nsearch example.com\nnameserver 192.0.2.1\nnameserver\t2001:db8::53 # v6\n"
             "nameservers 1.1.1.1\n  nameserver 192.0.2.2\n",
             f);
  // Closing flushes the buffered text, so the lines are on disk before the list is read.
  std::fclose(f);
  const char* saved = ResolverConfigFile;
  ResolverConfigFile = conf.c_str();
  // Tabs, leading blanks and trailing comments are accepted, "nameservers" is not taken for the
  // keyword, and file order is kept.
  EXPECT_EQ(GetDNSServerList(), "192.0.2.1;2001:db8::53;192.0.2.2");
  const std::string missing = dir / "missing";
  ResolverConfigFile = missing.c_str();
  EXPECT_EQ(GetDNSServerList(), "");
  // The variable holds a bare pointer into a local string, which would dangle after this test.
  ResolverConfigFile = saved;
}

TEST(IPHelper, LocalAddressesAreIPv4EachFollowedBySemicolon) {
  EXPECT_TRUE(LoadIPHelper());
  const std::string list = GetLocalIPAddresses();
  size_t pos = 0;
  while (pos < list.size()) {
    const size_t end = list.find(';', pos);
    // Must stop the test: with npos, end + 1 wraps to 0 and the loop would start over forever.
    ASSERT_NE(end, std::string::npos) << list;
    const std::string address = list.substr(pos, end - pos);
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &a), 1) << address;
    EXPECT_NE(address.rfind("127.", 0), 0u) << "loopback is not an adapter";
    pos = end + 1;
  }
}

}  // namespace
}  // namespace gs
