// The SDP model: offers of real user agents read and written back byte for
// byte, the line rules callers rely on, the browser transformation both ways,
// bodies in SIP messages, malformed bodies and the reader's bounds. Every
// body we write is parsed again by sofia-sip, which must see the same
// connection address, ports and formats as our model.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"
#include "voip/tests/SIPTestText.h"
#include "voip/SDPClass.h"

#ifdef GS_HAVE_SOFIASIP
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>
#endif

namespace gs {
namespace sdp_class_test {

using test::CRLF;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(GS_TEST_DATA_DIR) + "/sdp/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Message(const std::string& body, const std::string& type = "application/sdp") {
  return CRLF("INVITE sip:bob@example.org SIP/2.0\nCall-ID: c1\nContent-Type: " + type +
              "\nContent-Length: 999\n\n") +
         body;
}

// What a reader of the body sees: connection address, and per stream port
// and formats.
struct TView {
  std::string Connection;
  std::vector<std::pair<unsigned long, std::string>> Streams;
};

TView OurView(const TSDPClass& sdp) {
  TView view{sdp.GetConnectionIP(), {}};
  for (const TSDPMediaStream& stream : sdp.Media) view.Streams.emplace_back(TSDPClass::GetMediaPort(stream), stream.List);
  return view;
}

#ifdef GS_HAVE_SOFIASIP
// sofia-sip's reading of the same text; false with a reason when it refuses.
bool SofiaView(const std::string& text, TView& view, std::string& error) {
  auto* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  sdp_parser_t* parser = sdp_parse(home, text.data(), static_cast<issize_t>(text.size()), 0);
  const sdp_session_t* session = sdp_session(parser);
  bool ok = session != nullptr;
  if (!ok) error = sdp_parsing_error(parser) ? sdp_parsing_error(parser) : "no session";
  if (ok) {
    const sdp_connection_t* c = session->sdp_connection;
    if (!c && session->sdp_media) c = session->sdp_media->m_connections;
    view.Connection = c && c->c_address ? c->c_address : "";
    for (const sdp_media_t* m = session->sdp_media; m; m = m->m_next) {
      std::string formats;
      if (m->m_rtpmaps) {
        for (const sdp_rtpmap_t* r = m->m_rtpmaps; r; r = r->rm_next)
          formats += (formats.empty() ? "" : " ") + std::to_string(r->rm_pt);
      } else {
        for (const sdp_list_t* f = m->m_format; f; f = f->l_next)
          formats += (formats.empty() ? "" : " ") + std::string(f->l_text);
      }
      view.Streams.emplace_back(m->m_port, formats);
    }
  }
  sdp_parser_free(parser);
  su_home_unref(home);
  return ok;
}
#endif

// Our written body, parsed again by sofia-sip, reads as our model reads it.
void ExpectPeerAgrees(const TSDPClass& sdp, const std::string& what) {
#ifdef GS_HAVE_SOFIASIP
  TView theirs;
  std::string error;
  ASSERT_TRUE(SofiaView(sdp.Get(), theirs, error)) << what << ": " << error << "\n" << sdp.Get();
  const TView ours = OurView(sdp);
  EXPECT_EQ(theirs.Connection, ours.Connection) << what;
  EXPECT_EQ(theirs.Streams, ours.Streams) << what;
#else
  (void)sdp;
  if (test::UnderCI()) FAIL() << "sofia-sip (libsofia-sip-ua-dev) is not installed: " << what;
#endif
}

// Offers of a softphone, of sipp and of a browser come back byte for byte,
// and after pointing them elsewhere another reader agrees with ours.
TEST(SDPClass, RealOffersRoundTrip) {
  struct TCase {
    const char* File;
    const char* Connection;
    size_t Streams;
  } cases[] = {{"baresip-offer.sdp", "127.0.0.2", 1},
               {"sipp-offer.sdp", "127.0.0.1", 1},
               {"browser-offer.sdp", "192.0.2.44", 2}};
  for (const TCase& c : cases) {
    const std::string body = Fixture(c.File);
    ASSERT_FALSE(body.empty()) << c.File;
    const std::string message = Message(body);
    TSDPClass sdp;
    ASSERT_TRUE(sdp.PutFromSIP(message)) << c.File;
    EXPECT_EQ(sdp.Get(), body) << c.File;
    EXPECT_EQ(sdp.GetConnectionIP(), c.Connection) << c.File;
    ASSERT_EQ(sdp.Media.size(), c.Streams) << c.File;
    std::string written = message;
    sdp.GetToSIP(written);
    EXPECT_EQ(written, CRLF("INVITE sip:bob@example.org SIP/2.0\nCall-ID: c1\nContent-Type: application/sdp\n"
                            "Content-Length: ") +
                           std::to_string(body.size()) + "\r\n\r\n" + body)
        << c.File;
    ExpectPeerAgrees(sdp, c.File);

    sdp.SetConnectionIP("198.51.100.7");
    for (size_t k = 0; k < sdp.Media.size(); ++k)
      TSDPClass::SetMediaPort(sdp.Media[k], static_cast<uint16_t>(30000 + 2 * k));
    EXPECT_EQ(sdp.GetConnectionIP(), "198.51.100.7") << c.File;
    ExpectPeerAgrees(sdp, std::string(c.File) + " rewritten");
  }
}

TEST(SDPClass, BodiesInMessages) {
  // Content types: the header's value alone, in any letter case.
  struct TType {
    std::string Header;
    bool SDP;
  } types[] = {{"Content-Type: application/sdp", true},
               {"Content-Type: APPLICATION/SDP", true},
               {"c: application/sdp", true},
               {"Content-Type: application/sdp;charset=utf-8", false},
               {"Content-Type: text/plain", false},
               {"", false}};
  for (const TType& t : types)
    EXPECT_EQ(TSDPClass::IsSDPInSIP(CRLF("INVITE sip:b@x SIP/2.0\n" + t.Header + "\n\nv=0\n")), t.SDP) << t.Header;

  // A body after LF LF is found; only the length line of the header part
  // changes, and it names the new body's bytes.
  const std::string lf = "INVITE sip:b@x SIP/2.0\nContent-Type: application/sdp\nContent-Length: 4\nX: y\n\n"
                         "v=0\no=- 1 2 IN IP4 10.0.0.1\nm=audio 4000 RTP/AVP 0\n";
  EXPECT_EQ(GetSIPBodyOffset(lf), static_cast<int32_t>(lf.find("v=0") + 1));
  TSDPClass sdp;
  ASSERT_TRUE(sdp.PutFromSIP(lf));
  std::string out = lf;
  sdp.GetToSIP(out);
  const std::string body = "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";
  EXPECT_EQ(out, "INVITE sip:b@x SIP/2.0\nContent-Type: application/sdp\nX: y\nContent-Length: " +
                     std::to_string(body.size()) + "\n\n" + body);

  // No blank line: no body, and the message is left alone.
  std::string bare = "v=0\r\nm=audio 4000 RTP/AVP 0\r\n";
  EXPECT_EQ(GetSIPBodyOffset(bare), 0);
  EXPECT_FALSE(sdp.PutFromSIP(bare, true));
  sdp.GetToSIP(bare);
  EXPECT_EQ(bare, "v=0\r\nm=audio 4000 RTP/AVP 0\r\n");

  // A body whose first line is an m= line: streams read, no session line.
  TSDPClass media;
  EXPECT_FALSE(media.Put("m=audio 4000 RTP/AVP 0\r\na=sendrecv\r\n"));
  ASSERT_EQ(media.Media.size(), 1u);
  EXPECT_EQ(media.Media[0].Attributes.size(), 1u);

  // A body put into a message replaces the old one and gets its length.
  std::string data = CRLF("INVITE sip:b@x SIP/2.0\nContent-Type: text/plain\nContent-Length: 3\n\nold");
  TSDPClass::AddSDPToSIP(data, "v=0\r\n", false);
  EXPECT_EQ(data, CRLF("INVITE sip:b@x SIP/2.0\nContent-Length: 5\nContent-Type: application/sdp\n\nv=0\n"));
}

TEST(SDPClass, LineRules) {
  TSDPClass sdp;
  ASSERT_TRUE(sdp.Put(CRLF("v=0\no=- 7 9 IN IP4 10.0.0.1\ns=-\nc=IN IP4 10.0.0.1/127/2\nt=0 0\n"
                           "a=acap:1 crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY\n"
                           "m=audio 49170/2 RTP/AVP 0\na=rtcp-mux\na=rtcp-fb:0 nack\na=rtcp:53020\n"
                           "a=ssrc-group:FID 1 2\na=ssrc:1 cname:x\na=rtpmap:0 PCMU/8000\n"
                           "m=video 0 RTP/AVP \na=rtcp:53022 IN IP4 10.0.0.1\n")));
  ASSERT_EQ(sdp.Media.size(), 2u);
  TSDPAttributes& audio = sdp.Media[0].Attributes;

  // "rtcp" names a=rtcp only; "ssrc" is not "ssrc-group"; ";" filters away
  // everything; a filter piece must be in the value.
  EXPECT_EQ(TSDPClass::FindAttribute(audio, "rtcp", "a"), 2);
  EXPECT_EQ(TSDPClass::FindAttribute(audio, "ssrc", "a"), 4);
  EXPECT_EQ(TSDPClass::FindAttribute(audio, "rtpmap", "a", ";"), -1);
  EXPECT_EQ(TSDPClass::FindAttribute(audio, "rtpmap", "a", "x; PCMU/"), 5);
  EXPECT_TRUE(sdp.FindPayload("PCMU/", sdp.Media[0]));
  EXPECT_FALSE(sdp.FindPayload("PCMA/", sdp.Media[0]));
  TSDPAttributes copied;
  EXPECT_TRUE(TSDPClass::CopyAttribute(audio, copied, "ssrc", "a"));
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].Value, "ssrc:1 cname:x");

  // Deleting keeps the other lines' indexes.
  const intptr_t rtpmap = TSDPClass::FindAttribute(audio, "rtpmap", "a");
  EXPECT_TRUE(TSDPClass::DeleteAttribute(audio, "rtcp", "a"));
  EXPECT_EQ(audio[0].Value, "rtcp-mux");
  EXPECT_EQ(TSDPClass::FindAttribute(audio, "rtpmap", "a"), rtpmap);
  EXPECT_EQ(TSDPClass::FindAttribute(audio, "rtcp", "a"), -1);

  // Values: after the name, or through a capability line.
  EXPECT_EQ(TSDPClass::FindAttributeValue(audio, "ssrc", "a"), "1 cname:x");
  EXPECT_EQ(sdp.FindMediaAttributeValue(sdp.Media[0], "crypto", "a", "", "acap"),
            "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY");
  EXPECT_EQ(TSDPClass::AddAttribute(audio, "fmtp", "0 x=1", "a"), static_cast<intptr_t>(audio.size()) - 1);
  EXPECT_EQ(audio.back().Value, "fmtp:0 x=1");

  // Ports: the count goes; an address-less a=rtcp keeps one blank.
  EXPECT_EQ(TSDPClass::GetMediaPort(sdp.Media[0]), 49170);
  TSDPClass::SetMediaPort(sdp.Media[0], 40000);
  EXPECT_EQ(sdp.Media[0].Port, "40000");
  sdp.SetConnectionIP("192.0.2.9");
  TSDPClass::SetMediaPort(sdp.Media[1], 40002);

  EXPECT_EQ(sdp.Get(), CRLF("v=0\no=- 7 9 IN IP4 192.0.2.9\ns=-\nc=IN IP4 192.0.2.9\nt=0 0\n"
                            "a=acap:1 crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY\n"
                            "m=audio 40000 RTP/AVP 0\na=rtcp-mux\na=rtcp-fb:0 nack\n"
                            "a=ssrc-group:FID 1 2\na=ssrc:1 cname:x\na=rtpmap:0 PCMU/8000\na=fmtp:0 x=1\n"
                            "m=video 40002 RTP/AVP \na=rtcp:40002 IN IP4 192.0.2.9\n"));

  // A bare a=rtcp port stays address-less after a port change.
  TSDPMediaStream bare{"audio", "4000", "RTP/AVP", "0", {{"a", "rtcp:4001"}}};
  TSDPClass::SetMediaPort(bare, 5000);
  EXPECT_EQ(bare.Attributes[0].Value, "rtcp:5000 ");

  // Streams: removal past the end takes the last one.
  sdp.RemoveMedia(7);
  ASSERT_EQ(sdp.Media.size(), 1u);
  EXPECT_EQ(sdp.Media[0].Type_, "audio");
  EXPECT_EQ(sdp.FindMedia("video"), -1);
}

TEST(SDPClass, PayloadTypeOfACodec) {
  const std::string browser = Fixture("browser-offer.sdp");
  EXPECT_EQ(TSDPClass::GetSDPPayloadValue(Message(browser), "video", " VP8/"), 96);
  EXPECT_EQ(TSDPClass::GetSDPPayloadValue(Message(browser), "video", " AV1/"), -1);
  EXPECT_EQ(TSDPClass::GetSDPPayloadValue(Message(browser), "text", " VP8/"), -1);
  // A bare body has no blank line before it: nothing is found.
  EXPECT_EQ(TSDPClass::GetSDPPayloadValue(browser, "video", " VP8/"), -1);
}

std::vector<std::string> Lines(const TSDPAttributes& attributes) {
  std::vector<std::string> lines;
  for (const TSDPAttribute& a : attributes)
    if (!a.Attribute.empty()) lines.push_back(a.Attribute + "=" + a.Value);
  return lines;
}

bool Holds(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines)
    if (line.starts_with(prefix)) return true;
  return false;
}

// The browser's offer made plain, per stream, and a plain offer made secure.
TEST(SDPClass, TransportTransformation) {
  struct TCase {
    const char* Kind;
    size_t Index;
    const char* Transport;
    bool Response;
    const char* List;
    const char* LastLine;
  } cases[] = {
      {"audio offer", 0, "RTP/AVP", false, "0 8 101", "a=sendrecv"},
      {"audio answer", 0, "RTP/AVP", true, "111 63 9 0 8 13 110 126", "a=sendrecv"},
      {"video", 1, "RTP/AVP", false, "96 97 100", "a=sendonly"},
  };
  for (const TCase& c : cases) {
    TSDPClass sdp;
    ASSERT_TRUE(sdp.PutFromSIP(Message(Fixture("browser-offer.sdp"))));
    // Callers transform every stream in order; the first one brings the
    // session's connection line.
    for (size_t k = 0; k <= c.Index; ++k)
      TSDPClass::TransformMediaTransport(c.Transport, sdp, static_cast<intptr_t>(k), c.Response);
    const TSDPMediaStream& stream = sdp.Media[c.Index];
    const std::vector<std::string> lines = Lines(stream.Attributes);
    EXPECT_EQ(stream.Transport, c.Transport) << c.Kind;
    EXPECT_EQ(stream.List, c.List) << c.Kind;
    for (const char* gone : {"a=ice-", "a=candidate:", "a=fingerprint:", "a=ssrc", "a=mid:", "a=msid:", "a=rtcp:",
                             "a=rtcp-mux", "a=setup:", "c="})
      EXPECT_FALSE(Holds(lines, gone)) << c.Kind << " " << gone;
    ASSERT_FALSE(lines.empty()) << c.Kind;
    EXPECT_EQ(lines.back(), c.LastLine) << c.Kind;
    EXPECT_TRUE(Holds(lines, "a=extmap:")) << c.Kind;
    if (std::string(c.Kind) == "video") {
      EXPECT_TRUE(Holds(lines, "a=rtpmap:96 VP8/90000"));
      EXPECT_TRUE(Holds(lines, "a=rtcp-fb:96 nack"));
    }
    if (std::string(c.Kind) == "audio offer")
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
                (std::vector<std::string>{"a=fmtp:101 0-15", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000",
                                          "a=rtpmap:101 telephone-event/8000"}));
    if (c.Index == 0)
      EXPECT_EQ(Lines(sdp.Attributes),
                (std::vector<std::string>{"v=0", "o=- 2000 1000 IN IP4 127.0.0.1", "s=session",
                                          "c=IN IP4 127.0.0.1", "t=0 0",
                                          "a=msid-semantic: WMS 6b5f3c1e-2d4a-4f0b-9a77-1c2d3e4f5a6b"}))
          << c.Kind;
    ExpectPeerAgrees(sdp, c.Kind);
  }

  // Back: a plain offer's streams for a browser keep SSRCs and direction,
  // with the connection line at media level.
  TSDPClass sdp;
  ASSERT_TRUE(sdp.Put(CRLF("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=-\nc=IN IP4 10.0.0.1\nt=0 0\n"
                           "m=audio 4000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=recvonly\na=ssrc:5 cname:y\n"
                           "m=video 4002 RTP/AVP 96\na=ssrc-group:FID 7 8\na=rtpmap:96 VP8/90000\na=ssrc:7 cname:y\n")));
  TSDPClass::TransformMediaTransport("UDP/TLS/RTP/SAVPF", sdp, 0, true);
  TSDPClass::TransformMediaTransport("UDP/TLS/RTP/SAVPF", sdp, 1, false);
  EXPECT_EQ(sdp.Get(), CRLF("v=0\no=- 2000 1000 IN IP4 127.0.0.1\ns=session\nt=0 0\n"
                            "m=audio 4000 UDP/TLS/RTP/SAVPF 0\na=rtpmap:0 PCMU/8000\nc=IN IP4 127.0.0.1\n"
                            "a=ssrc:5 cname:y\na=recvonly\n"
                            "m=video 4002 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 VP8/90000\nc=IN IP4 127.0.0.1\n"
                            "a=ssrc:7 cname:y\na=ssrc-group:FID 7 8\n"));
  ExpectPeerAgrees(sdp, "made secure");

  // An index outside the streams changes nothing.
  const std::string before = sdp.Get();
  TSDPClass::TransformMediaTransport("RTP/AVP", sdp, 2, false);
  TSDPClass::TransformMediaTransport("RTP/AVP", sdp, -1, false);
  EXPECT_EQ(sdp.Get(), before);
  EXPECT_FALSE(TSDPClass::IsSRTP("RTP/AVPF"));
  EXPECT_TRUE(TSDPClass::IsSRTP("rtp/avp"));
}

// Bodies that are not what they claim: the model reads what it can and
// never fails otherwise.
TEST(SDPClass, MalformedBodies) {
  struct TCase {
    const char* Name;
    std::string Body;
    bool Put;
    size_t Streams;
    const char* Connection;
  } cases[] = {
      {"empty", "", false, 0, ""},
      {"no equals signs", "hello\r\nworld\r\n", false, 0, ""},
      {"empty types and values", "=x\r\nv=\r\n = \r\n", false, 0, ""},
      {"NUL and high bytes", std::string("v=0\0\xff\r\nc=IN\r\n", 13), true, 0, ""},
      {"bare m", "v=0\r\nm=\r\nm=audio\r\n", true, 1, ""},
      {"short c", "v=0\r\nc=IN IP4\r\n", true, 0, ""},
      {"port not a number", "v=0\r\nm=audio 9x9/2 RTP/AVP 0\r\n", true, 1, ""},
      {"port over 16 bits", "v=0\r\nm=audio 70000 RTP/AVP 0\r\n", true, 1, ""},
      {"only line feeds", "\n\n\n\n", false, 0, ""},
      {"c in a stream only", "v=0\r\nm=audio 1 RTP/AVP 0\r\nc=IN IP4 10.1.1.1\r\n", true, 1, "10.1.1.1"},
  };
  for (const TCase& c : cases) {
    TSDPClass sdp;
    EXPECT_EQ(sdp.Put(c.Body), c.Put) << c.Name;
    EXPECT_EQ(sdp.Media.size(), c.Streams) << c.Name;
    EXPECT_EQ(sdp.GetConnectionIP(), c.Connection) << c.Name;
    for (TSDPMediaStream& stream : sdp.Media) TSDPClass::SetMediaPort(stream, TSDPClass::GetMediaPort(stream));
    sdp.SetConnectionIP("192.0.2.1");
    TSDPClass again;
    again.Put(sdp.Get());
    EXPECT_EQ(again.Get(), sdp.Get()) << c.Name;
  }
  TSDPClass sdp;
  sdp.Put("v=0\r\nm=audio 70000 RTP/AVP 0\r\n");
  EXPECT_EQ(TSDPClass::GetMediaPort(sdp.Media[0]), 70000 & 0xFFFF);
}

// More lines or streams than allowed: refused whole, nothing kept.
TEST(SDPClass, ReaderBounds) {
  std::string lines = "v=0\r\n";
  for (int i = 0; i < 4095; ++i) lines += "a=x:" + std::to_string(i) + "\r\n";
  std::string streams = "v=0\r\n";
  for (int i = 0; i < 64; ++i) streams += "m=audio " + std::to_string(4000 + 2 * i) + " RTP/AVP 0\r\n";
  struct TCase {
    const char* Name;
    std::string Body;
    bool Within;
  } cases[] = {{"4096 lines", lines, true},
               {"4097 lines", lines + "a=y\r\n", false},
               {"4097 without a last line feed", lines + "a=y", false},
               {"64 streams", streams, true},
               {"65 streams", streams + "m=video 1 RTP/AVP 0\r\n", false},
               {"65 streams, indented", streams + " m=video 1 RTP/AVP 0\r\n", false},
               // The reader trims control bytes and blanks round the type,
               // so these are streams too and the writer would write them so.
               {"65 streams, a NUL first", streams + std::string(1, '\0') + "m=video 1 RTP/AVP 0\r\n", false},
               {"65 streams, a blank before =", streams + "m\x01 =video 1 RTP/AVP 0\r\n", false}};
  for (const TCase& c : cases) {
    TSDPClass sdp;
    EXPECT_EQ(sdp.Put(c.Body), c.Within) << c.Name;
    EXPECT_EQ(sdp.Overflow, !c.Within) << c.Name;
    if (!c.Within) EXPECT_TRUE(sdp.Attributes.empty() && sdp.Media.empty()) << c.Name;
  }
  TSDPClass small;
  small.MaxStreams = 1;
  EXPECT_FALSE(small.Put("v=0\r\nm=audio 1 RTP/AVP 0\r\nm=video 2 RTP/AVP 0\r\n"));
  EXPECT_TRUE(small.Overflow);
}

}  // namespace sdp_class_test
}  // namespace gs
