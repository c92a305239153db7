// The relay's datagram path over a slot pair without sockets: arbitrary
// sources, conference headers and datagrams. The input is a flags byte
// (bit 0: the slot latched already, bit 1: IPv6 source, bit 2: the slot
// sends to the caller), a source address (4 or 16 bytes) and port (2), then
// a conference header up to a NUL byte and the datagram after it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/MD5.h"
#include "fuzz/FuzzHarness.h"
#include "mime/MimeUnitText.h"
#include "voip/RTPRelay.h"
#include "voip/RTPUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"

GS_FUZZ_START_UNITS("UTC")

namespace {

constexpr const char* kCallID = "fuzz-call";
constexpr const char* kKey = "fuzz-key";
int gRulesAsked = 0;

gs::TSIPService* Setup() {
  gs::TSIPService* service = gs::StartSIPService();
  FUZZ_CHECK(service != nullptr);
  service->ConferenceKey = kKey;
  service->RTPSlots.resize(2);
  service->CallTable->TrackMessage(std::string("INVITE sip:b@example.org SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1\n"
                                               "From: <sip:a@example.org>;tag=1\nTo: <sip:b@example.org>\n"
                                               "Call-ID: ") +
                                       kCallID + "\nCSeq: 1 INVITE\nContent-Length: 0\n\n",
                                   nullptr);
  gs::TSIPEntries entries = gs::SIPEntries();
  // A rule that keeps "#" to itself.
  entries.RTPDTMFRelay = [](gs::TSIPCall&, bool, char digit) {
    ++gRulesAsked;
    return digit != '#';
  };
  gs::SetSIPEntries(entries);
  return service;
}

void ResetSlot(gs::TRTPData& slot, intptr_t pair, bool caller, const std::string& dest, const std::string& remote) {
  slot = gs::TRTPData();
  slot.CallID = kCallID;
  slot.Caller = caller;
  slot.TimeStamp = 1;
  slot.Pair = pair;
  slot.DestIP = slot.ConnectionIP = dest;
  slot.DestPort = 4000;
  slot.RemoteIP = remote;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static gs::TSIPService* service = Setup();
  const uint8_t flags = data[0];
  const bool v6 = (flags & 2) != 0;
  const size_t addressBytes = v6 ? 16 : 4;
  if (size < 1 + addressBytes + 2) return 0;
  sockaddr_storage source{};
  socklen_t length = 0;
  const uint8_t* p = data + 1;
  const uint16_t port = static_cast<uint16_t>(p[addressBytes] << 8 | p[addressBytes + 1]);
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(source);
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, p, 16);
    a.sin6_port = htons(port);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(source);
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, p, 4);
    a.sin_port = htons(port);
    length = sizeof a;
  }
  const std::string rest(reinterpret_cast<const char*>(p + addressBytes + 2), size - 1 - addressBytes - 2);
  const size_t cut = rest.find('\0');
  const std::string conf = rest.substr(0, cut);
  const std::string datagram = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

  gs::TRTPData& slot = service->RTPSlots[0];
  gs::TRTPData& pair = service->RTPSlots[1];
  ResetSlot(slot, 1, (flags & 4) != 0, "192.0.2.10", "192.0.2.10");
  ResetSlot(pair, 0, (flags & 4) == 0, "10.0.0.7", "192.0.2.20");
  slot.PairSet = (flags & 1) != 0;

  // The conference header: a leg counts only with the exact signature.
  slot.Conf = conf;
  gs::CacheConf(slot, kCallID);
  const std::string hash = gs::URLParamValue("hash", conf, ',', false, std::string(), true);
  FUZZ_CHECK(slot.IsConference == (!conf.empty() && hash == gs::MD5String(std::string(kCallID) + ":" + kKey, true)));
  FUZZ_CHECK(!slot.IsBackground || slot.IsMergeCall);

  // The source: only the pair's party may re-target the pair.
  const gs::TRTPData before = pair;
  const bool accepted = gs::CheckNATSource(0, reinterpret_cast<const sockaddr*>(&source), length);
  if (!accepted) {
    FUZZ_CHECK(pair.DestIP == before.DestIP && pair.DestPort == before.DestPort);
  } else if (pair.DestIP != before.DestIP || pair.DestPort != before.DestPort) {
    FUZZ_CHECK(pair.DestIP == "192.0.2.20" || pair.DestIP == "10.0.0.7");
    FUZZ_CHECK(pair.DestPort == port);
  }
  FUZZ_CHECK(slot.PairSet == (accepted || (flags & 1) != 0));

  // The datagram: the rules see only the first packet of an event.
  const int asked = gRulesAsked;
  const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
  const auto len = static_cast<int32_t>(datagram.size());
  const bool forward = gs::ProcessRTPDTMF(0, bytes, len);
  gs::TRTPTelephoneEvent event;
  const bool first = gs::ParseTelephoneEvent(bytes, len, event) && event.Marker;
  FUZZ_CHECK(gRulesAsked == asked + (first ? 1 : 0));
  FUZZ_CHECK(forward == !(first && event.Key == '#'));
  return 0;
}
