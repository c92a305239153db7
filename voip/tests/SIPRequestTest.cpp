// The way in of the SIP server, end to end through the test host on
// loopback: the test plays the phones with sockets of its own (127.0.0.2 the
// caller, 127.0.0.3 and 127.0.0.4 the called sides), the host hands what
// arrives to the library, and what the library sends comes back to them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "crypto/MD5.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPRequest.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/tests/SIPCallFixture.h"
#include "voip/tests/SIPTestPeer.h"

namespace gs::test {
namespace {

struct TRequestText {
  std::string Method = "OPTIONS";
  std::string URI;
  std::string Headers = "Max-Forwards: 70\n";  // between Via and From
  std::string Version = "SIP/2.0";
  std::string CallID = "req-1";
  std::string Via = "SIP/2.0/UDP 192.0.2.99:5099;branch=z9hG4bKreq1;rport";
  std::string To;  // default: the URI
};

std::string Text(const TRequestText& r) {
  return CRLF(r.Method + " " + r.URI + " " + r.Version + "\n" + "Via: " + r.Via + "\n" + r.Headers +
              "From: <sip:alice@example.org>;tag=a1\n"
              "To: <" +
              (r.To.empty() ? r.URI : r.To) +
              ">\n"
              "Call-ID: " +
              r.CallID +
              "\n"
              "CSeq: 1 " +
              r.Method +
              "\n"
              "Contact: <sip:alice@127.0.0.2>\n"
              "Content-Length: 0\n\n");
}

std::string StatusLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }

size_t HeaderCount(const std::string& message, const std::string& name) {
  std::vector<std::string> values;
  GetHeaderValues(message, name, values);
  return values.size();
}

// The dial plan's stand-in: every request gets the targets set here, as
// the dial plan gives them (they become the branches of its call).
struct TTargetsRecorder {
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Targets() {
    static std::vector<std::string> targets;
    return targets;
  }
  static bool AddAll(TSIPInfo& message, intptr_t, TDateTime) {
    std::string list;
    {
      std::lock_guard guard(Lock());
      for (const std::string& target : Targets()) list += target + "|";
    }
    return AddTargets(message, kTargetAsGiven, list, std::string(), nullptr, 0, 0);
  }
};

class SIPRequestProcessing : public SIPCallWorld {
protected:
  void SetUp() override {
    SetUpWithRealEntries();
    StartLoopbackHost(Host, Options());
    if (HasFatalFailure()) return;
    Publish();
  }
  void TearDown() override {
    Host.Stop();
    SIPCallWorld::TearDown();
  }
  // The entry table is set before the host runs (its threads read it
  // unlocked): the host starts again, on new ports, with the entries.
  void RestartWith(const TSIPEntries& entries) {
    Host.Stop();
    SetSIPEntries(entries);
    ASSERT_TRUE(Host.Start(Options())) << Host.Error();
    Unrecorded.SIPPort = Host.Port();
    Publish();
  }
  virtual TSIPHostOptions Options() {
    TSIPHostOptions options;
    options.IPv6 = false;
    return options;
  }
  // Sends r from the caller and gives the first thing it gets back.
  std::string Ask(const TRequestText& r, int ms = 3000, TPeer* from = nullptr) {
    TPeer& peer = from ? *from : Caller;
    EXPECT_TRUE(peer.SendTo(Text(r), Host.Port()));
    return peer.Receive(ms);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(Host.Port()); }
  void WriteBypass(const std::string& text) {
    std::ofstream(ConfigFolder + kSIPSecurityBypassFile, std::ios::binary) << text;
  }

  TSIPTestHost Host;
  TPeer Caller{"127.0.0.2"};
  TPeer Callee{"127.0.0.3"};
};

// Refusals, each answered at the caller's real source although its Via
// names another address: the Via was stamped with received and rport first.
TEST_F(SIPRequestProcessing, RefusalsReachTheSourceAddress) {
  struct TCase {
    const char* Name;
    std::string URI, Headers, Version, Status;
  };
  const std::string elsewhere = "sip:bob@127.0.0.3:" + std::to_string(Callee.Port);
  const TCase cases[] = {
      {"tel scheme", "tel:+15551234567", "Max-Forwards: 70\n", "SIP/2.0", "416 Unsupported URI Scheme"},
      {"no hops left", elsewhere, "Max-Forwards: 0\n", "SIP/2.0", "483 Too Many Hops"},
      {"hops not a number", elsewhere, "Max-Forwards: many\n", "SIP/2.0", "483 Too Many Hops"},
      {"negative hops", elsewhere, "Max-Forwards: -1\n", "SIP/2.0", "483 Too Many Hops"},
      {"extension required", elsewhere, "Max-Forwards: 70\nProxy-Require: foo\n", "SIP/2.0", "420 Bad Extension"},
      {"other protocol", elsewhere, "Max-Forwards: 70\n", "XIP/2.0", "400 Bad Request"},
  };
  size_t bytesIn = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRequestText r;
    r.URI = c.URI;
    r.Headers = c.Headers;
    r.Version = c.Version;
    bytesIn += Text(r).size();
    const std::string answer = Ask(r);
    EXPECT_EQ(StatusLine(answer), "SIP/2.0 " + c.Status);
    const std::string via = GetHeader(answer, "Via: ");
    EXPECT_NE(via.find(";received=127.0.0.2;rport=" + std::to_string(Caller.Port) + ";transport=UDP"),
              std::string::npos)
        << via;
    EXPECT_EQ(via.find("rport;"), std::string::npos) << "the caller's bare rport is replaced: " << via;
  }
  EXPECT_EQ(Callee.Receive(200), "");
  // Each request counted in, each answer out.
  const TSIPTrafficCounters& traffic = Host.Service().Traffic;
  EXPECT_EQ(traffic.PacketsReceived.load(), std::size(cases));
  EXPECT_EQ(traffic.PacketsSent.load(), std::size(cases));
  EXPECT_EQ(traffic.BytesReceived.load(), bytesIn);
}

// A request for another host is forwarded with its hop count, our
// Record-Route and Via on top of the stamped one.
TEST_F(SIPRequestProcessing, ForwardsWithHopsRecordRouteAndVia) {
  struct TCase {
    const char* Name;
    std::string Scheme, Headers, Hops;
  };
  const TCase cases[] = {
      {"no Max-Forwards", "sip:", "", "20"},
      {"Max-Forwards counted down", "sip:", "Max-Forwards: 5\n", "4"},
      {"sips accepted", "sips:", "Max-Forwards: 70\n", "69"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRequestText r;
    r.URI = c.Scheme + "bob@127.0.0.3:" + std::to_string(Callee.Port);
    r.Headers = c.Headers;
    EXPECT_TRUE(Caller.SendTo(Text(r), Host.Port()));
    const std::string got = Callee.Receive();
    ASSERT_TRUE(got.starts_with("OPTIONS " + r.URI + " SIP/2.0\r\n")) << got;
    EXPECT_EQ(GetHeader(got, "Max-Forwards: "), c.Hops);
    std::vector<std::string> vias;
    ASSERT_TRUE(GetHeaderValues(got, "Via: ", vias));
    ASSERT_EQ(vias.size(), 2u);
    EXPECT_EQ(vias[0], "SIP/2.0/UDP " + HostPort() + ";rport;branch=z9hG4bKreq1");
    EXPECT_NE(vias[1].find(";received=127.0.0.2;rport=" + std::to_string(Caller.Port)), std::string::npos);
    EXPECT_EQ(GetHeader(got, "Record-Route: "), "<sip:" + HostPort() + ";lr;transport=UDP>");
  }
  EXPECT_EQ(Caller.Receive(200), "") << "a forwarded OPTIONS gets no answer of ours";
}

// The route set: our own entry goes, another host's entry is followed, a
// strict router's request (our address as Request-URI) is turned back, and
// a strict next hop gets the Request-URI.
TEST_F(SIPRequestProcessing, RouteHandling) {
  const std::string callee = "127.0.0.3:" + std::to_string(Callee.Port);
  struct TCase {
    const char* Name;
    std::string URI, Routes, StartLine, RoutesLeft;
  };
  const TCase cases[] = {
      {"own entry removed", "sip:bob@example.invalid", "<sip:" + HostPort() + ";lr>, <sip:" + callee + ";lr>",
       "OPTIONS sip:bob@example.invalid SIP/2.0", ""},
      {"other host followed", "sip:bob@example.invalid", "<sip:" + callee + ";lr>",
       "OPTIONS sip:bob@example.invalid SIP/2.0", ""},
      {"strict arrival", "sip:" + HostPort(), "<sip:bob@" + callee + ">", "OPTIONS sip:bob@" + callee + " SIP/2.0", ""},
      {"strict next hop", "sip:bob@example.invalid", "<sip:" + callee + ">", "OPTIONS sip:" + callee + " SIP/2.0",
       "<sip:bob@example.invalid>"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRequestText r;
    r.URI = c.URI;
    r.To = "sip:bob@example.invalid";
    r.CallID = "route-" + std::to_string(++n);
    r.Headers = "Max-Forwards: 70\nRoute: " + c.Routes + "\n";
    EXPECT_TRUE(Caller.SendTo(Text(r), Host.Port()));
    const std::string got = Callee.Receive();
    EXPECT_EQ(StatusLine(got), c.StartLine);
    EXPECT_EQ(Trim(GetHeader(got, "Route: ", false)), c.RoutesLeft);
  }
}

// A text body that holds header lines is not read as headers: the MESSAGE
// goes to its Request-URI, not to the Route in its body, and arrives with
// its body and length whole, whether its lines end in CR LF or a bare LF.
TEST_F(SIPRequestProcessing, ABodyIsNeverReadAsHeaders) {
  const std::string body = "Route: <sip:127.0.0.2:" + std::to_string(Caller.Port) + ";lr>\r\nVia: SIP/2.0/UDP x\r\n";
  int n = 0;
  for (const bool bareLF : {false, true}) {
    SCOPED_TRACE(bareLF ? "bare LF" : "CR LF");
    TRequestText r;
    r.Method = "MESSAGE";
    r.URI = "sip:bob@127.0.0.3:" + std::to_string(Callee.Port);
    r.CallID = "body-" + std::to_string(++n);
    std::string text = Text(r);
    text.replace(text.find("Content-Length: 0\r\n"), std::string::npos,
                 "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    if (bareLF)
      for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    ASSERT_TRUE(Caller.SendTo(text + body, Host.Port()));
    const std::string got = Callee.Receive();
    ASSERT_TRUE(got.starts_with("MESSAGE " + r.URI + " SIP/2.0\r\n")) << got;
    EXPECT_EQ(GetMessageBody(got), body);
    EXPECT_EQ(GetHeader(got, "Content-Length: "), std::to_string(body.size()));
    EXPECT_EQ(HeaderCount(got, "Via: "), 2u);
    EXPECT_EQ(GetHeader(got, "Route: "), "");
  }
  EXPECT_EQ(Caller.Receive(200), "") << "nothing went to the Route in the body";
}

// Three Record-Route entries of this server mean the request came round a
// third time; two do not.
TEST_F(SIPRequestProcessing, LoopDetectedOnTheThirdPass) {
  const std::string own = "Record-Route: <sip:" + HostPort() + ";lr>\n";
  TRequestText r;
  r.URI = "sip:bob@127.0.0.3:" + std::to_string(Callee.Port);
  r.Headers = "Max-Forwards: 70\n" + own + own + own;
  EXPECT_EQ(StatusLine(Ask(r)), "SIP/2.0 482 Loop Detected");
  EXPECT_EQ(Callee.Receive(200), "");
  r.Headers = "Max-Forwards: 70\n" + own + own;
  r.CallID = "loop-2";
  EXPECT_TRUE(Caller.SendTo(Text(r), Host.Port()));
  const std::string got = Callee.Receive();
  EXPECT_EQ(HeaderCount(got, "Record-Route: "), 3u) << got;
}

// Each forked copy is built from the request as received: the second has
// neither the first one's Request-URI nor its Via; the INVITE is answered
// "100 Trying" once.
TEST_F(SIPRequestProcessing, ForkedCopiesStartFromTheReceivedRequest) {
  TPeer second("127.0.0.4");
  {
    std::lock_guard guard(TTargetsRecorder::Lock());
    TTargetsRecorder::Targets() = {"sip:bob@" + Callee.HostPort(), "sip:carol@" + second.HostPort()};
  }
  TSIPEntries entries = SIPEntries();
  entries.ProcessRules = TTargetsRecorder::AddAll;
  RestartWith(entries);
  TRequestText r;
  r.Method = "INVITE";
  r.URI = "sip:bob@example.invalid";
  r.CallID = "fork-1";
  EXPECT_TRUE(Caller.SendTo(Text(r), Host.Port()));
  EXPECT_EQ(StatusLine(Caller.Receive()), "SIP/2.0 100 Trying");
  for (auto [peer, uri] : {std::pair<TPeer*, std::string>{&Callee, "sip:bob@" + Callee.HostPort()},
                           std::pair<TPeer*, std::string>{&second, "sip:carol@" + second.HostPort()}}) {
    SCOPED_TRACE(uri);
    const std::string got = peer->Receive();
    EXPECT_EQ(StatusLine(got), "INVITE " + uri + " SIP/2.0");
    EXPECT_EQ(HeaderCount(got, "Via: "), 2u);
    EXPECT_EQ(HeaderCount(got, "Record-Route: "), 1u);
    EXPECT_EQ(GetHeader(got, "Max-Forwards: "), "69");
  }
  EXPECT_EQ(Caller.Receive(200), "") << "one 100 Trying only";
}

// What the server answers itself, by method, and the two SUBSCRIBE cases of
// a local user.
TEST_F(SIPRequestProcessing, LocalRequests) {
  struct TCase {
    std::string Method, URI, Headers, Answer;
  };
  const std::string self = "sip:" + HostPort();
  const TCase cases[] = {
      {"OPTIONS", self, "", "SIP/2.0 200 OK"},
      {"SUBSCRIBE", self, "", "SIP/2.0 489 Bad Event"},
      {"MESSAGE", self, "", "SIP/2.0 400 Bad Request"},
      {"PUBLISH", self, "", "SIP/2.0 200 OK"},
      {"BYE", self, "", "SIP/2.0 200 OK"},
      {"NOTIFY", self, "", "SIP/2.0 200 OK"},
      {"ACK", self, "", ""},
      {"SUBSCRIBE", "sip:bob@example.org", "Event: presence\n", "SIP/2.0 501 Not Implemented"},
      // Routed to bob, who has no phone registered.
      {"SUBSCRIBE", "sip:bob@example.org", "Event: message-summary\n", "SIP/2.0 404 Not Found"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.URI + " " + c.Headers);
    TRequestText r;
    r.Method = c.Method;
    r.URI = c.URI;
    r.Headers = "Max-Forwards: 70\n" + c.Headers;
    r.CallID = "local-" + std::to_string(++n);
    const std::string answer = Ask(r, c.Answer.empty() ? 300 : 3000);
    EXPECT_EQ(StatusLine(answer), c.Answer);
    if (c.Method == "OPTIONS") EXPECT_EQ(std::string("Allow: ") + GetHeader(answer, "Allow: "), kSIPAllowLine);
  }
}

// REGISTER from bob's phone: refused while the registrar is off; else
// challenged, answered with a digest computed outside, and the phone then
// gets bob's requests.
TEST_F(SIPRequestProcessing, RegisterChallengedThenRoutesToThePhone) {
  GS_REQUIRE_TOOL("python3");
  TRequestText r;
  r.Method = "REGISTER";
  r.URI = "sip:example.org";
  r.To = "sip:bob@example.org";
  r.CallID = "reg-1";
  const std::string contact = "Contact: <sip:bob@" + Callee.HostPort() + ">\n";
  r.Headers = "Max-Forwards: 70\n" + contact;
  Unrecorded.SIPDisableRegistrar = true;
  Publish();
  EXPECT_EQ(StatusLine(Ask(r, 3000, &Callee)), "SIP/2.0 403 Forbidden");
  Unrecorded.SIPDisableRegistrar = false;
  Publish();

  const std::string challenge = Ask(r, 3000, &Callee);
  ASSERT_EQ(StatusLine(challenge), "SIP/2.0 401 Unauthorized");
  const std::string nonce = GetHeaderParam(GetHeader(challenge, "WWW-Authenticate: "), "nonce");
  ASSERT_FALSE(nonce.empty()) << challenge;
  std::string response;
  ASSERT_EQ(RunProgram({"python3", "-c", kDigestProgram, "bob@example.org", "example.org", "secret", "REGISTER", r.URI,
                        nonce, "00000001", "0a4f113b"},
                       &response, 60000),
            0);
  r.Headers += "Authorization: Digest username=\"bob@example.org\",realm=\"example.org\",nonce=\"" + nonce +
               "\",uri=\"" + r.URI + "\",response=\"" + Trim(response) +
               "\",algorithm=MD5,cnonce=\"0a4f113b\",qop=auth,nc=00000001,opaque=\"" + MD5String(nonce, true) + "\"\n";
  const std::string ok = Ask(r, 3000, &Callee);
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK") << ok;
  EXPECT_FALSE(GetHeaderParam(GetHeader(ok, "To: "), "tag").empty());

  TRequestText subscribe;
  subscribe.Method = "SUBSCRIBE";
  subscribe.URI = "sip:bob@example.org";
  subscribe.Headers = "Max-Forwards: 70\nEvent: message-summary\n";
  subscribe.CallID = "mwi-1";
  EXPECT_TRUE(Caller.SendTo(Text(subscribe), Host.Port()));
  const std::string got = Callee.Receive();
  EXPECT_EQ(StatusLine(got), "SUBSCRIBE sip:bob@" + Callee.HostPort() + " SIP/2.0");
}

// With authentication required: the trunk's source, this server's own
// address, and the bypass list by caller IP or callee pass; a list line
// naming only the sender does not, nor does no list at all.
TEST_F(SIPRequestProcessing, AuthenticationOrder) {
  Unrecorded.SIPRequireAuthentication = true;
  Publish();
  struct TCase {
    const char* Name;
    std::string Bypass;  // empty: no file
    bool Passes;
  };
  const TCase cases[] = {
      {"no list", "", false},
      {"caller IP listed", "127.0.0.2\r\n", true},
      {"callee listed", "bob@127.0.0.3\r\n", true},
      {"sender listed", "alice@example.org\r\n", false},
      {"sender-only line", "s:alice@example.org\r\n", false},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::remove((ConfigFolder + kSIPSecurityBypassFile).c_str());
    if (!c.Bypass.empty()) WriteBypass(c.Bypass);
    TRequestText r;
    r.URI = "sip:bob@127.0.0.3:" + std::to_string(Callee.Port);
    r.CallID = "auth-" + std::to_string(++n);
    EXPECT_TRUE(Caller.SendTo(Text(r), Host.Port()));
    if (c.Passes) {
      EXPECT_TRUE(Callee.Receive().starts_with("OPTIONS ")) << "forwarded";
    } else {
      EXPECT_EQ(StatusLine(Caller.Receive()), "SIP/2.0 407 Proxy Authentication Required");
      EXPECT_EQ(Callee.Receive(200), "");
    }
  }
  std::remove((ConfigFolder + kSIPSecurityBypassFile).c_str());

  // This server's own address.
  TPeer self("127.0.0.1");
  TRequestText r;
  r.URI = "sip:bob@127.0.0.3:" + std::to_string(Callee.Port);
  r.CallID = "auth-own";
  EXPECT_TRUE(self.SendTo(Text(r), Host.Port()));
  EXPECT_TRUE(Callee.Receive().starts_with("OPTIONS ")) << "own address passes";

  // A trunk gateway's source, as the trunks unit would tell.
  TSIPEntries entries = SIPEntries();
  entries.FindGatewayBySource = [](TSIPInfo& message) { return message.RemoteAddress == "127.0.0.2"; };
  RestartWith(entries);
  r.CallID = "auth-trunk";
  EXPECT_TRUE(Caller.SendTo(Text(r), Host.Port()));
  EXPECT_TRUE(Callee.Receive().starts_with("OPTIONS ")) << "trunk source passes";
}

// The RFC 4475 torture messages, sent by socat over UDP, leave the server
// answering.
TEST_F(SIPRequestProcessing, TortureMessagesOverUDP) {
  GS_REQUIRE_TOOL("socat");
  int sent = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(GS_TEST_DATA_DIR) + "/torture")) {
    std::string out;
    EXPECT_EQ(RunProgram({FindTool("socat"), "-u", "FILE:" + entry.path().string(),
                          "UDP:127.0.0.1:" + std::to_string(Host.Port())},
                         &out, 20000),
              0)
        << out;
    ++sent;
  }
  EXPECT_GT(sent, 10);
  TRequestText r;
  r.URI = "sip:" + HostPort();
  r.CallID = "after-torture";
  EXPECT_EQ(StatusLine(Ask(r)), "SIP/2.0 200 OK");
}

// A real SIP client: its OPTIONS in compact header forms over UDP and TCP
// (where "l:" frames the stream) is answered with the Allow line.
TEST_F(SIPRequestProcessing, SippCompactOptionsOverUDPAndTCP) {
  GS_REQUIRE_TOOL("sipp");
  TempDir work;
  TSpawnOptions inWork;
  inWork.WorkDir = work.Path();
  for (const char* transport : {"u1", "t1"}) {
    SCOPED_TRACE(transport);
    std::string out;
    EXPECT_EQ(
        RunProgram({FindTool("sipp"), HostPort(), "-sf", std::string(GS_TEST_DATA_DIR) + "/sipp/options-server.xml",
                    "-t", transport, "-i", "127.0.0.2", "-p", std::to_string(FreeLoopbackPort()), "-m", "1", "-timeout",
                    "20s", "-nostdin"},
                   &out, 60000, inWork),
        0)
        << out;
  }
}

// sipp registers bob, answering the server's challenge with its own digest,
// over UDP and TCP.
TEST_F(SIPRequestProcessing, SippRegistersWithItsDigest) {
  GS_REQUIRE_TOOL("sipp");
  TempDir work;
  TSpawnOptions inWork;
  inWork.WorkDir = work.Path();
  for (const char* transport : {"u1", "t1"}) {
    SCOPED_TRACE(transport);
    std::string out;
    EXPECT_EQ(RunProgram({FindTool("sipp"), HostPort(), "-sf",
                          std::string(GS_TEST_DATA_DIR) + "/sipp/register-auth.xml", "-t", transport, "-i", "127.0.0.3",
                          "-p", std::to_string(FreeLoopbackPort()), "-m", "1", "-timeout", "20s", "-nostdin"},
                         &out, 60000, inWork),
              0)
        << out;
  }
}

// A call forked by the dial plan to two sipp phones: one busy, one that
// rings and answers; the caller (sipp) gets the answer, and its ACK and BYE
// travel the recorded route through the server to the answering phone.
TEST_F(SIPRequestProcessing, SippForkedCallAnsweredByOneBranch) {
  GS_REQUIRE_TOOL("sipp");
  const uint16_t busyPort = static_cast<uint16_t>(FreeLoopbackPort());
  const uint16_t answerPort = static_cast<uint16_t>(FreeLoopbackPort());
  {
    std::lock_guard guard(TTargetsRecorder::Lock());
    TTargetsRecorder::Targets() = {"sip:bob@127.0.0.3:" + std::to_string(busyPort),
                                   "sip:bob@127.0.0.4:" + std::to_string(answerPort)};
  }
  TSIPEntries entries = SIPEntries();
  entries.ProcessRules = TTargetsRecorder::AddAll;
  RestartWith(entries);
  TempDir work;
  TSpawnOptions inWork;
  inWork.WorkDir = work.Path();
  const std::string data = std::string(GS_TEST_DATA_DIR) + "/sipp/";
  TChildProcess busy, answer, caller;
  ASSERT_TRUE(busy.Start({FindTool("sipp"), "-sf", data + "busy-uas.xml", "-i", "127.0.0.3", "-p",
                          std::to_string(busyPort), "-m", "1", "-timeout", "30s", "-nostdin", "-trace_err"},
                         inWork));
  ASSERT_TRUE(answer.Start({FindTool("sipp"), "-sf", data + "answer-uas.xml", "-i", "127.0.0.4", "-p",
                            std::to_string(answerPort), "-m", "1", "-timeout", "30s", "-nostdin", "-trace_err"},
                           inWork));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(caller.Start({FindTool("sipp"), HostPort(), "-sf", data + "fork-uac.xml", "-i", "127.0.0.2", "-p",
                            std::to_string(FreeLoopbackPort()), "-m", "1", "-timeout", "30s", "-nostdin", "-trace_err"},
                           inWork));
  // Each sipp gives up by itself after its 30 s; the waits only outlast
  // that, so that a slow machine shows the phones' own errors below.
  ASSERT_TRUE(caller.Wait(40000));
  ASSERT_TRUE(answer.Wait(40000));
  ASSERT_TRUE(busy.Wait(40000));
  std::string errors;
  for (const auto& entry : std::filesystem::directory_iterator(work.Path())) {
    std::ifstream in(entry.path());
    errors += entry.path().filename().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(caller.ExitCode(), 0) << errors;
  EXPECT_EQ(answer.ExitCode(), 0) << errors;
  EXPECT_EQ(busy.ExitCode(), 0) << errors;
}

}  // namespace
}  // namespace gs::test
