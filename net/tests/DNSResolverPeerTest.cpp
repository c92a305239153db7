// The DNS client and its lookup helpers against dnsmasq serving a local zone
// on a loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "net/DNSQueryUnit.h"
#include "net/IPHelper.h"
#include "testsupport/DNSServers.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

// Runs the DNS client and its helpers against a real dnsmasq that answers from the zone text
// below, so each expected value in the tests can be traced to a zone line. The fixture starts the
// server for each test and puts its loopback port into one set of query properties. Direct queries
// get those properties by pointer, while the lookup helpers pick them up through the global
// default. The block-list names hold the address with its octets reversed, as DNS lists expect.
constexpr char kZone[] =
    "local=/test/\n"
    "local=/113.0.203.in-addr.arpa/\n"
    "host-record=host.test,192.0.2.1,2001:db8::1\n"
    "host-record=mail.test,192.0.2.25\n"
    "cname=alias.test,host.test\n"
    "mx-host=test,mail.test,10\n"
    "mx-host=test,backup.test,20\n"
    "txt-record=txt.test,\"hello \",\"world\"\n"
    "srv-host=_sip._udp.test,host.test,5060,1,2\n"
    "ptr-record=1.2.0.192.in-addr.arpa,host.test\n"
    // Block and allow lists: 127.0.0.2 is on both, 127.0.0.3 only blocked.
    "host-record=2.0.0.127.bl.test,127.0.0.2\n"
    "txt-record=2.0.0.127.bl.test,\"listed for spam\"\n"
    "host-record=3.0.0.127.bl.test,127.0.0.4\n"
    "txt-record=3.0.0.127.bl.test,\"listed for spam\"\n"
    "host-record=2.0.0.127.wl.test,127.0.0.2\n";

class DNSResolverPeer : public ::testing::Test {
protected:
  void SetUp() override {
    GS_REQUIRE_SERVER(FServer, test::DnsmasqConfig(kZone));
    // The port is known only once the server runs, so this has to follow the start above.
    FProps.Server[0] = "127.0.0.1:" + std::to_string(FServer.Port());
    FProps.ServerCount = 1;
    FProps.Retry = 2;
    FProps.Timeout = 3;
    DNSDefaultProperties = &FProps;
    ResetDNSFailures();
  }
  // The global points into this fixture, so it must be cleared before the fixture is destroyed.
  void TearDown() override { DNSDefaultProperties = nullptr; }

  test::TTestServer FServer;
  TDNSQueryProperties FProps;
};

TEST_F(DNSResolverPeer, RecordKinds) {
  TDnsQuery q;
  q.Properties = &FProps;
  ASSERT_TRUE(q.ALookup("host.test"));
  EXPECT_EQ(q.ResponseCode(), 0);
  // inet_addr gives network byte order, so GetAddress is expected to return that order too.
  EXPECT_EQ(q.GetAddress(0), inet_addr("192.0.2.1"));
  ASSERT_TRUE(q.AAAALookup("host.test"));
  EXPECT_EQ(IPv6AddressToStr(q.GetIPv6Address(0)), "2001:db8::1");
  ASSERT_TRUE(q.PTRLookup("192.0.2.1", true));
  EXPECT_EQ(q.GetHostname(0), "host.test");
  ASSERT_TRUE(q.TXTLookup("txt.test"));
  // The record holds two strings, which are joined with nothing between them; the space belongs to
  // the first.
  EXPECT_EQ(q.GetHostname(0), "hello world");
  ASSERT_TRUE(q.MXLookup("test"));
  ASSERT_EQ(q.MXRecordCount(), 2);
  // The sum, 10 + 20, holds in whichever order the two records arrive.
  EXPECT_EQ(q.GetMXPreference(0) + q.GetMXPreference(1), 30);

  // A missing name is a successful lookup with a name error.
  ASSERT_TRUE(q.MXLookup("nothing.test"));
  EXPECT_EQ(q.ResponseCode(), 3);
}

TEST_F(DNSResolverPeer, LookupText) {
  // The alias's target comes out as a line of its own before the address.
  EXPECT_EQ(DNSLookupText("alias.test", kDNSTypeA), "host.test\r\n192.0.2.1\r\n");
  EXPECT_EQ(DNSLookupText("host.test", kDNSTypeAAAA), "2001:db8::1\r\n");
  EXPECT_EQ(DNSLookupText("_sip._udp.test", kDNSTypeSRV), "1 2 5060 host.test\r\n");
  EXPECT_EQ(DNSLookupText("txt.test", kDNSTypeTXT), "hello world\r\n");
  EXPECT_EQ(DNSLookupText("192.0.2.1", kDNSTypePTR), "host.test\r\n");
  const std::string mx = DNSLookupText("test", kDNSTypeMX);
  EXPECT_NE(mx.find("10 mail.test\r\n"), std::string::npos) << mx;
  EXPECT_NE(mx.find("20 backup.test\r\n"), std::string::npos) << mx;
  EXPECT_EQ(DNSLookupText("", kDNSTypeA), "");
  EXPECT_EQ(DNSLookupText("nothing.test", kDNSTypeA), "");
}

TEST_F(DNSResolverPeer, HelpersOverTheConfiguredServer) {
  EXPECT_EQ(ResolveHostIPv4("mail.test"), "192.0.2.25");
  EXPECT_EQ(ResolveHostIPv4("nothing.test"), "");
  std::string name;
  EXPECT_TRUE(ReverseDNSLookup("192.0.2.1", name));
  EXPECT_EQ(name, "host.test");
  // The zone has no PTR record for this private address, yet the call succeeds and hands back the
  // address itself as the name.
  EXPECT_TRUE(ReverseDNSLookup("10.1.2.3", name));
  EXPECT_EQ(name, "10.1.2.3");
  EXPECT_FALSE(ReverseDNSLookup("203.0.113.9", name));  // name error
  const std::string local = GetLocalIPAddresses();
  if (!local.empty()) {
    EXPECT_TRUE(IsLocalHostAddress(local.substr(0, local.find(';'))));
  }
  EXPECT_FALSE(IsLocalHostAddress("mail.test"));
  EXPECT_FALSE(IsLocalHostAddress("nothing.test"));

  IPv6DNSServers() = FProps.Server[0];
  EXPECT_EQ(ResolveIPv6Host("host.test"), "2001:db8::1");
  // This list is global too and TearDown leaves it alone, so the test empties it itself.
  IPv6DNSServers().clear();
}

TEST_F(DNSResolverPeer, Blocklists) {
  std::string zoneOut;
  // Prefix 1 marks an allow list and 0 a block list; text after the semicolon becomes the reason
  // reported.
  const std::string zones = "1:wl.test\n# a comment\n\n0:bl.test;Blocked by bl\n";
  EXPECT_TRUE(CheckDNSBL("127.0.0.2", zoneOut, 255, zones, "", ""));  // the allow list wins
  EXPECT_EQ(zoneOut, "");
  EXPECT_FALSE(CheckDNSBL("127.0.0.3", zoneOut, 255, zones, "", ""));
  EXPECT_EQ(zoneOut, "Blocked by bl");
  EXPECT_TRUE(CheckDNSBL("127.0.0.9", zoneOut, 255, zones, "", ""));

  // TXT mode takes the listing's text as the reason; MaxLen cuts it.
  zoneOut.clear();
  EXPECT_FALSE(CheckDNSBL("127.0.0.3", zoneOut, 6, "bl.test,1", "", ""));
  EXPECT_EQ(zoneOut, "listed");
  // A pattern the answer must match.
  EXPECT_TRUE(CheckDNSBL("127.0.0.3", zoneOut, 255, "", "bl.test", "^127\\.0\\.0\\.2$"));
  EXPECT_FALSE(CheckDNSBL("127.0.0.2", zoneOut, 255, "", "bl.test", "^127\\.0\\.0\\.2$"));
  EXPECT_TRUE(CheckDNSBL("", zoneOut, 255, zones, "", ""));
}

}  // namespace
}  // namespace gs
