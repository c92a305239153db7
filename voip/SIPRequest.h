// Unit SIPRequest: the way in of the SIP server. One received message is
// parsed, counted, logged and shown to the call table; a response goes on
// to the way out (SIPSend.h), a request is validated, routed (strict and
// loose routing, maddr, Route removal, loop detection), run through the
// dial plan, ENUM and the trunks, authenticated, admitted and forwarded to
// each of its targets with Record-Route and Via, or answered by the server
// itself. The methods of TSIPServer that do this are declared with the
// class (voip/SIPUnitMessage.h) and defined here.
#pragma once

#include <cstdint>

namespace gs {

struct TSIPInfo;

// The list whose entries exempt requests from authentication: the caller's
// IP address or the callee's address (a line naming only the sender does
// not: the caller writes the From himself).
inline constexpr const char* kSIPSecurityBypassFile = "sipsecbypass.dat";

// What the server answers to OPTIONS.
inline constexpr const char* kSIPAllowLine =
    "Allow: REGISTER, INVITE, ACK, CANCEL, OPTIONS, SUBSCRIBE, NOTIFY, PUBLISH, REFER, MESSAGE, BYE";

// Answers the server gives itself (also to the conference application).
inline constexpr const char* kStatusOK = "200 OK";
inline constexpr const char* kStatusForbidden = "403 Forbidden";
inline constexpr const char* kStatusNotFound = "404 Not Found";
inline constexpr const char* kStatusNotImplemented = "501 Not Implemented";

// Max-Forwards written into a forwarded request that came without one.
inline constexpr int32_t kSIPDefaultMaxForwards = 20;
// A match in the bypass list by the caller's IP address or the callee's
// address. The list is asked without the sender: the From is the caller's
// own claim, so a line naming it alone exempts nobody.
bool IsSIPSecurityBypassed(const TSIPInfo& Info);

// LastStatus of a branch the server cancels because the caller tried again.
inline constexpr int32_t kSIPStatusCancelledRetry = 495;

}  // namespace gs
