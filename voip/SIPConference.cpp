/*
 * Exchanges control commands with a conference application that is registered as the SIP account
 * ConferenceAddress. Outgoing commands are comma-separated parameter texts; BuildConferenceCommand
 * wraps one in an INFO request and SendConferenceCommand hands it to the account's sending.
 * Incoming INFO requests reach ProcessConferenceInfo through the entries set at initialization; it
 * checks the sender against the location table, then passes the action on to the recording code or
 * to TRTPConferences. Calls to the account also get a participant id, kept in the call record so
 * that it stays the same for the whole call.
 */
#include "voip/SIPConference.h"

#include <mutex>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/HeaderText.h"
#include "accounts/DomainUnitCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GroupwareOnBehalf.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnitAccess.h"
#include "voip/DebugUnit.h"
#include "voip/RTPConference.h"
#include "voip/SIPCallService.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPRequest.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitMessage.h"

namespace gs {

namespace {

// Filled by position: account, Call-ID, CSeq, domain, account, command, domain. A change of the
// order here needs the same change in BuildConferenceCommand. Via is left out because its branch
// is computed from the formatted packet.
constexpr const char* kInfoTemplate =
    "INFO sip:%s SIP/2.0\r\nCall-ID: %s\r\nCSeq: %d INFO\r\nFrom: <sip:%s>\r\nTo: <sip:%s>\r\n"
    "X-Tarnvek-Conference: %s\r\nMax-Forwards: 69\r\nContact: <sip:%s>\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kViaHeader = "Via: ";
constexpr const char* kViaPrefix = "SIP/2.0/UDP ";
constexpr const char* kViaParams = ";rport;branch=";
constexpr const char* kUDP = "UDP";
constexpr const char* kSpeakersCommand = "id=%s,action=setspeakers,speakers=%s";
// The third place takes either nothing or a whole ",recordingdata=..." item with its own comma, so
// a command without data has no trailing comma.
constexpr const char* kRecordCommand = "id=%s,action=%s%s";
constexpr const char* kActionRecord = "record";
constexpr const char* kActionStopRecord = "stoprecord";
constexpr const char* kRecordingDataItem = ",recordingdata=";
constexpr const char* kReloadCommand = "action=reloadconfig";

constexpr const char* kParamAction = "action";
constexpr const char* kParamId = "id";
constexpr const char* kParamCallId = "callid";
constexpr const char* kParamData = "data";
constexpr const char* kParamRecordingData = "recordingdata";
constexpr const char* kParamAudioPath = "audiopath";
constexpr const char* kParamResult = "result";
constexpr const char* kActionFinishRecord = "finishrecord";
constexpr const char* kActionMerge = "merge";
constexpr const char* kActionBackground = "background";
constexpr const char* kRecordingFailed = "0";

constexpr const char* kUnknownActionLine = "[WARNING] X-Tarnvek-Conference: unknown action %0:s";
constexpr const char* kFinishRecordingErrorLine =
    "[WARNING] X-Tarnvek-Conference: Finish recording error (MeetindID = %0:s, RecordingData = %1:s, AudioPath = "
    "%2:s, Response = %3:s)";

constexpr uint32_t kCSeqBound = 2147483647;  // CSeq from 0 to 2147483646

// Every byte but letters, digits and "_" behind a backslash: PCRE takes an
// escaped non-alphanumeric byte literally.
std::string EscapeRegExText(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() * 2);
  for (const char c : Text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unescaped too, so no backslash lands inside a multi-byte UTF-8
    // character. "a.b" becomes "a\.b".
    const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' ||
                       b >= 0x80;
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

// A line of the SIP debug log, behind the time.
void ConferenceDebugLine(const std::string& Line) {
  TSIPService* service = SIPService();
  if (!service || VoIPSettings().SIPLogLevel == 0) return;
  DebugLog(FormatDateTimeAnsi(kSIPLogTimeFormat, NowLocal()) + " " + Line, &service->SIPDebugLog);
}

// The address of a header's URI: scheme, port and parameters removed.
std::string BareSIPAddress(const std::string& Text) { return ExtractSIPAddress(Text, true, false, true); }

// Whether the request comes from a phone registered for the conference
// account, from the very address and port that phone registered from. The
// account's stored contacts decide, not the From header.
bool FromConferenceDevice(TSIPInfo& Message) {
  const std::string& account = VoIPSettings().ConferenceAddress;
  if (account.empty() || !IsTrustedRequest(Message, true)) return false;
  TSIPLocationTable* locations = SIPLocationTable();
  if (!locations) return false;
  // Held to the end of the function, because own and its contacts belong to the table and are read
  // until the last comparison.
  std::lock_guard guard(locations->Lock);
  const TSIPLocation* own = locations->FindLocation(account);
  // Compares location records, not address texts: the From address must lead to the very record
  // the conference account has.
  if (!own || locations->FindLocation(BareSIPAddress(GetHeader(Message.Data, "From: "))) != own) return false;
  // One matching contact is enough. IP and port must both be equal; a contact stored without a
  // transport matches whatever transport the request came over.
  for (const TSIPContact& contact : own->Contacts)
    if (contact.IP == Message.RemoteAddress && contact.Port == Message.RemotePort &&
        (contact.Transport.empty() || SameTextAscii(contact.Transport, Message.Transport)))
      return true;
  return false;
}

// The Call-ID of the call a control request names (its own or one of its
// branches'); empty when the call table has none.
std::string ControlledCallID(const std::string& CallID) {
  TSIPService* service = SIPService();
  TSIPCallTable* table = service ? service->CallTable.get() : nullptr;
  if (!table || CallID.empty()) return std::string();
  // The call pointer is good only under this lock, so the function returns a copy of the Call-ID
  // text, which callers can use after the lock is gone. A call's own Call-ID is tried before the
  // branch ones.
  std::lock_guard guard(table->Lock);
  TSIPCall* call = table->FindCall(CallID);
  if (!call) call = table->FindCallByTargetCallID(CallID);
  return call ? call->CallID : std::string();
}

// The entries the request processing reaches.
bool IsConferenceTargetEntry(TSIPInfo& Message) { return IsConferenceTarget(Message); }

void ConferenceParticipantEntry(TSIPInfo& Message, TSIPCall& Call) { AddParticipantHeaders(Message, Call); }

// True tells only that the request was handled, not that the action worked: ProcessConferenceInfo
// sends a response on each of its paths, refusals included.
bool ConferenceInfoEntry(TSIPServer& Server) {
  Server.ProcessConferenceInfo();
  return true;
}

}  // namespace

bool IsConferenceConfigured() {
  const TVoIPSettings& settings = VoIPSettings();
  return settings.ConferenceEnabled && !settings.ConferenceAddress.empty();
}

std::string ConferenceRulePattern() {
  const std::string& address = VoIPSettings().ConferenceAddress;
  std::string domain = GetAddressDomain(address);
  if (domain.empty()) domain = DomainByIndex(0);
  return "^" + EscapeRegExText(GetAddressLocalPart(address)) + "\\*.*@" + EscapeRegExText(domain) + "$";
}

// A message with several targets is never a conference call, even if one of them is the account.
// The comparison with the configured address is exact, letter case included.
bool IsConferenceTarget(const TSIPInfo& Message) {
  const std::string& account = VoIPSettings().ConferenceAddress;
  return !account.empty() && Message.Targets.size() == 1 && BareSIPAddress(Message.Targets[0].Contact) == account;
}

void AddParticipantHeaders(TSIPInfo& Message, TSIPCall& Call) {
  if (!IsConferenceTarget(Message)) return;
  // Id and data are set once per call. A later message of the same call finds the id present and
  // keeps both, so the application sees one participant throughout.
  if (Call.ParticipantId.empty()) {
    Call.ParticipantId = NewGroupwareID();
    Call.ParticipantData = TSIPServer::GetSIPXParam(kParamData, GetHeader(Message.Data, kParticipantDataHeader));
  }
  // Only the id the server gave the call reaches the conference application.
  RemoveHeader(Message.Data, kParticipantHeader, false, false);
  AddHeader(Message.Data, kParticipantHeader, Call.ParticipantId);
}

std::string BuildConferenceCommand(const std::string& Command) {
  const std::string& account = VoIPSettings().ConferenceAddress;
  const std::string domain = GetAddressDomain(account);
  // The bound keeps the number within SIP's limit for CSeq (below 2 to the 31st) and makes the
  // cast to a signed value lossless.
  const auto cseq = static_cast<int32_t>(RandomBelow(kCSeqBound));
  std::string packet = FormatAnsi(kInfoTemplate, {account, NewSIPCallID(), cseq, domain, account, Command, domain});
  AddHeader(packet, kViaHeader,
            kViaPrefix + GetOwnAddress(nullptr, domain, kOwnAddressSignalling, std::string()) + ":" +
                GetSIPPortText(kUDP) + kViaParams + GetBranch(packet),
            true);
  return packet;
}

// Returns false without building a packet when no account is configured; otherwise the result is
// that of the send to the account.
bool SendConferenceCommand(const std::string& Command) {
  const std::string& account = VoIPSettings().ConferenceAddress;
  if (account.empty()) return false;
  TSIPServer server;
  return server.SendPacketToAccount(BuildConferenceCommand(Command), account);
}

// ---- TSIPServer ----

std::string TSIPServer::GetSIPXParam(const std::string& Param, const std::string& Value) {
  // Items are parted by commas: from "id=7,action=merge" the parameter "action" gives "merge".
  return URLParamValue(Param, Value, ',', false, std::string(), true);
}

bool TSIPServer::ReportMeetingSpeakers(const std::string& MeetingId, const std::vector<std::string>& SpeakerList) {
  std::string speakers;
  for (const std::string& speaker : SpeakerList) {
    if (!speakers.empty()) speakers += ';';
    // Each speaker is encoded before joining, so a ";" or "," within one cannot be taken for a
    // separator. An empty list still sends the command, with nothing behind "speakers=".
    speakers += URLEncode(speaker);
  }
  return SendConferenceCommand(FormatAnsi(kSpeakersCommand, {MeetingId, speakers}));
}

bool TSIPServer::ManageMeetingRecording(const std::string& MeetingId, bool Start, const std::string& RecordingData) {
  const std::string suffix = RecordingData.empty() ? std::string() : kRecordingDataItem + URLEncode(RecordingData);
  const bool sent =
      SendConferenceCommand(FormatAnsi(kRecordCommand, {MeetingId, Start ? kActionRecord : kActionStopRecord, suffix}));
  // On start the suffix is stored with its leading comma, as it went into the command; on stop an
  // empty text replaces it.
  SetConferenceRecordingInfo(MeetingId, Start ? suffix : std::string());
  return sent;
}

bool TSIPServer::NotifyMeetingConfigurationChange() { return SendConferenceCommand(kReloadCommand); }

bool TSIPServer::CheckMeetingConfiguration() {
  const TVoIPSettings& settings = VoIPSettings();
  if (!IsLocalAddressCached(settings.SIPLocalAddress, false) && !IsLocalAddressCached(settings.SIPLocalAddress, true))
    return false;
  TSIPLocationTable* locations = SIPLocationTable();
  // Without a location table the account's registration cannot be looked up, and the answer rests
  // on the local address test alone.
  if (!locations) return true;
  std::lock_guard guard(locations->Lock);
  return locations->FindLocation(settings.ConferenceAddress) != nullptr;
}

void TSIPServer::ProcessConferenceInfo() {
  const std::string header = GetHeader(Info.Data, kConferenceHeader);
  if (header.empty()) return Response(kStatusNotImplemented, 0, std::string(), false);
  const std::string reference = GetHeader(Info.Data, kConferenceReferenceHeader);
  const std::string action = GetSIPXParam(kParamAction, header);
  const std::string id = GetSIPXParam(kParamId, header);
  // Unknown actions are logged and still answered with OK, ahead of the sender check, since
  // nothing is done for them.
  if (action != kActionFinishRecord && action != kActionMerge && action != kActionBackground) {
    ConferenceDebugLine(FormatAnsi(kUnknownActionLine, {action}));
    return Response(kStatusOK, 0, std::string(), false);
  }
  // Must stay ahead of both branches below: from here on the request affects recordings and
  // running calls.
  if (!FromConferenceDevice(Info)) return Response(kStatusForbidden, 0, std::string(), false);
  if (action == kActionFinishRecord) {
    const std::string data = GetSIPXParam(kParamRecordingData, header);
    const std::string audioPath = GetSIPXParam(kParamAudioPath, header);
    std::string answer;
    NotifyMeetingRecordingFinished(answer, id, data, audioPath);
    // The answer is a "&"-separated parameter text, unlike the header. Only "result=0" is logged
    // as a failure, and the sender gets OK either way.
    if (URLParamValue(kParamResult, answer, '&', false, std::string(), false) == kRecordingFailed)
      ConferenceDebugLine(FormatAnsi(kFinishRecordingErrorLine, {id, data, audioPath, answer}));
  } else {
    // The request may name a branch's Call-ID. The action gets both the call's main Call-ID and
    // the one named; when no call is found it is skipped and the request still answered with OK.
    const std::string origCallID = GetSIPXParam(kParamCallId, header);
    const std::string callID = ControlledCallID(origCallID);
    if (!callID.empty()) TRTPConferences::ProcessAction(callID, origCallID, header, id, reference);
  }
  Response(kStatusOK, 0, std::string(), false);
}

// ---- unit ----

void InitializeSIPConference() {
  // The whole set is read, changed and written back, so entries served by other units keep their
  // values.
  TSIPEntries entries = SIPEntries();
  entries.IsConferenceTarget = IsConferenceTargetEntry;
  entries.ConferenceParticipant = ConferenceParticipantEntry;
  entries.ConferenceInfo = ConferenceInfoEntry;
  SetSIPEntries(entries);
}

void FinalizeSIPConference() {
  // Clears the same three entries that InitializeSIPConference sets; an entry added there needs
  // its reset here.
  TSIPEntries entries = SIPEntries();
  entries.IsConferenceTarget = nullptr;
  entries.ConferenceParticipant = nullptr;
  entries.ConferenceInfo = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
