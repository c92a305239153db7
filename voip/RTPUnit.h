// Unit RTPUnit: the packet-level operations of the media path. The RTP fixed
// header with its CSRC list and header extension, telephone-event payloads,
// telling RTCP from RTP, building RTCP packets and full intra requests,
// rewriting the SSRC fields of compound RTCP datagrams, and the decoded audio
// frame with its voice/silence classification. Wire fields are big-endian.
// Nothing here keeps state between calls except the packet objects.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/VclBase.h"
#include "voip/G711Codec.h"

namespace gs {

struct TRTPHeader {
  uint8_t Version = 0;
  uint8_t Padding = 0;    // P bit
  uint8_t Extension = 0;  // X bit
  uint8_t CSRC = 0;       // CSRC count, 0-15
  uint8_t Marker = 0;
  uint8_t Payload = 0;  // payload type, 0-127
  uint16_t Sequence = 0;
  uint32_t TimeStamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRCList;
  // The header extension's 32-bit words.
  std::vector<uint32_t> XList;
  // The extension's 16-bit profile-defined field, kept so that a header
  // copied from a received packet is written back as it came.
  uint16_t XProfile = 0;
};

struct TRTPDataInfo {
  TRTPHeader Header;
  // Byte offset of the payload in the datagram.
  int32_t PayloadStart = 0;
};

struct TRTCPHeader {
  uint8_t Version = 0;
  uint8_t Padding = 0;
  uint8_t FMT = 0;  // report count or feedback message type, 5 bits
  uint8_t PacketType = 0;
  uint16_t Length = 0;  // the builder computes the length and ignores this
  uint32_t SSRC = 0;    // the sender's
  // The bytes between the sender SSRC and the payload (for feedback
  // messages the media source SSRC).
  std::string FB;
};

struct TRTPTelephoneEvent {
  uint8_t Event = 0;
  bool EndOfEvent = false;
  bool Reserved = false;
  uint8_t Volume = 0;  // 0-63
  uint32_t Duration = 0;
  bool Marker = false;  // the RTP marker bit of the packet
  char Key = 0;
};

enum TSilenceState : uint8_t { ssSilence, ssVoice, ssUnknown, ssMixed };

// One 20 ms frame at 8000 samples per second.
inline constexpr int32_t kRTPFrameSamples = 160;
using TRTPDataArr = std::array<int16_t, kRTPFrameSamples>;
using TRTPDataArrays = std::vector<TRTPDataArr>;

inline constexpr int32_t kRTPPacketSamples = 256;
inline constexpr uint8_t kTelephoneEventPayload = 101;

// One received or assembled audio frame.
class TRTPPacket : public TObject {
public:
  TRTPPacket() = default;

  // Classifies the first min(DataSize, 160) samples, amplified by
  // Amplification, as voice or silence; a frame of no samples is silence.
  void DetectSilence(double Amplification);
  double GetEnergy() const { return Energy; }
  // Sets the first min(DataSize, 160) samples to Val.
  void SetVal(int16_t Val);
  // Decodes a G.711 payload into Data with the codec's law. A payload longer
  // than Data holds is cut to its 256 samples; the first cut of a stream
  // (CutLogged false on entry) is written to the real-time log and sets
  // CutLogged. True when it cut.
  bool DecodePayload(const TG711Codec& Codec, const uint8_t* Payload, int64_t Len, bool& CutLogged);

  double ZeroCrossing = 0;
  double Energy = 0;
  TRTPDataInfo Info;
  std::array<int16_t, kRTPPacketSamples> Data{};
  int32_t DataSize = 0;
  TSilenceState SilenceState = ssUnknown;
};

// True when a complete header was read. Below 12 bytes Info is untouched;
// when the CSRC list or the extension runs past Len the fixed fields are
// already set. The version is not tested and padding stays in the payload.
bool ParseRTPHeader(const uint8_t* Data, int64_t Len, TRTPDataInfo& Info);
bool ParseRTPHeaderString(const std::string& Data, TRTPDataInfo& Info);
// The header on the wire: the fixed fields, CSRC words (0 for any the list
// lacks) and, with Extension 1, the profile field, the length in words and
// the words of XList.
std::string BuildRTPHeader(const TRTPHeader& Header);
bool IsRTPVersion2(const uint8_t* Data, int64_t Len);
bool IsRTCPPacket(const uint8_t* Data, int64_t Len);
// Byte 1 without the marker bit; -1 below 2 bytes.
int32_t GetRTPPayloadType(const uint8_t* Data, int64_t Len);
// Replaces the payload type, keeping the marker bit.
void SetRTPPayloadType(uint8_t* Data, int64_t Len, uint8_t PayloadType);
// The payload after a parsed header; PayloadLen := Len - PayloadStart.
const uint8_t* GetRTPPayload(const uint8_t* Data, int64_t Len, const TRTPDataInfo& Info, int64_t& PayloadLen);
bool ParseTelephoneEvent(const uint8_t* Data, int64_t Len, TRTPTelephoneEvent& Event);
// "0"-"9", "*", "#", "A"-"D" for the codes 0-15; the character 0 otherwise.
char TelephoneEventToChar(uint8_t Event);

class TRTCPClass {
public:
  // The packet: common header with the computed length, sender SSRC, FB,
  // then Data. The caller keeps the total a multiple of 4.
  static std::string Generate(TRTCPHeader& Header, const std::string& Data);
  // A full intra request from SourceSSRC for DestSSRC's stream.
  static std::string GenerateFIR(uint32_t SourceSSRC, uint32_t DestSSRC, uint8_t Seq);
  // Whether the datagram is RTCP; rewrites, in place, the sender SSRC of
  // every packet (PatchSourceSSRC not 0) and the media source fields of the
  // packet types that carry one (PatchDestSSRC not 0).
  static bool Parse(uint8_t* Data, int64_t Len, uint32_t PatchSourceSSRC, uint32_t PatchDestSSRC);
};

}  // namespace gs
