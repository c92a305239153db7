// Part of unit SIPUnit; include SIPUnit.h.
// The owner of the one message a thread processes, and its shallow parse.
#pragma once

#include <string>

#include "voip/SIPUnitInfo.h"

namespace gs {

class TCustomWinSocket;
class TSIPCall;

// Wraps the one message a thread processes; never shared, never kept
// beyond the message.
class TSIPServer {
public:
  TSIPInfo Info;
  bool IgnoreTrying = false;  // no automatic "100 Trying" for an INVITE
  bool Simulated = false;     // injected by the server itself

  // Fills Info from Data. ClientSocket is the socket it came on (or nil);
  // Call is the call on whose behalf the server injects it (or nil). Never
  // fails: missing parts leave fields empty.
  void ParseData(const std::string& Data, TCustomWinSocket* ClientSocket, TSIPCall* Call);
};

}  // namespace gs
