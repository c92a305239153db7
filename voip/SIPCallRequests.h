// Unit SIPCallRequests: the CANCEL and ACK the server sends on its own to
// the branches of a forked call (the others when one answers, the answering
// one for its final response). Each request is built from scratch and goes
// the way the INVITE went to that branch, with the INVITE's branch
// parameter, so that the branch matches it to its INVITE transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

class TSIPCall;
class TSIPServer;
struct TSIPCallTarget;
struct TSIPInfo;

// Reason values the options add.
inline constexpr const char* kReasonPreconditionFailure = "SIP ;cause=580 ;text=\"Precondition Failure\"";
inline constexpr const char* kReasonCompletedElsewhere = "SIP ;cause=200 ;text=\"Call completed elsewhere\"";
inline constexpr int32_t kCallRequestMaxForwards = 20;
inline constexpr const char* kTransportUDP = "UDP";

// Sends Method to the chosen branches of Call (Targets, or the call's own
// when null): Options are kSendTo* bits (voip/SIPUnitEntries.h); Index the
// branch that kSendToSingleTarget serves, or the one left out without it
// (-1: none). Message is the message that caused it (CSeq number, Via
// branch, To and From unless the INVITE's are asked for); Server the
// processing it belongs to (its socket, and the peer when it is a
// response). Failed sends are logged by SendPacket and otherwise ignored.
void SendToCallTargets(int32_t Options, TSIPServer& Server, const std::string& Method, const TSIPInfo& Message,
                       TSIPCall& Call, intptr_t Index, const std::vector<TSIPCallTarget>* Targets = nullptr);

// Where a branch is reached: the host (and port) of its Route, else of its
// Contact (after the user part, when there is one), and the transport of
// that URI, upper-cased ("UDP" when it names none).
std::string CallTargetDestination(const TSIPCallTarget& Target, std::string& Transport);

// The unit serves the entry the call table sends through.
void InitializeSIPCallRequests();
void FinalizeSIPCallRequests();

}  // namespace gs
