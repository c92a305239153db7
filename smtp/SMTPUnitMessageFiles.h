// Part of unit SMTPUnit; include SMTPUnit.h.
// Small routines on message files and envelope addresses; so far the source
// routes of envelope addresses.
#pragma once

#include <string>

namespace gs {

// When Address carries a source route ("<@hop,@hop2:mailbox>" or
// "<@hop:mailbox>"), removes its first hop and gives it (brackets of an
// address literal removed, "#" read as ":"); True then. Otherwise False with
// both arguments unchanged.
bool ParseSourceRoute(std::string& Address, std::string& FirstHop);

}  // namespace gs
