/*
 * Holds the state of one meeting in memory and turns it into XML, a parameter string, a session
 * entry or an invitation text. LoadFromXML or CreateMeeting fills the fields, the modify, start
 * and stop operations change them, and the export methods read them back. Nothing here writes the
 * conference list: a change lasts only when the caller hands the item to
 * TMeetingRequest::ConferenceXML afterwards. Questions about participants, permissions and the
 * configuration go as text commands to the IM service. Modifying and starting a meeting rest on
 * IsOrganizer, so the account passed in must already be authenticated.
 */
#include "voip/MeetingAPI.h"

#include <charconv>
#include <ctime>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "config/ServerLocalization.h"
#include "db/StructureUnit.h"
#include "groupware/records/NotificationMessagesUnit.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "net/ServiceCommand.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"
#include "runtime/ServiceUnit.h"
#include "voip/VoIPSettings.h"

namespace gs {

// The position is the code: entry 0 is 101 and entry 3 is 104, so an entry put in the middle would
// shift the codes after it away from the kMeetingErr constants. The two empty texts hold the
// places of 124 and 125.
const char* const MeetingErrorTexts[37] = {
    "missing account",
    "invalid meeting info",
    "not authenticated",
    "invalid meeting id",
    "save error",
    "wait failure",
    "wait timeout",
    "could not authenticate",
    "invalid sessionid",
    "not sufficient access mode",
    "service disabled",
    "parse error",
    "only organizer can perform this action",
    "error response from Mikogo",
    "error stopping on Mikogo",
    "empty response from Mikogo server",
    "invalid xml returned from Mikogo",
    "this command does not support remote calls",
    "timeout in comunication with remote server",
    "could not connect to the remote server",
    "remote server disconnected",
    "Error in communication with remote server",
    "Error in quering List of meetings",
    "",
    "",
    "only supersuser can do this operation",
    "meeting not started",
    "invalid eventid",
    "recording file not found",
    "error in comunication with VOIP server",
    "there are no participants",
    "special permissions required",
    "organizer is missing",
    "gw problem during recording",
    "VOIP server not properly configured",
    "Could not start desktop session",
    "terminator sign",
};

std::string MeetingErrorText(int32_t Code) {
  // 113 gives index 12, "only organizer can perform this action". 0 gives index -101 and 137 gives
  // index 36, the end entry, and both return an empty text.
  const int32_t index = Code - kMeetingFirstError;
  // The last entry only ends the table.
  if (index < 0 || index >= static_cast<int32_t>(std::size(MeetingErrorTexts)) - 1) return std::string();
  return MeetingErrorTexts[index];
}

// Checks the form only, not the check digit NewMeetingId puts at the end, so nine digits of
// another origin pass too, even with a leading 0. An id with an "@host" part fails, so SplitId has
// to run on it first.
bool IsValidMeetingId(const std::string& ID) {
  if (ID.size() != 9) return false;
  for (const char c : ID)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

constexpr const char* kMeetingCreatedLine = "Meeting created by %s";
constexpr const char* kMeetingDeletedLine = "Meeting deleted by %s";
constexpr const char* kMeetingModifiedLine = "Meeting Modified by %s";
constexpr const char* kMeetingStartedLine = "Meeting started by %s";
constexpr const char* kMeetingStoppedLine = "Meeting stopped";
constexpr const char* kMeetingMessageKey = "meeting_message";
constexpr const char* kEnglish = "en";
constexpr const char* kMessageSeparator = "\r\n\r\n***\r\n\r\n";
constexpr const char* kMeetingURLQuery = "?meeting=";
// A meeting that has just started may have no participants yet; ShouldBeStopped leaves it alone
// for this long.
constexpr int32_t kStopAfterSeconds = 60;

// The XML children and parameter names of an item.
constexpr const char* kType = "type";
constexpr const char* kId = "id";
constexpr const char* kEventId = "eventid";
constexpr const char* kLastMod = "last-mod";
constexpr const char* kCreated = "created";
constexpr const char* kDTStart = "dtstart";
constexpr const char* kDTEnd = "dtend";
constexpr const char* kCreatedBy = "createdby";
constexpr const char* kOrganizer = "organizer";
constexpr const char* kSummary = "summary";
constexpr const char* kOwnerEmail = "owneremail";
constexpr const char* kDesktop = "desktop";
constexpr const char* kStarted = "started";
constexpr const char* kPersistent = "persistent";
constexpr const char* kStartTime = "starttime";
constexpr const char* kEvent = "event";
// These last three are not fields of an item but names in the service's reply, read by
// GetMeetingExtendedInfo.
constexpr const char* kReplyParticipants = "participants";
constexpr const char* kReplyRecordingData = "recordingdata";
constexpr const char* kReplyMuteStatus = "mutestatus";

std::string Bare(const std::string& Address) { return ExtractAddress(Address, true); }

uint32_t UnixNow() { return static_cast<uint32_t>(::time(nullptr)); }

// The conference service's command; False when the IM service cannot be
// reached.
bool MeetingCommand(std::string& Reply, const std::string& Command, const std::string& A1 = std::string(),
                    const std::string& A2 = std::string(), const std::string& A3 = std::string()) {
  return CallIMCommand(Reply, Command, A1, A2, A3, std::string(), 0, nullptr);
}

std::string Child(const TXMLObject& Node, const char* Name) {
  return XMLChildValue(&Node, Name, xetXML, std::string(), false);
}

// Gives 0 for anything but plain digits, which StartTime reads as never started. Ten digits are
// the most a uint32_t needs and keep the 64-bit sum far from overflow: 4294967295 is taken,
// 4294967296 becomes 0.
uint32_t DecimalOrZero(const std::string& Text) {
  const std::string t = Trim(Text);
  if (t.empty() || t.size() > 10) return 0;
  uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

// Every pair ends with '&', the last one too. Encoding the value keeps an '&' inside a summary
// from being read as the start of another pair.
void AddParam(std::string& Out, const char* Name, const std::string& Value) {
  Out += Name;
  Out += '=';
  Out += URLEncode(Value);
  Out += '&';
}

}  // namespace

// ---- XML form -------------------------------------------------------------------------

void TMeetingItem::SaveToXML(TXMLObject& Node, const std::string&) const {
  // AddChild appends, so Node must come in without old children; ConferenceXML empties the element
  // before it calls this for an update.
  Node.AddChild(kType, Type_);
  Node.AddChild(kId, ID);
  Node.AddChild(kEventId, EventID);
  Node.AddChild(kLastMod, Modified);
  Node.AddChild(kCreated, Created);
  Node.AddChild(kDTStart, DTStart);
  Node.AddChild(kDTEnd, DTEnd);
  Node.AddChild(kCreatedBy, CreatedBy);
  Node.AddChild(kOrganizer, Bare(Organizer));
  Node.AddChild(kSummary, Summary);
  Node.AddChild(kOwnerEmail, OwnerEmail);
  Node.AddChild(kDesktop, Desktop);
  Node.AddChild(kStarted, BoolToDigit(Started));
  Node.AddChild(kPersistent, BoolToDigit(Persistent));
  Node.AddChild(kStartTime, std::to_string(StartTime));
}

void TMeetingItem::LoadFromXML(const TXMLObject& Node, bool Full) {
  Type_ = Child(Node, kType);
  DTStart = Child(Node, kDTStart);
  DTEnd = Child(Node, kDTEnd);
  Organizer = Bare(Child(Node, kOrganizer));
  Summary = Child(Node, kSummary);
  OwnerEmail = Child(Node, kOwnerEmail);
  Desktop = Child(Node, kDesktop);
  EventID = Child(Node, kEventId);
  Persistent = TextToBool(Child(Node, kPersistent));
  // Without Full the item keeps its own id, times, creator and running state, whatever the node
  // says about them. Persistent is read before this point because Started depends on it below.
  if (!Full) return;
  ID = Child(Node, kId);
  Modified = Child(Node, kLastMod);
  Created = Child(Node, kCreated);
  // A persistent meeting is always running.
  Started = TextToBool(Child(Node, kStarted)) || Persistent;
  StartTime = DecimalOrZero(Child(Node, kStartTime));
  CreatedBy = Child(Node, kCreatedBy);
}

// SaveToXML is virtual, so the element also carries what a derived item adds. The event is the
// document's only child, which lets EventElement detach it as child 0.
std::unique_ptr<TXMLObject> TMeetingItem::ExportAsXML(const std::string& Unused) const {
  auto document = std::make_unique<TXMLObject>();
  TXMLObject* event = document->AddChild(kEvent, std::string());
  SaveToXML(*event, Unused);
  return document;
}

// ---- operations ----------------------------------------------------------------------

bool TMeetingItem::CreateMeeting(const std::string& Account, int32_t&) {
  // Id, times, creator and running state are set over whatever an import left in the item. Nothing
  // is stored yet; adding the item to the list is a separate step.
  ID = NewMeetingId();
  Created = NowTimestamp();
  Modified = Created;
  CreatedBy = Account;
  Started = false;
  StartTime = 0;
  TMeetingRequest::DoLog(ID, FormatAnsi(kMeetingCreatedLine, {Account}));
  return true;
}

// Only writes the log line; the element leaves the list through ConferenceXML with xaDelete.
bool TMeetingItem::DeleteMeeting(const std::string& Account, int32_t&) {
  TMeetingRequest::DoLog(ID, FormatAnsi(kMeetingDeletedLine, {Account}));
  return true;
}

bool TMeetingItem::ModifyMeeting(const std::string& Account, const TMeetingItem& Itm, int32_t& ErrorCode) {
  // The right is checked against the present organizer, before Itm can replace it. A meeting
  // passed on to someone else still accepts its creator, as IsOrganizer looks at CreatedBy too.
  if (!IsOrganizer(Account)) {
    ErrorCode = kMeetingErrOnlyOrganizer;
    return false;
  }
  // Only these fields are taken over. ID, EventID, OwnerEmail, Persistent and the running state
  // stay as they are, whatever Itm holds.
  Type_ = Itm.Type_;
  DTStart = Itm.DTStart;
  DTEnd = Itm.DTEnd;
  Organizer = Bare(Itm.Organizer);
  Summary = Itm.Summary;
  Desktop = Itm.Desktop;
  Modified = NowTimestamp();
  TMeetingRequest::DoLog(ID, FormatAnsi(kMeetingModifiedLine, {Account}));
  return true;
}

bool TMeetingItem::StartMeeting(const std::string& Account, bool, int32_t& ErrorCode) {
  if (!IsOrganizer(Account)) {
    ErrorCode = kMeetingErrOnlyOrganizer;
    return false;
  }
  std::string reply;
  // Asked on each start by an organizer, even when the meeting already runs. A failed call gives
  // 130, an answer other than "1" gives 135, and the item is unchanged in both cases.
  if (!MeetingCommand(reply, kMeetingCheckConfigurationCommand)) {
    ErrorCode = kMeetingErrVoIPServer;
    return false;
  }
  if (reply != "1") {
    ErrorCode = kMeetingErrNotConfigured;
    return false;
  }
  // A second start succeeds but keeps the first StartTime, so it does not renew the waiting time
  // in ShouldBeStopped.
  if (!Started) {
    Started = true;
    StartTime = UnixNow();
    TMeetingRequest::DoLog(ID, FormatAnsi(kMeetingStartedLine, {Account}));
  }
  return true;
}

bool TMeetingItem::StopMeeting(int32_t&) {
  // A persistent meeting stays started. StartTime is left as it was; for other meetings the next
  // start sets a new one.
  Started = Persistent;
  TMeetingRequest::DoLog(ID, kMeetingStoppedLine);
  if (!OwnerEmail.empty())
    // The groupware service ("GW") is the sender of the line.
    SendNotificationMessage(stCalendar, OwnerEmail, naStop, ntWebMeeting, ID, 0);
  return true;
}

bool TMeetingItem::ShouldBeStopped(int32_t&) {
  // The local tests come first, so the service is asked only about meetings that could really be
  // stopped.
  if (!Started || Persistent) return false;
  // 59 seconds after the start the answer is still no; from 60 on the participant count decides.
  if (UnixNow() - StartTime < static_cast<uint32_t>(kStopAfterSeconds)) return false;
  std::string reply;
  // A failed call counts as no, so a meeting is not stopped just because the service is out of
  // reach.
  return MeetingCommand(reply, kMeetingParticipantsCommand, ID) && reply == "0";
}

bool TMeetingItem::HasSpecialPermissions(const std::string& CallId, int32_t& ErrorCode) {
  std::string reply;
  if (!MeetingCommand(reply, kMeetingSpecialPermissionsCommand, ID, CallId)) {
    ErrorCode = kMeetingErrVoIPServer;
    return false;
  }
  // A plain no leaves ErrorCode as the caller set it; only a failed call writes to it.
  // ManageMeetingParticipant tells the two apart by this.
  return reply == "1";
}

int32_t TMeetingItem::GetMeetingExtendedInfo(const std::string& CallId, std::string& Participants,
                                             std::string& RecordingData, std::string& MutedStatus) {
  std::string reply;
  // On failure the three outputs keep what the caller had in them, so the returned code must be
  // looked at first.
  if (!MeetingCommand(reply, kMeetingExtendedInfoCommand, ID, CallId, Bare(Organizer))) return kMeetingErrVoIPServer;
  Participants = URLParamValue(kReplyParticipants, reply, '&', false, std::string(), false);
  RecordingData = URLParamValue(kReplyRecordingData, reply, '&', false, std::string(), false);
  MutedStatus = URLParamValue(kReplyMuteStatus, reply, '&', false, std::string(), false);
  return 0;
}

std::string TMeetingItem::GetMeetingParticipants(const std::string& CallId, int32_t& ErrorCode) {
  std::string participants, recording, muted;
  // ErrorCode is written in both cases, with 0 on success, so an empty result with 0 means that no
  // participants were named in the reply.
  ErrorCode = GetMeetingExtendedInfo(CallId, participants, recording, muted);
  return ErrorCode == 0 ? participants : std::string();
}

std::string TMeetingItem::ManageMeetingParticipant(bool Auth, const std::string& Credentials,
                                                   const std::string& ParticipantId, const std::string& Params,
                                                   int32_t& ErrorCode) {
  if (Auth) {
    if (!IsOrganizer(Credentials)) {
      ErrorCode = kMeetingErrOnlyOrganizer;
      return std::string();
    }
  } else if (!HasSpecialPermissions(Credentials, ErrorCode)) {
    // ErrorCode must be 0 on entry: still 0 here, it means the service said no and becomes 132,
    // while 130 from a failed call is kept. A code left over from an earlier call would be
    // returned in place of 132.
    if (ErrorCode == 0) ErrorCode = kMeetingErrSpecialPermissions;
    return std::string();
  }
  std::string reply;
  if (!MeetingCommand(reply, kMeetingManageParticipantCommand, ID, ParticipantId, Params)) {
    ErrorCode = kMeetingErrVoIPServer;
    return std::string();
  }
  // The answer is passed on as it came and may be empty, so ErrorCode and not the text tells
  // success from failure.
  return reply;
}

bool TMeetingItem::ManageDesktopSession(const std::string&, bool Start, int32_t&) {
  // Sets the flag in the item only; no service is called and nothing is saved here.
  Desktop = Start ? "1" : "0";
  return true;
}

void TMeetingItem::AssureHtmlViewer(bool& SaveRequired) { SaveRequired = false; }

void TMeetingItem::FillSession(TSession& Sess) const {
  // Clears what a reused record may still hold from another session.
  Sess = TSession{};
  uint64_t number = 0;
  // An id that is no number leaves both at 0.
  if (std::from_chars(ID.data(), ID.data() + ID.size(), number).ec != std::errc()) number = 0;
  // A nine-digit id is at most 999999999 and fits 32 bits without loss.
  Sess.ID = static_cast<uint32_t>(number);
  Sess.SessionHandle = number;
  Sess.Start = UnixTimeToDateTime(StartTime);
  Sess.Server = true;
  Sess.Protocol = stMeeting;
  Sess.IP = Summary.substr(0, kSessionTextMax);
  // The creator stands in for a missing organizer. substr from 0 accepts an empty or shorter text,
  // so only the excess is cut.
  Sess.Value = (Organizer.empty() ? CreatedBy : Organizer).substr(0, kSessionTextMax);
}

bool TMeetingItem::IsOrganizer(const std::string& Account) const {
  // An empty account must fail first, or it would equal an empty organizer or creator below.
  if (Account.empty()) return false;
  const std::string organizer = Bare(Organizer);
  if (Account == organizer) return true;
  // Two different addresses match when both lead to the same primary address. An empty organizer
  // is kept out of this lookup.
  if (!organizer.empty() && PrimaryAddressOf(Account) == PrimaryAddressOf(organizer)) return true;
  if (Account == CreatedBy) return true;
  return !CreatedBy.empty() && PrimaryAddressOf(CreatedBy) == PrimaryAddressOf(Account);
}

// ---- links and texts ---------------------------------------------------------------------

std::string TMeetingItem::GetMeetingURL() const {
  std::string url = VoIPSettings().MeetingWebClientURL;
  // A base ending in "meet" becomes "meet/?meeting=123456789"; a slash that is already there is
  // not doubled. An empty base leaves only the query.
  if (!url.empty() && url.back() != '/') url += '/';
  return url + kMeetingURLQuery + ID;
}

std::string TMeetingItem::GetMeetingSIPAddress() const {
  const std::string& service = VoIPSettings().MeetingServiceAddress;
  // The id goes into the local part: "conf" becomes "conf*123456789" in front of the service's own
  // domain.
  return GetAddressLocalPart(service) + "*" + ID + "@" + GetAddressDomain(service);
}

std::string TMeetingItem::GetMeetingMessage() const {
  const std::string english = TServerLocalization::GetString(kMeetingMessageKey, kEnglish);
  const std::string local = TServerLocalization::GetString(kMeetingMessageKey, std::string());
  // The server's own language comes first and English after it; when both are the same text, or
  // the local one is empty, English stands alone.
  std::string message = !local.empty() && local != english ? local + kMessageSeparator + english : english;
  // The marks are replaced after the texts are joined, so both languages get the values.
  message = ReplaceFlags(message, "%meeting_id%", ID, rfReplaceAll);
  message = ReplaceFlags(message, "%meeting_number%", VoIPSettings().MeetingDialInNumber, rfReplaceAll);
  message = ReplaceFlags(message, "%meeting_sip%", GetMeetingSIPAddress(), rfReplaceAll);
  message = ReplaceFlags(message, "%meeting_url%", GetMeetingURL(), rfReplaceAll);
  return message;
}

std::string TMeetingItem::ExportAsParams(const std::string&, bool Short) const {
  std::string out;
  AddParam(out, kType, Type_);
  // The host tells another server where the meeting is held; SplitId takes it off again when the
  // id comes back here.
  AddParam(out, kId, ID + "@" + ConfiguredURLHost());
  AddParam(out, kEventId, EventID);
  AddParam(out, kLastMod, Modified);
  AddParam(out, kCreated, Created);
  AddParam(out, kDTStart, DTStart);
  AddParam(out, kDTEnd, DTEnd);
  AddParam(out, kCreatedBy, CreatedBy);
  AddParam(out, kOrganizer, Bare(Organizer));
  AddParam(out, kOwnerEmail, Bare(OwnerEmail));
  AddParam(out, kSummary, Summary);
  AddParam(out, kStarted, BoolToDigit(Started));
  AddParam(out, kStartTime, std::to_string(StartTime));
  AddParam(out, kDesktop, Desktop);
  // The short form ends here and so saves building the message text with its localized strings.
  if (Short) return out;
  AddParam(out, "information_url", GetMeetingURL());
  AddParam(out, "information_sip", GetMeetingSIPAddress());
  AddParam(out, "information_body", GetMeetingMessage());
  AddParam(out, "information_pstn", VoIPSettings().MeetingDialInNumber);
  return out;
}

// ---- ids --------------------------------------------------------------------------------

void TMeetingItem::SplitId(std::string& ID, std::string& FQDN) {
  const size_t at = ID.find('@');
  // Read before ID is cut, as both come from the same string. "123456789@other" gives ID
  // "123456789" and FQDN "other"; without '@' the substr(0, npos) below keeps the whole id.
  FQDN = at == std::string::npos ? std::string() : Trim(ID.substr(at + 1));
  ID = Trim(ID.substr(0, at));
  if (!FQDN.empty() && FQDN == ConfiguredURLHost()) FQDN.clear();
}

std::string TMeetingItem::ParseIdFromXML(const TXMLObject& FXML, std::string& MeetingFQDN) {
  std::string id = Child(FXML, kId);
  // Cleared first, so a node without an id does not leave the caller with the host of an earlier
  // one.
  MeetingFQDN.clear();
  if (!id.empty()) SplitId(id, MeetingFQDN);
  return id;
}

std::string TMeetingItem::NewMeetingId() {
  // Eight digits from the kernel's generator (a rejection bound keeps them
  // uniform), the first never 0, then the check digit.
  std::string id;
  while (id.size() < 8) {
    uint8_t b = 0;
    // The bytes 0 to 249 hold each last digit 25 times; with 250 to 255 let in, the digits 0 to 5
    // would have 26 chances and the others 25.
    do b = RandomValue<uint8_t>();
    while (b >= 250);
    const char digit = static_cast<char>('0' + b % 10);
    // A leading 0 is dropped and drawn again, which leaves 1 to 9 equally likely in first place.
    if (id.empty() && digit == '0') continue;
    id += digit;
  }
  id += static_cast<char>('0' + StringCRC32(id) % 10);
  return id;
}

std::string TMeetingItem::NowTimestamp() { return FormatDateTimeAnsi("yyyy-mm-dd hh:nn:ss", NowLocal()); }

}  // namespace gs
