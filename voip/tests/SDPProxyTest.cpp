// The SDP of messages the server sends on, pointed at its media relay: the
// test SIP host runs the relay and the call table; phones are played by
// the test on 127.0.0.2 and 127.0.0.3.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "accounts/DomainUnitCore.h"
#include "db/StructureUnit.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"
#include "voip/RTPRelay.h"
#include "voip/SDPClass.h"
#include "voip/SDPProxy.h"
#include "voip/SIPCalls.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"
#include "voip/tests/SIPTestText.h"

namespace gs {
namespace sdp_proxy_test {

using test::CRLF;

// The relay's whole port range in these tests. It is also the unit of the spacing between test
// processes in SetUp and the upper bound that InRange checks against.
constexpr int32_t kRelayPortCount = 64;
constexpr const char* kPublic = "198.51.100.7";
constexpr const char* kDomain = "example.org";

// The a=rtcp line carries a port without an address, one above the audio port: Body(40000, 40002)
// says a=rtcp:40001. The addition is done in int, so it does not wrap at 16 bits.
std::string Body(uint16_t audioPort, uint16_t videoPort) {
  return CRLF("v=0\no=alice 11 22 IN IP4 127.0.0.2\ns=-\nc=IN IP4 127.0.0.2\nt=0 0\n"
              "m=audio " + std::to_string(audioPort) + " RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
              "a=rtpmap:101 telephone-event/8000\na=rtcp:" + std::to_string(audioPort + 1) + "\n"
              "m=video " + std::to_string(videoPort) + " RTP/AVP 96\na=rtpmap:96 VP8/90000\na=sendonly\n");
}

// The body is appended outside CRLF(), so it must already have its final line ends. Content-Length
// is counted from that finished text. The Via branch is built from the Call-ID, so different calls
// get different branches.
std::string Invite(const std::string& callID, const std::string& body) {
  return CRLF("INVITE sip:bob@example.org SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" + callID +
              "\nFrom: <sip:alice@example.org>;tag=a1\nTo: <sip:bob@example.org>\nCall-ID: " + callID +
              "\nCSeq: 1 INVITE\nContact: <sip:alice@127.0.0.2:5060;transport=udp>\n"
              "Content-Type: application/sdp\nContent-Length: " + std::to_string(body.size()) + "\n\n") +
         body;
}

// Repeats the Via branch, From tag, Call-ID and CSeq of Invite() for the same callID and adds a To
// tag, so the two texts belong to one dialog.
std::string Answer(const std::string& callID, const std::string& body) {
  return CRLF("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" + callID +
              "\nFrom: <sip:alice@example.org>;tag=a1\nTo: <sip:bob@example.org>;tag=b1\nCall-ID: " + callID +
              "\nCSeq: 1 INVITE\nContact: <sip:bob@127.0.0.3:5062>\nContent-Type: application/sdp\n"
              "Content-Length: " + std::to_string(body.size()) + "\n\n") +
         body;
}

// The body's stated length is its real length.
void ExpectLengthMatches(const std::string& message) {
  // The offset counts from 1, hence the subtraction below. The assertion has to come first: an
  // offset of 0 would become a huge size_t and substr would throw. A failure here leaves this
  // helper, not the calling test.
  const int32_t offset = GetSIPBodyOffset(message);
  ASSERT_GT(offset, 0);
  const std::string body = message.substr(static_cast<size_t>(offset - 1));
  // The line end is part of the search so that the number has to match in full; without it a size
  // of 31 would also be found in a stated 310.
  EXPECT_NE(message.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << message;
}

// Gateways are opaque here: the entry says which one keeps media off the
// relay.
int gIgnoringGatewayTag = 0;
// The address serves purely as an identity. Nothing may read through this pointer, because an int
// lies behind it; the entry installed in SetUp compares addresses and no more.
TSIPGateway* IgnoringGateway() { return reinterpret_cast<TSIPGateway*>(&gIgnoringGatewayTag); }

// A test usually builds a message, lets Hold parse it into a TSIPServer, runs TSDPProxy::Process
// on a copy of the text, and then compares three things: the rewritten text, the status in the
// call table, and the slots of the relay. StartCall is needed where the call's status or gateways
// matter; slots are found by Call-ID even without it.
class SDPProxy : public ::testing::Test {
protected:
  void SetUp() override {
    FSettings->LogTexts[lxLogPath] = FLogs.Path() + "/";
    // The names are collected before the list is cleared, since TearDown rebuilds the list from
    // them.
    for (int32_t i = 0; i < GetDomainCount(); ++i) FSavedDomains.push_back(DomainByIndex(i));
    ClearDomainList();
    AddDomain(kDomain, 1);
    // Spreads test processes over the port space by the last two digits of the process id, 256
    // ports apart. Process 1234 gets 30000 + 34 * 256 = 38704 and so the ports 38704 to 38767. The
    // highest start is 55344, which keeps the range below 65536.
    FirstPort = 30000 + static_cast<int32_t>(getpid() % 100) * 4 * kRelayPortCount;
    MailServer().Set(TMailServer::RTPPortStart, FirstPort);
    MailServer().Set(TMailServer::RTPPortCount, kRelayPortCount);
    test::TSIPHostOptions options;
    options.TCP = false;
    options.IPv6 = false;
    options.RTPSlots = 64;
    // The relay's range is in the settings before the host starts, while the SIP port can be
    // filled in only afterwards, from Host.Port(). If the start fails, the test body is skipped
    // but TearDown still runs.
    ASSERT_TRUE(Host.Start(options)) << Host.Error();
    Host.Service().SIPDebugLog.FileName = "sip.log";
    Host.Service().SIPDebugLog.Init = true;
    Settings.SIPPort = Host.Port();
    Settings.SIPPublicAddress = kPublic;
    Publish();
    // Copies the entries in place after the host's start and replaces one of them, so the others,
    // such as RewriteSDP, stay served. SetSIPEntries hands back the previous set for TearDown.
    TSIPEntries entries = SIPEntries();
    entries.GatewayIgnoresRTPProxy = [](const TSIPGateway& gateway) { return &gateway == IgnoringGateway(); };
    FSavedEntries = SetSIPEntries(entries);
  }
  void TearDown() override {
    SetSIPEntries(FSavedEntries);
    Host.Stop();
    MailServer().Set(TMailServer::RTPPortStart, 0);
    MailServer().Set(TMailServer::RTPPortCount, 0);
    // MessagesLeftAlone leaves a bound of 1 here, which would stop the two-stream bodies of a
    // later test from being rewritten.
    MailServer().Set(TMailServer::SDPMaxStreams, 0);
    PublishVoIPSettings(MailServer());
    ClearDomainList();
    for (const std::string& name : FSavedDomains) AddDomain(name, 1);
  }
  // Tests call this after changing Settings or the mail server's values, before they rely on the
  // change.
  void Publish() { PublishVoIPSettings(MailServer(), Settings); }
  // Reads the whole file anew at each call. A log that does not exist yet reads as an empty
  // string, so a test can take its size before anything was written.
  std::string Log() {
    std::ifstream in(FLogs.Path() + "/sip.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The processing of a received message: parsed, its source stamped.
  void Hold(TSIPServer& server, const std::string& data, const std::string& from) {
    // The source is stamped after parsing, so the values chosen here are the ones that stand.
    // Info.Server points back at the caller's object, which therefore has to outlive the use of
    // Info.
    server.ParseData(data, nullptr, nullptr);
    server.Info.RemoteAddress = from;
    server.Info.RemotePort = 5060;
    server.Info.Transport = "UDP";
    server.Info.Server = &server;
  }
  // Enters the call through TrackMessage, then completes it under the table's lock. fromGateway
  // belongs to the call as a whole, targetGateway to its single branch; with both null it is a
  // call without gateways.
  void StartCall(const std::string& callID, TSIPGateway* fromGateway = nullptr, TSIPGateway* targetGateway = nullptr) {
    TSIPCallTable& table = *Host.Service().CallTable;
    ASSERT_TRUE(table.TrackMessage(Invite(callID, Body(40000, 40002)), nullptr));
    std::lock_guard guard(table.Lock);
    TSIPCall* call = table.FindCall(callID);
    ASSERT_NE(call, nullptr);
    call->FromGateway = fromGateway;
    TSIPCallTarget target;
    target.Contact = "sip:bob@127.0.0.3:5062";
    target.Gateway = targetGateway;
    call->Targets.push_back(target);
  }
  // Copies the status out under the lock. An unknown call also reads as rtpsNone, so expecting
  // rtpsEnabled or rtpsDisabled proves at the same time that the call is in the table.
  TRTPStatus CallRelay(const std::string& callID) {
    TSIPCallTable& table = *Host.Service().CallTable;
    std::lock_guard guard(table.Lock);
    const TSIPCall* call = table.FindCall(callID);
    return call ? call->RTP : rtpsNone;
  }
  // Destination ports of the call's live slots.
  std::vector<uint16_t> RelayedPorts(const std::string& callID, std::vector<uint16_t>* local = nullptr) {
    // A slot counts as live while its TimeStamp is not zero; RTCP slots are passed over. Ports
    // come in slot order, and entry i of local belongs to entry i of the result.
    std::lock_guard guard(Host.Service().RTPLock);
    std::vector<uint16_t> ports;
    for (const TRTPData& slot : Host.Service().RTPSlots)
      if (slot.TimeStamp != 0 && slot.CallID == callID && !slot.RTCP) {
        ports.push_back(slot.DestPort);
        if (local) local->push_back(slot.SourcePort);
      }
    return ports;
  }
  bool InRange(uint16_t port) const { return port >= FirstPort && port < FirstPort + kRelayPortCount; }

  // Members are destroyed in reverse order, so the host goes before the settings and before the
  // directory its log is written to.
  test::TempDir FLogs;
  test::TScopedSettings FSettings;
  test::TSIPTestHost Host;
  TVoIPSettings Settings;
  int32_t FirstPort = 0;
  std::vector<std::string> FSavedDomains;
  TSIPEntries FSavedEntries;
};

// An offer with audio and video to an outside party leaves with the public
// address and two relay ports, which the relay forwards to the caller's
// ports; the call is now relayed.
TEST_F(SDPProxy, AudioAndVideoLeaveThroughTheRelay) {
  StartCall("relay-1");
  TSIPServer server;
  Hold(server, Invite("relay-1", Body(40000, 40002)), "127.0.0.2");
  // Process edits this copy in place. Info.Data keeps the original text, which the last check
  // compares with.
  std::string data = server.Info.Data;
  ASSERT_TRUE(TSDPProxy::Process(server.Info, data, "127.0.0.3:5062"));
  EXPECT_EQ(CallRelay("relay-1"), rtpsEnabled);

  TSDPClass sdp;
  ASSERT_TRUE(sdp.PutFromSIP(data));
  EXPECT_EQ(sdp.GetConnectionIP(), kPublic);
  // Attributes[1] is the o= line, second in the body. Its session id and version, 11 and 22, have
  // to survive while the address changes.
  EXPECT_NE(sdp.Attributes[1].Value.find(std::string("11 22 IN IP4 ") + kPublic), std::string::npos);
  ASSERT_EQ(sdp.Media.size(), 2u);
  const uint16_t audio = TSDPClass::GetMediaPort(sdp.Media[0]), video = TSDPClass::GetMediaPort(sdp.Media[1]);
  EXPECT_TRUE(InRange(audio)) << audio;
  EXPECT_TRUE(InRange(video)) << video;
  EXPECT_NE(audio, video);
  // An address-less a=rtcp line takes the media port itself.
  EXPECT_NE(data.find("a=rtcp:" + std::to_string(audio) + " \r\n"), std::string::npos) << data;
  std::vector<uint16_t> local;
  EXPECT_EQ(RelayedPorts("relay-1", &local), (std::vector<uint16_t>{40000, 40002}));
  // SourcePort is the relay port written into the message and DestPort the caller's own port, so
  // the audio port stands for 40000 and the video port for 40002, in that order.
  EXPECT_EQ(local, (std::vector<uint16_t>{audio, video}));
  ExpectLengthMatches(data);
  // Everything but the body and its length is as it was.
  EXPECT_EQ(data.substr(0, data.find("Content-Length")),
            server.Info.Data.substr(0, server.Info.Data.find("Content-Length")));
}

// A first stream on port 0 keeps it; streams sharing a port share a relay
// port.
TEST_F(SDPProxy, PortZeroAndSharedPorts) {
  TSIPServer server;
  const std::string body = CRLF("v=0\no=- 1 1 IN IP4 127.0.0.2\ns=-\nc=IN IP4 127.0.0.2\nt=0 0\n"
                                "m=audio 0 RTP/AVP 0\nm=video 40010 RTP/AVP 96\nm=text 40010 RTP/AVP 98\n");
  Hold(server, Invite("relay-2", body), "127.0.0.2");
  std::string data = server.Info.Data;
  ASSERT_TRUE(TSDPProxy::Process(server.Info, data, "127.0.0.3:5062"));
  TSDPClass sdp;
  ASSERT_TRUE(sdp.PutFromSIP(data));
  ASSERT_EQ(sdp.Media.size(), 3u);
  EXPECT_EQ(sdp.Media[0].Port, "0");
  EXPECT_TRUE(InRange(TSDPClass::GetMediaPort(sdp.Media[1])));
  EXPECT_EQ(sdp.Media[2].Port, sdp.Media[1].Port);
  // Three streams lead to a single slot: port 0 takes none, and video and text share the one for
  // 40010.
  EXPECT_EQ(RelayedPorts("relay-2"), (std::vector<uint16_t>{40010}));
}

// A call from, or to, a gateway that keeps media off the relay: neither
// offer nor answer changes, and the call stays unrelayed.
TEST_F(SDPProxy, GatewayKeepsMediaDirect) {
  struct TCase {
    const char* Name;
    bool FromGateway;
  } cases[] = {{"call from the gateway", true}, {"branch through the gateway", false}};
  for (const TCase& c : cases) {
    const std::string callID = std::string("gw-") + (c.FromGateway ? "from" : "to");
    StartCall(callID, c.FromGateway ? IgnoringGateway() : nullptr, c.FromGateway ? nullptr : IgnoringGateway());
    // Offer and answer go through the same call one after the other, so the answer is also checked
    // against what the offer left behind.
    for (const std::string& message : {Invite(callID, Body(40000, 40002)), Answer(callID, Body(41000, 41002))}) {
      TSIPServer server;
      Hold(server, message, "127.0.0.2");
      std::string data = message;
      EXPECT_FALSE(TSDPProxy::Process(server.Info, data, "127.0.0.3:5062")) << c.Name;
      EXPECT_EQ(data, message) << c.Name;
    }
    EXPECT_EQ(CallRelay(callID), rtpsDisabled) << c.Name;
    EXPECT_TRUE(RelayedPorts(callID).empty()) << c.Name;
  }
}

// Nothing changes for the server's own domain on its SIP port, with the
// media relay switched off, or for a body over the reader's bounds (which
// is logged once).
TEST_F(SDPProxy, MessagesLeftAlone) {
  const std::string sipPort = std::to_string(Host.Port());
  struct TCase {
    const char* Name;
    std::string Target;
    bool DisableRelay;
    int32_t MaxStreams;
    size_t LogLines;
  } cases[] = {{"own domain, SIP port", std::string(kDomain) + ":" + sipPort, false, 0, 0},
               {"own domain, no port", kDomain, false, 0, 0},
               {"relay off", "127.0.0.3:5062", true, 0, 0},
               {"over the stream bound", "127.0.0.3:5062", false, 1, 1}};
  for (const TCase& c : cases) {
    Settings.SIPDisableMediaRelay = c.DisableRelay;
    if (c.Name == std::string("own domain, no port")) Settings.SIPPort = 5060;
    MailServer().Set(TMailServer::SDPMaxStreams, c.MaxStreams);
    Publish();
    const std::string callID = std::string("alone-") + c.Name;
    TSIPServer server;
    const std::string message = Invite(callID, Body(40000, 40002));
    Hold(server, message, "127.0.0.2");
    std::string data = message;
    // The log grows across the cases, so its size is noted first and only the text added by this
    // case is counted.
    const size_t logged = Log().size();
    EXPECT_FALSE(TSDPProxy::Process(server.Info, data, c.Target)) << c.Name;
    EXPECT_EQ(data, message) << c.Name;
    EXPECT_TRUE(RelayedPorts(callID).empty()) << c.Name;
    const std::string lines = Log().substr(logged);
    EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), c.LogLines) << c.Name << lines;
    if (c.LogLines) EXPECT_NE(lines.find("bounds forwarded unrewritten, Call-ID: " + callID), std::string::npos) << lines;
    // Undoes the 5060 of the second case; the next round publishes the host's real port again.
    Settings.SIPPort = Host.Port();
  }
  Settings.SIPDisableMediaRelay = false;
  Publish();
}

// The library's sends rewrite what they send: the entry is served at start
// up, and the phone receives the relay's address with a matching length.
TEST_F(SDPProxy, SentMessagesCarryTheRelay) {
  ASSERT_NE(SIPEntries().RewriteSDP, nullptr);
  const int phone = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
  // The port in the address is still 0, so the system picks a free one; getsockname then reads it
  // back for the destination.
  ASSERT_EQ(bind(phone, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  getsockname(phone, reinterpret_cast<sockaddr*>(&a), &length);
  const std::string destination = "127.0.0.3:" + std::to_string(ntohs(a.sin_port));

  TSIPServer server;
  Hold(server, Invite("sent-1", Body(40000, 40002)), "127.0.0.2");
  ASSERT_TRUE(server.SendPacket(server.Info.Data, destination, "UDP"));
  pollfd p{phone, POLLIN, 0};
  // Waits at most three seconds, so a packet that never arrives fails the test instead of blocking
  // it in recv.
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  std::string received(65535, '\0');
  const ssize_t n = recv(phone, received.data(), received.size(), 0);
  close(phone);
  ASSERT_GT(n, 0);
  // Cut to the bytes received, because ExpectLengthMatches takes everything after the headers as
  // the body. The check above keeps a negative result from being cast to a huge size.
  received.resize(static_cast<size_t>(n));
  TSDPClass sdp;
  ASSERT_TRUE(sdp.PutFromSIP(received));
  EXPECT_EQ(sdp.GetConnectionIP(), kPublic);
  EXPECT_TRUE(InRange(TSDPClass::GetMediaPort(sdp.Media[0])));
  ExpectLengthMatches(received);
  EXPECT_EQ(RelayedPorts("sent-1"), (std::vector<uint16_t>{40000, 40002}));
}

}  // namespace sdp_proxy_test
}  // namespace gs
