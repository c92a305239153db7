#pragma once
// gatesifter: the record a session shows in the server's session list.
// Services that are no connection of their own (a meeting in progress, for
// one) fill it so the list can show them beside the connections.

#include <cstdint>
#include <string>

#include "platform/VclBase.h"
#include "runtime/ServiceUnit.h"

namespace gs {

enum TSessionStatus : uint8_t { ssActive = 0 };

// The longest IP and Value text the list shows.
inline constexpr size_t kSessionTextMax = 63;

struct TSession {
  uint32_t ID = 0;
  bool Server = false;
  TSessionStatus Status = ssActive;
  uint64_t SessionHandle = 0;
  TServiceType Protocol = stSMTP;
  TDateTime Start = 0;
  std::string IP;     // at most kSessionTextMax characters
  std::string Value;  // at most kSessionTextMax characters
};

}  // namespace gs
