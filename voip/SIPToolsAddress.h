// Part of unit SIPTools; include SIPTools.h.
// The server's two faces, local and public: which address it shows a peer,
// whether an address is its own, its SIP ports, and the name resolution of
// destinations (DNS SRV for SIP services, ENUM for telephone numbers). All
// read the SIP settings afresh (voip/VoIPSettings.h) and keep no state.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

struct TSIPInfo;

// Modes of GetOwnAddress.
inline constexpr int32_t kOwnAddressSignalling = 0;  // Via, Record-Route, Contact
inline constexpr int32_t kOwnAddressMedia = 2;       // the SDP connection address

// The TLS port for the transport "TLS" exactly, else the UDP/TCP port.
std::string GetSIPPortText(const std::string& Transport);
bool IsSIPPort(uint16_t Port);
// The host of "host", "host:port" or "[v6]:port"; Port gets the port, or
// the SIP port when there is none.
std::string SplitSIPHostPort(const std::string& Text, uint16_t& Port);
// An empty address, or one in the local networks' patterns.
bool IsLocalNetworkAddress(const std::string& Address);
// Host is the configured local or public address (and Port, unless 0, a
// SIP port).
bool IsOwnConfiguredAddress(const std::string& Host, uint16_t Port);
// Host is the local host domain, one of this machine's addresses (or
// "127.0.0.1", "localhost"), or the public address.
bool IsOwnHostName(const std::string& Host);
// Host is this server by any of the tests above or an adapter address of
// this machine; a Port other than 0 must be a SIP port too.
bool IsOwnAddress(const std::string& Host, uint16_t Port);
// This machine's IPv4 addresses, each followed by ";".
std::string GetLocalIPList();

// The destination rewritten as target:port from the first SRV answer for
// the transport's service, or unchanged (an IP address, a name with a port,
// no answer).
std::string ResolveSIPService(const std::string& Destination, const std::string& Transport);
// With SRV on, the host of ResolveSIPService for UDP; else the host's first
// IPv4 address (empty when it does not resolve).
std::string ResolveSIPHost(const std::string& Host);

// The address this server shows towards Destination (mode 0: signalling,
// mode 2: media; see the modes above); Source defaults to Info's remote
// address. In mode 2 Chosen tells whether a configured address was taken.
// Invert gives the face the other side saw.
std::string GetOwnAddress(const TSIPInfo* Info, const std::string& Destination, int32_t Mode,
                          const std::string& Source, bool* Chosen = nullptr, bool Invert = false);

// ENUM: a Request-URI user part in international form ("+" or "00", more
// than two digits) looked up under the configured ENUM domains; a sip: or
// sips: target rewrites the Request-URI. True when it did.
bool ENUMLookup(TSIPInfo& Info);
// The ENUM name of a number: its characters in reverse order, each followed
// by ".", then Domain.
std::string ENUMDomainName(const std::string& Number, const std::string& Domain);
// The target that a NAPTR answer (one record a line, as DNSLookupText gives
// them) makes of Number (with its "+"): the record of service "E2U+sip", its
// regular expression applied; empty unless that gives a sip: or sips: URI.
std::string ENUMTargetFromNAPTR(const std::string& Answer, const std::string& Number);

}  // namespace gs
