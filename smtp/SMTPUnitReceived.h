// Part of unit SMTPUnit; include SMTPUnit.h.
// Identifiers of messages on this server, Message-Id values for the mail the
// server composes, and the "Received:" trace header.
#pragma once

#include <string>

namespace gs {

class TCustomWinSocket;
struct TSMTPConnection;

inline constexpr const char* kReceivedHeaderFormat = "Received: from %s\r\n        by %s with %s id %s";
inline constexpr const char* kReceivedContinuation = "\r\n        ";
inline constexpr const char* kReturnPathHeader = "Return-Path: ";

// A server-unique identifier: the time, a counter and the process tag.
std::string NewUniqueID();
// "<" MD5 of a new unique id "-" DOS date of now "@" host name ">".
std::string NewMessageID();
// The trace header (after a "Return-Path: " line when that switch is on and
// a connection is given). Socket and Connection may be null; Recipient
// empty or a ";" list gives no "for" clause. Sets the connection's MsgID to
// the header's id.
std::string BuildReceivedHeader(TCustomWinSocket* Socket, const std::string& Helo, const std::string& Recipient,
                                TSMTPConnection* Connection, bool NoFinalLineEnd);

}  // namespace gs
