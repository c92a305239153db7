/*
 * Decides which address the server shows a peer, tests whether a host and port mean this server,
 * and turns service names and telephone numbers into SIP targets. The choice of address rests on
 * whether the destination, resolved first when it is a name, falls in the local networks. For a
 * telephone number, ENUMLookup builds the reversed domain name, has its NAPTR answer fetched and
 * turned into a SIP URI, and writes that URI into the request. An empty string stands for "none"
 * between these steps, so each stage tests for it before going on.
 */
#include "voip/SIPToolsAddress.h"

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "crypto/IPPatterns.h"
#include "net/DNSQueryUnit.h"
#include "net/IPHelper.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitInfo.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

// The service field of the NAPTR records ENUM routes SIP by, lower-cased
// and with the blanks that part it from its neighbours.
constexpr std::string_view kSIPService = " e2u+sip ";

bool SameConfigured(const std::string& host, const std::string& configured) {
  // An address left unset stands for nothing, not for an empty host.
  return !configured.empty() && host == configured;
}

bool IsIPv6Loopback(const std::string& host) { return host == "::1" || host == "[::1]"; }

std::string SRVQueryPrefix(const std::string& transport) {
  if (transport == "UDP") return "_sip._udp.";
  if (transport == "TCP") return "_sip._tcp.";
  // SIP over TLS is published as the "sips" service over TCP (RFC 3263).
  if (transport == "TLS") return "_sips._tcp.";
  // The names are compared exactly. For other text, "tls" included, there is no prefix, and
  // ResolveSIPService asks for the SRV records of the bare destination.
  return std::string();
}

// One ENUM query: the target of name's NAPTR answer, empty when none.
std::string ENUMQuery(const std::string& name, const std::string& number) {
  return ENUMTargetFromNAPTR(DNSLookupText(name, kDNSTypeNAPTR), number);
}

}  // namespace

std::string GetSIPPortText(const std::string& Transport) {
  const TVoIPSettings& settings = VoIPSettings();
  return std::to_string(Transport == "TLS" ? settings.SIPTLSPort : settings.SIPPort);
}

bool IsSIPPort(uint16_t Port) {
  const TVoIPSettings& settings = VoIPSettings();
  // The port is widened for the TLS comparison, so a negative TLS port setting matches no port
  // instead of wrapping round to a real one.
  return Port == settings.SIPPort || static_cast<int32_t>(Port) == settings.SIPTLSPort;
}

std::string SplitSIPHostPort(const std::string& Text, uint16_t& Port) {
  uint16_t port = 0;
  std::string host = SplitHostPort(Text, &port);
  // Zero counts as no port, so "host:0" gets the default too. The default is the UDP/TCP port even
  // if the caller means to use TLS.
  Port = port ? port : VoIPSettings().SIPPort;
  return host;
}

bool IsLocalNetworkAddress(const std::string& Address) {
  return Address.empty() || MatchIPList(Address, VoIPSettings().SIPLocalNetworks);
}

bool IsOwnConfiguredAddress(const std::string& Host, uint16_t Port) {
  const TVoIPSettings& settings = VoIPSettings();
  if (!SameConfigured(Host, settings.SIPLocalAddress) && !SameConfigured(Host, settings.SIPPublicAddress))
    return false;
  return Port == 0 || IsSIPPort(Port);
}

bool IsOwnHostName(const std::string& Host) {
  // The cached list of this machine's addresses is ";"-joined: an empty
  // host would match between two separators.
  if (Host.empty()) return false;
  const TVoIPSettings& settings = VoIPSettings();
  return SameConfigured(Host, settings.SIPLocalHostDomain) || IsLocalAddressCached(Host, false) ||
         SameConfigured(Host, settings.SIPPublicAddress);
}

bool IsOwnAddress(const std::string& Host, uint16_t Port) {
  // The IPv6 loopback is this machine as surely as 127.0.0.1 is.
  const bool own = IsOwnConfiguredAddress(Host, 0) || IsIPv6Loopback(Host) || IsLocalHostAddress(Host) ||
                   IsOwnHostName(Host);
  // The configured addresses were tested with port 0 above, so the port is judged once here,
  // whichever test recognised the host.
  return own && (Port == 0 || IsSIPPort(Port));
}

std::string GetLocalIPList() { return GetLocalIPAddresses(); }

std::string ResolveSIPService(const std::string& Destination, const std::string& Transport) {
  // An IP address has no SRV records to ask for; it goes back whole, with its port if it had one.
  if (IsIPAddressOrMask(SplitHostPort(Destination, nullptr))) return Destination;
  const std::string answer = DNSLookupText(SRVQueryPrefix(Transport) + Destination, kDNSTypeSRV);
  const std::string first = answer.substr(0, answer.find('\n'));
  // The fields of an SRV record are priority, weight, port and target, counted from 0. "10 5 5070
  // sip.example.com" gives target field 3 and port field 2, joined as "sip.example.com:5070".
  const std::string target = GetTokenCollapsed(first, 3, ' ');
  if (target.empty()) return Destination;
  return target + ":" + GetTokenCollapsed(first, 2, ' ');
}

std::string ResolveSIPHost(const std::string& Host) {
  if (VoIPSettings().SIPUseDNSSRV) return SplitHostPort(ResolveSIPService(Host, "UDP"), nullptr);
  return ResolveHostIPv4(Host);
}

std::string GetOwnAddress(const TSIPInfo* Info, const std::string& Destination, int32_t Mode,
                          const std::string& Source, bool* Chosen, bool Invert) {
  const TVoIPSettings& settings = VoIPSettings();
  const std::string source = Source.empty() && Info ? Info->RemoteAddress : Source;
  // A name that does not resolve can leave this empty. IsLocalNetworkAddress counts an empty
  // address as local, so such a destination is shown the local face.
  const std::string destination = IsHostName(Destination) ? ResolveSIPHost(Destination) : Destination;
  const bool destinationLocal = IsLocalNetworkAddress(destination);

  if (Mode == kOwnAddressMedia) {
    if (Chosen) *Chosen = false;
    // Without the relay the media does not pass through this server, so the peer's own address is
    // given and Chosen stays false.
    if (settings.SIPDisableMediaRelay) return source;
    std::string result = destinationLocal ? settings.SIPLocalAddress : settings.SIPPublicAddress;
    // Only the public face has this second setting. An unset local address stays empty, with
    // Chosen false, and is left to the caller.
    if (!destinationLocal && result.empty()) result = settings.SIPMediaPublicAddress;
    if (!result.empty()) {
      if (IsHostName(result)) result = ResolveHostIPv4(result);
      if (Chosen) *Chosen = true;
    }
    return result;
  }

  // Signalling from here on: Chosen is not written, and Invert counts only on this path.
  bool isPublic = !destinationLocal;
  if (Invert) isPublic = !isPublic;
  std::string result = isPublic ? settings.SIPPublicAddress : settings.SIPLocalAddress;
  // Signalling needs some address to show, so an unset one, public or local, is replaced by the
  // first of this machine's addresses.
  if (result.empty()) result = GetToken(GetLocalIPList(), 0, ';');
  return result;
}

std::string ENUMDomainName(const std::string& Number, const std::string& Domain) {
  std::string name;
  name.reserve(Number.size() * 2 + Domain.size());
  // Number "4930" with the domain "e164.arpa" gives "0.3.9.4.e164.arpa". The last digit's dot is
  // what parts it from Domain, so Domain is passed without a leading one.
  for (auto c = Number.rbegin(); c != Number.rend(); ++c) {
    name += *c;
    name += '.';
  }
  return name + Domain;
}

std::string ENUMTargetFromNAPTR(const std::string& Answer, const std::string& Number) {
  // Lower-casing keeps every character in its place, so the position found in the copy also holds
  // in Answer, whose own letter case is needed for the URI.
  const size_t service = LowerCaseAscii(Answer).find(kSIPService);
  if (service == std::string::npos) return std::string();
  const size_t lineStart = Answer.rfind('\n', service);
  const size_t begin = lineStart == std::string::npos ? 0 : lineStart + 1;
  const std::string line = Answer.substr(begin, Answer.find('\n', service) - begin);

  // "!pattern!replacement!flags": the first character delimits.
  const std::string field = GetTokenCollapsed(line, 4, ' ');
  if (field.size() < 3) return std::string();
  const char delimiter = field[0];
  const size_t second = field.find(delimiter, 1);
  if (second == std::string::npos) return std::string();
  const size_t third = field.find(delimiter, second + 1);
  const std::string pattern = field.substr(1, second - 1);
  const std::string replacement =
      field.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);

  // The answer comes from outside: the pattern runs under PCRE2's match
  // limit, and only a SIP URI may come of it.
  if (!RegExMatch(pattern, Number, 0)) return std::string();
  std::string target = replacement;
  if (target.find('\\') != std::string::npos) {
    std::string template_ = target;
    for (char& c : template_)
      if (c == '\\') c = '$';
    target = RegExReplace(pattern, Number, template_, 0, false, true);
  }
  return IsSIPScheme(target) ? target : std::string();
}

bool ENUMLookup(TSIPInfo& Info) {
  if (SIPPassThrough()) return false;
  std::string address = Info.URIAddress;
  const size_t at = address.find('@');
  if (at == std::string::npos || address.size() <= 3) return false;
  if (address.starts_with("00")) address.replace(0, 2, "+");
  else if (!address.starts_with("+")) return false;
  // "0049301@host" has become "+49301@host" by now, which gives "49301". The domain name is built
  // from these bare digits, while the pattern is matched with the "+" put back.
  const std::string number = address.substr(1, address.find('@') - 1);
  if (number.size() <= 2) return false;

  const TVoIPSettings& settings = VoIPSettings();
  std::string target = ENUMQuery(ENUMDomainName(number, settings.ENUMDomain), "+" + number);
  if (target.empty() && !settings.ENUMSecondDomain.empty())
    target = ENUMQuery(ENUMDomainName(number, settings.ENUMSecondDomain), "+" + number);
  if (target.empty()) return false;

  std::string reduced = ExtractSIPAddress(target, true, false, false);
  // A registered entry takes over the whole rewrite. Otherwise the start line is edited here, with
  // the old URI's parameters kept if the target has none.
  if (const auto rewrite = SIPEntries().RewriteRequestTarget) {
    std::string newTarget;
    rewrite(newTarget, Info, reduced, std::string(), siprEquals, false);
  } else {
    RewriteRequestURI(Info.Data, reduced, true, &Info);
    Info.UpdateHost();
  }
  return true;
}

}  // namespace gs
