// Part of unit SIPUnit; include SIPUnit.h.
// One SIP message as the server handles it: the text with its parsed start
// line, From, To and Contact values, the transport context it came from and
// the targets a request goes on to. Parsing is shallow (SIPUnitMessage.h):
// everything else is read from, or edited in, Data with the header toolkit
// (SIPTools.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

class TCustomWinSocket;
class TSIPGateway;
class TSIPServer;

// One branch of a call: where a request goes, and what came back from it.
struct TSIPCallTarget {
  // Highest status seen from the branch (401 and 407 not counted); 0 none.
  int32_t LastStatus = 0;
  int32_t Rounds = 0;
  std::string Contact;  // target URI
  std::string Route;
  std::string Transport;
  TSIPGateway* Gateway = nullptr;  // not owned
  bool Ignore = false;
  std::string LastCSeq;
  // From a message's target entry to the call's own entry.
  TSIPCallTarget* CallTarget = nullptr;
};

// Peer addresses kept as short strings are cut to this length.
inline constexpr size_t kSIPAddressLength = 63;

struct TSIPInfo {
  std::string Data;           // the whole message, CR LF lines; every header edit is made here
  std::string RemoteAddress;  // peer IP, at most 63 characters
  uint16_t RemotePort = 0;
  TCustomWinSocket* ClientSocket = nullptr;  // not owned; nil for a message the server builds
  TSIPServer* Server = nullptr;
  bool Response = false;
  int32_t ResponseCode = 0;
  std::string Host;        // URIAddress after its first at sign
  std::string URIAddress;  // the Request-URI as user@host: no scheme, port or parameters
  std::string URI;         // the Request-URI as written
  std::string Command;     // method, or the protocol version of a response
  std::string Version;
  std::string Transport;  // "UDP", "TCP" or "TLS"
  std::string SIP;        // the scheme the server writes into URIs it builds
  std::string Contact;
  std::string From;
  std::string FromFilter;  // the From address as user@host
  std::string To_;
  std::string SIPReceived;  // the received Request-URI's scheme with its colon
  std::vector<TSIPCallTarget> Targets;
  intptr_t ResponseCallTarget = -1;
  TSIPGateway* FromGateway = nullptr;  // not owned
  bool SimulateInvite = false;
  std::string DestAddress;  // where the last send went, at most 63 characters
  uint16_t DestPort = 0;
  int32_t Recursive = 0;

  // Host := URIAddress after its first at sign (all of it when none).
  void UpdateHost();
  // The index of the target whose Contact is URI ("sip:" put in front of a
  // URI without "sip:" or "sips:"), a new target appended when none.
  intptr_t AddTarget(const std::string& URI, const std::string& Route);
};

// The scheme the server writes into the URIs it builds.
inline constexpr const char* kSIPScheme = "sip:";

}  // namespace gs
