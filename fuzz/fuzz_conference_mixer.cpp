// A conference of three parties, without sockets, fed arbitrary datagrams:
// each step hands the next bytes (of a length the input gives) to one
// party's intake or runs a mixing cycle. Every decoded packet fits its
// store, every mixed sample stays inside the clip range and every encoded
// frame is 160 bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "voip/RTPConferenceMixer.h"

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
