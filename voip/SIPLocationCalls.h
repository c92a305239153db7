// Unit SIPLocationCalls: what the registrar asks of a subsystem above it
// through a slot that stays empty until its filler serves it: the IM
// sessions, told when an account's first phone registers and when its last
// one goes (filled by the IM sessions at their start-up).
#pragma once

#include <string>

namespace gs {

// Switches the SIP presence of the account's IM sessions on or off.
using TIMSessionsSIPPresence = void (*)(const std::string& Email, bool Present);

// Serves the presence call (null empties it); gives the one before.
TIMSessionsSIPPresence SetIMSessionsSIPPresence(TIMSessionsSIPPresence Call);
// The served call, or nothing.
void AnnounceSIPPresence(const std::string& Email, bool Present);

}  // namespace gs
