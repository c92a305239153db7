/*
 * Sends SIP messages: it builds answers from the request held in a server's Info, forwards answers
 * that come back through this server, and writes packets to the UDP socket or to a TCP or TLS
 * connection. Answers and forwarded responses reach SendPacket with an empty host, which makes it
 * route by the top Via of Info.Data; other callers name the destination themselves. SendPacket
 * then settles address and transport, applies the rewrites, writes, counts and logs with
 * credentials masked. Initialization publishes two functions in the shared entry table, through
 * which other units send and answer.
 */
#include "voip/SIPSend.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "crypto/MD5.h"
#include "net/DNSQueryUnit.h"
#include "net/SocketsUnit.h"
#include "net/SocketsUnitServer.h"
#include "platform/DateTimeCore.h"
#include "voip/DebugUnit.h"
#include "voip/SIPCallBlocks.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kSIPTransportUDP = "UDP";
constexpr const char* kACKMethod = "ACK";
constexpr size_t kToTagLength = 10;
constexpr const char* kMaskedCredentials = "***";

// "%s" filled in order.
std::string FillFormat(const char* Format, std::initializer_list<std::string> Parts) {
  std::string text = Format;
  size_t from = 0;
  for (const std::string& part : Parts) {
    const size_t at = text.find("%s", from);
    // Parts beyond the last placeholder are dropped; placeholders beyond the last part stay in the
    // text.
    if (at == std::string::npos) break;
    text.replace(at, 2, part);
    // The search resumes behind the inserted text, so a "%s" inside a part is never filled by the
    // next one.
    from = at + part.size();
  }
  return text;
}

// The method of the CSeq line, upper-cased.
std::string CSeqMethod(const std::string& Message) {
  // For "CSeq: 7 invite" token 1 is "invite", giving "INVITE". A response repeats its request's
  // CSeq, so this works for both directions.
  return UpperCaseAscii(GetTokenCollapsed(Trim(GetHeader(Message, "CSeq: ")), 1, ' '));
}

bool IsCredentialsHeader(std::string_view Name) {
  const std::string name = LowerCaseAscii(Trim(Name));
  return name == "authorization" || name == "proxy-authorization";
}

// The destination of a message without a host: the top Via's received and
// rport (symmetric routing), else its sent-by; Transport, when empty, from
// the Via's transport parameter or its protocol word.
std::string ViaDestination(const std::string& Data, std::string& Transport, bool CallerTransport) {
  const std::string via = GetHeader(Data, "Via: ", true, true);
  std::string destination;
  if (!VoIPSettings().SIPNoSymmetricResponseRouting) {
    // rport alone (no received) names no host: the sent-by does.
    destination = GetHeaderParam(via, "received");
    const std::string rport = GetHeaderParam(via, "rport");
    // With "SIP/2.0/TCP pbx:5070;received=nat;rport=40312" the destination becomes "nat:40312";
    // without rport it is "nat" and SendPacket supplies the default port.
    if (!destination.empty() && !rport.empty()) destination += ":" + rport;
    // Upper-cased because SendPacket compares transports exactly. A Via without the parameter
    // leaves this empty, and the protocol word below decides.
    if (!CallerTransport) Transport = UpperCaseAscii(GetHeaderParam(via, "transport"));
  }
  if (destination.empty()) {
    // Token 1 of "SIP/2.0/TCP pbx:5070;branch=x" is cut at the first semicolon, leaving
    // "pbx:5070".
    const std::string sentBy = GetTokenCollapsed(Trim(via), 1, ' ');
    destination = sentBy.substr(0, sentBy.find(';'));
  }
  if (Transport.empty()) {
    const std::string protocol = GetTokenCollapsed(Trim(via), 0, ' ');
    // The transport is what follows the second slash: "SIP/2.0/TCP" gives "TCP". With fewer
    // slashes it stays empty and SendPacket falls back to UDP.
    const size_t first = protocol.find('/');
    const size_t second = first == std::string::npos ? first : protocol.find('/', first + 1);
    if (second != std::string::npos) Transport = protocol.substr(second + 1);
  }
  return destination;
}

// The accepted connection of Listener from Host:Port takes Packet; the
// list stays locked while it is written so that the connection cannot go
// meanwhile.
bool WriteToListenerConnection(TServerWinSocket& Listener, const std::string& Packet, const std::string& Host,
                               uint16_t Port) {
  Listener.ListLock();
  bool found = false;
  try {
    const int32_t count = Listener.GetActiveConnections();
    for (int32_t i = 0; i < count && !found; ++i) {
      TServerClientWinSocket* connection = Listener.GetConnections(i);
      if (!connection || connection->GetRemoteAddress() != Host || connection->GetRemotePort() != Port) continue;
      // Set before the write, so that even a write that throws returns true and
      // SendOverServerConnection does not try the message again on another connection.
      found = true;
      // A write error is the peer's trouble: the message counts as handed on.
      connection->Lock();
      connection->WriteData(Packet.data(), static_cast<intptr_t>(Packet.size()));
      connection->Unlock();
    }
  } catch (...) {
    // A list changing under a broken peer ends the search.
  }
  // Reached after an exception too, since the handler above swallows everything; otherwise the
  // listener's list would stay locked.
  Listener.ListUnlock();
  return found;
}

bool SendDatagram(const std::string& Packet, const std::string& Address, uint16_t Port) {
  TSIPService* service = SIPService();
  TCustomWinSocket* socket = service ? service->UDPSocket : nullptr;
  if (!socket || Address.empty()) return false;
  // The target address is kept in the socket between the two steps.
  socket->Lock();
  const intptr_t written = socket->WriteDataTo(Packet.data(), static_cast<intptr_t>(Packet.size()), "", Address, Port);
  socket->Unlock();
  // A count of zero is a failure just like a negative result.
  return written > 0;
}

// ---- entries served to the call table ---------------------------------------------------

bool SendPacketEntry(const std::string& Packet, const std::string& Host, const std::string& Transport) {
  // The temporary server's Info is not filled from Packet, so callers must name Host: an empty one
  // would look for a Via in that Info, not in Packet.
  TSIPServer server;
  return server.SendPacket(Packet, Host, Transport);
}

void ResponseEntry(TSIPInfo& Message, const std::string& Status, const std::string& HeaderName,
                   const std::string& HeaderValue) {
  // Name and value are joined as they stand, so HeaderName must bring its own colon and space.
  // Without a name the value is ignored.
  const std::string add = HeaderName.empty() ? std::string() : HeaderName + HeaderValue;
  // The address comparison matters: a copied Info still points to its former server, whose own
  // Info may hold another message. Only the server's very own Info is answered through it; a copy
  // gets a temporary server.
  if (Message.Server && &Message.Server->Info == &Message) {
    Message.Server->Response(Status, 0, add, true);
    return;
  }
  TSIPServer server;
  server.Info = Message;
  // The copy brought along the original's Server pointer, which must name the temporary server
  // while it answers.
  server.Info.Server = &server;
  server.Response(Status, 0, add, true);
}

}  // namespace

std::string UpperCaseAscii(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) {
    // Only a to z change ('a', 97, becomes 'A', 65), whatever the locale; bytes of UTF-8 sequences
    // pass unchanged.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
  });
  return Text;
}

bool IsLoggedMessage(const std::string& Message) {
  const uint8_t level = VoIPSettings().SIPLogLevel;
  // Levels 1, 3 and 4 log every message here, level 2 leaves out the four methods below, and any
  // other value logs nothing. As the method comes from CSeq, the "200 OK" to an OPTIONS is left
  // out as well.
  if (level < 1 || level > 4) return false;
  if (level != 2) return true;
  const std::string method = CSeqMethod(Message);
  return method != "OPTIONS" && method != "SUBSCRIBE" && method != "PUBLISH" && method != "NOTIFY";
}

// Works line by line and keeps the scheme word: "Authorization: Digest username=..." becomes
// "Authorization: Digest ***". The start line is never taken for a header, although its URI
// contains a colon.
std::string MaskSIPCredentials(const std::string& Message) {
  std::string result;
  result.reserve(Message.size());
  size_t start = 0;
  bool masking = false;
  bool first = true;
  while (start < Message.size()) {
    size_t end = Message.find('\n', start);
    // The line includes its newline; a last line without one runs to the end of the message.
    end = end == std::string::npos ? Message.size() : end + 1;
    const std::string_view line(Message.data() + start, end - start);
    const std::string_view bare = line.substr(0, line.find_first_of("\r\n"));
    // The first empty line after the start line ends the headers, so everything from here on is
    // copied at once.
    if (bare.empty() && !first) {  // the body is left as it is
      result.append(Message, start, std::string::npos);
      break;
    }
    const bool folded = !bare.empty() && (bare.front() == ' ' || bare.front() == '\t');
    const size_t colon = bare.find(':');
    // A folded line continues the header before it. While masking is on it is dropped, or the rest
    // of the credentials would reach the log; masking lasts until the next unfolded line.
    if (folded) {
      if (!masking) result.append(line);
    } else if (!first && colon != std::string_view::npos && IsCredentialsHeader(bare.substr(0, colon))) {
      masking = true;
      const std::string value = Trim(bare.substr(colon + 1));
      result.append(bare.substr(0, colon + 1));
      result += " " + value.substr(0, value.find_first_of(" \t")) + " " + kMaskedCredentials;
      // The original line ending, CRLF or a bare LF, follows the mask.
      result.append(line.substr(bare.size()));
    } else {
      masking = false;
      result.append(line);
    }
    first = false;
    start = end;
  }
  return result;
}

void LogSIPMessage(const char* Format, const std::string& Peer, const std::string& Transport,
                   const std::string& Message) {
  TSIPService* service = SIPService();
  if (!service) return;
  // The format's placeholders must come in this order: time, peer, transport.
  const std::string head = FillFormat(Format, {FormatDateTimeAnsi(kSIPLogTimeFormat, NowLocal()), Peer, Transport});
  DebugLog(head + "\r\n" + Trim(MaskSIPCredentials(Message)) + "\r\n", &service->SIPDebugLog, 2);
}

// Looks for an already accepted connection first, on the main listener and then on the listeners
// attached to it, and only then turns to the client connection entry. A peer behind NAT can often
// be reached only over the connection it opened itself.
bool SendOverServerConnection(const std::string& Packet, const std::string& Host, uint16_t Port, bool TLS) {
  if (TSIPService* service = SIPService()) {
    TServerWinSocket* main = service->MainListener(TLS ? kSIPTransportTLS : kSIPTransportTCP);
    if (main && WriteToListenerConnection(*main, Packet, Host, Port)) return true;
    // The main listener was searched above and is skipped. Requiring the same MainListener keeps a
    // TLS message from leaving over a listener that belongs to plain TCP.
    for (const TSIPListener& listener : service->Listeners)
      if (main && listener.Socket && listener.Socket != main && listener.MainListener == main &&
          WriteToListenerConnection(*listener.Socket, Packet, Host, Port))
        return true;
  }
  const auto client = SIPEntries().SendOverClientConnection;
  return client && client(Packet, Host, Port, TLS);
}

// ---- TSIPServer: answers and forwarding ----------------------------------------------

void TSIPServer::Response(const std::string& Status, int32_t Flags, const std::string& Add, bool CreateToTag) {
  // The answer starts as a copy of the request, so Via, From, Call-ID and CSeq return unchanged,
  // as SIP requires for matching it to the request.
  std::string response = Info.Data;
  SetStartLine(response, "SIP/2.0 " + Status);
  // Add is a complete header line, name and value together, hence the empty value.
  if (!Add.empty()) AddHeader(response, Add, std::string());
  if (!(Flags & kResponseKeepBody)) RemoveBody(response);
  // These headers describe the request or its sender; leaving them in would echo the caller's
  // credentials back.
  RemoveHeader(response, "Proxy-Authorization: ");
  RemoveHeader(response, "Authorization: ");
  RemoveHeader(response, "Max-Forwards: ");
  RemoveHeader(response, "User-Agent: ");
  AddHeader(response, "User-Agent: ", kSIPSDPSoftware, true);
  if (Flags & kResponseRemoveContact) RemoveHeader(response, "Contact: ");
  if (CreateToTag) {
    const std::string to = GetHeader(response, "To: ");
    // A request inside a dialog already carries a To tag, which must stay as it is.
    if (GetHeaderParam(to, "tag").empty()) {
      const std::string fromTag = GetHeaderParam(GetHeader(response, "From: "), "tag");
      // Derived from Call-ID and From tag instead of random, so a retransmitted request gets the
      // same tag without any stored state.
      const std::string tag = MD5String(GetHeader(response, "Call-ID: ") + fromTag, true).substr(0, kToTagLength);
      RemoveHeader(response, "To: ");
      AddHeader(response, "To: ", to + ";tag=" + tag, true);
    }
  }
  if (!(Flags & kResponseSkipCallTable)) {
    TSIPService* service = SIPService();
    // The call table sees the finished answer, new To tag included, and a false result ends it
    // unsent. This runs before the ACK test, so the table is told even when nothing goes out.
    if (service && service->CallTable && !service->CallTable->TrackMessage(response, this)) return;
  }
  // SIP allows no response to an ACK.
  if (GetCommand(Info.Data) == kACKMethod) return;
  SendPacket(response, std::string(), std::string());
}

// The top Via is the one this server added; it is kept in ResponseVia and removed. If another
// remains, the answer belongs to the hop it names, and SendPacket routes by it. If none remains,
// the request started here and the answer is handled locally.
void TSIPServer::ProcessResponse() {
  ResponseVia = GetHeader(Info.Data, "Via: ", true, true);
  RemoveHeader(Info.Data, "Via: ", true, true);
  if (GetHeader(Info.Data, "Via: ", true, true).empty()) {
    ProcessLocalResponse();
    return;
  }
  // "100 Trying" is valid for one hop only and is not forwarded. The test follows the local
  // branch, so local requests still see their 100.
  if (Info.ResponseCode == 100) return;
  if (const auto gateways = SIPEntries().GatewayResponse) {
    try {
      // False from the gateway entry ends processing without forwarding.
      if (!gateways(Info)) return;
    } catch (...) {
      // A trunk's trouble does not keep the answer from the caller.
    }
  }
  SendPacket(Info.Data, std::string(), std::string());
}

bool TSIPServer::ProcessLocalResponse() {
  const TSIPEntries& entries = SIPEntries();
  // Gateways are asked first; the server transactions see the answer only if no gateway claimed
  // it.
  if (entries.GatewayLocalResponse && entries.GatewayLocalResponse(Info)) return true;
  return entries.ServerTransactionResponse && entries.ServerTransactionResponse(Info);
}

// Replaces this server's own Record-Route entries with its address as seen from the destination,
// so later requests of the dialog come back to an address that side can reach. Entries of other
// proxies keep their text.
void TSIPServer::ProcessResponseRecordRoute(std::string& Packet, const std::string& Host, const std::string& Prot) {
  std::vector<std::string> values;
  if (!GetHeaderValues(Packet, "Record-Route: ", values)) return;
  const std::string destination = SplitHostPort(Host, nullptr);
  const std::string scheme = std::string("<") + kSIPScheme;
  // The closing colon is part of the prefix, so an own address "pbx" does not match "pbx2:5060".
  const std::string inward = scheme + GetOwnAddress(&Info, destination, kOwnAddressSignalling, "", nullptr, true) + ":";
  const std::string outwardAddress = GetOwnAddress(&Info, destination, kOwnAddressSignalling, "");
  const std::string outward = scheme + outwardAddress + ":";
  const std::string replacement =
      scheme + outwardAddress + ":" + GetSIPPortText(Prot) + ";lr" + ";transport=" + Prot + ">";
  // All entries are taken out and added again one by one in the order read, because that order is
  // the dialog's route.
  RemoveHeader(Packet, "Record-Route: ", false);
  for (std::string& value : values) {
    if ((value.size() > inward.size() && value.starts_with(inward)) ||
        (value.size() > outward.size() && value.starts_with(outward)))
      value = replacement;
    AddHeader(Packet, "Record-Route: ", value);
  }
}

// ---- TSIPServer: sending ---------------------------------------------------------------

bool TSIPServer::SendPacket(const std::string& Packet, const std::string& Host, const std::string& Transport,
                            int32_t Flags, bool DoNotRewriteCallId) {
  const TVoIPSettings& settings = VoIPSettings();
  TSIPService* service = SIPService();
  std::string packet = Packet;
  std::string transport = Transport;
  // The last argument tells ViaDestination that the caller chose the transport, so the Via must
  // not override it.
  std::string destination = Host.empty() ? ViaDestination(Info.Data, transport, !Transport.empty()) : Host;
  if (transport.empty()) transport = kSIPTransportUDP;
  bool sent = false;
  try {
    // Comes first because the SDP, Record-Route and Call-ID rewrites below all work with the
    // destination it yields.
    if (settings.SIPUseDNSSRV && !destination.empty()) destination = ResolveSIPService(destination, transport);
    if (!settings.SIPDisableSDPProxy && !(Flags & kSendNoSDPProxy))
      if (const auto rewrite = SIPEntries().RewriteSDP) rewrite(Info, packet, destination);
    // Only messages routed by Via get this; a named host leaves Record-Route alone.
    if (Host.empty()) ProcessResponseRecordRoute(packet, destination, transport);
    if (service && service->CallTable) service->CallTable->MapOutgoingCallID(packet, destination, DoNotRewriteCallId);

    // The transport word is taken as written: "udp" is no transport here.
    const bool tls = transport == kSIPTransportTLS;
    if (transport == kSIPTransportUDP || transport == kSIPTransportTCP || tls) {
      std::string address, name;
      uint16_t port = 0;
      // A port missing from the destination becomes the transport's default. A host name comes
      // back in name with address empty and is resolved to IPv4 next.
      ParseAddressPort(destination, tls ? kSIPDefaultTLSPort : kSIPDefaultPort, address, name, port, false);
      if (address.empty() && !name.empty()) address = ResolveHostIPv4(name);
      Info.DestAddress = address.substr(0, kSIPAddressLength);
      Info.DestPort = port;
      // Called before the check below, so it also hears of destinations that are then refused.
      if (BeforeSend) BeforeSend(Info.DestAddress, Info.DestPort);
      // Port 0 reaches no one, and this server's own SIP port would loop.
      const bool reachable = !address.empty() && port != 0 && !(IsSIPPort(port) && IsOwnAddress(address, 0));
      if (reachable)
        sent = transport == kSIPTransportUDP ? SendDatagram(packet, address, port)
                                             : SendOverServerConnection(packet, address, port, tls);
    }
  } catch (...) {
    // Network trouble is a failed send, never the caller's exception.
    sent = false;
  }
  if (service) {
    // Counted whether or not the send succeeded.
    service->Traffic.BytesSent.fetch_add(packet.size(), std::memory_order_relaxed);
    // Relaxed order is enough, as these counters guard no other data.
    service->Traffic.PacketsSent.fetch_add(1, std::memory_order_relaxed);
  }
  if (IsLoggedMessage(packet))
    LogSIPMessage(sent ? kSIPLogSent : kSIPLogNotSent,
                  destination + "(" + Info.DestAddress + ":" + std::to_string(Info.DestPort) + ")", transport, packet);
  // The queued packet is the rewritten one, but Host and Transport are as the caller gave them,
  // not as resolved here.
  if (sent && (Flags & kSendRememberSent) && service && service->CallTable)
    service->CallTable->QueueSentRequest(packet, Host, Transport);
  return sent;
}

// Sends Packet to every registered contact of the account. True means there was at least one
// contact, not that a send succeeded.
bool TSIPServer::SendPacketToAccount(const std::string& Packet, const std::string& Recipient) {
  TSIPLocationTable* table = SIPLocationTable();
  if (!table) return false;
  std::vector<std::pair<std::string, std::string>> destinations;
  {
    // The location belongs to the table and may be used only under its lock, so the destinations
    // are copied out.
    std::lock_guard guard(table->Lock);
    const TSIPLocation* location = table->FindLocation(Recipient);
    if (!location) return false;
    for (const TSIPContact& contact : location->Contacts) {
      // An IPv6 address keeps its port apart in brackets.
      const std::string ip = IsIPv6Text(contact.IP) ? "[" + contact.IP + "]" : contact.IP;
      destinations.emplace_back(ip + ":" + std::to_string(contact.Port), contact.Transport);
    }
  }
  if (destinations.empty()) return false;
  // Sent outside the table's lock: a stream send may wait.
  TSIPServer server;
  // Each destination is named, so no Via routing or Record-Route rewriting takes place, and the
  // flag keeps the SDP rewrite away.
  for (const auto& [destination, transport] : destinations)
    server.SendPacket(Packet, destination, transport, kSendNoSDPProxy);
  return true;
}

// ---- the unit ------------------------------------------------------------------------

void InitializeSIPSend() {
  // The table is copied, changed and stored back whole, which keeps the entries other units have
  // set.
  TSIPEntries entries = SIPEntries();
  entries.SendPacket = SendPacketEntry;
  entries.Response = ResponseEntry;
  SetSIPEntries(entries);
}

// Clears only this unit's two entries, so callers must test them for null before use.
void FinalizeSIPSend() {
  TSIPEntries entries = SIPEntries();
  entries.SendPacket = nullptr;
  entries.Response = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
