// Unit SIPLocationTargets: where a request goes. Target resolution turns a
// list of addresses, numbers and group references into the URIs (and
// routes) of the message's targets, through aliases, forwarding, user
// groups, extensions, the dial plan, trunk gateways, the registered phones
// of the SIP service's location table and distributed domains. Also the
// dial plan's helpers for rewriting a request's target and matching a
// dialled number against a rule's patterns.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"
#include "voip/SIPUnitEntries.h"

namespace gs {

class TSIPGateway;
struct TSIPInfo;

// Bits of AddTargets' flags.
inline constexpr int32_t kTargetGateways = 2;        // ask the trunks when the rules added nothing
inline constexpr int32_t kTargetRules = 4;           // run the dial plan for every local target
inline constexpr int32_t kTargetAsGiven = 16;        // the "|"-lists are taken as they are
inline constexpr int32_t kTargetStoreGateway = 32;   // new call targets keep the gateway
inline constexpr int32_t kTargetDistributed = 64;    // ask a distributed domain's remote server
inline constexpr int32_t kTargetKeepRounds = 128;    // the call's round is not copied in
inline constexpr int32_t kTargetIgnore = 256;        // new call targets are marked Ignore
inline constexpr int32_t kTargetKeepStatus = 512;    // a call target's last status stays
inline constexpr int32_t kTargetAllLocal = 1024;     // every target counts as local

// Nesting of AddTargets for one message stops here, which ends forwarding
// and group loops.
inline constexpr int32_t kMaxTargetRecursion = 32;

// Adds the targets of the ";"-list Targets (with kTargetAsGiven, the
// "|"-lists Targets and Routes) to the message, and to its call's branches
// when it has a call that is not answered. StartIndex and Offset go on to
// the dial plan.
bool AddTargets(TSIPInfo& Message, int32_t Flags, const std::string& Targets, const std::string& Routes,
                TSIPGateway* Gateway, intptr_t StartIndex, TDateTime Offset);
// The extension whose number is the local part of Number, resolved into
// targets with AddTargets. False when there is none or it names no one.
bool ResolveExtension(TSIPInfo& Message, int32_t Flags, const std::string& Number, TSIPGateway* Gateway,
                      intptr_t StartIndex, TDateTime Offset);
// The index of the first extension (groups only when asked) whose expanded
// numbers hold Number; -1 when none.
intptr_t FindExtension(const std::string& Number, bool IncludeGroups);
// A target with several "@" keeps the last; one without gets the domain of
// the message's Request-URI, or Domain when there is no message.
void AppendDefaultDomain(std::string& Target, const TSIPInfo* Message, const std::string& Domain);
// The rule's target (or, stripped, the dialled address less the matched
// pattern; "$" references filled from the pattern's match) written into the
// Request-URI, whose parameters stay. The new target.
std::string RewriteRequestTarget(std::string& Target, TSIPInfo& Message, const std::string& RuleTarget,
                                 const std::string& Pattern, TSIPRegex Kind, bool Strip);
// Whether the URI matches one of the ";"-separated patterns (siprMatches: the
// whole text as one regular expression); with OnlyIfNotRegistered, never
// when the URI has a registered location.
bool MatchRuleNumber(const std::string& URI, const std::string& Patterns, TSIPRegex Kind,
                     bool OnlyIfNotRegistered);

// The unit: serves the entries that the units built before it reach target
// resolution through (SIPUnitEntries.h).
void InitializeSIPLocationTargets();
void FinalizeSIPLocationTargets();

}  // namespace gs
