/*
 * Puts a party's RTP packets in sequence order and hands them out as frames of a fixed number of
 * samples. Put decodes a packet and, by its distance from the ring's first sequence number, places
 * it in the ring, parks it in the storage or drops it. Get cuts frames from the ring's head, and
 * an empty ring is refilled from the longest run in the storage. Voice packets arriving in Put
 * teach the analyzer a gain, which Get applies to outgoing frames. The methods take no lock of
 * their own, so calls on one buffer must not overlap.
 */
#include "voip/JitterBufferUnit.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "voip/RTLoggerUnit.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

// The most slots one Compress removes, missing and real packets together. Twelve fewer slots bring
// the largest distance that leads to compression, 35, down to 23, which is inside kCompressFrom.
constexpr uint32_t kCompressFlush = 12;
constexpr uint32_t kSilenceQueue = 12;
// A packet 1 to 191 numbers behind the ring's first is late; from 192 behind it is taken for a new
// numbering and stored.
constexpr int32_t kLateWindow = 192;
// Distances 0 to 23 go straight into the ring, 24 to 35 after a compression, and from kFutureFrom
// on into the storage.
constexpr int32_t kCompressFrom = 24;
constexpr int32_t kFutureFrom = 36;
constexpr int32_t kRunSpan = 24;
constexpr int32_t kGainPeriodFirst = 300;
constexpr int32_t kGainPeriod = 1800;
constexpr double kGainTarget = 5797;
constexpr double kGainMax = 4;
constexpr double kGainMin = 0.4;
// A suggested gain from 0.8 to 1.1 is close enough to 1 that frames are left unscaled.
constexpr double kGainRaiseAbove = 1.1;
constexpr double kGainLowerBelow = 0.8;
constexpr int32_t kOverDrivenLimit = 4;
constexpr int32_t kSampleMax = 32767;

constexpr const char* kLogLinePrefix = " RTP <<< Party: ";
constexpr const char* kTooLate = "Too late packet sequence: ";
constexpr const char* kNewSequence = "Dropping packets because of new packet sequence: %d ";
constexpr const char* kBufferEmpty = "RTP <<< Buffer is empty";
constexpr const char* kStorageAdding = "Adding packet %u to storage";
constexpr const char* kStorageDropped = "Storage dropped packet sequence: ";
constexpr const char* kStorageAdded = "Storage added packet sequence: ";
constexpr const char* kFilled = "Buffer filled from storage:";
constexpr const char* kFlushed = "Flushed nil packets from buffer: ";
constexpr const char* kFlushedOf = " kept out of ";
constexpr const char* kCompressed = "Compressed packets in buffer: ";
constexpr const char* kCompressedTo = " to ";
constexpr const char* kAfterCompression = "After Compression:";
constexpr const char* kStatus = "%s status:(%s), sent=%u, received=%u";
constexpr const char* kSuggested = "Suggested amplification =%.2f";
constexpr const char* kDecreases = "Amplification decreases to %.2f doe to high number of overdriven packets";

std::string Printf(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The nearest integer, halves to the even one, as nearbyint gives it in the
// default rounding mode. Where doubles are kept at double precision, adding
// and taking away 1.5 x 2^52 rounds a value below 2^51 in place, which the
// compiler can do for many samples at once.
double RoundHalfEven(double v) {
#if FLT_EVAL_METHOD == 0
  // The samples scaled here stay far below the limit: 32768 times the largest gain of 4 is 131072.
  // The two operations must stay in this order; a compiler mode that reorders floating-point sums
  // would cancel them and lose the rounding.
  constexpr double kShift = 6755399441055744.0;
  return (v + kShift) - kShift;
#else
  return std::nearbyint(v);
#endif
}

bool IsClear(TSilenceState State) { return State == ssSilence || State == ssVoice; }

}  // namespace

// ---- TCyclicBuffer ----------------------------------------------------------------

namespace JitterBufferUnit {

// A capacity of 0 becomes 1, so the remainder by FCapacity never divides by zero.
TCyclicBuffer::TCyclicBuffer(uint32_t Capacity_) : FPackets(Capacity_ ? Capacity_ : 1), FCapacity(Capacity_ ? Capacity_ : 1) {}

// Writing past the end leaves the slots between null, and these stand for missing packets: with 3
// slots in use, I = 5 leaves positions 3 and 4 null and makes the count 6. Null packets are
// refused, which keeps the last used slot filled; GetMinSequence depends on that.
bool TCyclicBuffer::AddIth(uint32_t I, TJitterPacketPtr Packet) {
  if (I >= FCapacity || !Packet) return false;
  if (FCount == 0) FFirstIndex = 0;
  FPackets[Slot(I)] = std::move(Packet);
  FCount = std::max(FCount, I + 1);
  return true;
}

// The position is the distance from the first sequence number: with 100 first, packet 103 goes to
// position 3. A repeated number replaces the packet already there. Packets before the first or
// beyond the capacity are refused.
bool TCyclicBuffer::AddPacket(TJitterPacketPtr Packet) {
  if (!Packet) return false;
  if (Empty()) return AddIth(0, std::move(Packet));
  const int32_t offset =
      SequenceDistance(static_cast<uint16_t>(GetMinSequence()), Packet->Info.Header.Sequence);
  if (offset < 0) return false;
  return AddIth(static_cast<uint32_t>(offset), std::move(Packet));
}

TRTPPacket* TCyclicBuffer::GetIth(uint32_t I) const { return I < FCount ? FPackets[Slot(I)].get() : nullptr; }

TRTPPacket* TCyclicBuffer::GetLast() const { return FCount ? GetIth(FCount - 1) : nullptr; }

// Counted back from the last packet, since the first slot may be null. The result can be negative
// after a wrap: last number 2 with 5 slots gives -2, which callers cast to 65534. An empty ring
// gives 0.
int32_t TCyclicBuffer::GetMinSequence() const {
  const TRTPPacket* last = GetLast();
  if (!last) return 0;
  return static_cast<int32_t>(last->Info.Header.Sequence) - static_cast<int32_t>(FCount) + 1;
}

// A missing packet at the head is consumed like a real one, so null can mean an empty ring or a
// gap.
TJitterPacketPtr TCyclicBuffer::PopFirst() {
  if (Empty()) return nullptr;
  TJitterPacketPtr first = std::move(FPackets[FFirstIndex]);
  --FCount;
  FFirstIndex = FCount ? (FFirstIndex + 1) % FCapacity : 0;
  return first;
}

// Removes up to MaxFlush missing entries, oldest first, and closes the gaps. From 10, nil, 12,
// nil, 14 with MaxFlush 1 come 10, 12, nil, 14. The first number then counts as 11, so 13 still
// finds its empty slot and 15 goes right after 14.
uint32_t TCyclicBuffer::FlushNilPackets(uint32_t MaxFlush) {
  std::vector<TJitterPacketPtr> kept;
  kept.reserve(FCount);
  uint32_t removed = 0;
  for (uint32_t i = 0; i < FCount; ++i) {
    TJitterPacketPtr& entry = FPackets[Slot(i)];
    if (!entry && removed < MaxFlush)
      ++removed;
    else
      kept.push_back(std::move(entry));
  }
  for (auto& slot : FPackets) slot.reset();
  for (size_t i = 0; i < kept.size(); ++i) FPackets[i] = std::move(kept[i]);
  FCount = static_cast<uint32_t>(kept.size());
  FFirstIndex = 0;
  return removed;
}

// Packets are placed by their index in Buffer, not by sequence number, so gaps in the numbering
// are closed up.
void TCyclicBuffer::Fill(TPackets& Buffer, uint32_t Number) {
  Clear();
  const uint32_t n = std::min<uint32_t>(Number, kJitterSlots);
  for (uint32_t i = 0; i < n; ++i) AddIth(i, std::move(Buffer[i]));
}

void TCyclicBuffer::Clear() {
  for (auto& slot : FPackets) slot.reset();
  FFirstIndex = 0;
  FCount = 0;
}

}  // namespace JitterBufferUnit

// ---- TJitterStorage ---------------------------------------------------------------

TJitterStorage::TJitterStorage(TJitterBuffer* Buffer) : ParentBuffer(Buffer) {}

void TJitterStorage::DropAll() {
  const bool logging = TJitterBuffer::PacketLogging();
  for (uint16_t i = 0; i < Count; ++i) {
    TJitterPacketPtr& p = Packets[(FirstIndex + i) % kJitterSlots];
    if (logging) ParentBuffer->LogMessage(kStorageDropped + std::to_string(p->Info.Header.Sequence));
    ++Dropped;
    p.reset();
  }
  FirstIndex = FreeIndex = Count = 0;
}

// The storage holds packets from one side of the ring only, ahead of it or behind it. A packet
// from the other side discards what was collected, because the two belong to different numberings.
void TJitterStorage::Add(TJitterPacketPtr Packet, bool Future) {
  const bool logging = TJitterBuffer::PacketLogging();
  const uint16_t seq = Packet->Info.Header.Sequence;
  if (logging) ParentBuffer->LogStatus(Printf(kStorageAdding, static_cast<unsigned>(seq)));
  if (Count == 0) {
    FuturePackets = Future;
  } else if (Future != FuturePackets) {
    DropAll();
    FuturePackets = Future;
  }
  // When full, FreeIndex equals FirstIndex, so freeing the packet that arrived first empties the
  // very slot the new one takes.
  if (Count == kJitterSlots) {
    TJitterPacketPtr& oldest = Packets[FirstIndex];
    if (logging) ParentBuffer->LogMessage(kStorageDropped + std::to_string(oldest->Info.Header.Sequence));
    ++Dropped;
    oldest.reset();
    FirstIndex = static_cast<uint16_t>((FirstIndex + 1) % kJitterSlots);
  } else {
    ++Count;
  }
  Packets[FreeIndex] = std::move(Packet);
  FreeIndex = static_cast<uint16_t>((FreeIndex + 1) % kJitterSlots);
  if (logging) ParentBuffer->LogMessage(kStorageAdded + std::to_string(seq));
  ++Added;
}

// Moves the longest run of stored packets into the ring and leaves the storage empty. The ring's
// old content is cleared by the fill, so this is called when the ring has run out.
void TJitterStorage::Get() {
  if (IsEmpty()) return;
  std::vector<TJitterPacketPtr> work;
  work.reserve(Count);
  for (uint16_t i = 0; i < Count; ++i) work.push_back(std::move(Packets[(FirstIndex + i) % kJitterSlots]));
  // Ordered by serial distance from the oldest stored packet, so a run that
  // crosses 65535 -> 0 stays one run; equal numbers keep their arrival order.
  const uint16_t base = work.front()->Info.Header.Sequence;
  // For example, with base 65534 the numbers 65534, 0 and 65535 get the keys 0, 2 and 1.
  auto key = [base](const TJitterPacketPtr& p) { return SequenceDistance(base, p->Info.Header.Sequence); };
  std::stable_sort(work.begin(), work.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });

  // Runs: a packet at least kRunSpan above its run's first packet starts the
  // next one, so every run fits the ring.
  size_t bestStart = 0, bestSize = 0, runStart = 0;
  // The extra step at work.size() closes the last run. Keys 0, 1, 2, 40, 41 give runs of 3 and 2,
  // and the first wins; between equal runs the earlier is kept.
  for (size_t i = 1; i <= work.size(); ++i) {
    if (i == work.size() || key(work[i]) - key(work[runStart]) >= kRunSpan) {
      if (i - runStart > bestSize) {
        bestStart = runStart;
        bestSize = i - runStart;
      }
      runStart = i;
    }
  }
  for (auto& slot : Packets) slot.reset();
  for (size_t i = 0; i < bestSize; ++i) Packets[i] = std::move(work[bestStart + i]);
  work.clear();  // the other runs
  // Packets now serves as a plain array from 0, and the storage counts as empty before the ring
  // takes the packets.
  FirstIndex = FreeIndex = Count = 0;
  ParentBuffer->Fill(Packets, static_cast<uint16_t>(bestSize));
  for (auto& slot : Packets) slot.reset();
}

// ---- TJitterIntensityAnalyzer -------------------------------------------------------

TJitterIntensityAnalyzer::TJitterIntensityAnalyzer(TJitterBuffer* ParentBuffer_)
    : FixedHeap(5, CompareDouble, 0.0), ParentBuffer(ParentBuffer_) {}

// Only voice counts, so pauses do not pull the measured level down. The first gain is suggested
// after 300 voice packets, later ones after 1800 each.
void TJitterIntensityAnalyzer::AnalyzePacket(const TRTPPacket& Packet) {
  if (Packet.SilenceState != ssVoice) return;
  ++ProcessedPacketCount;
  FixedHeap.Add(Packet.Energy);
  if (ProcessedPacketCount >= (Initial ? kGainPeriodFirst : kGainPeriod)) {
    SuggestAmplification(std::sqrt(FixedHeap.GetFirst()));
    ProcessedPacketCount = 0;
    FixedHeap.Clear();
    Initial = false;
  }
}

// A level of 1000 asks for 5.8 and gets the cap of 4; 10000 gives 0.58; 20000 asks for 0.29 and
// gets 0.4. A level of 6000 gives 0.97, inside the band, so scaling is switched off and
// Amplification keeps its old value. Level 0 also switches it off, without dividing.
void TJitterIntensityAnalyzer::SuggestAmplification(double Level) {
  bool needed = false;
  if (Level > 0) {
    const double a = kGainTarget / Level;
    if (TJitterBuffer::PacketLogging()) Log(Printf(kSuggested, a));
    if (a > kGainRaiseAbove) {
      Amplification = std::min(a, kGainMax);
      needed = true;
    } else if (a < kGainLowerBelow) {
      Amplification = std::max(a, kGainMin);
      needed = true;
    }
  }
  AmplificationNeeded = needed;
  OverDrivenCount = 0;
}

void TJitterIntensityAnalyzer::AmplifyIfNeeded(TRTPPacket& Packet) {
  if (!AmplificationNeeded) return;
  // Most frames stay inside the range once scaled: then no sample is
  // overdriven, the factor cannot change halfway, and the frame is scaled in
  // one pass without a branch per sample. Only a frame that leaves the
  // range goes sample by sample.
  std::array<double, kRTPFrameSamples> scaled;
  double low = 0, high = 0;
  for (int32_t i = 0; i < kRTPFrameSamples; ++i) {
    const double v = RoundHalfEven(Packet.Data[i] * Amplification);
    scaled[i] = v;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  if (low >= -kSampleMax && high <= kSampleMax) {
    for (int32_t i = 0; i < kRTPFrameSamples; ++i) Packet.Data[i] = static_cast<int16_t>(scaled[i]);
    return;
  }
  // Starts again from the unscaled samples, which the first pass left untouched, because the gain
  // may drop in the middle of the frame.
  for (int32_t i = 0; i < kRTPFrameSamples; ++i) {
    const double v = std::nearbyint(Packet.Data[i] * Amplification);
    if (v > kSampleMax) {
      Packet.Data[i] = kSampleMax;
      ++OverDrivenCount;
    } else if (v < -kSampleMax) {
      Packet.Data[i] = -kSampleMax;
      ++OverDrivenCount;
    } else {
      Packet.Data[i] = static_cast<int16_t>(v);
    }
    // The count runs on across frames until a new suggestion resets it. Each time it reaches 4 the
    // gain moves halfway to 1, from 4 to 2.5 and then 1.75, and the rest of this frame already
    // uses the lower one.
    if (OverDrivenCount >= kOverDrivenLimit) {
      Amplification = (Amplification + 1) / 2;
      OverDrivenCount = 0;
      if (TJitterBuffer::PacketLogging()) Log(Printf(kDecreases, Amplification));
    }
  }
}

void TJitterIntensityAnalyzer::Log(const std::string& Text) { ParentBuffer->LogMessage(Text); }

// ---- TJitterBuffer --------------------------------------------------------------------

TJitterBuffer::TJitterBuffer(IJitterParty* Party)
    : ParentParty(Party),
      Storage(std::make_unique<TJitterStorage>(this)),
      FPackets(std::make_unique<JitterBufferUnit::TCyclicBuffer>(kJitterSlots)) {
  // Both switches are read once, so a changed setting affects buffers made later. With silence
  // detection off, the analyzer is given no packets and learns no level.
  const TVoIPSettings& settings = VoIPSettings();
  SilenceDetection = !settings.DisableSilenceDetection;
  if (!settings.DisableAutoAmplification) IntensityAnalyzer = std::make_unique<TJitterIntensityAnalyzer>(this);
}

// The party must still be alive here, as LogMessage asks it for its identity.
TJitterBuffer::~TJitterBuffer() {
  if (VoIPSettings().SIPLogLevel != 0) {
    auto line = [](const char* label, uint32_t value) { return std::string(label) + std::to_string(value); };
    const char* rule = " ------------------------------";
    LogMessage(std::string("RTP <<< Final statistics:") + "\r\n" + line(" Received packets:      ", Received) +
               "\r\n" + rule + "\r\n" + line(" Dummy version:         ", Dummy) + "\r\n" +
               line(" Unsupported codec:     ", Unsupported) + "\r\n" + line(" Late packets:          ", Late) +
               "\r\n" + line(" Dropped (buffer):      ", Dropped) + "\r\n" +
               line(" Dropped (storage):     ", Storage->Dropped) + "\r\n" +
               line(" Added (buffer):        ", Added) + "\r\n" + line(" Added (storage):       ", Storage->Added) +
               "\r\n" + line(" Buffer empty:          ", BufferEmpty) + "\r\n" + rule + "\r\n" +
               line(" Sent packets:          ", Sent));
  }
}

// Messages for single packets need level 4 exactly; the final statistics are written at any level
// but 0.
bool TJitterBuffer::PacketLogging() { return VoIPSettings().SIPLogLevel == 4; }

void TJitterBuffer::LogMessage(const std::string& msg) {
  TRTLogger* logger = RTLogger();
  if (!logger) return;
  logger->Debug(RTLogTime() + kLogLinePrefix + IntToHexEven(static_cast<int64_t>(ParentParty->JitterLogIdentity())) +
                " " + msg + "\r\n");
}

// Lists the ring slot by slot with N for an empty or missing one, such as "101,N,103".
void TJitterBuffer::LogStatus(const std::string& msg) {
  std::string status;
  for (uint32_t i = 0; i < kJitterSlots; ++i) {
    if (i) status += ',';
    const TRTPPacket* p = FPackets->GetIth(i);
    status += p ? std::to_string(p->Info.Header.Sequence) : "N";
  }
  char text[512];
  std::snprintf(text, sizeof text, kStatus, msg.c_str(), status.c_str(), static_cast<unsigned>(Sent),
                static_cast<unsigned>(Received));
  LogMessage(text);
}

// DetectSilence gets the current gain because queued packets are still unscaled. It has to come
// before AnalyzePacket, which reads the state it sets.
void TJitterBuffer::DetectPacketSilence(TRTPPacket& Packet) {
  if (!SilenceDetection) return;
  if (IntensityAnalyzer) {
    Packet.DetectSilence(IntensityAnalyzer->GetAmplification());
    IntensityAnalyzer->AnalyzePacket(Packet);
  } else {
    Packet.DetectSilence(1);
  }
}

// The packet is decoded already (Put drops packets of no samples first).
void TJitterBuffer::PreparePacket(const uint8_t*, int64_t, TRTPPacket& Packet) {
  DetectPacketSilence(Packet);
  PacketSize = Packet.DataSize;
}

void TJitterBuffer::AddToRing(TJitterPacketPtr Packet) {
  if (FPackets->AddPacket(std::move(Packet)))
    ++Added;
  else
    ++Dropped;
}

void TJitterBuffer::Put(const uint8_t* buffer, int64_t len) {
  ++Received;
  auto packet = std::make_unique<TRTPPacket>();
  ParseRTPHeader(buffer, len, packet->Info);
  const TRTPHeader& header = packet->Info.Header;
  if (header.Version == 0) {
    ++Dummy;
    return;
  }
  // RTP's static payload types 0 and 8 are G.711 µ-law and A-law.
  if (header.Payload != 0 && header.Payload != 8) {
    ++Unsupported;
    return;
  }
  ParentParty->DecodePacket(buffer, len, *packet);
  // A frame is cut from PacketSize samples at a time: a packet of none
  // cannot become PacketSize, and none is read past the packet's array.
  packet->DataSize = std::min(packet->DataSize, kRTPPacketSamples);
  if (packet->DataSize <= 0) {
    ++Empty;
    return;
  }
  // An empty ring has no first number to measure from, so any sequence number may start it.
  if (FPackets->Empty()) {
    PreparePacket(buffer, len, *packet);
    AddToRing(std::move(packet));
    return;
  }
  const uint16_t min = static_cast<uint16_t>(FPackets->GetMinSequence());
  const uint16_t seq = header.Sequence;
  const int32_t distance = SequenceDistance(min, seq);
  // Once something is stored, later packets join it even if they would fit the ring, so the new
  // run stays together. Clearing KeepMin lets the ring drain to its end, which is when the storage
  // gets its turn.
  if (!Storage->IsEmpty()) {
    PreparePacket(buffer, len, *packet);
    Storage->Add(std::move(packet), distance > 0);
    KeepMin = false;
    return;
  }
  if (distance < 0) {
    // With 1000 first in the ring, 900 is late and dropped, while 808, 192 behind, is stored as a
    // restarted numbering.
    if (distance > -kLateWindow) {
      if (PacketLogging()) LogMessage(kTooLate + std::to_string(seq));
      ++Late;
      return;
    }
    PreparePacket(buffer, len, *packet);
    Storage->Add(std::move(packet), false);
    KeepMin = false;
  } else if (distance < kCompressFrom) {
    PreparePacket(buffer, len, *packet);
    AddToRing(std::move(packet));
  } else if (distance >= kFutureFrom) {
    PreparePacket(buffer, len, *packet);
    Storage->Add(std::move(packet), true);
    KeepMin = false;
  } else {
    if (PacketLogging()) LogStatus(Printf(kNewSequence, static_cast<int>(seq)));
    Compress();
    PreparePacket(buffer, len, *packet);
    AddToRing(std::move(packet));
  }
}

// With nothing stored the ring stays empty, and each further request counts as empty again.
void TJitterBuffer::RefillFromStorage() {
  if (!FPackets->Empty()) return;
  ++BufferEmpty;
  if (PacketLogging()) LogMessage(kBufferEmpty);
  Storage->Get();
}

// Gives the head packet, or null when the ring is empty, still building its reserve, or missing
// that packet. With peek the ring keeps ownership; otherwise Taken holds the packet and must
// outlive the use of the pointer.
TRTPPacket* TJitterBuffer::GetInternal(bool peek, bool IncreaseSent, TJitterPacketPtr& Taken) {
  Taken.reset();
  if (IncreaseSent) ++Sent;
  RefillFromStorage();
  const uint32_t count = FPackets->GetCount();
  // KeepMin holds packets back after the ring ran down, until kJitterKeepMin slots are queued
  // again. Without it, playback would resume with no reserve against the next delay.
  if (count == 0 || (KeepMin && count < kJitterKeepMin)) return nullptr;
  TRTPPacket* p = FPackets->GetIth(0);
  if (peek) return p;
  if (count >= kJitterKeepMin) KeepMin = false;
  // This packet is the last one, so the ring is about to run empty.
  if (count == 1) KeepMin = true;
  Taken = FPackets->PopFirst();
  // Refilled at once, because Put lets any packet start an empty ring without looking at the
  // storage.
  RefillFromStorage();
  return Taken.get();
}

void TJitterBuffer::Fill(TPackets& buffer, uint16_t number) {
  FPackets->Fill(buffer, number);
  if (PacketLogging()) LogStatus(kFilled);
}

void TJitterBuffer::DropFirst() {
  TJitterPacketPtr taken;
  GetInternal(false, false, taken);
}

// Makes room at the cost of skipped sound, taking missing packets first and then the oldest real
// ones. With KeepMin clear, 20 slots of which 5 are missing lose those 5 and 7 packets, and 8
// remain.
void TJitterBuffer::Compress() {
  const uint32_t before = FPackets->GetCount();
  const uint32_t removed = FPackets->FlushNilPackets(kCompressFlush);
  const uint32_t budget = kCompressFlush - removed;
  const uint32_t flushed = FPackets->GetCount();
  if (PacketLogging())
    LogMessage(kFlushed + std::to_string(flushed) + kFlushedOf + std::to_string(before));
  const uint32_t n = std::min(budget, flushed);
  for (uint32_t i = 0; i < n; ++i) DropFirst();
  // The cut position belonged to the old head packet.
  Position = 0;
  if (PacketLogging()) {
    LogMessage(kCompressed + std::to_string(flushed) + kCompressedTo + std::to_string(FPackets->GetCount()));
    LogStatus(kAfterCompression);
  }
  Dropped += removed + n;
}

int32_t TJitterBuffer::CountLeading(TSilenceState State, uint32_t Max) {
  TJitterPacketPtr none;
  // Called for its refill of an empty ring; peeking takes nothing out.
  GetInternal(true, false, none);
  const uint32_t n = std::min(FPackets->GetCount(), Max);
  int32_t counted = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const TRTPPacket* p = FPackets->GetIth(i);
    if (!p || p->SilenceState != State) break;
    ++counted;
  }
  return counted;
}

int32_t TJitterBuffer::HistoryStrength(TSilenceState State) const {
  return State == HistorySilence ? HistorySilenceStrength : 0;
}

// Counts how many frames in a row had the same state. A mixed or unknown frame starts a run of its
// own and so ends a clear one.
void TJitterBuffer::UpdateHistory(TSilenceState State) {
  if (State == HistorySilence) {
    ++HistorySilenceStrength;
  } else {
    HistorySilence = State;
    HistorySilenceStrength = 1;
  }
}

// Fills one frame from as many packets as it takes, with Position marking the place in the head
// packet. If a frame were 160 samples and packets 240, the first call would use samples 0 to 159,
// the second the remaining 80 and 80 of the next packet, the third its last 160. Null means that
// no packet was found, or that the buffer is in silence.
TJitterPacketPtr TJitterBuffer::Get(bool peek) {
  auto out = std::make_unique<TRTPPacket>();
  out->DataSize = kRTPFrameSamples;
  TSilenceState state = ssUnknown;
  bool got = false;
  int32_t filled = 0;
  while (filled < kRTPFrameSamples) {
    // PacketSize follows the last packet decoded; a head packet cut at a
    // larger size starts over rather than reading outside the new size.
    if (Position >= PacketSize) Position = 0;
    const int32_t need = kRTPFrameSamples - filled;
    const int32_t avail = PacketSize - Position;
    TJitterPacketPtr taken;
    TRTPPacket* p;
    int32_t end;
    // The packet outlasts this frame, so it is only peeked at and stays at the head for the next
    // one.
    if (need < avail) {
      p = GetInternal(true, true, taken);
      end = Position + need;
    } else {
      p = GetInternal(peek, true, taken);
      end = Position + avail;
    }
    if (p) {
      got = true;
      if (SilenceDetection) {
        // The first packet sets the frame's state; another packet with a different state makes it
        // mixed.
        if (state == ssUnknown) state = p->SilenceState;
        if (state != p->SilenceState) state = ssMixed;
      }
      // Only samples the packet holds; a shorter packet leaves the rest zero.
      const int32_t last = std::min(end, p->DataSize);
      for (int32_t i = Position; i < last; ++i) out->Data[filled + i - Position] = p->Data[i];
    }
    // Advances for a missing packet too, so the loss takes up its own time in the frame instead of
    // pulling later sound forward.
    filled += end - Position;
    Position = end % PacketSize;
  }
  if (!got) return nullptr;

  if (SilenceDetection) {
    TSilenceState decided = LastSilenceState;
    // Changing between silence and voice needs kJitterKeepMin agreeing units: queued packets of
    // the new state plus the run of past frames in it. If that limit were 6, 4 queued and 2 past
    // would do. A mixed frame keeps the last decision, and before there is a clear one the first
    // clear frame decides.
    if (IsClear(LastSilenceState)) {
      if (IsClear(state) && state != LastSilenceState &&
          CountLeading(state, kJitterKeepMin) + HistoryStrength(state) >= static_cast<int32_t>(kJitterKeepMin))
        decided = state;
    } else if (IsClear(state)) {
      decided = state;
    }
    // Records the frame's own state, not the decision, and only after the test above, so the
    // current frame does not count as its own history.
    UpdateHistory(state);
    LastSilenceState = decided;
    if (decided == ssSilence) {
      const uint32_t count = FPackets->GetCount();
      // Silence is the time to shorten the delay: with 15 slots queued, up to 3 silent packets at
      // the head are dropped. The loop stops at the first voice or missing packet, so no speech is
      // lost.
      if (count > kSilenceQueue) {
        for (uint32_t i = 0; i < count - kSilenceQueue; ++i) {
          if (CountLeading(ssSilence, 1) <= 0) break;
          DropFirst();
        }
      }
      return nullptr;
    }
    out->SilenceState = decided;
  }
  // Scales the outgoing copy only; packets still in the ring stay unscaled, so a split packet is
  // not amplified twice.
  if (IntensityAnalyzer) IntensityAnalyzer->AmplifyIfNeeded(*out);
  return out;
}

}  // namespace gs
