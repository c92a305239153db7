// Unit SDPProxy: the SDP of every message the server sends on, pointed at
// its own media relay. Once per call it decides whether media is relayed
// (not for a trunk gateway that keeps media off the relay); then the
// connection address becomes the server's address facing the destination,
// and each media port one the relay opened for the stream, the relay told
// where the real party listens. The start-up fills the sends' RewriteSDP
// entry.
#pragma once

#include <string>

namespace gs {

struct TSIPInfo;

class TSDPProxy {
public:
  // SIP: the message being processed; Data: the message about to be sent,
  // changed in place; Target: its destination, host with optional port.
  // True when the SDP was rewritten.
  static bool Process(TSIPInfo& SIP, std::string& Data, const std::string& Target);
};

void InitializeSDPProxy();
void FinalizeSDPProxy();

}  // namespace gs
