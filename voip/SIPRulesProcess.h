// Unit SIPRulesProcess: the dial plan applied to one SIP request. Request
// processing runs the main set for every request it routes (the in-call set
// for an answered call's requests); target resolution runs it again for
// each local target, from the rule after the one that produced it. A
// matching rule adds call targets (all at once, in turn, forwarded after a
// time), runs an HTTP action, or answers the request itself: forwarding
// switched from a phone, redial, pickup of a ringing call, and DTMF digits
// that trigger an HTTP action.
//
// Forwarding and redial change or read an account's data on behalf of the
// From address, and the rules run before authentication, so both act only
// for a caller the call table trusts (a phone of that account registered
// from this source) or one whose request carries that account's digest
// credentials; others get "403 Forbidden". HTTP actions of rules that
// users own reach only the hosts of DialPlanActionHosts (none by default);
// redirects of an action's answer are not followed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"
#include "voip/SIPUnitRules.h"

namespace gs {

class TSIPCall;
class TSIPServer;
struct TSIPInfo;

// Bits of the Flags of ProcessDialPlan.
inline constexpr int32_t kDialPlanNewRequest = 1;  // received from the network

// The local date and time the rules' time windows are read against.
using TDialPlanClock = TDateTime (*)();
// Replaces the clock (null: the local time of the system's zone); the one
// before is given back.
TDialPlanClock SetDialPlanClock(TDialPlanClock Clock);

// Whether a rule's time window ("mon,tue 08:00-17:00") holds at Now (local
// time): a day item is a prefix of today's abbreviation and the minute lies
// within start and end, both inclusive. A range past midnight never holds.
bool RuleTimeHolds(const std::string& Time, TDateTime Now);

// The dial plan for Message over the sets given (the SIP service's own in
// ProcessDialPlan): False when a rule answered the request here and it
// must not be routed further. StartIndex -1 or 0: from the first rule.
bool ProcessRuleSets(const TSIPRules& Main, const TSIPRules& InCall, TSIPInfo& Message, TSIPServer* Server,
                     int32_t Flags, intptr_t StartIndex, TDateTime Offset);
bool ProcessDialPlan(TSIPInfo& Message, TSIPServer* Server, int32_t Flags, intptr_t StartIndex, TDateTime Offset);

// A DTMF rule's action once the call's digits end with the rule's value:
// the rule's URL fetched, its body kept in the call until a new INFO.
// True (and FResult True) when an action was started.
bool ProcessDTMFAction(TSIPCall& Call, const SIPUnit::TSIPRule& Rule, bool& FResult, const std::string& From);

// A key pressed in a relayed stream of Call (the first packet of its
// event): the DTMF rules of Main that match the other party each see it, in
// order, until one starts its action. CallerSlot: the stream goes to the
// caller, so the called party pressed the key. False when a matching rule
// keeps the key from the other party.
bool ProcessRelayDTMF(const TSIPRules& Main, TSIPCall& Call, bool CallerSlot, char Digit);

// The value of the "Signal" line of a DTMF INFO body ("Signal=5" CR
// "Duration=160"), URL-decoded and trimmed; empty when there is none.
std::string DTMFSignal(const std::string& Body);

// The unit: serves target resolution's dial-plan entry and the media
// relay's DTMF rules.
void InitializeSIPRulesProcess();
void FinalizeSIPRulesProcess();

}  // namespace gs
