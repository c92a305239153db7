/*
 * Reads and writes the media path's packets byte by byte at fixed offsets. ParseRTPHeader turns a
 * datagram into a TRTPDataInfo whose PayloadStart tells GetRTPPayload where the payload begins,
 * and ParseTelephoneEvent chains the two. For audio, DecodePayload fills a packet's Data and
 * DataSize, which DetectSilence and SetVal then read, so decoding comes first. The RTCP side
 * builds packets in a new string, or walks a compound datagram and overwrites its SSRC fields
 * where they lie.
 */
#include "voip/RTPUnit.h"

#include <array>
#include <cinttypes>
#include <cstdio>

#include "voip/RTLoggerUnit.h"

namespace gs {

namespace {

constexpr int64_t kRTPFixedHeader = 12;
constexpr int64_t kRTCPCommonHeader = 8;

// RTCP packet types (RFC 3550, 4585) and the older 72-76 range that RTCP
// shares with RTP payload types once the marker bit is taken in.
constexpr uint8_t kRTCPSenderReport = 200;
constexpr uint8_t kRTCPTransportFeedback = 205;
constexpr uint8_t kRTCPPayloadFeedback = 206;
// NACK and PLI share the value 1 because a feedback format means something only together with its
// packet type: 205 with 1 is NACK, 206 with 1 is PLI.
constexpr uint8_t kFeedbackNACK = 1;
constexpr uint8_t kFeedbackPLI = 1;
constexpr uint8_t kFeedbackFIR = 4;
constexpr uint8_t kFeedbackApplication = 15;

// Limits for the mean square of the amplified samples: a constant level of 142 gives 20164 and is
// voice, 99 gives 9801 and is silence. Between the two limits the share of zero crossings decides.
constexpr double kVoiceEnergy = 20000;
constexpr double kSilenceEnergy = 10000;
constexpr double kSilenceCrossings = 0.1;

// The readers and writers here check no bounds; the caller must have made sure that the bytes
// exist.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Read32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift, since a byte of 128 or more shifted by 24
  // would not fit a signed int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void Write32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void Append16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void Append32(std::string& out, uint32_t v) {
  Append16(out, static_cast<uint16_t>(v >> 16));
  Append16(out, static_cast<uint16_t>(v));
}

// Fills words in place, so that a record parsed into again and again keeps
// its lists' room.
void ReadWords(const uint8_t* p, int64_t count, std::vector<uint32_t>& words) {
  words.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) words[static_cast<size_t>(i)] = Read32(p + 4 * i);
}

int32_t SignOf(int16_t s) { return s > 0 ? 1 : (s < 0 ? -1 : 0); }

}  // namespace

// Walks the variable parts with position. With two CSRC words and an extension of three words the
// payload starts at 12 + 8 + 4 + 12 = 36.
bool ParseRTPHeader(const uint8_t* Data, int64_t Len, TRTPDataInfo& Info) {
  if (!Data || Len < kRTPFixedHeader) return false;
  TRTPHeader& h = Info.Header;
  h.Version = Data[0] >> 6;
  h.Padding = (Data[0] >> 5) & 1;
  h.Extension = (Data[0] >> 4) & 1;
  h.CSRC = Data[0] & 0x0F;
  h.Marker = Data[1] >> 7;
  h.Payload = Data[1] & 0x7F;
  h.Sequence = Read16(Data + 2);
  h.TimeStamp = Read32(Data + 4);
  h.SSRC = Read32(Data + 8);

  // Every count is checked against the bytes present before it sizes a list.
  int64_t position = kRTPFixedHeader;
  if (h.CSRC != 0) {
    if (Len < position + 4 * h.CSRC) return false;
    ReadWords(Data + position, h.CSRC, h.CSRCList);
    position += 4 * h.CSRC;
  } else {
    // Info may be reused from packet to packet, so lists that this header lacks are emptied;
    // otherwise the words of an earlier packet would show up as this one's.
    h.CSRCList.clear();
  }
  if (h.Extension == 1) {
    if (Len - position < 4) return false;
    const int64_t count = Read16(Data + position + 2);
    if (Len < position + 4 + 4 * count) return false;
    h.XProfile = Read16(Data + position);
    ReadWords(Data + position + 4, count, h.XList);
    position += 4 + 4 * count;
  } else {
    h.XList.clear();
    h.XProfile = 0;
  }
  // Set only after all length checks have held. After a false result it still has its earlier
  // value and must not be used.
  Info.PayloadStart = static_cast<int32_t>(position);
  return true;
}

bool ParseRTPHeaderString(const std::string& Data, TRTPDataInfo& Info) {
  return ParseRTPHeader(reinterpret_cast<const uint8_t*>(Data.data()), static_cast<int64_t>(Data.size()), Info);
}

std::string BuildRTPHeader(const TRTPHeader& Header) {
  const uint8_t csrc = Header.CSRC & 0x0F;
  const bool extension = Header.Extension & 1;
  std::string out;
  out.reserve(static_cast<size_t>(kRTPFixedHeader + 4 * csrc + (extension ? 4 + 4 * Header.XList.size() : 0)));
  // Each field is masked to its width so that an oversized value cannot spill into its neighbour.
  // Version 2 with nothing else set gives 0x80.
  out.push_back(static_cast<char>((Header.Version & 3) << 6 | (Header.Padding & 1) << 5 | extension << 4 | csrc));
  out.push_back(static_cast<char>((Header.Marker & 1) << 7 | (Header.Payload & 0x7F)));
  Append16(out, Header.Sequence);
  Append32(out, Header.TimeStamp);
  Append32(out, Header.SSRC);
  for (size_t i = 0; i < csrc; ++i) Append32(out, i < Header.CSRCList.size() ? Header.CSRCList[i] : 0);
  if (extension) {
    // The length field counts 32-bit words in 16 bits.
    const size_t count = Header.XList.size() < 0xFFFF ? Header.XList.size() : 0xFFFF;
    Append16(out, Header.XProfile);
    Append16(out, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) Append32(out, Header.XList[i]);
  }
  return out;
}

// Asking for two bytes, though only the first is tested here, lets IsRTCPPacket read byte 1
// without a check of its own.
bool IsRTPVersion2(const uint8_t* Data, int64_t Len) { return Data && Len >= 2 && (Data[0] >> 6) == 2; }

bool IsRTCPPacket(const uint8_t* Data, int64_t Len) {
  if (!IsRTPVersion2(Data, Len)) return false;
  const uint8_t type = Data[1];
  // Byte 1 is compared whole. Payload types 72 to 76 with the marker bit set read as 200 to 204,
  // so an RTP packet with such a type counts as RTCP either way.
  return (type >= 72 && type <= 76) || (type >= 200 && type <= 206);
}

int32_t GetRTPPayloadType(const uint8_t* Data, int64_t Len) {
  if (!Data || Len < 2) return -1;
  return Data[1] & 0x7F;
}

void SetRTPPayloadType(uint8_t* Data, int64_t Len, uint8_t PayloadType) {
  if (!Data || Len <= 1) return;
  // PayloadType has to be below 128, because its top bit would be merged into the marker. Byte
  // 0xE5 (marker, type 101) changed to type 0 becomes 0x80.
  Data[1] = static_cast<uint8_t>(PayloadType | (Data[1] & 0x80));
}

const uint8_t* GetRTPPayload(const uint8_t* Data, int64_t Len, const TRTPDataInfo& Info, int64_t& PayloadLen) {
  // Info must come from a successful parse of this same datagram; the length is then 0 or more.
  PayloadLen = Len - Info.PayloadStart;
  return Data + Info.PayloadStart;
}

bool ParseTelephoneEvent(const uint8_t* Data, int64_t Len, TRTPTelephoneEvent& Event) {
  TRTPDataInfo info;
  if (!ParseRTPHeader(Data, Len, info) || info.Header.Payload != kTelephoneEventPayload) return false;
  int64_t payloadLen = 0;
  const uint8_t* payload = GetRTPPayload(Data, Len, info, payloadLen);
  // The four payload bytes 05 8A 03 20 read as key 5, end of event, volume 10 and duration 800.
  // Event is written only after this check, so a rejected datagram leaves it as it was.
  if (payloadLen < 4) return false;
  Event.Event = payload[0];
  Event.EndOfEvent = (payload[1] & 0x80) != 0;
  Event.Reserved = (payload[1] & 0x40) != 0;
  Event.Volume = payload[1] & 0x3F;
  Event.Duration = Read16(payload + 2);
  Event.Marker = info.Header.Marker != 0;
  Event.Key = TelephoneEventToChar(Event.Event);
  return true;
}

char TelephoneEventToChar(uint8_t Event) {
  static constexpr char kKeys[] = "0123456789*#ABCD";
  return Event < 16 ? kKeys[Event] : '\0';
}

// ---- TRTPPacket ---------------------------------------------------------------

void TRTPPacket::DetectSilence(double Amplification) {
  // A decoded packet may hold up to 256 samples, but terms has room for 160, so the count is
  // limited before any loop.
  const int32_t n = DataSize < kRTPFrameSamples ? DataSize : kRTPFrameSamples;
  if (n <= 0) {
    // No samples: nothing heard, and no average to divide by.
    Energy = 0;
    ZeroCrossing = 0;
    SilenceState = ssSilence;
    return;
  }
  // The terms apart from their sum: they are worked out side by side, while
  // the sum keeps its order (and so its rounding).
  std::array<double, kRTPFrameSamples> terms;
  const double count = n;
  for (int32_t i = 0; i < n; ++i) terms[i] = (Data[i] / count) * Data[i];
  double energy = 0;
  for (int32_t i = 0; i < n; ++i) energy += terms[i];
  // Each sample against the one before it, with no count carried between
  // them, so that the loop runs on whole vectors.
  int32_t crossings = 0;
  for (int32_t i = 1; i < n; ++i) {
    const int32_t s = SignOf(Data[i]);
    // A zero sample counts as a crossing even after another zero. Sixteen crossings in 160 samples
    // give 0.1, which still passes as voice in the middle band; seventeen do not.
    crossings += (s == 0) | (s != SignOf(Data[i - 1]));
  }
  Energy = energy;
  ZeroCrossing = static_cast<double>(crossings) / n;

  // Energy grows with the square of the level, so the factor is applied twice: a mean square of
  // 6000 amplified by 2 is judged as 24000. The stored Energy stays unamplified.
  const double e = Energy * Amplification * Amplification;
  bool voice;
  if (e > kVoiceEnergy)
    voice = true;
  else if (e < kSilenceEnergy)
    voice = false;
  else
    voice = ZeroCrossing <= kSilenceCrossings;
  SilenceState = voice ? ssVoice : ssSilence;
}

void TRTPPacket::SetVal(int16_t Val) {
  const int32_t n = DataSize < kRTPFrameSamples ? DataSize : kRTPFrameSamples;
  for (int32_t i = 0; i < n; ++i) Data[i] = Val;
}

bool TRTPPacket::DecodePayload(const TG711Codec& Codec, const uint8_t* Payload, int64_t Len, bool& CutLogged) {
  const bool cut = Len > kRTPPacketSamples;
  // G.711 has one byte per sample, so the byte count is also the sample count. A negative length
  // decodes nothing and leaves DataSize 0.
  const int64_t n = cut ? kRTPPacketSamples : (Len > 0 ? Len : 0);
  int64_t written = 0;
  Codec.decode(Payload, n, Data.data(), written);
  DataSize = static_cast<int32_t>(n);
  if (cut && !CutLogged) {
    // Set before the logger is looked up, so the first cut uses up the stream's one log line even
    // when there is no logger.
    CutLogged = true;
    if (TRTLogger* logger = RTLogger()) {
      char line[160];
      std::snprintf(line, sizeof line, " RTP payload of %" PRId64 " samples from SSRC %08" PRIX32 " cut to %d\r\n",
                    Len, Info.Header.SSRC, kRTPPacketSamples);
      logger->Debug(RTLogTime() + line);
    }
  }
  return cut;
}

// ---- TRTCPClass -----------------------------------------------------------------

std::string TRTCPClass::Generate(TRTCPHeader& Header, const std::string& Data) {
  std::string out;
  out.reserve(kRTCPCommonHeader + Header.FB.size() + Data.size());
  out.push_back(static_cast<char>((Header.Version & 3) << 6 | (Header.Padding & 1) << 5 | (Header.FMT & 0x1F)));
  out.push_back(static_cast<char>(Header.PacketType));
  // The length field counts 32-bit words less one: 4 bytes of FB and 8 of Data make 20 bytes,
  // written as 4.
  Append16(out, static_cast<uint16_t>((kRTCPCommonHeader + Header.FB.size() + Data.size()) / 4 - 1));
  Append32(out, Header.SSRC);
  out += Header.FB;
  out += Data;
  return out;
}

std::string TRTCPClass::GenerateFIR(uint32_t SourceSSRC, uint32_t DestSSRC, uint8_t Seq) {
  std::string out;
  out.reserve(20);
  out.push_back(static_cast<char>(0x80 | kFeedbackFIR));
  out.push_back(static_cast<char>(kRTCPPayloadFeedback));
  // Five words in all, less one; the three zero bytes at the end are needed to reach them.
  Append16(out, 4);
  Append32(out, SourceSSRC);
  Append32(out, DestSSRC);  // media source: the stream asked for a key frame
  Append32(out, DestSSRC);  // the FCI entry's SSRC
  out.push_back(static_cast<char>(Seq));
  out.append(3, '\0');
  return out;
}

bool TRTCPClass::Parse(uint8_t* Data, int64_t Len, uint32_t PatchSourceSSRC, uint32_t PatchDestSSRC) {
  if (!IsRTCPPacket(Data, Len)) return false;
  uint8_t* p = Data;
  int64_t remaining = Len;
  // A part that is too short or not RTCP ends the walk, but the packets before it stay patched and
  // the result is still true.
  while (remaining >= kRTCPCommonHeader && IsRTCPPacket(p, remaining)) {
    const uint8_t fmt = p[0] & 0x1F;
    const uint8_t type = p[1];
    // Even a length field of 0 gives 4 bytes, so each turn moves forward and the loop ends.
    const int64_t size = 4 * (static_cast<int64_t>(Read16(p + 2)) + 1);
    // A field is patched only when it lies inside both the datagram and its
    // own packet: a short packet must not have the next packet's header
    // overwritten as if it were its SSRC.
    const int64_t room = size < remaining ? size : remaining;
    auto patch = [&](int64_t offset, uint32_t value) {
      if (offset + 4 <= room) Write32(p + offset, value);
    };
    if (PatchSourceSSRC != 0) patch(4, PatchSourceSSRC);
    if (PatchDestSSRC != 0) {
      if (type == kRTCPSenderReport) {
        // Offset 28 is the SSRC of the first report block, after 8 header and 20 sender bytes. A
        // report without blocks is 28 bytes long, so the room check skips it.
        patch(28, PatchDestSSRC);
      } else if (type == kRTCPTransportFeedback && fmt == kFeedbackNACK) {
        patch(8, PatchDestSSRC);
      } else if (type == kRTCPPayloadFeedback) {
        if (fmt == kFeedbackPLI) {
          patch(8, PatchDestSSRC);
        } else if (fmt == kFeedbackFIR) {
          // A full intra request names the stream twice, as GenerateFIR writes it, and both places
          // must agree.
          patch(8, PatchDestSSRC);
          patch(12, PatchDestSSRC);
        } else if (fmt == kFeedbackApplication) {
          patch(20, PatchDestSSRC);
        }
      }
    }
    // Counted with the declared size, not with room, so a truncated last packet ends the loop
    // before p could pass the end of the datagram.
    remaining -= size;
    if (remaining <= 0) break;
    p += size;
  }
  return true;
}

}  // namespace gs
