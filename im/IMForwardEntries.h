// Entry points of IM and SMS parts that come after the units calling them,
// all inside this subsystem: each fills its entries at its unit's start-up,
// and a null entry gives the answer noted beside it. Tests put recorders
// here.
#pragma once

#include <string>

namespace gs {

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
TIMForwardEntries SetIMForwardEntries(const TIMForwardEntries& entries);

}  // namespace gs
