// A media datagram from the network: the RTP header with its lists, a
// telephone event, the RTCP test and the in-place SSRC rewrite of a compound
// RTCP datagram; and the same bytes as the samples of a frame, with a sample
// count of any value, through the voice/silence decision.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "voip/RTPUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  const int64_t len = static_cast<int64_t>(size);
  const std::string datagram(reinterpret_cast<const char*>(data), size);

  gs::TRTPDataInfo info;
  if (gs::ParseRTPHeader(data, len, info)) {
    const gs::TRTPHeader& h = info.Header;
    FUZZ_CHECK(info.PayloadStart >= 12 && info.PayloadStart <= len);
    FUZZ_CHECK(h.CSRCList.size() == h.CSRC);
    FUZZ_CHECK(h.Extension || h.XList.empty());
    // What was read is written back as it came.
    FUZZ_CHECK(gs::BuildRTPHeader(h) == datagram.substr(0, static_cast<size_t>(info.PayloadStart)));
    int64_t payloadLen = -1;
    const uint8_t* payload = gs::GetRTPPayload(data, len, info, payloadLen);
    FUZZ_CHECK(payload == data + info.PayloadStart && payloadLen == len - info.PayloadStart);
  }

  gs::TRTPTelephoneEvent event;
  if (gs::ParseTelephoneEvent(data, len, event)) {
    FUZZ_CHECK(gs::GetRTPPayloadType(data, len) == gs::kTelephoneEventPayload);
    FUZZ_CHECK(event.Volume <= 63 && event.Duration <= 0xFFFF);
  }

  std::vector<uint8_t> copy(data, data + size);
  const bool rtcp = gs::IsRTCPPacket(data, len);
  FUZZ_CHECK(gs::TRTCPClass::Parse(copy.data(), len, 0x11111111u, 0x22222222u) == rtcp);
  // Only whole patched words change, and never the first four bytes.
  if (!rtcp && size > 0) FUZZ_CHECK(std::memcmp(copy.data(), data, size) == 0);
  if (size >= 4) FUZZ_CHECK(std::memcmp(copy.data(), data, 4) == 0);
  for (size_t i = 0; i < size; ++i) {
    if (copy[i] == data[i]) continue;
    FUZZ_CHECK(copy[i] == 0x11 || copy[i] == 0x22);
  }

  gs::TRTPPacket packet;
  if (size >= 2) {
    packet.DataSize = static_cast<int16_t>(data[0] | data[1] << 8);
    const size_t samples = std::min<size_t>((size - 2) / 2, packet.Data.size());
    for (size_t i = 0; i < samples; ++i)
      packet.Data[i] = static_cast<int16_t>(data[2 + 2 * i] | data[3 + 2 * i] << 8);
  }
  packet.DetectSilence(size % 7);
  FUZZ_CHECK(packet.Energy >= 0 && std::isfinite(packet.Energy));
  FUZZ_CHECK(packet.ZeroCrossing >= 0 && packet.ZeroCrossing <= 1);
  FUZZ_CHECK(packet.SilenceState == gs::ssSilence || packet.SilenceState == gs::ssVoice);
  return 0;
}
