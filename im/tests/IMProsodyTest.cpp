// Server-to-server streams against prosody: STARTTLS with the certificate
// checked for the target domain, dialback that prosody verifies by calling
// back the IM test host (which answers with the library's DialbackKey), and
// a slixmpp client logged into prosody that receives what we send.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "im/IMServerStreams.h"
#include "im/IMSettings.h"
#include "im/tests/IMAccountsFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/DNSServers.h"
#include "testsupport/IMTestHost.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/XMPPServers.h"

namespace gs {
namespace {

// Logs in, says "READY" once its presence is out and prints each message
// body it receives as "BODY:<text>".
constexpr char kSlixmppClient[] = R"(import sys
from slixmpp import ClientXMPP
jid, password, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
client = ClientXMPP(jid, password)
client['feature_mechanisms'].unencrypted_plain = True
async def start(event):
    client.send_presence()
    await client.get_roster()
    print('READY', flush=True)
client.add_event_handler('session_start', start)
client.add_event_handler('failed_auth', lambda event: print('AUTH FAILED', flush=True))
client.add_event_handler('message', lambda msg: print('BODY:' + msg['body'], flush=True))
client.connect(('127.0.0.1', port), disable_starttls=True)
client.process()
)";

constexpr char kProsodyPassword[] = "s2s-test-pw";
constexpr int kProsodyWaitMs = 20000;

// One prosody and one dnsmasq for the suite: starting prosody takes seconds.
struct TPeers {
  test::TTestServer DNS;
  test::TTestServer Prosody;
  int ClientPort = 0;
  int VerifierPort = 0;
  // A failed set-up is kept as text because SetUp decides what to make of it for the test at hand;
  // empty means that both servers started.
  std::string Error;
};
TPeers* gPeers = nullptr;

class IMProsodyStreams : public IMFiles {
protected:
  static void SetUpTestSuite() {
    // Created ahead of the early returns below, since SetUp reads Error through the pointer even
    // when nothing was started.
    gPeers = new TPeers;
    if (test::FindTool("prosody").empty() || test::FindTool("dnsmasq").empty()) {
      gPeers->Error = "prosody or dnsmasq is not installed";
      return;
    }
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    if (!certs.Ok()) {
      gPeers->Error = certs.Error;
      return;
    }
    // Picked once for the suite: the SRV record below carries this port, so the test host of every
    // test has to listen on it. The two fields after the port are priority 0 and weight 5.
    gPeers->VerifierPort = test::FreeLoopbackPort();
    // prosody's dialback check for example.org comes back to the IM test host.
    if (!gPeers->DNS.Start(test::DnsmasqConfig("srv-host=_xmpp-server._tcp.example.org,s2s.example.org," +
                                                std::to_string(gPeers->VerifierPort) +
                                                ",0,5\nhost-record=s2s.example.org,127.0.0.1\n"))) {
      gPeers->Error = gPeers->DNS.Error();
      return;
    }
    gPeers->ClientPort = test::FreeLoopbackPort();
    test::TProsodyOptions options;
    options.ClientPort = gPeers->ClientPort;
    options.DNSPort = gPeers->DNS.Port();
    // The hosts differ in both the certificate and the last flag: beta.example insists on STARTTLS
    // with a certificate that passes, gamma.example merely offers it with one issued for another
    // name.
    options.Hosts = {{"beta.example", certs.Domains, true}, {"gamma.example", certs.WrongHost, false}};
    options.Users = {{"bob", "beta.example", kProsodyPassword}, {"carol", "gamma.example", kProsodyPassword}};
    if (!gPeers->Prosody.Start(test::ProsodyConfig(options))) gPeers->Error = gPeers->Prosody.Error();
  }
  static void TearDownTestSuite() {
    delete gPeers;
    gPeers = nullptr;
  }

  void SetUp() override {
    IMFiles::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) return;
    if (!gPeers->Error.empty()) {
      // On CI a missing tool or a server that did not start is a failure; elsewhere the test is
      // skipped.
      if (test::UnderCI()) FAIL() << gPeers->Error;
      GTEST_SKIP() << gPeers->Error;
    }
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    // Has to be up before a stanza goes out, because prosody connects back to VerifierPort to have
    // the dialback key confirmed.
    ASSERT_TRUE(FHost.Start({.ServerStreams = true,
                             .ServerStreamPort = gPeers->VerifierPort,
                             .ServerCertificate = certs.Domains}))
        << FHost.Error();
    // Both domains lead to the one prosody port, which tells its hosts apart by the name in the
    // stream header.
    const std::string port = std::to_string(gPeers->Prosody.Port());
    test::Put(ConfigFolder + "imhosts.dat",
              "beta.example=127.0.0.1:" + port + "\r\ngamma.example=127.0.0.1:" + port + "\r\n");
    // Stored here and published by SetServerTLS, which the tests call before they send anything.
    MailServer().Set(TMailServer::IMServerCAFile, certs.CA);
  }
  void TearDown() override {
    FClient.reset();
    StopServerNodes();
    FHost.Stop();
    IMFiles::TearDown();
  }

  void SetServerTLS(bool On) {
    MailServer().Set(TMailServer::IMServerTLS, On);
    PublishIMSettings(MailServer());
  }

  // Logs User in with slixmpp and waits until its presence is out.
  void LogIn(const std::string& JID) {
    GS_REQUIRE_TOOL("/usr/bin/python3");
    test::Put(Dir / "client.py", kSlixmppClient);
    FClient = std::make_unique<test::TChildProcess>();
    TSpawnOptions options;
    options.CaptureOutput = true;
    ASSERT_TRUE(FClient->Start({"/usr/bin/python3", Dir / "client.py", JID, kProsodyPassword, std::to_string(gPeers->ClientPort)},
                               options));
    // READY follows the presence and the roster answer, so a message sent after this point finds
    // the user online.
    ASSERT_TRUE(WaitForClient("READY", kProsodyWaitMs)) << FOutput;
  }
  // Collects output in FOutput, which is not cleared, so text that came during an earlier wait is
  // found without reading. Gives up at the deadline or once the client has exited.
  bool WaitForClient(const std::string& Text, int MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(MS);
    while (FOutput.find(Text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      // A read that brings nothing is no reason to stop while the client runs. The text is looked
      // for again first because the last output may arrive just before the exit.
      if (!FClient->ReadSome(FOutput, 200) && FOutput.find(Text) == std::string::npos && !FClient->Running())
        return false;
    }
    return true;
  }
  std::string ProsodyLog() { return test::Get(gPeers->Prosody / "prosody.log"); }

  test::TIMTestHost FHost;
  std::unique_ptr<test::TChildProcess> FClient;
  std::string FOutput;
};

// Our own switch is off, so the encryption comes from prosody's demand alone. The body reaching
// bob shows that handshake, dialback and delivery worked.
TEST_F(IMProsodyStreams, StartTLSRequiredThenDialbackVerifiedAndTheClientReceives) {
  SetServerTLS(false);  // prosody requires it for this host
  ASSERT_NO_FATAL_FAILURE(LogIn("bob@beta.example"));
  ASSERT_TRUE(SendToRemoteServer(
      "<message from='alice@example.org' to='bob@beta.example' type='chat'><body>over TLS</body></message>",
      "bob@beta.example", "example.org", nullptr));
  EXPECT_TRUE(WaitForClient("BODY:over TLS", kProsodyWaitMs)) << FOutput << "\n" << ProsodyLog();
  // A record names the domain that asked, the domain it asked about and the verdict our host gave.
  const std::vector<std::string> checks = FHost.Verifications();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.front(), "beta.example example.org valid");
}

// The certificate of gamma.example would not pass the check, so the delivery itself shows that no
// handshake was attempted.
TEST_F(IMProsodyStreams, OptionalTLSPassedOverWhenServerTLSIsOff) {
  SetServerTLS(false);
  ASSERT_NO_FATAL_FAILURE(LogIn("carol@gamma.example"));
  ASSERT_TRUE(SendToRemoteServer(
      "<message from='alice@example.org' to='carol@gamma.example' type='chat'><body>in clear</body></message>",
      "carol@gamma.example", "example.org", nullptr));
  EXPECT_TRUE(WaitForClient("BODY:in clear", kProsodyWaitMs)) << FOutput << "\n" << ProsodyLog();
  const std::vector<std::string> checks = FHost.Verifications();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.front(), "gamma.example example.org valid");
}

TEST_F(IMProsodyStreams, CertificateOfAnotherNameEndsTheStreamWithNothingSent) {
  SetServerTLS(true);  // gamma offers STARTTLS with a certificate for other.example
  ASSERT_NO_FATAL_FAILURE(LogIn("carol@gamma.example"));
  // True means that the stanza was queued; the certificate is refused later, on the stream's own
  // thread.
  ASSERT_TRUE(SendToRemoteServer(
      "<message from='alice@example.org' to='carol@gamma.example' type='chat'><body>never</body></message>",
      "carol@gamma.example", "example.org", nullptr));
  // A passing run waits out the full time here, hence 4 seconds instead of kProsodyWaitMs.
  EXPECT_FALSE(WaitForClient("BODY:never", 4000)) << FOutput;
  // No key went out, so prosody never asked the host to verify one.
  EXPECT_TRUE(FHost.Verifications().empty());
}

}  // namespace
}  // namespace gs
