// The way out of the SIP server, against the test host's sockets and peers
// on loopback: the test plays the phones with its own sockets on 127.0.0.2
// and 127.0.0.3, and sipp plays a forked branch that checks the server's
// CANCEL with its own expressions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "db/StructureUnit.h"
#include "net/DNSQueryUnit.h"
#include "net/SocketsUnitServer.h"
#include "net/tests/ResolverAt.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/DNSServers.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "voip/SIPCallRequests.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPSend.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"
#include "voip/tests/SIPTestPeer.h"

namespace gs {
namespace {

using test::CRLF;
using test::TSIPTestHost;

using test::CRLF;
using test::TPeer;

std::string Request(const std::string& method, const std::string& via, const std::string& to = "<sip:bob@example.org>",
                    const std::string& extra = std::string()) {
  return CRLF(method +
              " sip:bob@example.org SIP/2.0\n"
              "Via: " +
              via +
              "\n"
              "Max-Forwards: 70\n"
              "From: <sip:alice@example.org>;tag=caller1\n"
              "To: " +
              to +
              "\n"
              "Call-ID: call-1@example.org\n"
              "CSeq: 1 " +
              method +
              "\n"
              "User-Agent: Phone 1.0\n"
              "Authorization: Digest username=\"alice\", response=\"0123456789abcdef\"\n" +
              extra + "Content-Length: 0\n\n");
}

class SIPSend : public ::testing::Test {
protected:
  void SetUp() override {
    FSettings->LogTexts[lxLogPath] = FLogs.Path() + "/";
    ASSERT_TRUE(Host.Start({})) << Host.Error();
    Host.Service().SIPDebugLog.FileName = "sip.log";
    Host.Service().SIPDebugLog.Init = true;
    Settings.SIPPort = Host.Port();
    Publish();
  }
  void TearDown() override {
    Host.Stop();
    PublishVoIPSettings(MailServer());
  }
  void Publish() { PublishVoIPSettings(MailServer(), Settings); }
  std::string Log() {
    std::ifstream in(FLogs.Path() + "/sip.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The request as the processing holds it after stamping its source.
  void Hold(TSIPServer& server, const std::string& data, const TPeer& from, const std::string& transport = "UDP") {
    server.ParseData(data, nullptr, nullptr);
    server.Info.RemoteAddress = from.Address;
    server.Info.RemotePort = from.Port;
    server.Info.Transport = transport;
  }

  test::TempDir FLogs;
  test::TScopedSettings FSettings;
  TSIPTestHost Host;
  TVoIPSettings Settings;
};

// A UDP request is answered at its source (received and rport stamped), or
// at the Via's sent-by when symmetric routing is off; the answer carries a
// To tag, the server's User-Agent and no credentials or Max-Forwards.
TEST_F(SIPSend, ResponsesFollowTheViaBackToTheCaller) {
  TPeer caller("127.0.0.2"), sentBy("127.0.0.3");
  for (const bool symmetric : {true, false}) {
    SCOPED_TRACE(symmetric);
    Settings.SIPNoSymmetricResponseRouting = !symmetric;
    Publish();
    TSIPServer server;
    Hold(server,
         Request("INVITE", "SIP/2.0/UDP " + sentBy.HostPort() +
                               ";branch=z9hG4bKa1;received=127.0.0.2;rport=" + std::to_string(caller.Port)),
         caller);
    server.Response("180 Ringing", 0, "", true);
    TPeer& expected = symmetric ? caller : sentBy;
    TPeer& other = symmetric ? sentBy : caller;
    const std::string got = expected.Receive();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(other.Receive(200), "");
    EXPECT_EQ(server.Info.DestAddress, expected.Address);
    EXPECT_EQ(server.Info.DestPort, expected.Port);
    EXPECT_TRUE(got.starts_with("SIP/2.0 180 Ringing\r\n")) << got;
    EXPECT_EQ(GetHeader(got, "User-Agent: "), kSIPSDPSoftware);
    EXPECT_EQ(GetHeader(got, "Authorization: "), "");
    EXPECT_EQ(GetHeader(got, "Max-Forwards: "), "");
    EXPECT_NE(GetHeaderParam(GetHeader(got, "To: "), "tag"), "");
    EXPECT_EQ(GetHeader(got, "Call-ID: "), "call-1@example.org");
  }
}

// The To tag is the same for a retransmitted request, a tag the request
// already has stays, and an ACK is never answered.
TEST_F(SIPSend, ToTagsAndACK) {
  TPeer caller("127.0.0.2");
  const std::string via = "SIP/2.0/UDP " + caller.HostPort() + ";branch=z9hG4bKa2";
  std::vector<std::string> tags;
  for (int round = 0; round < 2; ++round) {
    TSIPServer server;
    Hold(server, Request("INVITE", via), caller);
    server.Response("486 Busy Here", 0, "", true);
    tags.push_back(GetHeaderParam(GetHeader(caller.Receive(), "To: "), "tag"));
  }
  // MD5 of Call-ID and From tag (python3 hashlib), lower-case hex, 10 digits.
  EXPECT_EQ(tags[0], "d281f1b851");
  EXPECT_EQ(tags[0], tags[1]);

  TSIPServer tagged;
  Hold(tagged, Request("BYE", via, "<sip:bob@example.org>;tag=callee9"), caller);
  tagged.Response("200 OK", 0, "Warning: 399 x", true);
  const std::string got = caller.Receive();
  EXPECT_EQ(GetHeader(got, "To: "), "<sip:bob@example.org>;tag=callee9");
  EXPECT_EQ(GetHeader(got, "Warning: "), "399 x");

  TSIPServer ack;
  Hold(ack, Request("ACK", via, "<sip:bob@example.org>;tag=callee9"), caller);
  ack.Response("200 OK", 0, "", true);
  EXPECT_EQ(caller.Receive(300), "");
}

// A TCP Via is answered on the connection the caller opened.
TEST_F(SIPSend, TCPResponsesTravelOnTheCallersConnection) {
  TPeer phone("127.0.0.2", true);
  ASSERT_TRUE(phone.Connect(Host.Port()));
  TServerWinSocket* listener = Host.Listener(kSIPTransportTCP);
  for (int i = 0; i < 500 && Host.Connections(listener).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Host.Connections(listener), std::vector<std::string>{phone.HostPort()});
  TSIPServer server;
  Hold(server,
       Request("INVITE",
               "SIP/2.0/TCP 10.9.9.9:5099;branch=z9hG4bKa3;received=127.0.0.2;rport=" + std::to_string(phone.Port)),
       phone, "TCP");
  server.Response("100 Trying", 0, "", false);
  EXPECT_TRUE(phone.Receive().starts_with("SIP/2.0 100 Trying\r\n"));
}

// Every failure is False with the "Could not send" line, never an
// exception; ports default to 5060, and 5061 for TLS.
TEST_F(SIPSend, FailedSendsAreReportedAndLogged) {
  Settings.SIPLogLevel = 3;
  Publish();
  TPeer closed("127.0.0.2", true);  // bound, never listening: refused
  struct TCase {
    const char* Name;
    std::string Host, Transport;
    uint16_t DestPort;
    bool NoUDPSocket = false;
  };
  const TCase cases[] = {
      {"unresolvable host", "nosuch.invalid:5070", "UDP", 5070},
      {"no UDP socket", "127.0.0.2:5070", "UDP", 5070, true},
      {"lower-case transport", "127.0.0.2:5070", "udp", 0},
      {"unknown transport", "127.0.0.2:5070", "SCTP", 0},
      {"refused connection", closed.HostPort(), "TCP", closed.Port},
      {"TLS without connection", "127.0.0.2", "TLS", 5061},
      {"TCP without connection", "127.0.0.2", "TCP", 5060},
      {"own address and port", "127.0.0.1:" + std::to_string(Host.Port()), "UDP", Host.Port()},
  };
  TCustomWinSocket* udp = Host.Service().UDPSocket;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.NoUDPSocket) Host.Service().UDPSocket = nullptr;
    TSIPServer server;
    bool sent = true;
    EXPECT_NO_THROW(
        sent = server.SendPacket(Request("MESSAGE", "SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKf"), c.Host, c.Transport));
    Host.Service().UDPSocket = udp;
    EXPECT_FALSE(sent);
    EXPECT_EQ(server.Info.DestPort, c.DestPort);
    EXPECT_NE(Log().find("Could not send to " + c.Host + "("), std::string::npos) << Log();
  }
}

// The destination is handed to BeforeSend while the message has not left:
// a sender learns where its answer will come from before it can arrive.
// An unresolvable host is told as no address.
TEST_F(SIPSend, BeforeSendIsToldTheDestinationFirst) {
  TPeer phone("127.0.0.2");
  struct TCase {
    const char* Name;
    std::string Host, Address;
    uint16_t Port;
    bool Sent;
  };
  const TCase cases[] = {
      {"reachable", phone.HostPort(), phone.Address, phone.Port, true},
      {"unresolvable", "nosuch.invalid:5070", "", 5070, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSIPServer server;
    int told = 0;
    std::string address, early;
    uint16_t port = 0;
    server.BeforeSend = [&](const std::string& Address, uint16_t Port) {
      ++told;
      address = Address;
      port = Port;
      early = phone.Receive(200);
    };
    EXPECT_EQ(server.SendPacket(Request("MESSAGE", "SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKb"), c.Host, "UDP"), c.Sent);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(address, c.Address);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(early, "") << "the message left before BeforeSend was told";
    EXPECT_EQ(phone.Receive(c.Sent ? 2000 : 200).starts_with("MESSAGE "), c.Sent);
  }
}

// ProcessResponse: a 100 stops here, a 180 goes on to the next Via, and a
// response whose Vias end here goes to the server's own transactions.
TEST_F(SIPSend, ResponsesAreForwardedOneHopBack) {
  static std::vector<std::string> taken;  // written and read on this thread only
  taken.clear();
  TSIPEntries entries = SIPEntries();
  entries.ServerTransactionResponse = [](TSIPInfo& info) {
    taken.push_back(GetHeader(info.Data, "Call-ID: "));
    return true;
  };
  const TSIPEntries saved = SetSIPEntries(entries);
  TPeer caller("127.0.0.2");
  const std::string own = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(Host.Port()) + ";branch=z9hG4bKown";
  const std::string back =
      "SIP/2.0/UDP 10.1.1.1;branch=z9hG4bKc;received=127.0.0.2;rport=" + std::to_string(caller.Port);
  for (const int code : {100, 180}) {
    TSIPServer server;
    server.ParseData(CRLF("SIP/2.0 " + std::to_string(code) + " X\nVia: " + own + "\nVia: " + back +
                          "\nCall-ID: fwd\nCSeq: 1 INVITE\n\n"),
                     nullptr, nullptr);
    server.ProcessResponse();
  }
  const std::string got = caller.Receive();
  EXPECT_TRUE(got.starts_with("SIP/2.0 180 X\r\n")) << got;
  EXPECT_EQ(GetHeader(got, "Via: ", false), back + "\r\n");
  EXPECT_EQ(caller.Receive(300), "") << "the 100 is not forwarded";

  TSIPServer local;
  local.ParseData(CRLF("SIP/2.0 200 OK\nVia: " + own + "\nCall-ID: mine\nCSeq: 2 OPTIONS\n\n"), nullptr, nullptr);
  local.ProcessResponse();
  SetSIPEntries(saved);
  EXPECT_EQ(taken, std::vector<std::string>{"mine"});
}

// A response on its way to a caller outside the local network carries the
// server's public face in place of the entry it recorded facing inside;
// another proxy's entry stays.
TEST_F(SIPSend, RecordRouteShowsTheCallerSideFace) {
  Settings.SIPLocalNetworks = "127.0.0.1";
  Settings.SIPLocalAddress = "127.0.0.1";
  Settings.SIPPublicAddress = "198.51.100.1";
  Publish();
  TPeer caller("127.0.0.2");
  const std::string port = std::to_string(Host.Port());
  TSIPServer server;
  server.ParseData(CRLF("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bKown\nVia: SIP/2.0/UDP " +
                        caller.HostPort() + ";branch=z9hG4bKc\nRecord-Route: <sip:10.0.0.9;lr>, <sip:127.0.0.1:" +
                        port + ";lr;transport=TCP>\nCall-ID: rr\nCSeq: 1 INVITE\n\n"),
                   nullptr, nullptr);
  server.ProcessResponse();
  const std::string got = caller.Receive();
  EXPECT_EQ(GetHeader(got, "Record-Route: ", false),
            "<sip:10.0.0.9;lr>\r\n<sip:198.51.100.1:" + port + ";lr;transport=UDP>\r\n")
      << got;
}

// The message log: nothing at 0, everything at 1, 3 and 4, and at 2 no
// OPTIONS, SUBSCRIBE, PUBLISH or NOTIFY; credentials never reach it.
TEST_F(SIPSend, MessageLogLevels) {
  TPeer phone("127.0.0.2");
  const std::vector<std::string> methods = {"INVITE", "OPTIONS", "SUBSCRIBE", "PUBLISH", "NOTIFY", "MESSAGE"};
  for (const int level : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(level);
    Settings.SIPLogLevel = static_cast<uint8_t>(level);
    Publish();
    for (const std::string& method : methods) {
      TSIPServer server;
      const std::string branch = "z9hG4bKlog" + std::to_string(level) + method;
      EXPECT_TRUE(
          server.SendPacket(Request(method, "SIP/2.0/UDP 127.0.0.1;branch=" + branch), phone.HostPort(), "UDP"));
      phone.Receive();
      const bool logged = Log().find(branch) != std::string::npos;
      const bool quiet = level == 0 || (level == 2 && method != "INVITE" && method != "MESSAGE");
      EXPECT_EQ(logged, !quiet) << method;
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find(">>> Sent to " + phone.HostPort() + "(" + phone.HostPort() + ") UDP\r\n"), std::string::npos);
  EXPECT_NE(log.find("Authorization: Digest ***\r\n"), std::string::npos);
  EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos);
}

// A message to an account goes to each of its registered phones; an account
// without one gets nothing and False.
TEST_F(SIPSend, ToEveryRegisteredPhoneOfAnAccount) {
  TPeer first("127.0.0.2"), second("127.0.0.3");
  TSIPLocationTable& table = *Host.Service().LocationTable;
  const std::string message = Request("MESSAGE", "SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKacc");
  TSIPServer none;
  EXPECT_FALSE(none.SendPacketToAccount(message, "bob@example.org"));
  int registered = 0;
  for (TPeer* phone : {&first, &second}) {
    TSIPServer registration;
    Hold(registration,
         CRLF("REGISTER sip:example.org SIP/2.0\nVia: SIP/2.0/UDP " + phone->HostPort() +
              ";branch=z9hG4bKr\nFrom: <sip:bob@example.org>;tag=1\nTo: <sip:bob@example.org>\nCall-ID: reg-" +
              phone->Address + "\nCSeq: 1 REGISTER\nContact: <sip:bob@" + phone->HostPort() +
              ">\nExpires: 600\nContent-Length: 0\n\n"),
         *phone);
    ASSERT_TRUE(table.RegisterLocation(registration.Info, "reg-" + phone->Address, "bob@example.org", "bob",
                                       "example.org", nullptr, false));
    ++registered;
    TSIPServer server;
    EXPECT_TRUE(server.SendPacketToAccount(message, "bob@example.org"));
    EXPECT_EQ(first.Receive(), message);
    EXPECT_EQ(second.Receive(registered == 2 ? 3000 : 200), registered == 2 ? message : "");
  }
}

// With SRV on, a host name is sent to the target and port of its SIP
// service record, that target resolved by the resolver (dnsmasq).
TEST_F(SIPSend, HostNamesGoThroughTheirSIPServiceRecord) {
  TPeer phone("127.0.0.2");
  test::TTestServer dns;
  GS_REQUIRE_SERVER(
      dns, test::DnsmasqConfig("srv-host=_sip._udp.phones.test,desk.phones.test," + std::to_string(phone.Port) +
                               ",1,1\n"
                               "address=/desk.phones.test/127.0.0.2\n"));
  Settings.SIPUseDNSSRV = true;
  Publish();
  TSIPServer server;
  const std::string message = Request("MESSAGE", "SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKsrv");
  bool sent = false;
  {
    test::TResolverAt resolver(dns.Port());
    sent = server.SendPacket(message, "phones.test", "UDP");
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(server.Info.DestAddress, "127.0.0.2");
  EXPECT_EQ(server.Info.DestPort, phone.Port);
  EXPECT_EQ(phone.Receive(), message);
}

TEST(SIPSendMask, CredentialsAreCutToTheirScheme) {
  struct TCase {
    const char* In;
    const char* Out;
  };
  const TCase cases[] = {
      {"INVITE x SIP/2.0\r\nAuthorization: Digest a=\"1\"\r\nTo: b\r\n\r\n",
       "INVITE x SIP/2.0\r\nAuthorization: Digest ***\r\nTo: b\r\n\r\n"},
      {"INVITE x SIP/2.0\r\nproxy-authorization:Basic YWxpY2U6c2VjcmV0\r\n\r\n",
       "INVITE x SIP/2.0\r\nproxy-authorization: Basic ***\r\n\r\n"},
      // A folded value goes with its first line.
      {"REGISTER x SIP/2.0\r\nAuthorization: Digest a=1,\r\n response=\"ff\"\r\nVia: v\r\n\r\n",
       "REGISTER x SIP/2.0\r\nAuthorization: Digest ***\r\nVia: v\r\n\r\n"},
      // The body is not headers; a start line is not one either.
      {"Authorization: x\r\nTo: b\r\n\r\nAuthorization: body\r\n",
       "Authorization: x\r\nTo: b\r\n\r\nAuthorization: body\r\n"},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(MaskSIPCredentials(c.In), c.Out) << c.In;
}

// The unit start-up serves the sends the call table reaches: a packet to a
// host, an answer with a challenge header, and CANCEL to a call's branches.
TEST_F(SIPSend, EntriesServedAtStartUp) {
  const TSIPEntries& entries = SIPEntries();
  ASSERT_NE(entries.SendPacket, nullptr);
  ASSERT_NE(entries.Response, nullptr);
  ASSERT_NE(entries.SendToCallTargets, nullptr);
  TPeer phone("127.0.0.2"), branch("127.0.0.3");
  const std::string message = Request("MESSAGE", "SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKent");
  EXPECT_TRUE(entries.SendPacket(message, phone.HostPort(), "UDP"));
  EXPECT_EQ(phone.Receive(), message);

  TSIPServer request;
  Hold(request, Request("REGISTER", "SIP/2.0/UDP " + phone.HostPort() + ";branch=z9hG4bKreg"), phone);
  request.Info.Server = &request;
  entries.Response(request.Info, "401 Unauthorized", "WWW-Authenticate: ", "Digest realm=\"example.org\"");
  const std::string answer = phone.Receive();
  EXPECT_TRUE(answer.starts_with("SIP/2.0 401 Unauthorized\r\n")) << answer;
  EXPECT_EQ(GetHeader(answer, "WWW-Authenticate: "), "Digest realm=\"example.org\"");

  TSIPCall call;
  call.CallID = "entry-call";
  TSIPCallTarget target;
  target.Contact = "sip:bob@" + branch.HostPort();
  call.Targets = {target, target};
  call.Targets[1].Contact = "sip:bob@" + phone.HostPort();
  entries.SendToCallTargets(request.Info, call, "CANCEL", 0, 1);
  EXPECT_TRUE(branch.Receive().starts_with("CANCEL sip:bob@" + branch.HostPort()));
  EXPECT_EQ(phone.Receive(200), "");
}

// ---- requests to the branches of a call -------------------------------------------------

class SIPCallTargets : public SIPSend {
protected:
  // A call forked to Targets, its INVITE from the caller at 127.0.0.4.
  void Fork(TSIPCall& call, const std::vector<TSIPCallTarget>& targets) {
    call.CallID = "fork-call";
    call.CallerIPPort = "127.0.0.4:5060";
    call.INVITERequest = CRLF(
        "INVITE sip:bob@example.org SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.4;branch=z9hG4bKfork7\n"
        "From: \"Alice\" <sip:alice@example.org>;tag=caller1\nTo: <sip:bob@example.org>\n"
        "Call-ID: fork-call\nCSeq: 4711 INVITE\n\n");
    call.Targets = targets;
  }
  static TSIPCallTarget Target(const std::string& contact, int32_t status = 0, const std::string& route = "") {
    TSIPCallTarget target;
    target.Contact = contact;
    target.LastStatus = status;
    target.Route = route;
    return target;
  }
  // The answer of one branch, as the call table sees it before forwarding.
  std::string Answer(int code, const std::string& toTag) {
    return CRLF("SIP/2.0 " + std::to_string(code) + " X\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(Host.Port()) +
                ";branch=z9hG4bKfork7\nVia: SIP/2.0/UDP 127.0.0.4;branch=z9hG4bKfork7\n"
                "From: <sip:alice@example.org>;tag=caller1\nTo: <sip:bob@example.org>;tag=" +
                toTag + "\nCall-ID: fork-call\nCSeq: 4711 INVITE\n\n");
  }
};

// CANCEL with the call table's options goes to every branch but the
// answering one, those that failed and hunt candidates never rung: INVITE's
// From, To without tag, the INVITE's CSeq number, the Reason, and the
// INVITE's branch, even when the answer joins its Vias on one line. A branch
// with a Route is reached through the Route's host.
TEST_F(SIPCallTargets, CancelTheOtherBranches) {
  TPeer ringing("127.0.0.2"), answering("127.0.0.3"), busy("127.0.0.2"), proxy("127.0.0.3"), unrung("127.0.0.5");
  TSIPCall call;
  TSIPCallTarget candidate = Target("sip:bob@" + unrung.HostPort());
  candidate.Ignore = true;
  Fork(call, {Target("sip:bob@" + ringing.HostPort()), Target("sip:bob@" + answering.HostPort()),
              Target("sip:bob@" + busy.HostPort(), 486),
              Target("sip:bob@192.0.2.99:5060", 0, "<sip:" + proxy.HostPort() + ";lr>"), candidate});
  std::string answer = Answer(200, "answered");
  const std::string secondVia = "\r\nVia: SIP/2.0/UDP 127.0.0.4";
  answer.replace(answer.find(secondVia), secondVia.size(), ", SIP/2.0/UDP 127.0.0.4");
  TSIPServer server;
  server.ParseData(answer, nullptr, nullptr);
  server.Info.RemoteAddress = answering.Address;
  SendToCallTargets(
      kSendToSkipFailedTargets | kSendToSkipIgnoredTargets | kSendToUseInviteHeaders | kSendToReasonCompletedElsewhere,
      server, "CANCEL", server.Info, call, 1);
  for (TPeer* peer : {&ringing, &proxy}) {
    const std::string got = peer->Receive();
    SCOPED_TRACE(got);
    EXPECT_TRUE(got.starts_with("CANCEL sip:bob@")) << got;
    EXPECT_EQ(GetHeader(got, "From: "), "\"Alice\" <sip:alice@example.org>;tag=caller1");
    EXPECT_EQ(GetHeader(got, "To: "), "sip:bob@example.org");
    EXPECT_EQ(GetHeader(got, "Call-ID: "), "fork-call");
    EXPECT_EQ(GetHeader(got, "CSeq: "), "4711 CANCEL");
    EXPECT_EQ(GetHeader(got, "Reason: "), kReasonCompletedElsewhere);
    EXPECT_EQ(GetHeaderParam(GetHeader(got, "Via: "), "branch"), "z9hG4bKfork7");
    EXPECT_EQ(GetHeader(got, "Max-Forwards: "), "20");
  }
  EXPECT_EQ(answering.Receive(200), "");
  EXPECT_EQ(busy.Receive(200), "");
  EXPECT_EQ(unrung.Receive(200), "");
}

// ACK with SingleTarget goes to that branch only, with the final answer's
// To tag.
TEST_F(SIPCallTargets, AckTheAnsweringBranch) {
  TPeer first("127.0.0.2"), second("127.0.0.3");
  TSIPCall call;
  Fork(call, {Target("sip:bob@" + first.HostPort()), Target("sip:bob@" + second.HostPort())});
  TSIPServer server;
  server.ParseData(Answer(486, "busy486"), nullptr, nullptr);
  SendToCallTargets(kSendToSingleTarget | kSendToKeepTo | kSendToUseInviteHeaders, server, "ACK", server.Info, call, 1);
  const std::string got = second.Receive();
  EXPECT_TRUE(got.starts_with("ACK sip:bob@" + second.HostPort() + " SIP/2.0\r\n")) << got;
  EXPECT_EQ(GetHeader(got, "To: "), "<sip:bob@example.org>;tag=busy486");
  EXPECT_EQ(GetHeader(got, "CSeq: "), "4711 ACK");
  EXPECT_EQ(GetHeader(got, "Reason: "), "");
  EXPECT_EQ(first.Receive(200), "");
}

// A real branch (sipp) checks the CANCEL it gets with its own expressions.
TEST_F(SIPCallTargets, SippBranchAcceptsTheCancel) {
  GS_REQUIRE_TOOL("sipp");
  const int port = test::FreeLoopbackPort();
  test::TempDir work;
  TSpawnOptions options;
  options.WorkDir = work.Path();
  test::TChildProcess sipp;
  ASSERT_TRUE(sipp.Start(
      {test::FindTool("sipp"), "-sf", std::string(GS_TEST_DATA_DIR) + "/sipp/cancel-uas.xml", "-i", "127.0.0.2", "-p",
       std::to_string(port), "-m", "1", "-t", "u1", "-timeout", "20s", "-nostdin", "-trace_err"},
      options));
  TSIPCall call;
  Fork(call, {Target("sip:bob@127.0.0.2:" + std::to_string(port)), Target("sip:bob@127.0.0.3:5060")});
  TSIPServer server;
  server.ParseData(Answer(200, "answered"), nullptr, nullptr);
  // The CANCEL is sent again until sipp's socket is up (a datagram to a
  // closed port is simply lost).
  for (int i = 0; i < 50 && sipp.Running(); ++i) {
    SendToCallTargets(kSendToUseInviteHeaders | kSendToReasonCompletedElsewhere, server, "CANCEL", server.Info, call,
                      1);
    sipp.Wait(200);
  }
  ASSERT_TRUE(sipp.Wait(20000));
  // sipp writes what failed to its error log in the work folder.
  std::string errors;
  for (const auto& entry : std::filesystem::directory_iterator(work.Path())) {
    std::ifstream in(entry.path());
    errors += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(sipp.ExitCode(), 0) << errors;
}

}  // namespace
}  // namespace gs
