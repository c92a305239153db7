// Unit IMForwardEntries: entry points of IM parts built after the ones that
// call them (the server-to-server streams, the outbox copies), one table of
// function pointers. Each filler sets its slots at its unit's start-up; a
// null slot gives the answer noted beside it. Tests put recorders here.
#pragma once

#include <string>

namespace gs {

class TUserSetting;

struct TIMForwardEntries {
  // Whether stanzas may go to the server of the domain (or address). Null:
  // no remote server is allowed.
  bool (*IsIMServerAllowed)(const std::string& Domain) = nullptr;
  // Queues a stanza for the target's server, sent as From (Account may be
  // null). Null: nothing queued, False.
  bool (*SendToRemoteServer)(const std::string& Stanza, const std::string& Target, const std::string& From,
                             const TUserSetting* Account) = nullptr;
};

// The table in force.
const TIMForwardEntries& IMForwardEntries();
// Replaces the whole table and gives the one before (tests restore it).
TIMForwardEntries SetIMForwardEntries(const TIMForwardEntries& Entries);

}  // namespace gs
