// The conference registry inside the test SIP host: legs are slots of the
// relay's table written by the test (no sockets, so nothing is relayed), and
// their datagrams and releases reach the registry the way the relay hands
// them over, under RTPLock. The registry's lines go to the meeting log in a
// folder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "crypto/MD5.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnitLog.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"
#include "voip/RTPConference.h"
#include "voip/RTPRelay.h"
#include "voip/SIPCalls.h"
#include "voip/SIPService.h"
#include "voip/VoIPSettings.h"
#include "mime/MimeUnitText.h"

namespace gs {
namespace {

constexpr int kConferenceLegSlots = 64;
const uint8_t kLegDatagram[12] = {0x80, 0, 0, 1, 0, 0, 0, 160, 0, 0, 0, 1};

class RTPConferenceTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSettings->LogTexts[lxLogPath] = FLogs.Path() + "/";
    FSettings->Log[lsMeetingLogMode] = 1;
    MailServer().Set(TMailServer::ConferencingLogLevel, 1);
    PublishVoIPSettings(MailServer());
    test::TSIPHostOptions options;
    options.UDP = options.TCP = false;
    options.RTPSlots = kConferenceLegSlots;
    options.ConferenceKey = "k3y";
    ASSERT_TRUE(Host.Start(options)) << Host.Error();
  }
  void TearDown() override {
    Host.Stop();
    MailServer().Set(TMailServer::ConferencingLogLevel, 0);
    PublishVoIPSettings(MailServer());
  }
  TSIPService& Service() { return Host.Service(); }
  TRTPConferences& Registry() { return *RTPConferences(); }

  // A leg's slot: its Call-ID, the conference it names ("": none) and marks.
  void Leg(intptr_t index, const std::string& callID, const std::string& confID, bool merge = false,
           bool background = false, bool caller = false) {
    std::lock_guard guard(Service().RTPLock);
    TRTPData& slot = Service().RTPSlots[index];
    slot.TimeStamp = 1;
    slot.CallID = callID;
    slot.ConfId = confID;
    slot.IsConference = true;
    slot.IsMergeCall = merge || background;
    slot.IsBackground = background;
    slot.Caller = caller;
    slot.SourceIP = "127.0.0.1";
    slot.SourcePort = static_cast<uint16_t>(20000 + index * 2);
    slot.Media_Type = "audio";
  }
  // What the relay does for a datagram and for a closing slot.
  void Datagram(intptr_t index) {
    std::lock_guard guard(Service().RTPLock);
    Registry().Queue(index, kLegDatagram, sizeof kLegDatagram);
  }
  void Close(intptr_t index) {
    std::lock_guard guard(Service().RTPLock);
    Registry().Release(index);
    Service().RTPSlots[index] = TRTPData();
  }
  void Invite(const std::string& callID, const std::string& from, const std::string& confHeader = "") {
    ASSERT_TRUE(Service().CallTable->TrackMessage(
        "INVITE sip:conf@example.org SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" + callID + "\nFrom: " +
            from + ";tag=a1\nTo: <sip:conf@example.org>\nCall-ID: " + callID +
            "\nCSeq: 1 INVITE\nContact: <sip:x@127.0.0.2:5060>\n" +
            (confHeader.empty() ? "" : "X-Tarnvek-Conference: " + confHeader + "\n") + "Content-Length: 0\n\n",
        nullptr));
  }
  void SetParticipantId(const std::string& callID, const std::string& id, const std::string& data = "") {
    std::lock_guard guard(Service().CallTable->Lock);
    TSIPCall* call = Service().CallTable->FindCall(callID);
    ASSERT_NE(call, nullptr);
    call->ParticipantId = id;
    call->ParticipantData = data;
  }
  // A copy of one participant's flags, found by Call-ID.
  struct TFlags {
    bool Found = false, Muted = false, Initial = false, Special = false;
  };
  TFlags Flags(const std::string& confID, const std::string& callID) {
    TFlags flags;
    std::lock_guard guard(Registry().CS);
    auto* conference = static_cast<TRTPConference*>(Registry().Conferences->Get(confID));
    if (!conference) return flags;
    std::lock_guard conferenceGuard(conference->CS);
    if (auto* call = static_cast<TRTPCall*>(conference->ConfCalls->Get(callID))) {
      flags = {true, call->Muted, call->Initial, call->SpecialPermissions};
    }
    return flags;
  }
  bool MuteNewcommers(const std::string& confID) {
    std::lock_guard guard(Registry().CS);
    auto* conference = static_cast<TRTPConference*>(Registry().Conferences->Get(confID));
    std::lock_guard conferenceGuard(conference->CS);
    return conference->MuteNewcommers;
  }
  int ConferenceCount() {
    std::lock_guard guard(Registry().CS);
    return Registry().Conferences->GetCount();
  }
  bool Temporary(const std::string& confID) {
    std::lock_guard guard(Registry().CS);
    auto* conference = static_cast<TRTPConference*>(Registry().Conferences->Get(confID));
    return conference && conference->Temporary;
  }
  std::string Log() {
    FlushLogBuffers();
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FLogs.Path(), ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  static int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  test::TempDir FLogs;
  test::TScopedSettings FSettings;
  test::TSIPTestHost Host;
};

// A leg without "id" forms a temporary conference named by its Call-ID;
// once its header names a conference it joins that one beside another leg,
// and its release leaves both. Each conference is released (and logged so)
// once, by its last leg.
TEST_F(RTPConferenceTest, TemporaryConferenceThenJoinByIdAndRelease) {
  Invite("leg-a", "\"Alice A\" <sip:alice@example.org>");
  Leg(0, "leg-a", "");
  Datagram(0);
  EXPECT_TRUE(Temporary("leg-a"));
  EXPECT_EQ(Registry().GetCallCount("leg-a"), 1);

  Leg(1, "leg-b", "room");
  Datagram(1);
  Leg(0, "leg-a", "room", true);
  Datagram(0);
  EXPECT_FALSE(Temporary("room"));
  EXPECT_EQ(Registry().GetCallCount("ROOM"), 2);  // identifiers in any letter case
  std::vector<std::pair<std::string, int32_t>> counts;
  Registry().GetAllCallCounts(counts);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, int32_t>>{{"leg-a", 1}, {"room", 2}}));

  Close(0);  // the temporary conference goes with the leg, the room stays
  EXPECT_EQ(ConferenceCount(), 1);
  EXPECT_EQ(Registry().GetCallCount("room"), 1);
  Close(1);
  Close(1);
  EXPECT_EQ(ConferenceCount(), 0);
  EXPECT_EQ(Registry().GetCallCount("room"), 0);

  const std::string log = Log();
  EXPECT_EQ(Count(log, "Conference created leg-a"), 1) << log;
  EXPECT_EQ(Count(log, "Conference created room"), 1);
  EXPECT_EQ(Count(log, "Conference released leg-a"), 1);
  EXPECT_EQ(Count(log, "Conference released room"), 1);
  EXPECT_EQ(Count(log, "[leg-a] alice@example.org (Alice A) joined conference"), 1);
  EXPECT_EQ(Count(log, "[room] alice@example.org (Alice A) joined conference"), 1);
  EXPECT_EQ(Count(log, "[room] alice@example.org (Alice A) broadcast:0 left conference"), 1);
  EXPECT_EQ(Count(log, "[room] leg-b () joined conference"), 1);  // no SIP call: named by its Call-ID
}

// Extended information: nothing for an unknown conference; an empty list
// while every participant is only announced; then one line per listed
// participant with its role and whether it is the asking caller.
TEST_F(RTPConferenceTest, ExtendedInfo) {
  EXPECT_EQ(Registry().GetExtendedInfo("nowhere", "", ""), "");
  const std::string good = MD5String("orig-1:k3y", true);
  Invite("boss", "\"The Boss\" <sip:boss@example.org>", "id=m1,hash=" + good);
  SetParticipantId("boss", "P-1", "x y");
  TRTPConferences::ProcessAction("boss", "orig-1", "id=m1,hash=" + good + ",action=merge", "m1", "");
  Registry().ManageMeetingRecordingInfo("m1", "evn_id=7&a b");
  EXPECT_EQ(Registry().GetExtendedInfo("m1", "", ""), "recordingdata=evn_id%3D7%26a%20b&participants=&mutestatus=0");
  EXPECT_TRUE(Flags("m1", "boss").Initial);

  Leg(0, "boss", "m1", true);
  Datagram(0);
  Leg(1, "guest", "m1", true);
  Datagram(1);
  std::vector<std::string> kill;
  ASSERT_TRUE(Registry().ManageMeetingParticipant("m1", "nobody", mppOnlySpeaker, true, kill));
  const std::string info = Registry().GetExtendedInfo("m1", "guest", "boss@example.org");
  const std::string list =
      "name=The%20Boss&email=boss%40example.org&participantid=P-1&cancontrol=1&ismuted=1&haspermissions=0&role=2&"
      "participantdata=x%20y&iscaller=0\r\n";
  const std::string guest =
      "name=&email=guest&participantid=&cancontrol=0&ismuted=1&haspermissions=0&role=0&participantdata=&"
      "iscaller=1\r\n";
  // The hash table decides the order.
  EXPECT_TRUE(info == "recordingdata=evn_id%3D7%26a%20b&participants=" + URLEncode(list + guest) +
                          "&mutestatus=1" ||
              info == "recordingdata=evn_id%3D7%26a%20b&participants=" + URLEncode(guest + list) +
                          "&mutestatus=1")
      << info;
  SetConferenceRecordingInfo("m1", "");
  EXPECT_EQ(Registry().GetExtendedInfo("m1", "", "").rfind("recordingdata=&participants=", 0), 0u);
}

// Participant controls, one row per action, on a conference of a listed
// call "a" (P-A), a second one "b" (P-B) and a background call "bg" (P-BG).
TEST_F(RTPConferenceTest, ParticipantControls) {
  for (const char* id : {"a", "b", "bg"}) Invite(id, std::string("<sip:") + id + "@example.org>");
  SetParticipantId("a", "P-A");
  SetParticipantId("b", "P-B");
  SetParticipantId("bg", "P-BG");
  Leg(0, "a", "c1", true);
  Leg(1, "b", "c1", true);
  Leg(2, "bg", "c1", false, true);
  for (intptr_t i = 0; i < 3; ++i) Datagram(i);

  struct TRow {
    const char* Name;
    uint8_t Property;
    const char* Id;
    bool Value, Result;
    bool MutedA, MutedB, MutedBG, SpecialA, MuteNew;
    std::vector<std::string> Kill;
  };
  const TRow rows[] = {
      {"mute", mppMute, "P-A", true, true, true, false, false, false, false, {}},
      {"unmute", mppMute, "P-A", false, true, false, false, false, false, false, {}},
      {"permissions", mppSpecialPermissions, "P-A", true, true, false, false, false, true, false, {}},
      {"kill", mppKill, "P-B", true, true, false, false, false, true, false, {"b"}},
      {"only speaker", mppOnlySpeaker, "P-B", true, true, true, false, false, true, true, {}},
      {"only speaker, nobody", mppOnlySpeaker, "none", true, true, true, true, false, true, true, {}},
      {"outside the enumeration", 7, "P-A", true, false, true, true, false, true, true, {}},
      {"only speaker off", mppOnlySpeaker, "none", false, true, false, false, false, true, false, {}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::vector<std::string> kill;
    EXPECT_EQ(Registry().ManageMeetingParticipant("c1", row.Id, row.Property, row.Value, kill), row.Result);
    EXPECT_EQ(kill, row.Kill);
    EXPECT_EQ(Flags("c1", "a").Muted, row.MutedA);
    EXPECT_EQ(Flags("c1", "b").Muted, row.MutedB);
    EXPECT_EQ(Flags("c1", "bg").Muted, row.MutedBG);  // background calls are left alone
    EXPECT_EQ(Flags("c1", "a").Special, row.SpecialA);
    EXPECT_EQ(MuteNewcommers("c1"), row.MuteNew);
  }
  EXPECT_TRUE(Registry().HasSpecialPermissions("c1", "a"));
  EXPECT_FALSE(Registry().HasSpecialPermissions("c1", "b"));
  EXPECT_FALSE(Registry().HasSpecialPermissions("c2", "a"));
  std::vector<std::string> kill;
  EXPECT_FALSE(Registry().ManageMeetingParticipant("c2", "P-A", mppMute, true, kill));
  // Newcomers join muted while the only-speaker mode holds.
  Registry().ManageMeetingParticipant("c1", "P-A", mppOnlySpeaker, true, kill);
  Leg(3, "late", "c1", true);
  Datagram(3);
  EXPECT_TRUE(Flags("c1", "late").Muted);
  EXPECT_EQ(Registry().GetCallCount("c1"), 3);  // the background call is not counted
}

// A control request moves the call's slots (not the caller's, not RTCP) to
// the named conference, whose participant it announces as initial.
TEST_F(RTPConferenceTest, ProcessActionMovesTheCallsSlots) {
  Invite("call-1", "<sip:carol@example.org>");
  Leg(0, "call-1", "", false, false, false);
  Leg(1, "call-1", "", false, false, true);
  Leg(2, "call-1", "");
  {
    std::lock_guard guard(Service().RTPLock);
    Service().RTPSlots[2].RTCP = true;
    for (intptr_t i = 0; i < 3; ++i) Service().RTPSlots[i].IsConference = false;
  }
  const std::string header = "id=big,action=merge,hash=" + MD5String("orig:k3y", true);
  TRTPConferences::ProcessAction("call-1", "orig", header, "big", "");
  TRTPConferences::ProcessAction("call-1", "orig", header, "", "");  // no conference named: nothing
  EXPECT_TRUE(Flags("big", "call-1").Initial);
  EXPECT_EQ(Registry().GetCallCount("big"), 0);
  {
    std::lock_guard guard(Service().RTPLock);
    const TRTPData& moved = Service().RTPSlots[0];
    EXPECT_TRUE(moved.IsConference);
    EXPECT_TRUE(moved.IsMergeCall);
    EXPECT_EQ(moved.ConfId, "big");
    EXPECT_EQ(Service().RTPSlots[1].ConfId, "");
    EXPECT_EQ(Service().RTPSlots[2].ConfId, "");
  }
  Datagram(0);
  EXPECT_FALSE(Flags("big", "call-1").Initial);
  EXPECT_EQ(Registry().GetCallCount("big"), 1);
  Close(0);
  EXPECT_EQ(ConferenceCount(), 0);
}

// Legs join and leave from 8 threads while actions, lists and controls run
// on the same conferences; afterwards nothing is left (LeakSanitizer checks
// the frees, the tsan preset the lock order).
TEST_F(RTPConferenceTest, ConcurrentLegsAndActions) {
  constexpr int kThreads = 8, kRounds = 150;
  for (int t = 0; t < kThreads; ++t) Invite("leg" + std::to_string(t), "<sip:p" + std::to_string(t) + "@example.org>");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string callID = "leg" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        Leg(t, callID, round % 3 == 0 ? "" : "room" + std::to_string(round % 2), true, round % 5 == 0);
        Datagram(t);
        Datagram(t);
        Close(t);
      }
    });
  }
  std::thread actions([this, &stop] {
    int round = 0;
    while (!stop.load()) {
      const std::string callID = "leg" + std::to_string(round % kThreads);
      TRTPConferences::ProcessAction(callID, callID, "", "room0", "");
      std::vector<std::string> kill;
      Registry().ManageMeetingParticipant("room1", "", mppOnlySpeaker, round % 2 == 0, kill);
      Registry().GetExtendedInfo("room0", callID, "");
      std::vector<std::pair<std::string, int32_t>> counts;
      Registry().GetAllCallCounts(counts);
      // A call of its own released through the call table, which closes its
      // slot under its lock: call table, RTPLock, registry, conference.
      const std::string released = "rel" + std::to_string(round);
      Invite(released, "<sip:r@example.org>");
      Leg(kThreads, released, "room0", true);
      Datagram(kThreads);
      Service().CallTable->ReleaseCall(released, "", scsNone, 0, true, false, false);
      ++round;
    }
  });
  for (std::thread& thread : threads) thread.join();
  stop = true;
  actions.join();
  // Only the announced (initial) participants of the actions remain: their
  // legs are gone, so nothing releases them but the registry's end.
  std::vector<std::pair<std::string, int32_t>> counts;
  Registry().GetAllCallCounts(counts);
  for (const auto& [id, count] : counts) EXPECT_EQ(count, 0) << id;
  for (int t = 0; t < kThreads; ++t) {
    Leg(t, "leg" + std::to_string(t), "room0");
    Close(t);
  }
  EXPECT_EQ(ConferenceCount(), 0);
}

}  // namespace
}  // namespace gs
