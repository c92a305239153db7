// Trunk gateways through the test host on loopback: the test plays the
// provider with a socket on 127.0.0.4, the caller on 127.0.0.2 and a forger
// on 127.0.0.9; the library registers, routes, rewrites and answers
// challenges as it would in the SIP service.
#include "voip/SIPGateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "crypto/MD5.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "voip/SIPCallBlocks.h"
#include "voip/SIPCalls.h"
#include "voip/SIPRequest.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/tests/SIPCallFixture.h"
#include "voip/tests/SIPTestPeer.h"

namespace gs::test {
namespace {

// The account is used in three places that have to agree: ProviderConfig gives it to the gateway,
// StartProvider passes it to sipp as keys, and ExpectedResponse recomputes digests with the
// password.
constexpr char kTrunkUser[] = "trunkuser";
// CredentialsNeverReachTheLog searches the log file for this text, so it must stay a string that
// would not turn up there for another reason.
constexpr char kTrunkPass[] = "trunk-secret";

// The parameters of a credentials value, quotes removed.
std::string Param(const std::string& value, const std::string& name) { return GetHeaderParam(value, name, ','); }

// The digest a provider would compute for the credentials with its
// password; the credentials' own response must equal it.
std::string ExpectedResponse(const std::string& credentials, const std::string& password, const std::string& method) {
  // Everything but the password and the method is read back from the credentials under test. A
  // match therefore shows only that the response fits the values sent with it; whether nonce,
  // username or uri are the right ones needs assertions of its own. Without a qop part, cnonce, nc
  // and qop are whatever Param yields for a missing parameter.
  return DigestAuthResponse(password, Param(credentials, "username"), Param(credentials, "realm"),
                            Param(credentials, "nonce"), Param(credentials, "cnonce"), Param(credentials, "nc"),
                            Param(credentials, "qop"), Param(credentials, "uri"), "MD5", method, std::string(), 0);
}

// The gateway's wall clock, in days, handed out by reference so that a test can move it with +=.
// The static lives as long as the test program, so a shift made by one test would reach the next
// if SetUp did not set the value again.
TDateTime& GatewayTime() {
  static TDateTime now = 42370.5;
  return now;
}
// Has the plain function form that SetGatewayClock takes; it reads the value at each call, so a
// change through GatewayTime takes effect without installing the clock again.
TDateTime GatewayTestClock() { return GatewayTime(); }

// The host's monotonic clock, stepped by the tests that tick the host.
std::atomic<uint64_t>& HostMs() {
  // Atomic because the host reads it through the Clock option while a test may be adding to it. No
  // test sets it back, so it only grows, and tests may rely on differences but not on the value
  // itself.
  static std::atomic<uint64_t> ms{1000};
  return ms;
}

// An answer of the provider to a request it received.
std::string Answer(const std::string& request, const std::string& status, const std::string& extra = std::string()) {
  // Builds the answer from the request's own headers, so that its branch, Call-ID and CSeq match
  // the transaction the gateway has open. The forgery tests start from such a faithful copy and
  // change one thing.
  std::string answer = "SIP/2.0 " + status + "\r\n";
  std::vector<std::string> vias;
  GetHeaderValues(request, "Via: ", vias);
  // A forwarded request carries one Via for each hop. All of them go back in the order received,
  // because the answer finds its way to the caller through them.
  for (const std::string& via : vias) answer += "Via: " + via + "\r\n";
  for (const char* name : {"From: ", "To: ", "Call-ID: ", "CSeq: "})
    answer += std::string(name) + GetHeader(request, name) + (std::string(name) == "To: " ? ";tag=prov" : "") + "\r\n";
  // The extra text goes in unchanged before Content-Length, so it must consist of whole header
  // lines, each with its own CRLF at the end.
  return answer + extra + "Content-Length: 0\r\n\r\n";
}

// ---- the digest value and the challenge reader ------------------------------------------

TEST(SIPGatewayDigest, CredentialsValueForms) {
  struct TCase {
    const char* Name;
    std::string Qop;
    int32_t NCount;
    const char* Nc;  // empty: no qop part
  };
  // Count 0 and count 12 fix two rules: a count of 0 is sent as 00000001, and the digits are
  // decimal, so 12 gives 00000012 and not the hexadecimal 0000000c. In the last row the count of 5
  // has no effect, since nc is written only together with qop.
  const TCase cases[] = {
      {"qop offered, first count", "auth", 0, "00000001"},
      {"count 12 in decimal", "auth", 12, "00000012"},
      {"no qop", "", 5, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string value = TSIPGateway::GetAuthorizationData("u1", "pw", "sip:example.net", "REGISTER", "n0nce",
                                                                "op", "example.net", c.Qop, c.NCount);
    // The head is compared as literal text, which pins the order and the quoting of the parameters
    // as well as their values. It stops at the opening quote of the response, whose value depends
    // on a random cnonce when qop is offered.
    const std::string head = "Digest username=\"u1\",realm=\"example.net\",nonce=\"n0nce\",uri=\"sip:example.net\","
                             "response=\"";
    ASSERT_TRUE(value.starts_with(head)) << value;
    if (*c.Nc) {
      // regex_match has to cover the whole string. The leading .* takes the part already checked
      // plus the response, and the rest requires a cnonce of 32 lower-case hex digits and nothing
      // after qop.
      EXPECT_TRUE(std::regex_match(value, std::regex(".*\",opaque=\"op\",algorithm=MD5,cnonce=\"[0-9a-f]{32}\",nc=" +
                                                     std::string(c.Nc) + ",qop=\"auth\"")))
          << value;
    } else {
      EXPECT_TRUE(value.ends_with("\",opaque=\"op\",algorithm=MD5")) << value;
      // Without qop the digest has no client nonce, so a cnonce in the value would announce
      // something that did not enter the response.
      EXPECT_EQ(value.find("cnonce"), std::string::npos);
    }
    EXPECT_EQ(Param(value, "response"), ExpectedResponse(value, "pw", "REGISTER"));
  }
  // An empty nonce means there is no challenge to answer, and the result is an empty string
  // instead of a header value with a hole in it.
  EXPECT_EQ(TSIPGateway::GetAuthorizationData("u1", "pw", "sip:x", "INVITE", "", "op", "r", "auth", 0), "");
  // Two values of one challenge never share a cnonce.
  const std::string a = TSIPGateway::GetAuthorizationData("u", "p", "sip:x", "INVITE", "n", "", "r", "auth", 0);
  // Called with exactly the arguments used for a, so any difference between the two values has to
  // come from inside the function.
  const std::string b = TSIPGateway::GetAuthorizationData("u", "p", "sip:x", "INVITE", "n", "", "r", "auth", 0);
  EXPECT_NE(Param(a, "cnonce"), Param(b, "cnonce"));
}

// Runs the reader with an empty realm and no flags, so it only extracts. The status decides which
// header is looked up: 401 leads to WWW-Authenticate and 407 to Proxy-Authenticate, while a
// request is searched for credentials.
TEST(SIPGatewayDigest, ChallengeReaderTable) {
  struct TCase {
    const char* Name;
    std::string Message;
    bool Found;
    // Header name the reader reports, with its colon and space. It is set even when that header is
    // absent from the message; an empty entry here means the name is not checked.
    std::string Header;
    bool Proxy;
    std::string Nonce, Qop;
  };
  // Two rows hold less obvious rules. From the offer "auth,auth-int" the reader picks "auth", and
  // in a request with both kinds of credentials the proxy ones win, so the nonce is n2 and not n1.
  const TCase cases[] = {
      {"401", "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"p\",nonce=\"abc\",qop=\"auth,auth-int\"\r\n\r\n",
       true, "WWW-Authenticate: ", false, "abc", "auth"},
      {"407 without qop", "SIP/2.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest nonce=\"x\"\r\n\r\n",
       true, "Proxy-Authenticate: ", true, "x", ""},
      {"401 without header", "SIP/2.0 401 Unauthorized\r\n\r\n", false, "WWW-Authenticate: ", false, "", ""},
      {"other status", "SIP/2.0 200 OK\r\nWWW-Authenticate: Digest nonce=\"x\"\r\n\r\n", false, "", false, "", ""},
      {"request with both", "INVITE sip:a@b SIP/2.0\r\nAuthorization: Digest nonce=\"n1\"\r\n"
                            "Proxy-Authorization: Digest nonce=\"n2\"\r\n\r\n",
       true, "Proxy-Authorization: ", true, "n2", ""},
      {"request with neither", "INVITE sip:a@b SIP/2.0\r\n\r\n", false, "Authorization: ", false, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSIPServer server;
    server.ParseData(c.Message, nullptr, nullptr);
    // Starts as the opposite of the expected value, so that a reader which leaves proxy untouched
    // fails the comparison below.
    bool proxy = !c.Proxy;
    std::string header, nonce, opaque, realm, qop;
    EXPECT_EQ(TSIPGateway::ProcessAuthorization(server.Info, proxy, header, nonce, opaque, realm, qop, "", 0), c.Found);
    if (!c.Header.empty()) EXPECT_EQ(header, c.Header);
    // When nothing was found, only the result and the header name are checked; the other outputs
    // are left out of the contract.
    if (!c.Found) continue;
    EXPECT_EQ(proxy, c.Proxy);
    EXPECT_EQ(nonce, c.Nonce);
    EXPECT_EQ(qop, c.Qop);
  }
}

// A challenge handed to the caller carries a wrapped nonce and the caller's
// realm; credentials coming back turn into the provider's nonce again.
TEST(SIPGatewayDigest, NonceWrappedForTheCallerAndBack) {
  TSIPServer challenge;
  challenge.ParseData("SIP/2.0 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Digest realm=\"provider.net\",nonce=\"prov-nonce\",qop=\"auth\"\r\n\r\n",
                      nullptr, nullptr);
  bool proxy = false;
  std::string header, nonce, opaque, realm, qop;
  // With the wrap flag the call has two effects: the output variables receive the provider's own
  // nonce and realm, while the message in challenge.Info is rewritten for the caller. The checks
  // below look at both sides.
  ASSERT_TRUE(TSIPGateway::ProcessAuthorization(challenge.Info, proxy, header, nonce, opaque, realm, qop,
                                                "example.org", kAuthorizationWrapNonce));
  EXPECT_EQ(nonce, "prov-nonce");
  EXPECT_EQ(realm, "provider.net");
  // Read from Info.Data after the call, because the rewritten text is what would be passed on to
  // the caller.
  const std::string handed = GetHeader(challenge.Info.Data, "Proxy-Authenticate: ");
  EXPECT_EQ(Param(handed, "realm"), "example.org");
  const std::string wrapped = Param(handed, "nonce");
  // Shows that wrapping really changed the nonce; without this the round trip below would also
  // pass if both directions did nothing.
  EXPECT_NE(wrapped, "prov-nonce");
  EXPECT_EQ(UnwrapGatewayNonce(wrapped), "prov-nonce");

  TSIPServer credentials;
  credentials.ParseData("INVITE sip:1@example.org SIP/2.0\r\nProxy-Authorization: Digest username=\"alice\","
                        "nonce=\"" + wrapped + "\",response=\"x\"\r\n\r\n",
                        nullptr, nullptr);
  // The unwrap flag works the other way round: both the output nonce and the header inside the
  // request become the provider's value. The realm argument is empty as there is no realm to
  // substitute here.
  ASSERT_TRUE(TSIPGateway::ProcessAuthorization(credentials.Info, proxy, header, nonce, opaque, realm, qop, "",
                                                kAuthorizationUnwrapNonce));
  EXPECT_EQ(nonce, "prov-nonce");
  EXPECT_EQ(Param(GetHeader(credentials.Info.Data, "Proxy-Authorization: "), "nonce"), "prov-nonce");
  // Garbage does not unwrap into anything.
  for (const char* bad : {"", "abc", "!!!", "Zm9v"}) EXPECT_EQ(UnwrapGatewayNonce(bad), "") << bad;
}

// ---- through the host ---------------------------------------------------------------------

class SIPGatewayWorld : public SIPCallWorld {
protected:
  // The order matters: the entries are there before the host starts, and the settings are
  // published once it runs. The gateway clock is swapped before a test adds its first gateway.
  void SetUp() override {
    SetUpWithRealEntries();
    TSIPHostOptions options;
    options.IPv6 = false;
    // Ties the host's time to HostMs, so that its periodic work depends on what a test adds to
    // that value and not on how long the test takes.
    options.Clock = [] { return HostMs().load(); };
    StartLoopbackHost(Host, options);
    // A fatal assertion inside a helper returns only from the helper, so SetUp has to ask for
    // itself before it goes on with a host that did not start.
    if (HasFatalFailure()) return;
    Publish();
    // SetGatewayClock returns the clock it replaces, which is kept for TearDown. The clock is
    // global to the library and would otherwise stay fixed for later tests in the same program.
    FSavedClock = SetGatewayClock(GatewayTestClock);
    // Needed for every test, because ProviderRegistrarChecksTheCredentials moves the time ahead by
    // 58 minutes and does not move it back.
    GatewayTime() = 42370.5;
  }
  void TearDown() override {
    // The host stops first, since its periodic item runs the gateways' timers, which should not
    // find the clock or the base fixture changing beneath them.
    Host.Stop();
    SetGatewayClock(FSavedClock);
    SIPCallWorld::TearDown();
  }
  // Puts a configured gateway into the service's list and returns a reference to it. The list owns
  // the gateway from then on; the reference is for use within the test, while the gateway remains
  // listed.
  TSIPGateway& AddGateway(const TSIPGatewayStruct& config) {
    auto gateway = std::unique_ptr<TSIPGateway, TSIPGatewayDeleter>(new TSIPGateway);
    // The configuration is complete before the gateway joins the list, so code that walks the list
    // never meets a half-filled one.
    gateway->Struct = config;
    // Taken before the move, which empties the local pointer. The object itself stays where it is,
    // so the reference remains good afterwards.
    TSIPGateway& added = *gateway;
    std::lock_guard guard(Host.Service().GatewaysLock);
    Host.Service().Gateways.push_back(std::move(gateway));
    return added;
  }
  // Base configuration that each test copies and adjusts. Server carries the port of the Provider
  // socket, so what the gateway sends can be read with Provider.Receive; Contact is the address
  // the provider uses for requests to the gateway.
  TSIPGatewayStruct ProviderConfig() {
    TSIPGatewayStruct config;
    config.Active = true;
    config.Server = Provider.HostPort();
    config.User = kTrunkUser;
    config.Pass = kTrunkPass;
    config.Contact = "4930555@example.org";
    config.Expire = 3600;
    return config;
  }
  // What the gateway fields say, read under its lock.
  template <class F>
  auto Read(TSIPGateway& gateway, F read) {
    // The host handles answers while the test is running, so fields are read under the gateway's
    // own lock. The plain auto return type copies the result, which means no reference to a
    // guarded field gets out after the lock is released.
    std::lock_guard guard(gateway.CS);
    return read(gateway);
  }
  void WriteBypass(const std::string& text) {
    // Each call replaces the whole file, and binary mode keeps the CRLF as given. The temporary
    // stream closes at the end of the statement, so the text is on disk before the test sends its
    // next request.
    std::ofstream(ConfigFolder + kSIPSecurityBypassFile, std::ios::binary) << text;
  }

  TSIPTestHost Host;
  TPeer Provider{"127.0.0.4"};
  TPeer Caller{"127.0.0.2"};

private:
  // Clock that was installed before SetUp, put back by TearDown.
  TGatewayClock FSavedClock = nullptr;
};

// CSeq 1 without credentials, a challenge answered at once with CSeq 2, the
// 200 teaches the Contact the provider saw, and the refresh comes at the
// first timer call after 58 minutes.
TEST_F(SIPGatewayWorld, RegistersAnswersChallengesAndRefreshes) {
  struct TCase {
    const char* Name;
    std::string Status, Challenge, Credentials;
    // Decides whether the challenge offers qop, and with it whether cnonce, nc and qop have to
    // appear in the credentials or have to be missing.
    bool QopOffered;
  };
  const TCase cases[] = {
      {"401 with qop", "401 Unauthorized", "WWW-Authenticate: ", "Authorization: ", true},
      {"407 with qop", "407 Proxy Authentication Required", "Proxy-Authenticate: ", "Proxy-Authorization: ", true},
      {"401 without qop", "401 Unauthorized", "WWW-Authenticate: ", "Authorization: ", false},
  };
  // Gateways of earlier rows stay in the service's list while later rows run. The index keeps
  // their numbers different, 493055501 up to 493055503, so FindGateway can return only the one
  // meant.
  int index = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A gateway of its own per case; numbers of their own keep the Contact
    // lookups apart.
    const std::string number = "49305550" + std::to_string(++index);
    TSIPGatewayStruct config = ProviderConfig();
    config.Contact = number + "@example.org";
    TSIPGateway& gateway = AddGateway(config);
    // The test calls the timer directly and never ticks the host here, so only this gateway sends
    // and the next datagram at Provider belongs to it.
    gateway.Timer();
    const std::string first = Provider.Receive();
    ASSERT_TRUE(first.starts_with("REGISTER sip:" + Provider.HostPort() + " SIP/2.0\r\n")) << first;
    // The exact list also proves that the first REGISTER has no Authorization header, as no
    // challenge is known yet.
    EXPECT_EQ(HeaderNames(first), (std::vector<std::string>{"Via", "From", "To", "Contact", "Call-ID", "CSeq",
                                                            "Expires", "Content-Length", "User-Agent"}));
    EXPECT_EQ(GetHeader(first, "CSeq: "), "1 REGISTER");
    EXPECT_EQ(GetHeader(first, "Contact: "), "<sip:" + number + "@example.org>");
    EXPECT_EQ(GetHeader(first, "Expires: "), "3600");
    EXPECT_EQ(GetHeader(first, "To: "), "<sip:trunkuser@" + Provider.HostPort() + ">");

    // The nonce contains the row's number, so credentials built from an earlier row's challenge
    // would not go unnoticed in a failure message.
    const std::string challenge = c.Challenge + "Digest realm=\"provider.test\",nonce=\"nc-" + number +
                                  "\",opaque=\"op1\"" + (c.QopOffered ? ",qop=\"auth,auth-int\"" : "") + "\r\n";
    ASSERT_TRUE(Provider.SendTo(Answer(first, c.Status, challenge), Host.Port()));
    const std::string second = Provider.Receive();
    ASSERT_TRUE(second.starts_with("REGISTER ")) << second;
    EXPECT_EQ(GetHeader(second, "CSeq: "), "2 REGISTER");
    // Call-ID stays the same across the challenge while CSeq goes up by one: the second REGISTER
    // continues the same registration. The lookup by Call-ID further down depends on this.
    EXPECT_EQ(GetHeader(second, "Call-ID: "), GetHeader(first, "Call-ID: "));
    // The answer must use the header that belongs to the challenge, Authorization for 401 and
    // Proxy-Authorization for 407. An empty value here means the wrong one or none was sent.
    const std::string credentials = GetHeader(second, c.Credentials);
    ASSERT_FALSE(credentials.empty()) << second;
    EXPECT_EQ(Param(credentials, "username"), kTrunkUser);
    EXPECT_EQ(Param(credentials, "uri"), "sip:" + Provider.HostPort());
    EXPECT_EQ(Param(credentials, "response"), ExpectedResponse(credentials, kTrunkPass, "REGISTER"));
    if (c.QopOffered) {
      EXPECT_EQ(Param(credentials, "nc"), "00000001");
      EXPECT_EQ(Param(credentials, "qop"), "auth");
    } else {
      EXPECT_EQ(credentials.find("cnonce"), std::string::npos) << credentials;
      EXPECT_EQ(credentials.find("qop"), std::string::npos) << credentials;
    }
    // Sending credentials is not success yet; Registered may change only with the 200.
    EXPECT_FALSE(Read(gateway, [](TSIPGateway& g) { return g.Registered; }));

    ASSERT_TRUE(Provider.SendTo(
        Answer(second, "200 OK", "Contact: <sip:" + number + "@198.51.100.7:5070>;expires=3600\r\n"), Host.Port()));
    // The answer is processed by the host and not by this call, so the state is polled until it
    // appears.
    ASSERT_TRUE(Eventually([&] { return Read(gateway, [](TSIPGateway& g) { return g.Registered; }); }));
    // The configured contact comes first and the learned one second, and the port is dropped: 5070
    // from the answer does not show up in the list.
    EXPECT_EQ(gateway.ContactList(), number + "@example.org;" + number + "@198.51.100.7");
    EXPECT_EQ(FindGateway(number + "@198.51.100.7", kFindGatewayByContact), &gateway);
    EXPECT_EQ(FindGateway(GetHeader(first, "Call-ID: "), kFindGatewayByCallID), &gateway);

    // The 200 arrived with the clock at its start value, so this is 57 minutes into a registration
    // of 3600 seconds.
    GatewayTime() += 57 * 60 * kCallSecond;
    gateway.Timer();
    // Silence can be shown only by waiting, so the wait is kept to 300 ms.
    EXPECT_EQ(Provider.Receive(300), "") << "no refresh after 57 minutes";
    // 57 minutes plus 61 seconds make 58 minutes and 1 second. The extra second keeps the sum
    // clear of the limit, as times are fractions of a day and are subject to rounding.
    GatewayTime() += 61 * kCallSecond;
    gateway.Timer();
    const std::string refresh = Provider.Receive();
    ASSERT_TRUE(refresh.starts_with("REGISTER ")) << "refresh after 58 minutes";
    // The numbering goes on from 2 and the refresh already carries credentials, so the gateway
    // reuses the challenge it knows instead of starting again without any.
    EXPECT_EQ(GetHeader(refresh, "CSeq: "), "3 REGISTER");
    EXPECT_EQ(Param(GetHeader(refresh, c.Credentials), "response"),
              ExpectedResponse(GetHeader(refresh, c.Credentials), kTrunkPass, "REGISTER"));
    // The next row's gateway begins at the base time again, so its 57 and 58 minutes are measured
    // from the same point.
    GatewayTime() = 42370.5;
  }
}

// A 200 for the gateway's REGISTER from anywhere but where it went, or with
// another branch, teaches nothing and changes nothing.
TEST_F(SIPGatewayWorld, ForgedAnswersToRegisterAreIgnored) {
  TSIPGateway& gateway = AddGateway(ProviderConfig());
  gateway.Timer();
  const std::string request = Provider.Receive();
  ASSERT_TRUE(request.starts_with("REGISTER ")) << request;
  // If either forged answer were believed, this address would show up in ContactList, which the
  // end of the test rules out.
  const std::string taught = "Contact: <sip:4930555@203.0.113.66>\r\n";
  TPeer forger("127.0.0.9");
  // This answer is correct down to the branch and Call-ID; only the address it comes from is
  // wrong.
  ASSERT_TRUE(forger.SendTo(Answer(request, "200 OK", taught), Host.Port()));
  std::string otherBranch = Answer(request, "200 OK", taught);
  const std::string branch = GetHeaderParam(GetHeader(request, "Via: "), "branch");
  // Replaces the first occurrence, which lies in the Via line because Answer writes that directly
  // after the status line. Sent from the real provider socket, this copy is wrong in its branch
  // alone.
  otherBranch.replace(otherBranch.find(branch), branch.size(), "z9hG4bKforged");
  ASSERT_TRUE(Provider.SendTo(otherBranch, Host.Port()));
  // A genuine provisional answer after them shows both were handled.
  ASSERT_TRUE(Provider.SendTo(Answer(request, "401 Unauthorized", "WWW-Authenticate: Digest nonce=\"n\"\r\n"),
                              Host.Port()));
  ASSERT_TRUE(Provider.Receive().starts_with("REGISTER "));
  EXPECT_FALSE(Read(gateway, [](TSIPGateway& g) { return g.Registered; }));
  EXPECT_EQ(gateway.ContactList(), "4930555@example.org");
  // Exactly one step up from 1: the genuine 401 was answered once, and the two forged answers did
  // not cause a REGISTER.
  EXPECT_EQ(Read(gateway, [](TSIPGateway& g) { return g.RCSeq; }), 2);
}

// The message log shows a REGISTER's credentials only as their scheme.
TEST_F(SIPGatewayWorld, CredentialsNeverReachTheLog) {
  Host.Service().SIPDebugLog.FileName = "sip.log";
  Host.Service().SIPDebugLog.Init = true;
  // SetUp has already published the settings, so the changed log level is followed by another
  // Publish before the first REGISTER leaves.
  Unrecorded.SIPLogLevel = 1;
  Publish();
  TSIPGateway& gateway = AddGateway(ProviderConfig());
  gateway.Timer();
  const std::string request = Provider.Receive();
  ASSERT_TRUE(Provider.SendTo(Answer(request, "401 Unauthorized", "WWW-Authenticate: Digest nonce=\"n9\",qop=\"auth\"\r\n"),
                              Host.Port()));
  const std::string answered = Provider.Receive();
  // The digest actually sent, taken from the wire, is the text that must be missing from the log.
  const std::string response = Param(GetHeader(answered, "Authorization: "), "response");
  ASSERT_FALSE(response.empty()) << answered;
  std::string log;
  // The log may be written after the datagram has gone out, so the whole file is read again on
  // each try. The text stays in log for the two checks after the loop.
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(ConfigFolder + "../log/sip.log", std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), {});
    // Waiting for the masked line proves that the REGISTER with credentials has been logged;
    // searching earlier would find no secret simply because nothing had been written.
    return log.find("Authorization: Digest ***") != std::string::npos;
  })) << log;
  EXPECT_EQ(log.find(response), std::string::npos);
  EXPECT_EQ(log.find(kTrunkPass), std::string::npos);
}

// Outbound through the rules: "+" becomes "00", To follows, the target goes
// to the provider with the gateway kept; the restriction list, anonymous
// callers and requests no rule matches.
TEST_F(SIPGatewayWorld, OutboundRoutingTable) {
  TSIPGatewayStruct config = ProviderConfig();
  config.ReplaceTo = true;
  // The text before the semicolon is what the number must start with and the text after it is the
  // replacement, so +4930123 leaves as 004930123.
  config.Rules.push_back({"international", "+;00", "", siprStarts, false, false});
  TSIPGateway& plain = AddGateway(config);

  struct TCase {
    const char* Name;
    std::string URIAddress;
    bool Bypass;
    bool Result;
    std::string Target;  // empty: none
    std::string Answer;  // status sent to the caller, empty: none
  };
  const std::string provider = Provider.HostPort();
  // The middle row shows that a result of true does not mean a gateway took the request: with no
  // matching rule it comes back true with no target, and nothing is sent. False goes with a
  // request already answered, here with 403.
  const TCase cases[] = {
      {"plus rewritten", "+4930123@example.org", true, true, "sip:004930123@" + provider, ""},
      {"no rule matches", "5551234@example.org", true, true, "", ""},
      {"anonymous caller", "+4930123@example.org", false, false, "", "403 Forbidden"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The file is removed before each row, so the bypass of the first two cannot carry over and
    // let the anonymous caller through.
    std::remove((ConfigFolder + kSIPSecurityBypassFile).c_str());
    if (c.Bypass) WriteBypass("127.0.0.2\r\n");
    TSIPServer server;
    server.ParseData(CRLF("INVITE sip:" + c.URIAddress + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.2:" +
                          std::to_string(Caller.Port) + ";branch=z9hG4bKout\nFrom: <sip:alice@example.org>;tag=a\n"
                          "To: <sip:" + c.URIAddress + ">\nCall-ID: out-" + c.Name + "\nCSeq: 1 INVITE\n"
                          "Content-Length: 0\n\n"),
                     nullptr, nullptr);
    // The message is parsed directly and did not arrive through a socket, so the sender has to be
    // filled in by hand. The address is the one listed in the bypass file, and the port leads
    // answers back to Caller.
    server.Info.RemoteAddress = "127.0.0.2";
    server.Info.RemotePort = Caller.Port;
    EXPECT_EQ(RouteGatewayRequest(server.Info), c.Result);
    if (c.Target.empty()) {
      EXPECT_TRUE(server.Info.Targets.empty());
    } else {
      ASSERT_EQ(server.Info.Targets.size(), 1u);
      EXPECT_EQ(server.Info.Targets[0].Contact, c.Target);
      EXPECT_EQ(server.Info.Targets[0].Gateway, &plain);
      // The number is rewritten in the request line and in To, but both keep the caller's domain;
      // the provider's address appears only in the target.
      EXPECT_EQ(GetRequestURI(server.Info.Data), "sip:004930123@example.org");
      EXPECT_EQ(GetHeader(server.Info.Data, "To: "), "<sip:004930123@example.org>");
    }
    // Where no answer is expected the test waits 200 ms to show silence; otherwise it allows up to
    // 3 seconds.
    const std::string answer = Caller.Receive(c.Answer.empty() ? 200 : 3000);
    // With no answer, find returns npos and substr gives the empty string, so one comparison
    // serves both kinds of row.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.Answer.empty() ? "" : "SIP/2.0 " + c.Answer);
  }
  std::remove((ConfigFolder + kSIPSecurityBypassFile).c_str());
}

// A restricted trunk: a caller without credentials is challenged, an
// authenticated one not on the list refused, a listed one routed.
TEST_F(SIPGatewayWorld, RestrictedTrunkTakesOnlyListedUsers) {
  TSIPGatewayStruct config = ProviderConfig();
  // The rule has no semicolon part and matches 7123 by its first digit. Both users dial this
  // number, so the outcome depends on the user alone.
  config.Rules.push_back({"local", "7", "", siprStarts, false, false});
  config.Restrict = true;
  config.RestrictedUsers = "carol@example.org";
  TSIPGateway& gateway = AddGateway(config);
  int calls = 0;
  const std::string uri = "sip:7123@example.org";
  // Routes an INVITE of user to 7123: the result, its targets and the
  // caller's answer.
  struct TRouted {
    bool Result;
    size_t Targets;
    std::string Answer;
  };
  auto route = [&](const std::string& user, const std::string& credentials) {
    // Each INVITE gets its own branch and Call-ID; otherwise the one with credentials could pass
    // for a repeat of the one before.
    const std::string call = std::to_string(++calls);
    TSIPServer server;
    server.ParseData(CRLF("INVITE " + uri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.2:" + std::to_string(Caller.Port) +
                          ";branch=z9hG4bKr" + call + "\nFrom: <sip:" + user +
                          "@example.org>;tag=a\nTo: <" + uri + ">\nCall-ID: restricted-" + call +
                          "\nCSeq: 1 INVITE\n" + credentials + "Content-Length: 0\n\n"),
                     nullptr, nullptr);
    server.Info.RemoteAddress = "127.0.0.2";
    server.Info.RemotePort = Caller.Port;
    TRouted routed;
    // False means an answer was sent to the caller, which is why the result also chooses how long
    // to wait for one below.
    routed.Result = RouteGatewayRequest(server.Info);
    routed.Targets = server.Info.Targets.size();
    if (routed.Targets == 1) EXPECT_EQ(server.Info.Targets[0].Gateway, &gateway);
    routed.Answer = Caller.Receive(routed.Result ? 200 : 3000);
    return routed;
  };
  for (const char* user : {"alice", "carol"}) {
    SCOPED_TRACE(user);
    const TRouted challenged = route(user, "");
    EXPECT_FALSE(challenged.Result);
    // Both users get the challenge, including alice, who is not on the list: the list is applied
    // only after the caller has proved who they are.
    ASSERT_TRUE(challenged.Answer.starts_with("SIP/2.0 407 Proxy Authentication Required\r\n"));
    // The nonce has to come from this very answer, since the response computed below must fit a
    // challenge that was really issued.
    const std::string nonce = Param(GetHeader(challenged.Answer, "Proxy-Authenticate: "), "nonce");
    // The username is the full address, in the same form as the entries in RestrictedUsers.
    const std::string address = std::string(user) + "@example.org";
    const std::string response = DigestAuthResponse("secret", address, "example.org", nonce, "0a4f113b", "00000001",
                                                    "auth", uri, "MD5", "INVITE", std::string(), 0);
    // The values repeated here must be those that went into the response: cnonce, nc, qop and uri.
    // The closing newline makes it a complete header line inside the message that route puts
    // together.
    const TRouted answered = route(user, "Proxy-Authorization: Digest username=\"" + address +
                                             "\",realm=\"example.org\",nonce=\"" + nonce + "\",uri=\"" + uri +
                                             "\",response=\"" + response +
                                             "\",algorithm=MD5,cnonce=\"0a4f113b\",qop=auth,nc=00000001\n");
    // Both have valid credentials at this point, so the refusal of alice can only come from the
    // restriction list.
    if (std::string(user) == "alice") {
      EXPECT_FALSE(answered.Result);
      EXPECT_TRUE(answered.Answer.starts_with("SIP/2.0 403 Forbidden\r\n")) << answered.Answer;
    } else {
      EXPECT_TRUE(answered.Result);
      EXPECT_EQ(answered.Targets, 1u);
      EXPECT_EQ(answered.Answer, "");
    }
  }
}

// Requests the provider sends to the gateway's Contact: OPTIONS answered
// here, REFER's Refer-To moved to the rewrite domain when it is in the From
// domain, and the target taken from TargetUsers.
TEST_F(SIPGatewayWorld, InboundRequestsByContact) {
  TSIPGatewayStruct config = ProviderConfig();
  config.ReferRewriteDomain = "pbx.example.org";
  config.TargetUsers = "sip:desk@192.0.2.80";
  TSIPGateway& gateway = AddGateway(config);
  struct TCase {
    const char* Name;
    std::string Method, ReferTo;
    // False for OPTIONS, because the request ends with the answer sent here; true for REFER, which
    // goes on to a target.
    bool Result;
    std::string NewReferTo;
  };
  // The From domain in the request is provider.test. The first REFER names that domain and is
  // moved to pbx.example.org, while the second names other.test and must come through unchanged.
  const TCase cases[] = {
      {"OPTIONS answered", "OPTIONS", "", false, ""},
      {"REFER in the From domain", "REFER", "<sip:4930999@provider.test>", true, "<sip:4930999@pbx.example.org>"},
      {"REFER elsewhere", "REFER", "<sip:4930999@other.test>", true, "<sip:4930999@other.test>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSIPServer server;
    server.ParseData(CRLF(c.Method + " sip:4930555@example.org SIP/2.0\nVia: SIP/2.0/UDP " + Provider.HostPort() +
                          ";branch=z9hG4bKin\nFrom: <sip:4930111@provider.test>;tag=p\n"
                          "To: <sip:4930555@example.org>\nCall-ID: in-1\nCSeq: 1 " + c.Method + "\n" +
                          (c.ReferTo.empty() ? "" : "Refer-To: " + c.ReferTo + "\n") + "Content-Length: 0\n\n"),
                     nullptr, nullptr);
    // Sender of the request, entered by hand after parsing; the answer to OPTIONS goes back to
    // this address and port.
    server.Info.RemoteAddress = Provider.Address;
    server.Info.RemotePort = Provider.Port;
    EXPECT_EQ(RouteGatewayRequest(server.Info), c.Result);
    // Checked for every row: the gateway is recorded as the source even when the request goes no
    // further.
    EXPECT_EQ(server.Info.FromGateway, &gateway);
    if (c.Result) {
      EXPECT_EQ(GetHeader(server.Info.Data, "Refer-To: "), c.NewReferTo);
      ASSERT_EQ(server.Info.Targets.size(), 1u);
      // The target comes from the configuration and not from the dialled address, which is only
      // the trunk's own number.
      EXPECT_EQ(server.Info.Targets[0].Contact, "sip:desk@192.0.2.80");
    } else {
      EXPECT_TRUE(Provider.Receive().starts_with("SIP/2.0 200 OK\r\n"));
    }
  }
}

// A request leaving through the gateway: the caller's answer to a handed-on
// challenge becomes the trunk account's, From, To and Contact rewritten.
TEST_F(SIPGatewayWorld, PostProcessRewritesForTheProvider) {
  TSIPGatewayStruct config = ProviderConfig();
  config.ReplaceFrom = true;
  config.ReplaceTo = true;
  config.ReplaceContact = true;
  TSIPGateway& gateway = AddGateway(config);
  {
    // No challenge was received in this test, so the realm is set directly. It differs from the
    // caller's example.org, so the check on realm below shows which of the two was used.
    std::lock_guard guard(gateway.CS);
    gateway.realm = "provider.test";
  }
  // What a caller would hold after a challenge was passed on: the provider's nonce in wrapped
  // form.
  const std::string wrapped = WrapGatewayNonce("prov-nonce");
  TSIPServer server;
  // The caller's response is just "0". It cannot be correct for any password, so a correct one in
  // the result must have been computed by the gateway.
  server.ParseData(CRLF("INVITE sip:004930123@" + Provider.HostPort() + " SIP/2.0\n"
                        "From: \"Alice\" <sip:alice@example.org>;tag=a\nTo: <sip:+4930123@example.org>\n"
                        "Contact: <sip:alice@127.0.0.2:5062>\nCall-ID: pp-1\nCSeq: 1 INVITE\n"
                        "Proxy-Authorization: Digest username=\"alice\",realm=\"example.org\",nonce=\"" + wrapped +
                        "\",uri=\"sip:+4930123@example.org\",response=\"0\",qop=auth,nc=00000001,cnonce=\"c\"\n"
                        "Content-Length: 0\n\n"),
                   nullptr, nullptr);
  gateway.PostProcessRequest(server.Info, "004930123@" + Provider.HostPort(), nullptr, true);
  const std::string& data = server.Info.Data;
  // Only the address is exchanged; the display name and the tag stay, because the tag belongs to
  // the caller's dialog.
  EXPECT_EQ(GetHeader(data, "From: "), "\"Alice\" <sip:trunkuser@" + Provider.HostPort() + ">;tag=a");
  // To takes its user part from the target passed in, so +4930123 turns into 004930123 at the
  // provider's address.
  EXPECT_EQ(GetHeader(data, "To: "), "<sip:004930123@" + Provider.HostPort() + ">");
  EXPECT_EQ(GetHeader(data, "Contact: "), "<sip:4930555@example.org>");
  const std::string credentials = GetHeader(data, "Proxy-Authorization: ");
  EXPECT_EQ(Param(credentials, "username"), kTrunkUser);
  EXPECT_EQ(Param(credentials, "realm"), "provider.test");
  // The nonce is unwrapped before it enters the digest, as the provider knows only its own form.
  EXPECT_EQ(Param(credentials, "nonce"), "prov-nonce");
  EXPECT_EQ(Param(credentials, "response"), ExpectedResponse(credentials, kTrunkPass, "INVITE"));
}

// The provider challenges a forwarded INVITE: the gateway sends it again
// with the trunk's credentials (the caller never sees the challenge), and
// the CSeq numbers of the answer, the ACK and the BYE are mapped between
// the caller's numbering and the provider's.
TEST_F(SIPGatewayWorld, SimulatedInviteMapsSequenceNumbers) {
  TSIPGatewayStruct config = ProviderConfig();
  config.SimulateInvite = true;
  // This rule names no replacement, yet the INVITE is expected to leave with 00 in place of the
  // plus sign.
  config.Rules.push_back({"international", "+", "", siprStarts, false, false});
  TSIPGateway& gateway = AddGateway(config);
  {
    // Where a registration would have sent its REGISTER.
    std::lock_guard guard(gateway.CS);
    gateway.RemoteAddress = Provider.Address;
    gateway.RemotePort = Provider.Port;
  }
  WriteBypass("127.0.0.2\r\n");
  // Ends right after the fixed start of the branch, so each request appends its own suffix: inv,
  // ack or bye.
  const std::string via = "Via: SIP/2.0/UDP 127.0.0.2:" + std::to_string(Caller.Port) + ";branch=z9hG4bK";
  const std::string dialog = "From: <sip:alice@example.org>;tag=a\nTo: <sip:+4930123@example.org>\n"
                             "Call-ID: sim-1\nContact: <sip:alice@127.0.0.2:" + std::to_string(Caller.Port) + ">\n";
  ASSERT_TRUE(Caller.SendTo(CRLF("INVITE sip:+4930123@example.org SIP/2.0\n" + via + "inv\n" + dialog +
                                 "CSeq: 1 INVITE\nMax-Forwards: 70\nContent-Length: 0\n\n"),
                            Host.Port()));
  const std::string invite = Provider.Receive();
  ASSERT_TRUE(invite.starts_with("INVITE sip:004930123@" + Provider.HostPort())) << invite;
  // The first INVITE passes with the caller's number; a difference arises only once the challenge
  // has been answered.
  EXPECT_EQ(GetHeader(invite, "CSeq: "), "1 INVITE");
  ASSERT_TRUE(Provider.SendTo(Answer(invite, "407 Proxy Authentication Required",
                                     "Proxy-Authenticate: Digest realm=\"provider.test\",nonce=\"p-n1\",qop=\"auth\"\r\n"),
                              Host.Port()));
  std::string again;
  // Other messages, such as the ACK that ends the challenged INVITE, may reach the provider first,
  // so up to four are read until an INVITE turns up.
  for (int i = 0; i < 4 && !again.starts_with("INVITE "); ++i) again = Provider.Receive();
  ASSERT_TRUE(again.starts_with("INVITE ")) << again;
  EXPECT_EQ(GetHeader(again, "CSeq: "), "2 INVITE");
  const std::string credentials = GetHeader(again, "Proxy-Authorization: ");
  EXPECT_EQ(Param(credentials, "username"), kTrunkUser);
  // The provider gets its nonce back unwrapped, since this challenge was never handed to the
  // caller.
  EXPECT_EQ(Param(credentials, "nonce"), "p-n1");
  EXPECT_EQ(Param(credentials, "nc"), "00000001");
  EXPECT_EQ(Param(credentials, "response"), ExpectedResponse(credentials, kTrunkPass, "INVITE"));

  ASSERT_TRUE(
      Provider.SendTo(Answer(again, "200 OK", "Contact: <sip:004930123@" + Provider.HostPort() + ">\r\n"), Host.Port()));
  std::string answer;
  // Provisional answers may come before the 200 and are skipped.
  for (int i = 0; i < 4 && !answer.starts_with("SIP/2.0 200"); ++i) answer = Caller.Receive();
  ASSERT_TRUE(answer.starts_with("SIP/2.0 200 OK")) << answer;
  // The provider answered CSeq 2, but the caller sent only number 1 and would not recognise an
  // answer to any other.
  EXPECT_EQ(GetHeader(answer, "CSeq: "), "1 INVITE");

  // Copied from the answer, because it now contains the tag the provider added; ACK and BYE need
  // that tag to belong to the call.
  const std::string to = "To: " + GetHeader(answer, "To: ") + "\n";
  const std::string inDialog = "From: <sip:alice@example.org>;tag=a\n" + to + "Call-ID: sim-1\n";
  // The caller acknowledges its own number 1, and the provider has to see 2, the number of the
  // INVITE it accepted.
  ASSERT_TRUE(Caller.SendTo(CRLF("ACK sip:004930123@" + Provider.HostPort() + " SIP/2.0\n" + via + "ack\n" + inDialog +
                                 "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n"),
                            Host.Port()));
  std::string ack;
  for (int i = 0; i < 4 && !ack.starts_with("ACK "); ++i) ack = Provider.Receive();
  ASSERT_TRUE(ack.starts_with("ACK ")) << ack;
  EXPECT_EQ(GetHeader(ack, "CSeq: "), "2 ACK");
  // The caller's next number is 2, which the provider has already seen used for the repeated
  // INVITE, so it has to arrive there as 3.
  ASSERT_TRUE(Caller.SendTo(CRLF("BYE sip:004930123@" + Provider.HostPort() + " SIP/2.0\n" + via + "bye\n" + inDialog +
                                 "CSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n"),
                            Host.Port()));
  std::string bye;
  for (int i = 0; i < 4 && !bye.starts_with("BYE "); ++i) bye = Provider.Receive();
  ASSERT_TRUE(bye.starts_with("BYE ")) << bye;
  EXPECT_EQ(GetHeader(bye, "CSeq: "), "3 BYE");
  std::remove((ConfigFolder + kSIPSecurityBypassFile).c_str());
}

// The mapping's arithmetic for the requests and answers of a call, and an
// older challenge that starts no second simulation.
TEST_F(SIPGatewayWorld, SequenceMappingOfRequestsAndAnswers) {
  TSIPGatewayStruct config = ProviderConfig();
  config.SimulateInvite = true;
  TSIPGateway& gateway = AddGateway(config);
  TSIPCall call;
  TSequenceMapping mapping;
  // Source is the number on the provider's side and Target the one on the caller's side. Their
  // difference of 1 is added to requests and taken off answers: BYE 2 leaves as 3, and the answer
  // to 3 returns as 2.
  mapping.Source = 2;
  mapping.Target = 1;
  call.SetGatewaySequenceMapping(&gateway, mapping);
  struct TCase {
    std::string Message;
    std::string CSeq;
  };
  const TCase cases[] = {
      {"ACK sip:x SIP/2.0\r\nCSeq: 1 ACK\r\n\r\n", "2 ACK"},
      {"CANCEL sip:x SIP/2.0\r\nCSeq: 1 CANCEL\r\n\r\n", "2 CANCEL"},
      {"BYE sip:x SIP/2.0\r\nCSeq: 2 BYE\r\n\r\n", "3 BYE"},
      {"SIP/2.0 200 OK\r\nCSeq: 3 BYE\r\n\r\n", "2 BYE"},
      {"SIP/2.0 200 OK\r\nCSeq: 2 INVITE\r\n\r\n", "1 INVITE"},
  };
  for (const TCase& c : cases) {
    TSIPServer server;
    server.ParseData(c.Message, nullptr, nullptr);
    // The direction follows from the kind of message: in these rows requests travel to the
    // provider and answers come back from it.
    if (server.Info.Response) gateway.MapResponseSeq(server.Info, call);
    else gateway.MapRequestSeq(server.Info, call);
    EXPECT_EQ(GetHeader(server.Info.Data, "CSeq: "), c.CSeq) << c.Message;
  }
  // A challenge to CSeq 1 again (the mapping's Source is 2): nothing sent.
  call.INVITERequest = "INVITE sip:1@example.org SIP/2.0\r\nCall-ID: old\r\nCSeq: 1 INVITE\r\n\r\n";
  // The challenged number 1 is below the mapping's Source, so this challenge was already answered
  // by the INVITE with number 2. Acting on it again would start a second attempt for the same
  // call.
  gateway.SimulateInvite(call, 1, "n", "", "", true);
  EXPECT_EQ(Provider.Receive(200), "");
  // The mapping must also stay as it was, or later requests of the call would be shifted by the
  // wrong amount.
  EXPECT_EQ(call.GetGatewaySequenceMapping(&gateway)->Source, 2);
}

// ---- sipp as the provider -----------------------------------------------------------------

// What sipp wrote into its working folder (error and trace files).
std::string SippFiles(const std::string& folder) {
  // Collects every file under its name for failure messages, since sipp's own account of a failed
  // scenario is otherwise lost with the temporary folder.
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    text += entry.path().filename().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

// Replaces the test's provider socket with a real sipp process at the same address but on another
// port. StartProvider must run before SippConfig, which needs the port chosen there; Finished then
// turns sipp's verdict into a result.
class SIPGatewaySipp : public SIPGatewayWorld {
protected:
  // sipp on 127.0.0.4 playing the provider with a scenario of ours; the
  // gateway points at it.
  bool StartProvider(const std::string& scenario, const std::vector<std::string>& keys) {
    ProviderPort = static_cast<uint16_t>(FreeLoopbackPort());
    // With -m 1 sipp ends after one call, so its exit code judges the whole scenario, and -timeout
    // makes it give up by itself when nothing arrives. The account is passed as keys, so the
    // scenario checks the password the gateway was configured with.
    std::vector<std::string> argv = {FindTool("sipp"), "-sf", std::string(GS_TEST_DATA_DIR) + "/sipp/" + scenario,
                                     "-i", "127.0.0.4", "-p", std::to_string(ProviderPort), "-m", "1", "-timeout",
                                     "20s", "-nostdin", "-trace_err", "-key", "username", kTrunkUser, "-key",
                                     "password", kTrunkPass};
    argv.insert(argv.end(), keys.begin(), keys.end());
    TSpawnOptions inWork;
    // sipp writes its error file into the current folder; this makes it the folder that SippFiles
    // reads.
    inWork.WorkDir = Work.Path();
    const bool started = Sipp.Start(argv, inWork);
    // sipp binds its socket before it reads the scenario's first message.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return started;
  }
  TSIPGatewayStruct SippConfig() {
    TSIPGatewayStruct config = ProviderConfig();
    config.Server = "127.0.0.4:" + std::to_string(ProviderPort);
    return config;
  }
  bool Finished() {
    // 40 seconds is longer than sipp's own limit of 20, so a stuck scenario ends by itself with an
    // exit code and its error file before this wait runs out.
    if (!Sipp.Wait(40000)) return false;
    // sipp exits with 0 only if its call succeeded, which includes the checks written into the
    // scenario.
    return Sipp.ExitCode() == 0;
  }

  // Declared before Sipp and so destroyed after it: the folder outlasts the object that runs the
  // process in it.
  TempDir Work;
  TChildProcess Sipp;
  uint16_t ProviderPort = 0;
};

// sipp's registrar challenges the first REGISTER with 401 and the refresh
// after 58 minutes with 407, and checks the trunk's credentials against the
// configured password before it accepts them.
TEST_F(SIPGatewaySipp, ProviderRegistrarChecksTheCredentials) {
  GS_REQUIRE_TOOL("sipp");
  ASSERT_TRUE(StartProvider("trunk-registrar.xml", {}));
  TSIPGateway& gateway = AddGateway(SippConfig());
  gateway.Timer();
  ASSERT_TRUE(Eventually([&] { return Read(gateway, [](TSIPGateway& g) { return g.Registered; }); }))
      << SippFiles(Work.Path());
  EXPECT_EQ(gateway.ContactList(), "4930555@example.org;4930555@198.51.100.7");
  // Registered is already true and cannot show the refresh, so the time of the first success is
  // kept for comparison.
  const TDateTime first = Read(gateway, [](TSIPGateway& g) { return g.TimeStamp; });
  // Moves the gateway's clock, which decides whether a refresh is due. The host's clock below is a
  // separate one and decides whether the periodic item runs, so both have to advance.
  GatewayTime() += 58 * 60 * kCallSecond + kCallSecond;
  // The host's periodic item runs every gateway's timer.
  HostMs() += 60000;
  Host.Tick();
  ASSERT_TRUE(Eventually([&] { return Read(gateway, [](TSIPGateway& g) { return g.TimeStamp; }) > first; }))
      << SippFiles(Work.Path());
  // Proxy is set because the second challenge was a 407, which proves that the refresh went
  // through a challenge of its own.
  EXPECT_TRUE(Read(gateway, [](TSIPGateway& g) { return g.Registered && g.Proxy; }));
  EXPECT_TRUE(Finished()) << SippFiles(Work.Path());
}

// A forged 200 from another sipp on 127.0.0.9, carrying the REGISTER's
// Call-ID and branch, teaches nothing.
TEST_F(SIPGatewaySipp, ForgedAnswerFromAnotherHostTeachesNothing) {
  GS_REQUIRE_TOOL("sipp");
  // The real provider here is the test's own socket; sipp plays only the forger, so StartProvider
  // is not used.
  TSIPGateway& gateway = AddGateway(ProviderConfig());
  gateway.Timer();
  const std::string request = Provider.Receive();
  ASSERT_TRUE(request.starts_with("REGISTER ")) << request;
  std::string out;
  TSpawnOptions inWork;
  inWork.WorkDir = Work.Path();
  // Call-ID and Via are taken from the real REGISTER, so only the sending address is wrong.
  // RunProgram returns when sipp has ended, so the forged answer is on its way before the genuine
  // one is sent.
  EXPECT_EQ(RunProgram({FindTool("sipp"), "127.0.0.1:" + std::to_string(Host.Port()), "-sf",
                        std::string(GS_TEST_DATA_DIR) + "/sipp/forged-register-ok.xml", "-i", "127.0.0.9", "-p",
                        std::to_string(FreeLoopbackPort()), "-m", "1", "-timeout", "10s", "-nostdin", "-key",
                        "register_call_id", GetHeader(request, "Call-ID: "), "-key", "register_via",
                        GetHeader(request, "Via: ")},
                       &out, 30000, inWork),
            0)
      << out << SippFiles(Work.Path());
  // A genuine challenge after it shows the forged answer was handled first.
  ASSERT_TRUE(Provider.SendTo(Answer(request, "401 Unauthorized", "WWW-Authenticate: Digest nonce=\"n\"\r\n"),
                              Host.Port()));
  ASSERT_TRUE(Provider.Receive().starts_with("REGISTER "));
  EXPECT_FALSE(Read(gateway, [](TSIPGateway& g) { return g.Registered; }));
  EXPECT_EQ(gateway.ContactList(), "4930555@example.org");
}

// A call from a phone leaves through the trunk; sipp's provider challenges
// it, checks the credentials of the INVITE the gateway sends again and the
// CSeq numbers of it, the ACK and the BYE.
TEST_F(SIPGatewaySipp, ProviderAnswersTheSimulatedInvite) {
  GS_REQUIRE_TOOL("sipp");
  ASSERT_TRUE(StartProvider("trunk-provider-call.xml", {}));
  TSIPGatewayStruct config = SippConfig();
  config.SimulateInvite = true;
  config.Rules.push_back({"international", "+", "", siprStarts, false, false});
  TSIPGateway& gateway = AddGateway(config);
  {
    // There was no registration in this test, so the address it would have left in the gateway is
    // entered by hand.
    std::lock_guard guard(gateway.CS);
    gateway.RemoteAddress = "127.0.0.4";
    gateway.RemotePort = ProviderPort;
  }
  WriteBypass("127.0.0.2\r\n");
  const std::string via = "Via: SIP/2.0/UDP 127.0.0.2:" + std::to_string(Caller.Port) + ";branch=z9hG4bK";
  const std::string from = "From: <sip:alice@example.org>;tag=a\n";
  ASSERT_TRUE(Caller.SendTo(CRLF("INVITE sip:+4930123@example.org SIP/2.0\n" + via + "sinv\n" + from +
                                 "To: <sip:+4930123@example.org>\nCall-ID: sipp-sim\nCSeq: 1 INVITE\n"
                                 "Contact: <sip:alice@127.0.0.2:" + std::to_string(Caller.Port) +
                                 ">\nMax-Forwards: 70\nContent-Length: 0\n\n"),
                            Host.Port()));
  std::string answer;
  // Reads on past provisional answers, and checks each message on the way so that a challenge
  // leaking through to the caller fails the test even if the call succeeds later.
  for (int i = 0; i < 4 && !answer.starts_with("SIP/2.0 200"); ++i) {
    answer = Caller.Receive(5000);
    EXPECT_FALSE(answer.starts_with("SIP/2.0 407")) << "the challenge stays with the gateway";
  }
  ASSERT_TRUE(answer.starts_with("SIP/2.0 200 OK")) << answer << SippFiles(Work.Path());
  EXPECT_EQ(GetHeader(answer, "CSeq: "), "1 INVITE");
  // The Contact of the answer becomes the request line of ACK and BYE, as usual within a dialog,
  // so they are addressed to where the answer says and not to the number dialled.
  const std::string contact = ExtractSIPAddress(GetHeader(answer, "Contact: "), false, true, false);
  const std::string inDialog = from + "To: " + GetHeader(answer, "To: ") + "\nCall-ID: sipp-sim\n";
  // Uses the caller's own numbering, 1 for the ACK and 2 for the BYE. The mapped numbers are
  // visible only to sipp, so it is the scenario that checks them.
  ASSERT_TRUE(Caller.SendTo(CRLF("ACK " + contact + " SIP/2.0\n" + via + "sack\n" + inDialog +
                                 "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n"),
                            Host.Port()));
  ASSERT_TRUE(Caller.SendTo(CRLF("BYE " + contact + " SIP/2.0\n" + via + "sbye\n" + inDialog +
                                 "CSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n"),
                            Host.Port()));
  // The exit code carries the checks of credentials and sequence numbers, so without this line the
  // test would prove only that the caller got its 200.
  EXPECT_TRUE(Finished()) << SippFiles(Work.Path());
  std::remove((ConfigFolder + kSIPSecurityBypassFile).c_str());
}

}  // namespace
}  // namespace gs::test
