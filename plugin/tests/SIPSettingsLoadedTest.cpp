// The SIP settings of "settings.cfg" in the started library, as a SIP
// service process sees them: the process of the SIP kind starts its service
// holder and datagram readers on 127.0.0.1, and phones of the test's own
// (127.0.0.2 the caller, 127.0.0.3 the next hop) send and receive real
// datagrams through it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "db/StructureUnit.h"
#include "plugin/SettingsLoader.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestServer.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/tests/SIPTestPeer.h"

namespace gs {
namespace {

using M = TMailServer;

class SIPSettingsLoadedTest : public test::LibraryTest {
protected:
  void SetUp() override {
    LibraryTest::SetUp();
    setenv(kServiceVariable, "SIP", 1);
  }
  void TearDown() override {
    Host.Stop();
    LibraryTest::TearDown();
  }

  // "settings.cfg" naming the service's port and address, with the change.
  template <typename Change>
  void WriteSIPSettings(Change change) {
    WriteSettings(Settings([&](M& m) {
      m.Set(M::SIPPort, Port);
      m.Set(M::SIPLocalAddress, "127.0.0.1");
      change(m);
    }));
  }
  // The library started on the file, then the service on the file's port.
  template <typename Change>
  void StartOn(Change change) {
    Port = static_cast<uint16_t>(test::FreeLoopbackPort());
    WriteSIPSettings(change);
    Restart();
    test::TSIPHostOptions options;
    options.Port = Port;
    options.IPv6 = options.TCP = false;
    ASSERT_TRUE(Host.Start(options)) << Host.Error();
  }

  // A request from the caller to the next hop (not a domain of this
  // server), sent through the service.
  std::string Request(const std::string& method, const std::string& callID) {
    const std::string uri = "sip:" + Callee.HostPort();
    return test::CRLF(method + " " + uri + " SIP/2.0\n" +
                      "Via: SIP/2.0/UDP " + Caller.HostPort() + ";branch=z9hG4bK" + callID + ";rport\n" +
                      "Max-Forwards: 70\n"
                      "From: <sip:alice@outside.example>;tag=a1\n"
                      "To: <sip:alice@outside.example>\n"
                      "Call-ID: " + callID + "\n"
                      "CSeq: 1 " + method + "\n"
                      "Contact: <sip:alice@" + Caller.HostPort() + ">\n"
                      "Content-Length: 0\n\n");
  }

  test::TSIPTestHost Host;
  uint16_t Port = 0;
  test::TPeer Caller{"127.0.0.2"};
  test::TPeer Callee{"127.0.0.3"};
};

std::string StatusLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }

// A caller outside the local networks registers elsewhere through this
// server: passed on while the file leaves authentication off, challenged
// once the file turns it on and is read again.
TEST_F(SIPSettingsLoadedTest, RequiredAuthenticationChallengesAnOutsideRegister) {
  StartOn([](M& m) { m.Set(M::SIPLocalNetworks, "192.168.*.*"); });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Caller.SendTo(Request("REGISTER", "reg-open"), Port));
  EXPECT_TRUE(Callee.Receive().starts_with("REGISTER ")) << "passed on without authentication";

  WriteSIPSettings([](M& m) {
    m.Set(M::SIPLocalNetworks, "192.168.*.*");
    m.Set(M::SIPRequireAuthentication, true);
  });
  ASSERT_TRUE(ReloadSettings());
  ASSERT_TRUE(Caller.SendTo(Request("REGISTER", "reg-closed"), Port));
  const std::string answer = Caller.Receive();
  EXPECT_EQ(StatusLine(answer), "SIP/2.0 407 Proxy Authentication Required") << answer;
  EXPECT_TRUE(GetHeader(answer, "Proxy-Authenticate: ").starts_with("Digest ")) << answer;
  EXPECT_FALSE(GetHeaderParam(GetHeader(answer, "Proxy-Authenticate: "), "nonce").empty()) << answer;
  EXPECT_EQ(Callee.Receive(300), "") << "not passed on";
}

// A proxied request leaves naming the file's SIP port in its Via, the port
// the service listens on, never the built-in 5060.
TEST_F(SIPSettingsLoadedTest, AProxiedRequestsViaNamesTheFilesPort) {
  StartOn([](M& m) { m.Set(M::SIPLocalNetworks, "127.0.0.*"); });
  if (HasFatalFailure()) return;
  ASSERT_NE(Port, 5060);
  ASSERT_TRUE(Caller.SendTo(Request("OPTIONS", "via-port"), Port));
  const std::string forwarded = Callee.Receive();
  ASSERT_TRUE(forwarded.starts_with("OPTIONS ")) << forwarded;
  const std::string via = GetHeader(forwarded, "Via: ");
  EXPECT_TRUE(via.starts_with("SIP/2.0/UDP 127.0.0.1:" + std::to_string(Port) + ";")) << via;
}

}  // namespace
}  // namespace gs
