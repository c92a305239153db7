// Unit IMForwardEntries: entry points of IM and SMS parts built after the
// units that call them (the server-to-server streams, the outgoing copies and
// the phone Outbox), all inside this subsystem, one table of function
// pointers. Each filler sets its slots at its unit's start-up; a null slot
// gives the answer noted beside it. Tests put recorders here.
#pragma once

#include <string>

namespace gs {

class TUserSetting;

// A submitted text message as the mail side sees it.
struct TSMSRequest {
  std::string Number;
  std::string GatewayID;
  std::string Text;
  std::string AuthID;
  std::string MsgID;
  std::string Sender;
};

struct TIMForwardEntries {
  // Whether stanzas may go to the server of the domain (or address). Null:
  // no remote server is allowed.
  bool (*IsIMServerAllowed)(const std::string& Domain) = nullptr;
  // Queues a stanza for the target's server, sent as From (Account may be
  // null). Null: nothing queued, False.
  bool (*SendToRemoteServer)(const std::string& Stanza, const std::string& Target, const std::string& From,
                             const TUserSetting* Account) = nullptr;
  // The outgoing content filter, archive copy and delivery log of a text
  // about to be queued; false when the filter stopped it. May change Number
  // and GatewayID. Null: nothing to do, true.
  bool (*ProcessOutgoingCopies)(TSMSRequest& Request) = nullptr;
  // Files the text into the sender's "Outbox" folder, from which the
  // sender's phone sends it; true when delivered. Null: false (queued).
  bool (*StoreInOutbox)(const TSMSRequest& Request) = nullptr;
};

// The table in force.
const TIMForwardEntries& IMForwardEntries();
// Replaces the whole table and gives the one before (tests restore it).
TIMForwardEntries SetIMForwardEntries(const TIMForwardEntries& Entries);

}  // namespace gs
