/*
 * Builds and sends requests such as CANCEL and ACK to the branches of a forked call.
 * SendToCallTargets first derives the values shared by all branches from the causing message or
 * the stored INVITE, then filters the branches and writes a fresh packet for each one left.
 * CallTargetDestination supplies the address and transport, and a branch with a gateway may have
 * its packet altered just before it is sent. Other units get here through the entry that
 * InitializeSIPCallRequests installs, whose adapter supplies the TSIPServer that the sending code
 * needs.
 */
#include "voip/SIPCallRequests.h"

#include <algorithm>

#include "Components/Lib/StringUnitText.h"
#include "net/SocketsUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPSend.h"
#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"

namespace gs {

namespace {


// The leading digits of the CSeq value; 0 when there are none.
int64_t CSeqNumber(const std::string& Message) {
  const std::string word = GetTokenCollapsed(Trim(GetHeader(Message, "CSeq: ")), 0, ' ');
  int64_t number = 0;
  for (const char c : word) {
    // The limit test comes before the multiplication, so a long run of digits stops growing far
    // below the range of int64_t. "102 INVITE" gives 102.
    if (c < '0' || c > '9' || number > UINT32_MAX) break;
    number = number * 10 + (c - '0');
  }
  return number;
}

void SendToCallTargetsEntry(TSIPInfo& Message, TSIPCall& Call, const std::string& Method, int32_t Options,
                            intptr_t Target) {
  // When Message is the Info of its own server, that server is used directly. Otherwise a
  // temporary one is built around a copy, with its back pointer set to itself rather than to the
  // server the copy came from.
  if (Message.Server && &Message.Server->Info == &Message) {
    SendToCallTargets(Options, *Message.Server, Method, Message, Call, Target);
    return;
  }
  TSIPServer server;
  server.Info = Message;
  server.Info.Server = &server;
  SendToCallTargets(Options, server, Method, Message, Call, Target);
}

}  // namespace

std::string CallTargetDestination(const TSIPCallTarget& Target, std::string& Transport) {
  // A Route takes precedence over the Contact. For a Contact of sip:100@host:5062;transport=tcp
  // the result is "host:5062" with Transport "TCP".
  const std::string& source = Target.Route.empty() ? Target.Contact : Target.Route;
  // The URI itself, parameters still on it, then the address part.
  const std::string uri = ExtractSIPAddress(source, false, true, false);
  std::string destination = ExtractSIPAddress(uri, true, true, true);
  if (Target.Route.empty()) {
    // A Contact without user part is reached at its whole host part.
    const size_t at = destination.find('@');
    if (at != std::string::npos) destination.erase(0, at + 1);
  }
  Transport = UpperCaseAscii(GetHeaderParam(uri, "transport"));
  if (Transport.empty()) Transport = kTransportUDP;
  return destination;
}

void SendToCallTargets(int32_t Options, TSIPServer& Server, const std::string& Method, const TSIPInfo& Message,
                       TSIPCall& Call, intptr_t Index, const std::vector<TSIPCallTarget>* Targets) {
  const std::vector<TSIPCallTarget>& targets = Targets ? *Targets : Call.Targets;
  const std::string& headerSource = (Options & kSendToUseInviteHeaders) ? Call.INVITERequest : Message.Data;
  // Only the number comes from the message; the method is replaced, so "102 INVITE" yields "102
  // CANCEL" when Method is CANCEL.
  const std::string cseq = std::to_string(CSeqNumber(Message.Data)) + " " + Method;
  const std::string branch = GetBranch(Message.Data);
  // With kSendToKeepTo the message's To header goes out whole, including a tag the answering side
  // put there; otherwise just the address is taken from the chosen source.
  const std::string to = (Options & kSendToKeepTo)
                             ? GetHeader(Message.Data, "To: ")
                             : ExtractSIPAddress(GetHeader(headerSource, "To: "), false, true, true);
  const std::string from = GetHeader(headerSource, "From: ");
  const std::string requestVia = GetHeader(Message.Data, "Via: ", true, true);
  const std::string remote =
      Server.Info.Response ? Server.Info.RemoteAddress : SplitHostPort(Call.CallerIPPort, nullptr);

  for (size_t i = 0; i < targets.size(); ++i) {
    const TSIPCallTarget& target = targets[i];
    if ((Options & kSendToSkipFailedTargets) && IsFinalErrorStatus(target.LastStatus)) continue;
    if ((Options & kSendToSkipIgnoredTargets) && target.Ignore) continue;
    const bool chosen = static_cast<intptr_t>(i) == Index;
    // With three branches and Index 1, kSendToSingleTarget serves branch 1 alone, while without it
    // branches 0 and 2 are served. Index -1 matches none, so it excludes nobody without the option
    // and selects nobody with it.
    if ((Options & kSendToSingleTarget) ? !chosen : chosen) continue;

    TSIPServer sender;
    sender.Info.ClientSocket = Server.Info.ClientSocket;
    sender.Info.RemoteAddress = remote;
    sender.Info.Server = &sender;

    std::string transport;
    const std::string destination = CallTargetDestination(target, transport);
    // The request line names the Contact even when a Route decides where the packet is sent. The
    // empty line is already there, and the headers are added to this skeleton.
    std::string packet = Method + " " + MakeSIPURI(target.Contact, false) + " SIP/2.0\r\n\r\n";
    AddHeader(packet, "To: ", to);
    AddHeader(packet, "From: ", from);
    AddHeader(packet, "Call-ID: ", Call.CallID);
    AddHeader(packet, "CSeq: ", cseq);
    if (Options & kSendToReasonPreconditionFailure) AddHeader(packet, "Reason: ", kReasonPreconditionFailure);
    if (Options & kSendToReasonCompletedElsewhere) AddHeader(packet, "Reason: ", kReasonCompletedElsewhere);
    AddHeader(packet, "Max-Forwards: ", std::to_string(kCallRequestMaxForwards));
    AddHeader(packet, "Content-Length: ", "0");
    // The own address is looked up per destination, since branches may be reached through
    // different local addresses.
    const std::string own =
        GetOwnAddress(&sender.Info, SplitHostPort(destination, nullptr), kOwnAddressSignalling, std::string());
    AddHeader(packet, "Via: ",
              "SIP/2.0/" + transport + " " + own + ":" + GetSIPPortText(transport) + ";rport;branch=" + branch);
    if (Options & kSendToCopyRequestVia) AddHeader(packet, "Via: ", requestVia);

    // Runs after the headers are complete, so the gateway works on the whole packet; its changes
    // are what gets sent.
    if (target.Gateway) {
      if (const auto gateway = SIPEntries().GatewayPostProcessRequest) {
        try {
          gateway(*target.Gateway, packet, target.Contact, Call);
        } catch (...) {
          // The request still goes as built.
        }
      }
    }
    sender.SendPacket(packet, destination, transport, (Options & kSendToRememberSent) ? kSendRememberSent : 0);
  }
}

void InitializeSIPCallRequests() {
  // The current entries are copied, one is changed and the set is written back, which keeps those
  // other units have installed.
  TSIPEntries entries = SIPEntries();
  entries.SendToCallTargets = SendToCallTargetsEntry;
  SetSIPEntries(entries);
}

void FinalizeSIPCallRequests() {
  TSIPEntries entries = SIPEntries();
  entries.SendToCallTargets = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
