// Part of unit SIPUnit; include SIPUnit.h.
// Entry points of the SIP Parts built after the ones that call them: the
// call table, the location service, the dial plan, the sends of the
// responses unit and the media relay. Each fills its entries
// at its unit's start-up; a null entry gives the answer noted beside it, as
// when that Part is absent. Tests put recorders here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/VclBase.h"
#include "voip/SIPRuleRecords.h"

namespace gs {

class TSIPCall;
class TSIPGateway;
class TSIPServer;
class TRTPPacketLogger;
class TRTPCall;
class TRTPConference;
struct TSIPCallTarget;
struct TSIPInfo;

// How a dial-plan pattern is compared with a dialled address.
enum TSIPRegex : uint8_t { siprEquals, siprMatches, siprStarts, siprEnds, siprContains };

// A call as target resolution reads and extends it.
struct TSIPCallBranches {
  bool Answered = false;
  int32_t TargetRounds = 0;
  std::vector<TSIPCallTarget>* Targets = nullptr;  // the call's own branches
};

struct TSIPEntries {
  // The calling side of a call the server injects a message for: its
  // address (host and port joined by ":"), its port and its transport.
  // Null: left empty.
  void (*CallerContext)(const TSIPCall& Call, std::string& Address, uint16_t& Port, std::string& Transport) = nullptr;
  // The location service's rewrite of a request's target (pattern, match
  // kind and strip as the dial plan gives them): the Request-URI becomes the
  // message's scheme + the new target, and URIAddress and Host follow.
  // Null: the target is written as it stands, the old Request-URI's
  // parameters kept.
  std::string (*RewriteRequestTarget)(std::string& Target, TSIPInfo& Message, const std::string& RuleTarget,
                                      const std::string& Pattern, TSIPRegex Kind, bool Strip) = nullptr;
  // The call of a Call-ID: Use runs with the call table's lock held (taken
  // before the location table's) on the call's branches; False, Use not
  // run, when there is no such call. Null: no call.
  bool (*WithCall)(const std::string& CallID, const std::function<void(TSIPCallBranches&)>& Use) = nullptr;
  // The dial plan run for a target of a request, from the rule at
  // StartIndex, Offset days already spent on timed forwards. Null: no rule,
  // True.
  bool (*ProcessRules)(TSIPInfo& Message, intptr_t StartIndex, TDateTime Offset) = nullptr;
  // The trunk gateways asked for a request's target. Null: no gateway, True.
  bool (*RouteGatewayRequest)(TSIPInfo& Message) = nullptr;
  // Number ranges and group references of the main rule set expanded into
  // a ";"-terminated list. Null: the text unchanged.
  std::string (*ExpandExtensionGroups)(const std::string& Text, bool NumberInterval, int32_t Level,
                                       int32_t Flags) = nullptr;
  // The main rule set's extensions, as loaded last. Null: none.
  std::shared_ptr<const std::vector<TSIPNumber>> (*Extensions)() = nullptr;

  // ---- what the call table reaches (sends, device rules, media relay) ----
  // Sends a packet to Host ("address:port") over Transport. Null: nothing
  // is sent, False.
  bool (*SendPacket)(const std::string& Packet, const std::string& Host, const std::string& Transport) = nullptr;
  // Sends Method (ACK, CANCEL) to the call's branches, built from Message
  // (the response at hand); Options are kSendTo* bits, Target the branch of
  // kSendToSingleTarget. Null: nothing is sent.
  void (*SendToCallTargets)(TSIPInfo& Message, TSIPCall& Call, const std::string& Method, int32_t Options,
                            intptr_t Target) = nullptr;
  // Answers Message with the status line's text (code and phrase), one extra
  // header and a new To tag. Null: no answer.
  void (*Response)(TSIPInfo& Message, const std::string& Status, const std::string& HeaderName,
                   const std::string& HeaderValue) = nullptr;
  // The device rules' check of credentials (the digest's extended form, or
  // a Basic value) with method gmDIGESTMD5 or gmPASS, for the login of
  // Address; a device that accepts is registered under the request's
  // Call-ID when AddToLocation. Null: no device, False.
  bool (*AuthenticateDevice)(TSIPInfo& Message, const std::string& CallID, const std::string& Address,
                             const std::string& Credentials, int32_t Method, bool Proxy,
                             bool AddToLocation) = nullptr;
  // The media relay drops the call's slots (Index -1: all). Null: nothing.
  void (*RTPNATDelete)(const std::string& CallID, int32_t Index) = nullptr;

  // ---- what the sends reach (media relay, client connections, trunks, server transactions) ----
  // The SDP of Packet pointed at the media relay for Destination. Null:
  // unchanged.
  void (*RewriteSDP)(TSIPInfo& Message, std::string& Packet, const std::string& Destination) = nullptr;
  // Sends Packet over an outgoing connection to Address:Port, connecting
  // when needed. Null: no connection, False.
  bool (*SendOverClientConnection)(const std::string& Packet, const std::string& Address, uint16_t Port,
                                   bool TLS) = nullptr;
  // The trunk gateways' view of a response passing through (challenges
  // answered, sequence numbers mapped back); False when it is not to be
  // forwarded. Null: forwarded.
  bool (*GatewayResponse)(TSIPInfo& Message) = nullptr;
  // A request the server built for a branch reached through Gateway.
  // Null: unchanged.
  void (*GatewayPostProcessRequest)(TSIPGateway& Gateway, std::string& Packet, const std::string& Contact,
                                    TSIPCall& Call) = nullptr;
  // A response whose Via path ends here, offered to the trunk gateway whose
  // own transaction has its Call-ID, then to the server's transactions;
  // True when taken. Null: not taken.
  bool (*GatewayLocalResponse)(TSIPInfo& Message) = nullptr;
  bool (*ServerTransactionResponse)(TSIPInfo& Message) = nullptr;

  // ---- what the media relay reaches (dial plan, conference registry, recorders) ----
  // The dial plan's DTMF relay rules for the first packet of an event
  // (Digit) on a stream of Call; CallerSlot: the stream goes to the caller,
  // so the called party pressed the key. False: the packet is not passed on.
  // Null: no rule, passed on.
  bool (*RTPDTMFRelay)(TSIPCall& Call, bool CallerSlot, char Digit) = nullptr;
  // A datagram of a conference leg's slot, and a slot of a leg closing.
  // Null: the datagram is dropped; nothing to release.
  void (*RTPConferenceQueue)(intptr_t RTPIndex, const uint8_t* Buffer, int32_t Len) = nullptr;
  void (*RTPConferenceRelease)(intptr_t RTPIndex) = nullptr;
  // The conference's media path (mixing, video) for a leg's datagram, its
  // participant found; the caller holds RTPLock. Null: relayed as an
  // unmerged leg's datagrams are.
  void (*RTPConferenceMedia)(TRTPConference& Conference, TRTPCall& Call, intptr_t RTPIndex, const uint8_t* Buffer,
                             int32_t Len) = nullptr;
  // The recorders: one started for a slot's direction (made when Recorder
  // is null, started unless it is), a datagram written, and a closed slot's
  // recorder handed to the dump queue, which frees it. The recorders' unit
  // fills all three. Null: nothing is recorded.
  void (*RTPDumpStart)(TRTPPacketLogger*& Recorder, bool Input, const std::string& CallID,
                       const std::string& ClientID, int32_t MediaNo, const std::string& SourceIP,
                       uint16_t SourcePort) = nullptr;
  void (*RTPDumpWrite)(TRTPPacketLogger& Recorder, const uint8_t* Data, int32_t Len) = nullptr;
  void (*RTPDumpQueue)(TRTPPacketLogger* Recorder) = nullptr;
  // ---- what the request processing reaches (conferences, trunks, server transactions) ----
  // The request goes to the conference service's account (no
  // authentication then). Null: False.
  bool (*IsConferenceTarget)(TSIPInfo& Message) = nullptr;
  // The conference participant headers of a request of an unanswered call,
  // taken into the call. Null: nothing.
  void (*ConferenceParticipant)(TSIPInfo& Message, TSIPCall& Call) = nullptr;
  // An INFO addressed to the server (the Server's Info); True when it was
  // answered. Null (or
  // False): answered "400 Bad Request" as any other method.
  bool (*ConferenceInfo)(TSIPServer& Server) = nullptr;
  // The trunk gateway a request came from (it needs no authentication).
  // Null: none, False.
  bool (*FindGatewayBySource)(TSIPInfo& Message) = nullptr;
  // A "message/sipfrag" NOTIFY taken by the server transaction of its
  // Call-ID, which answers it; True when taken. Null: not taken.
  bool (*ServerTransactionNotify)(TSIPInfo& Message) = nullptr;

  // ---- what the SDP rewriting reaches (trunk gateways) ----
  // Whether a trunk gateway keeps its calls' media off the relay
  // (IgnoreRTPProxy). Null: no gateway does.
  bool (*GatewayIgnoresRTPProxy)(const TSIPGateway& Gateway) = nullptr;
};

// The headers of conference legs and of calls to the conference account.
inline constexpr const char* kConferenceHeader = "X-Tarnvek-Conference: ";
inline constexpr const char* kConferenceReferenceHeader = "X-Tarnvek-Reference: ";
inline constexpr const char* kParticipantHeader = "X-Tarnvek-Participant: ";
inline constexpr const char* kParticipantDataHeader = "X-Tarnvek-ParticipantData: ";

// Options of SendToCallTargets.
inline constexpr int32_t kSendToSingleTarget = 1;        // only the branch at the index; else all but it
inline constexpr int32_t kSendToKeepTo = 4;              // the To whole, tag included
inline constexpr int32_t kSendToSkipFailedTargets = 8;   // not to branches that failed finally
inline constexpr int32_t kSendToUseInviteHeaders = 16;   // From (and To) of the call's INVITE
inline constexpr int32_t kSendToCopyRequestVia = 32;     // the message's first Via as a second one
inline constexpr int32_t kSendToReasonPreconditionFailure = 128;
inline constexpr int32_t kSendToReasonCompletedElsewhere = 256;
inline constexpr int32_t kSendToRememberSent = 512;
// Not to branches marked Ignore: hunt candidates never chosen were never
// sent the INVITE, so there is nothing of theirs to cancel.
inline constexpr int32_t kSendToSkipIgnoredTargets = 1024;

// The table in force. Filled at start-up; not changed while messages are
// processed.
const TSIPEntries& SIPEntries();
// Replaces the whole table and gives the one before (tests restore it).
TSIPEntries SetSIPEntries(const TSIPEntries& entries);

}  // namespace gs
