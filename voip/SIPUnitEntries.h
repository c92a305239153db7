// Part of unit SIPUnit; include SIPUnit.h.
// Entry points of the SIP Parts built after the ones that call them: the
// call table, the location service, the dial plan. Each fills its entries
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
};

// The table in force. Filled at start-up; not changed while messages are
// processed.
const TSIPEntries& SIPEntries();
// Replaces the whole table and gives the one before (tests restore it).
TSIPEntries SetSIPEntries(const TSIPEntries& entries);

}  // namespace gs
