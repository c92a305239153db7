// Two real phones (baresip on 127.0.0.2 and 127.0.0.3) register at the test
// SIP host and call each other through it: the host's message processing
// routes the call by the registrations, the SDP it passes on points both
// phones at its media relay, and each phone's tone (made by sox) reaches
// the other one through the relay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SIPUserAgents.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "voip/RTPRelay.h"
#include "voip/SDPClass.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/tests/SIPCallFixture.h"
#include "voip/tests/SIPTestPeer.h"

namespace gs::test {
namespace {

constexpr int32_t kRelayPorts = 64;
// Packets the relay must have forwarded (both ways) before the call ends:
// two seconds of 20 ms packets each way.
constexpr uint32_t kRelayedPackets = 200;

// The SIP message that a phone's trace shows it received first whose start
// line begins with start and that carries an SDP body; "" when none. The
// trace prints each message raw between an address line and a colour reset.
std::string TracedMessageWithSDP(const std::string& trace, const std::string& start) {
  for (size_t at = trace.find("\n" + start); at != std::string::npos; at = trace.find("\n" + start, at + 1)) {
    const size_t end = trace.find("\x1b[", at);
    const std::string message = trace.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (message.find("\r\n\r\nv=0") != std::string::npos) return message;
  }
  return std::string();
}

struct TMediaAddress {
  std::string IP;
  uint16_t Port = 0;
};

TMediaAddress AudioOf(const std::string& message) {
  TSDPClass sdp;
  if (!sdp.PutFromSIP(message) || sdp.Media.empty()) return {};
  return {sdp.GetConnectionIP(), TSDPClass::GetMediaPort(sdp.Media[0])};
}

// sox's rough frequency and RMS amplitude of a WAV file; 0 when unreadable.
void Measure(const std::string& file, int& frequency, double& rms) {
  std::string out;
  frequency = 0;
  rms = 0;
  if (RunProgram({FindTool("sox"), file, "-n", "stat"}, &out, 30000) != 0) return;
  const size_t f = out.find("Rough   frequency:");
  const size_t r = out.find("RMS     amplitude:");
  if (f != std::string::npos) frequency = std::atoi(out.c_str() + f + 18);
  if (r != std::string::npos) rms = std::atof(out.c_str() + r + 18);
}

class SIPUserAgentCall : public SIPCallWorld {
protected:
  void SetUp() override {
    SetUpWithRealEntries();
    FirstRelayPort = 20000 + static_cast<int32_t>(getpid() % 100) * kRelayPorts;
    MailServer().Set(TMailServer::RTPPortStart, FirstRelayPort);
    MailServer().Set(TMailServer::RTPPortCount, kRelayPorts);
    TSIPHostOptions options;
    options.IPv6 = false;
    options.RTPSlots = kRelayPorts;
    // 127.0.0.1 is the relay's media address too.
    StartLoopbackHost(Host, options);
    if (HasFatalFailure()) return;
    Publish();
  }
  void TearDown() override {
    Caller.Stop();
    Callee.Stop();
    Host.Stop();
    SIPCallWorld::TearDown();
  }
  bool Registered(const std::string& account, const std::string& address) {
    TSIPLocationTable& table = *Host.Service().LocationTable;
    std::lock_guard guard(table.Lock);
    const TSIPLocation* location = table.FindLocation(account);
    if (!location) return false;
    for (const TSIPContact& contact : location->Contacts)
      if (contact.IP == address) return true;
    return false;
  }
  uint32_t Relayed() const { return Host.Service().SIPStatistics.RTPPacketsSent.load(); }
  // The relay's live RTP slots: local port -> where it sends.
  std::vector<std::pair<uint16_t, TMediaAddress>> RelaySlots() {
    std::lock_guard guard(Host.Service().RTPLock);
    std::vector<std::pair<uint16_t, TMediaAddress>> slots;
    for (const TRTPData& slot : Host.Service().RTPSlots)
      if (slot.TimeStamp != 0 && !slot.RTCP) slots.push_back({slot.SourcePort, {slot.DestIP, slot.DestPort}});
    return slots;
  }
  bool IsRelayPort(uint16_t port) const {
    return port >= FirstRelayPort && port < FirstRelayPort + kRelayPorts;
  }
  std::string Registrar() const { return "127.0.0.1:" + std::to_string(Host.Port()); }

  TSIPTestHost Host;
  TTestServer Caller, Callee;
  int32_t FirstRelayPort = 0;
};

TEST_F(SIPUserAgentCall, ToneCrossesTheRelayBothWays) {
  GS_REQUIRE_TOOL("sox");
  GS_REQUIRE_TOOL("baresip");
  TempDir tones;
  for (const char* hz : {"1000", "400"})
    ASSERT_EQ(RunProgram({FindTool("sox"), "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer",
                          tones / (std::string(hz) + ".wav"), "synth", "30", "sine", hz, "vol", "0.5"}),
              0);

  TUserAgentOptions bob;
  bob.Address = "127.0.0.3";
  bob.Account = "bob@example.org";
  bob.Password = "secret";
  bob.Registrar = Registrar();
  bob.AnswerAuto = true;
  bob.SourceFile = tones / "400.wav";
  GS_REQUIRE_SERVER(Callee, UserAgentConfig(bob));
  ASSERT_TRUE(Eventually([&] { return Registered("bob@example.org", "127.0.0.3"); })) << Callee.Output();

  TUserAgentOptions alice = bob;
  alice.Address = "127.0.0.2";
  alice.Account = "alice@example.org";
  alice.AnswerAuto = false;
  alice.SourceFile = tones / "1000.wav";
  alice.Dial = "sip:bob@example.org";
  GS_REQUIRE_SERVER(Caller, UserAgentConfig(alice));
  ASSERT_TRUE(Eventually([&] { return Registered("alice@example.org", "127.0.0.2"); })) << Caller.Output();

  ASSERT_TRUE(Eventually([&] { return Relayed() >= kRelayedPackets; }, 20000))
      << "relayed " << Relayed() << "\n" << Caller.Output() << Callee.Output();
  const auto slots = RelaySlots();
  // Hanging up: the caller's BYE ends the call and closes the recordings.
  Caller.Stop();
  ASSERT_TRUE(Eventually([&] { return RelaySlots().empty(); })) << "the call's relay slots close at its end";
  Callee.Stop();

  // Each phone was offered the relay's address and a relay port, and the
  // relay sends that port's datagrams to the other phone's own media port.
  const TMediaAddress offered = AudioOf(TracedMessageWithSDP(Caller.Output(), "INVITE sip:bob@example.org"));
  const TMediaAddress answered = AudioOf(TracedMessageWithSDP(Callee.Output(), "SIP/2.0 200 "));
  const TMediaAddress toBob = AudioOf(TracedMessageWithSDP(Callee.Output(), "INVITE sip:"));
  const TMediaAddress toAlice = AudioOf(TracedMessageWithSDP(Caller.Output(), "SIP/2.0 200 "));
  ASSERT_NE(offered.Port, 0);
  ASSERT_NE(answered.Port, 0);
  EXPECT_EQ(toBob.IP, "127.0.0.1");
  EXPECT_EQ(toAlice.IP, "127.0.0.1");
  EXPECT_TRUE(IsRelayPort(toBob.Port)) << toBob.Port;
  EXPECT_TRUE(IsRelayPort(toAlice.Port)) << toAlice.Port;
  auto sendsTo = [&](uint16_t relayPort) {
    for (const auto& [port, destination] : slots)
      if (port == relayPort) return destination.IP + ":" + std::to_string(destination.Port);
    return std::string("none");
  };
  EXPECT_EQ(sendsTo(toBob.Port), offered.IP + ":" + std::to_string(offered.Port));
  EXPECT_EQ(sendsTo(toAlice.Port), answered.IP + ":" + std::to_string(answered.Port));
  EXPECT_GE(Host.Service().SIPStatistics.RTPPacketsReceived.load(), kRelayedPackets);

  // What each phone heard is the other one's tone.
  struct TCase {
    const char* Who;
    TTestServer& Phone;
    int Hz;
  } cases[] = {{"bob hears alice", Callee, 1000}, {"alice hears bob", Caller, 400}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Who);
    const std::vector<std::string> recordings = UserAgentRecordings(c.Phone);
    ASSERT_EQ(recordings.size(), 1u);
    int frequency = 0;
    double rms = 0;
    Measure(recordings[0], frequency, rms);
    EXPECT_NEAR(frequency, c.Hz, c.Hz / 10);
    EXPECT_GT(rms, 0.1);
  }
}

}  // namespace
}  // namespace gs::test
