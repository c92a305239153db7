/*
 * Mixes a conference's audio so that a merged participant hears the others but not itself. On the
 * relay's side, ConferenceMedia takes a leg's datagram under RTPLock: an unmerged leg is relayed
 * as before while its stream numbers are followed, a merged one feeds its party's jitter buffer.
 * The conference's own thread runs on a fixed time grid, takes a frame from each party, lets
 * MergeData build one output frame per party and sends it as the continuation of the stream the
 * participant already had. Both sides meet in TRTPCallParty, whose CS is released before a
 * datagram is sent.
 */
#include "voip/RTPConferenceMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "Components/Lib/StringUnitCore.h"
#include "runtime/CommandUnitLog.h"
#include "voip/RTLoggerUnit.h"
#include "voip/RTPConferenceVideo.h"
#include "voip/RTPRelay.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kMixerLogSource = "RTPConferenceMixer";
constexpr const char* kAudioMedia = "audio";
constexpr const char* kMixerVideoMedia = "video";
constexpr uint8_t kPayloadMuLaw = 0;
constexpr uint8_t kPayloadALaw = 8;
// An encoded frame's room: twice what 160 samples need.
constexpr int64_t kEncodedFrameBytes = 640;

TComfortNoise MakeComfortNoise() {
  TComfortNoise table{};
  std::random_device source;
  std::mt19937 generator(source());
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // Marsaglia's polar method: two Gaussian values per accepted pair.
  int32_t i = 0;
  while (i < kComfortNoiseSize) {
    double u = 0, v = 0, s = 0;
    do {
      u = uniform(generator);
      v = uniform(generator);
      // A point on or outside the unit circle would give no positive value under the root below,
      // and the centre would take the logarithm of zero, so both are drawn again.
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double factor = std::sqrt(-2.0 * std::log(s) / s);
    table[i++] = static_cast<int16_t>(std::lround(u * factor * kComfortNoiseDeviation));
    // With an odd table size the last pair's second value has no room and is dropped.
    if (i < kComfortNoiseSize) table[i++] = static_cast<int16_t>(std::lround(v * factor * kComfortNoiseDeviation));
  }
  return table;
}

int16_t Clip(int32_t Value) { return static_cast<int16_t>(std::clamp(Value, -kMixClip, kMixClip)); }

std::minstd_rand SeededRandom() {
  std::random_device source;
  return std::minstd_rand(source());
}

}  // namespace

// The table is built once, on the first call; initialization of a local static is thread-safe, and
// the mixing threads only read it afterwards.
const TComfortNoise& ComfortNoise() {
  static const TComfortNoise table = MakeComfortNoise();
  return table;
}

// ---- a party ----

TRTPCallParty::TRTPCallParty() : Codec(std::make_unique<TG711Codec>()) {
  // SendStream builds its packets from this template, so the version must be right even before a
  // first packet has been decoded.
  Header.Version = 2;
  // The buffer gets a pointer to this party, through which it calls DecodePacket, so it must not
  // outlive the party.
  JitterBuffer = std::make_unique<TJitterBuffer>(this);
}

TRTPCallParty::~TRTPCallParty() {
  Codec.reset();
  std::lock_guard guard(CS);
  JitterBuffer.reset();
}

// Runs on the relay's side while Get runs on the mixing thread. An exception from the buffer costs
// only this datagram and does not reach the relay.
void TRTPCallParty::Put(intptr_t ARTPIndex, const uint8_t* Buffer, int32_t Len) {
  std::lock_guard guard(CS);
  RTPIndex = ARTPIndex;
  try {
    JitterBuffer->Put(Buffer, Len);
  } catch (...) {
  }
}

TJitterPacketPtr TRTPCallParty::Get() {
  std::lock_guard guard(CS);
  try {
    return JitterBuffer->Get(false);
  } catch (...) {
    return nullptr;
  }
}

void TRTPCallParty::DecodePacket(const uint8_t* Datagram, int64_t Len, TRTPPacket& Packet) {
  // Called back by the jitter buffer, under CS.
  Header = Packet.Info.Header;
  const uint8_t type = Packet.Info.Header.Payload;
  if (type != kPayloadMuLaw && type != kPayloadALaw) return;
  // The law is remembered in the party's codec because EncodeFrame answers in the same one: a
  // participant that sends A-law receives the mix in A-law.
  Codec->FCodec = type == kPayloadALaw ? aLaw : uLaw;
  int64_t payloadLen = 0;
  const uint8_t* payload = GetRTPPayload(Datagram, Len, Packet.Info, payloadLen);
  if (!payload || payloadLen <= 0) {
    Packet.DataSize = 0;
    return;
  }
  // At most the packet's store of samples, whatever the datagram's length.
  Packet.DecodePayload(*Codec, payload, payloadLen, FCutLogged);
  // G.711 has one byte per sample, so the payload length is also the sample count, capped at what
  // the packet can store.
  Packet.DataSize = static_cast<int32_t>(std::min<int64_t>(payloadLen, kRTPPacketSamples));
}

// Encodes with a local codec that copies only the law under CS, so the encoding itself does not
// hold up Put. Encoded must have room for a whole frame; the length passed to the codec is in
// bytes, two per sample.
int64_t TRTPCallParty::EncodeFrame(const TRTPDataArr& Frame, uint8_t* Encoded) {
  TG711Codec codec;
  {
    std::lock_guard guard(CS);
    codec.FCodec = Codec->FCodec;
  }
  int64_t length = 0;
  codec.Encode(Frame.data(), 2 * kRTPFrameSamples, Encoded, length);
  return length;
}

uint64_t TRTPCallParty::JitterLogIdentity() const { return reinterpret_cast<uintptr_t>(this); }

// The numbers stored are those of the last packet already received by the participant; SendStream
// advances them before use. After a sequence of 41, the first mixed packet carries 42.
void TRTPCallParty::TakeStream(int32_t ASSRC, int32_t ASeq, int32_t ATimeStamp) {
  std::lock_guard guard(CS);
  SSRC = ASSRC;
  Seq = ASeq;
  TimeStamp = ATimeStamp;
  Initialized = true;
}

// PairSet comes from the slot itself, but socket and address come from its pair. An index or pair
// out of range leaves the socket empty, and the send methods then do nothing. The target is built
// first and swapped in whole under CS, so the mixing thread cannot see half of it.
void TRTPCallParty::UpdateTarget(const std::vector<TRTPData>& Slots, intptr_t ARTPIndex) {
  TRTPSendTarget target;
  if (ARTPIndex >= 0 && static_cast<size_t>(ARTPIndex) < Slots.size()) {
    const TRTPData& slot = Slots[ARTPIndex];
    target.PairSet = slot.PairSet;
    if (slot.Pair >= 0 && static_cast<size_t>(slot.Pair) < Slots.size()) {
      const TRTPData& pair = Slots[slot.Pair];
      target.Index = slot.Pair;
      target.Socket = pair.DestSock;
      target.IP = pair.DestIP;
      target.Port = pair.DestPort;
    }
  }
  std::lock_guard guard(CS);
  Target = std::move(target);
}

void TRTPCallParty::SendStream(const uint8_t* Frame, int64_t Len) {
  std::string packet;
  {
    std::lock_guard guard(CS);
    if (!Target.PairSet || !Target.Socket) return;
    TRTPHeader header = Header;
    // Unsigned arithmetic makes the counters wrap instead of overflowing. The header takes the low
    // 16 bits of Seq: after 65535 comes 65536, sent as 0.
    Seq = static_cast<int32_t>(static_cast<uint32_t>(Seq) + 1);
    TimeStamp = static_cast<int32_t>(static_cast<uint32_t>(TimeStamp) + static_cast<uint32_t>(PacketFrequence));
    header.Sequence = static_cast<uint16_t>(Seq);
    header.TimeStamp = static_cast<uint32_t>(TimeStamp);
    header.SSRC = static_cast<uint32_t>(SSRC);
    packet = BuildRTPHeader(header);
  }
  packet.append(reinterpret_cast<const char*>(Frame), static_cast<size_t>(Len));
  // CS must be free by now, since SendPacket locks it again and a std::mutex is not recursive.
  SendPacket(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<int32_t>(packet.size()));
}

void TRTPCallParty::SendPacket(const uint8_t* Buffer, int32_t Len) {
  TRTPSendTarget target;
  {
    std::lock_guard guard(CS);
    // The copy holds its own reference to the socket, so UpdateTarget may replace the target while
    // this send is still under way.
    target = Target;
  }
  if (!target.Socket) return;
  if (SendRTPTo(*target.Socket, target.IP, target.Port, Buffer, Len) > 0)
    if (TSIPService* service = SIPService()) {
      service->SIPStatistics.RTPBytesSent.fetch_add(static_cast<uint64_t>(Len), std::memory_order_relaxed);
      service->SIPStatistics.RTPPacketsSent.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---- a call ----

bool TRTPCall::Queue(intptr_t RTPIndex, const uint8_t* Buffer, int32_t Len) {
  TSIPService* service = SIPService();
  const TRTPData* slot = service ? RTPSlotAt(*service, RTPIndex) : nullptr;
  if (!slot || slot->Caller) return false;
  Party->Put(RTPIndex, Buffer, Len);
  // Repeated for each accepted datagram, so the mix follows when the slot's pair changes its
  // address or socket.
  Party->UpdateTarget(service->RTPSlots, RTPIndex);
  return true;
}

bool TRTPCall::CheckCallMerged(intptr_t RTPIndex) {
  if (Merged) return true;
  TSIPService* service = SIPService();
  const TRTPData* slot = service ? RTPSlotAt(*service, RTPIndex) : nullptr;
  return CheckCallMergedBy(slot && slot->IsMergeCall);
}

// The change goes one way: a call once merged stays so here, even if a later slot carries no merge
// mark.
bool TRTPCall::CheckCallMergedBy(bool IsMergeCall) {
  if (!Merged && IsMergeCall) Merged = true;
  return Merged;
}

// ---- mixing ----

void MergeData(const std::vector<TRTPPacket*>& Packets, const std::vector<TRTPCallParty*>& Parties,
               TRTPDataArrays& Out, bool VoiceStatistics, std::minstd_rand& Random) {
  const size_t n = Packets.size();
  // The sum is kept wider than a sample and clipped only after the party's own part is taken out;
  // clipping earlier would leave a wrong remainder.
  std::array<int32_t, kRTPFrameSamples> sum{};
  std::vector<uint8_t> hears(n, 0);
  Out.assign(n, TRTPDataArr{});
  int32_t speakers = 0;
  size_t lastSpeaker = 0;
  for (size_t i = 0; i < n; ++i) {
    if (const TRTPPacket* packet = Packets[i]) {
      Parties[i]->MarkVoice();
      const int32_t count = std::clamp(packet->DataSize, 0, kRTPFrameSamples);
      for (int32_t k = 0; k < count; ++k) sum[k] += packet->Data[k];
      ++speakers;
      lastSpeaker = i;
    } else {
      Parties[i]->MarkSilence();
    }
  }
  if (speakers >= 1) {
    for (size_t i = 0; i < n; ++i) {
      // A lone speaker has nobody to hear and gets comfort noise, as does everyone when nobody
      // speaks.
      hears[i] = speakers >= 2 || i != lastSpeaker;
      if (VoiceStatistics && !Packets[i]) Parties[i]->MarkProperSilence();
    }
    if (speakers == 1 && VoiceStatistics) Parties[lastSpeaker]->MarkSingleSpeak();
  }
  const TComfortNoise& noise = ComfortNoise();
  // A random start keeps the noise from repeating audibly; the upper bound keeps the whole frame
  // inside the table.
  std::uniform_int_distribution<int32_t> start(0, kComfortNoiseSize - kRTPFrameSamples - 2);
  for (size_t i = 0; i < n; ++i) {
    TRTPDataArr& frame = Out[i];
    if (!hears[i]) {
      const int32_t from = start(Random);
      std::copy_n(noise.begin() + from, kRTPFrameSamples, frame.begin());
    } else if (const TRTPPacket* packet = Packets[i]) {
      const int32_t count = std::clamp(packet->DataSize, 0, kRTPFrameSamples);
      for (int32_t k = 0; k < count; ++k) frame[k] = Clip(sum[k] - packet->Data[k]);
    } else {
      for (int32_t k = 0; k < kRTPFrameSamples; ++k) frame[k] = Clip(sum[k]);
    }
  }
}

// Elapsed is in milliseconds since the thread's start and is never allowed to go back. With a
// period of 20, say, a tick due at 100 and a call at 165, three whole periods are skipped: the
// cycle runs at 165 and the next tick is 180. Called at 90 instead, it would run at 100.
TMixSchedule::TStep TMixSchedule::Next(int64_t Elapsed) {
  FLast = std::max(FLast, Elapsed);
  TStep step;
  // Ticks that passed entirely are dropped: the cycle runs now and the grid
  // goes on from the next tick.
  if (FLast >= FSchedule + kMixPeriodMs) FSchedule += (FLast - FSchedule) / kMixPeriodMs * kMixPeriodMs;
  step.RunAt = std::max(FLast, FSchedule);
  if (FLast > FReportLimit) {
    step.Report = true;
    FReportLimit = FLast + kSpeakerReportPeriodMs;
  }
  FSchedule += kMixPeriodMs;
  return step;
}

void MergeAndSend(TRTPConference& Conference, std::minstd_rand& Random) {
  std::vector<TRTPCall*> calls;
  PrepareCallsInfo(Conference, calls, false);
  if (calls.empty()) {
    if (VoIPSettings().SIPLogLevel >= 4)
      if (TRTLogger* logger = RTLogger()) logger->Debug(FormatAnsi(kNothingToMix, {Conference.ConfID}) + "\r\n");
    return;
  }
  // Owns the frames until the mix is done; packets holds only plain pointers into it, null for a
  // silent party.
  std::vector<TJitterPacketPtr> owned(calls.size());
  std::vector<TRTPPacket*> packets(calls.size(), nullptr);
  std::vector<TRTPCallParty*> parties(calls.size(), nullptr);
  std::vector<uint8_t> muted(calls.size(), 0);
  {
    std::lock_guard guard(Conference.CS);
    for (size_t i = 0; i < calls.size(); ++i) muted[i] = calls[i]->Muted;
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    parties[i] = calls[i]->Party.get();
    owned[i] = parties[i]->Get();
    // A muted party's frame is still taken from its buffer and then thrown away, so old speech
    // does not pile up for the moment it is unmuted. The party still receives the mix.
    if (muted[i]) owned[i].reset();
    packets[i] = owned[i].get();
  }
  TRTPDataArrays frames;
  MergeData(packets, parties, frames, VoIPSettings().ConferenceVoiceStatistics, Random);
  std::array<uint8_t, kEncodedFrameBytes> encoded{};
  for (size_t i = 0; i < calls.size(); ++i) {
    const int64_t length = parties[i]->EncodeFrame(frames[i], encoded.data());
    if (length > 0) parties[i]->SendStream(encoded.data(), length);
  }
  ReleaseCallsInfo(Conference, calls);
}

void SendSpeakerInfo(TRTPConference& Conference) {
  std::vector<TRTPCall*> calls;
  PrepareCallsInfo(Conference, calls, false);
  std::vector<std::string> speakers;
  for (TRTPCall* call : calls) {
    bool counted = false;
    std::string id;
    {
      std::lock_guard guard(Conference.CS);
      counted = !call->Background && !call->Referenced;
      id = call->ParticipantId;
    }
    TRTPCallParty& party = *call->Party;
    // A speaker had more voice than silent frames since the last report: 30 against 20 counts, 25
    // against 25 does not. The counters need no lock, as only the mixing thread touches them.
    if (counted && party.VoiceStat > party.SilenceStat) speakers.push_back(id);
    party.ClearStatistics();
  }
  // The references go back before the report, which needs only the copied identifiers.
  ReleaseCallsInfo(Conference, calls);
  TSIPServer server;
  server.ReportMeetingSpeakers(Conference.ConfID, speakers);
}

// ---- the thread ----

TRTPConferenceThread::TRTPConferenceThread(TRTPConference& AConference)
    : TSafeThread(false), Conference(AConference) {}

TRTPConferenceThread::~TRTPConferenceThread() { Terminate(); }

void TRTPConferenceThread::Execute() {
  using TClock = std::chrono::steady_clock;
  const TClock::time_point start = TClock::now();
  std::minstd_rand random = SeededRandom();
  TMixSchedule schedule;
  try {
    while (!IsTerminated()) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
      const TMixSchedule::TStep step = schedule.Next(elapsed);
      // Sleeping until an absolute time keeps the cycle's own running time from adding up as
      // drift.
      if (step.RunAt > elapsed) std::this_thread::sleep_until(start + std::chrono::milliseconds(step.RunAt));
      // The thread may have been told to stop during the sleep; this check spares a last mix.
      if (IsTerminated()) break;
      MergeAndSend(Conference, random);
      if (step.Report) SendSpeakerInfo(Conference);
    }
  } catch (const std::exception& e) {
    LogExceptionTrace(kMergeAndSendException, e, kMixerLogSource);
  }
}

// ---- the datagram path ----

namespace {

// Before the leg is merged: the stream the participant receives is
// followed (or, merging, taken over once from its temporary conference).
void InitPartyStream(bool Merge, TRTPConference& Conference, TRTPCall& Call, const TRTPData& Slot,
                     const uint8_t* Buffer, int32_t Len) {
  {
    std::lock_guard guard(Conference.CS);
    // From the merge on, SendStream advances the numbers itself, and taking them over again would
    // make the stream jump.
    if (Call.Merged) return;
  }
  if (Merge) {
    TRTPConferences* registry = RTPConferences();
    if (!registry) return;
    // The registry's lock comes before a conference's and is held to the end of the takeover, so
    // the temporary conference can be used without taking a reference.
    std::lock_guard registryGuard(registry->CS);
    auto* temporary = static_cast<TRTPConference*>(registry->Conferences->Get(Slot.CallID));
    if (!temporary || temporary == &Conference || !temporary->Temporary) return;
    std::lock_guard guard(temporary->CS);
    if (temporary->Marked) return;
    if (auto* previous = static_cast<TRTPCall*>(temporary->ConfCalls->Get(Call.CallId))) {
      int32_t ssrc = 0, seq = 0, timeStamp = 0;
      {
        // The numbers are copied out first, so the locks of two parties are never held together.
        std::lock_guard partyGuard(previous->Party->CS);
        ssrc = previous->Party->SSRC;
        seq = previous->Party->Seq;
        timeStamp = previous->Party->TimeStamp;
      }
      Call.Party->TakeStream(ssrc, seq, timeStamp);
    }
    // Set even when no previous participant was found: later datagrams stop at the Marked check
    // and cannot repeat the takeover.
    temporary->Marked = true;
  } else if (Slot.Caller) {
    TRTPDataInfo info;
    if (ParseRTPHeader(Buffer, Len, info))
      Call.Party->TakeStream(static_cast<int32_t>(info.Header.SSRC), info.Header.Sequence,
                             static_cast<int32_t>(info.Header.TimeStamp));
  }
}

}  // namespace

// The caller holds RTPLock, which the slot pointer relies on. Media other than audio and video is
// dropped.
void ConferenceMedia(TRTPConference& Conference, TRTPCall& Call, intptr_t RTPIndex, const uint8_t* Buffer,
                     int32_t Len) {
  TSIPService* service = SIPService();
  const TRTPData* slot = service ? RTPSlotAt(*service, RTPIndex) : nullptr;
  if (!slot) return;
  if (slot->Media_Type == kMixerVideoMedia) {
    ConferenceVideo(Conference, Call, RTPIndex, Buffer, Len);
    return;
  }
  if (slot->Media_Type != kAudioMedia) return;
  bool background = false, referenced = false;
  const bool merge = TRTPConference::IsMergeConf(RTPIndex, background, referenced);
  // Must come before Merged is set below, as a merged call no longer takes over stream numbers.
  InitPartyStream(merge, Conference, Call, *slot, Buffer, Len);
  if (!merge) {
    RelayRTPDatagram(*service, RTPIndex, Buffer, Len);
    return;
  }
  // False for the called side's stream, which is then dropped: the participant gets the mix in its
  // place.
  const bool accepted = Call.Queue(RTPIndex, Buffer, Len);
  std::lock_guard guard(Conference.CS);
  try {
    if (!accepted) return;
    Call.Merged = true;
    Call.Background = background;
    Call.Referenced = referenced;
    // Checked and filled under the conference's CS, so datagrams arriving together cannot start
    // two mixing threads.
    if (!Conference.RTPThread) {
      Conference.RTPThread = TThreadPtr<TSafeThread>(new TRTPConferenceThread(Conference));
      Conference.RTPThread->AfterConstruction();
    }
  } catch (const std::exception& e) {
    LogExceptionTrace(kMergeCallException, e, kMixerLogSource);
  }
}

void InitializeRTPConferenceMixer() {
  // Builds the noise table now rather than during a conference's first mix.
  ComfortNoise();
  // The entries are read, changed in one place and written back, which keeps those set by other
  // units.
  TSIPEntries entries = SIPEntries();
  entries.RTPConferenceMedia = ConferenceMedia;
  SetSIPEntries(entries);
}

void FinalizeRTPConferenceMixer() {
  TSIPEntries entries = SIPEntries();
  entries.RTPConferenceMedia = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
