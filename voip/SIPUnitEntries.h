// Part of unit SIPUnit; include SIPUnit.h.
// Entry points of the SIP Parts built after the ones that call them: the
// call table, the location service, the dial plan. Each fills its entries
// at its unit's start-up; a null entry gives the answer noted beside it, as
// when that Part is absent. Tests put recorders here.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TSIPCall;
struct TSIPInfo;

// How a dial-plan pattern is compared with a dialled address.
enum TSIPRegex : uint8_t { siprEquals, siprMatches, siprStarts, siprEnds, siprContains };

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
};

// The table in force. Filled at start-up; not changed while messages are
// processed.
const TSIPEntries& SIPEntries();
// Replaces the whole table and gives the one before (tests restore it).
TSIPEntries SetSIPEntries(const TSIPEntries& entries);

}  // namespace gs
