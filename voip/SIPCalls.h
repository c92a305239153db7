// Unit SIPCalls: the record of every call that passes through the proxy.
// The call table sees every SIP message the server receives or answers: an
// INVITE makes a call; responses move it through its states, decide which
// answers of a forked call reach the caller, cancel the other branches when
// one answers and end the call; BYE and CANCEL end it. A released call is
// logged (SIPCallLog.h) and its media dropped by the relay. The table also
// gives every branch a Call-ID of its own and maps it back, keeps the
// round-robin positions of hunt numbers, refuses calls beyond SIPMaxCalls,
// finds calls for pickup and remembers sent requests until they are
// answered.
//
// Lock: every operation takes the table's Lock (re-entrant). A call handed
// out stays valid while the caller holds Lock: the service's housekeeping
// removes finished calls under it. Lock comes before the location table's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/VclBase.h"
#include "voip/SIPCallBlocks.h"
#include "voip/SIPCallLog.h"
#include "voip/SIPRuleRecords.h"
#include "voip/SIPUnitInfo.h"

namespace gs {

class TSIPCallTable;
class TSIPLocationTable;
struct TDebugStruct;

enum TRTPStatus : uint8_t { rtpsNone, rtpsEnabled, rtpsDisabled };

// A branch's own Call-ID.
struct TSIPCallIDTarget {
  std::string ID;       // target address, user@host
  std::string Contact;  // target URI as sent
  std::string CallID;
};

class TSIPCall : public TObject {
public:
  enum TFindTargetType : uint8_t { fttURI, fttCallID };

  explicit TSIPCall(TSIPCallTable* Table = nullptr);
  ~TSIPCall() override;
  TSIPCall(const TSIPCall&) = delete;
  TSIPCall& operator=(const TSIPCall&) = delete;

  std::string CallID;
  TDateTime Start = 0;
  TDateTime End_ = 0;
  TDateTime TimeStamp = 0;
  bool Finished = false;
  int32_t TargetRounds = 0;
  bool GroupHop = false;
  TRTPStatus RTP = rtpsNone;
  bool RoundRobin = false;
  int32_t RoundRobinLast = -1;
  int32_t RoundRobinLastGood = -1;
  TDateTime RoundRobinOffset = 0;
  std::string RoundRobinContact;
  std::string DTMFValue;
  int32_t DTMFCSeq = 0;
  std::string URI;
  TSIPCallType Type_ = sctDialIn;
  TSIPCallStatus Status = scsNone;
  TSIPCallTarget Caller;
  TSIPCallTarget Callee;
  std::string FromName;
  std::string From;
  std::string ToName;
  std::string To_;
  std::string CallerIPPort;
  uint16_t CallerPort = 0;
  std::string CalleeIPPort;
  uint16_t CalleePort = 0;
  std::string CalleeCallID;
  std::string INVITERequest;
  std::string INVITEResponse;
  std::string INVITETryingResponse;
  TSIPGateway* FromGateway = nullptr;  // not owned
  uint32_t Amount = 0;
  int32_t StatusCode = 0;
  int32_t LastResponseCode = 0;
  std::vector<TSIPCallTarget> Targets;
  std::vector<std::string> IgnoreRules;
  bool MailboxLogged = false;
  bool CanControl = false;
  std::string ParticipantId;
  std::string ParticipantData;
  std::unique_ptr<TGatewaySequenceMapping> GatewaySeqMapping = std::make_unique<TGatewaySequenceMapping>();
  bool HTTPactionDone = false;
  std::string HTTPactionData;
  std::unique_ptr<TVoicemailInfo> VoicemailTargets = std::make_unique<TVoicemailInfo>();
  std::string OriginalCallID;
  bool OriginalResponse = false;
  std::vector<TSIPCallIDTarget> CallIDTargets;

  // Rules that depend on the time and were applied to this call already.
  bool AddTimeIgnoreRule(const std::string& RuleNumber);
  bool IsTimeIgnoreRule(const std::string& RuleNumber) const;
  // A received packet of the call: remembers its Call-ID and kind, and puts
  // the caller's Call-ID into it.
  void IncomingPacket(TSIPInfo& Message);
  void SetCalleeCallID() { CalleeCallID = OriginalCallID; }
  // The branch Call-ID of an address (fttURI) or Call-ID (fttCallID); made
  // when missing and Create is set. Null when none.
  TSIPCallIDTarget* FindTargetID(const std::string& ID, TFindTargetType Kind, bool Create);
  // A packet about to leave: the Call-ID its receiver knows the call by.
  void OutgoingPacket(std::string& Packet, const std::string& Host);
  void RemoveTargetCalls();
  void SetGatewaySequenceMapping(const TSIPGateway* Gateway, const TSequenceMapping& Mapping) {
    GatewaySeqMapping->SetMapping(Gateway, Mapping);
  }
  std::unique_ptr<TSequenceMapping> GetGatewaySequenceMapping(const TSIPGateway* Gateway) {
    return GatewaySeqMapping->GetMapping(Gateway);
  }
  // Whether the message (none: the last one received) came from the caller.
  bool IsCaller(const TSIPInfo* Message) const;

private:
  friend class TSIPCallTable;
  TSIPCallTable* FTable;
  uint64_t FSequence = 0;  // order of creation
  // The last INVITE or provisional answer of an unanswered call: its
  // time-out runs from here.
  TDateTime FProgress = 0;
};

// A request sent and remembered until its answer comes.
class TSIPCallQueue : public TObject {
public:
  TDateTime TimeStamp = 0;
  std::string Packet;
  std::string Host;
  std::string Transport;
  std::string ID;  // Call-ID " " method
  int32_t CSeq = 0;
  int32_t Resent = 0;  // times sent again by the housekeeping
};

// How long the housekeeping keeps what it sweeps.
inline constexpr double kSIPSecond = 1.0 / 86400.0;
inline constexpr int32_t kSentQueueResendSeconds = 4;   // unanswered this long: sent again
inline constexpr int32_t kSentQueueMaxResends = 5;      // then dropped
inline constexpr int32_t kFinishedCallKeepSeconds = 32;  // late answers still find the call
// An unanswered call ends (408, released) when no branch answered at all
// within 64 x T1 of its INVITE, or no provisional answer came for three
// minutes after one did: RFC 3261's timers B and C.
inline constexpr int32_t kUnansweredCallSeconds = 32;
inline constexpr int32_t kRingingCallSeconds = 180;
inline constexpr int32_t kRequestTimeoutCode = 408;

class TSIPCallTable {
public:
  using TClock = TDateTime (*)();

  // Locations: the registrar's table the call table asks (may be null);
  // DebugLog: the SIP debug log (may be null).
  explicit TSIPCallTable(TSIPLocationTable* Locations = nullptr, TDebugStruct* DebugLog = nullptr);
  ~TSIPCallTable();
  TSIPCallTable(const TSIPCallTable&) = delete;
  TSIPCallTable& operator=(const TSIPCallTable&) = delete;

  std::recursive_mutex Lock;
  int32_t FinishedCount = 0;
  int32_t MaxActiveCalls = 0;
  int32_t CallsCreated = 0;

  TSIPCall* FindCall(const std::string& CallID);
  TSIPCall* FindCallByTargetCallID(const std::string& CallID);
  int32_t ActiveCallCount();
  int32_t CallCount();

  // Sees a received or sent message; False: the response is not to be
  // forwarded. Server is the message's processing (its Info gives source
  // and branch), or null.
  bool TrackMessage(const std::string& Text, TSIPServer* Server);
  void UpdateCall(const std::string& CallID, const std::string& Packet, TSIPCallStatus Status, int32_t StatusCode,
                  TSIPServer* Server, bool DoNotCreate);
  // True when the call was released now.
  bool ReleaseCall(const std::string& CallID, const std::string& Packet, TSIPCallStatus Status, int32_t StatusCode,
                   bool Force, bool SendBye, bool KeepMedia);
  void MapIncomingCallID(TSIPInfo& Message);
  void MapOutgoingCallID(std::string& Packet, const std::string& Host, bool Skip);
  // False when an INVITE makes more calls than SIPMaxCalls allows (the
  // server then answers "486 Busy Here").
  bool CanAcceptCall(const TSIPInfo& Message);
  void QueueSentRequest(const std::string& Packet, const std::string& Host, const std::string& Transport);
  // The first call (in order of creation) in Status, other than Excluded,
  // with a branch whose user part is one of the ";"-list Participants.
  TSIPCall* FindPickupCall(const std::string& Participants, TSIPCallStatus Status, const std::string& Excluded);
  // Runs Use on the call of a Call-ID (or branch Call-ID) under Lock;
  // False, Use not run, when there is none.
  bool WithCall(const std::string& CallID, const std::function<void(TSIPCall&)>& Use);

  // The service's periodic work: requests unanswered for
  // kSentQueueResendSeconds are sent again (SendPacket), at most
  // kSentQueueMaxResends times, then dropped; unanswered calls past their
  // time-out are released with code 408; finished calls go
  // kFinishedCallKeepSeconds after their release.
  void Housekeeping();
  size_t SentQueueCount();

  // Sources (address:port/transport) that authenticated, kept while their
  // registrations may last; the trust in registered phones asks them.
  void NoteAuthenticatedSource(const std::string& Source);
  bool IsAuthenticatedSource(const std::string& Source);
  // Digest nonce counts already taken, per nonce (replays are refused).
  bool TakeNonceCount(const std::string& Nonce, const std::string& Count);

  TSIPLocationTable* Locations() const { return FLocations; }
  TDebugStruct* DebugLog() const { return FDebugLog; }
  void SetClock(TClock Clock) { FClock = Clock; }
  TDateTime Now() const;

private:
  friend class TSIPCall;
  void InitializeCall(TSIPCall& Call, const std::string& Packet, TSIPCallStatus Status, TSIPServer* Server);
  void ApplyCallStatus(TSIPCall& Call, const std::string& Packet, TSIPCallStatus Status, int32_t StatusCode,
                       TSIPServer* Server);
  void TrackRequest(TSIPCall* Call, const std::string& CallID, const std::string& Method, const std::string& Text,
                    TSIPServer* Server);
  void TrackResponse(TSIPCall* Call, int32_t Code, const std::string& Method, const std::string& Text,
                     TSIPServer* Server, bool& Forward);
  void MatchResponse(TSIPCall& Call, int32_t Code, const std::string& Method, const std::string& Text,
                     TSIPServer& Server, bool& Forward);
  intptr_t FindResponseBranch(TSIPCall& Call, const std::string& Text, TSIPServer& Server, std::string& Contact);
  void PurgeSentRequest(const TSIPCall& Call, const std::string& Text);
  void LogCall(const TSIPCall& Call);
  void SendCallByes(const TSIPCall& Call);
  void DebugLine(const std::string& Text);

  TSIPLocationTable* FLocations;
  TDebugStruct* FDebugLog;
  TClock FClock = nullptr;
  uint64_t FSequence = 0;
  std::unordered_map<std::string, std::unique_ptr<TSIPCall>> Calls;
  std::unordered_map<std::string, TSIPCall*> TargetCalls;  // not owning
  std::unordered_map<std::string, std::unique_ptr<TSIPCallQueue>> SentQueue;
  std::unordered_map<std::string, TDateTime> FAuthenticated;
  struct TNonceCounts {
    TDateTime Seen = 0;
    std::vector<std::string> Counts;
  };
  std::unordered_map<std::string, TNonceCounts> FNonceCounts;
};

// The round-robin positions of the hunt numbers (thread lock 1).
class TSIPRoundRobin {
public:
  // Chooses the target of Message from index Start on for the next call
  // to RuleNumber: that target is moved to Start and the later ones cut.
  // True when the number's position was taken (the call's first choice).
  bool NextTarget(const std::string& RuleNumber, TSIPCall& Call, TSIPInfo& Message, intptr_t Start, bool Retry,
                  TDateTime Now);

  std::vector<TSIPRoundRobinItem> Items;
};

inline constexpr const char* kRoundRobinLockTag = "SIPUnit_4890";
inline constexpr int kRoundRobinThreadLock = 1;

}  // namespace gs
