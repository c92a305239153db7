// Unit SIPLocationCalls: what the registrar and target resolution ask of
// subsystems that are not there yet, each through one slot that stays empty
// until its filler serves it:
//   - the IM sessions, told when an account's first phone registers and when
//     its last one goes (filled by the IM sessions at their start-up);
//   - the remote account lookup of distributed domains (the synchronisation
//     subsystem's client; called directly once that subsystem exists).
#pragma once

#include <string>

namespace gs {

// Switches the SIP presence of the account's IM sessions on or off.
using TIMSessionsSIPPresence = void (*)(const std::string& Email, bool Present);

// Serves the presence call (null empties it); gives the one before.
TIMSessionsSIPPresence SetIMSessionsSIPPresence(TIMSessionsSIPPresence Call);
// The served call, or nothing.
void AnnounceSIPPresence(const std::string& Email, bool Present);

// Answers of the remote account lookup for an address of a distributed
// domain.
enum TDistributedAnswer : int32_t {
  draNone = 0,       // not a distributed domain served here
  draLocal = 1,      // the account is here
  draRemote = 2,     // it exists on the domain's remote server (Server names it)
  draUnknown = 3,    // the remote server does not know it
  draTemporary = 4,  // the remote server could not be asked
};

struct TSIPDistributedLookup {
  // True when the address's domain is served and, for a distributed domain,
  // the account is here.
  bool (*IsLocalAddress)(const std::string& Address) = nullptr;
  TDistributedAnswer (*VerifyDistributedRecipient)(const std::string& Address, std::string& Server) = nullptr;
};

// Serves the lookup (a table with both slots null empties it); gives the one
// before.
TSIPDistributedLookup SetSIPDistributedLookup(const TSIPDistributedLookup& Lookup);
// Without a served lookup: every address counts as local and no domain as
// distributed, so nothing is asked of a remote server.
bool SIPIsLocalAddress(const std::string& Address);
TDistributedAnswer SIPVerifyDistributedRecipient(const std::string& Address, std::string& Server);

}  // namespace gs
