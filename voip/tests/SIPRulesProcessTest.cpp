// The dial plan applied to requests: time windows, rule order, targets of
// simultaneous and round-robin rules, timed forwards, the DTMF INFO body,
// and forwarding switched from a phone through the SIP host.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "testsupport/WebServers.h"
#include "voip/SIPCalls.h"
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
  const auto config = NginxServer([](TTestServer& s) {
    std::ofstream(s / "access.log").close();
    s.GiveToServer(s / "access.log");
    return "  server {\n    listen 127.0.0.1:" + std::to_string(s.Port()) + ";\n    access_log " + (s / "access.log") +
           ";\n    location / { return 200 \"\"; }\n  }\n";
  });
  GS_REQUIRE_SERVER(web, config);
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
  const std::string log = LoadFileToString(web / "access.log", false, false, false);
  const std::string get = "GET /act?from=al%2Bice&again=al%2Bice ";
  ASSERT_NE(log.find(get), std::string::npos) << log;
  EXPECT_EQ(log.find(get, log.find(get) + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("/owned"), std::string::npos) << log;
}

// The forwarding code dialled through the SIP host by sipp: a registered
// caller's own rule is set and the call answered by the server; a caller
// that never registered is refused and nothing is written.
class DialPlanOverSIP : public SIPCallWorld {
protected:
  void SetUp() override {
    SetUpWithRealEntries();
    TSIPRules rules;
    SIPUnit::TSIPRule code;
    code.Active = true;
    code.Type_ = srdCallTransfer;
    code.Regex = siprStarts;
    code.StripNumber = true;
    code.Number = "*72";
    rules.Rules = {code};
    ASSERT_TRUE(TSIPRulesObject::Save(ConfigFolder + kSIPRulesFileName, rules));
    StartLoopbackHost(Host, UDPOverIPv4());
    if (HasFatalFailure()) return;
    Publish();
  }
  void TearDown() override {
    Host.Stop();
    SIPCallWorld::TearDown();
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

}  // namespace
}  // namespace gs::test
