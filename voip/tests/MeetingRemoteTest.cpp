/*
 * Checks how a meeting on another server is queried: which hosts may be asked, how the connection
 * is made and how the answer is read. The first tests call the reader and the host rule directly.
 * The MeetingRemote tests then send real requests to one nginx with a TLS port for each answer,
 * started once for the suite. Host lists take effect only after being published, so each change of
 * a list is followed by a publish call. The last tests reach the same servers through the
 * groupware and through DNS service records.
 */
#include <filesystem>
#include <fstream>
#include <memory>

#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWMeetings.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "net/tests/ResolverAt.h"
#include "testsupport/DNSServers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/WebServers.h"
#include "voip/tests/MeetingFixture.h"

namespace gs {
namespace {

// Reads a test file byte for byte. One that cannot be opened gives an empty string and no error,
// so a missing file looks like an empty answer.
std::string Fixture(const std::string& Name) {
  std::ifstream in(std::string(GS_TEST_DATA_DIR) + "/meeting/" + Name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MeetingRemoteAnswer, MalformedAnswersGiveTheirCodes) {
  struct TCase {
    // An answer needs a body holding an iq whose type is exactly result or error; RESULT is
    // refused. An error code counts only if it is positive and fits the type: 0, -5 and
    // 99999999999 all become kMeetingErrRemote. A result without a value is a success with empty
    // text.
    std::string Answer;
    const char* Value;
    int32_t Err;
  } cases[] = {
      {Fixture("answer-result.xml"), "id=123456789&started=1", 0},
      {Fixture("answer-error-code.xml"), "", 104},
      {Fixture("answer-no-type.xml"), "", kMeetingErrRemote},
      {Fixture("answer-invalid.xml"), "", kMeetingErrRemote},
      {"<body><iq type='error'/></body>", "", kMeetingErrRemote},
      {"<body><iq type='error'><error_code>0</error_code></iq></body>", "", kMeetingErrRemote},
      {"<body><iq type='error'><error_code>-5</error_code></iq></body>", "", kMeetingErrRemote},
      {"<body><iq type='error'><error_code>99999999999</error_code></iq></body>", "", kMeetingErrRemote},
      {"<body><iq type='RESULT'><value>v</value></iq></body>", "", kMeetingErrRemote},
      {"<body><iq type='result'/></body>", "", 0},
      {"<iq type='result'><value>v</value></iq>", "", kMeetingErrRemote},
      {"<body><other/></body>", "", kMeetingErrRemote},
      {"", "", kMeetingErrRemote},
      {"not xml at all", "", kMeetingErrRemote},
      {std::string(5000, '<'), "", kMeetingErrRemote},
      {"<body>" + std::string(20000, 'x') + "<iq type='result'><value>&lt;deep&gt;</value></iq></body>", "<deep>", 0},
  };
  for (const TCase& c : cases) {
    // The reader leaves err alone on success, so the start value of -1 is expected back where the
    // table says 0. Callers must set err themselves before the call.
    int32_t err = -1;
    // Some answers are thousands of characters long, so only the first 80 go into a failure
    // message.
    EXPECT_EQ(ReadRemoteAnswer(c.Answer, err), c.Value) << c.Answer.substr(0, 80);
    EXPECT_EQ(err, c.Err == 0 ? -1 : c.Err) << c.Answer.substr(0, 80);
  }
}

TEST(MeetingRemoteRule, PrivateHostsAndAddressesOnlyWhenListed) {
  struct TCase {
    const char* Host;
    const char* Allow;
    bool Allowed;
  } cases[] = {
      {"127.0.0.1", "", false},          {"127.0.0.1", "localhost; 127.0.0.1", true},
      {"[::1]", "", false},              {"[::1]", "::1", true},
      {"8.8.8.8", "", false},            // an address literal, even a public one
      {"10.1.2.3", "10.1.2.3", true},    {"169.254.1.1", "", false},
      {"localhost", "", false},          // resolves to loopback
      {"LocalHost", "localhost", true},  {"localhost", "127.0.0.1", false},
      {"name.invalid", "", false},       // resolves nowhere (CheckRemoteMeetingHost: unresolved)
      {"", "", false},                   {"a b", "a b", false},
      {"x/y", "", false},                {"user@host", "", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(RemoteMeetingHostAllowed(c.Host, c.Allow), c.Allowed) << c.Host;
  // The yes-or-no form gives false for both of these. The detailed form keeps an unknown name
  // apart from a forbidden one.
  EXPECT_EQ(CheckRemoteMeetingHost("name.invalid", ""), rhUnresolved);
  EXPECT_EQ(CheckRemoteMeetingHost("127.0.0.1", ""), rhRefused);
}

// One nginx for the file: a meeting service per answer kind, each on its own
// port, and one whose certificate names another host.
class MeetingRemote : public test::MeetingTest {
protected:
  static void SetUpTestSuite() {
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    if (!certs.Ok()) {
      // A failure here is only noted, because SetUp then decides for each test whether to skip or
      // to fail.
      FError = certs.Error;
      return;
    }
    FPorts.clear();
    // The ports are chosen before the configuration is built, since both the server blocks and the
    // tests look them up by answer name.
    for (const char* name : kAnswers) FPorts[name] = test::FreeLoopbackPort();
    FPorts["wrong-host"] = test::FreeLoopbackPort();
    FPorts["beta.example"] = test::FreeLoopbackPort();
    FWeb = std::make_unique<test::TTestServer>();
    const auto config = test::NginxServer([&certs](test::TTestServer& s) {
      std::filesystem::copy_file(certs.Good, s / "good.pem");
      std::filesystem::copy_file(certs.WrongHost, s / "wrong.pem");
      std::filesystem::copy_file(certs.Domains, s / "domains.pem");
      for (const char* pem : {"good.pem", "wrong.pem", "domains.pem"}) s.GiveToServer(s / pem);
      // The fixture's own port answers plainly that the server is up.
      std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(s.Port()) +
                            ";\n    location / { return 204; }\n  }\n";
      for (const auto& [name, port] : FPorts) {
        // These two answer as the result server does, with certificates
        // for other names.
        const std::string pem = name == "wrong-host" ? "wrong.pem" : name == "beta.example" ? "domains.pem" : "good.pem";
        // The text is placed between single quotes in the nginx configuration, so an answer file
        // used here must contain neither a single quote nor a dollar sign, which nginx would read
        // as the start of a variable.
        const std::string body = pem == "good.pem" ? Fixture(name) : Fixture("answer-result.xml");
        // The same pem serves as certificate and key, so each file has to hold both. The location
        // matches /wcs/ exactly, so a request sent to another path gets no answer text.
        servers += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
                   (s / pem) + ";\n    ssl_certificate_key " + (s / pem) + ";\n    location = /wcs/ {\n" +
                   "      default_type text/xml;\n      return 200 '" + body + "';\n    }\n  }\n";
      }
      return servers;
    });
    if (!FWeb->Start(config)) FError = FWeb->Error();
  }
  static void TearDownTestSuite() { FWeb.reset(); }

  void SetUp() override {
    // The base fixture is set up before the error is looked at, and the settings changed below
    // build on it.
    test::MeetingTest::SetUp();
    if (!FError.empty()) {
      // On a build server a missing nginx or certificate must fail, or these tests could go unrun
      // unnoticed. Elsewhere they are skipped.
      if (test::UnderCI()) FAIL() << FError;
      GTEST_SKIP() << FError;
    }
    // The test servers listen on loopback, which the host rule refuses unless it is listed, by
    // address and by name.
    MailServer().Set(TMailServer::MeetingRemoteHosts, "127.0.0.1;localhost");
    // The certificates come from the test authority. Without it as the trusted CA, the good
    // servers would fail just like the one with the wrong name.
    Settings.MeetingCAFile = test::TTestCertificates::Get().CA;
    Publish();
  }
  // A name that is not in the map is added with port 0 by the lookup, so a misspelt one shows up
  // as a failed connection.
  static std::string At(const std::string& Name) { return "127.0.0.1:" + std::to_string(FPorts[Name]); }

  static constexpr const char* kAnswers[] = {"answer-result.xml", "answer-error-code.xml", "answer-no-type.xml",
                                             "answer-invalid.xml", "answer-empty.xml"};
  static inline std::unique_ptr<test::TTestServer> FWeb;
  static inline std::map<std::string, int> FPorts;
  static inline std::string FError;
};

TEST_F(MeetingRemote, AnswersOfTheMeetingService) {
  struct TCase {
    std::string FQDN;
    const char* Value;
    int32_t Err;
  } cases[] = {
      {At("answer-result.xml"), "id=123456789&started=1", 0},
      {At("answer-error-code.xml"), "", 104},
      {At("answer-no-type.xml"), "", kMeetingErrRemote},
      {At("answer-invalid.xml"), "", kMeetingErrRemote},
      {At("answer-empty.xml"), "", kMeetingErrRemote},
      // A certificate for another name: no connection.
      {At("wrong-host"), "", kMeetingErrRemoteConnect},
      {"127.0.0.1:" + std::to_string(test::FreeLoopbackPort()), "", kMeetingErrRemoteConnect},
  };
  for (const TCase& c : cases) {
    int32_t err = -1;
    // Unlike the bare reader, SendRemoteData sets err to 0 on success. A server that answers with
    // nothing usable gives kMeetingErrRemote, while a closed port or a certificate for another
    // name gives kMeetingErrRemoteConnect.
    EXPECT_EQ(TMeetingRequest::SendRemoteData("<request/>", c.FQDN, err, 10000), c.Value) << c.FQDN;
    EXPECT_EQ(err, c.Err) << c.FQDN;
  }
}

TEST_F(MeetingRemote, HostsOffTheListAreRefused) {
  // Only the name is left on the list, so the address is refused although both lead to the same
  // server.
  MailServer().Set(TMailServer::MeetingRemoteHosts, "localhost");
  Publish();
  int32_t err = 0;
  EXPECT_EQ(TMeetingRequest::SendRemoteData("<request/>", At("answer-result.xml"), err, 10000), "");
  EXPECT_EQ(err, kMeetingErrRemoteConnect);
  // The same server by an allowed name answers.
  const std::string byName = "localhost:" + std::to_string(FPorts["answer-result.xml"]);
  // The call starts with the error of the refused one still in err, so the check for 0 below also
  // shows that success clears it.
  EXPECT_EQ(TMeetingRequest::SendRemoteData("<request/>", byName, err, 10000), "id=123456789&started=1");
  EXPECT_EQ(err, 0);
}

// The groupware describes a meeting of another server by asking that
// server's meeting service; a server the groupware's list leaves out, or a
// loopback one the meeting settings do not admit, is never asked.
TEST_F(MeetingRemote, GroupwareAsksTheServerOfARemoteMeeting) {
  // The destructor restores the shared settings even when an assertion leaves the test early.
  struct TRestore {
    ~TRestore() {
      MailServer().Set(TMailServer::MeetingEnabled, false);
      MailServer().Set(TMailServer::MeetingInfoHosts, "");
      PublishGroupwareSessionsSettings(MailServer());
    }
  } restore;
  MailServer().Set(TMailServer::MeetingEnabled, true);
  PublishGroupwareSessionsSettings(MailServer());
  TGWSessionRef session = NewSessionObject();
  ASSERT_TRUE(session);
  session->Email = "ann@example.com";
  const std::string id = "123456789@localhost:" + std::to_string(FPorts["answer-result.xml"]);
  // GetMeetingInfo returns the text and reports its error through MeetingErrorCode, so each check
  // of the code must directly follow its own question.
  const auto ask = [&] { return GetMeetingInfo(*session.Get(), "ann@example.com", id, "0", ""); };

  EXPECT_EQ(ask(), "id=123456789&started=1");
  EXPECT_EQ(MeetingErrorCode, 0);

  // The groupware's own list now leaves out localhost. The refusal has a separate code,
  // kMeetingErrRemoteRefused, so it can be told from a failed connection.
  MailServer().Set(TMailServer::MeetingInfoHosts, "meet.example");
  PublishGroupwareSessionsSettings(MailServer());
  EXPECT_EQ(ask(), "");
  EXPECT_EQ(MeetingErrorCode, kMeetingErrRemoteRefused);
  // The entry matches regardless of letter case and without naming the port that the meeting id
  // carries.
  MailServer().Set(TMailServer::MeetingInfoHosts, "meet.example;LOCALHOST");
  PublishGroupwareSessionsSettings(MailServer());
  EXPECT_EQ(ask(), "id=123456789&started=1");

  // The groupware's list still admits the host, but the meeting settings no longer do. Both must
  // agree before a loopback server is asked.
  MailServer().Set(TMailServer::MeetingRemoteHosts, "");
  Publish();
  EXPECT_EQ(ask(), "");
  EXPECT_EQ(MeetingErrorCode, kMeetingErrRemoteConnect);
  GetSessionObject(session->SessionID, true, true);
}

// The service record sends the request to another server, whose
// certificate is checked for its own name.
TEST_F(MeetingRemote, TheServiceRecordLeadsToTheServer) {
  const int port = FPorts["answer-result.xml"];
  const int otherName = FPorts["beta.example"];
  test::TTestServer dns;
  // Each record gives the target host, its port, then priority and weight. Both lead to localhost,
  // but on the ports of servers with different certificates. The address line lets the same DNS
  // server resolve the target.
  GS_REQUIRE_SERVER(dns, test::DnsmasqConfig("srv-host=_tarnvek-meeting._tcp.meet.example,localhost," +
                                             std::to_string(port) + ",1,1\n" +
                                             "srv-host=_tarnvek-meeting._tcp.beta.example,localhost," +
                                             std::to_string(otherName) + ",1,1\n" +
                                             "address=/localhost/127.0.0.1\n"));
  // The DNS server has to be running before the resolver is pointed at its port.
  test::TResolverAt resolver(dns.Port());
  // The port in the question is dropped for the lookup, and the one from the record replaces it. A
  // domain without a record gives an empty string.
  EXPECT_EQ(TMeetingRequest::GetMeetingServerHost("meet.example:443"), "localhost:" + std::to_string(port));
  EXPECT_EQ(TMeetingRequest::GetMeetingServerHost("nothing.example"), "");
  // Addresses are never looked up.
  EXPECT_EQ(TMeetingRequest::GetMeetingServerHost("127.0.0.1:443"), "");
  EXPECT_EQ(TMeetingRequest::GetMeetingServerHost("[::1]:443"), "");

  int32_t err = -1;
  // The certificate is valid for localhost, the target, and not for meet.example. This succeeds
  // only because the name check uses the host from the record.
  EXPECT_EQ(TMeetingRequest::SendRemoteData("<request/>", "meet.example", err, 10000), "id=123456789&started=1");
  EXPECT_EQ(err, 0);
  // A target whose certificate names another host is refused.
  EXPECT_EQ(TMeetingRequest::SendRemoteData("<request/>", "beta.example", err, 10000), "");
  EXPECT_EQ(err, kMeetingErrRemoteConnect);

  // A target off the list is held to the rule as the named host is.
  MailServer().Set(TMailServer::MeetingRemoteHosts, "127.0.0.1");
  Publish();
  EXPECT_EQ(TMeetingRequest::SendRemoteData("<request/>", "meet.example", err, 10000), "");
  EXPECT_EQ(err, kMeetingErrRemoteConnect);
}

}  // namespace
}  // namespace gs
