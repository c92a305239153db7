// Unit RTPConferenceVideo: a conference's video is forwarded, not mixed.
// One participant is the conference's broadcaster; its VP8 stream goes to
// every other merged participant with a video stream, each packet carrying
// the payload number that receiver negotiated, and the receivers' RTCP goes
// back to the broadcaster. A new receiver makes the server ask the
// broadcaster for key frames (RTCP full intra requests).
//
// The relay threads queue datagrams (under RTPLock) on the conference's
// video queue and refresh the participants' send targets from the slots
// there; one video thread per conference drains the queue and sends through
// those targets, never reading the slots and taking neither RTPLock nor the
// registry's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "voip/RTPConference.h"

namespace gs {

inline constexpr const char* kVideoSkipCaller = "%s ProcessVideoStream %s Skip Packet 1";
inline constexpr const char* kVideoSkipNotMerged = "%s ProcessVideoStream %s Skip Packet 3";
inline constexpr const char* kVideoSkipNotForwarded = "%s ProcessVideoStream %s Skip Packet 4";
inline constexpr const char* kVideoSendTo =
    "%s ProcessVideoStream %s ConfCall - %s Send Packet (background=%d, RTPIndex=%d)";
inline constexpr const char* kVideoSkipTo =
    "%s ProcessVideoStream %s ConfCall - %s Skip Packet (background=%d, RTPIndex=%d)";
inline constexpr const char* kVideoSendFIR = "%s Call %s Send FIR %d )";

// Key-frame requests one receiver may trigger, and their least spacing.
inline constexpr int32_t kMaxFIRRequests = 8;
inline constexpr uint32_t kFIRIntervalMs = 500;
// The video thread looks at its stop flag at least this often.
inline constexpr int32_t kVideoWaitMs = 1000;

// Whether receiver Party triggers a key-frame request at tick Now (ms):
// fewer than 8 so far and the last more than 500 ms ago. Counts it.
bool TakeFIRTurn(TRTPCallParty& Party, uint32_t Now);
// The broadcaster's next request sequence number (wraps at 256).
uint8_t NextFIRSeq(TRTPCallParty& Broadcaster);
// Data made ready for a receiver whose VP8 payload number is Payload: RTCP
// stays as it is, RTP gets Payload (the marker bit kept). False: not sent
// (the receiver negotiated no VP8, so it gets no video).
bool RewriteForReceiver(std::string& Data, int32_t Payload);
// A receiver's VP8 payload number from the SIP message holding its SDP (as
// its slot keeps it); -1 when there is none.
int32_t VideoPayloadFromSDP(const std::string& Message);

// The video path of a conference leg's datagram: the broadcaster election,
// then the broadcaster's datagrams and all RTCP onto the video queue. The
// caller holds RTPLock and none of the conference's locks.
void ConferenceVideo(TRTPConference& Conference, TRTPCall& Call, intptr_t RTPIndex, const uint8_t* Buffer,
                     int32_t Len);

class TRTPConferenceVideoThread final : public TSafeThread {
public:
  TRTPConferenceVideoThread(TRTPConference& AConference, TVideoQueue& Queue);
  ~TRTPConferenceVideoThread() override;

  TRTPWakeEvent& Event;
  TRTPConference& Conference;
  std::deque<TBufferItem>& List;
  std::mutex& CS;

protected:
  void Execute() override;
};

}  // namespace gs
