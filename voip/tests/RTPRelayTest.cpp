// The media relay inside the test SIP host: its relay threads forward
// between phones played by the test's own UDP sockets on 127.0.0.2 and
// 127.0.0.3, which send 50 packets a second of a µ-law tone made by sox.
// The host's clock is stepped for the inactivity check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/MD5.h"
#include "db/StructureUnit.h"
#include "net/SocketsUnit.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"
#include "voip/RTPRelay.h"
#include "voip/RTPUnit.h"
#include "voip/SIPCalls.h"
#include "voip/tests/RTPTestEndpoint.h"
#include "voip/SIPUnitEntries.h"
#include "voip/VoIPSettings.h"

namespace gs {
namespace {

using test::TEndpoint;
using test::TSIPTestHost;

constexpr int kSlots = 128;  // two relay threads
constexpr int kPortCount = 64;
constexpr int kPayloadBytes = 160;  // 20 ms of µ-law at 8 kHz
constexpr auto kPacketInterval = std::chrono::milliseconds(20);

// An RTP socket and the RTCP socket on the port after it.
struct TMediaPair {
  explicit TMediaPair(const std::string& address) {
    for (int attempt = 0; attempt < 50 && !RTCP; ++attempt) {
      auto rtp = std::make_unique<TEndpoint>(address);
      auto rtcp = std::make_unique<TEndpoint>(address, static_cast<uint16_t>(rtp->Port + 1));
      if (rtp->Port % 2 == 0 && rtcp->Bound) {
        RTP = std::move(rtp);
        RTCP = std::move(rtcp);
      }
    }
  }
  std::unique_ptr<TEndpoint> RTP, RTCP;
};

std::string Packet(uint8_t payloadType, uint16_t sequence, const std::string& payload, bool marker = false) {
  TRTPHeader header;
  header.Version = 2;
  header.Payload = payloadType;
  header.Marker = marker ? 1 : 0;
  header.Sequence = sequence;
  header.TimeStamp = sequence * 160u;
  header.SSRC = 0x5eed0001;
  return BuildRTPHeader(header) + payload;
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Waits up to 10 s for a condition the relay threads bring about.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Recorders reached through the entries: the slot holds a pointer to one
// of these, handed over as the opaque recorder type.
struct TTestRecorder {
  bool Input = false;
  std::vector<std::string> Written;
};
std::mutex gRecordersLock;
std::vector<std::unique_ptr<TTestRecorder>> gRecorders;
int gQueued = 0;

TTestRecorder& AsRecorder(TRTPPacketLogger& recorder) { return reinterpret_cast<TTestRecorder&>(recorder); }

class RTPRelay : public ::testing::Test {
protected:
  void SetUp() override {
    FirstPort = 20000 + static_cast<int32_t>(getpid() % 100) * 4 * kPortCount;
    SetPorts(FirstPort, kPortCount);
    test::TSIPHostOptions options;
    options.UDP = options.TCP = false;
    options.RelayRTCP = true;
    options.RTPSlots = kSlots;
    options.Clock = [this] { return Clock.load(); };
    ASSERT_TRUE(Host.Start(options)) << Host.Error();
  }
  void TearDown() override {
    Host.Stop();
    Unrecorded = TVoIPSettings();
    SetPorts(0, 0);
  }
  void SetPorts(int32_t start, int32_t count, bool loose = false) {
    MailServer().Set(TMailServer::RTPPortStart, start);
    MailServer().Set(TMailServer::RTPPortCount, count);
    MailServer().Set(TMailServer::RTPLooseLatching, loose);
    PublishVoIPSettings(MailServer(), Unrecorded);
  }
  TSIPService& Service() { return Host.Service(); }

  // The relay's slot for a party's SDP: the local port, 0 on failure.
  uint16_t Add(const std::string& callID, const std::string& client, bool caller, const std::string& destIP,
               uint16_t destPort, int32_t media = 0, TRTPStreamMode mode = rsmSendRecv,
               const std::string& remoteIP = "", const std::string& conf = "") {
    uint16_t port = 0;
    if (!RTPNATAdd(callID, callID, client, conf, caller, media, media == 0 ? "audio" : "video", mode, destIP,
                   destPort, "127.0.0.1", remoteIP.empty() ? destIP : remoteIP, port, "", "v=0"))
      return 0;
    return port;
  }
  // Copies of the live slots of a call.
  std::vector<TRTPData> Slots(const std::string& callID) {
    std::lock_guard guard(Service().RTPLock);
    std::vector<TRTPData> found;
    for (const TRTPData& slot : Service().RTPSlots)
      if (slot.TimeStamp != 0 && slot.CallID == callID) found.push_back(slot);
    return found;
  }
  int LiveSlots() {
    std::lock_guard guard(Service().RTPLock);
    int live = 0;
    for (const TRTPData& slot : Service().RTPSlots) live += slot.TimeStamp != 0 ? 1 : 0;
    return live;
  }
  // Moves the host clock on and lets the relay threads look at once.
  void Step(uint64_t seconds) {
    Clock += seconds * 1000;
    WakeRTPThreads();
  }
  void StartCall(const std::string& callID) {
    ASSERT_TRUE(Service().CallTable->TrackMessage(
        "INVITE sip:bob@example.org SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" + callID +
            "\nFrom: <sip:alice@example.org>;tag=a1\nTo: <sip:bob@example.org>\nCall-ID: " + callID +
            "\nCSeq: 1 INVITE\nContact: <sip:alice@127.0.0.2:5060>\nContent-Length: 0\n\n",
        nullptr));
  }
  bool CallFinished(const std::string& callID) {
    std::lock_guard guard(Service().CallTable->Lock);
    const TSIPCall* call = Service().CallTable->FindCall(callID);
    return call && call->Finished;
  }

  TVoIPSettings Unrecorded;
  int32_t FirstPort = 0;
  std::atomic<uint64_t> Clock{1000000};
  TSIPTestHost Host;
};

// Entries a test sets and puts back.
class TEntriesScope {
public:
  explicit TEntriesScope(const std::function<void(TSIPEntries&)>& change) {
    TSIPEntries entries = SIPEntries();
    change(entries);
    FSaved = SetSIPEntries(entries);
  }
  ~TEntriesScope() { SetSIPEntries(FSaved); }

private:
  TSIPEntries FSaved;
};

TEST_F(RTPRelay, PortAllocation) {
  // Even RTP and odd RTCP ports from the range.
  TEndpoint phone("127.0.0.2");
  const uint16_t port = Add("ports", "sip:a@x", true, phone.Address, 4000);
  ASSERT_NE(port, 0);
  EXPECT_GE(port, FirstPort);
  EXPECT_LT(port, FirstPort + kPortCount);
  auto slots = Slots("ports");
  ASSERT_EQ(slots.size(), 2u);
  for (const TRTPData& slot : slots) {
    EXPECT_EQ(slot.SourcePort % 2, slot.RTCP ? 1 : 0);
    EXPECT_EQ(slot.DestPort, slot.RTCP ? 4001 : 4000);
  }

  // The same Call-ID, party and media again: the slot is refreshed, same port.
  EXPECT_EQ(Add("ports", "sip:a@x", true, phone.Address, 4010), port);
  slots = Slots("ports");
  ASSERT_EQ(slots.size(), 2u);
  for (const TRTPData& slot : slots) EXPECT_EQ(slot.DestPort, slot.RTCP ? 4011 : 4010);

  // A media port of 0 stays 0 in the SDP, the slot exists.
  EXPECT_EQ(Add("zero", "sip:a@x", true, phone.Address, 0), 0);
  EXPECT_EQ(Slots("zero").size(), 2u);

  // No range: every add fails.
  SetPorts(FirstPort, 0);
  uint16_t untouched = 1234;
  EXPECT_FALSE(RTPNATAdd("none", "none", "sip:a@x", "", true, 0, "audio", rsmSendRecv, phone.Address, 4000,
                         "127.0.0.1", phone.Address, untouched, "", ""));
  EXPECT_EQ(untouched, 1234);
  EXPECT_TRUE(Slots("none").empty());
}

// Only odd ports free: RTP takes one in the retry pass unless RTCP is
// relayed, and then nothing is added at all (an RTCP slot alone would relay
// nothing the SDP names).
TEST_F(RTPRelay, OnlyOddPortsFree) {
  const int32_t first = FirstPort + kPortCount;  // beside the fixture's range
  std::vector<std::unique_ptr<TEndpoint>> taken;
  for (int32_t p = first; p < first + 4; p += 2) {
    taken.push_back(std::make_unique<TEndpoint>("0.0.0.0", static_cast<uint16_t>(p)));
    if (!taken.back()->Bound) GTEST_SKIP() << "port " << p << " is in use";
  }
  SetPorts(first, 4);
  for (const bool relayRTCP : {false, true}) {
    SCOPED_TRACE(relayRTCP);
    Service().RelayRTCP = relayRTCP;
    const std::string callID = relayRTCP ? "odd-rtcp" : "odd";
    const uint16_t port = Add(callID, "sip:a@x", true, "127.0.0.2", 4000);
    if (relayRTCP) {
      EXPECT_EQ(port, 0);
      EXPECT_TRUE(Slots(callID).empty());
    } else {
      EXPECT_EQ(port % 2, 1);
      EXPECT_TRUE(port == first + 1 || port == first + 3) << port;
      EXPECT_TRUE(RTPNATDelete(callID, -1));
    }
  }
}

TEST_F(RTPRelay, RelaysBothDirectionsByteForByte) {
  const test::TempDir dir;
  const std::string tone = dir.Path() + "/tone.ul";
  GS_REQUIRE_TOOL("sox");
  ASSERT_EQ(RunProgram({test::FindTool("sox"), "-n", "-r", "8000", "-c", "1", "-e", "u-law", "-t", "raw", tone,
                        "synth", "1", "sine", "440"}),
            0);
  std::ifstream in(tone, std::ios::binary);
  const std::string samples((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(samples.size(), 8000u);

  TMediaPair alice("127.0.0.2"), bob("127.0.0.3");
  ASSERT_TRUE(alice.RTCP && bob.RTCP);
  const uint16_t toAlice = Add("relay", "sip:alice@x", true, alice.RTP->Address, alice.RTP->Port);
  const uint16_t toBob = Add("relay", "sip:bob@x", false, bob.RTP->Address, bob.RTP->Port);
  ASSERT_NE(toAlice, 0);
  ASSERT_NE(toBob, 0);
  const auto slots = Slots("relay");
  uint16_t rtcpToAlice = 0, rtcpToBob = 0;
  for (const TRTPData& slot : slots)
    if (slot.RTCP) (slot.Caller ? rtcpToAlice : rtcpToBob) = slot.SourcePort;
  ASSERT_NE(rtcpToAlice, 0);
  ASSERT_NE(rtcpToBob, 0);

  // 50 packets a second each way, RTP and RTCP; Bob's to the port named in
  // Alice's SDP and the other way round.
  std::vector<std::string> sentByAlice, sentByBob;
  for (uint16_t i = 0; i < 50; ++i) {
    const std::string payload = samples.substr(i * kPayloadBytes, kPayloadBytes);
    sentByAlice.push_back(Packet(0, i, payload));
    sentByBob.push_back(Packet(0, static_cast<uint16_t>(1000 + i), payload));
    alice.RTP->SendTo(toBob, sentByAlice.back());
    bob.RTP->SendTo(toAlice, sentByBob.back());
    std::this_thread::sleep_for(kPacketInterval);
  }
  const std::string report = "\x80\xc8\x00\x06" + std::string(24, '\x11');
  alice.RTCP->SendTo(rtcpToBob, report + "A");
  bob.RTCP->SendTo(rtcpToAlice, report + "B");

  for (size_t i = 0; i < 50; ++i) {
    uint16_t from = 0;
    EXPECT_EQ(bob.RTP->Receive(2000, &from), sentByAlice[i]) << i;
    EXPECT_EQ(from, toAlice);  // symmetric: from the port Bob sends to
    EXPECT_EQ(alice.RTP->Receive(2000, &from), sentByBob[i]) << i;
    EXPECT_EQ(from, toBob);
  }
  EXPECT_EQ(bob.RTCP->Receive(), report + "A");
  EXPECT_EQ(alice.RTCP->Receive(), report + "B");
  EXPECT_EQ(Service().SIPStatistics.RTPPacketsSent.load(), 102u);
  EXPECT_EQ(Service().SIPStatistics.RTPPacketsReceived.load(), 102u);
}

// A stream whose other direction does not exist yet: its datagrams are
// recorded and not sent, and they keep it alive.
TEST_F(RTPRelay, UnpairedSlotRecordsAndStaysAlive) {
  Service().RTPDumpEnabled = true;
  const TEntriesScope entries([](TSIPEntries& e) {
    e.RTPDumpStart = [](TRTPPacketLogger*& recorder, bool input, const std::string&, const std::string&, int32_t,
                        const std::string&, uint16_t) {
      if (recorder) return;
      std::lock_guard guard(gRecordersLock);
      gRecorders.push_back(std::make_unique<TTestRecorder>());
      gRecorders.back()->Input = input;
      recorder = reinterpret_cast<TRTPPacketLogger*>(gRecorders.back().get());
    };
    e.RTPDumpWrite = [](TRTPPacketLogger& recorder, const uint8_t* data, int32_t length) {
      std::lock_guard guard(gRecordersLock);
      AsRecorder(recorder).Written.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    };
    e.RTPDumpQueue = [](TRTPPacketLogger*) {
      std::lock_guard guard(gRecordersLock);
      ++gQueued;
    };
  });
  TEndpoint alice("127.0.0.2"), bob("127.0.0.3");
  const uint16_t toAlice = Add("early", "sip:alice@x", true, alice.Address, alice.Port);
  ASSERT_NE(toAlice, 0);
  Step(100);
  const std::string early = Packet(0, 1, std::string(kPayloadBytes, '\x7f'));
  bob.SendTo(toAlice, early);
  ASSERT_TRUE(Eventually([] {
    std::lock_guard guard(gRecordersLock);
    return gRecorders.size() == 1 && gRecorders[0]->Written.size() == 1;
  }));
  {
    std::lock_guard guard(gRecordersLock);
    EXPECT_TRUE(gRecorders[0]->Input);
    EXPECT_EQ(gRecorders[0]->Written[0], early);
  }
  EXPECT_TRUE(alice.Receive(300).empty());
  // 130 s after the add but 30 s after the datagram: kept; 121 s after
  // the datagram: closed, its recorder handed to the dump queue.
  Step(30);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Slots("early").size(), 2u);
  Step(91);
  EXPECT_TRUE(Eventually([&] { return Slots("early").empty(); }));
  std::lock_guard guard(gRecordersLock);
  EXPECT_EQ(gQueued, 1);
  gRecorders.clear();
  gQueued = 0;
}

// The first datagram latches the pair to its source when it comes from the
// party's signalling address (port may differ: NAT); later ones from a
// third address are dropped.
TEST_F(RTPRelay, Latching) {
  const test::TempDir logs;
  test::TScopedSettings settings;
  settings->LogTexts[lxLogPath] = logs.Path() + "/";
  Service().SIPDebugLog.FileName = "sip.log";
  Service().SIPDebugLog.Init = true;
  Unrecorded.SIPLogLevel = 4;
  SetPorts(FirstPort, kPortCount);

  TEndpoint alice("127.0.0.2"), bob("127.0.0.3"), bobBehindNAT("127.0.0.3"), stranger("127.0.0.4");
  const uint16_t toAlice = Add("nat", "sip:alice@x", true, alice.Address, alice.Port);
  // Bob's SDP names a private address; his SIP came from 127.0.0.3.
  const uint16_t toBob = Add("nat", "sip:bob@x", false, "10.1.2.3", bob.Port, 0, rsmSendRecv, "127.0.0.3");
  ASSERT_NE(toAlice, 0);
  ASSERT_NE(toBob, 0);

  // A stranger's first datagram does not latch and is counted.
  stranger.SendTo(toAlice, Packet(0, 1, "stranger"));
  ASSERT_TRUE(Eventually([&] { return Service().SIPStatistics.RTPLatchRefused.load() == 1; }));
  EXPECT_TRUE(alice.Receive(200).empty());

  // Bob sends from another port than his SDP names: Alice gets it, and
  // Alice's answer goes to where Bob really is.
  bobBehindNAT.SendTo(toAlice, Packet(0, 2, "bob"));
  EXPECT_EQ(alice.Receive(), Packet(0, 2, "bob"));
  alice.SendTo(toBob, Packet(0, 3, "alice"));
  EXPECT_EQ(bobBehindNAT.Receive(), Packet(0, 3, "alice"));
  EXPECT_TRUE(bob.Receive(200).empty());

  // Once latched, a third address is dropped.
  stranger.SendTo(toAlice, Packet(0, 4, "stranger"));
  bobBehindNAT.SendTo(toAlice, Packet(0, 5, "bob"));
  EXPECT_EQ(alice.Receive(), Packet(0, 5, "bob"));

  // The log lines are written with their arguments in place.
  EXPECT_TRUE(Eventually([&] {
    std::ifstream in(logs.Path() + "/sip.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(" RTP NAT Pair from 127.0.0.3:" + std::to_string(bobBehindNAT.Port)) !=
               std::string::npos &&
           text.str().find("first=1, checkip=127.0.0.3") != std::string::npos;
  }));
}

TEST_F(RTPRelay, LooseLatchingTakesAnySource) {
  SetPorts(FirstPort, kPortCount, true);
  TEndpoint alice("127.0.0.2"), bob("127.0.0.3"), elsewhere("127.0.0.4");
  const uint16_t toAlice = Add("loose", "sip:alice@x", true, alice.Address, alice.Port);
  const uint16_t toBob = Add("loose", "sip:bob@x", false, bob.Address, bob.Port);
  ASSERT_NE(toBob, 0);
  elsewhere.SendTo(toAlice, Packet(0, 1, "media server"));
  EXPECT_EQ(alice.Receive(), Packet(0, 1, "media server"));
  alice.SendTo(toBob, Packet(0, 2, "back"));
  EXPECT_EQ(elsewhere.Receive(), Packet(0, 2, "back"));
  EXPECT_EQ(Service().SIPStatistics.RTPLatchRefused.load(), 0u);
}

// The first packet of a telephone event (marker bit) reaches the dial
// plan's DTMF rules once; the packets after it pass untouched.
TEST_F(RTPRelay, TelephoneEvents) {
  struct TSeen {
    std::mutex Lock;
    std::string Digits;
    std::vector<bool> CallerSlot;
  };
  static TSeen seen;
  const TEntriesScope entries([](TSIPEntries& e) {
    e.RTPDTMFRelay = [](TSIPCall& call, bool callerSlot, char digit) {
      std::lock_guard guard(seen.Lock);
      seen.Digits += digit;
      seen.CallerSlot.push_back(callerSlot);
      call.DTMFValue += digit;
      return digit != '5';  // a rule that keeps 5 to itself
    };
  });
  StartCall("dtmf");
  TEndpoint alice("127.0.0.2"), bob("127.0.0.3");
  const uint16_t toAlice = Add("dtmf", "sip:alice@x", true, alice.Address, alice.Port);
  ASSERT_NE(Add("dtmf", "sip:bob@x", false, bob.Address, bob.Port), 0);

  const std::string five = std::string("\x05\x0a\x00\xa0", 4);
  const std::string seven = std::string("\x07\x0a\x00\xa0", 4);
  bob.SendTo(toAlice, Packet(kTelephoneEventPayload, 1, five, true));
  bob.SendTo(toAlice, Packet(kTelephoneEventPayload, 2, five));
  bob.SendTo(toAlice, Packet(kTelephoneEventPayload, 3, seven, true));
  // Held by the rule: only the continuation of 5 and all of 7 arrive, in order.
  EXPECT_EQ(alice.Receive(), Packet(kTelephoneEventPayload, 2, five));
  EXPECT_EQ(alice.Receive(), Packet(kTelephoneEventPayload, 3, seven, true));
  EXPECT_TRUE(alice.Receive(200).empty());
  std::lock_guard guard(seen.Lock);
  EXPECT_EQ(seen.Digits, "57");
  EXPECT_EQ(seen.CallerSlot, (std::vector<bool>{true, true}));
}

// Conference legs with a valid signature go to the conference registry,
// not to the pair.
TEST_F(RTPRelay, ConferenceHash) {
  Service().ConferenceKey = "k3y";
  const std::string good = MD5String("orig:k3y", true);
  struct TCase {
    std::string Conf, Reference;
    bool Conference, Merge, Background, Referenced;
    std::string ConfId;
  };
  const TCase cases[] = {
      {"hash=" + good + ",id=room1,action=merge", "", true, true, false, false, "room1"},
      {"id=room2,hash=" + good + ",action=background", "callid=abc", true, true, true, true, "room2"},
      {"hash=" + MD5String("orig:other", true) + ",id=room3", "", false, false, false, false, "room3"},
      {"hash=" + MD5String("ORIG:k3y", true) + ",id=room4", "", false, false, false, false, "room4"},
      {"id=room5", "callid=", false, false, false, false, "room5"},
      {"", "callid=abc", false, false, false, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Conf);
    TRTPData slot;
    slot.Conf = c.Conf;
    slot.ReferenceID = c.Reference;
    CacheConf(slot, "orig");
    EXPECT_EQ(slot.IsConference, c.Conference);
    EXPECT_EQ(slot.IsMergeCall, c.Merge);
    EXPECT_EQ(slot.IsBackground, c.Background);
    EXPECT_EQ(slot.IsReferenced, c.Referenced);
    EXPECT_EQ(slot.ConfId, c.ConfId);
  }
  EXPECT_FALSE(IsConferenceHashValid("hash=" + MD5String("orig:", true), "orig", ""));

  static std::atomic<int> queued{0};
  const TEntriesScope entries([](TSIPEntries& e) {
    e.RTPConferenceQueue = [](intptr_t, const uint8_t*, int32_t) { ++queued; };
  });
  TEndpoint alice("127.0.0.2"), bob("127.0.0.3");
  uint16_t toAlice = 0;
  ASSERT_TRUE(RTPNATAdd("conf", "orig", "sip:alice@x", "hash=" + good + ",id=r", true, 0, "audio", rsmSendRecv,
                        alice.Address, alice.Port, "127.0.0.1", alice.Address, toAlice, "", ""));
  ASSERT_NE(Add("conf", "sip:bob@x", false, bob.Address, bob.Port), 0);
  bob.SendTo(toAlice, Packet(0, 1, "to the mix"));
  EXPECT_TRUE(Eventually([] { return queued.load() == 1; }));
  EXPECT_TRUE(alice.Receive(200).empty());
}

TEST_F(RTPRelay, InactivityClosesSilentStreams) {
  Service().ConferenceKey = "k";
  StartCall("quiet");
  StartCall("rtcp");
  TEndpoint alice("127.0.0.2"), bob("127.0.0.3");
  ASSERT_NE(Add("quiet", "sip:alice@x", true, alice.Address, alice.Port), 0);
  ASSERT_NE(Add("quiet", "sip:bob@x", false, bob.Address, bob.Port), 0);
  const uint16_t toAlice = Add("rtcp", "sip:alice@x", true, alice.Address, alice.Port);
  const uint16_t toBob = Add("rtcp", "sip:bob@x", false, bob.Address, bob.Port);
  const std::string conf = "hash=" + MD5String("leg:k", true) + ",id=room";
  ASSERT_NE(Add("leg", "sip:carol@x", true, "127.0.0.2", 5000, 0, rsmSendRecv, "", conf), 0);
  ASSERT_NE(Add("held", "sip:dave@x", false, "127.0.0.3", 5002, 0, rsmInactive), 0);
  ASSERT_TRUE(Slots("leg").front().IsConference);

  // The "rtcp" call's RTP talks at 100 s; its RTCP stays silent.
  Step(100);
  bob.SendTo(toAlice, Packet(0, 1, "b"));
  alice.SendTo(toBob, Packet(0, 2, "a"));
  ASSERT_FALSE(alice.Receive().empty());
  ASSERT_FALSE(bob.Receive().empty());
  Step(21);
  ASSERT_TRUE(Eventually([&] { return Slots("quiet").empty(); }));
  // The call is released after its slots are cleared, outside the relay lock.
  EXPECT_TRUE(Eventually([&] { return CallFinished("quiet"); }));
  EXPECT_EQ(Slots("rtcp").size(), 4u);
  EXPECT_FALSE(CallFinished("rtcp"));
  EXPECT_EQ(Slots("leg").size(), 2u);
  EXPECT_EQ(Slots("held").size(), 2u);
}

TEST_F(RTPRelay, DeleteByMediaIndex) {
  StartCall("media");
  for (const int32_t media : {0, 1}) {
    ASSERT_NE(Add("media", "sip:alice@x", true, "127.0.0.2", static_cast<uint16_t>(6000 + 2 * media), media), 0);
    ASSERT_NE(Add("media", "sip:bob@x", false, "127.0.0.3", static_cast<uint16_t>(7000 + 2 * media), media), 0);
  }
  ASSERT_EQ(Slots("media").size(), 8u);
  EXPECT_TRUE(RTPNATDelete("media", 1));
  EXPECT_EQ(Slots("media").size(), 4u);
  for (const TRTPData& slot : Slots("media")) EXPECT_EQ(slot.Media_No, 0);
  EXPECT_FALSE(CallFinished("media"));  // the audio stays

  // The call table's release closes the rest through its entry.
  ASSERT_TRUE(Service().CallTable->ReleaseCall("media", "", scsNone, 0, false, false, false));
  EXPECT_TRUE(Slots("media").empty());
  EXPECT_FALSE(RTPNATDelete("media", -1));

  StartCall("all");
  ASSERT_NE(Add("all", "sip:alice@x", true, "127.0.0.2", 6000, 0), 0);
  ASSERT_NE(Add("all", "sip:alice@x", true, "127.0.0.2", 6002, 1), 0);
  EXPECT_TRUE(RTPNATDelete("all", -1));
  EXPECT_TRUE(Slots("all").empty());
  EXPECT_TRUE(CallFinished("all"));
}

// Sockets close with their last holder: after many streams come and go no
// descriptor stays open, and an add that finds no free slot keeps none.
TEST_F(RTPRelay, NoDescriptorLeftOpen) {
  Service().RelayRTCP = false;
  const int before = OpenDescriptors();
  for (int i = 0; i < 10000; ++i) {
    const std::string callID = "churn" + std::to_string(i);
    ASSERT_NE(Add(callID, "sip:a@x", true, "127.0.0.2", 6000), 0) << i;
    ASSERT_TRUE(RTPNATDelete(callID, -1)) << i;
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == before; })) << OpenDescriptors() << " vs " << before;

  SetPorts(FirstPort, kPortCount * 3);
  for (int i = 0; i < kSlots; ++i) ASSERT_NE(Add("full" + std::to_string(i), "sip:a@x", true, "127.0.0.2", 6000), 0);
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == before + kSlots; }));
  EXPECT_EQ(Add("one-too-many", "sip:a@x", true, "127.0.0.2", 6000), 0);
  EXPECT_EQ(OpenDescriptors(), before + kSlots);
  for (int i = 0; i < kSlots; ++i) RTPNATDelete("full" + std::to_string(i), -1);
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == before; }));
}

// Descriptor numbers above 1023 (where select's sets end) relay as well.
TEST_F(RTPRelay, DescriptorsAbove1024) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit saved = limit;
  if (limit.rlim_max < 2048) GTEST_SKIP() << "the descriptor limit cannot reach 2048";
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2048);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> fillers;
  while (fillers.empty() || fillers.back() <= 1100) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
  }
  TEndpoint alice("127.0.0.2"), bob("127.0.0.3");
  const uint16_t toAlice = Add("high", "sip:alice@x", true, alice.Address, alice.Port);
  const uint16_t toBob = Add("high", "sip:bob@x", false, bob.Address, bob.Port);
  for (const TRTPData& slot : Slots("high")) EXPECT_GT(slot.SourceSock->SocketHandle(), 1024);
  bob.SendTo(toAlice, Packet(0, 1, "high b"));
  EXPECT_EQ(alice.Receive(), Packet(0, 1, "high b"));
  alice.SendTo(toBob, Packet(0, 2, "high a"));
  EXPECT_EQ(bob.Receive(), Packet(0, 2, "high a"));
  RTPNATDelete("high", -1);
  for (const int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace gs
