// Unit RTPConferenceMixer: a conference's audio. Once a leg is merged its
// audio goes into its party's jitter buffer, and one mixing thread per
// conference makes, every 20 ms, one 160-sample frame for each participant:
// the sum of everybody else's speech clipped to 16 bits, or comfort noise
// when nobody else speaks. Each frame is G.711-encoded and sent as the
// continuation of the stream the participant received before it was
// merged. Every 1.5 s the conference reports who spoke.
//
// The mixing thread takes only the conference's and the parties' locks,
// never RTPLock nor the registry's, so the conference's owner may stop it
// while holding those.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "voip/RTPConference.h"

namespace gs {

inline constexpr const char* kMergeCallException = "Exception in TRTPConference.Queue.FMmergeCall";
inline constexpr const char* kMergeAndSendException = "MergeandSendException";
inline constexpr const char* kNothingToMix = "Nothing to do in MergeAndSend for conference %s";

inline constexpr int32_t kComfortNoiseSize = 20000;
inline constexpr double kComfortNoiseDeviation = 16.0;
inline constexpr int32_t kMixPeriodMs = 20;
inline constexpr int64_t kFirstSpeakerReportMs = 4500;
inline constexpr int64_t kSpeakerReportPeriodMs = 1500;
// The largest magnitude a mixed sample keeps (symmetric, not -32768).
inline constexpr int32_t kMixClip = 32767;

using TComfortNoise = std::array<int16_t, kComfortNoiseSize>;
// The process's comfort-noise table: Gaussian values of deviation 16 from
// the platform's random source, made once (by the unit's start-up).
const TComfortNoise& ComfortNoise();

// One cycle's mix. Packets[i] is call i's frame or null; Parties[i] its
// party, whose counters are marked. Out gets one frame per call.
void MergeData(const std::vector<TRTPPacket*>& Packets, const std::vector<TRTPCallParty*>& Parties,
               TRTPDataArrays& Out, bool VoiceStatistics, std::minstd_rand& Random);

// The mixing thread's pacing against the milliseconds since its start.
// Cycles keep to a 20 ms grid from the start, so they do not drift; a late
// cycle runs at once, but ticks that passed entirely are dropped rather
// than made up by a burst of cycles.
class TMixSchedule {
public:
  struct TStep {
    int64_t RunAt = 0;  // milliseconds since the start; the thread sleeps until then
    bool Report = false;
  };
  TStep Next(int64_t Elapsed);

private:
  int64_t FLast = 0;
  int64_t FSchedule = 0;
  int64_t FReportLimit = kFirstSpeakerReportMs;
};

// One mixing cycle and the speaker report of the conference.
void MergeAndSend(TRTPConference& Conference, std::minstd_rand& Random);
void SendSpeakerInfo(TRTPConference& Conference);

class TRTPConferenceThread final : public TSafeThread {
public:
  explicit TRTPConferenceThread(TRTPConference& AConference);
  ~TRTPConferenceThread() override;
  TRTPConference& Conference;

protected:
  void Execute() override;
};

// The media path of a conference leg's datagram (the caller holds RTPLock).
void ConferenceMedia(TRTPConference& Conference, TRTPCall& Call, intptr_t RTPIndex, const uint8_t* Buffer,
                     int32_t Len);

// The unit: the comfort noise, and the registry's media entry.
void InitializeRTPConferenceMixer();
void FinalizeRTPConferenceMixer();

}  // namespace gs
