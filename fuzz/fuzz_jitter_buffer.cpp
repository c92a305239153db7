// A conference party's jitter buffer fed an arbitrary stream: each step puts
// a datagram (sequence number near the last one or anywhere, any payload
// type and length, loud or quiet samples, sometimes cut inside the header)
// or takes a frame. The buffer never holds more than its slots, every frame
// is 160 samples, and the frame position stays inside the packet size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "voip/JitterBufferUnit.h"

namespace {

class TFuzzParty : public gs::IJitterParty {
public:
  void DecodePacket(const uint8_t* Datagram, int64_t Len, gs::TRTPPacket& Packet) override {
    Codec.FCodec = Packet.Info.Header.Payload == 8 ? gs::aLaw : gs::uLaw;
    int64_t payloadLen = 0;
    const uint8_t* payload = gs::GetRTPPayload(Datagram, Len, Packet.Info, payloadLen);
    bool cutLogged = true;
    Packet.DataSize = 0;
    if (payloadLen <= 0) return;
    Packet.DataSize = Packet.DecodePayload(Codec, payload, payloadLen, cutLogged)
                          ? gs::kRTPPacketSamples
                          : static_cast<int32_t>(payloadLen);
  }
  uint64_t JitterLogIdentity() const override { return 1; }

  gs::TG711Codec Codec;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  TFuzzParty party;
  gs::TJitterBuffer buffer(&party);
  buffer.SilenceDetection = data[0] & 1;
  if (data[0] & 2) buffer.IntensityAnalyzer.reset();
  if (buffer.IntensityAnalyzer && (data[0] & 4)) buffer.IntensityAnalyzer->SuggestAmplification(data[0] * 40.0);

  uint16_t seq = 0;
  size_t at = 1;
  while (at + 4 <= size) {
    const uint8_t op = data[at];
    const uint8_t a = data[at + 1], b = data[at + 2], c = data[at + 3];
    at += 4;
    if ((op & 3) == 0) {
      auto frame = buffer.Get(false);
      if (frame) FUZZ_CHECK(frame->DataSize == gs::kRTPFrameSamples);
    } else {
      // Mostly near the last number (late, in the window, compressing,
      // future); sometimes anywhere.
      seq = (op & 4) ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(seq + static_cast<int8_t>(a));
      gs::TRTPHeader header;
      header.Version = (op & 8) ? 0 : 2;
      const uint8_t types[4] = {0, 8, 18, 0};
      header.Payload = types[op >> 4 & 3];
      header.Sequence = seq;
      std::string datagram = gs::BuildRTPHeader(header);
      const size_t samples = (op & 0x40) ? c : static_cast<size_t>(c) * 4 % 400;
      const uint8_t fill = (op & 0x80) ? 0xFF : b;  // silence or a level
      datagram.append(samples, static_cast<char>(fill));
      if (c == 7) datagram.resize(c);  // cut inside the fixed header
      buffer.Put(reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<int64_t>(datagram.size()));
    }
    FUZZ_CHECK(buffer.FPackets->GetCount() <= gs::kJitterSlots);
    FUZZ_CHECK(buffer.Storage->Count <= gs::kJitterSlots);
    FUZZ_CHECK(buffer.PacketSize >= 1 && buffer.PacketSize <= gs::kRTPPacketSamples);
    FUZZ_CHECK(buffer.Position >= 0 && buffer.Position < gs::kRTPPacketSamples);
  }
  FUZZ_CHECK(buffer.Dummy + buffer.Unsupported + buffer.Empty + buffer.Late <= buffer.Received);
  return 0;
}
