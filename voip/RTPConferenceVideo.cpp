/*
 * Carries video datagrams from the relay side to a conference's participants in two stages.
 * ConferenceVideo elects the broadcaster, filters the datagram, copies the slots' addresses and
 * SDP into the parties and queues a copy of the bytes. The video thread drains the queue, and
 * ProcessVideoItem either fans a broadcaster's datagram out or passes RTCP back to the
 * broadcaster. The broadcaster and the leg list are shared under Conference.CS, party fields under
 * Party.CS and the queue under its own CS. Where locks nest, Conference.CS is taken first and the
 * party's or the queue's inside it.
 */
#include "voip/RTPConferenceVideo.h"

#include <poll.h>

#include "Components/Lib/StringUnitCore.h"
#include "platform/DateTimeCore.h"
#include "voip/DebugUnit.h"
#include "voip/RTLoggerUnit.h"
#include "voip/RTPRelay.h"
#include "voip/RTPUnit.h"
#include "voip/SDPClass.h"
#include "voip/SIPService.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kVideoMediaType = "video";
// Bounded as in an SDP rtpmap attribute, where "96 VP8/90000" has the encoding name between a
// space and a slash.
constexpr const char* kVP8Encoding = " VP8/";
// An RTP payload type has seven bits; the eighth bit of its byte is the marker.
constexpr int32_t kLargestPayloadType = 127;

// The video lines go to the real-time logger at the most detailed level.
bool VideoLogOn() { return VoIPSettings().SIPLogLevel >= 5 && RTLogger(); }

// Checks only that a logger exists, not the log level, so callers ask VideoLogOn first. That also
// spares them building the arguments when logging is off.
void VideoLog(const char* Format, std::initializer_list<TVarRec> Args) {
  if (TRTLogger* logger = RTLogger()) logger->Debug(FormatAnsi(Format, Args) + "\r\n");
}

std::string VideoLogTime() { return FormatDateTimeAnsi(kSIPLogTimeFormat, NowLocal()); }

// The party's send target from the slots: the pair of its slot and the SDP
// of the participant's side (the pair's, else the slot's own). RTPLock held.
void RefreshVideoTarget(const std::vector<TRTPData>& Slots, TRTPCallParty& Party) {
  intptr_t index = -1;
  {
    std::lock_guard guard(Party.CS);
    index = Party.RTPIndex;
  }
  // Without a valid slot the party keeps the target it had.
  if (index < 0 || static_cast<size_t>(index) >= Slots.size()) return;
  Party.UpdateTarget(Slots, index);
  const TRTPData& slot = Slots[index];
  std::string sdp;
  // With slot 6 paired to slot 7, Slots[7].SDP is taken. If that is empty, or the pair index is
  // out of range, Slots[6].SDP serves instead.
  if (slot.Pair >= 0 && static_cast<size_t>(slot.Pair) < Slots.size()) sdp = Slots[slot.Pair].SDP;
  if (sdp.empty()) sdp = slot.SDP;
  std::lock_guard guard(Party.CS);
  Party.Target.SDP = std::move(sdp);
}

// Finds and retains the leg under one lock, so it cannot be released between the two steps. Null
// means that the leg is no longer in the conference; any other result must be handed to
// ReleaseRetained.
TRTPCall* RetainedCall(TRTPConference& Conference, const std::string& CallID) {
  std::lock_guard guard(Conference.CS);
  auto* call = static_cast<TRTPCall*>(Conference.ConfCalls->Get(CallID));
  if (call) call->Retain();
  return call;
}

void ReleaseRetained(TRTPConference& Conference, TRTPCall*& Call) {
  if (!Call) return;
  std::lock_guard guard(Conference.CS);
  TRTPCall::ReleaseCall(Call);
}

// The receiver's payload number, looked up in its SDP while unknown.
int32_t ReceiverPayload(TRTPCallParty& Party) {
  // While no payload is found, -1 stays and each datagram repeats the lookup, so an SDP that
  // arrives later still counts. Once found, the number is kept without reading the SDP again.
  std::lock_guard guard(Party.CS);
  if (Party.Payload == -1) Party.Payload = VideoPayloadFromSDP(Party.Target.SDP);
  return Party.Payload;
}

intptr_t PartyIndex(TRTPCallParty& Party) {
  std::lock_guard guard(Party.CS);
  return Party.RTPIndex;
}

// The broadcaster's datagram to each receiver of the snapshot.
void Broadcast(TRTPConference& Conference, const std::vector<TRTPCall*>& Calls, TRTPCall& Broadcaster,
               const TBufferItem& Item, uint32_t Now) {
  const bool logOn = VideoLogOn();
  // A working copy, because Item is const and each receiver needs its own payload number in the
  // header.
  std::string data = Item.Data;
  for (TRTPCall* call : Calls) {
    bool background = false, receives = false;
    {
      // The leg's flags are read under the conference's lock, but the sending below runs without
      // it, so a slow send does not hold up ConferenceVideo.
      std::lock_guard guard(Conference.CS);
      background = call->Background;
      receives = !background && call->CheckCallMergedBy(Item.IsMergeCall) && call != &Broadcaster;
    }
    const intptr_t index = PartyIndex(*call->VideoParty);
    receives = receives && index != -1;
    if (logOn)
      VideoLog(receives ? kVideoSendTo : kVideoSkipTo,
               {VideoLogTime(), Broadcaster.CallId, call->CallId, static_cast<int32_t>(background), index});
    if (!receives) continue;
    if (TakeFIRTurn(*call->VideoParty, Now)) {
      // The turn is counted per receiver but the number comes from the broadcaster, so requests
      // made for different receivers form one running sequence.
      const uint8_t seq = NextFIRSeq(*Broadcaster.VideoParty);
      const std::string fir = TRTCPClass::GenerateFIR(0, 0, seq);
      Broadcaster.VideoParty->SendPacket(reinterpret_cast<const uint8_t*>(fir.data()),
                                         static_cast<int32_t>(fir.size()));
      if (logOn) VideoLog(kVideoSendFIR, {VideoLogTime(), Broadcaster.CallId, static_cast<int32_t>(seq)});
    }
    // The same buffer is rewritten for each receiver.
    if (RewriteForReceiver(data, ReceiverPayload(*call->VideoParty)))
      call->VideoParty->SendPacket(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size()));
  }
}

// One queued datagram: the broadcaster's goes to the receivers, a
// receiver's RTCP to the broadcaster (dropped while there is none).
void ProcessVideoItem(TRTPConference& Conference, const std::vector<TRTPCall*>& Calls, const TBufferItem& Item,
                      uint32_t Now) {
  // The queue holds a call ID, not a pointer, so a leg that left while its datagram waited is
  // simply not found and the datagram is dropped.
  TRTPCall* call = RetainedCall(Conference, Item.CallID);
  if (!call) return;
  TRTPCall* broadcaster = nullptr;
  bool broadcasting = false;
  {
    std::lock_guard guard(Conference.CS);
    broadcasting = call->Broadcasting;
    if (!broadcasting && Conference.VideoBroadcaster) {
      broadcaster = Conference.VideoBroadcaster;
      // This second reference keeps the broadcaster alive for the send, which happens after the
      // lock is released.
      broadcaster->Retain();
    }
  }
  if (broadcasting)
    Broadcast(Conference, Calls, *call, Item, Now);
  else if (broadcaster)
    broadcaster->VideoParty->SendPacket(reinterpret_cast<const uint8_t*>(Item.Data.data()),
                                        static_cast<int32_t>(Item.Data.size()));
  ReleaseRetained(Conference, broadcaster);
  ReleaseRetained(Conference, call);
}

}  // namespace

bool TakeFIRTurn(TRTPCallParty& Party, uint32_t Now) {
  std::lock_guard guard(Party.CS);
  // Unsigned subtraction stays right when the tick counter wraps: a last request at 4294967200 and
  // Now at 500 are 596 ms apart, so the turn is granted. A gap of exactly 500 is refused.
  if (Party.FirProcessedCount >= kMaxFIRRequests || Now - Party.FirProcessedTime <= kFIRIntervalMs) return false;
  ++Party.FirProcessedCount;
  Party.FirProcessedTime = Now;
  return true;
}

uint8_t NextFIRSeq(TRTPCallParty& Broadcaster) {
  std::lock_guard guard(Broadcaster.CS);
  return ++Broadcaster.FIRSeq;
}

bool RewriteForReceiver(std::string& Data, int32_t Payload) {
  auto* bytes = reinterpret_cast<uint8_t*>(Data.data());
  const auto length = static_cast<int64_t>(Data.size());
  // RTCP must be recognised first: its second byte is the packet type, which a payload number
  // would overwrite. It therefore passes even when Payload is -1.
  if (IsRTCPPacket(bytes, length)) return true;
  if (Payload < 0 || Payload > kLargestPayloadType) return false;
  SetRTPPayloadType(bytes, length, static_cast<uint8_t>(Payload));
  return true;
}

int32_t VideoPayloadFromSDP(const std::string& Message) {
  if (Message.empty()) return -1;
  const int32_t payload = TSDPClass::GetSDPPayloadValue(Message, kVideoMediaType, kVP8Encoding);
  // A number outside 0 to 127 also becomes -1, the value that ReceiverPayload treats as not yet
  // known.
  return payload >= 0 && payload <= kLargestPayloadType ? payload : -1;
}

void ConferenceVideo(TRTPConference& Conference, TRTPCall& Call, intptr_t RTPIndex, const uint8_t* Buffer,
                     int32_t Len) {
  TSIPService* service = SIPService();
  const TRTPData* slot = service ? RTPSlotAt(*service, RTPIndex) : nullptr;
  if (!slot || !Buffer || Len <= 0) return;
  const char* skipped = nullptr;
  if (slot->Caller) {
    skipped = kVideoSkipCaller;
  } else {
    const bool rtcp = IsRTCPPacket(Buffer, Len);
    // Held from the election to the queueing, so two datagrams cannot both elect a broadcaster or
    // both create the thread.
    std::lock_guard guard(Conference.CS);
    // The election: a participant's first video datagram makes it the
    // broadcaster when there is none and it sends video to the server.
    bool first = false;
    {
      TRTPCallParty& party = *Call.VideoParty;
      std::lock_guard partyGuard(party.CS);
      if (!party.Initialized) {
        // Set whether or not the leg is then elected, so each participant stands for election
        // once.
        party.Initialized = first = true;
        // Video goes back through the pair of a media slot, never an RTCP one.
        if (!slot->RTCP) party.RTPIndex = RTPIndex;
      }
    }
    // Modes are seen from the server: receive-only here means that the participant sends. Tag is 0
    // until a broadcaster is elected, which closes the election to later legs.
    if (first && Conference.Tag == 0 && (slot->Mode == rsmSendRecv || slot->Mode == rsmRecvOnly)) {
      Conference.Tag = 1;
      Call.Broadcasting = true;
      Conference.VideoBroadcaster = &Call;
    }
    if (!Call.CheckCallMergedBy(slot->IsMergeCall)) {
      skipped = kVideoSkipNotMerged;
    } else if (!Call.Broadcasting && !rtcp) {
      skipped = kVideoSkipNotForwarded;
    } else {
      // The targets the video thread sends through, taken here under RTPLock.
      for (TObject* object = Conference.ConfCalls->FindFirst(); object; object = Conference.ConfCalls->FindNext())
        RefreshVideoTarget(service->RTPSlots, *static_cast<TRTPCall*>(object)->VideoParty);
      // The queue and thread are created by the first datagram that is forwarded. The queue comes
      // first because the thread binds references to its event, list and mutex, so it must also
      // outlive the thread.
      if (!Conference.RTPVideoThread) {
        Conference.VideoQueue = std::make_unique<TVideoQueue>();
        Conference.RTPVideoThread =
            TThreadPtr<TSafeThread>(new TRTPConferenceVideoThread(Conference, *Conference.VideoQueue));
        Conference.RTPVideoThread->AfterConstruction();
      }
      TBufferItem item;
      item.Data.assign(reinterpret_cast<const char*>(Buffer), static_cast<size_t>(Len));
      item.RTPIndex = RTPIndex;
      item.CallID = Call.CallId;
      item.IsMergeCall = slot->IsMergeCall;
      {
        std::lock_guard queueGuard(Conference.VideoQueue->CS);
        Conference.VideoQueue->List.push_back(std::move(item));
      }
      // Signalled after the item is in the list, so the woken thread is sure to find it.
      Conference.VideoQueue->Event.SetEvent();
    }
  }
  if (skipped && VideoLogOn()) VideoLog(skipped, {VideoLogTime(), Call.CallId});
}

TRTPConferenceVideoThread::TRTPConferenceVideoThread(TRTPConference& AConference, TVideoQueue& Queue)
    : TSafeThread(false), Event(Queue.Event), Conference(AConference), List(Queue.List), CS(Queue.CS) {}

TRTPConferenceVideoThread::~TRTPConferenceVideoThread() { Terminate(); }

void TRTPConferenceVideoThread::Execute() {
  while (!IsTerminated()) {
    pollfd wait{Event.Handle(), POLLIN, 0};
    // A timeout or a failed poll returns to the loop test, which is how a stop is noticed without
    // any datagram.
    if (poll(&wait, 1, kVideoWaitMs) <= 0) continue;
    if (IsTerminated()) break;
    // Reset before the queue is drained, so that an item queued meanwhile
    // sets the event again rather than waiting for the next datagram.
    Event.ResetEvent();
    std::vector<TRTPCall*> calls;
    // One snapshot of the legs serves the whole drain; a leg merged meanwhile is picked up at the
    // next wake. ReleaseCallsInfo below gives the snapshot back.
    PrepareCallsInfo(Conference, calls, true);
    for (;;) {
      TBufferItem item;
      {
        // The lock covers only taking the item out, so relay threads can go on queueing while this
        // one sends.
        std::lock_guard guard(CS);
        if (List.empty()) break;
        item = std::move(List.front());
        List.pop_front();
      }
      // A failure costs one datagram; the thread goes on with the next.
      try {
        ProcessVideoItem(Conference, calls, item, static_cast<uint32_t>(MonotonicMilliseconds()));
      } catch (...) {
      }
    }
    ReleaseCallsInfo(Conference, calls);
  }
}

}  // namespace gs
