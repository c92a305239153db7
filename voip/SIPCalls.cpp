/*
 * Follows SIP calls through the messages that pass the server. TrackMessage finds a call by its
 * Call-ID, lets requests and responses create, answer or release it, and tells its caller whether
 * the message should be relayed. With CallIDReplacement on, MapIncomingCallID and
 * MapOutgoingCallID translate between the call's own Call-ID and one made per branch, and response
 * matching relies on what the incoming step recorded. Nested methods take the shared Lock again,
 * so it has to be recursive. Housekeeping resends unanswered requests, times out stale calls and
 * deletes finished ones, while TSIPRoundRobin narrows a target list to one candidate.
 */
#include "voip/SIPCalls.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "accounts/DomainUnitCore.h"
#include "platform/DateTimeCore.h"
#include "voip/DebugUnit.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kMethodINVITE = "INVITE";
constexpr const char* kMethodACK = "ACK";
constexpr const char* kMethodBYE = "BYE";
constexpr const char* kMethodCANCEL = "CANCEL";
constexpr const char* kTargetNotFoundText = " Multiple Target Contact Not Found: ";
constexpr const char* kIncomingReplaceText = "Incoming Call Replace ";
constexpr const char* kOutgoingReplaceText = "Outgoing Call Replace ";
constexpr const char* kByeCSeq = "77777 BYE";
constexpr const char* kByeMaxForwards = "69";
// Authenticated sources are trusted about as long as a registration lasts;
// nonce counts only while the nonce itself is taken.
constexpr int32_t kAuthenticatedKeepSeconds = 3600;
// Has to stay above kSIPNonceLifeSeconds (60). A nonce made at second 0 and first used at 30 is
// refused after 60, while its counts stay until 150, so they are not forgotten while the nonce
// still passes.
constexpr int32_t kNonceCountKeepSeconds = 120;

// Text that does not start with a number gives 0, so a missing CSeq compares as 0 in
// PurgeSentRequest.
int32_t ToInt(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

std::string Address(const std::string& headerValue) { return ExtractSIPAddress(headerValue, true, false, true); }

// The display name of a From or To value: the text before "<", trimmed,
// a quoted string unquoted.
std::string DisplayName(const std::string& value) {
  const size_t angle = value.find('<');
  if (angle == std::string::npos) return std::string();
  std::string name = Trim(std::string_view(value).substr(0, angle));
  if (name.empty() || name.front() != '"') return name;
  std::string plain;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '"') break;
    // Stepping over the backslash first keeps an escaped quote from being taken as the closing one
    // on the next pass.
    if (name[i] == '\\' && i + 1 < name.size()) ++i;
    plain += name[i];
  }
  return plain;
}

std::string DomainOf(const std::string& address) {
  // Without an "@" the whole text counts as the domain, which covers a URI that names just a host.
  const size_t at = address.rfind('@');
  return at == std::string::npos ? address : address.substr(at + 1);
}

std::string BranchUserPart(const std::string& uri) {
  const std::string address = Address(uri);
  // When there is no "@", find gives npos and substr keeps the whole address.
  return address.substr(0, address.find('@'));
}

bool IsServed(const std::string& address) {
  const std::string domain = DomainOf(address);
  return !domain.empty() && IsLocalDomain(domain);
}

std::string IPPort(const TSIPInfo& info) { return info.RemoteAddress + ":" + std::to_string(info.RemotePort); }

std::string RouteOf(const TSIPInfo& info, const std::string& ipPort) {
  return (info.SIP.empty() ? std::string(kSIPScheme) : info.SIP) + ipPort + ";lr;transport=" + info.Transport;
}

}  // namespace

// ---- the call ------------------------------------------------------------------

TSIPCall::TSIPCall(TSIPCallTable* Table) : FTable(Table) {}

// Takes the call's branch Call-IDs out of the table's TargetCalls, which holds plain pointers to
// this object that would otherwise dangle.
TSIPCall::~TSIPCall() {
  VoicemailTargets.reset();
  RemoveTargetCalls();
}

bool TSIPCall::AddTimeIgnoreRule(const std::string& RuleNumber) {
  IgnoreRules.push_back(RuleNumber);
  return true;
}

bool TSIPCall::IsTimeIgnoreRule(const std::string& RuleNumber) const {
  return std::find(IgnoreRules.begin(), IgnoreRules.end(), RuleNumber) != IgnoreRules.end();
}

// Records the Call-ID and the kind of the message as it arrived, then puts the call's own Call-ID
// in its place. IsCaller, OutgoingPacket, FindResponseBranch and PurgeSentRequest read these two
// fields, which describe just the latest packet, so this has to run before that packet is tracked
// or relayed.
void TSIPCall::IncomingPacket(TSIPInfo& Message) {
  const std::string packetID = GetHeader(Message.Data, "Call-ID: ");
  OriginalCallID = packetID;
  OriginalResponse = IsResponseLine(Message.Data);
  // The caller's side already uses the call's own Call-ID; a different one means that the packet
  // came from a branch.
  if (packetID == CallID) return;
  ReplaceHeader(Message.Data, "Call-ID: ", CallID);
  if (FTable && VoIPSettings().SIPLogLevel == 4) {
    const TSIPCallIDTarget* target = FindTargetID(packetID, fttCallID, false);
    FTable->DebugLine(" " + std::string(kIncomingReplaceText) + (target ? target->ID : std::string()) + " " +
                      packetID + " -> " + CallID + "\r\n");
  }
}

// Finds a branch by its reduced address or by its Call-ID. With Create, an unknown branch gets a
// fresh Call-ID that is also entered in TargetCalls, so that replies under it lead back to this
// call. The returned pointer holds until the next creation, which may move the vector's entries.
TSIPCallIDTarget* TSIPCall::FindTargetID(const std::string& ID, TFindTargetType Kind, bool Create) {
  const std::string key = Kind == fttURI ? Address(ID) : ID;
  for (TSIPCallIDTarget& target : CallIDTargets)
    if ((Kind == fttCallID ? target.CallID : target.ID) == key) return &target;
  if (!Create) return nullptr;
  CallIDTargets.push_back({key, ID, NewSIPCallID()});
  // Addresses in the vector move as it grows; the table maps the Call-ID to
  // the call, never to the entry.
  if (FTable) FTable->TargetCalls[CallIDTargets.back().CallID] = this;
  return &CallIDTargets.back();
}

// Gives a packet bound for the callee side the Call-ID used there; packets for the caller keep the
// call's own. The direction follows from the last incoming packet, so IncomingPacket must have
// seen the message that caused this one.
void TSIPCall::OutgoingPacket(std::string& Packet, const std::string& Host) {
  (void)Host;
  const bool fromCaller = IsCaller(nullptr);
  const bool response = IsResponseLine(Packet);
  // A relayed packet is of the same kind as the incoming one, and a reply to it is of the other
  // kind. A caller's INVITE passed on matches the first half and is mapped, while a 100 sent back
  // to the caller does not. A branch's 486 passed on stays unmapped, but the ACK that answers it
  // matches the second half.
  const bool mapped = (fromCaller && response == OriginalResponse) || (!fromCaller && response != OriginalResponse);
  if (!mapped) return;
  std::string newID;
  std::string branch;
  if (Status != scsAnswered) {
    if (response) return;
    // Looking up by request URI gives a CANCEL or ACK the same Call-ID as the INVITE sent to that
    // URI, as the branch's transaction requires.
    if (const TSIPCallIDTarget* target = FindTargetID(GetRequestURI(Packet), fttURI, true)) {
      newID = target->CallID;
      branch = target->ID;
    }
  } else if (const TSIPCallIDTarget* target = response ? nullptr : FindTargetID(GetRequestURI(Packet), fttURI, false)) {
    // A request to a branch by its own address (the ACK of a failure that
    // came in after the answer, a CANCEL) belongs to that branch's
    // transaction, under the branch's Call-ID.
    newID = target->CallID;
    branch = target->ID;
  } else {
    newID = CalleeCallID;
    branch = Callee.Contact;
  }
  // Without a Call-ID for the callee side the packet goes out under the call's own.
  if (newID.empty()) return;
  ReplaceHeader(Packet, "Call-ID: ", newID);
  if (FTable && VoIPSettings().SIPLogLevel == 4)
    FTable->DebugLine(" " + std::string(kOutgoingReplaceText) + branch + " " + CallID + " -> " + newID + "\r\n");
}

void TSIPCall::RemoveTargetCalls() {
  if (!FTable) return;
  for (const TSIPCallIDTarget& target : CallIDTargets)
    if (!target.CallID.empty()) {
      const auto found = FTable->TargetCalls.find(target.CallID);
      // The owner is compared so that an entry which meanwhile belongs to another call stays in
      // place.
      if (found != FTable->TargetCalls.end() && found->second == this) FTable->TargetCalls.erase(found);
    }
}

// Tells which party sent the message, from the strongest evidence down. With replacement on, the
// recorded Call-ID decides; otherwise the Contact, then the source address if the two parties
// differ in it, and last the From and To addresses. Without a message the caller is assumed.
bool TSIPCall::IsCaller(const TSIPInfo* Message) const {
  if (VoIPSettings().CallIDReplacement) return OriginalCallID == CallID;
  if (!Message) return true;
  const std::string contact = GetHeader(Message->Data, "Contact: ");
  if (!contact.empty()) return contact != Callee.Contact;
  const std::string source = IPPort(*Message);
  // Two parties behind the same address and port cannot be told apart by source, so that case
  // falls through to the From and To test.
  if (CallerIPPort != CalleeIPPort && (source == CallerIPPort || source == CalleeIPPort))
    return source != CalleeIPPort;
  return !(Address(GetHeader(Message->Data, "From: ")) == To_ || Address(GetHeader(Message->Data, "To: ")) == From);
}

// ---- the table -------------------------------------------------------------------

TSIPCallTable::TSIPCallTable(TSIPLocationTable* Locations, TDebugStruct* DebugLog)
    : FLocations(Locations), FDebugLog(DebugLog) {}

// Clearing in the body means that TargetCalls still exists while the call destructors erase from
// it, whatever the order of the members.
TSIPCallTable::~TSIPCallTable() {
  // The calls take their branch Call-IDs out of TargetCalls as they go.
  Calls.clear();
}

TDateTime TSIPCallTable::Now() const { return FClock ? FClock() : NowLocal(); }

void TSIPCallTable::DebugLine(const std::string& Text) {
  ::gs::DebugLog(FormatDateTimeAnsi(kSIPLogTimeFormat, Now()) + Text, FDebugLog);
}

// The table owns the call and Housekeeping may delete it, so the pointer can be relied on just
// while the caller holds Lock itself. WithCall wraps that pattern.
TSIPCall* TSIPCallTable::FindCall(const std::string& CallID) {
  std::lock_guard guard(Lock);
  const auto found = Calls.find(CallID);
  return found == Calls.end() ? nullptr : found->second.get();
}

TSIPCall* TSIPCallTable::FindCallByTargetCallID(const std::string& CallID) {
  std::lock_guard guard(Lock);
  const auto found = TargetCalls.find(CallID);
  return found == TargetCalls.end() ? nullptr : found->second;
}

// Finished calls stay in Calls for a while, so they are subtracted. FinishedCount must therefore
// change together with a call's Finished flag and with its removal from the map.
int32_t TSIPCallTable::ActiveCallCount() {
  std::lock_guard guard(Lock);
  return static_cast<int32_t>(Calls.size()) - FinishedCount;
}

int32_t TSIPCallTable::CallCount() {
  std::lock_guard guard(Lock);
  return static_cast<int32_t>(Calls.size());
}

// Returns false when the message should be held back, which MatchResponse decides for branch
// responses. Messages without a Call-ID are relayed untracked, and an exception leaves the
// decision as it stood, so a tracking error does not itself stop traffic.
bool TSIPCallTable::TrackMessage(const std::string& Text, TSIPServer* Server) {
  bool forward = true;
  try {
    const std::string callID = GetHeader(Text, "Call-ID: ");
    if (callID.empty()) return true;
    const bool response = IsResponseLine(Text);
    int32_t code = 0;
    std::string method;
    if (response) {
      code = ToInt(MessageWord(Text, 1));
      // A response has no method in its first line; the second word of CSeq names the request it
      // answers.
      method = MessageWord(GetHeader(Text, "CSeq: "), 1);
    } else {
      method = MessageWord(Text, 0);
    }
    std::lock_guard guard(Lock);
    try {
      TSIPCall* call = FindCall(callID);
      if (!call) call = FindCallByTargetCallID(callID);
      if (response) TrackResponse(call, code, method, Text, Server, forward);
      else TrackRequest(call, callID, method, Text, Server);
    } catch (...) {
    }
  } catch (...) {
  }
  return forward;
}

// An INVITE under a branch Call-ID is charged to the call that owns the branch instead of opening
// a second one. Methods other than INVITE, BYE and CANCEL leave the call as it is.
void TSIPCallTable::TrackRequest(TSIPCall* Call, const std::string& CallID, const std::string& Method,
                                 const std::string& Text, TSIPServer* Server) {
  if (Method == kMethodINVITE) {
    UpdateCall(Call ? Call->CallID : CallID, Text, scsNoAnswer, 0, Server, false);
  } else if (Method == kMethodBYE) {
    // The status is scsNone because ReleaseCall refuses to end an answered call under another
    // status unless forced.
    if (Call) ReleaseCall(Call->CallID, Text, scsNone, 0, false, false, false);
  } else if (Method == kMethodCANCEL) {
    // A CANCEL that crosses with the answer has no effect on the call.
    if (Call && Call->Status != scsAnswered) ReleaseCall(Call->CallID, Text, scsCancelled, 0, false, false, false);
  }
}

void TSIPCallTable::InitializeCall(TSIPCall& Call, const std::string& Packet, TSIPCallStatus Status,
                                   TSIPServer* Server) {
  Call.Start = Call.TimeStamp = Call.FProgress = Now();
  Call.URI = Address(GetRequestURI(Packet));
  Call.Status = Status;
  const std::string from = GetHeader(Packet, "From: ");
  const std::string to = GetHeader(Packet, "To: ");
  Call.From = Address(from);
  Call.To_ = Address(to);
  Call.FromName = DisplayName(from);
  Call.ToName = DisplayName(to);
  // The whole INVITE is kept because SendCallByes later takes the caller's From and User-Agent
  // from it.
  Call.INVITERequest = Packet;
  Call.CanControl = !GetHeaderParam(GetHeader(Packet, kConferenceHeader), "id", ',').empty();
  Call.Caller.Contact = GetHeader(Packet, "Contact: ");
  if (Server) {
    const TSIPInfo& info = Server->Info;
    Call.CallerIPPort = IPPort(info);
    Call.CallerPort = info.RemotePort;
    Call.Caller.Transport = info.Transport;
    Call.Caller.Route = RouteOf(info, Call.CallerIPPort);
    Call.Caller.Gateway = info.FromGateway;
  }
  // The direction depends on the From domain alone: a caller in a served domain dials out, and the
  // rest count as dial-in.
  Call.Type_ = IsServed(Call.From) ? sctDialOut : sctDialIn;
}

// Creates the call if it is unknown and DoNotCreate is false, then applies the status. A new call
// already has the status from InitializeCall, so ApplyCallStatus returns at once for it.
void TSIPCallTable::UpdateCall(const std::string& CallID, const std::string& Packet, TSIPCallStatus Status,
                               int32_t StatusCode, TSIPServer* Server, bool DoNotCreate) {
  std::lock_guard guard(Lock);
  TSIPCall* call = FindCall(CallID);
  if (!call) {
    if (DoNotCreate) return;
    MaxActiveCalls = std::max(MaxActiveCalls, ActiveCallCount());
    ++CallsCreated;
    auto created = std::make_unique<TSIPCall>(this);
    created->CallID = CallID;
    // Gives calls an order of creation, by which FindPickupCall finds the oldest.
    created->FSequence = ++FSequence;
    InitializeCall(*created, Packet, Status, Server);
    call = created.get();
    Calls[CallID] = std::move(created);
    // The mapping for this INVITE found no call earlier, as there was none, so the original
    // Call-ID is recorded now that the call is in the table.
    if (Server) MapIncomingCallID(Server->Info);
  }
  // A repeated INVITE counts as progress and restarts the timeout that Housekeeping measures from
  // FProgress.
  if (Status == scsNoAnswer) call->TimeStamp = call->FProgress = Now();
  else if (Status == scsAnswered && call->INVITEResponse.empty()) call->INVITEResponse = Packet;
  ApplyCallStatus(*call, Packet, Status, StatusCode, Server);
}

void TSIPCallTable::ApplyCallStatus(TSIPCall& Call, const std::string& Packet, TSIPCallStatus Status,
                                    int32_t StatusCode, TSIPServer* Server) {
  // Answered is a final state: a late error or CANCEL cannot change it, and a second 2xx cannot
  // replace the callee recorded from the first.
  if (Status == scsNone || Status == Call.Status || Call.Status == scsAnswered) return;
  Call.Status = Status;
  if (StatusCode) Call.StatusCode = StatusCode;
  if (Status != scsAnswered) return;
  // An answer that arrives after the call was released opens it again, and the counter has to
  // follow or ActiveCallCount would be one too low.
  if (Call.Finished) {
    Call.Finished = false;
    --FinishedCount;
  }
  // Start moves from the INVITE to the answer, so the log entry of an answered call spans the
  // conversation without the ringing.
  Call.Start = Now();
  Call.Callee.Contact = GetHeader(Packet, "Contact: ");
  if (Server) {
    const TSIPInfo& info = Server->Info;
    Call.CalleeIPPort = IPPort(info);
    Call.CalleePort = info.RemotePort;
    Call.Callee.Transport = info.Transport;
    Call.Callee.Route = RouteOf(info, Call.CalleeIPPort);
    Call.SetCalleeCallID();
    // ResponseCallTarget was set by MatchResponse for this same response; it may be negative if no
    // branch matched, hence the range test.
    if (info.ResponseCallTarget >= 0 && static_cast<size_t>(info.ResponseCallTarget) < Call.Targets.size())
      Call.Callee.Gateway = Call.Targets[info.ResponseCallTarget].Gateway;
  }
  // For an incoming call To_ becomes the party that really answered: the answering contact if
  // there were branches, otherwise the account registered at the response's source when the To
  // domain is not served.
  if (Call.Type_ != sctDialIn) return;
  if (!Call.Targets.empty()) {
    Call.To_ = Call.Callee.Contact;
  } else if (Server && FLocations && !IsServed(Call.To_)) {
    // The location lock is taken while the table's Lock is held, here and in FindResponseBranch.
    // Taking the two in the opposite order elsewhere could deadlock.
    std::lock_guard locations(FLocations->Lock);
    intptr_t index = -1;
    const std::string contact = ExtractSIPAddress(Call.Callee.Contact, true, true, true);
    if (const TSIPLocation* location =
            FLocations->FindLocationByAddress(Server->Info.RemoteAddress, Server->Info.RemotePort, index, nullptr,
                                              contact))
      Call.To_ = location->Email;
  }
}

// Ends a call once: an unknown or already finished call gives false, and so does an answered one
// when a status is given without Force. The object stays in the table, so that late messages still
// find it, until Housekeeping deletes it.
bool TSIPCallTable::ReleaseCall(const std::string& CallID, const std::string& Packet, TSIPCallStatus Status,
                                int32_t StatusCode, bool Force, bool SendBye, bool KeepMedia) {
  std::lock_guard guard(Lock);
  TSIPCall* call = FindCall(CallID);
  if (!call || call->Finished) return false;
  if (call->Status == scsAnswered && Status != scsNone && !Force) return false;
  // An empty Packet skips the update, so status and code stay as the caller left them.
  if (!Packet.empty()) UpdateCall(CallID, Packet, Status, StatusCode, nullptr, true);
  // Set before LogCall, which copies it into the log entry.
  call->End_ = Now();
  LogCall(*call);
  if (SendBye) SendCallByes(*call);
  call->Finished = true;
  ++FinishedCount;
  if (!VoIPSettings().SIPDisableMediaRelay && !KeepMedia)
    if (const auto drop = SIPEntries().RTPNATDelete) drop(call->CallID, -1);
  return true;
}

// Order matters here: the queued request is dropped first, so that a response which is then held
// back still stops the resends. MatchResponse comes next and may hold the response back, in which
// case one branch's failure does not end the whole call.
void TSIPCallTable::TrackResponse(TSIPCall* Call, int32_t Code, const std::string& Method, const std::string& Text,
                                  TSIPServer* Server, bool& Forward) {
  if (!Call) return;
  Call->LastResponseCode = Code;
  // A 100 does not count as progress, though through LastResponseCode it does switch Housekeeping
  // to the ringing limit.
  if (Code > 100 && Code < 200) Call->FProgress = Now();
  PurgeSentRequest(*Call, Text);
  if (Server) MatchResponse(*Call, Code, Method, Text, *Server, Forward);
  if (!Forward) return;
  if (Code >= 180 && Code < 200) {
    if (Call->INVITETryingResponse.empty()) Call->INVITETryingResponse = Text;
  } else if (Code >= 200 && Code < 300 && Method == kMethodINVITE) {
    UpdateCall(Call->CallID, Text, scsAnswered, Code, Server, true);
  } else if (Call->Status != scsAnswered && Code >= 400 && Code < 700) {
    // A 487 gives scsBusy, other 4xx codes such as 486 give scsFailed, and 5xx and 6xx give
    // scsError.
    const TSIPCallStatus status = Code == 487 ? scsBusy : Code < 500 ? scsFailed : scsError;
    ReleaseCall(Call->CallID, Text, status, Code, false, false, false);
  }
}

// Returns the index of the branch that sent the response, or a negative value. With replacement
// on, -2 means that the Call-ID belongs to no branch, as with a message from the caller, and
// MatchResponse then leaves without logging.
intptr_t TSIPCallTable::FindResponseBranch(TSIPCall& Call, const std::string& Text, TSIPServer& Server,
                                           std::string& Contact) {
  if (VoIPSettings().CallIDReplacement) {
    const TSIPCallIDTarget* target = Call.FindTargetID(Call.OriginalCallID, TSIPCall::fttCallID, false);
    if (!target) return -2;
    Contact = target->Contact;
  } else {
    Contact = ExtractSIPAddress(GetHeader(Text, "Contact: "), false, true, false);
    if (FLocations) {
      std::lock_guard locations(FLocations->Lock);
      intptr_t index = -1;
      const TSIPLocation* location = FLocations->FindLocationByAddress(
          Server.Info.RemoteAddress, Server.Info.RemotePort, index, nullptr, Address(Contact));
      // A phone may report another Contact than the one it was called at, so the registered URI
      // found by source address replaces it before the comparison with the targets.
      if (location && index >= 0) Contact = MakeSIPURI(location->Contacts[index].URI, false);
    }
  }
  return FindCallTarget(Contact, Call.Targets);
}

// Decides for a call with several branches whether the caller sees this response, and sends the
// ACK or CANCEL that the branches need. It runs before the call is marked answered, so the first
// 2xx to an INVITE still finds it unanswered.
void TSIPCallTable::MatchResponse(TSIPCall& Call, int32_t Code, const std::string& Method, const std::string& Text,
                                  TSIPServer& Server, bool& Forward) {
  // A call without branches or hunting has one dialog, so its responses pass through untouched.
  if (Call.Targets.empty() && !Call.GroupHop && !Call.RoundRobin) return;
  std::string contact;
  const intptr_t index = FindResponseBranch(Call, Text, Server, contact);
  if (index == -2) return;
  if (index < 0) {
    if (VoIPSettings().SIPLogLevel == 4) {
      std::string list;
      for (size_t i = 0; i < Call.Targets.size(); ++i)
        list += (i ? "," : "") + std::to_string(i) + ":" + Call.Targets[i].Contact;
      DebugLine(std::string(kTargetNotFoundText) + contact + " " + list + "\r\n");
    }
    return;
  }
  Server.Info.ResponseCallTarget = index;
  TSIPCallTarget& branch = Call.Targets[index];
  const bool answered = Call.Status == scsAnswered;
  // The highest code wins, so a 180 that arrives after a 486 cannot revive the branch. Challenges
  // are left out because the request may be repeated with credentials.
  if (!answered && Code != 401 && Code != 407) branch.LastStatus = std::max(branch.LastStatus, Code);
  const int32_t statusClass = Code / 100;
  const auto send = SIPEntries().SendToCallTargets;
  if (statusClass == 1 && Code >= 180) {
    // The caller gets the first ringing response; later ones, from the same or another branch, are
    // held back.
    if (!Call.INVITETryingResponse.empty()) Forward = false;
    else Call.INVITETryingResponse = Text;
  } else if (statusClass == 2) {
    if (Method != kMethodINVITE) {
      if (send) send(Server.Info, Call, kMethodACK, kSendToSingleTarget | kSendToKeepTo | kSendToUseInviteHeaders,
                     index);
    } else if (!answered) {
      // Round-robin candidates still marked Ignore never got the INVITE: a
      // CANCEL would only draw an answer that belongs to no transaction.
      if (send)
        send(Server.Info, Call, kMethodCANCEL,
             kSendToSkipFailedTargets | kSendToSkipIgnoredTargets | kSendToUseInviteHeaders |
                 kSendToReasonCompletedElsewhere | kSendToRememberSent,
             index);
    }
  } else if (IsFinalErrorStatus(Code)) {
    // A branch's failure is kept from the caller while others may still answer, except for
    // challenges, which the caller has to answer itself, and 481.
    Forward = Code == 401 || Code == 407 || Code == 481;
    if (Method != kMethodACK && send)
      send(Server.Info, Call, kMethodACK, kSendToSingleTarget | kSendToKeepTo | kSendToUseInviteHeaders, index);
    // Moves to the next candidate for NextTarget. Comparing the contact keeps a retransmitted
    // failure of the same branch from skipping a candidate.
    if (Call.RoundRobin && Call.RoundRobinContact != branch.Contact) {
      ++Call.RoundRobinLast;
      Call.RoundRobinOffset = Now() - Call.Start;
      Call.RoundRobinContact = branch.Contact;
    }
    // A released call has no branch left to wait for, so the final response goes to the caller.
    if (Call.Finished) Forward = true;
  }
  if (!Forward && !answered && !Call.GroupHop && !Call.RoundRobin) {
    // With two branches, a 486 from the first is held because the second still stands at 0; when
    // that one sends 480 both have failed, and the 480 is relayed. Group hop and round robin are
    // left out, as another target may still be tried.
    const bool allFailed = std::all_of(Call.Targets.begin(), Call.Targets.end(), [](const TSIPCallTarget& target) {
      return IsFinalErrorStatus(target.LastStatus);
    });
    if (allFailed) Forward = true;
  }
}

// Messages of unknown calls stay unchanged. A branch Call-ID is found through TargetCalls, and the
// call then swaps in its own.
void TSIPCallTable::MapIncomingCallID(TSIPInfo& Message) {
  if (!VoIPSettings().CallIDReplacement) return;
  std::lock_guard guard(Lock);
  const std::string callID = GetHeader(Message.Data, "Call-ID: ");
  TSIPCall* call = FindCall(callID);
  if (!call) call = FindCallByTargetCallID(callID);
  if (call) call->IncomingPacket(Message);
}

void TSIPCallTable::MapOutgoingCallID(std::string& Packet, const std::string& Host, bool Skip) {
  if (Skip || !VoIPSettings().CallIDReplacement) return;
  std::lock_guard guard(Lock);
  // Looked up by the call's own Call-ID alone, so a packet that already carries a branch Call-ID
  // is not mapped twice.
  if (TSIPCall* call = FindCall(GetHeader(Packet, "Call-ID: "))) call->OutgoingPacket(Packet, Host);
}

// Limits INVITE requests only; a setting of 0 means no limit, and if the settings cannot be read
// the call is accepted.
bool TSIPCallTable::CanAcceptCall(const TSIPInfo& Message) {
  if (Message.Response || Message.Command != kMethodINVITE) return true;
  try {
    const int32_t limit = VoIPSettings().SIPMaxCalls;
    return limit == 0 || limit >= ActiveCallCount();
  } catch (...) {
    return true;
  }
}

// Keeps a copy of a request for Housekeeping to resend until a response comes. ACKs are left out
// because they get no response.
void TSIPCallTable::QueueSentRequest(const std::string& Packet, const std::string& Host,
                                     const std::string& Transport) {
  if (!VoIPSettings().SentQueueEnabled) return;
  try {
    const std::string method = MessageWord(Packet, 0);
    if (method == kMethodACK || IsResponseLine(Packet)) return;
    // One entry per Call-ID and method: a newer INVITE of the same call takes the place of the
    // older one and starts its resend count again.
    const std::string key = GetHeader(Packet, "Call-ID: ") + " " + method;
    std::lock_guard guard(Lock);
    auto& item = SentQueue[key];
    if (!item) item = std::make_unique<TSIPCallQueue>();
    item->TimeStamp = Now();
    item->CSeq = ToInt(MessageWord(GetHeader(Packet, "CSeq: "), 0));
    item->ID = key;
    item->Packet = Packet;
    item->Host = Host;
    item->Transport = Transport;
    item->Resent = 0;
  } catch (...) {
  }
}

// Expects the caller to hold Lock. It looks under the Call-ID as it arrived, which is the one the
// request was sent with.
void TSIPCallTable::PurgeSentRequest(const TSIPCall& Call, const std::string& Text) {
  try {
    const std::string cseq = GetHeader(Text, "CSeq: ");
    const auto found = SentQueue.find(Call.OriginalCallID + " " + MessageWord(cseq, 1));
    // A late response to CSeq 1 leaves a queued request with CSeq 2 in place; a response with an
    // equal or higher number removes it.
    if (found != SentQueue.end() && ToInt(MessageWord(cseq, 0)) >= found->second->CSeq) SentQueue.erase(found);
  } catch (...) {
  }
}

size_t TSIPCallTable::SentQueueCount() {
  std::lock_guard guard(Lock);
  return SentQueue.size();
}

// Returns the oldest call in the given status that rings at one of the participants, a list
// separated by semicolons and compared by user part. An empty list matches calls with whatever
// targets.
TSIPCall* TSIPCallTable::FindPickupCall(const std::string& Participants, TSIPCallStatus Status,
                                        const std::string& Excluded) {
  std::vector<std::string> users;
  size_t start = 0;
  while (start < Participants.size()) {
    size_t end = Participants.find(';', start);
    if (end == std::string::npos) end = Participants.size();
    const std::string item = Trim(std::string_view(Participants).substr(start, end - start));
    if (!item.empty()) users.push_back(BranchUserPart(item));
    start = end + 1;
  }
  std::lock_guard guard(Lock);
  TSIPCall* best = nullptr;
  for (const auto& [id, call] : Calls) {
    if (call->Status != Status || (!Excluded.empty() && call->CallID == Excluded)) continue;
    if (best && best->FSequence < call->FSequence) continue;
    if (!Participants.empty()) {
      const bool rings = std::any_of(call->Targets.begin(), call->Targets.end(), [&](const TSIPCallTarget& target) {
        return std::find(users.begin(), users.end(), BranchUserPart(target.Contact)) != users.end();
      });
      if (!rings) continue;
    }
    best = call.get();
  }
  return best;
}

// Runs Use while Lock is held, so the call cannot be deleted meanwhile. The reference must not be
// kept after Use returns, and a slow Use holds up the whole table.
bool TSIPCallTable::WithCall(const std::string& CallID, const std::function<void(TSIPCall&)>& Use) {
  std::lock_guard guard(Lock);
  TSIPCall* call = FindCall(CallID);
  if (!call) call = FindCallByTargetCallID(CallID);
  if (!call) return false;
  Use(*call);
  return true;
}

// Periodic work in three steps under Lock: resends are collected, silent calls are released, then
// old entries are deleted. Calls released in this pass have End_ set to about now and so still get
// their keeping time.
void TSIPCallTable::Housekeeping() {
  struct TResend {
    std::string Packet, Host, Transport;
  };
  std::vector<TResend> resend;
  {
    std::lock_guard guard(Lock);
    const TDateTime now = Now();
    for (auto it = SentQueue.begin(); it != SentQueue.end();) {
      TSIPCallQueue& item = *it->second;
      if (now - item.TimeStamp < kSentQueueResendSeconds * kSIPSecond) {
        ++it;
      } else if (item.Resent >= kSentQueueMaxResends) {
        it = SentQueue.erase(it);
      } else {
        ++item.Resent;
        item.TimeStamp = now;
        // Copies are taken because the queue entry may be replaced or erased once the lock is
        // gone.
        resend.push_back({item.Packet, item.Host, item.Transport});
        ++it;
      }
    }
    // An INVITE nobody answers must not keep its call for ever: anyone who
    // reaches the port could fill the table.
    std::vector<std::string> expired;
    for (const auto& [id, call] : Calls) {
      if (call->Finished || call->Status == scsAnswered) continue;
      // A call that drew no response at all gets its own limit; after the first response the
      // ringing limit applies, counted from the last progress.
      const int32_t limit = call->LastResponseCode == 0 ? kUnansweredCallSeconds : kRingingCallSeconds;
      if (now - call->FProgress >= limit * kSIPSecond) expired.push_back(id);
    }
    for (const std::string& id : expired) {
      // Set directly because the release below passes no packet, and ReleaseCall then leaves the
      // code alone.
      Calls[id]->StatusCode = kRequestTimeoutCode;
      ReleaseCall(id, std::string(), scsNoAnswer, kRequestTimeoutCode, false, false, false);
    }
    for (auto it = Calls.begin(); it != Calls.end();) {
      const TSIPCall& call = *it->second;
      if (call.Finished && now - call.End_ >= kFinishedCallKeepSeconds * kSIPSecond) {
        // Lowered together with the erase, so the active count does not change when a finished
        // call goes. The call's destructor also clears its branch Call-IDs.
        --FinishedCount;
        it = Calls.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(FAuthenticated,
                  [&](const auto& item) { return now - item.second >= kAuthenticatedKeepSeconds * kSIPSecond; });
    std::erase_if(FNonceCounts,
                  [&](const auto& item) { return now - item.second.Seen >= kNonceCountKeepSeconds * kSIPSecond; });
  }
  // Sent outside the lock: a stream send may wait.
  if (const auto sendPacket = SIPEntries().SendPacket)
    for (const TResend& item : resend) sendPacket(item.Packet, item.Host, item.Transport);
}

void TSIPCallTable::NoteAuthenticatedSource(const std::string& Source) {
  std::lock_guard guard(Lock);
  FAuthenticated[Source] = Now();
}

bool TSIPCallTable::IsAuthenticatedSource(const std::string& Source) {
  std::lock_guard guard(Lock);
  const auto found = FAuthenticated.find(Source);
  // The age is tested here as well, so an expired source is refused even before Housekeeping
  // removes it.
  return found != FAuthenticated.end() && Now() - found->second < kAuthenticatedKeepSeconds * kSIPSecond;
}

// Returns true the first time a count is seen under a nonce and false on a repeat, so the same
// digest credentials cannot be used twice. Seen keeps the time of first use, and later counts do
// not extend it.
bool TSIPCallTable::TakeNonceCount(const std::string& Nonce, const std::string& Count) {
  std::lock_guard guard(Lock);
  TNonceCounts& counts = FNonceCounts[Nonce];
  if (counts.Seen == 0) counts.Seen = Now();
  if (std::find(counts.Counts.begin(), counts.Counts.end(), Count) != counts.Counts.end()) return false;
  counts.Counts.push_back(Count);
  return true;
}

// Runs from ReleaseCall once End_ is set. A call that a late answer opened again is logged a
// second time at its later release.
void TSIPCallTable::LogCall(const TSIPCall& Call) {
  const TVoIPSettings& settings = VoIPSettings();
  if (!settings.SIPCallLog && !settings.SIPUserCallLogs) return;
  TSIPCallLogEntry entry;
  entry.Start = Call.Start;
  entry.End_ = Call.End_;
  entry.From = Call.From;
  entry.URI = Call.URI;
  entry.StatusCode = Call.StatusCode;
  entry.Status = Call.Status;
  entry.Type_ = Call.Type_;
  entry.CallerIPPort = Call.CallerIPPort;
  entry.CallID = Call.CallID;
  entry.To_ = Call.To_;
  entry.FromName = Call.FromName;
  entry.ToName = Call.ToName;
  WriteCallLogs(entry, Now());
}

// Sends a BYE to both parties, each in the name of the other. The caller's BYE has the INVITE's
// From as its To and the To of the answer as its From, because that one carries the callee's tag;
// the callee's BYE has them the other way round.
void TSIPCallTable::SendCallByes(const TSIPCall& Call) {
  const auto sendPacket = SIPEntries().SendPacket;
  if (!sendPacket) return;
  struct TSide {
    const std::string& Destination;
    const std::string& Transport;
    const std::string& Contact;
    std::string To, From, UserAgent;
  };
  const TSide sides[] = {
      {Call.CallerIPPort, Call.Caller.Transport, Call.Callee.Contact, GetHeader(Call.INVITERequest, "From: "),
       GetHeader(Call.INVITEResponse, "To: "), GetHeader(Call.INVITEResponse, "User-Agent: ")},
      {Call.CalleeIPPort, Call.Callee.Transport, Call.Caller.Contact, GetHeader(Call.INVITEResponse, "To: "),
       GetHeader(Call.INVITERequest, "From: "), GetHeader(Call.INVITERequest, "User-Agent: ")},
  };
  for (const TSide& side : sides) {
    // A side whose address was never recorded, such as the callee of an unanswered call, gets no
    // BYE.
    if (side.Destination.empty()) continue;
    // The URI inside the angle brackets; parameters after ">" stay out.
    std::string packet = "BYE " + ExtractSIPAddress(side.Contact, false, true, false) + " SIP/2.0\r\n";
    packet += "Record-Route: " + GetHeader(Call.INVITEResponse, "Record-Route: ") + "\r\n";
    packet += "Contact: " + side.Contact + "\r\n";
    packet += "To: " + side.To + "\r\n";
    packet += "From: " + side.From + "\r\n";
    packet += "Call-ID: " + Call.CallID + "\r\n";
    packet += "CSeq: " + std::string(kByeCSeq) + "\r\n";
    packet += "User-Agent: " + side.UserAgent + "\r\n";
    packet += "Content-Length: 0\r\n";
    packet += "Max-Forwards: " + std::string(kByeMaxForwards) + "\r\n\r\n";
    uint16_t port = 0;
    const std::string host = SplitSIPHostPort(side.Destination, port);
    const std::string via = "SIP/2.0/" + side.Transport + " " + GetOwnAddress(nullptr, host, kOwnAddressSignalling, "") +
                            ":" + GetSIPPortText(side.Transport) + ";rport;branch=" + GetBranch(packet);
    // GetBranch works on the packet text, so the Via header can be added only after the rest is
    // built. It goes in right behind the request line.
    const size_t lineEnd = packet.find("\r\n") + 2;
    packet.insert(lineEnd, "Via: " + via + "\r\n");
    sendPacket(packet, side.Destination, side.Transport);
  }
}

// ---- round robin ------------------------------------------------------------------

bool TSIPRoundRobin::NextTarget(const std::string& RuleNumber, TSIPCall& Call, TSIPInfo& Message, intptr_t Start,
                                bool Retry, TDateTime Now) {
  // Reduces Message.Targets from Start on to one candidate. The result tells whether this pass
  // drew from the shared rotation, so a later attempt returns false although it has also placed a
  // target.
  for (;;) {
    if (Start < 0 || static_cast<size_t>(Start) >= Message.Targets.size()) return false;
    Call.RoundRobin = true;
    bool result = false;
    // The value -1 marks a call that has not drawn yet. Later attempts use the call's own
    // position, which MatchResponse advances after a failure, and leave the shared rotation to
    // other calls.
    if (Call.RoundRobinLast == -1) {
      try {
        TThreadLockGuard guard(kRoundRobinThreadLock, kRoundRobinLockTag);
        auto item = std::find_if(Items.begin(), Items.end(),
                                 [&](const TSIPRoundRobinItem& entry) { return entry.Number == RuleNumber; });
        if (item == Items.end()) item = Items.insert(Items.end(), TSIPRoundRobinItem{RuleNumber, 0});
        Call.RoundRobinLast = item->LastIndex;
        ++item->LastIndex;
        // With Start 0, three targets and LastIndex 2, this call takes index 2; the stored value
        // becomes 3, is out of range and goes back to 0 for the next call.
        if (static_cast<size_t>(Start + item->LastIndex) >= Message.Targets.size()) item->LastIndex = 0;
        result = true;
      } catch (...) {
        result = false;
      }
    }
    size_t index = static_cast<size_t>(Start + Call.RoundRobinLast);
    // Wraps around to the first candidate: with Start 1 and four targets, position 3 gives index
    // 4, so index 1 is used. A draw that failed and left -1 also ends up here.
    if (Call.RoundRobinLast < 0 || index >= Message.Targets.size()) {
      Call.RoundRobinLast = 0;
      Call.RoundRobinOffset = Now - Call.Start;
      index = static_cast<size_t>(Start);
    }
    // Copied, since the slot at Start is overwritten and the list cut below.
    const TSIPCallTarget chosen = Message.Targets[index];
    const intptr_t branch = FindCallTarget(chosen.Contact, Call.Targets);
    if (branch >= 0) {
      TSIPCallTarget& own = Call.Targets[branch];
      if (IsFinalErrorStatus(own.LastStatus)) {
        // On a retry, a candidate that has already failed ends the search: the list is cut at
        // Start and gets one blank target. Otherwise the last good position is tried once more
        // with Retry set.
        if (Retry) {
          Message.Targets.resize(Start);
          Message.Targets.emplace_back();
          return result;
        }
        Call.RoundRobinLast = Call.RoundRobinLastGood;
        Retry = true;
        continue;
      }
      // The candidate already has a branch from an earlier round, so its state is reset, or the
      // old status and Ignore mark would carry over into the new attempt.
      own.Rounds = Call.TargetRounds;
      own.Ignore = false;
      own.LastStatus = 0;
    }
    Message.Targets[Start] = chosen;
    Message.Targets.resize(Start + 1);
    Call.RoundRobinLastGood = Call.RoundRobinLast;
    return result;
  }
}

}  // namespace gs
