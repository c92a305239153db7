// Unit SIPSend: the way out of the SIP server. Answers built from the
// request at hand, responses forwarded back along their Vias, the choice of
// destination and transport for every message the server sends, the write
// to the SIP datagram socket or to a stream connection, and the message log.
// The methods of TSIPServer that do this are declared with the class
// (voip/SIPUnitMessage.h) and defined here.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

struct TSIPInfo;

// Flags of TSIPServer::Response.
inline constexpr int32_t kResponseKeepBody = 1;       // the request's body and its Content-Type stay
inline constexpr int32_t kResponseSkipCallTable = 2;  // the call table does not see the answer
inline constexpr int32_t kResponseRemoveContact = 4;  // the Contact line goes

// Flags of TSIPServer::SendPacket.
inline constexpr int32_t kSendNoSDPProxy = 1;    // the SDP is not pointed at the media relay
inline constexpr int32_t kSendRememberSent = 2;  // the call table's sent queue keeps the request

// Default ports of a destination written without one.
inline constexpr uint16_t kSIPDefaultPort = 5060;
inline constexpr uint16_t kSIPDefaultTLSPort = 5061;

// The message log's header lines: time, peer, transport.
inline constexpr const char* kSIPLogReceived = "%s <<< Received from %s %s";
inline constexpr const char* kSIPLogSimulated = "%s <<< Simulated Receiving from %s %s";
inline constexpr const char* kSIPLogSent = "%s >>> Sent to %s %s";
inline constexpr const char* kSIPLogNotSent = "%s Could not send to %s %s";

// Text with its ASCII letters upper-cased (transport and method words).
std::string UpperCaseAscii(std::string Text);

// Whether a message goes to the message log at the current SIPLogLevel
// (1 to 4; at 2 without keep-alives and presence traffic).
bool IsLoggedMessage(const std::string& Message);
// Writes one entry to the SIP debug log: Format (one of the kSIPLog* lines)
// with the time, Peer and Transport, then the message with credentials
// masked. Nothing outside a SIP service.
void LogSIPMessage(const char* Format, const std::string& Peer, const std::string& Transport,
                   const std::string& Message);
// The message with the values of its Authorization and
// Proxy-Authorization lines cut to their scheme and "***".
std::string MaskSIPCredentials(const std::string& Message);

// Writes Packet on the service's accepted connection from Host:Port (TLS
// or TCP listeners, then the further listeners tagged to them), else on an
// outgoing connection. True when a connection took it.
bool SendOverServerConnection(const std::string& Packet, const std::string& Host, uint16_t Port, bool TLS);

// The unit fills the entries the call table sends and answers through.
void InitializeSIPSend();
void FinalizeSIPSend();

}  // namespace gs
