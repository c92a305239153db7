// Conference video: the key-frame request budget on a stepped clock, the
// payload-type rewrite, and the broadcaster's stream forwarded through the
// relay of the test SIP host to phones on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"
#include "voip/RTPConferenceVideo.h"
#include "voip/tests/RTPConferenceFixture.h"

namespace gs {
namespace {

// One receiver over 20 s of forwarded packets every 100 ms: at most 8
// requests, none sooner than 500 ms after the last.
TEST(RTPConferenceVideoTest, KeyFrameRequestBudget) {
  TRTPCallParty receiver;
  std::vector<uint32_t> sent;
  for (uint32_t now = 100000; now < 120000; now += 100)
    if (TakeFIRTurn(receiver, now)) sent.push_back(now);
  ASSERT_EQ(sent.size(), static_cast<size_t>(kMaxFIRRequests)) << "the ninth is never sent";
  EXPECT_EQ(sent[0], 100000u);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i] - sent[i - 1], 600u) << "more than 500 ms apart";

  // Exactly 500 ms later is not enough; the tick count wrapping is.
  TRTPCallParty other;
  other.FirProcessedTime = 0xFFFFFF00u;
  EXPECT_FALSE(TakeFIRTurn(other, 0xFFFFFF00u + 500));
  EXPECT_TRUE(TakeFIRTurn(other, static_cast<uint32_t>(0xFFFFFF00ull + 501)));
}

TEST(RTPConferenceVideoTest, RequestSequenceWraps) {
  TRTPCallParty broadcaster;
  std::vector<uint8_t> seqs;
  for (int i = 0; i < 257; ++i) seqs.push_back(NextFIRSeq(broadcaster));
  EXPECT_EQ(seqs[0], 1);
  EXPECT_EQ(seqs[254], 255);
  EXPECT_EQ(seqs[255], 0);
  EXPECT_EQ(seqs[256], 1);
  const std::string fir = TRTCPClass::GenerateFIR(0, 0, seqs[254]);
  ASSERT_EQ(fir.size(), 20u);
  EXPECT_EQ(static_cast<uint8_t>(fir[16]), 255);
}

std::string VideoPacket(uint8_t type, bool marker, uint16_t seq, uint32_t ssrc) {
  TRTPHeader header;
  header.Version = 2;
  header.Payload = type;
  header.Marker = marker;
  header.Sequence = seq;
  header.TimeStamp = seq * 3000u;
  header.SSRC = ssrc;
  return BuildRTPHeader(header) + std::string("\x90\xe0\x80\x10vp8-frame", 13);
}

// RTCP: a receiver report (201) or a sender report (200) of SSRC.
std::string Report(uint8_t type, uint32_t ssrc) {
  TRTCPHeader header;
  header.Version = 2;
  header.PacketType = type;
  header.SSRC = ssrc;
  return TRTCPClass::Generate(header, std::string(type == 200 ? 20 : 0, '\x07'));
}

TEST(RTPConferenceVideoTest, RewriteForReceiver) {
  struct TCase {
    const char* Name;
    std::string Data;
    int32_t Payload;
    bool Sent;
    int32_t Byte1;  // the second byte afterwards
  };
  const std::string rtp = VideoPacket(96, true, 5, 1);
  const TCase cases[] = {
      {"own number, marker kept", rtp, 97, true, 0x80 | 97},
      {"no marker", VideoPacket(96, false, 5, 1), 100, true, 100},
      {"sender report untouched", Report(200, 9), 97, true, 200},
      {"full intra request untouched", TRTCPClass::GenerateFIR(1, 2, 3), 97, true, 206},
      {"no VP8 negotiated: no video", rtp, -1, false, 0x80 | 96},
      {"no VP8 but RTCP still passes", Report(201, 9), -1, true, 201},
      {"number beyond seven bits", rtp, 200, false, 0x80 | 96},
      {"a single byte", std::string("\x80", 1), 97, true, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string data = c.Data;
    EXPECT_EQ(RewriteForReceiver(data, c.Payload), c.Sent);
    ASSERT_EQ(data.size(), c.Data.size());
    if (c.Byte1 >= 0) EXPECT_EQ(static_cast<uint8_t>(data[1]), c.Byte1);
    if (data.size() > 2) EXPECT_EQ(data.substr(2), c.Data.substr(2));
  }
}

// The phone's INVITE with its SDP, as the relay keeps it on the slot.
std::string PhoneSDP(const std::string& rtpmap) {
  return "INVITE sip:room@127.0.0.1 SIP/2.0\r\nCall-ID: v\r\nContent-Type: application/sdp\r\n\r\n"
         "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
         "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
         "m=video 4002 RTP/AVP 96 97\r\n" +
         rtpmap;
}

TEST(RTPConferenceVideoTest, PayloadFromSDP) {
  EXPECT_EQ(VideoPayloadFromSDP(PhoneSDP("a=rtpmap:97 VP8/90000\r\n")), 97);
  EXPECT_EQ(VideoPayloadFromSDP(PhoneSDP("a=rtpmap:96 H264/90000\r\na=rtpmap:98 VP8/90000\r\n")), 98);
  EXPECT_EQ(VideoPayloadFromSDP(PhoneSDP("a=rtpmap:96 H264/90000\r\n")), -1);
  EXPECT_EQ(VideoPayloadFromSDP(PhoneSDP("a=rtpmap:300 VP8/90000\r\n")), -1);
  EXPECT_EQ(VideoPayloadFromSDP(PhoneSDP("a=rtpmap:x VP8/90000\r\n")), -1);
  EXPECT_EQ(VideoPayloadFromSDP(""), -1);
}

// Video legs of "room" through the relay; the conference application's
// side is a socket on 127.0.0.9.
class RTPConferenceVideo : public test::TRTPConferenceHost {
public:
  struct TPhone {
    std::unique_ptr<test::TEndpoint> Socket;
    uint16_t ToApp = 0, ToPhone = 0;
    void Send(const std::string& data) const { Socket->SendTo(ToApp, data); }
  };
  TPhone Phone(const std::string& callID, int address, TRTPStreamMode mode, const std::string& rtpmap) {
    TPhone phone;
    phone.Socket = std::make_unique<test::TEndpoint>("127.0.0." + std::to_string(address));
    phone.ToApp = Leg(callID, *phone.Socket, App, phone.ToPhone, "video", mode, PhoneSDP(rtpmap));
    Merge(callID);
    return phone;
  }
  test::TEndpoint App{"127.0.0.9"};
};

struct TReceived {
  bool RTCP = false;
  int32_t Type = -1;  // RTP payload type, or the RTCP packet type
  bool Marker = false;
  uint32_t SSRC = 0;
  std::string Data;
};

TReceived Next(const test::TEndpoint& phone, int ms = 2000) {
  TReceived r;
  r.Data = phone.Receive(ms);
  const auto* bytes = reinterpret_cast<const uint8_t*>(r.Data.data());
  r.RTCP = IsRTCPPacket(bytes, static_cast<int64_t>(r.Data.size()));
  TRTPDataInfo info;
  if (r.RTCP) {
    r.Type = bytes[1];
  } else if (ParseRTPHeaderString(r.Data, info)) {
    r.Type = info.Header.Payload;
    r.Marker = info.Header.Marker;
    r.SSRC = info.Header.SSRC;
  }
  return r;
}

// The video thread forwards over the calls it saw when it woke, so a
// receiver that joined during a drain may miss a datagram: the sender
// repeats it until the receiver gets one, which is returned.
TReceived SendUntil(const RTPConferenceVideo::TPhone& from, const std::string& data, const test::TEndpoint& to) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    from.Send(data);
    TReceived r = Next(to, 300);
    if (!r.Data.empty()) return r;
  }
  return TReceived();
}

// The first phone to send sendrecv video broadcasts; their RTCP goes back
// to it beside the key-frame requests their arrival triggered, and they get
// its packets with their own VP8 number (none for a receiver without VP8)
// and its RTCP untouched.
TEST_F(RTPConferenceVideo, BroadcasterToEachReceiver) {
  TPhone a = Phone("v-a", 2, rsmSendRecv, "a=rtpmap:96 VP8/90000\r\n");
  TPhone b = Phone("v-b", 3, rsmSendRecv, "a=rtpmap:97 VP8/90000\r\n");
  TPhone c = Phone("v-c", 4, rsmSendRecv, "a=rtpmap:96 H264/90000\r\n");
  a.Send(VideoPacket(96, true, 1, 0xAAAA));
  const std::string fromB = Report(201, 0xBBBB), fromC = Report(201, 0xCCCC);
  b.Send(fromB);
  c.Send(fromC);
  // The first packet may have reached b already, or this one does.
  const std::string frame = VideoPacket(96, true, 2, 0xAAAA);
  const TReceived first = SendUntil(a, frame, *b.Socket);
  ASSERT_EQ(first.Data.size(), frame.size());
  EXPECT_EQ(first.Type, 97);
  EXPECT_TRUE(first.Marker);
  EXPECT_EQ(first.Data[0], frame[0]);
  EXPECT_EQ(first.Data.substr(8), frame.substr(8)) << "only the payload type changes";
  a.Send(VideoPacket(96, false, 3, 0xAAAA));
  const std::string senderReport = Report(200, 0xAAAA);
  a.Send(senderReport);
  bool unmarked = false;
  for (TReceived r = Next(*b.Socket); r.Data != senderReport; r = Next(*b.Socket)) {
    ASSERT_FALSE(r.Data.empty()) << "the sender report reaches the receiver untouched";
    EXPECT_EQ(r.Type, 97);
    EXPECT_EQ(r.SSRC, 0xAAAAu);
    unmarked = unmarked || !r.Marker;
  }
  EXPECT_TRUE(unmarked) << "the marker bit stays as it was";
  EXPECT_EQ(SendUntil(a, senderReport, *c.Socket).Data, senderReport) << "no VP8 negotiated: RTCP only, no video";

  // Meanwhile the broadcaster got the receivers' reports as they were, and
  // one key-frame request for each receiver it reached, numbered on.
  std::vector<std::string> reports;
  std::vector<uint8_t> requests;
  while (reports.size() < 2 || requests.size() < 2) {
    const TReceived r = Next(*a.Socket);
    ASSERT_TRUE(r.RTCP) << reports.size() << " reports, " << requests.size() << " requests";
    if (r.Type == 206) {
      ASSERT_EQ(r.Data.size(), 20u);
      requests.push_back(static_cast<uint8_t>(r.Data[16]));
    } else {
      reports.push_back(r.Data);
    }
  }
  EXPECT_EQ(reports, (std::vector<std::string>{fromB, fromC}));
  EXPECT_EQ(requests, (std::vector<uint8_t>{1, 2}));

}

// A send-only leg never becomes the broadcaster, nor does the
// application's stream on a Caller slot make one, and neither is forwarded;
// the first sendrecv phone to send then broadcasts. The receivers' RTCP sent
// while there is no broadcaster reaches no receiver: each phone sends once
// before the broadcaster, and the relay queues those first, so whatever of
// them were forwarded would come before the broadcaster's packet.
TEST_F(RTPConferenceVideo, ElectionAndWhatIsNeverForwarded) {
  TPhone s = Phone("v-s", 2, rsmSendOnly, "a=rtpmap:100 VP8/90000\r\n");
  TPhone t = Phone("v-t", 3, rsmSendOnly, "a=rtpmap:101 VP8/90000\r\n");
  TPhone a = Phone("v-a", 4, rsmSendRecv, "a=rtpmap:96 VP8/90000\r\n");
  s.Send(VideoPacket(100, true, 1, 0x5555));
  t.Send(Report(201, 0x7777));
  App.SendTo(a.ToPhone, VideoPacket(96, true, 1, 0x9999));
  const TReceived atS = SendUntil(a, VideoPacket(96, true, 2, 0xAAAA), *s.Socket);
  EXPECT_EQ(atS.SSRC, 0xAAAAu);
  EXPECT_EQ(atS.Type, 100);
  const TReceived atT = SendUntil(a, VideoPacket(96, true, 3, 0xAAAA), *t.Socket);
  EXPECT_EQ(atT.SSRC, 0xAAAAu);
  EXPECT_EQ(atT.Type, 101);
  // The broadcaster gets RTCP only (t's report may come once it
  // broadcasts), up to its first key-frame request.
  for (TReceived r = Next(*a.Socket); r.Type != 206; r = Next(*a.Socket)) {
    ASSERT_FALSE(r.Data.empty()) << "a key-frame request reaches the broadcaster";
    EXPECT_TRUE(r.RTCP) << "neither the send-only phone's video nor the application's reaches it";
  }
}

// ffmpeg broadcasts a VP8 test pattern from 127.0.0.2; a second ffmpeg on
// 127.0.0.3, told only of VP8 as payload 97, decodes what the conference
// forwards to it. The receiver's leg is send-only, so its first datagram
// (sent before its ffmpeg starts, to join) cannot make it the broadcaster.
TEST_F(RTPConferenceVideo, RealVP8StreamDecodesAtTheReceiver) {
  GS_REQUIRE_TOOL("ffmpeg");
  const std::string ffmpeg = test::FindTool("ffmpeg");
  TPhone receiver = Phone("v-r", 3, rsmSendOnly, "a=rtpmap:97 VP8/90000\r\n");
  receiver.Send(Report(201, 0x3333));
  const uint16_t receiverPort = receiver.Socket->Port;
  receiver.Socket.reset();  // ffmpeg takes the port over

  // The broadcaster's leg, for a port that ffmpeg then sends from.
  uint16_t senderPort = 0, toApp = 0, toPhone = 0;
  {
    test::TEndpoint probe("127.0.0.2");
    senderPort = probe.Port;
    toApp = Leg("v-f", probe, App, toPhone, "video", rsmSendRecv, PhoneSDP("a=rtpmap:96 VP8/90000\r\n"));
  }
  Merge("v-f");

  test::TempDir dir;
  const std::string sdp = dir / "receiver.sdp";
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.3\r\ns=-\r\nc=IN IP4 127.0.0.3\r\nt=0 0\r\nm=video "
                     << receiverPort << " RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\n";
  test::TChildProcess decoder;
  TSpawnOptions capture;
  capture.CaptureOutput = true;
  capture.MergeStderr = false;
  ASSERT_TRUE(decoder.Start({ffmpeg, "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                             "-analyzeduration", "1000000", "-i", sdp, "-frames:v", "10", "-f", "framemd5", "-"},
                            capture));
  // The broadcaster streams until the receiver has its frames (or 30 s
  // pass): a loaded machine may start the receiving ffmpeg late.
  test::TChildProcess broadcaster;
  TSpawnOptions quiet;
  quiet.OutputFile = dir / "broadcaster.log";
  ASSERT_TRUE(broadcaster.Start({ffmpeg, "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                 "testsrc=size=176x144:rate=25", "-t", "30", "-c:v", "libvpx", "-deadline",
                                 "realtime", "-g", "5", "-b:v", "300k", "-f", "rtp", "-payload_type", "96",
                                 "rtp://127.0.0.1:" + std::to_string(toApp) + "?localaddr=127.0.0.2&local_rtpport=" +
                                     std::to_string(senderPort) + "&pkt_size=1200"},
                                quiet));
  std::string frames;
  EXPECT_TRUE(decoder.ReadOutput(frames, 40000)) << "the receiver ends once it decoded its frames";
  EXPECT_TRUE(broadcaster.Running()) << "the broadcaster was still sending";
  int decoded = 0;
  for (size_t at = 0; at < frames.size();) {
    const size_t end = frames.find('\n', at);
    if (frames[at] != '#') ++decoded;
    at = end == std::string::npos ? frames.size() : end + 1;
  }
  EXPECT_EQ(decoded, 10) << frames;
}

}  // namespace
}  // namespace gs
