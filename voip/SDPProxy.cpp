/*
 * Redirects the media described in an outgoing message to the server's relay. Process drops out
 * early for the server's own address, for bodies that are not SDP or not readable, and for calls
 * whose media goes direct. RelayCall settles that last point in the call table, under its lock;
 * Rewrite then edits a parsed copy, and Data is replaced only once Rewrite succeeds.
 * InitializeSDPProxy hooks Process into the SIP entries and ignores its result, so a message that
 * is not rewritten keeps its text.
 */
#include "voip/SDPProxy.h"

#include <mutex>

#include "Components/Lib/StringUnitCore.h"
#include "platform/DateTimeCore.h"
#include "voip/DebugUnit.h"
#include "accounts/DomainUnitCore.h"
#include "voip/RTPRelay.h"
#include "voip/SDPClass.h"
#include "voip/SIPCalls.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"

namespace gs {

namespace {

constexpr const char* kCallIDHeader = "Call-ID: ";
constexpr const char* kReferenceHeader = "X-Tarnvek-Reference: ";
constexpr const char* kSDPOverBoundLine = " SDP over the reader's bounds forwarded unrewritten, Call-ID: ";

// Without a gateway, or while the entry is not filled in, the answer is false and the relay stays
// in use.
bool IgnoresRelay(const TSIPGateway* Gateway) {
  const auto ignores = SIPEntries().GatewayIgnoresRTPProxy;
  return Gateway && ignores && ignores(*Gateway);
}

// The call's relay decision, made once: False when its media passes
// directly. OriginalCallID gets the call's own Call-ID.
bool RelayCall(const TSIPInfo& SIP, std::string& OriginalCallID) {
  TSIPService* service = SIPService();
  // With no service, table or known call there is nowhere to keep a decision, so media is relayed
  // and OriginalCallID stays empty.
  if (!service || !service->CallTable) return true;
  TSIPCallTable& table = *service->CallTable;
  std::lock_guard guard(table.Lock);
  TSIPCall* call = table.FindCall(GetHeader(SIP.Data, kCallIDHeader));
  if (!call) return true;
  OriginalCallID = call->OriginalCallID;
  // rtpsNone means undecided. One ignoring gateway, the caller's or any target's, takes the whole
  // call off the relay, and later messages reuse the stored answer.
  if (call->RTP == rtpsNone) {
    bool ignore = IgnoresRelay(call->FromGateway);
    for (const TSIPCallTarget& target : call->Targets) ignore = ignore || IgnoresRelay(target.Gateway);
    call->RTP = ignore ? rtpsDisabled : rtpsEnabled;
  }
  return call->RTP == rtpsEnabled;
}

TRTPStreamMode StreamMode(const TSDPMediaStream& Stream) {
  if (TSDPClass::FindAttribute(Stream.Attributes, "sendonly", "a") >= 0) return rsmSendOnly;
  if (TSDPClass::FindAttribute(Stream.Attributes, "recvonly", "a") >= 0) return rsmRecvOnly;
  if (TSDPClass::FindAttribute(Stream.Attributes, "inactive", "a") >= 0) return rsmInactive;
  // A stream without a direction line counts as two-way, the SDP default.
  return rsmSendRecv;
}

// Points the SDP at the relay; False when the server has no address to
// show towards Host (relay disabled, none configured or resolvable).
bool Rewrite(TSIPInfo& SIP, const std::string& Data, TSDPClass& SDP, const std::string& Host,
             const std::string& OriginalCallID) {
  // Read before SetConnectionIP overwrites it, because the relay needs the party's real address
  // below.
  const std::string connection = SDP.GetConnectionIP();
  bool chosen = false;
  const std::string own = GetOwnAddress(&SIP, Host, kOwnAddressMedia, connection, &chosen);
  if (!chosen || own.empty()) return false;
  SDP.SetConnectionIP(own);

  const std::string callID = GetHeader(Data, kCallIDHeader);
  const std::string conference = GetHeader(Data, kConferenceHeader);
  const std::string reference = GetHeader(Data, kReferenceHeader);
  const std::string contactAddress = ExtractSIPAddress(SIP.Contact, true, false, true);
  const std::string contact = contactAddress.empty() ? std::string() : MakeSIPURI(contactAddress, true);

  uint16_t previousPort = 0, relayPort = 0;
  for (size_t k = 0; k < SDP.Media.size(); ++k) {
    TSDPMediaStream& stream = SDP.Media[k];
    const uint16_t port = TSDPClass::GetMediaPort(stream);
    // Streams sharing a port share its relay port; a port-0 stream before
    // any relayed one stays 0.
    if (port == previousPort) {
      // Only the stream just before is compared. With ports 5000, 5000, 6000 and a relay port of
      // 40000 for the first, the second also gets 40000 without another RTPNATAdd, and the third
      // asks for its own.
      TSDPClass::SetMediaPort(stream, relayPort);
      continue;
    }
    previousPort = port;
    relayPort = port;
    if (callID.empty() || contact.empty()) continue;
    uint16_t local = 0;
    if (RTPNATAdd(callID, OriginalCallID, contact, conference, !SIP.Response, static_cast<int32_t>(k), stream.Type_,
                  StreamMode(stream), connection, port, own, SIP.RemoteAddress, local, reference, Data)) {
      TSDPClass::SetMediaPort(stream, local);
      relayPort = local;
    }
  }
  return true;
}

}  // namespace

bool TSDPProxy::Process(TSIPInfo& SIP, std::string& Data, const std::string& Target) {
  uint16_t port = 0;
  const std::string host = SplitSIPHostPort(Target, port);
  if (IsLocalDomain(host) && IsSIPPort(port)) return false;
  if (!TSDPClass::IsSDPInSIP(Data)) return false;
  TSDPClass sdp;
  // The type was checked just above, hence the skip. Of the failures here, only an exceeded bound
  // is logged.
  if (!sdp.PutFromSIP(Data, true)) {
    if (TSIPService* service = SIPService(); service && sdp.Overflow)
      DebugLog(FormatDateTimeAnsi(kSIPLogTimeFormat, NowLocal()) + kSDPOverBoundLine + GetHeader(Data, kCallIDHeader),
               &service->SIPDebugLog);
    return false;
  }
  std::string originalCallID;
  if (!RelayCall(SIP, originalCallID)) return false;
  if (!Rewrite(SIP, Data, sdp, host, originalCallID)) return false;
  sdp.GetToSIP(Data);
  return true;
}

void InitializeSDPProxy() {
  // The entries are read, changed in one field and stored whole, so the others keep their values.
  TSIPEntries entries = SIPEntries();
  entries.RewriteSDP = [](TSIPInfo& Message, std::string& Packet, const std::string& Destination) {
    TSDPProxy::Process(Message, Packet, Destination);
  };
  SetSIPEntries(entries);
}

void FinalizeSDPProxy() {
  TSIPEntries entries = SIPEntries();
  entries.RewriteSDP = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
