// The call table: forked calls answered, refused and challenged branch by
// branch, the release by BYE with its talk time, the busy limit, round
// robin over a hunt number's targets, the Call-ID of every branch mapped
// both ways, call pickup, and the sent requests resent by the service's
// periodic work until their answer comes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "testsupport/SIPTestHost.h"
#include "voip/SIPCallService.h"
#include "voip/SIPCalls.h"
#include "voip/tests/SIPCallFixture.h"

namespace gs::test {
namespace {

const std::vector<std::string> kPhones = {"sip:bob@192.0.2.21:5060", "sip:bob@192.0.2.22:5060"};

struct TStep {
  size_t Branch;
  int Code;
  bool Forwarded;
};

struct TForkCase {
  const char* Name;
  std::vector<TStep> Steps;
  TSIPCallStatus Status;
  int32_t StatusCode;
  bool Finished;
  size_t Cancels;
  size_t Acks;
};

class SIPCallForks : public SIPCallWorld, public ::testing::WithParamInterface<TForkCase> {};

TEST_P(SIPCallForks, ResponsesOfBranches) {
  const TForkCase& c = GetParam();
  TCallMessage invite(InviteText("fork-1"), "192.0.2.10", 5060);
  ASSERT_TRUE(Receive(invite));
  const std::vector<std::string> ids = Fork("fork-1", kPhones);
  ASSERT_EQ(ids.size(), 2u);
  for (const TStep& step : c.Steps) {
    TCallMessage answer(ResponseText(step.Code, ids[step.Branch], kPhones[step.Branch]),
                        "192.0.2.2" + std::to_string(step.Branch + 1), 5060);
    EXPECT_EQ(Receive(answer), step.Forwarded) << "branch " << step.Branch << " code " << step.Code;
    // The caller sees its own Call-ID whatever branch answered.
    EXPECT_EQ(GetHeader(answer.Info().Data, "Call-ID: "), "fork-1");
  }
  Table.WithCall("fork-1", [&](TSIPCall& call) {
    EXPECT_EQ(call.Status, c.Status);
    EXPECT_EQ(call.StatusCode, c.StatusCode);
    EXPECT_EQ(call.Finished, c.Finished);
  });
  EXPECT_EQ(Table.FinishedCount, c.Finished ? 1 : 0);
  EXPECT_EQ(TCallRecorder::Get().Count("CANCEL"), c.Cancels);
  EXPECT_EQ(TCallRecorder::Get().Count("ACK"), c.Acks);
  EXPECT_EQ(TCallRecorder::Get().Dropped.size(), c.Finished ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SIPCallForks,
    ::testing::Values(
        // The first 200 answers the call and cancels the other branch; the
        // second is tracked without a second CANCEL.
        TForkCase{"TwoAnswers", {{0, 180, true}, {0, 200, true}, {1, 200, true}}, scsAnswered, 200, false, 1, 0},
        // Only the last failure reaches the caller.
        TForkCase{"AllBusyHere", {{0, 486, false}, {1, 486, true}}, scsFailed, 486, true, 0, 2},
        TForkCase{"AllTerminated", {{1, 487, false}, {0, 487, true}}, scsBusy, 487, true, 0, 2},
        TForkCase{"ServerErrors", {{0, 503, false}, {1, 500, true}}, scsError, 500, true, 0, 2},
        // One ringing answer reaches the caller; a 180 after a 183 does not.
        TForkCase{"RingingOnce", {{0, 183, true}, {1, 180, false}}, scsNoAnswer, 0, false, 0, 0},
        // A failed branch does not end the call while another answers.
        TForkCase{"OneFailsOneAnswers", {{0, 486, false}, {1, 200, true}}, scsAnswered, 200, false, 1, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// A challenge of an unanswered call goes to the caller without counting as
// the branch's status; the call ends failed and is logged. The retry with
// the same Call-ID, answered, revives it.
TEST_F(SIPCallWorld, ChallengeThenAnsweredRetry) {
  MailServer().Set(TMailServer::SIPCallLog, true);
  MailServer().Set(TMailServer::SIPCallLogFile, "calls.log");
  Publish();
  TCallMessage invite(InviteText("auth-1"), "192.0.2.10", 5060);
  Receive(invite);
  const std::vector<std::string> ids = Fork("auth-1", {kPhones[0]});
  TCallMessage challenge(ResponseText(401, ids[0], kPhones[0]), "192.0.2.21", 5060);
  EXPECT_TRUE(Receive(challenge));
  Table.WithCall("auth-1", [](TSIPCall& call) {
    EXPECT_EQ(call.Targets[0].LastStatus, 0);
    EXPECT_EQ(call.Status, scsFailed);
    EXPECT_EQ(call.StatusCode, 401);
    EXPECT_TRUE(call.Finished);
  });
  const std::string log = LoadFileToString(ConfigFolder + "calls.log", false, false, false);
  EXPECT_NE(log.find(" 401 FAILED OUT "), std::string::npos) << log;

  TCallMessage retry(InviteText("auth-1", "alice", "bob", 2), "192.0.2.10", 5060);
  Receive(retry);
  EXPECT_EQ(Status("auth-1"), scsNoAnswer);
  TCallMessage answer(ResponseText(200, ids[0], kPhones[0], "INVITE", 2), "192.0.2.21", 5060);
  EXPECT_TRUE(Receive(answer));
  Table.WithCall("auth-1", [](TSIPCall& call) {
    EXPECT_EQ(call.Status, scsAnswered);
    EXPECT_FALSE(call.Finished);
  });
  EXPECT_EQ(Table.FinishedCount, 0);
  EXPECT_EQ(Table.ActiveCallCount(), 1);
}

// BYE ends an answered call: the state stays answered and the log line
// holds the talk time from the answer on.
TEST_F(SIPCallWorld, ByeReleasesWithTalkTime) {
  MailServer().Set(TMailServer::SIPCallLog, true);
  MailServer().Set(TMailServer::SIPCallLogFile, "calls.log");
  Publish();
  TCallMessage invite(InviteText("talk-1"), "192.0.2.10", 5060);
  Receive(invite);
  const std::vector<std::string> ids = Fork("talk-1", {kPhones[0]});
  Clock() += 20 * kCallSecond;  // ringing does not count
  TCallMessage answer(ResponseText(200, ids[0], kPhones[0]), "192.0.2.21", 5060);
  Receive(answer);
  Clock() += 75 * kCallSecond;
  TCallMessage bye(InDialogText("BYE", "talk-1", 2), "192.0.2.10", 5060);
  Receive(bye);
  Table.WithCall("talk-1", [](TSIPCall& call) {
    EXPECT_EQ(call.Status, scsAnswered);
    EXPECT_TRUE(call.Finished);
  });
  const std::string log = LoadFileToString(ConfigFolder + "calls.log", false, false, false);
  EXPECT_NE(log.find(" 00:01:15 alice@example.org bob@example.org 200 ANSWERED OUT 192.0.2.10:5060 talk-1 "),
            std::string::npos)
      << log;
  // A second BYE finds the call released already.
  EXPECT_FALSE(Table.ReleaseCall("talk-1", "", scsNone, 0, false, false, false));
}

// With two calls up, a third INVITE is refused until one is released; the
// server's own busy answer ends the refused call.
TEST_F(SIPCallWorld, BusyLimit) {
  MailServer().Set(TMailServer::SIPMaxCalls, 2);
  Publish();
  for (const char* id : {"max-1", "max-2"}) {
    TCallMessage invite(InviteText(id), "192.0.2.10", 5060);
    Receive(invite);
    EXPECT_TRUE(Table.CanAcceptCall(invite.Info())) << id;
  }
  TCallMessage third(InviteText("max-3"), "192.0.2.10", 5060);
  Receive(third);
  EXPECT_FALSE(Table.CanAcceptCall(third.Info()));
  Table.TrackMessage(ResponseText(486, "max-3", "sip:alice@192.0.2.10"), nullptr);
  EXPECT_EQ(Status("max-3"), scsFailed);

  TCallMessage fourth(InviteText("max-4"), "192.0.2.10", 5060);
  Receive(fourth);
  EXPECT_FALSE(Table.CanAcceptCall(fourth.Info()));
  Table.TrackMessage(ResponseText(486, "max-4", "sip:alice@192.0.2.10"), nullptr);
  TCallMessage cancel(InDialogText("CANCEL", "max-1", 1), "192.0.2.10", 5060);
  Receive(cancel);
  EXPECT_EQ(Status("max-1"), scsCancelled);
  TCallMessage fifth(InviteText("max-5"), "192.0.2.10", 5060);
  Receive(fifth);
  EXPECT_TRUE(Table.CanAcceptCall(fifth.Info()));
  EXPECT_EQ(Table.MaxActiveCalls, 2);
}

// Successive calls to one hunt number start at the next target each, and
// wrap round.
TEST_F(SIPCallWorld, RoundRobinTakesTargetsInTurn) {
  TSIPRoundRobin robin;
  const std::vector<std::string> targets = {"sip:a@192.0.2.31", "sip:b@192.0.2.32", "sip:c@192.0.2.33"};
  for (int round = 0; round < 4; ++round) {
    TSIPCall call;
    TCallMessage invite(InviteText("rr"), "192.0.2.10", 5060);
    for (const std::string& target : targets) invite.Info().AddTarget(target, "");
    EXPECT_TRUE(robin.NextTarget("700", call, invite.Info(), 0, false, Clock()));
    ASSERT_EQ(invite.Info().Targets.size(), 1u);
    EXPECT_EQ(invite.Info().Targets[0].Contact, targets[round % 3]) << "call " << round;
    EXPECT_TRUE(call.RoundRobin);
  }
  // Another number keeps its own position.
  TSIPCall call;
  TCallMessage invite(InviteText("rr"), "192.0.2.10", 5060);
  for (const std::string& target : targets) invite.Info().AddTarget(target, "");
  robin.NextTarget("701", call, invite.Info(), 0, false, Clock());
  EXPECT_EQ(invite.Info().Targets[0].Contact, targets[0]);
}

// A branch that failed already is not chosen again: the retry leaves the
// message an empty target.
TEST_F(SIPCallWorld, RoundRobinSkipsFailedBranch) {
  TSIPRoundRobin robin;
  TSIPCall call;
  call.RoundRobinLast = 0;
  TSIPCallTarget failed;
  failed.Contact = "sip:a@192.0.2.31";
  failed.LastStatus = 486;
  call.Targets.push_back(failed);
  TCallMessage invite(InviteText("rr-f"), "192.0.2.10", 5060);
  invite.Info().AddTarget("sip:a@192.0.2.31", "");
  invite.Info().AddTarget("sip:b@192.0.2.32", "");
  robin.NextTarget("702", call, invite.Info(), 0, false, Clock());
  ASSERT_EQ(invite.Info().Targets.size(), 1u);
  EXPECT_TRUE(invite.Info().Targets[0].Contact.empty());
}

// Each branch has a Call-ID of its own; answers come back under the
// caller's, and after the answer the caller's requests reach the callee
// under the answering branch's Call-ID and the callee's reach the caller
// under the caller's.
TEST_F(SIPCallWorld, CallIDReplacedBothWays) {
  TCallMessage invite(InviteText("map-1"), "192.0.2.10", 5060);
  Receive(invite);
  const std::vector<std::string> ids = Fork("map-1", kPhones);
  EXPECT_NE(ids[0], "map-1");
  EXPECT_NE(ids[1], "map-1");
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(Table.FindCallByTargetCallID(ids[1]), Table.FindCall("map-1"));
  // The same target keeps its Call-ID when the INVITE is sent again.
  EXPECT_EQ(Fork("map-1", {kPhones[0]})[0], ids[0]);

  TCallMessage ringing(ResponseText(180, ids[1], kPhones[1]), "192.0.2.22", 5060);
  Receive(ringing);
  std::string toCaller = ringing.Info().Data;
  Table.MapOutgoingCallID(toCaller, "192.0.2.10:5060", false);
  EXPECT_EQ(GetHeader(toCaller, "Call-ID: "), "map-1");

  TCallMessage answer(ResponseText(200, ids[1], kPhones[1]), "192.0.2.22", 5060);
  Receive(answer);
  Table.WithCall("map-1", [&](TSIPCall& call) { EXPECT_EQ(call.CalleeCallID, ids[1]); });

  // The other branch's 486 came in after the answer: its ACK (and any
  // request sent to that branch) still goes under the branch's own Call-ID,
  // or the phone never matches it and keeps its transaction open.
  std::string lateAck = InDialogText("ACK", "map-1", 1);
  RewriteRequestURI(lateAck, kPhones[0], false);
  Table.MapOutgoingCallID(lateAck, "192.0.2.21:5060", false);
  EXPECT_EQ(GetHeader(lateAck, "Call-ID: "), ids[0]);

  TCallMessage callerBye(InDialogText("BYE", "map-1", 2), "192.0.2.10", 5060);
  Table.MapIncomingCallID(callerBye.Info());
  std::string toCallee = callerBye.Info().Data;
  Table.MapOutgoingCallID(toCallee, "192.0.2.22:5060", false);
  EXPECT_EQ(GetHeader(toCallee, "Call-ID: "), ids[1]);

  TCallMessage calleeBye(InDialogText("BYE", ids[1], 2, true), "192.0.2.22", 5060);
  Table.MapIncomingCallID(calleeBye.Info());
  EXPECT_EQ(GetHeader(calleeBye.Info().Data, "Call-ID: "), "map-1");
  std::string back = calleeBye.Info().Data;
  Table.MapOutgoingCallID(back, "192.0.2.10:5060", false);
  EXPECT_EQ(GetHeader(back, "Call-ID: "), "map-1");

  // Off, nothing is rewritten.
  Unrecorded.CallIDReplacement = false;
  Publish();
  std::string plain = InviteText("map-2");
  Table.MapOutgoingCallID(plain, "192.0.2.21:5060", false);
  EXPECT_EQ(GetHeader(plain, "Call-ID: "), "map-2");
}

// Pickup finds the first ringing call with a branch to one of the users.
TEST_F(SIPCallWorld, PickupFindsRingingCall) {
  TCallMessage first(InviteText("pick-1", "alice", "bob"), "192.0.2.10", 5060);
  Receive(first);
  Fork("pick-1", kPhones);
  TCallMessage second(InviteText("pick-2", "carol", "bob"), "192.0.2.11", 5060);
  Receive(second);
  Fork("pick-2", {"sip:dave@192.0.2.40"});
  std::lock_guard guard(Table.Lock);
  EXPECT_EQ(Table.FindPickupCall("carol@example.org;bob@example.org", scsNoAnswer, ""), Table.FindCall("pick-1"));
  EXPECT_EQ(Table.FindPickupCall("sip:dave@example.org", scsNoAnswer, ""), Table.FindCall("pick-2"));
  EXPECT_EQ(Table.FindPickupCall("bob", scsNoAnswer, "pick-1"), nullptr);
  EXPECT_EQ(Table.FindPickupCall("erin", scsNoAnswer, ""), nullptr);
  EXPECT_EQ(Table.FindPickupCall("", scsNoAnswer, ""), Table.FindCall("pick-1"));
  EXPECT_EQ(Table.FindPickupCall("bob", scsAnswered, ""), nullptr);
}

// The CANCEL sent to a branch is sent again by the service's periodic work
// while no answer comes, and no more once the answer is there; finished
// calls leave the table after their keeping time.
TEST_F(SIPCallWorld, SentQueueResendsUntilAnswered) {
  TSIPTestHost host;
  uint64_t ms = 0;
  TSIPHostOptions options;
  options.TCP = false;
  options.IPv6 = false;
  options.Clock = [&ms] { return ms; };
  host.SetPeriodic(sipCallTable, [&host] { host.Service().CallTable->Housekeeping(); });
  ASSERT_TRUE(host.Start(options)) << host.Error();
  TSIPCallTable& table = *host.Service().CallTable;
  table.SetClock(StepClock);

  TCallMessage invite(InviteText("queue-1"), "192.0.2.10", 5060);
  Receive(invite, &table);
  const std::vector<std::string> ids = Fork("queue-1", kPhones, &table);
  std::string cancel = InDialogText("CANCEL", "queue-1", 1);
  RewriteRequestURI(cancel, kPhones[1], false);
  table.MapOutgoingCallID(cancel, "192.0.2.22:5060", false);
  table.QueueSentRequest(cancel, "192.0.2.22:5060", "UDP");
  table.QueueSentRequest(InDialogText("ACK", ids[1], 1), "192.0.2.22:5060", "UDP");  // never kept
  EXPECT_EQ(table.SentQueueCount(), 1u);

  auto step = [&](int seconds) {
    Clock() += seconds * kCallSecond;
    ms += seconds * 1000;
    host.Tick();
  };
  step(1);
  EXPECT_TRUE(TCallRecorder::Get().Packets.empty());
  step(kSentQueueResendSeconds);
  ASSERT_EQ(TCallRecorder::Get().Packets.size(), 1u);
  EXPECT_EQ(TCallRecorder::Get().Packets[0].Packet, cancel);
  EXPECT_EQ(TCallRecorder::Get().Packets[0].Host, "192.0.2.22:5060");

  TCallMessage answered(ResponseText(200, ids[1], kPhones[1], "CANCEL"), "192.0.2.22", 5060);
  Receive(answered, &table);
  EXPECT_EQ(table.SentQueueCount(), 0u);
  step(kSentQueueResendSeconds * 3);
  EXPECT_EQ(TCallRecorder::Get().Packets.size(), 1u);

  // Unanswered requests stop after the last resend.
  table.QueueSentRequest(cancel, "192.0.2.22:5060", "UDP");
  for (int i = 0; i <= kSentQueueMaxResends + 1; ++i) step(kSentQueueResendSeconds);
  EXPECT_EQ(TCallRecorder::Get().Packets.size(), 1u + kSentQueueMaxResends);
  EXPECT_EQ(table.SentQueueCount(), 0u);

  TCallMessage busy(ResponseText(486, ids[0], kPhones[0]), "192.0.2.21", 5060);
  Receive(busy, &table);
  TCallMessage busy2(ResponseText(486, ids[1], kPhones[1]), "192.0.2.22", 5060);
  Receive(busy2, &table);
  EXPECT_EQ(table.FinishedCount, 1);
  step(kFinishedCallKeepSeconds - 2);
  EXPECT_EQ(table.CallCount(), 1);
  step(3);
  EXPECT_EQ(table.CallCount(), 0);
  EXPECT_EQ(table.FinishedCount, 0);
  EXPECT_EQ(table.FindCallByTargetCallID(ids[0]), nullptr);
  host.Stop();
}

// INVITEs nobody answers end as RFC 3261's timers B and C end them and
// then leave the table: without an answer 32 seconds after the INVITE, and
// three minutes after the last provisional answer once one came. An
// answered call stays.
TEST_F(SIPCallWorld, UnansweredCallsTimeOutAndLeave) {
  constexpr int kFlood = 300;
  for (int i = 0; i < kFlood; ++i) {
    TCallMessage invite(InviteText("flood-" + std::to_string(i)), "192.0.2.10", 5060);
    Receive(invite);
  }
  for (const char* id : {"ringing-1", "answered-1"}) {
    TCallMessage invite(InviteText(id), "192.0.2.10", 5060);
    Receive(invite);
  }
  TCallMessage ringing(ResponseText(180, "ringing-1", "sip:bob@192.0.2.21:5060"), "192.0.2.21", 5060);
  Receive(ringing);
  TCallMessage answer(ResponseText(200, "answered-1", "sip:bob@192.0.2.21:5060"), "192.0.2.21", 5060);
  Receive(answer);
  ASSERT_EQ(Table.ActiveCallCount(), kFlood + 2);

  auto step = [&](int seconds) {
    Clock() += seconds * kCallSecond;
    Table.Housekeeping();
  };
  // Steps of whole seconds around each limit, clear of rounding.
  step(kUnansweredCallSeconds - 1);
  EXPECT_EQ(Table.ActiveCallCount(), kFlood + 2);
  step(2);
  EXPECT_EQ(Table.ActiveCallCount(), 2);
  Table.WithCall("flood-7", [](TSIPCall& call) {
    EXPECT_TRUE(call.Finished);
    EXPECT_EQ(call.Status, scsNoAnswer);
    EXPECT_EQ(call.StatusCode, kRequestTimeoutCode);
  });
  EXPECT_EQ(TCallRecorder::Get().Dropped.size(), static_cast<size_t>(kFlood));
  step(kFinishedCallKeepSeconds + 1);
  EXPECT_EQ(Table.CallCount(), 2);
  EXPECT_EQ(Table.FinishedCount, 0);

  // A repeated provisional answer keeps the ringing call; silence ends it.
  step(100);
  TCallMessage again(ResponseText(183, "ringing-1", "sip:bob@192.0.2.21:5060"), "192.0.2.21", 5060);
  Receive(again);
  step(kRingingCallSeconds - 1);
  EXPECT_EQ(Status("ringing-1"), scsNoAnswer);
  EXPECT_EQ(Table.ActiveCallCount(), 2);
  step(2);
  EXPECT_EQ(Table.ActiveCallCount(), 1);
  step(kFinishedCallKeepSeconds + 3600);
  EXPECT_EQ(Table.CallCount(), 1);
  EXPECT_EQ(Status("answered-1"), scsAnswered);
}

// Forced release by the relay sends a BYE to each party, built from the
// INVITE and its answer.
TEST_F(SIPCallWorld, ForcedReleaseSendsByes) {
  TCallMessage invite(InviteText("byes-1"), "192.0.2.10", 5060);
  Receive(invite);
  const std::vector<std::string> ids = Fork("byes-1", {kPhones[0]});
  TCallMessage answer(ResponseText(200, ids[0], kPhones[0]), "192.0.2.21", 5062);
  Receive(answer);
  EXPECT_TRUE(Table.ReleaseCall("byes-1", "", scsNone, 0, true, true, true));
  EXPECT_TRUE(TCallRecorder::Get().Dropped.empty());  // media kept
  const auto& packets = TCallRecorder::Get().Packets;
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].Host, "192.0.2.10:5060");
  EXPECT_EQ(packets[1].Host, "192.0.2.21:5062");
  const std::string& toCaller = packets[0].Packet;
  EXPECT_EQ(toCaller.substr(0, toCaller.find("\r\n")), "BYE " + kPhones[0] + " SIP/2.0");
  EXPECT_EQ(MessageWord(GetHeader(toCaller, "Via: "), 0), "SIP/2.0/UDP");
  EXPECT_NE(GetHeader(toCaller, "Via: ").find(";rport;branch=z9hG4bK"), std::string::npos);
  EXPECT_EQ(GetHeader(toCaller, "To: "), "\"Alice A\" <sip:alice@example.org>;tag=caller1");
  EXPECT_EQ(GetHeader(toCaller, "From: "), "<sip:bob@example.org>;tag=callee1");
  EXPECT_EQ(GetHeader(toCaller, "Call-ID: "), "byes-1");
  EXPECT_EQ(GetHeader(toCaller, "CSeq: "), "77777 BYE");
  EXPECT_EQ(GetHeader(toCaller, "Max-Forwards: "), "69");
  const std::string& toCallee = packets[1].Packet;
  EXPECT_EQ(toCallee.substr(0, toCallee.find("\r\n")), "BYE sip:alice@192.0.2.10:5060 SIP/2.0");
  EXPECT_EQ(GetHeader(toCallee, "From: "), "\"Alice A\" <sip:alice@example.org>;tag=caller1");
}

// A message without Call-ID is not tracked; a response matching no branch
// passes unchanged.
TEST_F(SIPCallWorld, UntrackedMessages) {
  EXPECT_TRUE(Table.TrackMessage("INVITE sip:bob@example.org SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n", nullptr));
  EXPECT_EQ(Table.CallCount(), 0);
  TCallMessage invite(InviteText("stray-1"), "192.0.2.10", 5060);
  Receive(invite);
  Fork("stray-1", kPhones);
  TCallMessage stray(ResponseText(486, "stray-1", "sip:mallory@192.0.2.66"), "192.0.2.66", 5060);
  EXPECT_TRUE(Receive(stray));
  EXPECT_EQ(Status("stray-1"), scsFailed);  // forwarded, so it ends the call
}

}  // namespace
}  // namespace gs::test
