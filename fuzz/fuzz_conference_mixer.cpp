// A conference of three parties, without sockets, fed arbitrary datagrams:
// each step hands the next bytes (of a length the input gives) to one
// party's intake, to the video path's rewrite for a receiver, or runs a
// mixing cycle. Every decoded packet fits its store, every mixed sample
// stays inside the clip range and every encoded frame is 160 bytes; a
// forwarded video datagram keeps its length and all but its payload type
// (RTCP not even that), a receiver without a payload number gets no RTP,
// and no party triggers more than 8 key-frame requests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "voip/RTPConferenceMixer.h"
#include "voip/RTPConferenceVideo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::vector<std::unique_ptr<gs::TRTPCallParty>> owned;
  std::vector<gs::TRTPCallParty*> parties;
  for (int i = 0; i < 3; ++i) {
    owned.push_back(std::make_unique<gs::TRTPCallParty>());
    parties.push_back(owned.back().get());
  }
  std::minstd_rand random(1);
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = data[at], length = data[at + 1];
    at += 2;
    if ((op & 3) == 3) {
      std::vector<gs::TJitterPacketPtr> frames;
      std::vector<gs::TRTPPacket*> packets;
      for (gs::TRTPCallParty* party : parties) {
        frames.push_back(party->Get());
        packets.push_back(frames.back().get());
      }
      gs::TRTPDataArrays out;
      gs::MergeData(packets, parties, out, op & 4, random);
      FUZZ_CHECK(out.size() == parties.size());
      for (size_t i = 0; i < out.size(); ++i) {
        for (int16_t sample : out[i]) FUZZ_CHECK(sample >= -gs::kMixClip && sample <= gs::kMixClip);
        uint8_t encoded[640];
        FUZZ_CHECK(parties[i]->EncodeFrame(out[i], encoded) == gs::kRTPFrameSamples);
      }
      continue;
    }
    const size_t take = std::min<size_t>(size - at, (op & 0x80) ? length * 4u : length);
    gs::TRTPCallParty& party = *parties[op & 3];
    if (op & 0x20) {
      const std::string original(reinterpret_cast<const char*>(data + at), take);
      const auto* bytes = reinterpret_cast<const uint8_t*>(original.data());
      const bool rtcp = gs::IsRTCPPacket(bytes, static_cast<int64_t>(take));
      const int32_t payload = (op & 0x10) ? -1 : gs::VideoPayloadFromSDP(original);
      FUZZ_CHECK(payload >= -1 && payload <= 127);
      const int32_t used = payload >= 0 ? payload : (op & 0x10) ? -1 : length & 0x7F;
      std::string forwarded = original;
      const bool sent = gs::RewriteForReceiver(forwarded, used);
      FUZZ_CHECK(forwarded.size() == original.size());
      FUZZ_CHECK(sent == (rtcp || used >= 0));
      if (rtcp || take < 2) {
        FUZZ_CHECK(forwarded == original);
      } else if (sent) {
        FUZZ_CHECK((forwarded[1] & 0x7F) == used && (forwarded[1] & 0x80) == (original[1] & 0x80));
        FUZZ_CHECK(forwarded[0] == original[0] && forwarded.compare(2, std::string::npos, original, 2) == 0);
      }
      gs::TakeFIRTurn(party, static_cast<uint32_t>(at) * 97u);
      FUZZ_CHECK(party.FirProcessedCount <= gs::kMaxFIRRequests);
      FUZZ_CHECK(gs::TRTCPClass::GenerateFIR(0, 0, gs::NextFIRSeq(party)).size() == 20);
      at += take;
      continue;
    }
    if (op & 0x40) {
      // The decoder alone, on a parsed header.
      gs::TRTPPacket packet;
      if (gs::ParseRTPHeader(data + at, static_cast<int64_t>(take), packet.Info)) {
        std::lock_guard guard(party.CS);
        party.DecodePacket(data + at, static_cast<int64_t>(take), packet);
        FUZZ_CHECK(packet.DataSize <= gs::kRTPPacketSamples);
      }
    } else {
      party.Put(op & 3, data + at, static_cast<int32_t>(take));
    }
    at += take;
  }
  return 0;
}
