// Part of unit SIPUnit; include SIPUnit.h.
// The owner of the one message a thread processes, and its shallow parse.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "voip/SIPUnitInfo.h"

namespace gs {

class TCustomWinSocket;
class TSIPCall;

// Wraps the one message a thread processes; never shared, never kept
// beyond the message.
class TSIPServer {
public:
  TSIPInfo Info;
  bool IgnoreTrying = false;  // no automatic "100 Trying" for an INVITE
  bool Simulated = false;     // injected by the server itself
  // The Via a response arrived with above the ones it travels on: its
  // branch names the server's own transaction.
  std::string ResponseVia;
  // Told by SendPacket where the message goes (address and port) before it
  // leaves: an answer may arrive and be processed on another thread before
  // SendPacket returns, so a sender that checks where answers come from
  // records it here.
  std::function<void(const std::string& Address, uint16_t Port)> BeforeSend;

  // Fills Info from Data. ClientSocket is the socket it came on (or nil);
  // Call is the call on whose behalf the server injects it (or nil). Never
  // fails: missing parts leave fields empty.
  void ParseData(const std::string& Data, TCustomWinSocket* ClientSocket, TSIPCall* Call);

  // ---- the way in (voip/SIPRequest.h; defined with that unit) ----
  // Processes one received message to its end: parsed, counted, logged,
  // seen by the call table, then answered, forwarded or handed on as a
  // response. InviteSimulation marks an INVITE the server plays itself.
  void ProcessData(const std::string& Data, TCustomWinSocket* ClientSocket, TSIPCall* Call,
                   bool InviteSimulation = false);
  // ProcessData for a datagram read from the service's shared datagram
  // socket: the source is the datagram's sender, not what the socket last
  // saw.
  void ProcessDatagram(const std::string& Data, TCustomWinSocket& Socket, const std::string& Address,
                       uint16_t Port);
  // The request in Info: validated, routed, authenticated, admitted and
  // forwarded to each of its targets.
  void ProcessRequest();
  // Answers the request in Info as one addressed to the server itself
  // (Email is not used).
  void ProcessLocalRequest(const std::string& Email = std::string());

private:
  void CountReceived(const std::string& Data, bool InviteSimulation);
  void ProcessParsed(bool InviteSimulation);

public:

  // ---- the way out (voip/SIPSend.h; defined with that unit) ----
  // Answers the request in Info.Data with "SIP/2.0 " + Status: Flags are
  // kResponse* bits, Add a whole header line (or empty), CreateToTag a To
  // tag derived from Call-ID and From tag (stable for retransmissions).
  // Nothing is sent for an ACK or when the call table holds the answer back.
  void Response(const std::string& Status, int32_t Flags, const std::string& Add, bool CreateToTag);
  // Forwards the received response in Info one hop back along its Vias, or
  // offers it to the server's own transactions when the path ends here.
  void ProcessResponse();
  // True when a trunk gateway or a server transaction took the response.
  bool ProcessLocalResponse();
  // Sends Packet to Host ("host", "host:port"; empty: the top Via of
  // Info.Data, as responses travel) over Transport ("UDP", "TCP", "TLS";
  // empty: from the Via, else UDP). Flags are kSend* bits. True when a
  // socket took the message; network trouble gives False, never an
  // exception.
  bool SendPacket(const std::string& Packet, const std::string& Host, const std::string& Transport,
                  int32_t Flags = 0, bool DoNotRewriteCallId = false);
  // Sends Packet to every registered phone of Recipient; False when it has
  // none.
  bool SendPacketToAccount(const std::string& Packet, const std::string& Recipient);
  // This server's Record-Route entries turned to the face that Host sees.
  void ProcessResponseRecordRoute(std::string& Packet, const std::string& Host, const std::string& Prot);

  // ---- the conference signalling (voip/SIPConference.h; defined with that unit) ----
  // The URL-decoded value of Param in a comma-separated name=value list (the
  // name in any letter case); empty when absent.
  static std::string GetSIPXParam(const std::string& Param, const std::string& Value);
  // Commands to the conference application; False when its account has no
  // registered phone (nothing is sent then).
  bool ReportMeetingSpeakers(const std::string& MeetingId, const std::vector<std::string>& SpeakerList);
  bool ManageMeetingRecording(const std::string& MeetingId, bool Start, const std::string& RecordingData);
  bool NotifyMeetingConfigurationChange();
  // The SIP service is ready for conferences: its local address is this
  // machine's, and the conference account is registered (or the registrar
  // is not up yet).
  bool CheckMeetingConfiguration();
  // Answers the conference INFO in Info, addressed to the server.
  void ProcessConferenceInfo();
};

}  // namespace gs
