// A SIP message read as a proxy reads it: a 1 KB INVITE parsed, then ten
// header and parameter values taken (Call-ID, CSeq, the first Via and its
// branch, the From tag, To, Max-Forwards, the first Contact, Content-Type and
// Content-Length). Ours: ParseData and the toolkit's readers on the text.
// Peer: libosip2's osip_message_parse and the same values from its model.
// Both sides add up the lengths of the values they read (libosip2 writes
// the values it keeps in parts out as text); the sums are printed once
// before the timed runs. CPU time, medians of five runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <osipparser2/osip_parser.h>

#include "plugin/UnitTable.h"
#include "voip/SIPTools.h"
#include "voip/SIPUnit.h"

namespace {

const std::string& Invite() {
  static const std::string text = [] {
    std::string sdp =
        "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\ns=Session\r\nc=IN IP4 192.0.2.101\r\n"
        "t=0 0\r\nm=audio 49170 RTP/AVP 0 8 97 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
        "a=rtpmap:97 iLBC/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
    std::string headers =
        "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
        "Via: SIP/2.0/UDP proxy.atlanta.example.com;branch=z9hG4bK4b43c2ff8.1;received=192.0.2.2\r\n"
        "Max-Forwards: 69\r\n"
        "To: Bob <sip:bob@biloxi.example.com>\r\n"
        "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
        "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
        "CSeq: 314159 INVITE\r\n"
        "Contact: <sip:alice@pc33.atlanta.example.com;transport=udp>\r\n"
        "Record-Route: <sip:proxy.atlanta.example.com;lr>\r\n"
        "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\r\n"
        "Supported: replaces, timer\r\n"
        "Subject: Project planning for the next quarter\r\n"
        "Organization: Atlanta Example\r\n"
        "User-Agent: Softphone/1.4.2\r\n"
        "Content-Type: application/sdp\r\n";
    return headers + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  }();
  return text;
}

size_t OursOnce(const std::string& text) {
  gs::TSIPServer server;
  server.ParseData(text, nullptr, nullptr);
  const gs::TSIPInfo& info = server.Info;
  const std::string via = gs::GetHeader(text, "Via: ", true, true);
  size_t sum = gs::GetHeader(text, "Call-ID: ").size();
  sum += gs::GetHeader(text, "CSeq: ").size();
  sum += via.size();
  sum += gs::GetHeaderParam(via, "branch").size();
  sum += gs::GetHeaderParam(info.From, "tag").size();
  sum += info.To_.size();
  sum += gs::GetHeader(text, "Max-Forwards: ").size();
  sum += info.Contact.size();
  sum += gs::GetHeader(text, "Content-Type: ").size();
  sum += gs::GetHeader(text, "Content-Length: ").size();
  return sum;
}

size_t Length(const char* s) { return s ? std::strlen(s) : 0; }

// The length of a text libosip2 wrote out, which is then freed.
size_t Written(int result, char** out) {
  if (result != 0 || !*out) return 0;
  const size_t length = std::strlen(*out);
  osip_free(*out);
  *out = nullptr;
  return length;
}

size_t PeerOnce(const std::string& text) {
  osip_message_t* message = nullptr;
  osip_message_init(&message);
  if (osip_message_parse(message, text.data(), text.size()) != 0) {
    osip_message_free(message);
    return 0;
  }
  size_t sum = 0;
  char* out = nullptr;
  // Values the model keeps in parts are written out as text, as ours reads them.
  sum += Written(osip_call_id_to_str(osip_message_get_call_id(message), &out), &out);
  sum += Written(osip_cseq_to_str(osip_message_get_cseq(message), &out), &out);
  osip_via_t* via = nullptr;
  osip_message_get_via(message, 0, &via);
  if (via) sum += Written(osip_via_to_str(via, &out), &out);
  osip_generic_param_t* branch = nullptr;
  if (via) osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
  if (branch) sum += Length(branch->gvalue);
  osip_generic_param_t* tag = nullptr;
  osip_from_get_tag(osip_message_get_from(message), &tag);
  if (tag) sum += Length(tag->gvalue);
  sum += Written(osip_to_to_str(osip_message_get_to(message), &out), &out);
  osip_header_t* forwards = nullptr;
  osip_message_get_max_forwards(message, 0, &forwards);
  if (forwards) sum += Length(forwards->hvalue);
  osip_contact_t* contact = nullptr;
  osip_message_get_contact(message, 0, &contact);
  if (contact) sum += Written(osip_contact_to_str(contact, &out), &out);
  sum += Written(osip_content_type_to_str(osip_message_get_content_type(message), &out), &out);
  if (osip_content_length_t* cl = osip_message_get_content_length(message)) sum += Length(cl->value);
  osip_message_free(message);
  return sum;
}

void BM_Ours(benchmark::State& state) {
  const std::string& text = Invite();
  size_t sum = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sum += OursOnce(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Ours)->Name("sip_parse_and_10_reads/ours")->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void BM_Peer(benchmark::State& state) {
  const std::string& text = Invite();
  size_t sum = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sum += PeerOnce(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Peer)->Name("sip_parse_and_10_reads/libosip2")->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  parser_init();
  std::printf("INVITE: %zu bytes; value bytes read: ours %zu, libosip2 %zu\n", Invite().size(), OursOnce(Invite()),
              PeerOnce(Invite()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  return 0;
}
