// The dial plan applied to requests: time windows, rule order, targets of
// simultaneous and round-robin rules, timed forwards, the DTMF INFO body,
// and forwarding switched from a phone through the SIP host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "net/HTTPUnit.h"
#include "platform/DateTimeCore.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "testsupport/WebServers.h"
#include "voip/SIPCallLog.h"
#include "voip/SIPCallService.h"
#include "voip/SIPCalls.h"
#include "voip/SIPConference.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/SIPRulesProcess.h"
#include "voip/SIPUnitInfo.h"
#include "voip/tests/SIPCallFixture.h"

namespace gs::test {
namespace {

using SIPUnit::TSIPRule;

// 2026-12-16 is a Wednesday.
TDateTime At(int day, int hour, int minute) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(2026, 12, day, date));
  EXPECT_TRUE(TryEncodeTime(hour, minute, 30, 0, time));
  return date + time;
}

TEST(DialPlanTimeWindow, DaysAndRangeAreBothInclusive) {
  struct TCase {
    const char* Time;
    int Day, Hour, Minute;
    bool Holds;
  } cases[] = {
      {"mon,tue,wed 08:00-17:00", 16, 17, 0, true},
      {"mon,tue,wed 08:00-17:00", 16, 8, 0, true},
      {"mon,tue,wed 08:00-17:00", 16, 17, 1, false},
      {"mon,tue,wed 08:00-17:00", 16, 7, 59, false},
      {"mon,tue,wed 08:00-17:00", 17, 12, 0, false},  // Thursday
      {"MON,Tu,w 08:00-17:00", 16, 12, 0, true},     // prefixes, any case
      {"wednesday 08:00-17:00", 16, 12, 0, false},   // longer than the abbreviation
      {"sat 22:00-06:00", 19, 23, 0, false},          // past midnight never holds
      {"sat 22:00-06:00", 19, 3, 0, false},
      {"08:00-17:00", 16, 12, 0, false},              // no day list
      {"wed", 16, 0, 0, true},                        // no range: only 00:00
      {"wed", 16, 0, 1, false},
      {"wed 09:00---10:00", 16, 9, 30, true},         // a run of dashes is one
      {"wed xx-10:00", 16, 0, 0, true},               // unreadable start is 00:00
      {"wed 10:00-yy", 16, 10, 0, true},              // unreadable end is the start
      {"wed 10:00-yy", 16, 10, 1, false},
      {"sun 00:00-23:59", 20, 23, 59, true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(RuleTimeHolds(c.Time, At(c.Day, c.Hour, c.Minute)), c.Holds)
        << c.Time << " on " << c.Day << " " << c.Hour << ":" << c.Minute;
}

TEST(DialPlanDTMF, TheSignalLineIsReadFromTheBody) {
  struct TCase {
    const char* Body;
    const char* Signal;
  } cases[] = {
      {"Signal=5\r\nDuration=160\r\n", "5"},
      {"signal= 1 \rDuration=100", "1"},
      {"Duration=100\r\nSignal=%23\r\n", "#"},
      {"", ""},
      {"Signal", ""},
      {"Duration=100", ""},
      {"=\r\n=\r\n", ""},
      {"Signal=\r\n", ""},
      {"SignalX=7\r\n", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(DTMFSignal(c.Body), c.Signal) << c.Body;
}

// nginx answering every GET with "done" and logging it in the data folder's
// access log; with TLSPort also over TLS there, with a certificate of the
// test CA.
TTestServer::TConfig ActionServer(uint16_t TLSPort = 0) {
  return NginxServer([TLSPort](TTestServer& s) {
    std::ofstream(s / "access.log").close();
    s.GiveToServer(s / "access.log");
    std::string server = "  server {\n    listen 127.0.0.1:" + std::to_string(s.Port()) + ";\n";
    if (TLSPort != 0) {
      std::filesystem::copy_file(TTestCertificates::Get().Good, s / "good.pem");
      s.GiveToServer(s / "good.pem");
      server += "    listen 127.0.0.1:" + std::to_string(TLSPort) + " ssl;\n    ssl_certificate " + (s / "good.pem") +
                ";\n    ssl_certificate_key " + (s / "good.pem") + ";\n";
    }
    return server + "    access_log " + (s / "access.log") + ";\n    location / { return 200 \"done\"; }\n  }\n";
  });
}

// The access log once nginx has finished every request made before: its
// one worker writes a request's line before it serves the next request.
std::string AccessLog(TTestServer& web) {
  TDownloadURLInfo info;
  std::string headers;
  DownloadURL("http://127.0.0.1:" + std::to_string(web.Port()) + "/sync", false, "GET", headers, 0, std::string(),
              &info, true, nullptr, false, 0, nullptr);
  CloseDownloadURLInfo(info);
  return LoadFileToString(web / "access.log", false, false, false);
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DialPlanRun : public SIPCallWorld {
protected:
  void TearDown() override {
    SetDialPlanClock(nullptr);
    StopSIPService();
    SIPCallWorld::TearDown();
  }
  static TSIPRule Rule(const std::string& number, const std::string& target, TSIPRuleType type = srdSimultaneous) {
    TSIPRule r;
    r.Active = true;
    r.Type_ = type;
    r.Number = number;
    r.Target = target;
    return r;
  }
  std::vector<std::string> Targets(TSIPInfo& info) {
    std::vector<std::string> out;
    for (const TSIPCallTarget& t : info.Targets) out.push_back(t.Contact);
    return out;
  }
  // The service with its SIP debug log written to "sip.log".
  TSIPService* StartLoggingService() {
    TSIPService* service = StartSIPService();
    if (service) {
      service->SIPDebugLog.FileName = "sip.log";
      service->SIPDebugLog.Init = true;
    }
    return service;
  }
  std::string DebugLogText() { return LoadFileToString(MailRoot + "../log/sip.log", false, false, false); }
  // The user's phone registered from ip:port after authenticating there:
  // the call table trusts its requests.
  void RegisterTrusted(TSIPService& service, const std::string& user, const std::string& ip, uint16_t port) {
    const std::string at = ip + ":" + std::to_string(port);
    TCallMessage reg("REGISTER sip:example.org SIP/2.0\nVia: SIP/2.0/UDP " + at + ";branch=z9hG4bKreg" + user +
                         "\nFrom: <sip:" + user + "@example.org>;tag=r1\nTo: <sip:" + user +
                         "@example.org>\nCall-ID: reg-" + user + "\nCSeq: 1 REGISTER\nContact: <sip:" + user + "@" +
                         at + ">\nContent-Length: 0\n\n",
                     ip, port);
    ASSERT_TRUE(service.LocationTable->RegisterLocation(reg.Info(), "reg-" + user, user + "@example.org", user,
                                                        kCallDomain, nullptr, false));
    service.CallTable->NoteAuthenticatedSource(at + "/UDP");
  }
  TSIPRules Main, InCall;
};

TEST_F(DialPlanRun, TheFirstMatchingRuleEndsTheRun) {
  Main.Rules = {Rule("200", "nobody@remote.test"), Rule("100", "dave@remote.test"), Rule("100", "erin@remote.test")};
  TCallMessage m(InviteText("order1", "alice", "100"), "192.0.2.10", 5060);
  EXPECT_TRUE(ProcessRuleSets(Main, InCall, m.Info(), &m.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_EQ(Targets(m.Info()), std::vector<std::string>{"sip:dave@remote.test"});
  // The dialled address is given back once the rule has acted.
  EXPECT_EQ(m.Info().URIAddress, "100@example.org");

  // An inactive first match gives way; a start index skips the rules before.
  Main.Rules[1].Active = false;
  TCallMessage again(InviteText("order2", "alice", "100"), "192.0.2.10", 5060);
  EXPECT_TRUE(ProcessRuleSets(Main, InCall, again.Info(), &again.Server, 0, 0, 0));
  EXPECT_EQ(Targets(again.Info()), std::vector<std::string>{"sip:erin@remote.test"});
  TCallMessage later(InviteText("order3", "alice", "100"), "192.0.2.10", 5060);
  EXPECT_TRUE(ProcessRuleSets(Main, InCall, later.Info(), nullptr, 0, 3, 0));
  EXPECT_TRUE(later.Info().Targets.empty());
}

TEST_F(DialPlanRun, SeveralTargetsAndTheDialledAddressKept) {
  Main.Rules = {Rule("100", "dave@remote.test;erin@remote.test"), Rule("300", "")};
  TCallMessage m(InviteText("multi1", "alice", "100"), "192.0.2.10", 5060);
  ProcessRuleSets(Main, InCall, m.Info(), &m.Server, kDialPlanNewRequest, -1, 0);
  EXPECT_EQ(Targets(m.Info()), (std::vector<std::string>{"sip:dave@remote.test", "sip:erin@remote.test"}));
}

TEST_F(DialPlanRun, ARoundRobinRuleWithoutACallAddsNoTarget) {
  Main.Rules = {Rule("100", "dave@remote.test;erin@remote.test", srdRoundRobin)};
  TCallMessage m(InviteText("rr1", "alice", "100"), "192.0.2.10", 5060);
  EXPECT_TRUE(ProcessRuleSets(Main, InCall, m.Info(), &m.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_TRUE(m.Info().Targets.empty());
}

TEST_F(DialPlanRun, AForwardWithNobodyToRingForwardsAtOnce) {
  TSIPRule r = Rule("100", "100@example.org");  // an extension nobody has
  r.ForwardTimeTarget = "voicemail@remote.test";
  r.ForwardTime = 20;
  r._ForwardDateTime = 20 * kCallSecond;
  Main.Rules = {r};
  TCallMessage m(InviteText("fwd1", "alice", "100"), "192.0.2.10", 5060);
  ProcessRuleSets(Main, InCall, m.Info(), &m.Server, kDialPlanNewRequest, -1, 0);
  EXPECT_EQ(Targets(m.Info()), std::vector<std::string>{"sip:voicemail@remote.test"});
}

// A timed forward rings the rule's targets until ForwardTime has passed
// since the call began (less the time earlier forwards spent), then only
// the forward target.
TEST_F(DialPlanRun, ATimedForwardFiresAfterItsTime) {
  SetDialPlanClock(StepClock);
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  TSIPCallTable& table = *service->CallTable;
  TSIPRule r = Rule("100", "dave@remote.test");
  r.ForwardTimeTarget = "voicemail@remote.test";
  r.ForwardTime = 20;
  r._ForwardDateTime = 20 * kCallSecond;
  Main.Rules = {r};
  struct TStep {
    double After;   // seconds since the call began
    double Offset;  // seconds spent on earlier forwards
    const char* Target;
  } steps[] = {{0, 0, "sip:dave@remote.test"},
               {19, 0, "sip:dave@remote.test"},
               {25, 0, "sip:voicemail@remote.test"},
               {25, 20, "sip:dave@remote.test"}};
  const TDateTime start = Clock();
  int cseq = 0;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.After);
    Clock() = start;
    TCallMessage invite(InviteText("timed-1", "alice", "100", ++cseq), "192.0.2.10", 5060);
    Receive(invite, &table);
    table.WithCall("timed-1", [&](TSIPCall& call) { call.Start = start; });
    Clock() = start + step.After * kCallSecond;
    ProcessRuleSets(Main, InCall, invite.Info(), &invite.Server, 0, 0, step.Offset * kCallSecond);
    EXPECT_EQ(Targets(invite.Info()), std::vector<std::string>{step.Target});
  }
}

// A pickup from a phone that is not registered is refused with a line in
// the SIP debug log, whatever its level.
TEST_F(DialPlanRun, APickupFromAnUnregisteredPhoneIsRefusedAndLogged) {
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  service->SIPDebugLog.FileName = "sip.log";
  service->SIPDebugLog.Init = true;
  Main.Rules = {Rule("*8", "*", srdCallPickup)};
  TCallMessage invite(InviteText("pick-1", "alice", "*8"), "192.0.2.10", 5060);
  Receive(invite, service->CallTable.get());
  EXPECT_FALSE(ProcessRuleSets(Main, InCall, invite.Info(), &invite.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_TRUE(invite.Info().Targets.empty());
  const std::string log = LoadFileToString(MailRoot + "../log/sip.log", false, false, false);
  EXPECT_NE(log.find(" Call Pickup Auth Failed - From: " + invite.Info().From + ", IP: 192.0.2.10:5060, Contact: "),
            std::string::npos)
      << log;
}

// DTMF INFOs of an answered call: digits gather per new CSeq, a
// retransmission adds none and is not answered, and the rule's action is
// fetched from nginx once the digits end with its value, then not again
// until a new INFO.
TEST_F(DialPlanRun, DTMFInfosGatherDigitsAndFireTheActionOnce) {
  TTestServer web;
  const auto config = NginxServer([](TTestServer& s) {
    return "  server {\n    listen 127.0.0.1:" + std::to_string(s.Port()) +
           ";\n    location /dtmf { return 200 \"done\"; }\n  }\n";
  });
  GS_REQUIRE_SERVER(web, config);
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  TSIPCallTable& table = *service->CallTable;
  TCallMessage invite(InviteText("dtmf-1"), "192.0.2.10", 5060);
  Receive(invite, &table);
  const std::vector<std::string> ids = Fork("dtmf-1", {"sip:bob@192.0.2.21:5060"}, &table);
  TCallMessage answer(ResponseText(200, ids[0], "sip:bob@192.0.2.21:5060"), "192.0.2.21", 5060);
  Receive(answer, &table);

  TSIPRule relay = Rule(".*", "http://127.0.0.1:" + std::to_string(web.Port()) + "/dtmf?from=%%from%%",
                        srdDTMFRelay);
  relay.Regex = siprMatches;
  relay.DTMFValue = "23";
  Main.Rules = {relay};
  InCall.Rules = {relay};
  const auto info = [&](int cseq, const std::string& digit, bool& answered) {
    const std::string body = "Signal=" + digit + "\r\nDuration=160\r\n";
    std::string text = InDialogText("INFO", "dtmf-1", cseq);
    text.replace(text.find("Content-Length: 0"), 17,
                 "Content-Type: application/dtmf-relay\nContent-Length: " + std::to_string(body.size()));
    TCallMessage m(text + body, "192.0.2.10", 5060);
    const bool routed = ProcessRuleSets(Main, InCall, m.Info(), &m.Server, kDialPlanNewRequest, -1, 0);
    answered = !m.Server.Info.DestAddress.empty();
    return routed;
  };
  const auto state = [&](std::string& digits, std::string& data) {
    table.WithCall("dtmf-1", [&](TSIPCall& call) {
      digits = call.DTMFValue;
      data = call.HTTPactionData;
    });
  };
  std::string digits, data;
  bool answered = false;
  EXPECT_FALSE(info(2, "1", answered));  // not passed on
  EXPECT_TRUE(answered);
  EXPECT_FALSE(info(3, "2", answered));
  state(digits, data);
  EXPECT_EQ(digits, "12");
  EXPECT_EQ(data, "");
  info(3, "2", answered);  // the same INFO again
  EXPECT_FALSE(answered);
  state(digits, data);
  EXPECT_EQ(digits, "12");
  info(4, "3", answered);
  state(digits, data);
  EXPECT_EQ(digits, "123");
  EXPECT_EQ(data, "done");
  // The finished action holds through a retransmission; a new INFO clears
  // it, and the action fires again when the digits end with the value.
  info(4, "3", answered);
  state(digits, data);
  EXPECT_EQ(digits, "123");
  EXPECT_EQ(data, "done");
  info(5, "2", answered);
  state(digits, data);
  EXPECT_EQ(data, "");
  info(6, "3", answered);
  state(digits, data);
  EXPECT_EQ(digits, "12323");
  EXPECT_EQ(data, "done");
}

// A simultaneous rule with an action URL: fetched once per call with the
// caller's encoded name, then the following rules route the call; a rule a
// user owns reaches no host.
TEST_F(DialPlanRun, AnActionURLIsFetchedOncePerCall) {
  TTestServer web;
  GS_REQUIRE_SERVER(web, ActionServer());
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  TSIPCallTable& table = *service->CallTable;
  const std::string base = "http://127.0.0.1:" + std::to_string(web.Port());
  TSIPRule owned = Rule("100", base + "/owned?from=%%from%%");
  owned.Owner = "bob@example.org";
  Main.Rules = {owned, Rule("100", base + "/act?from=%%from%%&again=%%from%%"), Rule("100", "dave@remote.test")};
  for (int cseq : {1, 2}) {
    TCallMessage invite(InviteText("act-1", "al+ice", "100", cseq), "192.0.2.10", 5060);
    Receive(invite, &table);
    EXPECT_TRUE(ProcessRuleSets(Main, InCall, invite.Info(), &invite.Server, kDialPlanNewRequest, -1, 0));
    EXPECT_EQ(Targets(invite.Info()), std::vector<std::string>{"sip:dave@remote.test"});
  }
  const std::string log = AccessLog(web);
  const std::string get = "GET /act?from=al%2Bice&again=al%2Bice ";
  ASSERT_NE(log.find(get), std::string::npos) << log;
  EXPECT_EQ(log.find(get, log.find(get) + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("/owned"), std::string::npos) << log;
}

// A rule a user owns calls only hosts of the allow-list, named in the URL
// as the download reads it; the others are passed over (and logged), and
// the call's one action is left to the rules after them.
TEST_F(DialPlanRun, AUsersActionReachesOnlyAllowedHosts) {
  TTestServer web;
  GS_REQUIRE_SERVER(web, ActionServer());
  MailServer().Set(TMailServer::DialPlanActionHosts, "other.example, 127.0.0.1");
  Publish();
  TSIPService* service = StartLoggingService();
  ASSERT_NE(service, nullptr);
  const std::string port = std::to_string(web.Port());
  const auto owned = [](const std::string& url) {
    TSIPRule r = Rule("100", url);
    r.Owner = "bob@example.org";
    return r;
  };
  // localhost reaches the same nginx: only the list keeps it away.
  Main.Rules = {owned("http://localhost:" + port + "/by-name"),
                owned("http://127.0.0.1@localhost:" + port + "/user-info"),
                owned("http://127.0.0.1:" + port + "/listed?from=%%from%%"), Rule("100", "dave@remote.test")};
  TCallMessage invite(InviteText("allow-1", "alice", "100"), "192.0.2.10", 5060);
  Receive(invite, service->CallTable.get());
  EXPECT_TRUE(ProcessRuleSets(Main, InCall, invite.Info(), &invite.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_EQ(Targets(invite.Info()), std::vector<std::string>{"sip:dave@remote.test"});
  const std::string log = AccessLog(web);
  EXPECT_EQ(Occurrences(log, "GET /listed?from=alice "), 1u) << log;
  EXPECT_EQ(log.find("/by-name"), std::string::npos) << log;
  EXPECT_EQ(log.find("/user-info"), std::string::npos) << log;
  const std::string debug = DebugLogText();
  EXPECT_NE(debug.find(" DialPlan: action refused, host not allowed: http://localhost:" + port + "/by-name"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("http://***@localhost:" + port + "/user-info"), std::string::npos) << debug;
}

// An https action is checked against the system's trust store: a server
// whose CA it does not hold gets no request, the failure is logged with
// the URL's credentials masked, and the next rule routes the call.
TEST_F(DialPlanRun, AnHTTPSActionIsCheckedAndItsFailureLoggedMasked) {
  GS_REQUIRE_TOOL("openssl");
  ASSERT_TRUE(TTestCertificates::Get().Ok()) << TTestCertificates::Get().Error;
  const uint16_t tlsPort = FreeLoopbackPort();
  TTestServer web;
  GS_REQUIRE_SERVER(web, ActionServer(tlsPort));
  TSIPService* service = StartLoggingService();
  ASSERT_NE(service, nullptr);
  const std::string url = "https://user:s3cret@127.0.0.1:" + std::to_string(tlsPort) + "/secure";
  Main.Rules = {Rule("100", url), Rule("100", "dave@remote.test")};
  TCallMessage invite(InviteText("tls-1", "alice", "100"), "192.0.2.10", 5060);
  Receive(invite, service->CallTable.get());
  EXPECT_TRUE(ProcessRuleSets(Main, InCall, invite.Info(), &invite.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_EQ(Targets(invite.Info()), std::vector<std::string>{"sip:dave@remote.test"});
  EXPECT_EQ(AccessLog(web).find("/secure"), std::string::npos);
  const std::string debug = DebugLogText();
  EXPECT_NE(debug.find(" DialPlan: action failed: https://***@127.0.0.1:" + std::to_string(tlsPort) + "/secure"),
            std::string::npos)
      << debug;
  EXPECT_EQ(debug.find("s3cret"), std::string::npos) << debug;
}

// Keys pressed in a relayed stream: the DTMF rules that match the other
// party see each key once, a rule switched off or for someone else sees
// none, a rule that keeps keys holds them back, and the action fires with
// the presser's name once the digits end with its value.
TEST_F(DialPlanRun, InBandKeysReachTheRulesOfTheOtherParty) {
  TTestServer web;
  GS_REQUIRE_SERVER(web, ActionServer());
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  TSIPCallTable& table = *service->CallTable;
  TCallMessage invite(InviteText("inband-1", "alice", "bob"), "192.0.2.10", 5060);
  Receive(invite, &table);
  const std::string base = "http://127.0.0.1:" + std::to_string(web.Port());
  const auto relay = [](const std::string& number, const std::string& target, const std::string& value,
                        bool forward) {
    TSIPRule r = Rule(number, target, srdDTMFRelay);
    r.DTMFValue = value;
    r.DTMFForward = forward;
    return r;
  };
  TSIPRule off = relay("bob", base + "/off", "2", true);
  off.Active = false;
  Main.Rules = {off, relay("carol", base + "/carol", "2", true), relay("bob", "", "9", false),
                relay("bob", base + "/dtmf?from=%%from%%", "23", true)};
  std::string digits, data;
  bool forward2 = true, forward3 = true, forwardFromBob = false;
  table.WithCall("inband-1", [&](TSIPCall& call) {
    // The stream to bob: alice pressed the keys; bob's rules decide.
    forward2 = ProcessRelayDTMF(Main, call, false, '2');
    EXPECT_EQ(call.DTMFValue, "2");
    forward3 = ProcessRelayDTMF(Main, call, false, '3');
    // The stream to alice: no rule is hers.
    forwardFromBob = ProcessRelayDTMF(Main, call, true, '5');
    digits = call.DTMFValue;
    data = call.HTTPactionData;
  });
  EXPECT_FALSE(forward2);
  EXPECT_FALSE(forward3);
  EXPECT_TRUE(forwardFromBob);
  EXPECT_EQ(digits, "23");
  EXPECT_EQ(data, "done");
  const std::string log = AccessLog(web);
  EXPECT_EQ(Occurrences(log, "GET /dtmf?from=alice "), 1u) << log;
  EXPECT_EQ(log.find("/off"), std::string::npos) << log;
  EXPECT_EQ(log.find("/carol"), std::string::npos) << log;
}

// A round-robin rule rings one target per call, the next call the next.
TEST_F(DialPlanRun, RoundRobinRingsOneTargetPerCallInTurn) {
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  Main.Rules = {Rule("100", "dave@remote.test;erin@remote.test", srdRoundRobin)};
  std::vector<std::string> rung;
  for (const char* id : {"turn-1", "turn-2", "turn-3"}) {
    TCallMessage invite(InviteText(id, "alice", "100"), "192.0.2.10", 5060);
    Receive(invite, service->CallTable.get());
    EXPECT_TRUE(ProcessRuleSets(Main, InCall, invite.Info(), &invite.Server, kDialPlanNewRequest, -1, 0));
    ASSERT_EQ(invite.Info().Targets.size(), 1u) << id;
    rung.push_back(invite.Info().Targets[0].Contact);
  }
  EXPECT_EQ(rung, (std::vector<std::string>{"sip:dave@remote.test", "sip:erin@remote.test", "sip:dave@remote.test"}));
}

// Redial reads the caller's own call log as the call table wrote it; a
// caller the table does not trust is refused and reads nothing.
TEST_F(DialPlanRun, RedialCallsTheLastNumberOfATrustedCallersLog) {
  SetDialPlanClock(StepClock);
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  MailServer().Set(TMailServer::SIPUserCallLogs, true);
  Publish();
  for (const char* user : {"alice", "bob"}) {
    TSIPCallLogEntry entry;
    entry.Start = Clock() - 0.01;
    entry.End_ = Clock() - 0.005;
    entry.From = std::string(user) + "@example.org";
    entry.URI = "dave@remote.test";
    entry.To_ = "dave@remote.test";
    entry.Status = scsAnswered;
    entry.StatusCode = 200;
    entry.Type_ = sctDialOut;
    entry.CallID = std::string("logged-") + user;
    WriteCallLogs(entry, Clock());
  }
  RegisterTrusted(*service, "alice", "192.0.2.10", 5060);
  Main.Rules = {Rule("*66", "", srdRedial)};
  TCallMessage alice(InviteText("redial-1", "alice", "*66"), "192.0.2.10", 5060);
  EXPECT_TRUE(ProcessRuleSets(Main, InCall, alice.Info(), &alice.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_EQ(Targets(alice.Info()), std::vector<std::string>{"sip:dave@remote.test"});

  // Bob's phone never registered: his From is not believed.
  TCallMessage bob(InviteText("redial-2", "bob", "*66"), "192.0.2.11", 5060);
  Receive(bob, service->CallTable.get());
  EXPECT_FALSE(ProcessRuleSets(Main, InCall, bob.Info(), &bob.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_TRUE(bob.Info().Targets.empty());
  int32_t answered = 0;
  service->CallTable->WithCall("redial-2", [&](TSIPCall& call) { answered = call.LastResponseCode; });
  EXPECT_EQ(answered, 403);
}

// A phone that never registered is trusted for the From account when its
// request carries that account's digest credentials, once per nonce count;
// another account's credentials or a wrong password are refused.
TEST_F(DialPlanRun, RedialTrustsTheFromAccountsOwnCredentials) {
  GS_REQUIRE_TOOL("python3");
  SetDialPlanClock(StepClock);
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  service->CallTable->SetClock(StepClock);
  MailServer().Set(TMailServer::SIPUserCallLogs, true);
  Publish();
  TSIPCallLogEntry entry;
  entry.Start = Clock() - 0.01;
  entry.From = "bob@example.org";
  entry.URI = entry.To_ = "dave@remote.test";
  entry.Status = scsAnswered;
  entry.Type_ = sctDialOut;
  WriteCallLogs(entry, Clock());
  Main.Rules = {Rule("*66", "", srdRedial)};

  const std::string nonce = MakeNonce(std::string(), DateTimeToUnixTime(Clock()));
  const std::vector<std::string> bob = DigestCredentials("bob@example.org", {{nonce, "00000001", "INVITE"},
                                                                             {nonce, "00000002", "INVITE", "wrong"}});
  const std::string alice = DigestCredentials("alice@example.org", {{nonce, "00000003", "INVITE"}})[0];
  struct TCase {
    const char* Name;
    std::string Credentials;
    bool Trusted;
  } cases[] = {
      {"OwnCredentials", bob[0], true},
      {"SameCountAgain", bob[0], false},
      {"WrongPassword", bob[1], false},
      {"OtherAccount", alice, false},
  };
  int n = 0;
  for (const TCase& c : cases) {
    std::string text = InviteText("digest-" + std::to_string(++n), "bob", "*66");
    text.replace(text.find("Content-Length: "), 0, "Proxy-Authorization: " + c.Credentials + "\n");
    TCallMessage invite(text, "192.0.2.11", 5060);
    EXPECT_EQ(ProcessRuleSets(Main, InCall, invite.Info(), &invite.Server, kDialPlanNewRequest, -1, 0), c.Trusted)
        << c.Name;
    EXPECT_EQ(Targets(invite.Info()),
              c.Trusted ? std::vector<std::string>{"sip:dave@remote.test"} : std::vector<std::string>{})
        << c.Name;
  }
}

// A trusted phone picks up the first ringing call (of its group, unless
// the rule says "*"): the request replaces that call's early dialog and
// goes to its caller.
TEST_F(DialPlanRun, APickupTakesTheRingingCallWithReplaces) {
  TSIPService* service = StartSIPService();
  ASSERT_NE(service, nullptr);
  TSIPCallTable& table = *service->CallTable;
  RegisterTrusted(*service, "carol", "192.0.2.30", 5060);
  RegisterTrusted(*service, "alice", "192.0.2.10", 5060);
  TCallMessage ringing(InviteText("ring-1", "carol", "bob"), "192.0.2.30", 5060);
  Receive(ringing, &table);
  const std::vector<std::string> ids = Fork("ring-1", {"sip:bob@192.0.2.21:5060"}, &table);
  TCallMessage ring(ResponseText(180, ids[0], "sip:bob@192.0.2.21:5060"), "192.0.2.21", 5060);
  Receive(ring, &table);

  Main.Rules = {Rule("*8", "*", srdCallPickup)};
  TCallMessage pickup(InviteText("pick-2", "alice", "*8"), "192.0.2.10", 5060);
  Receive(pickup, &table);
  EXPECT_TRUE(ProcessRuleSets(Main, InCall, pickup.Info(), &pickup.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_EQ(GetHeader(pickup.Info().Data, "Replaces: "), "ring-1;to-tag=caller1;from-tag=callee1;early-only");
  EXPECT_EQ(Targets(pickup.Info()), std::vector<std::string>{"sip:carol@192.0.2.30:5060"});

  // Without "*" only a call ringing a member of the caller's group is taken.
  TSIPNumber group;
  group.Type_ = sntGroup;
  group.Number = "500";
  group.Members = "alice@example.org;bob@example.org";
  Main.Extensions = {group};
  Main.Rules = {Rule("*8", "", srdCallPickup)};
  TCallMessage member(InviteText("pick-3", "alice", "*8"), "192.0.2.10", 5060);
  Receive(member, &table);
  EXPECT_TRUE(ProcessRuleSets(Main, InCall, member.Info(), &member.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_EQ(GetHeader(member.Info().Data, "Replaces: "), "ring-1;to-tag=caller1;from-tag=callee1;early-only");
  Main.Extensions[0].Members = "alice@example.org;erin@example.org";
  TCallMessage outside(InviteText("pick-4", "alice", "*8"), "192.0.2.10", 5060);
  Receive(outside, &table);
  EXPECT_FALSE(ProcessRuleSets(Main, InCall, outside.Info(), &outside.Server, kDialPlanNewRequest, -1, 0));
  EXPECT_EQ(GetHeader(outside.Info().Data, "Replaces: "), "");
  EXPECT_TRUE(outside.Info().Targets.empty());
}

// The built-in conference rule still runs after a rule that handled the
// request; the rule after that one does not.
TEST_F(DialPlanRun, TheConferenceRuleRunsAfterAHandledRule) {
  TSIPService* service = StartLoggingService();
  ASSERT_NE(service, nullptr);
  Unrecorded.ConferenceEnabled = true;
  Unrecorded.ConferenceAddress = "conf@example.org";
  Unrecorded.SIPLogLevel = 4;
  Publish();
  TSIPRule a = Rule("conf", "dave@remote.test");
  a.Regex = siprStarts;
  a.Title = "rule A";
  TSIPRule b = Rule(".*", "erin@remote.test");
  b.Regex = siprMatches;
  b.Title = "rule B";
  Main.Rules = {a, b};
  TCallMessage invite(InviteText("conf-1", "alice", "conf*77"), "192.0.2.10", 5060);
  ProcessRuleSets(Main, InCall, invite.Info(), &invite.Server, kDialPlanNewRequest, -1, 0);
  const std::string debug = DebugLogText();
  EXPECT_NE(debug.find(" DialPlan: rule A, originalURI=conf*77@example.org"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("rule B"), std::string::npos) << debug;
  EXPECT_NE(debug.find(std::string(" DialPlan: ") + kConferenceRuleTitle + ", originalURI=conf*77@example.org"),
            std::string::npos)
      << debug;
}

// The forwarding code dialled through the SIP host by sipp: a registered
// caller's own rule is set and the call answered by the server; a caller
// that never registered is refused and nothing is written.
class DialPlanOverSIP : public SIPCallWorld {
protected:
  void SetUp() override {
    SetUpWithRealEntries();
    ASSERT_TRUE(TSIPRulesObject::Save(ConfigFolder + kSIPRulesFileName, Rules()));
    StartLoopbackHost(Host, UDPOverIPv4());
    if (HasFatalFailure()) return;
    Publish();
  }
  void TearDown() override {
    Host.Stop();
    SIPCallWorld::TearDown();
  }
  // The dial plan the host starts with: the forwarding code.
  virtual TSIPRules Rules() {
    TSIPRules rules;
    SIPUnit::TSIPRule code;
    code.Active = true;
    code.Type_ = srdCallTransfer;
    code.Regex = siprStarts;
    code.StripNumber = true;
    code.Number = "*72";
    rules.Rules = {code};
    return rules;
  }
  int Run(const std::string& scenario, const std::string& phone, std::string& out) {
    TempDir work;
    TSpawnOptions inWork;
    inWork.WorkDir = work.Path();
    return RunProgram({FindTool("sipp"), "127.0.0.1:" + std::to_string(Host.Port()), "-sf",
                       std::string(GS_TEST_DATA_DIR) + "/sipp/" + scenario, "-i", phone, "-p",
                       std::to_string(FreeLoopbackPort()), "-m", "1", "-timeout", "20s", "-nostdin"},
                      &out, 60000, inWork);
  }
  std::vector<SIPUnit::TSIPRule> OwnedBy(const std::string& owner) {
    TSIPRules saved;
    TSIPRulesObject::Load(ConfigFolder + kSIPRulesFileName, saved);
    std::vector<SIPUnit::TSIPRule> out;
    for (const SIPUnit::TSIPRule& r : saved.Rules)
      if (r.Owner == owner) out.push_back(r);
    return out;
  }
  TSIPTestHost Host;
};

TEST_F(DialPlanOverSIP, TheForwardingCodeSetsTheCallersRuleOnlyForARegisteredCaller) {
  GS_REQUIRE_TOOL("sipp");
  std::string out;
  EXPECT_EQ(Run("forward-code-uac.xml", "127.0.0.3", out), 0) << out;
  std::vector<SIPUnit::TSIPRule> owned = OwnedBy("alice@example.org");
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_TRUE(owned[0].Active);
  EXPECT_EQ(owned[0].Type_, srdSimultaneous);
  EXPECT_EQ(owned[0].Regex, siprEquals);
  EXPECT_EQ(owned[0].Target, "555@example.org");
  EXPECT_NE(owned[0].Number.find("alice@example.org;"), std::string::npos) << owned[0].Number;

  // Dialled again, the rule is replaced, not added to.
  EXPECT_EQ(Run("forward-code-uac.xml", "127.0.0.3", out), 0) << out;
  EXPECT_EQ(OwnedBy("alice@example.org").size(), 1u);
  EXPECT_EQ(Run("forward-code-forged-uac.xml", "127.0.0.5", out), 0) << out;
  EXPECT_EQ(OwnedBy("alice@example.org")[0].Target, "555@example.org");

}

// A sipp phone as the forward target of a number whose own target cannot
// be reached, through the SIP host: the call is forwarded at once, and its
// ACK and BYE follow the recorded route to the phone.
class DialPlanForwardOverSIP : public DialPlanOverSIP {
protected:
  TSIPRules Rules() override {
    TSIPRules rules;
    SIPUnit::TSIPRule forward;
    forward.Active = true;
    forward.Number = "carol";
    forward.Target = "carol@example.org";  // never registered
    forward.ForwardTimeTarget = "phone@127.0.0.3:" + std::to_string(FPort);
    forward.ForwardTime = 20;
    forward._ForwardDateTime = 20 * kCallSecond;
    rules.Rules = {forward};
    return rules;
  }
  static std::string Scenario(const std::string& name) { return std::string(GS_TEST_DATA_DIR) + "/sipp/" + name; }
  // Every file sipp wrote in a work folder, each led by its name.
  static std::string FolderText(const TempDir& dir) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      std::ifstream in(entry.path());
      text += entry.path().filename().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }
  // What the caller's sipp wrote, for the failure message.
  std::string Errors() { return FolderText(FWork); }

  TempDir FWork;
  const int FPort = FreeLoopbackPort();
};

TEST_F(DialPlanForwardOverSIP, TheForwardTargetPhoneTakesTheCall) {
  GS_REQUIRE_TOOL("sipp");
  TSpawnOptions inWork;
  inWork.WorkDir = FWork.Path();
  TChildProcess phone, caller;
  ASSERT_TRUE(phone.Start({FindTool("sipp"), "-sf", Scenario("answer-uas.xml"), "-i", "127.0.0.3", "-p",
                           std::to_string(FPort), "-m", "1", "-timeout", "30s", "-nostdin", "-trace_err"},
                          inWork));
  // The caller's INVITE is sent again until the phone answers, so the phone
  // need not be listening yet.
  ASSERT_TRUE(caller.Start({FindTool("sipp"), "127.0.0.1:" + std::to_string(Host.Port()), "-sf",
                            Scenario("dial-uac.xml"), "-s", "carol", "-i", "127.0.0.2", "-p",
                            std::to_string(FreeLoopbackPort()), "-m", "1", "-timeout", "30s", "-nostdin", "-trace_err"},
                           inWork));
  ASSERT_TRUE(caller.Wait(60000));
  ASSERT_TRUE(phone.Wait(40000));
  EXPECT_EQ(caller.ExitCode(), 0) << Errors();
  EXPECT_EQ(phone.ExitCode(), 0) << Errors();
}

// Calls through the SIP host to two sipp phones, 127.0.0.3 answering and
// 127.0.0.4 playing the other part; the caller dials a number of the plan.
class DialPlanHuntOverSIP : public DialPlanForwardOverSIP {
protected:
  TSIPRules Rules() override {
    TSIPRules rules;
    SIPUnit::TSIPRule hunt;
    hunt.Active = true;
    hunt.Number = "hunt";
    hunt.Type_ = srdRoundRobin;
    hunt.Target = "phone@127.0.0.3:" + std::to_string(FPort) + ";phone@127.0.0.4:" + std::to_string(FOtherPort);
    rules.Rules = {hunt};
    return rules;
  }
  struct TExits {
    int Caller = -1, Answering = -1, Other = -1;
  };
  // One call to Number; a second phone that is not to end by itself is
  // stopped once the call is over.
  TExits Dial(const std::string& Number, const std::string& OtherScenario, bool OtherEnds) {
    TSpawnOptions first, other, inWork;
    first.WorkDir = FFirstWork.Path();
    other.WorkDir = FOtherWork.Path();
    inWork.WorkDir = FWork.Path();
    TChildProcess answering, second, caller;
    TExits exits;
    const auto phone = [](const std::string& scenario, const char* address, int port) {
      return std::vector<std::string>{
          FindTool("sipp"), "-sf", Scenario(scenario), "-i",        address, "-p", std::to_string(port), "-m", "1",
          "-timeout",       "30s", "-nostdin",         "-trace_msg"};
    };
    if (!answering.Start(phone("answer-uas.xml", "127.0.0.3", FPort), first) ||
        !second.Start(phone(OtherScenario, "127.0.0.4", FOtherPort), other) ||
        !caller.Start({FindTool("sipp"), "127.0.0.1:" + std::to_string(Host.Port()), "-sf", Scenario("dial-uac.xml"),
                       "-s", Number, "-i", "127.0.0.2", "-p", std::to_string(FreeLoopbackPort()), "-m", "1", "-timeout",
                       "30s", "-nostdin", "-trace_err", "-trace_msg"},
                      inWork)) {
      ADD_FAILURE() << "sipp did not start";
      return exits;
    }
    if (caller.Wait(60000)) exits.Caller = caller.ExitCode();
    if (answering.Wait(40000)) exits.Answering = answering.ExitCode();
    if (second.Wait(OtherEnds ? 40000 : 0))
      exits.Other = second.ExitCode();
    else
      second.Stop(1000);
    return exits;
  }

  TempDir FFirstWork, FOtherWork;
  const int FOtherPort = FreeLoopbackPort();
};

// A hunt over the two phones: the phone whose turn it is answers, the caller
// sees one answer and its BYE reaches that phone. The phone that was never
// rung is sent nothing at all.
TEST_F(DialPlanHuntOverSIP, OnlyThePhoneWhoseTurnItIsHearsOfTheCall) {
  GS_REQUIRE_TOOL("sipp");
  const TExits exits = Dial("hunt", "answer-uas.xml", false);
  const std::string said = Errors();
  EXPECT_EQ(exits.Caller, 0) << said;
  EXPECT_EQ(exits.Answering, 0) << FolderText(FFirstWork);
  const std::string heard = FolderText(FOtherWork);
  EXPECT_EQ(heard.find("CANCEL"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("INVITE"), std::string::npos) << heard;
  EXPECT_EQ(said.find("CANCEL"), std::string::npos) << said;
}

// Both phones rung at once: one answers, the other rings and answers the
// server's CANCEL. That answer stays with the server; the caller sees one 200
// and its BYE reaches the phone that answered.
class DialPlanForkOverSIP : public DialPlanHuntOverSIP {
protected:
  TSIPRules Rules() override {
    TSIPRules rules = DialPlanHuntOverSIP::Rules();
    rules.Rules[0].Number = "both";
    rules.Rules[0].Type_ = srdSimultaneous;
    return rules;
  }
};

TEST_F(DialPlanForkOverSIP, TheAnswerToTheServersCancelStaysWithTheServer) {
  GS_REQUIRE_TOOL("sipp");
  const TExits exits = Dial("both", "ring-uas.xml", true);
  const std::string said = Errors();
  EXPECT_EQ(exits.Caller, 0) << said;
  EXPECT_EQ(exits.Answering, 0) << FolderText(FFirstWork);
  EXPECT_EQ(exits.Other, 0) << FolderText(FOtherWork);
  EXPECT_EQ(said.find("CANCEL"), std::string::npos) << said;
}

}  // namespace
}  // namespace gs::test
