// Unit JitterBufferUnit: the receive side of one conference party's audio.
// Datagrams arrive in any order through Put; the mixer takes one 20 ms
// frame of 160 samples per cycle through Get. In between, packets are
// ordered by sequence number in a ring of 24 slots (playback waits for 4),
// packets far outside the ring's window wait in a side store of 24 (a
// sender that restarted its numbering), frames are cut from packets of any
// length, silent frames are suppressed with a hysteresis, and an automatic
// gain brings quiet and loud speakers to one level.
//
// Sequence numbers are compared in serial-number arithmetic (the signed
// 16-bit difference), so the wrap from 65535 to 0 is seamless.
//
// The buffer has no lock: Put and Get run under the owning party's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "voip/RTPUnit.h"

namespace gs {

// What the buffer asks of the party that owns it. The party decodes (it owns
// the codec and picks the law from the payload type) and names itself in the
// log lines.
class IJitterParty {
public:
  virtual ~IJitterParty() = default;
  // Decodes the datagram's G.711 payload into Packet.Data; Packet.DataSize
  // := the samples decoded. Packet.Info is already parsed.
  virtual void DecodePacket(const uint8_t* Datagram, int64_t Len, TRTPPacket& Packet) = 0;
  // The identity the log lines show in hexadecimal.
  virtual uint64_t JitterLogIdentity() const = 0;
};

inline constexpr uint32_t kJitterSlots = 24;
// Packets buffered before playback starts (and again after the ring ran dry).
inline constexpr uint32_t kJitterKeepMin = 4;

using TJitterPacketPtr = std::unique_ptr<TRTPPacket>;
using TPackets = std::array<TJitterPacketPtr, kJitterSlots>;

// The signed distance from From to To in serial-number arithmetic.
inline int32_t SequenceDistance(uint16_t From, uint16_t To) {
  return static_cast<int16_t>(static_cast<uint16_t>(To - From));
}

class TJitterBuffer;

namespace JitterBufferUnit {

// The ring: offset k lives in slot (FFirstIndex + k) mod FCapacity; empty
// slots inside the window are gaps. Owns its packets. (Not the foundation's
// statistics ring of the same name.)
class TCyclicBuffer : public TObject {
public:
  explicit TCyclicBuffer(uint32_t Capacity_);

  // Puts Packet at offset I, replacing (and freeing) what is there. False
  // (Packet freed) for I beyond the capacity or no packet.
  bool AddIth(uint32_t I, TJitterPacketPtr Packet);
  // Puts Packet at its sequence distance from the minimum (offset 0 when
  // the ring is empty). False (Packet freed) outside the window.
  bool AddPacket(TJitterPacketPtr Packet);
  TRTPPacket* GetIth(uint32_t I) const;
  TRTPPacket* GetLast() const;
  // Takes offset 0 out (null for a gap or an empty ring).
  TJitterPacketPtr PopFirst();
  bool Empty() const { return FCount == 0; }
  uint32_t GetCount() const { return FCount; }
  // The sequence number of offset 0 as far as offsets equal sequence
  // distances: the last entry's number minus FCount - 1; 0 when the last
  // entry is a gap or the ring is empty. May be below 0 across the wrap.
  int32_t GetMinSequence() const;
  // Removes up to MaxFlush gaps, packing the rest into slots 0, 1, ...
  uint32_t FlushNilPackets(uint32_t MaxFlush);
  // Clears, then puts Buffer[0 .. Number - 1] at offsets 0 .. Number - 1.
  void Fill(TPackets& Buffer, uint32_t Number);
  void Clear();

private:
  uint32_t Slot(uint32_t Offset) const { return (FFirstIndex + Offset) % FCapacity; }

  std::vector<TJitterPacketPtr> FPackets;
  uint32_t FCapacity;
  uint32_t FCount = 0;
  uint32_t FFirstIndex = 0;
};

}  // namespace JitterBufferUnit

// The side store: a first-in first-out ring of packets that all lie ahead of
// the ring's window (FuturePackets) or all behind it.
class TJitterStorage : public TObject {
public:
  explicit TJitterStorage(TJitterBuffer* Buffer);

  bool IsEmpty() const { return Count == 0; }
  void Add(TJitterPacketPtr Packet, bool Future);
  // Moves the largest run of stored packets (sequence numbers less than 24
  // above the run's first) into the ring through the buffer's Fill.
  void Get();

  TJitterBuffer* ParentBuffer;
  TPackets Packets;
  uint16_t FirstIndex = 0;
  uint16_t FreeIndex = 0;
  uint16_t Count = 0;
  bool FuturePackets = true;
  uint32_t Dropped = 0;
  uint32_t Added = 0;

private:
  void DropAll();
};

// The automatic gain: measures the loud end of the party's voice (the fifth
// largest packet energy of a period) and scales frames towards one level.
class TJitterIntensityAnalyzer : public TObject {
public:
  explicit TJitterIntensityAnalyzer(TJitterBuffer* ParentBuffer_);

  void AnalyzePacket(const TRTPPacket& Packet);
  void AmplifyIfNeeded(TRTPPacket& Packet);
  double GetAmplification() const { return AmplificationNeeded ? Amplification : 1.0; }
  void SuggestAmplification(double Level);
  void Log(const std::string& Text);

  int32_t ProcessedPacketCount = 0;
  bool AmplificationNeeded = false;
  double Amplification = 1.0;
  TFixedHeap<double> FixedHeap;
  bool Initial = true;
  int32_t OverDrivenCount = 0;
  TJitterBuffer* ParentBuffer;
};

class TJitterBuffer : public TObject {
public:
  // Reads DisableSilenceDetection and DisableAutoAmplification once, here.
  explicit TJitterBuffer(IJitterParty* Party);
  // Logs the final statistics when SIPLogLevel is not 0.
  ~TJitterBuffer() override;
  TJitterBuffer(const TJitterBuffer&) = delete;
  TJitterBuffer& operator=(const TJitterBuffer&) = delete;

  // Takes one received datagram; the caller keeps its buffer.
  void Put(const uint8_t* buffer, int64_t len);
  // One frame of 160 samples, owned by the caller, or null (no audio this
  // cycle).
  TJitterPacketPtr Get(bool peek = false);
  // The ring's head packet. Without peek it is taken out and owned by the
  // caller; with peek it stays in the ring.
  TRTPPacket* GetInternal(bool peek, bool IncreaseSent, TJitterPacketPtr& Taken);
  void Fill(TPackets& buffer, uint16_t number);
  virtual void LogMessage(const std::string& msg);

  bool SilenceDetection = true;
  TSilenceState LastSilenceState = ssUnknown;
  std::unique_ptr<TJitterIntensityAnalyzer> IntensityAnalyzer;
  TSilenceState HistorySilence = ssUnknown;
  int32_t HistorySilenceStrength = 0;
  IJitterParty* ParentParty;
  std::unique_ptr<TJitterStorage> Storage;
  std::unique_ptr<JitterBufferUnit::TCyclicBuffer> FPackets;
  bool KeepMin = true;
  int32_t PacketSize = kRTPFrameSamples;
  int32_t Position = 0;
  uint32_t Received = 0;
  uint32_t Dummy = 0;
  uint32_t Unsupported = 0;
  uint32_t Late = 0;
  uint32_t Dropped = 0;
  uint32_t Added = 0;
  uint32_t Sent = 0;
  uint32_t BufferEmpty = 0;
  // Header-only datagrams of a supported payload type: counted and dropped
  // (a frame cannot be cut from a packet of no samples).
  uint32_t Empty = 0;

  // Whether the per-packet lines are written (SIPLogLevel exactly 4).
  static bool PacketLogging();
  void LogStatus(const std::string& msg);

private:
  void PreparePacket(const uint8_t* buffer, int64_t len, TRTPPacket& Packet);
  void DetectPacketSilence(TRTPPacket& Packet);
  void AddToRing(TJitterPacketPtr Packet);
  void RefillFromStorage();
  int32_t CountLeading(TSilenceState State, uint32_t Max);
  int32_t HistoryStrength(TSilenceState State) const;
  void UpdateHistory(TSilenceState State);
  void DropFirst();
  void Compress();
};

}  // namespace gs
