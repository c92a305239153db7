/*
 * Carries a received SIP message from raw text to an answer or to the copies sent on. ProcessData
 * and ProcessDatagram count and parse it; ProcessParsed logs it, shows it to the call table and
 * separates responses from requests. ProcessRequest validates a request, clears routing already
 * done, gathers Info.Targets from rules, ENUM, trunks and registered phones, then authenticates
 * and sends one rewritten copy for each target. Requests for the server itself branch off to
 * ProcessLocalRequest. The steps share Info and depend on their order: each works on the headers
 * and targets the earlier ones left, and a step that settles the request returns at once.
 */
#include "voip/SIPRequest.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string_view>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/DomainUnitCore.h"
#include "mime/MimeUnitText.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitListFiles.h"
#include "voip/SIPCallBlocks.h"
#include "voip/SIPCallRequests.h"
#include "voip/SIPCallService.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPSend.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kINVITE = "INVITE";
constexpr const char* kSUBSCRIBE = "SUBSCRIBE";
// The one event package a SUBSCRIBE to a local user may ask for; any other is answered as not
// implemented.
constexpr const char* kMessageSummary = "message-summary";
constexpr const char* kSipFrag = "message/sipfrag";

constexpr const char* kStatusTrying = "100 Trying";
constexpr const char* kStatusUnsupportedScheme = "416 Unsupported URI Scheme";
constexpr const char* kStatusBadRequest = "400 Bad Request";
constexpr const char* kStatusTooManyHops = "483 Too Many Hops";
constexpr const char* kStatusBadExtension = "420 Bad Extension";
constexpr const char* kStatusLoopDetected = "482 Loop Detected";
constexpr const char* kStatusBusyHere = "486 Busy Here";
constexpr const char* kStatusBadEvent = "489 Bad Event";

// Text after a leading "sip:" or "sips:" in any letter case.
std::string WithoutScheme(const std::string& Text) {
  // Five characters hold the longer prefix; the text returned keeps its letter case.
  const std::string lower = LowerCaseAscii(Text.substr(0, 5));
  if (lower.starts_with("sips:")) return Text.substr(5);
  if (lower.starts_with("sip:")) return Text.substr(4);
  return Text;
}

// Without the delimiter, find gives npos and the whole text comes back.
std::string CutAt(const std::string& Text, char Delimiter) { return Text.substr(0, Text.find(Delimiter)); }

// Host and port of a URI or route value: brackets, scheme and parameters
// gone, the part after an at sign, the SIP port when none is written.
std::string URIHost(const std::string& Value, uint16_t& Port) {
  // Parameters are cut before the at sign is looked for, so an "@" inside a parameter is not
  // mistaken for the end of the user part.
  std::string text = CutAt(WithoutScheme(Trim(ExtractSIPAddress(Value, false, true, false))), ';');
  if (const size_t at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
  return SplitSIPHostPort(text, Port);
}

// An address as the bypass list and the authentication compare it:
// user@host, without brackets, scheme, port or parameters.
std::string BareAddress(const std::string& Value) {
  return ExtractSIPAddress(CutAt(ExtractSIPAddress(Value, false, true, false), ';'), true, false, true);
}

// The integer of a header value; False when it is none.
bool HeaderInteger(const std::string& Value, int64_t& Number) {
  // The whole text must be the number. "12a" gives False although Number then already holds 12; a
  // value too large gives False and leaves Number alone.
  const std::string text = Trim(Value);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, Number);
  return ec == std::errc() && ptr == end && !text.empty();
}

// Deletes a ";rport" parameter (any letter case) up to the next ";".
void RemoveRPort(std::string& Via) {
  // Lower-casing ASCII keeps the length, so positions found in the copy are valid in Via. The
  // method returns after its one erase, before the two could differ.
  const std::string lower = LowerCaseAscii(Via);
  size_t at = 0;
  while ((at = lower.find(";rport", at)) != std::string::npos) {
    const size_t after = at + 6;
    // The name must end here: ";rport=5062;branch=x" is cut to ";branch=x", while a longer name
    // such as ";rports" is passed over.
    if (after == lower.size() || lower[after] == ';' || lower[after] == '=' || lower[after] == ' ') {
      const size_t next = Via.find(';', after);
      Via.erase(at, next == std::string::npos ? std::string::npos : next - at);
      return;
    }
    at = after;
  }
}

// The Route header rewritten from values, one line each, at the end.
void WriteRoutes(std::string& Data, const std::vector<std::string>& Values) {
  RemoveHeader(Data, "Route: ", false);
  for (const std::string& value : Values) AddHeader(Data, "Route: ", value);
}

// The "host:port" a Record-Route value names, the host lower-cased.
std::string ReducedRouteHostPort(const std::string& Value) {
  // Writing the port out makes equal addresses compare equal: with 5060 as the SIP port,
  // "PBX.example" and "pbx.example:5060" both give "pbx.example:5060".
  uint16_t port = 0;
  const std::string host = LowerCaseAscii(URIHost(Value, port));
  return host + ":" + std::to_string(port);
}

// The loop test: the first Record-Route entry is this server's configured
// address on one of its ports, and the second and third name the same.
bool IsLoopingRequest(const std::string& Data) {
  std::vector<std::string> values;
  // Two entries in a row are still let through; the third one for the same address makes it a
  // loop.
  if (!GetHeaderValues(Data, "Record-Route: ", values) || values.size() <= 2) return false;
  uint16_t port = 0;
  const std::string host = URIHost(values[0], port);
  // The same foreign proxy three times over is not this server's loop.
  if (!IsOwnConfiguredAddress(host, port)) return false;
  const std::string first = ReducedRouteHostPort(values[0]);
  return ReducedRouteHostPort(values[1]) == first && ReducedRouteHostPort(values[2]) == first;
}

}  // namespace

// Borrows the mail server's list check: a temporary connection carries the source address and the
// To address of the request, and the bypass file is evaluated against them. Without the file
// nothing is bypassed.
bool IsSIPSecurityBypassed(const TSIPInfo& Info) {
  const std::string path = ConfigPath() + kSIPSecurityBypassFile;
  if (!FileExistsUtf8(path, true)) return false;
  TSMTPConnection connection;
  bool listed = false;
  try {
    connection.RemoteAccount = true;
    connection.RemoteAddress = Info.RemoteAddress.substr(0, kSIPAddressLength);
    connection.Recipient = BareAddress(GetHeader(Info.Data, "To: "));
    connection.Recipients = 1;
    // The answer is inverted: False from CheckListFile is what counts as listed.
    listed = !CheckListFile(connection, path, std::string(), std::string());
  } catch (...) {
    // A failure while reading counts as not listed, so the request still has to authenticate.
    listed = false;
  }
  // Placed after the handler so that the connection is cleared whether or not the check threw.
  ClearSMTPConnection(connection, false, true);
  return listed;
}

// ---- ProcessData -----------------------------------------------------------------------

void TSIPServer::ProcessData(const std::string& Data, TCustomWinSocket* ClientSocket, TSIPCall* Call,
                             bool InviteSimulation) {
  // Counted before parsing, so a message that turns out malformed is in the traffic figures too.
  CountReceived(Data, InviteSimulation);
  ParseData(Data, ClientSocket, Call);
  ProcessParsed(InviteSimulation);
}

void TSIPServer::ProcessDatagram(const std::string& Data, TCustomWinSocket& Socket, const std::string& Address,
                                 uint16_t Port) {
  CountReceived(Data, false);
  ParseData(Data, &Socket, nullptr);
  // ParseData is given the socket but not the sender of this datagram, so address and port are
  // entered afterwards. They must be in place before ProcessParsed, which logs them and stamps
  // them into the Via.
  Info.RemoteAddress = Address.substr(0, kSIPAddressLength);
  Info.RemotePort = Port;
  ProcessParsed(false);
}

void TSIPServer::CountReceived(const std::string& Data, bool InviteSimulation) {
  TSIPService* service = SIPService();
  // A simulated message never crossed the network and is not traffic.
  if (service && !InviteSimulation && !Simulated) {
    // Relaxed order is enough, as the counters stand alone and order no other data.
    service->Traffic.BytesReceived.fetch_add(Data.size(), std::memory_order_relaxed);
    service->Traffic.PacketsReceived.fetch_add(1, std::memory_order_relaxed);
  }
}

void TSIPServer::ProcessParsed(bool InviteSimulation) {
  Info.SimulateInvite = InviteSimulation;
  // Logged before the Call-ID is mapped, so the log shows the text as it came in.
  if (IsLoggedMessage(Info.Data))
    LogSIPMessage(InviteSimulation || Simulated ? kSIPLogSimulated : kSIPLogReceived,
                  Info.RemoteAddress + ":" + std::to_string(Info.RemotePort), Info.Transport, Info.Data);
  TSIPService* service = SIPService();
  if (service && service->CallTable) {
    service->CallTable->MapIncomingCallID(Info);
    // A False ends the message here: it is neither processed nor answered by the steps below.
    // Mapping comes first, so tracking sees the message as the mapping left it.
    if (!service->CallTable->TrackMessage(Info.Data, this)) return;
  }
  if (Info.Response)
    ProcessResponse();
  else
    ProcessRequest();
}

// ---- ProcessRequest --------------------------------------------------------------------

void TSIPServer::ProcessRequest() {
  const TVoIPSettings& settings = VoIPSettings();
  TSIPService* service = SIPService();
  const TSIPEntries& entries = SIPEntries();
  // Pass-through leaves out routing, rules, trunks, authentication and admission. The request then
  // gets its own Request-URI as a target, unless ENUM supplied one, and goes to the configured
  // host.
  const bool passThrough = SIPPassThrough();

  // 1. Validation. The source is stamped first, so that every answer
  // travels back to the real sender whatever its Via says.
  std::string via = GetHeader(Info.Data, "Via: ", true, true);
  if (!via.empty()) {
    // The sender's own rport is taken out first, or the value would carry the parameter twice once
    // the observed port is appended.
    RemoveRPort(via);
    via += ";received=" + Info.RemoteAddress + ";rport=" + std::to_string(Info.RemotePort) +
           ";transport=" + Info.Transport;
    ReplaceHeader(Info.Data, "Via: ", via, true, true);
  }
  if (settings.SIPIPAccessControl && !IsIPAccessAllowed(Info.RemoteAddress, stSIP, std::string()))
    return Response(kStatusForbidden, 0, std::string(), false);
  const std::string scheme = LowerCaseAscii(Info.SIPReceived);
  if (scheme != "sip:" && scheme != "sips:") return Response(kStatusUnsupportedScheme, 0, std::string(), false);
  if (Info.URIAddress.empty() || !Info.Version.starts_with("SIP"))
    return Response(kStatusBadRequest, 0, std::string(), false);
  // "70" passes, "0" is refused. A request without the header passes as well and gets the default
  // count in step 10.
  const std::string maxForwards = GetHeader(Info.Data, "Max-Forwards: ");
  int64_t hops = 0;
  // A value that is no number counts as 0; a negative one is no hop count
  // either.
  if (!maxForwards.empty() && (!HeaderInteger(maxForwards, hops) || hops <= 0))
    return Response(kStatusTooManyHops, 0, std::string(), false);
  // Whatever extension is demanded of the proxy, the request is refused.
  if (!GetHeader(Info.Data, "Proxy-Require: ").empty()) return Response(kStatusBadExtension, 0, std::string(), false);

  // 2. Routing.
  if (!passThrough) {
    std::vector<std::string> routes;
    // A strict router before us put our address into the Request-URI and
    // the real target last in the route set.
    const std::string target = CutAt(WithoutScheme(Info.URI), ';');
    uint16_t targetPort = 0;
    const std::string targetHost = SplitSIPHostPort(target, targetPort);
    if (target.find('@') == std::string::npos && IsIPAddress(targetHost) && IsOwnAddress(targetHost, targetPort) &&
        GetHeaderValues(Info.Data, "Route: ", routes) && routes.back().find(";lr") == std::string::npos) {
      // With Route values r1 and r2, r2 becomes the Request-URI and r1 alone stays in the route
      // set. URI and host are read back because the later steps decide by them.
      RewriteRequestURI(Info.Data, ExtractSIPAddress(routes.back(), false, true, false), false, &Info);
      Info.URI = GetRequestURI(Info.Data);
      Info.UpdateHost();
      routes.pop_back();
      WriteRoutes(Info.Data, routes);
    }
    // maddr naming a served domain or this server is dropped.
    const std::string maddr = GetHeaderParam(Info.URI, "maddr");
    // Left in place, the parameter would keep step 6 from treating the request as local.
    if (!maddr.empty() && (IsLocalDomain(LowerCaseAscii(maddr)) || IsOwnAddress(LowerCaseAscii(maddr), 0))) {
      std::string uri = Info.URI;
      RemoveParam(uri, "maddr");
      RewriteRequestURI(Info.Data, uri, false, &Info);
      Info.URI = GetRequestURI(Info.Data);
    }
    // A first Route naming this server has done its work.
    routes.clear();
    if (GetHeaderValues(Info.Data, "Route: ", routes)) {
      uint16_t port = 0;
      const std::string host = LowerCaseAscii(URIHost(routes.front(), port));
      // Step 6 counts a request as local only without a Route, so this server's own entry has to
      // go. The port is checked too, since another port on the same host may be a different
      // server. Further values stay for the hops they name.
      if ((IsLocalDomain(host) || IsOwnAddress(host, 0) || host == "localhost") && IsSIPPort(port))
        RemoveFirstHeaderValue(Info.Data, "Route: ");
    }
  }

  // 3. Rules, 4. ENUM, 5. trunks.
  if (!passThrough && entries.ProcessRules && !entries.ProcessRules(Info, -1, 0)) return;
  if (settings.SIPENUMEnabled) ENUMLookup(Info);
  // Trunks are asked only while neither the rules nor ENUM has supplied a target.
  if (!passThrough && Info.Targets.empty() && entries.RouteGatewayRequest && !entries.RouteGatewayRequest(Info)) return;

  // 6. For this server, a local user, or somewhere else.
  if (Info.Targets.empty()) {
    const std::string uri = CutAt(WithoutScheme(Info.URI), ';');
    uint16_t port = 0;
    const std::string hostPart = SplitSIPHostPort(uri, port);
    // Without "@" the whole text is the domain and user stays empty, which marks a request for the
    // server itself.
    std::string user, domain = hostPart;
    if (hostPart.find('@') != std::string::npos) SplitMailboxDomain(hostPart, user, domain, true);
    const bool ownHost = IsOwnHostName(domain);
    // Each condition is needed: a remaining Route, an maddr or a foreign port means that the
    // request is bound for another hop even if the domain is served here.
    const bool local = GetHeader(Info.Data, "Route: ").empty() && GetHeaderParam(Info.URI, "maddr").empty() &&
                       IsSIPPort(port) && (IsLocalDomain(domain) || ownHost) && !passThrough;
    const std::string serverUser = service ? service->SIPServerUser : std::string();
    if (local && !user.empty() && user != serverUser) {
      // Event parameters are cut before the comparison, so "message-summary;id=3" passes.
      if (Info.Command == kSUBSCRIBE && Trim(CutAt(GetHeader(Info.Data, "Event: "), ';')) != kMessageSummary)
        return Response(kStatusNotImplemented, 0, std::string(), false);
      // The server's own host name need not be a served domain. Without kTargetAllLocal such an
      // address would count as foreign and be added unresolved. Rules and trunks are not requested
      // by flag, since steps 3 and 5 have already asked them.
      AddTargets(Info, ownHost ? kTargetDistributed | kTargetAllLocal : kTargetDistributed, user + "@" + domain,
                 std::string(), nullptr, 0, 0);
    } else if (local) {
      // Ends here, as the steps below are for requests that are sent on.
      return ProcessLocalRequest();
    } else {
      if (IsLoopingRequest(Info.Data)) return Response(kStatusLoopDetected, 0, std::string(), false);
      // A request for elsewhere is its own single target, with no extra route.
      Info.AddTarget(Info.URI, std::string());
    }
  }

  // 7. Authentication.
  if (settings.SIPRequireAuthentication && !passThrough &&
      !(entries.IsConferenceTarget && entries.IsConferenceTarget(Info)) && !IsTrustedRequest(Info, false)) {
    // The file of the bypass list is read last, only when neither a trunk nor an own address
    // explains the source.
    const bool passes = (entries.FindGatewayBySource && entries.FindGatewayBySource(Info)) ||
                        IsOwnAddress(Info.RemoteAddress, 0) || IsSIPSecurityBypassed(Info);
    // After a False nothing more is sent from here.
    if (!passes && !AuthenticateRequest(Info, true, BareAddress(Info.From), GetHeader(Info.Data, "Call-ID: "),
                                        Info.Command, false))
      return;
  }

  // 8. Admission.
  TSIPCallTable* calls = service ? service->CallTable.get() : nullptr;
  if (!passThrough && calls && !calls->CanAcceptCall(Info)) return Response(kStatusBusyHere, 0, std::string(), false);

  // 9. A retried request of an unanswered call: the branches of the earlier
  // round that are still open are cancelled.
  const std::string callID = GetHeader(Info.Data, "Call-ID: ");
  if (calls) {
    // Held while the call is in use, because other threads reach the same call and its targets
    // through the table.
    std::lock_guard guard(calls->Lock);
    TSIPCall* call = calls->FindCall(callID);
    if (call && call->Status != scsAnswered) {
      if (entries.ConferenceParticipant) entries.ConferenceParticipant(Info, *call);
      std::vector<TSIPCallTarget> cancel;
      for (size_t i = call->Targets.size(); i-- > 0;) {
        TSIPCallTarget& target = call->Targets[i];
        // ApplyTargets gives the branches wanted again the current round. With TargetRounds at 2,
        // a branch at 1 that is still ringing is cancelled, while one at 1 that ended in a final
        // error is left alone.
        if (target.Rounds != call->TargetRounds && !IsFinalErrorStatus(target.LastStatus) && !target.Ignore) {
          // Copied before the status is overwritten, so the list given to SendToCallTargets shows
          // the state each branch was really in.
          cancel.push_back(target);
          target.LastStatus = kSIPStatusCancelledRetry;
        }
      }
      if (!cancel.empty())
        SendToCallTargets(kSendToReasonPreconditionFailure | kSendToRememberSent, *this, "CANCEL", Info, *call, -1,
                          &cancel);
    }
  }

  // 10. Forwarding.
  if (Info.Targets.empty()) return Response(kStatusNotFound, 0, std::string(), false);
  // Sent before the copies are built, because a provisional answer stops the caller from repeating
  // its INVITE.
  if (Info.Command == kINVITE && !IgnoreTrying)
    Response(kStatusTrying, kResponseSkipCallTable | kResponseRemoveContact, std::string(), false);
  // Targets may grow while a copy is built (the gateway's hook): indexes.
  for (size_t t = 0; t < Info.Targets.size(); ++t) {
    // A copy, since a reference into the list would dangle once the list grows.
    const TSIPCallTarget target = Info.Targets[t];
    if (target.Contact.empty()) {
      Response(kStatusNotFound, 0, std::string(), false);
      continue;
    }
    // The copy is built in Info.Data itself. Any way out of the rest of the body has to restore
    // the saved text, or the next target would inherit this one's Route, Via and Request-URI.
    const std::string saved = Info.Data;
    std::string& data = Info.Data;
    RewriteRequestURI(data, target.Contact, false, nullptr);
    if (!target.Route.empty()) {
      std::vector<std::string> inserted;
      for (size_t from = 0; from <= target.Route.size();) {
        // When no comma is left the end of the text takes its place, and the step past it ends the
        // loop: "r1, r2" yields r1 and r2.
        const size_t comma = std::min(target.Route.find(',', from), target.Route.size());
        const std::string value = Trim(std::string_view(target.Route).substr(from, comma - from));
        if (!value.empty()) inserted.push_back(value);
        from = comma + 1;
      }
      // Each value goes in at the top, so inserting from the last to the first leaves r1 ahead of
      // r2, and both ahead of the routes the request already had.
      for (size_t i = inserted.size(); i-- > 0;) AddHeader(data, "Route: ", inserted[i], true);
    }
    const std::string forwards = GetHeader(data, "Max-Forwards: ");
    // One more than the default, because one is taken off below: a request without the header
    // leaves with exactly the default, one with 70 leaves with 69.
    int64_t left = kSIPDefaultMaxForwards + 1;
    if (!forwards.empty()) {
      HeaderInteger(forwards, left);
      RemoveHeader(data, "Max-Forwards: ");
    }
    AddHeader(data, "Max-Forwards: ", std::to_string(left - 1));

    // The next hop routes strictly: it gets the Request-URI, ours goes last.
    std::vector<std::string> routes;
    bool strictHop = false;
    if (GetHeaderValues(data, "Route: ", routes) && routes.front().find(";lr") == std::string::npos) {
      strictHop = true;
      const std::string current = GetRequestURI(data);
      const std::string next = ExtractSIPAddress(routes.front(), false, true, false);
      // With Request-URI u and routes r1 (no ";lr") and r2, the copy leaves with Request-URI r1
      // and routes r2, u. The brackets keep the parameters of u part of the URI.
      routes.erase(routes.begin());
      routes.push_back("<" + current + ">");
      RewriteRequestURI(data, next, false, nullptr);
      WriteRoutes(data, routes);
    }

    // The hook runs before this server's Record-Route and Via are added and before the CSeq is
    // compared, so what it changes in the copy counts there.
    if (calls && target.Gateway && entries.GatewayPostProcessRequest) {
      std::lock_guard guard(calls->Lock);
      if (TSIPCall* call = calls->FindCall(callID)) {
        try {
          entries.GatewayPostProcessRequest(*target.Gateway, data, target.Contact, *call);
        } catch (...) {
          // A trunk's hook does not stop the copy.
        }
      }
    }
    if (calls && service->VOIPServicesSettings && service->VOIPServicesSettings->IsLocalEchoTarget(target)) {
      std::lock_guard guard(calls->Lock);
      if (TSIPCall* call = calls->FindCall(callID)) {
        std::string list;
        for (const std::string& entry : call->VoicemailTargets->ListValidEntries())
          list += (list.empty() ? "" : ";") + entry;
        AddHeader(data, "X-Tarnvek-VoicemailRecipients: ", URLEncode(list));
      }
    }
    if (TSIPLocationTable* locations = SIPLocationTable()) {
      std::string callerID;
      {
        std::lock_guard guard(locations->Lock);
        // The identity is copied out under the lock, so the header is rewritten with the table
        // free again. With no location or no identity From stays as it is.
        if (const TSIPLocation* location = locations->FindLocation(Info.FromFilter)) callerID = location->CallerID;
      }
      if (!callerID.empty()) ReplaceHeaderAddress(data, "From: ", callerID, false);
    }

    // The next hop, its host and transport.
    std::string host, transport;
    if (passThrough) {
      host = service ? service->SIPPassThroughHost : std::string();
      transport = kTransportUDP;
    } else if (settings.SIPUseOtherProxy && !settings.SIPOtherProxy.empty()) {
      // The setting is a host with an optional transport, as in "proxy.example/TCP"; without the
      // slash the UDP default below applies.
      const size_t slash = settings.SIPOtherProxy.find('/');
      host = settings.SIPOtherProxy.substr(0, slash);
      if (slash != std::string::npos) transport = settings.SIPOtherProxy.substr(slash + 1);
    } else {
      // After a strict hop's rewrite the Request-URI is that hop, and the
      // route set (its last value our old Request-URI) travels as it is.
      routes.clear();
      const bool routed = !strictHop && GetHeaderValues(data, "Route: ", routes);
      const std::string uri = routed ? ExtractSIPAddress(routes.front(), false, true, false) : GetRequestURI(data);
      host = CutAt(WithoutScheme(uri), ';');
      transport = UpperCaseAscii(GetHeaderParam(uri, "transport"));
      // Only the first value goes: a line may hold more than one.
      if (routed) RemoveFirstHeaderValue(data, "Route: ");
    }
    // Only the user part goes; a port stays in host for SendPacket.
    if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (transport.empty()) transport = kTransportUDP;

    uint16_t ignored = 0;
    // The next hop's host takes part in choosing the address. Record-Route and Via share the
    // result, so later requests and the responses come back to the same place.
    const std::string own =
        GetOwnAddress(&Info, SplitSIPHostPort(host, ignored), kOwnAddressSignalling, std::string()) + ":" +
        GetSIPPortText(transport);
    // Keeps later requests of the dialog on a path through this server. These are also the entries
    // IsLoopingRequest counts.
    if (!settings.SIPNoRecordRoute)
      AddHeader(data, "Record-Route: ", std::string("<") + kSIPScheme + own + ";lr;transport=" + transport + ">", true);
    // GetBranch is evaluated before the header goes in, so the branch is derived from the text
    // without this Via.
    AddHeader(data, "Via: ", "SIP/2.0/" + transport + " " + own + ";rport;branch=" + GetBranch(data), true);

    // The same CSeq to the same branch again is a retransmission of ours.
    // The copy's CSeq counts: a trunk may have mapped it (a simulated INVITE
    // carries the caller's number and leaves with the next one).
    bool resend = true;
    if (calls) {
      std::lock_guard guard(calls->Lock);
      if (TSIPCall* call = calls->FindCall(callID)) {
        const intptr_t index = FindCallTarget(target.Contact, call->Targets);
        if (index >= 0) {
          TSIPCallTarget& linked = call->Targets[static_cast<size_t>(index)];
          const std::string sentCSeq = GetHeader(data, "CSeq: ");
          // After "1 INVITE" went to this branch, a second "1 INVITE" is held back, while "2
          // INVITE" is sent and remembered. Without a call or a matching branch the copy is sent
          // each time.
          if (linked.LastCSeq == sentCSeq)
            resend = false;
          else
            linked.LastCSeq = sentCSeq;
        }
      }
    }
    // A copy held back as a retransmission counts as sent, so it causes no error answer.
    bool sent = true;
    if (resend) sent = SendPacket(data, host, transport, kSendRememberSent);
    // Restored before the answer below, which must not be built from the forwarded copy.
    Info.Data = saved;
    if (!sent && Info.Command != kINVITE) Response(kStatusNotFound, 0, std::string(), false);
  }
}

// ---- ProcessLocalRequest ---------------------------------------------------------------

void TSIPServer::ProcessLocalRequest(const std::string& Email) {
  (void)Email;
  const std::string& method = Info.Command;
  if (method == "REGISTER") {
    // Refused before any lookup, so even a known phone cannot refresh while the registrar is off.
    if (VoIPSettings().SIPDisableRegistrar) return Response(kStatusForbidden, 0, std::string(), false);
    const std::string callID = GetHeader(Info.Data, "Call-ID: ");
    const std::string to = BareAddress(GetHeader(Info.Data, "To: "));
    TSIPLocationTable* locations = SIPLocationTable();
    // With no location given, RegisterContacts succeeds only for a refresh: same Call-ID, source
    // address, port and transport as a stored contact. Any other REGISTER has to pass
    // AuthenticateRequest; when that fails too, nothing more is answered here.
    if ((locations && locations->RegisterContacts(Info, callID, to, nullptr, false)) ||
        AuthenticateRequest(Info, false, to, callID, "REGISTER", true))
      Response(kStatusOK, 0, std::string(), true);
    return;
  }
  if (method == "OPTIONS") return Response(kStatusOK, 0, kSIPAllowLine, false);
  if (method == "NOTIFY") {
    const TSIPEntries& entries = SIPEntries();
    // A body of this type is offered to the server transactions first; if none claims it, the
    // NOTIFY is simply confirmed.
    if (Trim(GetHeader(Info.Data, "Content-Type: ")) == kSipFrag && entries.ServerTransactionNotify &&
        entries.ServerTransactionNotify(Info))
      return;
    return Response(kStatusOK, 0, std::string(), false);
  }
  if (method == "PUBLISH" || method == "BYE") return Response(kStatusOK, 0, std::string(), false);
  // Reached only by a SUBSCRIBE to the server itself; those for users were handled in step 6.
  if (method == kSUBSCRIBE) return Response(kStatusBadEvent, 0, std::string(), false);
  // An INFO that no conference takes falls through to the answer for unknown methods.
  if (method == "INFO" && SIPEntries().ConferenceInfo && SIPEntries().ConferenceInfo(*this)) return;
  // Response never answers an ACK.
  Response(kStatusBadRequest, 0, std::string(), false);
}

}  // namespace gs
