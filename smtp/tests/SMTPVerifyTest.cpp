// Recipient verification: host list entries, the client secrets file, the
// log redaction, the client session against scripted SMTP peers on
// loopback (golden transcripts of what the client sent), the host order
// and domain types, the cache, the hosts of a domain from dnsmasq, and a
// real postfix with SASL through dovecot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "crypto/SSLUnit.h"
#include "smtp/SMTPUnitVerify.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPScriptedPeer.h"
#include "testsupport/MailServers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

std::string Golden(const std::string& name) {
  return test::TTestContentSecurity::LoadFileText(std::string(GS_TEST_DATA_DIR) + "/verify/" + name);
}

TEST(SMTPHostEntryTest, Entries) {
  struct TCase {
    std::string Entry;
    bool Ok;
    std::string Host;
    uint16_t Port;
    bool Inline;
  } cases[] = {
      {"mx.example.org", true, "mx.example.org", 25, false},
      {" 192.0.2.1:587 ", true, "192.0.2.1", 587, false},
      {"[2001:db8::1]:2525", true, "2001:db8::1", 2525, false},
      {"2001:db8::1", true, "2001:db8::1", 25, false},
      // Credentials in the text are taken off, never used; a password may
      // hold "@".
      {"user:p@ss@mx.example.org:587", true, "mx.example.org", 587, true},
      {"user@mx.example.org", true, "mx.example.org", 25, true},
      {"", false, "", 25, false},
      {"mx.example.org:0", false, "", 25, false},
      {"mx.example.org:65536", false, "", 25, false},
      {"mx.example.org:smtp", false, "", 25, false},
      {"[2001:db8::1:25", false, "", 25, false},
      {"mx example.org", false, "", 25, false},
      {"mx.example.org\r\nRCPT TO:<x>", false, "", 25, false},
      {"-mx.example.org", false, "", 25, false},
      {"user:pw@", false, "", 25, false},
      {std::string(256, 'a'), false, "", 25, false},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Entry);
    TSMTPHostEntry e;
    EXPECT_EQ(ParseSMTPHostEntry(t.Entry, e), t.Ok);
    if (!t.Ok) continue;
    EXPECT_EQ(e.Host, t.Host);
    EXPECT_EQ(e.Port, t.Port);
    EXPECT_EQ(e.InlineCredentials, t.Inline);
  }
}

TEST(SMTPHostEntryTest, CredentialsFromTheSecretsText) {
  const std::string text =
      "# verification hosts\r\n"
      "mx1.example.org:587 alice pass with blanks\r\n"
      "MX2.example.org\tbob\tp@ss:word\n"
      "[2001:db8::1]:25 carl c\n"
      "broken-line-without-user\n"
      "mx3.example.org dave\n";
  struct TCase {
    const char* Host;
    uint16_t Port;
    bool Found;
    const char* User;
    const char* Password;
  } cases[] = {
      {"mx1.example.org", 587, true, "alice", "pass with blanks"},
      {"mx1.example.org", 25, false, "", ""},  // the line names another port
      {"mx2.example.org", 2525, true, "bob", "p@ss:word"},  // any port, any case
      {"2001:db8::1", 25, true, "carl", "c"},
      {"mx3.example.org", 25, false, "", ""},  // no password
      {"broken-line-without-user", 25, false, "", ""},
      {"other.example.org", 25, false, "", ""},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Host);
    std::string user = "x", password = "x";
    EXPECT_EQ(FindHostCredentials(text, t.Host, t.Port, user, password), t.Found);
    EXPECT_EQ(user, t.User);
    EXPECT_EQ(password, t.Password);
  }
}

TEST(SMTPHostEntryTest, RedactedLogLines) {
  struct TCase {
    const char* Line;
    bool InAuthentication;
    const char* Logged;
  } cases[] = {
      {"AUTH PLAIN AHByb2JlAHMzY3JldA==", false, "AUTH PLAIN ***"},
      {"auth login dXNlcg==", false, "auth login ***"},
      {"AUTH LOGIN", false, "AUTH LOGIN"},
      {"cHJvYmU=", true, "***"},
      {"MAIL From:<>", false, "MAIL From:<>"},
      {"AUTHOR", false, "AUTHOR"},
  };
  for (const TCase& t : cases) EXPECT_EQ(RedactClientLine(t.Line, t.InAuthentication), t.Logged) << t.Line;
}

// Answers the Rovlet query as told and writes down what it was asked.
class TRovletRecorder final : public ISMTPSynchronisation {
public:
  std::string RovletQueryMultiple(const std::string& Hosts, const std::string& Address, const std::string& Password,
                                  bool& AllAnswered, int32_t& LastCode) override {
    Calls.push_back(Hosts + " " + Address + " " + Password);
    AllAnswered = All;
    LastCode = Code;
    return Found;
  }
  std::string Found;
  bool All = false;
  int32_t Code = 0;
  std::vector<std::string> Calls;
};

class VerifyTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    FreeDistributedAccountCache();
    Settings.ClientReadTimeout = 5000;
    Apply();
  }
  void TearDown() override {
    FreeDistributedAccountCache();
    if (ClientCtx) OpenSSLApi.SSL_CTX_free(ClientCtx);
    if (ServerCtx) OpenSSLApi.SSL_CTX_free(ServerCtx);
    TDeliveryTest::TearDown();
  }
  static TDomainConfig Domain(TDomainType type, TDomainVerifyType verify, const std::string& hosts) {
    TDomainConfig d;
    d.Set(TDomainConfig::DomainType, type);
    d.Set(TDomainConfig::VerifyType, verify);
    SetDomainConfigDomainTo(d, hosts);
    return d;
  }
  // A client context that verifies against the test CA and a server
  // context with the named certificate.
  bool MakeTLS(const test::TTestCertificates& certs, const std::string& serverPem) {
    if (!SSLCreateClientContext(5, ClientCtx, "", true, certs.CA)) return false;
    ServerCtx = OpenSSLApi.SSL_CTX_new(OpenSSLApi.SSLv23_server_method());
    return ServerCtx && OpenSSLApi.SSL_CTX_use_certificate_chain_file(ServerCtx, serverPem.c_str()) == 1 &&
           OpenSSLApi.SSL_CTX_use_PrivateKey_file(ServerCtx, serverPem.c_str(), SSL_FILETYPE_PEM) == 1;
  }
  void WriteSecrets(const std::string& text, mode_t mode) {
    const std::string file = WriteFile("client.secrets", text);
    chmod(file.c_str(), mode);
    Settings.ClientSecretsFile = file;
    Apply();
  }
  // The session lines of the log from its line `from` on.
  std::string SessionLog(size_t from = 0) {
    std::string text;
    const std::vector<std::string> lines = LogLines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(kClientSessionPrefix) != std::string::npos) text += lines[i] + "\n";
    return text;
  }

  SSL_CTX* ClientCtx = nullptr;
  SSL_CTX* ServerCtx = nullptr;
};

// Each scripted dialogue: what the client sent (the golden .ref), the
// answer, and what the log must and must not show.
TEST_F(VerifyTest, ClientSessionTranscripts) {
  const test::TTestCertificates& certs = test::TTestCertificates::Get();
  if (!certs.Ok()) {
    if (test::UnderCI()) FAIL() << certs.Error;
    GTEST_SKIP() << certs.Error;
  }
  const std::string password = "s3cret pass";
  struct TCase {
    const char* Name;
    TDomainVerifyType Verify;
    bool Credentials;
    bool GoodCertificate;
    uint8_t Result;
    std::vector<std::string> LogShows;
  } cases[] = {
      {"vrfy-multiline", dvtVRFY, false, true, vrExists, {"<<< 250 8BITMIME", ">>> VRFY <bob@example.org>"}},
      {"rcpt-refused", dvtRCPT, false, true, vrUnknown, {}},
      {"rcpt-deferred", dvtRCPT, false, true, vrUnsure, {}},
      {"helo-fallback", dvtDefault, false, true, vrExists, {}},
      {"greeting-refused", dvtVRFY, false, true, vrUnsure, {}},
      {"cram-md5", dvtVRFY, true, true, vrExists, {">>> AUTH CRAM-MD5", ">>> ***"}},
      {"starttls-login-then-plain", dvtRCPT, true, true, vrExists, {">>> AUTH PLAIN ***", ">>> ***"}},
      {"login-refused-early", dvtRCPT, true, true, vrUnsure, {}},
      {"plain-in-clear-refused", dvtVRFY, true, true, vrUnsure, {kClientNoSafeAuth}},
      {"starttls-bad-certificate", dvtVRFY, true, false, vrUnsure, {}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    FreeDistributedAccountCache();
    if (ClientCtx) OpenSSLApi.SSL_CTX_free(ClientCtx);
    if (ServerCtx) OpenSSLApi.SSL_CTX_free(ServerCtx);
    ClientCtx = ServerCtx = nullptr;
    ASSERT_TRUE(MakeTLS(certs, t.GoodCertificate ? certs.Good : certs.WrongHost));
    WriteSecrets(t.Credentials ? "127.0.0.1 probe " + password + "\n" : std::string(), 0600);
    std::string host;
    {
      test::TScriptedSMTPPeer peer(Golden(std::string(t.Name) + ".in"), ServerCtx);
      ASSERT_TRUE(peer.Ok());
      const std::string entry = "127.0.0.1:" + std::to_string(peer.Port);
      EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", "<bob@example.org>",
                                      Domain(dtDistributed, t.Verify, entry), "example.org", host, ClientCtx),
                t.Result);
      if (t.Result == vrExists) {
        EXPECT_EQ(host, entry);
      }
      // The peer writes a line down before it answers it.
      EXPECT_EQ(peer.Received(), Golden(std::string(t.Name) + ".ref"));
    }
    const std::string log = SessionLog();
    EXPECT_NE(log.find("Client session Connecting to '127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Client session Disconnected"), std::string::npos) << log;
    for (const std::string& shown : t.LogShows) EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
    // Neither the password nor any encoding of the credentials.
    for (const std::string& secret : {password, std::string("cHJvYmU="), std::string("czNjcmV0IHBhc3M=")})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find("AHByb2Jl"), std::string::npos);
  }
}

// The settings that keep the session plain: HELO only, or no STARTTLS even
// when a TLS context is given and the server offers it.
TEST_F(VerifyTest, SettingsForHELOAndSTARTTLS) {
  struct TCase {
    const char* Name;
    bool NoEHLO;
    bool STARTTLS;
    std::string Script;
    std::string Sent;
  } cases[] = {
      {"HELO only", true, true, "220 p\n--\n250 p\n--\n250 ok\n--\n250 ok\n--\n221 bye\n",
       "HELO localhost\nMAIL From:<>\nVRFY <bob@example.org>\nQUIT\n"},
      {"no STARTTLS", false, false, "220 p\n--\n250-p\n250 STARTTLS\n--\n250 ok\n--\n250 ok\n--\n221 bye\n",
       "EHLO localhost\nMAIL From:<>\nVRFY <bob@example.org>\nQUIT\n"},
  };
  SSL_CTX* ctx = nullptr;
  ASSERT_TRUE(SSLCreateClientContext(5, ctx));
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Settings.ClientNoEHLO = t.NoEHLO;
    Settings.ClientSTARTTLS = t.STARTTLS;
    Apply();
    test::TScriptedSMTPPeer peer(t.Script);
    EXPECT_EQ(ProbeSMTPHost("127.0.0.1:" + std::to_string(peer.Port), "<>", "<bob@example.org>", dvtVRFY, ctx),
              vrExists);
    EXPECT_EQ(peer.Received(), t.Sent);
  }
  OpenSSLApi.SSL_CTX_free(ctx);
}

TEST_F(VerifyTest, SilentHostTimesOut) {
  Settings.ClientReadTimeout = 300;
  Apply();
  test::TScriptedSMTPPeer peer(Golden("silent-after-greeting.in"));
  ASSERT_TRUE(peer.Ok());
  std::string host;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ProbeSMTPHost("127.0.0.1:" + std::to_string(peer.Port), "<>", "<bob@example.org>", dvtVRFY, nullptr),
            vrUnsure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(peer.Received(), Golden("silent-after-greeting.ref"));
}

// Credentials only from a private secrets file; those in the host list are
// never sent.
TEST_F(VerifyTest, CredentialsOnlyFromAPrivateFile) {
  struct TCase {
    const char* Name;
    mode_t Mode;
    bool InlineCredentials;
    std::string Sent;
  } cases[] = {
      {"private file", 0600, false, "AUTH CRAM-MD5\n"},
      {"readable by the group", 0640, false, ""},
      {"inline credentials ignored", 0640, true, ""},
  };
  const std::string script =
      "220 peer\n--\n250-peer\n250 AUTH CRAM-MD5\n--\n334 PDE+\n--\n235 ok\n--\n250 ok\n--\n250 ok\n--\n221 bye\n";
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    WriteSecrets("127.0.0.1 probe secret\n", t.Mode);
    test::TScriptedSMTPPeer peer(script);
    const std::string entry =
        std::string(t.InlineCredentials ? "user:inline-pw@" : "") + "127.0.0.1:" + std::to_string(peer.Port);
    ProbeSMTPHost(entry, "<>", "<bob@example.org>", dvtVRFY, nullptr);
    const std::string received = peer.Received();
    EXPECT_EQ(received.find("AUTH CRAM-MD5\n") != std::string::npos, !t.Sent.empty()) << received;
    EXPECT_EQ(received.find("inline-pw"), std::string::npos);
  }
  EXPECT_TRUE(Logged(std::string(kClientSecretsRefused) + Settings.ClientSecretsFile));
  EXPECT_TRUE(Logged(kClientInlineCredentials));
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("inline-pw"), std::string::npos) << line;
}

// Commands are built from the address and sender as they stand: a line
// break in either could add a command of its own.
TEST_F(VerifyTest, LineBreaksInTheAddressAreRefused) {
  test::TScriptedSMTPPeer peer("220 peer\n--\n250 ok\n--\n250 ok\n--\n250 ok\n--\n221 bye\n");
  const std::string entry = "127.0.0.1:" + std::to_string(peer.Port);
  std::string host;
  EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", "<a@example.org>\r\nRCPT To: <b@example.org>",
                                  Domain(dtBackup, dvtRCPT, entry), "example.org", host, nullptr),
            vrUnknown);
  EXPECT_EQ(ProbeSMTPHost(entry, "<>\r\nRSET", "<a@example.org>", dvtRCPT, nullptr), vrUnsure);
  EXPECT_EQ(peer.Accepted(), 0);
}

TEST_F(VerifyTest, HostOrderDomainTypesAndCache) {
  const std::string refuse = "220 a\n--\n250 a\n--\n250 ok\n--\n550 5.1.1 no\n--\n221 bye\n";
  const std::string accept = "220 b\n--\n250 b\n--\n250 ok\n--\n250 ok\n--\n221 bye\n";
  // The first host refuses, the second has the address: the second is the
  // answer (its entry without the credentials written into it), and the
  // next ask is answered from the cache.
  {
    test::TScriptedSMTPPeer first(refuse), second(accept);
    const std::string hosts =
        "127.0.0.1:" + std::to_string(first.Port) + ";u:inline-pw@127.0.0.1:" + std::to_string(second.Port);
    std::string host;
    EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", "<bob@example.org>", Domain(dtDistributed, dvtRCPT, hosts),
                                    "example.org", host, nullptr),
              vrExists);
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(second.Port));
    host.clear();
    EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", "<bob@example.org>", Domain(dtDistributed, dvtRCPT, hosts),
                                    "example.org", host, nullptr),
              vrExists);
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(second.Port));
    EXPECT_EQ(first.Accepted() + second.Accepted(), 2);
  }
  // Every host refuses: does not exist, and that is kept too.
  {
    test::TScriptedSMTPPeer first(refuse), second(refuse);
    const std::string hosts = "127.0.0.1:" + std::to_string(first.Port) + ";127.0.0.1:" + std::to_string(second.Port);
    std::string host = "x";
    EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", "<ann@example.org>", Domain(dtDistributed, dvtVRFY, hosts),
                                    "example.org", host, nullptr),
              vrUnknown);
    EXPECT_TRUE(ReadVerifyCache("<ann@example.org>", host));
    EXPECT_EQ(host, "");
  }
  // Nobody answers: unsure for a distributed domain, accepted for a backup
  // domain; nothing kept.
  struct TCase {
    TDomainType Type;
    uint8_t Result;
  } cases[] = {{dtDistributed, vrUnsure}, {dtBackup, vrExists}, {dtStandard, vrExists}};
  for (const TCase& t : cases) {
    std::string host;
    EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", "<carl@example.org>",
                                    Domain(t.Type, dvtRCPT, "127.0.0.1:1;127.0.0.1:1"), "example.org", host, nullptr),
              t.Result)
        << t.Type;
    EXPECT_FALSE(ReadVerifyCache("<carl@example.org>", host));
  }
  EXPECT_NE(SessionLog().find("Client session Could not connect to '127.0.0.1:1"), std::string::npos);
  // This server itself is never asked.
  {
    test::TScriptedSMTPPeer self(accept);
    std::string host;
    EXPECT_EQ(VerifyRemoteRecipient("127.0.0.1", "<>", "<dan@example.org>",
                                    Domain(dtDistributed, dvtRCPT, "127.0.0.1:" + std::to_string(self.Port)),
                                    "example.org", host, nullptr),
              vrUnknown);
    EXPECT_EQ(self.Accepted(), 0);
  }
}

TEST_F(VerifyTest, RovletQueryBehindItsSeam) {
  TRovletRecorder rovlet;
  test::TServed<ISMTPSynchronisation> served(SetSMTPSynchronisation, &rovlet);
  TDomainConfig d = Domain(dtDistributed, dvtRovlet, "h1;h2");
  d.Set(TDomainConfig::RovletPassword, "shared");
  struct TCase {
    const char* Name;
    TDomainType Type;
    std::string Found;
    bool All;
    int32_t Code;
    uint8_t Result;
    bool Cached;
  } cases[] = {
      {"host reported it", dtDistributed, "h2", true, 0, vrExists, true},
      {"unknown account", dtDistributed, "", true, 3, vrUnknown, true},
      {"other answer", dtDistributed, "", true, 4, vrUnsure, false},
      {"not every host answered", dtDistributed, "", false, 0, vrUnsure, false},
      {"not every host answered, backup", dtBackup, "", false, 0, vrExists, false},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    FreeDistributedAccountCache();
    rovlet.Calls.clear();
    rovlet.Found = t.Found;
    rovlet.All = t.All;
    rovlet.Code = t.Code;
    d.Set(TDomainConfig::DomainType, t.Type);
    std::string host;
    EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", "bob@example.org", d, "example.org", host, nullptr), t.Result);
    EXPECT_EQ(rovlet.Calls, std::vector<std::string>{"h1;h2 bob@example.org shared"});
    std::string cached;
    EXPECT_EQ(ReadVerifyCache("bob@example.org", cached), t.Cached);
    EXPECT_EQ(cached, t.Found);
  }
}

TEST_F(VerifyTest, CacheExpiryLimitAndSwitch) {
  StoreVerifyCache("a@example.org", "h1");
  std::string host;
  ASSERT_TRUE(ReadVerifyCache("a@example.org", host));
  EXPECT_EQ(host, "h1");
  // The bare address is the key: angle brackets and letter case do not
  // make another entry.
  EXPECT_TRUE(ReadVerifyCache("<A@example.org>", host));
  StoreVerifyCache("<a@example.org>", "");
  ASSERT_TRUE(ReadVerifyCache("a@example.org", host));
  EXPECT_EQ(host, "");
  // The size limit drops the oldest entry.
  Settings.VerifyCacheMaxItems = 2;
  Apply();
  StoreVerifyCache("b@example.org", "h2");
  StoreVerifyCache("c@example.org", "h3");
  int kept = 0;
  for (const char* a : {"a@example.org", "b@example.org", "c@example.org"}) kept += ReadVerifyCache(a, host) ? 1 : 0;
  EXPECT_EQ(kept, 2);
  EXPECT_TRUE(ReadVerifyCache("c@example.org", host));
  // Entries older than the expiry are gone (time stamps have 2-second
  // steps).
  Settings.VerifyCacheExpiry = 1;
  Apply();
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_FALSE(ReadVerifyCache("c@example.org", host));
  // Switched off: nothing kept, nothing found.
  Settings.VerifyCacheExpiry = 0;
  Apply();
  StoreVerifyCache("d@example.org", "h4");
  EXPECT_FALSE(ReadVerifyCache("d@example.org", host));
}

// The hosts of a domain from a real resolver: the configured list first,
// then MX exchanges, then the A record, probed on port 25.
class VerifyDNSTest : public VerifyTest {
protected:
  void SetUp() override {
    VerifyTest::SetUp();
    GS_REQUIRE_SERVER(FServer, test::DnsmasqConfig("local=/test/\n"
                                                   "mx-host=mx.test,mail1.mx.test,10\n"
                                                   "mx-host=mx.test,mail2.mx.test,20\n"
                                                   "host-record=mail1.mx.test,127.0.0.61\n"
                                                   "host-record=a.test,127.0.0.62\n"));
    FResolver = std::make_unique<test::TResolverAt>(FServer.Port());
  }
  void TearDown() override {
    FResolver.reset();
    VerifyTest::TearDown();
  }
  test::TTestServer FServer;
  std::unique_ptr<test::TResolverAt> FResolver;
};

TEST_F(VerifyDNSTest, DomainHosts) {
  TDomainConfig none = Domain(dtDistributed, dvtVRFY, "");
  const std::string mx = GetDomainHosts(none, "mx.test");
  EXPECT_TRUE(mx == "mail1.mx.test;mail2.mx.test;" || mx == "mail2.mx.test;mail1.mx.test;") << mx;
  EXPECT_EQ(GetDomainHosts(none, "a.test"), "127.0.0.62");
  EXPECT_EQ(GetDomainHosts(none, "nothing.test"), "");
  EXPECT_EQ(GetDomainHosts(Domain(dtDistributed, dvtVRFY, "h1.example.org;h2.example.org"), "mx.test"),
            "h1.example.org;h2.example.org");
  // No host at all: does not exist, nothing kept.
  std::string host;
  EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", "<x@nothing.test>", none, "nothing.test", host, nullptr),
            vrUnknown);
  EXPECT_FALSE(ReadVerifyCache("<x@nothing.test>", host));
}

// Without an MX record the domain's address is asked on port 25 (a loopback
// address of its own, so nothing else on this machine is in the way).
TEST_F(VerifyDNSTest, ARecordOnPort25) {
  test::TScriptedSMTPPeer peer("220 a\n--\n250 a\n--\n250 ok\n--\n250 ok\n--\n221 bye\n", nullptr, "127.0.0.62", 25);
  if (!peer.Ok()) {
    if (test::UnderCI()) FAIL() << "cannot listen on 127.0.0.62:25";
    GTEST_SKIP() << "cannot listen on 127.0.0.62:25 (needs root)";
  }
  std::string host;
  EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", "<x@a.test>", Domain(dtDistributed, dvtRCPT, ""), "a.test",
                                  host, nullptr),
            vrExists);
  EXPECT_EQ(host, "127.0.0.62");
  EXPECT_EQ(peer.Received(), "EHLO localhost\nMAIL From:<>\nRCPT To: <x@a.test>\nQUIT\n");
}

// A real peer: postfix on loopback with VRFY, STARTTLS (the test CA's
// certificate) and SASL through dovecot. Its fixture port offers every
// mechanism; two more ports offer only LOGIN and PLAIN, and only PLAIN, so
// that each mechanism is reached (CRAM-MD5 comes first when offered).
class VerifyPostfixTest : public VerifyTest {
protected:
  enum TPort { AllMechanisms, LoginPlain, PlainOnly };

  void SetUp() override {
    VerifyTest::SetUp();
    GS_REQUIRE_CERTIFICATES(test::TTestCertificates::Get());
    GS_REQUIRE_SERVER(FDovecot, test::DovecotAuthServer(FAuth));
    FPostfixSetup.CertificateFile = test::TTestCertificates::Get().Good;
    FPostfixSetup.AuthSocket = FAuth.Socket;
    FPostfixSetup.Listeners = {{{"smtpd_sasl_mechanism_filter = login, plain"}},
                               {{"smtpd_sasl_mechanism_filter = plain"}}};
    GS_REQUIRE_SERVER(FPostfix, test::PostfixServer(FPostfixSetup));
  }
  int Port(TPort port) const {
    return port == AllMechanisms ? FPostfix.Port() : FPostfixSetup.Listeners[port - 1].Port;
  }

  test::TDovecotAuthSetup FAuth;
  test::TTestServer FDovecot;
  test::TPostfixSetup FPostfixSetup;
  test::TTestServer FPostfix;
};

TEST_F(VerifyPostfixTest, SwaksThenVerification) {
  const test::TTestCertificates& certs = test::TTestCertificates::Get();
  // The peer is sound: a client of its own gets through STARTTLS with the
  // certificate checked, AUTH PLAIN and a known recipient.
  const std::string swaks = test::FindTool("swaks");
  if (swaks.empty()) {
    if (test::UnderCI()) FAIL() << "swaks is not installed";
    GTEST_SKIP() << "swaks is not installed";
  }
  std::vector<std::string> argv = {swaks, "--server", "127.0.0.1", "--port", std::to_string(Port(PlainOnly))};
  argv.insert(argv.end(), {"--ehlo", "localhost", "--from", "<>", "--to", "bob@example.org", "--quit-after", "RCPT"});
  argv.insert(argv.end(), {"--tls", "--tls-verify", "--tls-ca-path", certs.CA, "--auth", "PLAIN", "--auth-user",
                           FAuth.User, "--auth-password", FAuth.Password});
  std::string output;
  ASSERT_EQ(RunProgram(argv, &output, 30000), 0) << output << "\n" << FPostfix.Output();

  // How the client is set up: no credentials, or credentials with no TLS
  // context, with one that trusts the test CA, or with one that checks
  // nothing; or a wrong password with the trusted one.
  enum TLogon { NoLogon, InClear, TrustedTLS, UncheckedTLS, WrongPassword };
  struct TCase {
    const char* Name;
    TPort Port;
    TDomainVerifyType Verify;
    const char* User;
    TLogon Logon;
    uint8_t Result;
    std::vector<std::string> LogShows;
    std::vector<std::string> LogLacks;
  } cases[] = {
      {"RCPT, known", AllMechanisms, dvtRCPT, "bob", NoLogon, vrExists, {"<<< 250 2.1.5"}, {">>> AUTH"}},
      {"RCPT, unknown", AllMechanisms, dvtRCPT, "ann", NoLogon, vrUnknown, {"<<< 550 5.1.1"}, {}},
      {"VRFY, known", AllMechanisms, dvtVRFY, "bob", NoLogon, vrExists, {"<<< 252 2.0.0"}, {}},
      {"VRFY, unknown", AllMechanisms, dvtVRFY, "ann", NoLogon, vrUnknown, {"<<< 550 5.1.1"}, {}},
      {"CRAM-MD5 in clear", AllMechanisms, dvtVRFY, "bob", InClear, vrExists, {">>> AUTH CRAM-MD5"}, {}},
      {"CRAM-MD5 in TLS", AllMechanisms, dvtRCPT, "bob", TrustedTLS, vrExists, {">>> AUTH CRAM-MD5"}, {"AUTH LOGIN"}},
      {"LOGIN in TLS", LoginPlain, dvtRCPT, "bob", TrustedTLS, vrExists, {">>> AUTH LOGIN"}, {"AUTH PLAIN"}},
      {"PLAIN in TLS", PlainOnly, dvtRCPT, "bob", TrustedTLS, vrExists, {">>> AUTH PLAIN ***"}, {}},
      {"PLAIN in TLS, unknown", PlainOnly, dvtVRFY, "ann", TrustedTLS, vrUnknown, {"<<< 550 5.1.1"}, {}},
      // The server offers PLAIN and LOGIN in clear and inside TLS whose
      // certificate was not checked: neither is sent, the host is unsure.
      {"not in clear", LoginPlain, dvtRCPT, "bob", InClear, vrUnsure, {kClientNoSafeAuth}, {">>> AUTH"}},
      {"not in unchecked TLS", LoginPlain, dvtRCPT, "bob", UncheckedTLS, vrUnsure, {kClientNoSafeAuth}, {">>> AUTH"}},
      // A refused logon: no probe, unsure. Last and only one: dovecot
      // answers each later logon from the address seconds late.
      {"wrong password", PlainOnly, dvtRCPT, "bob", WrongPassword, vrUnsure, {"<<< 535 5.7.8"}, {}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    FreeDistributedAccountCache();
    const size_t logStart = LogLines().size();
    if (ClientCtx) OpenSSLApi.SSL_CTX_free(ClientCtx);
    ClientCtx = nullptr;
    const bool tls = t.Logon != NoLogon && t.Logon != InClear;
    if (tls) ASSERT_TRUE(SSLCreateClientContext(5, ClientCtx, "", t.Logon != UncheckedTLS, certs.CA));
    const std::string password = t.Logon == WrongPassword ? "not-" + FAuth.Password : FAuth.Password;
    WriteSecrets(t.Logon != NoLogon ? "127.0.0.1 " + FAuth.User + " " + password + "\n" : std::string(), 0600);
    const std::string entry = "127.0.0.1:" + std::to_string(Port(t.Port));
    const std::string address = std::string("<") + t.User + "@example.org>";
    std::string host;
    EXPECT_EQ(VerifyRemoteRecipient(std::string(), "<>", address, Domain(dtDistributed, t.Verify, entry), "example.org",
                                    host, ClientCtx),
              t.Result)
        << SessionLog(logStart) << FPostfix.Output();
    if (t.Result == vrExists) {
      EXPECT_EQ(host, entry);
    }
    const std::string log = SessionLog(logStart);
    EXPECT_EQ(log.find(">>> STARTTLS") != std::string::npos, tls) << log;
    // A failed logon ends the session before the probe.
    EXPECT_EQ(log.find(">>> MAIL From:<>") != std::string::npos, t.Result != vrUnsure) << log;
    for (const std::string& shown : t.LogShows) EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
    for (const std::string& lacking : t.LogLacks)
      EXPECT_EQ(log.find(lacking), std::string::npos) << lacking << "\n" << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace gs
