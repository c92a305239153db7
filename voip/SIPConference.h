// Unit SIPConference: the SIP side of the built-in conference service. A
// separate conference application registers under one account (the
// conference account, ConferenceAddress); this unit sends numbers dialled as
// "<user>*<number>@<domain>" to it through a built-in dial-plan rule, gives
// every call that reaches it a participant id, sends the application its
// commands as INFO requests with a conference header, and answers the
// commands it sends back (merge, background, end of a recording).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "voip/SIPUnitEntries.h"
#include "voip/VoIPSettings.h"

namespace gs {

class TSIPCall;
struct TSIPInfo;

inline constexpr const char* kConferenceRuleTitle = "built in conference";

// The conference service is switched on and has an account.
bool IsConferenceConfigured();

// The pattern of the built-in rule: the conference user, "*", anything, at
// the conference domain (the first served domain when the address has
// none). Both parts are escaped, so "." in them matches only itself.
std::string ConferenceRulePattern();

// Fills a dial-plan rule (the rules' record type, with the fields Active,
// Type_, Regex, Number, Target and Title) with the built-in conference rule:
// simultaneous, matched as a regular expression, to the conference account.
template <class TRule>
void GetConferenceRule(TRule& Rule) {
  using TRuleType = decltype(Rule.Type_);
  Rule = TRule();
  Rule.Active = true;
  Rule.Type_ = TRuleType::srdSimultaneous;
  Rule.Regex = siprMatches;
  Rule.Number = ConferenceRulePattern();
  Rule.Target = VoIPSettings().ConferenceAddress;
  Rule.Title = kConferenceRuleTitle;
}

// The message has one target, and that target's Contact (scheme, port and
// parameters removed) is the conference account.
bool IsConferenceTarget(const TSIPInfo& Message);

// A request of an unanswered call to the conference account: the call gets
// its participant id (a new groupware id) and the caller's participant data
// once, and the request carries that id in its participant header, any
// such header the caller wrote removed. Other requests stay as they are.
void AddParticipantHeaders(TSIPInfo& Message, TSIPCall& Call);

// A command for the conference application as the INFO request sent to it.
std::string BuildConferenceCommand(const std::string& Command);
// Sends the command to every phone registered for the conference account,
// once, without waiting for an answer. False when it has none.
bool SendConferenceCommand(const std::string& Command);

// The unit: serves the request processing's conference entries.
void InitializeSIPConference();
void FinalizeSIPConference();

}  // namespace gs
