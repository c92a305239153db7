// Unit RTPConference: the conference registry. Conference legs are relayed
// SIP calls whose conference header carries a valid hash (voip/RTPRelay);
// the relay hands every datagram of such a leg to the registry, which finds
// or makes the leg's conference and its participant (one TRTPCall per SIP
// Call-ID) and passes the datagram on to the conference's media path (the
// mixing and video units, reached through the SIP entries). The registry
// also serves the conference actions: joining a call by a control request,
// participant lists, muting and other participant controls, the recording
// information, and the release of a leg when its slot closes.
//
// Locks, in this order: RTPLock, the registry's CS, a conference's CS, a
// call's CS. The call table's lock comes before RTPLock (a call's release
// closes its slots), so none of these is ever held while the call table is
// asked, except by a try that gives up when the table is busy. Conferences
// and calls are counted references; whoever takes one from a table holds a
// reference while it works outside the table's lock, and the last release
// frees the object.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/ThreadTools.h"
#include "voip/G711Codec.h"
#include "voip/JitterBufferUnit.h"
#include "voip/RTPRelay.h"
#include "voip/RTPUnit.h"

namespace gs {

class TRTPConference;

enum TMeetingParticipantProperty : uint8_t { mppMute = 0, mppSpecialPermissions, mppOnlySpeaker, mppKill };

inline constexpr const char* kConferenceCreated = "Conference created %s";
inline constexpr const char* kConferenceJoined = "[%s] %s (%s) joined conference, Party=%s, Port=%u, Data=%s";
inline constexpr const char* kConferenceReleased = "Conference released %s";
inline constexpr const char* kConferenceLeft = "[%s] %s (%s) broadcast:%s left conference";
inline constexpr const char* kConferenceQueueException = "Exception in TRTPConferences.Queue";
inline constexpr const char* kConferenceCallQueueException = "Exception in TRTPConference.Queue";
inline constexpr const char* kPrepareCallsException = "Exception In MergeAndSend 1";

// What the call table knows of a participant's SIP call.
struct TCallParticipantInfo {
  std::string From;
  std::string FromName;
  bool CanControl = false;
  std::string ParticipantId;
  std::string ParticipantData;
};

// The participant data of the SIP call CallID; without such a call From is
// the Call-ID and the rest empty. Wait false only tries the call table's
// lock (for callers that hold RTPLock): False, Info untouched, when the
// table is busy.
bool GetCallParticipantInfo(const std::string& CallID, TCallParticipantInfo& Info, bool Wait = true);

// Where a party's mix goes: the socket of the slot its datagrams arrive on
// and the participant's learned address. Copied from the slots under
// RTPLock by the relay thread, so the mixing thread sends through its own
// reference to the socket and never reads the slot table.
struct TRTPSendTarget {
  bool PairSet = false;  // the participant's address has been learned
  intptr_t Index = -1;   // the slot sent through
  TRTPSocketRef Socket;
  std::string IP;
  uint16_t Port = 0;
  // Video only: the SDP of the participant's side, where its payload
  // numbers are found.
  std::string SDP;
};

// One direction of a participant's media inside the conference: its
// jitter buffer and codec, and the state of the stream the mixer sends it.
class TRTPCallParty : public TObject, public IJitterParty {
public:
  TRTPCallParty();
  // The codec, then the jitter buffer under CS.
  ~TRTPCallParty() override;
  TRTPCallParty(const TRTPCallParty&) = delete;
  TRTPCallParty& operator=(const TRTPCallParty&) = delete;

  int32_t PacketFrequence = kRTPFrameSamples;
  // The fields below up to the statistics are guarded by CS.
  bool Initialized = false;
  int32_t FirProcessedCount = 0;
  uint32_t FirProcessedTime = 0;
  uint8_t FIRSeq = 0;
  std::mutex CS;  // guards the jitter buffer, RTPIndex and the stream state
  intptr_t RTPIndex = -1;
  int32_t Payload = -1;
  TRTPHeader Header;  // template of the outgoing header: the last decoded one
  std::unique_ptr<TJitterBuffer> JitterBuffer;
  std::unique_ptr<TG711Codec> Codec;
  int32_t SSRC = 0;
  int32_t Seq = 0;
  int32_t TimeStamp = 0;
  TRTPSendTarget Target;
  // Counted by the mixing thread only.
  int64_t SilenceStat = 0;
  int64_t VoiceStat = 0;
  int64_t ProperSilenceStat = 0;
  int64_t SingleSpeakStat = 0;

  // The datagram into the jitter buffer (RTPIndex := the slot it came on).
  void Put(intptr_t ARTPIndex, const uint8_t* Buffer, int32_t Len);
  // The jitter buffer's next frame, owned by the caller, or null.
  TJitterPacketPtr Get();
  void DecodePacket(const uint8_t* Datagram, int64_t Len, TRTPPacket& Packet) override;
  uint64_t JitterLogIdentity() const override;
  // A mixed frame in the law of the party's last decoded packet; the bytes
  // written.
  int64_t EncodeFrame(const TRTPDataArr& Frame, uint8_t* Encoded);
  // Takes the stream the participant was receiving (SSRC, sequence and
  // timestamp), which the mix continues.
  void TakeStream(int32_t ASSRC, int32_t ASeq, int32_t ATimeStamp);
  // The send target from slot ARTPIndex and its pair; the caller holds RTPLock.
  void UpdateTarget(const std::vector<TRTPData>& Slots, intptr_t ARTPIndex);
  // One encoded frame as the next packet of the party's stream; nothing
  // while the participant's address is not learned.
  void SendStream(const uint8_t* Frame, int64_t Len);
  // A datagram to the target as it is.
  void SendPacket(const uint8_t* Buffer, int32_t Len);

  void MarkVoice() { ++VoiceStat; }
  void MarkSilence() { ++SilenceStat; }
  void MarkProperSilence() { ++ProperSilenceStat; }
  void MarkSingleSpeak() { ++SingleSpeakStat; }
  void ClearStatistics() { SilenceStat = VoiceStat = ProperSilenceStat = SingleSpeakStat = 0; }

private:
  bool FCutLogged = false;
};

// One participant of a conference, keyed by its leg's SIP Call-ID.
class TRTPCall : public TObject {
public:
  explicit TRTPCall(const std::string& CallID);
  ~TRTPCall() override;
  TRTPCall(const TRTPCall&) = delete;
  TRTPCall& operator=(const TRTPCall&) = delete;

  int32_t RefCount = 1;  // the conference's
  std::mutex CS;         // guards RefCount
  std::string CallId;
  std::unique_ptr<TRTPCallParty> Party;
  std::unique_ptr<TRTPCallParty> VideoParty;
  // The flags below are read and written under the conference's CS.
  bool Merged = false;
  bool Background = false;
  bool Referenced = false;
  bool Muted = false;
  bool Initial = false;
  bool SpecialPermissions = false;
  std::string ParticipantId;
  bool Broadcasting = false;
  // Whom the call table named as the participant when the leg joined, for
  // the log lines written where the call table may not be asked.
  TCallParticipantInfo Participant;
  bool ParticipantKnown = false;

  // The video party's slot: the pair of the call's video slot, if any
  // (the caller holds RTPLock).
  void FindVideoSlot();
  // A datagram of this leg for the party: false for the called side's
  // stream (a Caller slot), else into the party's jitter buffer.
  bool Queue(intptr_t RTPIndex, const uint8_t* Buffer, int32_t Len);
  // Merged; a slot marked for merging merges the call first (the caller
  // holds RTPLock and the conference's CS).
  bool CheckCallMerged(intptr_t RTPIndex);
  // The same for a slot whose merge mark the caller copied earlier (for
  // threads that do not read the slots); the conference's CS held.
  bool CheckCallMergedBy(bool IsMergeCall);
  void Retain();
  int32_t DecreaseRefcount();
  // Drops a reference and frees the call at the last; Call becomes null.
  static void ReleaseCall(TRTPCall*& Call);
  // One call's part of a participant control (the conference's CS held).
  bool ManageMeetingParticipant(TRTPConference& Conference, const std::string& ParticipantId, uint8_t Property,
                                bool Value, std::vector<std::string>& KillList);
};

// One queued video datagram of a conference: a copy of it, the slot it
// came on and the leg's Call-ID. IsMergeCall is the slot's mark, copied
// under RTPLock so that the video thread never reads the slots.
struct TBufferItem {
  std::string Data;
  intptr_t RTPIndex = -1;
  std::string CallID;
  bool IsMergeCall = false;
};

// The queue between the relay threads and a conference's video thread,
// owned by the conference so that it can wake the thread when it stops it.
struct TVideoQueue {
  TRTPWakeEvent Event;  // set when items are queued
  std::mutex CS;        // guards List
  std::deque<TBufferItem> List;  // oldest first
};

class TRTPConference : public TObject {
public:
  TRTPConference(const std::string& ConfID, bool Temporary);
  // Stops and frees the threads (the video thread woken), then frees the
  // calls; items still queued for video go with the queue.
  ~TRTPConference() override;
  TRTPConference(const TRTPConference&) = delete;
  TRTPConference& operator=(const TRTPConference&) = delete;

  std::mutex CS;  // guards ConfCalls, the calls' flags, RefCount, VideoBroadcaster, Tag, MuteNewcommers
  const std::string ConfID;
  const bool Temporary;
  bool Marked = false;
  bool MuteNewcommers = false;
  std::unique_ptr<THashObjectCollection> ConfCalls;  // TRTPCall by Call-ID, each holding one reference
  // The mixing and the video thread, made by their units on the first
  // datagram that needs them.
  TThreadPtr<TSafeThread> RTPThread;
  TThreadPtr<TSafeThread> RTPVideoThread;
  std::unique_ptr<TVideoQueue> VideoQueue;  // made with the video thread
  TRTPCall* VideoBroadcaster = nullptr;
  int32_t RefCount = 1;  // the registry's
  std::string RecordingData;  // under the registry's CS
  int32_t Tag = 0;

  void IncreaseRefcount();
  int32_t DecreaseRefcount();
  static void FreeConf(TRTPConference*& Conference);

  // The leg's datagram: its participant found or made (no longer initial),
  // then the media path. The caller holds RTPLock.
  void Queue(intptr_t RTPIndex, const uint8_t* Buffer, int32_t Len);
  // Participants that are neither background, referenced nor initial.
  int32_t GetCallCount();
  // One line per listed participant, each ended by CR LF. Asks the call
  // table: none of the locks above may be held.
  std::string GetCallList(const std::string& CallId, const std::string& Organizer);
  bool ManageMeetingParticipant(const std::string& ParticipantId, uint8_t Property, bool Value,
                                std::vector<std::string>& KillList);
  bool HasSpecialPermissions(const std::string& CallId);
  bool IsEmpty();
  // The participant of CallID leaves.
  void Release(const std::string& CallID);

  // The conference a slot's datagrams go to: its ConfId, else (Temporary)
  // its Call-ID. The caller holds RTPLock.
  static std::string GetConfID(intptr_t RTPIndex, bool& Temporary);
  // The slot's merge, background and referenced marks (RTPLock held).
  static bool IsMergeConf(intptr_t RTPIndex, bool& Background, bool& Referenced);

  // A participant found or made under CS; the caller holds CS. New tells
  // whether it was made (muted when newcomers are).
  TRTPCall* FindOrAddCall(const std::string& CallID, bool& New);
};

// The calls of the conference, each with a reference (all of them, or the
// merged ones only), and their release; none of the conference's locks held.
void PrepareCallsInfo(TRTPConference& Conference, std::vector<TRTPCall*>& Calls, bool All);
void ReleaseCallsInfo(TRTPConference& Conference, std::vector<TRTPCall*>& Calls);

class TRTPConferences {
public:
  TRTPConferences();
  // Frees every conference (their threads stopped) under CS.
  ~TRTPConferences();
  TRTPConferences(const TRTPConferences&) = delete;
  TRTPConferences& operator=(const TRTPConferences&) = delete;

  std::mutex CS;
  std::unique_ptr<THashObjectCollection> Conferences;  // by identifier, any letter case

  // The relay's side; the caller holds RTPLock.
  bool IsConference(intptr_t RTPIndex);
  void Queue(intptr_t RTPIndex, const uint8_t* Buffer, int32_t Len);
  void Release(intptr_t RTPIndex);

  // The actions of the meeting functions.
  int32_t GetCallCount(const std::string& ConfId);
  // One entry per conference: its identifier and participant count.
  void GetAllCallCounts(std::vector<std::pair<std::string, int32_t>>& ConfList);
  std::string GetExtendedInfo(const std::string& ConfId, const std::string& CallId, const std::string& Organizer);
  bool ManageMeetingParticipant(const std::string& ConfId, const std::string& ParticipantId, uint8_t Property,
                                bool Value, std::vector<std::string>& KillList);
  bool HasSpecialPermissions(const std::string& ConfId, const std::string& CallId);
  void ManageMeetingRecordingInfo(const std::string& ConfId, const std::string& Data);

  // A control request ("merge", "background") for the existing call
  // CallID: the call joins ConfID (made when missing) as an initial
  // participant, and its slots take the new header. Nothing without a
  // registry or a ConfID.
  static void ProcessAction(const std::string& CallID, const std::string& OrigCallID, const std::string& ConfHeader,
                            const std::string& ConfID, const std::string& ReferenceId);

private:
  // The conference of ConfId with a reference taken, or null.
  TRTPConference* Acquire(const std::string& ConfId);
  void Drop(TRTPConference* Conference);
  // Releases CallID from the conference Name; removes the conference when
  // it is empty then. CS held.
  void ReleaseFrom(const std::string& Name, const std::string& CallID, const std::string& Source);
};

// The holder's registry, or null outside a SIP service.
TRTPConferences* RTPConferences();
// The recording information of a meeting's conference (empty when it
// stops); nothing without a registry.
void SetConferenceRecordingInfo(const std::string& MeetingId, const std::string& Data);

// The unit: serves the relay's conference entries.
void InitializeRTPConference();
void FinalizeRTPConference();

}  // namespace gs
