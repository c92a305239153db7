// The server's own addresses, its SIP ports, and SIP name resolution: SRV
// and ENUM answered by dnsmasq on a loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

#include "Components/Lib/StringUnitText.h"
#include "db/StructureUnit.h"
#include "net/DNSQueryUnit.h"
#include "net/IPHelper.h"
#include "testsupport/DNSServers.h"
#include "testsupport/TestServer.h"
#include "voip/SIPService.h"
#include "voip/SIPTools.h"
#include "voip/SIPUnit.h"
#include "voip/VoIPSettings.h"

namespace gs {
namespace {

// SIP settings for one test; the ones found come back at the end.
class TScopedVoIPSettings {
public:
  // The copy is taken when the object is made, so it has to be declared before the test publishes
  // its first settings; declared later, it would save the test's own values and hand those back.
  TScopedVoIPSettings() : FSaved(VoIPSettings()) {}
  // The destructor also runs when a failed ASSERT leaves the test early, so the settings found are
  // published again on that path too.
  ~TScopedVoIPSettings() { PublishVoIPSettings(MailServer(), FSaved); }
  // A copy would publish the saved settings a second time when it died, possibly while a test was
  // still working with its own.
  TScopedVoIPSettings(const TScopedVoIPSettings&) = delete;
  TScopedVoIPSettings& operator=(const TScopedVoIPSettings&) = delete;
  void Publish(const TVoIPSettings& settings) { PublishVoIPSettings(MailServer(), settings); }

private:
  TVoIPSettings FSaved;
};

TVoIPSettings TwoFaces() {
  TVoIPSettings settings;
  settings.SIPLocalNetworks = "192.168.*.*;10.0.0.0/8";
  settings.SIPLocalAddress = "192.168.1.1";
  settings.SIPPublicAddress = "203.0.113.1";
  return settings;
}

// The expected value is worked out at run time, because the adapter addresses differ from one
// machine to the next. The list is separated by semicolons and the count starts at 0.
std::string FirstAdapterAddress() { return GetToken(GetLocalIPAddresses(), 0, ';'); }

// The settings are taken away step by step, first the public address, then the local one, then the
// media relay, and each step shows which address the choice falls back to.
TEST(SIPToolsAddressTest, OwnAddressTowardsADestination) {
  TScopedVoIPSettings scope;
  scope.Publish(TwoFaces());
  struct {
    const char* Destination;
    bool Invert;
    const char* Expected;
  } const cases[] = {
      {"192.168.1.20", false, "192.168.1.1"}, {"198.51.100.7", false, "203.0.113.1"},
      {"192.168.1.20", true, "203.0.113.1"},  {"198.51.100.7", true, "192.168.1.1"},
      {"", false, "192.168.1.1"},  // an empty destination counts as local
      {"10.1.2.3", false, "192.168.1.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetOwnAddress(nullptr, c.Destination, kOwnAddressSignalling, "", nullptr, c.Invert), c.Expected)
        << c.Destination << (c.Invert ? " inverted" : "");

  // Without a public address: the first adapter address for signalling,
  // the media public address for SDP.
  TVoIPSettings settings = TwoFaces();
  settings.SIPPublicAddress = "";
  settings.SIPMediaPublicAddress = "203.0.113.9";
  scope.Publish(settings);
  EXPECT_EQ(GetOwnAddress(nullptr, "198.51.100.7", kOwnAddressSignalling, ""), FirstAdapterAddress());
  // Starts as false, so that the true expected below can only have been set by the call.
  bool chosen = false;
  EXPECT_EQ(GetOwnAddress(nullptr, "198.51.100.7", kOwnAddressMedia, "", &chosen), "203.0.113.9");
  EXPECT_TRUE(chosen);
  EXPECT_EQ(GetOwnAddress(nullptr, "192.168.1.20", kOwnAddressMedia, "", &chosen), "192.168.1.1");
  EXPECT_TRUE(chosen);
  // With no local address either, signalling still has the adapter address to fall back on, while
  // media gets an empty string and chosen turns false. A caller asking for a media address must
  // therefore be ready for an empty answer.
  settings.SIPLocalAddress = "";
  scope.Publish(settings);
  EXPECT_EQ(GetOwnAddress(nullptr, "192.168.1.20", kOwnAddressSignalling, ""), FirstAdapterAddress());
  EXPECT_EQ(GetOwnAddress(nullptr, "192.168.1.20", kOwnAddressMedia, "", &chosen), "");
  EXPECT_FALSE(chosen);

  // No media relay: the source's own address, from the message by default.
  settings.SIPDisableMediaRelay = true;
  scope.Publish(settings);
  TSIPInfo info;
  info.RemoteAddress = "198.51.100.40";
  // Set to true beforehand to show that the call itself clears it: an address taken from the
  // source is not reported as chosen, though the result is not empty.
  chosen = true;
  EXPECT_EQ(GetOwnAddress(&info, "198.51.100.7", kOwnAddressMedia, "", &chosen), "198.51.100.40");
  EXPECT_FALSE(chosen);
  // The fourth argument, empty in the calls before, wins over info.RemoteAddress when it is given.
  EXPECT_EQ(GetOwnAddress(&info, "198.51.100.7", kOwnAddressMedia, "192.0.2.2", &chosen), "192.0.2.2");
}

// An IPv4 address of an interface that is up, loopback aside, read here
// straight from the kernel; empty when the machine has none.
std::string AdapterAddress() {
  ifaddrs* list = nullptr;
  // On failure no list was allocated, so there is nothing to free on this way out.
  if (getifaddrs(&list) != 0) return std::string();
  std::string found;
  for (const ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface may come without an address, so the null test has to stand before the family is
    // read. The cast to sockaddr_in further down relies on the AF_INET test made here.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK))
      continue;
    // INET_ADDRSTRLEN has room for the longest dotted address, 15 characters, and the closing
    // zero.
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
      found = text;
  }
  // The list belongs to the caller of getifaddrs. The text was copied into found, so nothing
  // returned points into the freed memory.
  freeifaddrs(list);
  return found;
}

TEST(SIPToolsAddressTest, OwnAddressesAndPorts) {
  TScopedVoIPSettings scope;
  TVoIPSettings settings = TwoFaces();
  settings.SIPLocalHostDomain = "pbx.example.com";
  scope.Publish(settings);

  for (const char* own : {"127.0.0.1", "::1", "localhost", "192.168.1.1", "203.0.113.1", "pbx.example.com"}) {
    EXPECT_TRUE(IsOwnAddress(own, 0)) << own;
    EXPECT_TRUE(IsOwnAddress(own, 5060)) << own;
    EXPECT_TRUE(IsOwnAddress(own, 5061)) << own;
    EXPECT_FALSE(IsOwnAddress(own, 5070)) << own;
  }
  // On a machine with nothing but loopback the text is empty and the check is passed over instead
  // of failing.
  if (const std::string adapter = AdapterAddress(); !adapter.empty()) EXPECT_TRUE(IsOwnAddress(adapter, 0)) << adapter;
  for (const char* other : {"198.51.100.7", "192.168.1.2", ""}) EXPECT_FALSE(IsOwnAddress(other, 0)) << other;

  EXPECT_TRUE(IsOwnConfiguredAddress("203.0.113.1", 5061));
  EXPECT_FALSE(IsOwnConfiguredAddress("203.0.113.1", 5070));
  EXPECT_TRUE(IsOwnHostName("pbx.example.com"));
  EXPECT_FALSE(IsOwnHostName("192.168.1.1"));  // the local address is no host name of its own
  scope.Publish(TVoIPSettings());
  EXPECT_FALSE(IsOwnConfiguredAddress("", 0));  // unset addresses stand for nothing

  // The transport name is compared with its letter case: "TLS" gives 5061, while "tls" is treated
  // like any other name and gives 5060.
  EXPECT_EQ(GetSIPPortText("TLS"), "5061");
  EXPECT_EQ(GetSIPPortText("tls"), "5060");
  EXPECT_EQ(GetSIPPortText("UDP"), "5060");
  // Starts at 0, so the 5060 after the first call shows that a host without a port gets the
  // default written and does not leave the variable alone.
  uint16_t port = 0;
  EXPECT_EQ(SplitSIPHostPort("host.example.com", port), "host.example.com");
  EXPECT_EQ(port, 5060);
  EXPECT_EQ(SplitSIPHostPort("192.0.2.1:5080", port), "192.0.2.1");
  EXPECT_EQ(port, 5080);
  // An empty address is local even with no networks set, in line with the empty destination in the
  // test of GetOwnAddress.
  EXPECT_TRUE(IsLocalNetworkAddress(""));
  EXPECT_FALSE(IsLocalNetworkAddress("192.168.1.1"));  // no local networks set
}

TEST(SIPToolsAddressTest, ENUMNamesAndNAPTRAnswers) {
  // The digits are reversed and set apart by dots, then the domain follows: 420123456 becomes
  // 6.5.4.3.2.1.0.2.4 and .e164.arpa.
  EXPECT_EQ(ENUMDomainName("420123456", "e164.arpa"), "6.5.4.3.2.1.0.2.4.e164.arpa");
  const std::string number = "+420123456";
  struct {
    const char* What;
    const char* Answer;
    const char* Expected;
  } const cases[] = {
      {"plain replacement", "100 10 u E2U+sip !^.*$!sip:info@example.com! \r\n", "sip:info@example.com"},
      {"back-reference", "100 10 u E2U+sip !^\\+(.*)$!sip:\\1@gw.example.com!i \r\n", "sip:420123456@gw.example.com"},
      {"the SIP record among others",
       "100 10 u E2U+email !^.*$!mailto:a@b! \r\n100 20 u E2U+SIP !^.*$!sips:b@c! \r\n", "sips:b@c"},
      {"not a SIP URI", "100 10 u E2U+sip !^.*$!http://example.com/! \r\n", ""},
      {"no SIP service", "100 10 u E2U+email !^.*$!sip:x@y! \r\n", ""},
      {"pattern does not match", "100 10 u E2U+sip !^\\+49!sip:x@y! \r\n", ""},
      {"pattern does not compile", "100 10 u E2U+sip !^(!sip:x@y! \r\n", ""},
      {"one delimiter only", "100 10 u E2U+sip ! \r\n", ""},
      {"empty", "", ""},
  };
  // The pattern is matched against the number with its plus sign. In the back-reference case
  // ^\+(.*)$ captures 420123456, which replaces \1 in the target. Records that are unusable for
  // any reason, a broken pattern included, give an empty string and no exception.
  for (const auto& c : cases) EXPECT_EQ(ENUMTargetFromNAPTR(c.Answer, number), c.Expected) << c.What;
}

TEST(SIPToolsAddressTest, ENUMLooksUpOnlyInternationalNumbers) {
  TScopedVoIPSettings scope;
  TVoIPSettings settings;
  settings.ENUMDomain = "invalid";  // nothing may be asked here
  settings.ENUMSecondDomain = "";
  scope.Publish(settings);
  // Each URI lacks something that the accepted ones in the tests further down have: enough digits
  // after the prefix, the + or 00 itself, a host part, or a user part.
  for (const char* uri : {"sip:+42@example.com", "sip:0042@example.com", "sip:4201234@example.com", "sip:+420123456",
                          "sip:@x"}) {
    TSIPServer server;
    server.ParseData(std::string("INVITE ") + uri + " SIP/2.0\r\n\r\n", nullptr, nullptr);
    EXPECT_FALSE(ENUMLookup(server.Info)) << uri;
    // A lookup that fails must leave the request as it was parsed.
    EXPECT_EQ(server.Info.URI, uri);
  }
}

// The local line keeps dnsmasq from forwarding names under test, so none.test is answered here and
// no outside server is asked. An SRV line gives name, target, port, priority and weight; each
// transport has a target and port of its own, so an answer tells which record was used.
constexpr char kZone[] =
    "local=/test/\n"
    "host-record=pbx.test,192.0.2.50\n"
    "srv-host=_sip._udp.pbx.test,udp.pbx.test,5070,1,1\n"
    "srv-host=_sip._tcp.pbx.test,tcp.pbx.test,5080,1,1\n"
    "srv-host=_sips._tcp.pbx.test,tls.pbx.test,5061,1,1\n"
    // 00420 123456: a SIP target under the first ENUM domain.
    "naptr-record=6.5.4.3.2.1.0.2.4.e164.test,100,10,u,E2U+sip,!^.*$!sip:alice@192.0.2.60!\n"
    // 00420 1234567: a web target under the first, a SIP one under the second.
    "naptr-record=7.6.5.4.3.2.1.0.2.4.e164.test,100,10,u,E2U+sip,!^.*$!http://example.com/!\n"
    "naptr-record=7.6.5.4.3.2.1.0.2.4.e164two.test,100,10,u,E2U+sip,!^.*$!sip:bob@192.0.2.61:5090;user=phone!\n"
    // 00420 12345678: only a web target.
    "naptr-record=8.7.6.5.4.3.2.1.0.2.4.e164.test,100,10,u,E2U+sip,!^.*$!http://example.com/!\n";

// The location service's rewrite, recorded.
std::string gRewriteSeen;
// Stands in for RewriteRequestTarget in the SIP entries. It joins its arguments with bars, so that
// one comparison covers them all, and leaves Message.Data alone. Only the last call is kept.
std::string RecordRewrite(std::string& Target, TSIPInfo& Message, const std::string& RuleTarget,
                          const std::string& Pattern, TSIPRegex Kind, bool Strip) {
  gRewriteSeen = RuleTarget + "|" + Pattern + "|" + std::to_string(Kind) + "|" + (Strip ? "strip" : "keep");
  Target = RuleTarget;
  Message.URIAddress = RuleTarget;
  return Target;
}

class SIPNameResolution : public ::testing::Test {
protected:
  void SetUp() override {
    GS_REQUIRE_SERVER(FServer, test::DnsmasqConfig(kZone));
    // The port can be read only once the server above is running.
    FProps.Server[0] = "127.0.0.1:" + std::to_string(FServer.Port());
    FProps.ServerCount = 1;
    FProps.Retry = 2;
    FProps.Timeout = 3;
    // The global keeps a plain pointer to a member of the fixture, so TearDown has to clear it
    // before the fixture is destroyed.
    DNSDefaultProperties = &FProps;
    ResetDNSFailures();
    TVoIPSettings settings;
    settings.ENUMDomain = "e164.test";
    settings.ENUMSecondDomain = "e164two.test";
    settings.SIPLocalNetworks = "192.0.2.*";
    settings.SIPLocalAddress = "192.0.2.1";
    settings.SIPPublicAddress = "203.0.113.1";
    FSettings.Publish(settings);
  }
  void TearDown() override { DNSDefaultProperties = nullptr; }

  test::TTestServer FServer;
  TDNSQueryProperties FProps;
  // Built together with the fixture, before SetUp publishes anything, so it saves the settings
  // found. It gives them back when the fixture is destroyed, after TearDown.
  TScopedVoIPSettings FSettings;
};

TEST_F(SIPNameResolution, SRVOnlyForHostNamesWithoutPort) {
  EXPECT_EQ(ResolveSIPService("pbx.test", "UDP"), "udp.pbx.test:5070");
  EXPECT_EQ(ResolveSIPService("pbx.test", "TCP"), "tcp.pbx.test:5080");
  EXPECT_EQ(ResolveSIPService("pbx.test", "TLS"), "tls.pbx.test:5061");
  // A port or a numeric address rules out the SRV lookup, and a name without a record comes back
  // as given, so the caller gets no sign of a failed lookup.
  for (const char* unchanged : {"pbx.test:5060", "192.0.2.50", "192.0.2.50:5060", "none.test"})
    EXPECT_EQ(ResolveSIPService(unchanged, "UDP"), unchanged);
  EXPECT_EQ(ResolveSIPService("pbx.test", "SCTP"), "pbx.test");

  EXPECT_EQ(ResolveSIPHost("pbx.test"), "192.0.2.50");
  // Unlike ResolveSIPService, which returns its input, this one reports an unknown name with an
  // empty string.
  EXPECT_EQ(ResolveSIPHost("none.test"), "");
  // A destination named by host name is resolved before the choice.
  EXPECT_EQ(GetOwnAddress(nullptr, "pbx.test", kOwnAddressSignalling, ""), "192.0.2.1");
  TVoIPSettings settings = VoIPSettings();
  settings.SIPUseDNSSRV = true;
  FSettings.Publish(settings);
  // With SRV switched on the result is the record's target name, not an address, and its port 5070
  // is not part of it.
  EXPECT_EQ(ResolveSIPHost("pbx.test"), "udp.pbx.test");
}

TEST_F(SIPNameResolution, ENUMRewritesTheRequestURI) {
  TSIPServer server;
  server.ParseData("INVITE sip:00420123456@example.com;user=phone SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n\r\n", nullptr,
                   nullptr);
  // The 00 prefix is dropped, 420123456 is reversed and found under e164.test. The new target has
  // no parameters, so user=phone of the old URI is carried over.
  ASSERT_TRUE(ENUMLookup(server.Info));
  EXPECT_TRUE(server.Info.Data.starts_with("INVITE sip:alice@192.0.2.60;user=phone SIP/2.0\r\nVia: ")) << server.Info.Data;
  EXPECT_EQ(server.Info.URIAddress, "alice@192.0.2.60");
  EXPECT_EQ(server.Info.Host, "192.0.2.60");

  // A target that is no SIP URI is dropped: the second domain answers, and
  // the location service (a recorder here) writes the target.
  TSIPEntries entries;
  entries.RewriteRequestTarget = RecordRewrite;
  // The call returns the entries it replaces; they are put back below, before the service is
  // started.
  const TSIPEntries saved = SetSIPEntries(entries);
  TSIPServer second;
  second.ParseData("INVITE sip:+4201234567@example.com SIP/2.0\r\n\r\n", nullptr, nullptr);
  EXPECT_TRUE(ENUMLookup(second.Info));
  // The target reaches the entry without its scheme, the port 5090 and user=phone, and with an
  // empty pattern.
  EXPECT_EQ(gRewriteSeen, "bob@192.0.2.61||0|keep");

  TSIPServer web;
  web.ParseData("INVITE sip:+42012345678@example.com SIP/2.0\r\n\r\n", nullptr, nullptr);
  // Cleared so that the empty text below proves the recorder was not called for a web target.
  gRewriteSeen.clear();
  EXPECT_FALSE(ENUMLookup(web.Info));
  EXPECT_EQ(gRewriteSeen, "");
  SetSIPEntries(saved);

  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  // The same number resolved at the start of this test, so the refusal below comes from
  // pass-through and not from a missing record.
  service->SIPPassThrough = true;
  TSIPServer passed;
  passed.ParseData("INVITE sip:00420123456@example.com SIP/2.0\r\n\r\n", nullptr, nullptr);
  EXPECT_FALSE(ENUMLookup(passed.Info));
  StopSIPService();
}

}  // namespace
}  // namespace gs
