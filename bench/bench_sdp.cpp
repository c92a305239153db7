// The SDP model beside sofia-sip's SDP parser and printer: a 2 KB offer of a
// browser (ICE, DTLS, SSRCs, two streams) and a 300-byte offer of a desk
// phone, each parsed and written back as text. Ours: TSDPClass Put and Get.
// Peer: sdp_parse and sdp_print into a buffer. Both sides add up the bytes
// they wrote; the sums are printed once before the timed runs, and the two
// readings (connection address, stream ports) must agree. CPU time, medians
// of five runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include "bench/BenchMain.h"
#include "voip/SDPClass.h"

namespace {

// This offer has no connection line at session level, only one inside each stream, which is why
// PeerOnce needs its fallback to the first stream. Agree compares the written size with the size
// of this text, so an edit has to keep to a form that TSDPClass writes back at the same length.
const std::string& BrowserOffer() {
  static const std::string text =
        "v=0\r\n"
        "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "t=0 0\r\n"
        "a=group:BUNDLE 0 1\r\n"
        "a=extmap-allow-mixed\r\n"
        "a=msid-semantic: WMS 6b5f3c1e-2d4a-4f0b-9a77-1c2d3e4f5a6b\r\n"
        "m=audio 52814 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
        "c=IN IP4 192.0.2.44\r\n"
        "a=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=candidate:1467250027 1 udp 2122260223 192.0.2.44 52814 typ host generation 0 network-id 1\r\n"
        "a=candidate:2832116123 1 udp 1686052607 203.0.113.9 52814 typ srflx raddr 192.0.2.44 rport 52814 generation 0 network-id 1\r\n"
        "a=ice-ufrag:Vq3X\r\n"
        "a=ice-pwd:xX8d8n1kX5bH1FJ1p2Yk0f2a\r\n"
        "a=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF\r\n"
        "a=setup:actpass\r\n"
        "a=mid:0\r\n"
        "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
        "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
        "a=sendrecv\r\n"
        "a=msid:6b5f3c1e-2d4a-4f0b-9a77-1c2d3e4f5a6b 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\r\n"
        "a=rtcp-mux\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "a=rtcp-fb:111 transport-cc\r\n"
        "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
        "a=rtpmap:63 red/48000/2\r\n"
        "a=fmtp:63 111/111\r\n"
        "a=rtpmap:9 G722/8000\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:8 PCMA/8000\r\n"
        "a=rtpmap:13 CN/8000\r\n"
        "a=rtpmap:110 telephone-event/48000\r\n"
        "a=rtpmap:126 telephone-event/8000\r\n"
        "a=ssrc:2158837465 cname:QkXn2bRr0g3mZ9Pa\r\n"
        "a=ssrc:2158837465 msid:6b5f3c1e-2d4a-4f0b-9a77-1c2d3e4f5a6b 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\r\n"
        "m=video 52814 UDP/TLS/RTP/SAVPF 96 97 100\r\n"
        "c=IN IP4 192.0.2.44\r\n"
        "a=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=candidate:1467250027 1 udp 2122260223 192.0.2.44 52814 typ host generation 0 network-id 1\r\n"
        "a=ice-ufrag:Vq3X\r\n"
        "a=ice-pwd:xX8d8n1kX5bH1FJ1p2Yk0f2a\r\n"
        "a=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF\r\n"
        "a=setup:actpass\r\n"
        "a=mid:1\r\n"
        "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset\r\n"
        "a=sendonly\r\n"
        "a=msid:6b5f3c1e-2d4a-4f0b-9a77-1c2d3e4f5a6b 3a4b5c6d-7e8f-9012-3456-789abcdef012\r\n"
        "a=rtcp-mux\r\n"
        "a=rtcp-rsize\r\n"
        "a=rtpmap:96 VP8/90000\r\n"
        "a=rtcp-fb:96 goog-remb\r\n"
        "a=rtcp-fb:96 nack\r\n"
        "a=rtpmap:97 rtx/90000\r\n"
        "a=fmtp:97 apt=96\r\n"
        "a=rtpmap:100 H264/90000\r\n"
        "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=ssrc-group:FID 1107062213 3921741820\r\n"
        "a=ssrc:1107062213 cname:QkXn2bRr0g3mZ9Pa\r\n"
        "a=ssrc:3921741820 cname:QkXn2bRr0g3mZ9Pa\r\n";
  return text;
}

// Here the connection line stands at session level and the single stream has none, the opposite
// case to BrowserOffer.
const std::string& PhoneOffer() {
  static const std::string text =
        "v=0\r\n"
        "o=1001 2890844526 2890844527 IN IP4 192.0.2.101\r\n"
        "s=SIP Call\r\n"
        "c=IN IP4 192.0.2.101\r\n"
        "t=0 0\r\n"
        "m=audio 49170 RTP/AVP 0 8 18 101\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:8 PCMA/8000\r\n"
        "a=rtpmap:18 G729/8000\r\n"
        "a=fmtp:18 annexb=no\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:101 0-15\r\n"
        "a=ptime:20\r\n"
        "a=sendrecv\r\n";
  return text;
}

// What one side read from an offer, in a form both sides can fill: the connection address, the
// port of each stream in the order of the text, and the number of bytes written back.
struct TReading {
  std::string Connection;
  std::vector<unsigned long> Ports;
  size_t Written = 0;
};

// The checked variant of OursOnce: it does the same Put and Get but also collects the address and
// ports, work that stays out of the timed runs.
TReading Ours(const std::string& body) {
  gs::TSDPClass sdp;
  sdp.Put(body);
  TReading reading{sdp.GetConnectionIP(), {}, sdp.Get().size()};
  for (const gs::TSDPMediaStream& stream : sdp.Media) reading.Ports.push_back(gs::TSDPClass::GetMediaPort(stream));
  return reading;
}

size_t OursOnce(const std::string& body) {
  gs::TSDPClass sdp;
  sdp.Put(body);
  return sdp.Get().size();
}

// Parsed and printed in a home of its own, freed at the end, as a proxy
// would per message.
size_t PeerOnce(const std::string& body, TReading* reading = nullptr) {
  // An array of one, so that home can be passed as a pointer while it lives on the stack. The
  // parser and printer take their memory from it.
  su_home_t home[1] = {SU_HOME_INIT(home)};
  sdp_parser_t* parser = sdp_parse(home, body.data(), static_cast<issize_t>(body.size()), 0);
  size_t written = 0;
  // A text that does not parse gives no session; the result is then 0 bytes and an untouched
  // reading, which Agree turns down.
  if (sdp_session_t* session = sdp_session(parser)) {
    char buffer[8192];
    sdp_printer_t* printer = sdp_print(home, session, buffer, sizeof buffer, 0);
    // An output that does not fit the 8192 bytes counts as a printing error and leaves written at
    // 0, so a cut-off text is not taken for a good one.
    if (printer && !sdp_printing_error(printer)) written = sdp_message_size(printer);
    if (reading) {
      const sdp_connection_t* c = session->sdp_connection;
      // For the browser offer the session has no connection of its own, so the address comes from
      // the first stream: 192.0.2.44. Without this step the reading would stay empty and differ
      // from ours.
      if (!c && session->sdp_media) c = session->sdp_media->m_connections;
      reading->Connection = c && c->c_address ? c->c_address : "";
      // The streams form a linked list in the order of the text. The browser offer gives 52814
      // twice, the phone offer 49170 once.
      for (const sdp_media_t* m = session->sdp_media; m; m = m->m_next) reading->Ports.push_back(m->m_port);
      reading->Written = written;
    }
    sdp_printer_free(printer);
  }
  // The session belongs to the parser, so the reading has to hold copies of its strings by now,
  // not pointers into it.
  sdp_parser_free(parser);
  su_home_deinit(home);
  return written;
}

// Runs both sides once on each offer, prints the figures and reports whether they match. Both
// offers are gone through even if the first one differs, so the printout is complete.
bool Agree() {
  bool same = true;
  for (const std::string* body : {&BrowserOffer(), &PhoneOffer()}) {
    TReading theirs;
    PeerOnce(*body, &theirs);
    const TReading ours = Ours(*body);
    std::printf("offer of %zu bytes: written ours %zu, sofia-sip %zu; connection %s / %s; streams %zu / %zu\n",
                body->size(), ours.Written, theirs.Written, ours.Connection.c_str(), theirs.Connection.c_str(),
                ours.Ports.size(), theirs.Ports.size());
    // Ours has to write exactly as many bytes as it read. The peer only has to write something, as
    // its printer may lay out the same content at another length; address and ports must be equal,
    // the ports in order as well.
    same = same && ours.Connection == theirs.Connection && ours.Ports == theirs.Ports && theirs.Written > 0 &&
           ours.Written == body->size();
  }
  return same;
}

// Both sides are called through the same kind of function pointer, so the call itself costs them
// the same. The growing sum goes through DoNotOptimize, which keeps the compiler from dropping the
// work.
void Run(benchmark::State& state, const std::string& body, size_t (*once)(const std::string&)) {
  size_t sum = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sum += once(body));
  // Counts the bytes of the offer read, not those written, so the throughput of both sides rests
  // on the same number.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// A default argument is not part of a function's type, so PeerOnce with its second parameter does
// not fit the pointer Run takes; this wrapper does.
size_t PeerPlain(const std::string& body) { return PeerOnce(body); }

void BM_BrowserOurs(benchmark::State& state) { Run(state, BrowserOffer(), OursOnce); }
void BM_BrowserPeer(benchmark::State& state) { Run(state, BrowserOffer(), PeerPlain); }
void BM_PhoneOurs(benchmark::State& state) { Run(state, PhoneOffer(), OursOnce); }
void BM_PhonePeer(benchmark::State& state) { Run(state, PhoneOffer(), PeerPlain); }
// The CPU time is that of the whole process, while the wall clock decides how many iterations are
// run. Only the figures summed up over the five repetitions are reported.
BENCHMARK(BM_BrowserOurs)->Name("sdp_browser_2k_parse_write/ours")->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_BrowserPeer)->Name("sdp_browser_2k_parse_write/sofia-sip")->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_PhoneOurs)->Name("sdp_phone_300_parse_write/ours")->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_PhonePeer)->Name("sdp_phone_300_parse_write/sofia-sip")->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
