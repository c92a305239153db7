/*
 * Runs a SIP request through the dial plan and turns matching rules into targets, answers or HTTP
 * actions. ProcessDialPlan takes the main and the in-call rule sets, ProcessRuleSets picks one by
 * the state of the call, and RunRuleSet walks it in order until ApplyRule reports a rule as
 * handled. A TRun carries the message, the call and the result through the rule handlers, which
 * add targets to the message or answer it themselves. The call table's lock is held for the whole
 * run, since handlers keep a bare pointer to the call. Key presses from the media stream come in
 * separately through ProcessRelayDTMF. InitializeSIPRulesProcess must have installed the two entry
 * points before other units can reach this code through SIPEntries.
 */
#include "voip/SIPRulesProcess.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnitHeaderLines.h"
#include "mime/MimeUnitText.h"
#include "net/HTTPUnit.h"
#include "platform/DateTimeCore.h"
#include "Components/Lib/StringUnitCore.h"
#include "voip/DebugUnit.h"
#include "voip/SIPCallBlocks.h"
#include "voip/SIPCallService.h"
#include "voip/SIPCalls.h"
#include "voip/SIPConference.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPRequest.h"
#include "voip/SIPSend.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kMethodINVITE = "INVITE";
constexpr const char* kMethodINFO = "INFO";
constexpr const char* kDTMFRelayType = "application/dtmf-relay";
constexpr const char* kStatusRinging = "180 Ringing";
constexpr const char* kFromPlaceholder = "%%from%%";
constexpr const char* kPickupAuthFailed = " Call Pickup Auth Failed - From: ";
constexpr const char* kDTMFActionLog = " DTMF Action: ";
constexpr const char* kActionFailedLog = " DialPlan: action failed: ";
constexpr const char* kActionRefusedLog = " DialPlan: action refused, host not allowed: ";
// Sunday comes first; RuleTimeHolds computes its index for this order, and compares day items with
// this upper/lower case spelling.
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// AddTargets' flags of a round-robin rule: rules and gateways asked, the
// round kept, the new branches ignored until chosen, their status kept.
constexpr int32_t kRoundRobinTargetFlags =
    kTargetGateways | kTargetRules | kTargetKeepRounds | kTargetIgnore | kTargetKeepStatus;
constexpr int32_t kRuleTargetFlags = kTargetGateways | kTargetRules;
// Compared for equality, not as a threshold: a higher SIPLogLevel does not write the per-rule
// lines either.
constexpr int kDebugLogLevelRules = 4;

// Null means the system's local time. Atomic because SetDialPlanClock may swap it while requests
// are being processed.
std::atomic<TDialPlanClock> gClock{nullptr};

// The pointer is loaded once, so a swap to null between the test and the call cannot be hit.
TDateTime LocalNow() {
  const TDialPlanClock clock = gClock.load();
  return clock ? clock() : NowLocal();
}

// A line of the SIP service's debug log, led by the time of day.
void SIPDebugLine(const std::string& Text) {
  // Without a running service there is no log to write to and the text is dropped.
  if (TSIPService* service = SIPService())
    DebugLog(FormatDateTimeAnsi(kSIPLogTimeFormat, LocalNow()) + Text, &service->SIPDebugLog);
}

// Minutes of a "hh:mm" text, or nothing when it does not read.
std::optional<int> ReadClock(const std::string& Text) {
  // Both sides of the colon must be non-empty, so std::stoi below has at least one digit to read.
  const std::string t = Trim(Text);
  const size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= t.size()) return std::nullopt;
  int parts[2] = {0, 0};
  const std::string items[2] = {t.substr(0, colon), t.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    // At most two digits a side, which rules out overflow and also texts with seconds: "08:00:00"
    // leaves "00:00" as its second part.
    if (items[i].size() > 2) return std::nullopt;
    for (char c : items[i])
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    parts[i] = std::stoi(items[i]);
  }
  if (parts[0] > 23 || parts[1] > 59) return std::nullopt;
  // "8:05" gives 8 * 60 + 5 = 485; "24:00" was turned down above.
  return parts[0] * 60 + parts[1];
}

// The address without scheme, port and parameters.
std::string RuleAddress(const std::string& Text) { return ExtractSIPAddress(Text, true, false, true); }

// "sip:100@host:5060" gives "100". Without an "@" the find returns npos and the whole bare address
// is kept.
std::string LocalPart(const std::string& Address) {
  const std::string bare = RuleAddress(Address);
  return bare.substr(0, bare.find('@'));
}

// The action URL with every placeholder replaced by the URL-encoded local
// part of From.
std::string ActionURL(const std::string& Target, const std::string& From) {
  // Encoded because the From comes from the request: characters such as "&" or "/" in it must not
  // change the structure of the URL.
  const std::string value = URLEncode(LocalPart(From));
  std::string url = Target;
  const std::string key = kFromPlaceholder;
  // The search goes on behind the inserted value, so inserted text is not scanned again and the
  // loop ends.
  for (size_t at = url.find(key); at != std::string::npos; at = url.find(key, at + value.size()))
    url.replace(at, key.size(), value);
  return url;
}

// rfind with position 0 tests just the start of the text. The comparison is case sensitive.
bool IsActionURL(const std::string& Target) {
  return Target.rfind("http://", 0) == 0 || Target.rfind("https://", 0) == 0;
}

// The URL with the user information of its authority masked.
std::string MaskedURL(const std::string& URL) {
  const size_t scheme = URL.find("://");
  if (scheme == std::string::npos) return URL;
  const size_t end = URL.find_first_of("/?#", scheme + 3);
  const size_t at = URL.rfind('@', end == std::string::npos ? URL.size() : end);
  if (at == std::string::npos || at < scheme + 3) return URL;
  return URL.substr(0, scheme + 3) + "***" + URL.substr(at);
}

// One GET of an action URL: the body, the status code in Code. Redirects
// are not followed. A failure is logged with the URL's credentials masked.
std::string FetchAction(const std::string& URL, int32_t& Code) {
  TDownloadURLInfo info;
  std::string headers;
  int32_t error = 0;
  // Depth at the limit: the answer's redirect is not followed.
  std::string body = DownloadURL(URL, false, "GET", headers, 32, std::string(), &info, true, &error, false, 0, nullptr);
  // The code is handed out on failure too, so that the caller can log it.
  Code = info.ResponseCode;
  CloseDownloadURLInfo(info);
  // A transport error and any status outside 200 to 299 both yield an empty body, which callers
  // cannot tell from a successful empty answer except by Code.
  if (error != 0 || Code < 200 || Code >= 300) {
    SIPDebugLine(kActionFailedLog + MaskedURL(URL) + "\r\n");
    return std::string();
  }
  return body;
}

// A rule a user owns reaches only the hosts the administrator lists; the
// host is taken from the URL as the download reads it, after "%%from%%" was
// filled in.
bool ActionAllowed(const SIPUnit::TSIPRule& Rule, const std::string& URL) {
  // A rule without an owner is the administrator's own and is not held to the host list.
  if (Rule.Owner.empty()) return true;
  const std::string host = DownloadURLHost(URL);
  // A separator inside the host would split it into items of the list.
  if (host.empty() || host.find_first_of(";, \t") != std::string::npos) return false;
  // Works on a copy of the setting: commas count as semicolons, blanks are dropped, and brackets
  // are removed so that a listed "[::1]" is compared as "::1".
  std::string list = VoIPSettings().DialPlanActionHosts;
  std::replace(list.begin(), list.end(), ',', ';');
  std::erase_if(list, [](char c) { return c == ' ' || c == '\t' || c == '[' || c == ']'; });
  return HasCommonItem(list, host, ';');
}

void ActionRefused(const std::string& URL) { SIPDebugLine(kActionRefusedLog + MaskedURL(URL) + "\r\n"); }

// The state of one pass through a rule set. It lives on the stack of ProcessRuleSets and refers to
// the rules and the message without owning them, so both must outlast it.
struct TRun {
  const TSIPRules& Main;
  TSIPInfo& Message;
  TSIPServer* Server;
  // Owned by the call table and usable while its lock is held. Null when no table exists or the
  // Call-ID is unknown; handlers have to check it.
  TSIPCall* Call = nullptr;
  // The time at which a rule with a time limit was first met, 0 until then. Later rules of the
  // pass reuse it, so they all measure against the same moment.
  TDateTime FirstUse = 0;
  // What RunRuleSet returns in the end. Handlers that finish the request themselves set it to
  // false.
  bool Result = true;
  // Built on the first answer if the caller passed no server, so a pass that answers nothing does
  // not pay for the copy.
  std::optional<TSIPServer> Own;

  TRun(const TSIPRules& M, TSIPInfo& Msg, TSIPServer* S) : Main(M), Message(Msg), Server(S) {}

  TSIPServer& Answerer() {
    if (Server) return *Server;
    if (!Own) {
      Own.emplace();
      Own->Info = Message;
    }
    return *Own;
  }
  void Answer(const std::string& Status, int32_t Flags = 0) {
    TSIPServer& server = Answerer();
    // Handlers edit the headers and body between answers, as CallTransfer does between 180 and
    // 200, so the data is copied afresh for each answer.
    server.Info.Data = Message.Data;
    server.Response(Status, Flags, std::string(), true);
  }
  void TakeFirstUse() {
    // Without a call there is no start time to measure from, so FirstUse stays 0.
    if (FirstUse == 0 && Call) FirstUse = LocalNow();
  }
};

// Rewrites the rule's target, or each item of a ";"-separated one, for this message and returns
// the results with a ";" after each. Items that rewrite to nothing are left out, so the list may
// be empty.
std::string BuildRuleTargets(TRun& Run, const std::string& Target, const std::string& Number, TSIPRegex Regex,
                             bool Strip, const std::string& Dialled) {
  std::string target = Target;
  // A rule without target rings the dialled address itself. With stripping, the empty target is
  // passed on instead, so that the rewrite works from the number alone.
  if (target.empty() && !Strip) target = Dialled;
  if (target.empty() && !Strip) return std::string();
  std::string list;
  const auto one = [&](const std::string& item) {
    std::string out;
    RewriteRequestTarget(out, Run.Message, item, Number, Regex, Strip);
    if (!out.empty()) list += out + ";";
  };
  if (target.find(';') == std::string::npos) {
    one(target);
  } else {
    size_t start = 0;
    // The bound includes size() so that the last item is handled; it then sets start to size() + 1
    // and ends the loop. Empty items, as in "a;;b", are skipped.
    while (start <= target.size()) {
      const size_t end = std::min(target.find(';', start), target.size());
      const std::string item = Trim(target.substr(start, end - start));
      if (!item.empty()) one(item);
      start = end + 1;
    }
  }
  return list;
}

// Stripping applies to a match at the start or end of the number; for other kinds of match the
// flag has no effect.
bool RuleStrips(const SIPUnit::TSIPRule& Rule) {
  return Rule.StripNumber && (Rule.Regex == siprStarts || Rule.Regex == siprEnds);
}

void AddVoicemail(TRun& Run, const std::string& Targets) {
  if (Run.Call && Run.Call->VoicemailTargets) Run.Call->VoicemailTargets->AddEntry(Targets);
}

// Rings all targets of the rule at once, or its ForwardTimeTarget once the ring time is over or
// the first targets led nowhere. Offset is the ring time already used up by earlier rules, and
// goes on to AddTargets together with the index of the next rule.
void Simultaneous(TRun& Run, const SIPUnit::TSIPRule& Rule, intptr_t Index, TDateTime& Offset,
                  const std::string& Dialled) {
  const size_t before = Run.Message.Targets.size();
  const bool fwd = !Rule.ForwardTimeTarget.empty();
  if (fwd) {
    Run.TakeFirstUse();
    if (Run.Call) Run.Call->GroupHop = true;
  }
  // With a 20 second limit and Offset 0, a call 25 seconds old has timed out and Offset grows to
  // 20 seconds. A following rule run with that Offset and a 15 second limit then times out at 35
  // seconds. Numbers on the call's ignore list are exempt.
  bool timeUp = fwd && Run.FirstUse != 0 && Run.Call &&
                Run.FirstUse - Run.Call->Start - Offset >= Rule._ForwardDateTime &&
                !Run.Call->IsTimeIgnoreRule(Rule.Number);
  if (timeUp) Offset += Rule._ForwardDateTime;
  if (!timeUp) {
    const std::string targets = BuildRuleTargets(Run, Rule.Target, Rule.Number, Rule.Regex, RuleStrips(Rule), Dialled);
    AddVoicemail(Run, targets);
    Run.Result = AddTargets(Run.Message, kRuleTargetFlags, targets, std::string(), nullptr, Index + 1, Offset);
    // No branch was added, so there is nothing to wait for and the forward target is taken at
    // once. Offset is not raised, as no ring time was spent, and the number is noted so that later
    // passes do not apply the time test to it.
    if (fwd && Run.Message.Targets.size() == before) {
      timeUp = true;
      if (Run.Call) Run.Call->AddTimeIgnoreRule(Rule.Number);
    }
  }
  if (timeUp) {
    // The forward target is the end of this rule's waiting, so the mark set above is taken back.
    if (Run.Call) Run.Call->GroupHop = false;
    const std::string targets =
        BuildRuleTargets(Run, Rule.ForwardTimeTarget, std::string(), siprEquals, false, Dialled);
    AddVoicemail(Run, targets);
    Run.Result = AddTargets(Run.Message, kRuleTargetFlags, targets, std::string(), nullptr, Index + 1, Offset);
  }
}

// Adds all targets of the rule as ignored branches and then lets the round-robin table choose
// among them.
void RoundRobin(TRun& Run, const SIPUnit::TSIPRule& Rule, intptr_t Index, TDateTime Offset,
                const std::string& Dialled) {
  const size_t before = Run.Message.Targets.size();
  if (Rule.ForwardTime > 0) Run.TakeFirstUse();
  // The position in the round is kept in the call, so without one the rule adds no targets.
  if (!Run.Call) return;
  TSIPCall& call = *Run.Call;
  // The interval counts from the previous step. With 15 seconds, a pass at 16 seconds advances the
  // position and stores 16 as the offset, so the next step is due at 31 seconds.
  if (Rule.ForwardTime > 0 && Run.FirstUse - call.Start - call.RoundRobinOffset >= Rule._ForwardDateTime) {
    ++call.RoundRobinLast;
    call.RoundRobinOffset = Run.FirstUse - call.Start;
  }
  const std::string targets = BuildRuleTargets(Run, Rule.Target, Rule.Number, Rule.Regex, RuleStrips(Rule), Dialled);
  Run.Result = AddTargets(Run.Message, kRoundRobinTargetFlags, targets, std::string(), nullptr, Index + 1, Offset);
  // The count taken before AddTargets marks where this rule's branches begin, so branches of
  // earlier rules are left out of the choice.
  if (TSIPRoundRobin* rr = SIPRoundRobin())
    rr->NextTarget(Rule.Number, call, Run.Message, static_cast<intptr_t>(before), false, LocalNow());
}

// A request acting on the From account: only from a phone of that account
// registered from this source, or carrying that account's credentials.
bool TrustedCaller(TRun& Run) {
  if (IsTrustedRequest(Run.Message, true) || DigestAuthenticatedAs(Run.Message, RuleAddress(Run.Message.From)))
    return true;
  // The refusal is sent here; a caller that gets false has just to return and must not answer
  // again.
  Run.Answer(kStatusForbidden);
  return false;
}

// Stores the caller's forwarding as a rule owned by his account, then plays the called party
// itself: the call is answered with 180 and 200 and nothing is forwarded.
void CallTransfer(TRun& Run, const SIPUnit::TSIPRule& Rule) {
  Run.Result = false;
  // Other requests that match the number, such as the BYE of this call, are confirmed without
  // touching the stored rule.
  if (Run.Message.Command != kMethodINVITE) return Run.Answer(kStatusOK);
  if (!TrustedCaller(Run)) return;
  std::string owner, numbers;
  if (TSIPLocationTable* table = SIPLocationTable()) {
    // The location belongs to the table, so the fields needed are copied out under its lock and
    // the pointer does not leave this block.
    std::lock_guard<std::recursive_mutex> hold(table->Lock);
    if (TSIPLocation* location = table->FindLocation(RuleAddress(Run.Message.From))) {
      owner = location->Email;
      numbers = location->Emails;
    }
  }
  std::string target;
  RewriteRequestTarget(target, Run.Message, Rule.Target, Rule.Number, Rule.Regex, RuleStrips(Rule));
  if (!owner.empty()) {
    SIPUnit::TSIPRule rule;
    rule.Active = !target.empty();
    rule.Owner = owner;
    rule.Number = numbers;
    rule.Target = target;
    // An inactive rule without target removes the owner's rule.
    TSIPRulesObject::SetUserObject(owner, rule, false);
    TSIPRulesObject::CheckRules();
  }
  // Answered here: ringing, then the server's own offer.
  TSIPInfo& m = Run.Message;
  const std::string to = ExtractSIPAddress(GetHeader(m.Data, "To: "), false, false, true);
  ReplaceHeader(m.Data, "Contact: ", "<" + to + ">");
  // The tag is set before the first answer and stays in the message data, so 180 and 200 carry the
  // same one and belong to one dialog.
  ReplaceHeader(m.Data, "To: ", GetHeader(m.Data, "To: ") + ";tag=" + std::to_string(DateTimeToFileDate(LocalNow())));
  const std::string own = GetOwnAddress(&m, m.RemoteAddress, kOwnAddressSignalling, std::string());
  const std::string port = GetSIPPortText(m.Transport);
  AddHeader(m.Data, "Record-Route: ", "<sip:" + own + ":" + port + ";lr>", true);
  Run.Answer(kStatusRinging);
  const std::string sdp = TSIPSDPClass().Get_();
  // Cuts off the caller's own body. The blank line that ends the headers is then added together
  // with the new body, and the type and length headers are set to match it.
  m.Data.resize(HeaderBlockEnd(m.Data));
  m.Data += "\r\n" + sdp;
  ReplaceHeader(m.Data, "Content-Type: ", "application/sdp");
  ReplaceHeader(m.Data, "Content-Length: ", std::to_string(sdp.size()));
  Run.Answer(kStatusOK, kResponseKeepBody);
  if (Run.Call) {
    Run.Call->CalleeIPPort = own + ":" + port;
    Run.Call->CalleePort = static_cast<uint16_t>(std::atoi(port.c_str()));
    // An empty route makes RouteInDialog return false for the caller's later requests. They then
    // run through the main rules and reach this rule again, instead of being sent to a callee that
    // does not exist.
    Run.Call->Callee.Route.clear();
  }
}

void Redial(TRun& Run, const SIPUnit::TSIPRule& Rule, intptr_t Index) {
  if (!TrustedCaller(Run)) {
    Run.Result = false;
    return;
  }
  std::string number;
  // With no number to redial the rule adds nothing and leaves Result as it was.
  if (!FindRedialNumber(Run.Message, Rule.Number, Rule.Regex, Rule.URINotRegistered, number, LocalNow())) return;
  std::string target;
  // The number found is a complete target, so it is rewritten without the rule's own pattern or
  // stripping.
  RewriteRequestTarget(target, Run.Message, number, std::string(), siprEquals, false);
  AddTargets(Run.Message, kRuleTargetFlags, target, std::string(), nullptr, Index + 1, 0);
}

// Lets the caller take over a call that is still ringing elsewhere: the INVITE is redirected to
// that call's originator with a Replaces header. Run.Call must be set, which ApplyRule checks.
// Result stays false until a call has been found.
void PickupCall(TRun& Run, const SIPUnit::TSIPRule& Rule, intptr_t Index) {
  Run.Result = false;
  TSIPInfo& m = Run.Message;
  std::string emails;
  bool located = false;
  if (TSIPLocationTable* table = SIPLocationTable()) {
    std::lock_guard<std::recursive_mutex> hold(table->Lock);
    if (TSIPLocation* location = table->FindLocation(RuleAddress(m.From))) {
      located = true;
      emails = location->Emails;
    }
  }
  // The caller must also be registered, because his addresses from the location table decide which
  // groups he may pick up from.
  if (!IsTrustedRequest(m, true) || !located) {
    SIPDebugLine(kPickupAuthFailed + m.From + ", IP: " + m.RemoteAddress + ":" +
             std::to_string(m.RemotePort) + ", Contact: " + m.Contact + "\r\n");
    return Run.Answer(kStatusNotFound);
  }
  std::string group;
  // A target of "*" leaves the group empty and so sets no limit. Otherwise the first group
  // extension that shares an address with the caller is used; entries not starting with "[" are no
  // groups.
  if (Rule.Target != "*") {
    const std::string list = TSIPRulesObject::GetExtensionList(Run.Main, 2);
    size_t start = 0;
    while (start < list.size() && group.empty()) {
      size_t end = list.find("\r\n", start);
      if (end == std::string::npos) end = list.size();
      const std::string item = Trim(list.substr(start, end - start));
      start = end + 2;
      if (item.empty() || item.front() != '[') continue;
      const std::string members = TSIPRulesObject::ExpandExtensionGroups(Run.Main, item, false, 0, 1);
      if (HasCommonItem(members, emails, ';')) group = members;
    }
    // Must be answered here: passed on, the empty group would mean the same as "*".
    if (group.empty()) return Run.Answer(kStatusNotFound);
  }
  TSIPCallTable* calls = SIPCallTable();
  TSIPCall* q = calls ? calls->FindPickupCall(group, scsNoAnswer, Run.Call->CallID) : nullptr;
  if (!q) return Run.Answer(kStatusNotFound);
  Run.Result = true;
  const std::string fromTag = GetHeaderParam(GetHeader(q->INVITERequest, "From: "), "tag");
  const std::string toTag = GetHeaderParam(GetHeader(q->INVITETryingResponse, "To: "), "tag");
  // The tags are named from the receiver's side. This INVITE goes to the originator, whose own tag
  // is the From tag of his INVITE, so that becomes the to-tag. With early-only the replacement is
  // refused if the call has been answered meanwhile.
  ReplaceHeader(m.Data, "Replaces: ", q->CallID + ";to-tag=" + fromTag + ";from-tag=" + toTag + ";early-only");
  std::string target;
  RewriteRequestTarget(target, m, RuleAddress(GetHeader(q->INVITERequest, "From: ")), std::string(), siprEquals,
                       false);
  AddTargets(m, kRuleTargetFlags, target, std::string(), nullptr, Index + 1, 0);
}

// Collects the digit of an INFO request and runs the rule's action if the digits match. The return
// value tells ApplyRule whether to end the walk: true for requests that carry no usable digit,
// otherwise true once the action was due.
bool DTMFRelay(TRun& Run, const SIPUnit::TSIPRule& Rule) {
  TSIPInfo& m = Run.Message;
  if (m.Command != kMethodINFO || !Run.Call) return true;
  if (Trim(GetHeader(m.Data, "Content-Type: ")) != kDTMFRelayType) return true;
  if (!IsTrustedRequest(m, true)) return true;
  bool handled = false;
  // Unless the rule forwards digits, the INFO request ends at the server.
  if (!Rule.DTMFForward) Run.Result = false;
  const std::string body = GetMessageBody(m.Data);
  const std::string cseq = Trim(GetHeader(m.Data, "CSeq: "));
  const int32_t n = RuleFileNumber(cseq);
  TSIPCall& call = *Run.Call;
  // The CSeq number tells a new key press from a repeated request, and keeps a second DTMF rule in
  // the same walk from adding the digit twice.
  if (n != call.DTMFCSeq) {
    call.DTMFCSeq = n;
    call.DTMFValue += DTMFSignal(body);
    // ProcessDTMFAction does nothing while data of an earlier action is present, so a new digit
    // has to clear it first.
    call.HTTPactionData.clear();
    if (!Rule.DTMFForward) Run.Answer(kStatusOK);
  }
  ProcessDTMFAction(call, Rule, handled, RuleAddress(m.From));
  return handled;
}

// Tests one rule against the request and runs its handler. Returning true ends the walk; false
// lets the following rules have their turn, also after a handler has run.
bool ApplyRule(TRun& Run, const SIPUnit::TSIPRule& Rule, intptr_t Index, TDateTime Offset) {
  TSIPInfo& m = Run.Message;
  if (!Rule.Active) return false;
  if (!MatchRuleNumber(m.URIAddress, Rule.Number, Rule.Regex, Rule.URINotRegistered)) return false;
  if (!Rule.Time.empty() && !RuleTimeHolds(Rule.Time, LocalNow())) return false;
  // Whether the call came in through a gateway is known from the call alone, so without one the
  // trunk condition is not applied.
  if (Run.Call && ((Rule.Trunk == srtTrunk && !Run.Call->FromGateway) ||
                   (Rule.Trunk == srtNotTrunk && Run.Call->FromGateway)))
    return false;
  if (Rule.Type_ == srdSimultaneous && IsActionURL(Rule.Target)) {
    // A user's rule whose host is not allowed is passed over: the call's one
    // action stays for the rules after it.
    const std::string url = ActionURL(Rule.Target, m.From);
    // The action runs once a call and on an INVITE; other requests and later rules find the mark
    // set.
    const bool due = Run.Call && !Run.Call->HTTPactionDone && m.Command == kMethodINVITE;
    if (!ActionAllowed(Rule, url)) {
      if (due) ActionRefused(url);
      return false;
    }
    if (due) {
      int32_t code = 0;
      FetchAction(url, code);
      // The answer's body is not kept, so the return below is false after a fetch and the walk
      // goes on: the action is a side effect that routes nothing.
      Run.Call->HTTPactionData.clear();
      // Set after a failed fetch as well, so a URL that does not respond is not asked again for
      // this call.
      Run.Call->HTTPactionDone = true;
    }
    return Run.Call && Run.Call->HTTPactionDone && !Run.Call->HTTPactionData.empty();
  }
  bool handled = true;
  const std::string dialled = m.URIAddress;
  switch (Rule.Type_) {
    case srdSimultaneous: Simultaneous(Run, Rule, Index, Offset, dialled); break;
    case srdRoundRobin: RoundRobin(Run, Rule, Index, Offset, dialled); break;
    case srdCallTransfer: CallTransfer(Run, Rule); break;
    case srdRedial: Redial(Run, Rule, Index); break;
    case srdCallPickup:
      if (m.Command != kMethodINVITE) {
        Run.Result = false;
        Run.Answer(kStatusOK);
      } else if (Run.Call) {
        PickupCall(Run, Rule, Index);
      }
      break;
    case srdDTMFRelay: handled = DTMFRelay(Run, Rule); break;
  }
  if (VoIPSettings().SIPLogLevel == kDebugLogLevelRules)
    SIPDebugLine(" DialPlan: " + Rule.Title + ", originalURI=" + dialled +
             ", targetURI=" + m.URIAddress + "\r\n");
  // The following rules and the conference rule must match the address as dialled, so changes made
  // while building targets are undone and the host is brought in line.
  m.URIAddress = dialled;
  m.UpdateHost();
  return handled;
}

bool RunRuleSet(TRun& Run, const TSIPRulesArray& Rules, intptr_t StartIndex, TDateTime Offset) {
  if (StartIndex < 0) StartIndex = 0;
  for (size_t i = static_cast<size_t>(StartIndex); i < Rules.size(); ++i)
    if (ApplyRule(Run, Rules[i], static_cast<intptr_t>(i), Offset)) break;
  // The built-in conference rule is tried last, even if an earlier rule ended the loop. It has the
  // index Rules.size(), so its targets resume one further and fail this test: with 5 rules it is
  // rule 5, and a start at 6 does not run it again.
  if (static_cast<size_t>(StartIndex) <= Rules.size() && IsConferenceConfigured()) {
    SIPUnit::TSIPRule conference;
    GetConferenceRule(conference);
    ApplyRule(Run, conference, static_cast<intptr_t>(Rules.size()), 0);
  }
  return Run.Result;
}

// Sends a request within an answered call to the other party's contact, along that party's route.
// It returns false, adding no target, if the caller sends it and the callee has no route.
bool RouteInDialog(TSIPInfo& Message, TSIPCall& Call) {
  const bool fromCaller = Call.IsCaller(&Message);
  const TSIPCallTarget& peer = fromCaller ? Call.Callee : Call.Caller;
  if (fromCaller && peer.Route.empty()) return false;
  const intptr_t at = Message.AddTarget(ExtractSIPAddress(peer.Contact, false, true, false), peer.Route);
  // AddTarget's result is checked against the list before use, as it may be no valid index.
  if (at >= 0 && static_cast<size_t>(at) < Message.Targets.size()) Message.Targets[at].Gateway = peer.Gateway;
  return true;
}

// Digits of the media stream are matched against the main rules, not the in-call rules used for
// requests in an answered call.
bool RelayDTMFEntry(TSIPCall& Call, bool CallerSlot, char Digit) {
  return ProcessRelayDTMF(*TSIPRulesObject::MainRules(), Call, CallerSlot, Digit);
}

bool ProcessEntry(TSIPInfo& Message, intptr_t StartIndex, TDateTime Offset) {
  // Request processing starts at -1 with the message's own server object;
  // target resolution continues after a rule.
  const bool fresh = StartIndex < 0;
  // A continuation gets no server, so answers come from one built on demand, and no new-request
  // flag, so ProcessRuleSets does not count another round.
  return ProcessDialPlan(Message, fresh ? Message.Server : nullptr, fresh ? kDialPlanNewRequest : 0, StartIndex,
                         Offset);
}

}  // namespace

// Returns the clock used before, so that a caller can put it back; null returns to the system
// time.
TDialPlanClock SetDialPlanClock(TDialPlanClock Clock) { return gClock.exchange(Clock); }

// Reads "days from-to", for example "Mon,Tue 08:00-17:30", where Now must fall on a listed day and
// between the two times, both included. That range covers minutes 480 to 1050, so it holds until
// 17:30:59.
bool RuleTimeHolds(const std::string& Time, TDateTime Now) {
  const size_t space = Time.find(' ');
  const std::string days = LowerCaseAscii(Time.substr(0, space));
  const int64_t whole = static_cast<int64_t>(std::floor(Now));
  // Day 0 of TDateTime, 30 December 1899, was a Saturday: (0 + 13) % 7 = 6 selects "Sat", and day
  // 2 gives 15 % 7 = 1, "Mon". Adding 13 keeps the index from going negative for days before that.
  const char* today = kDayNames[((whole % 7) + 13) % 7];
  bool dayHolds = false;
  size_t start = 0;
  while (start <= days.size() && !dayHolds) {
    const size_t end = std::min(days.find(',', start), days.size());
    std::string item = days.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    item[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
    // A day may be shortened to a prefix of its name: "t" holds on Tuesday and on Thursday. Items
    // longer than three letters match no day.
    dayHolds = item.size() <= 3 && std::string(today).compare(0, item.size(), item) == 0;
  }
  if (!dayHolds) return false;
  const std::string range = space == std::string::npos ? std::string() : Time.substr(space + 1);
  const size_t dash = range.find('-');
  const std::string first = range.substr(0, dash);
  std::string second;
  // Skips a run of dashes, so "08:00--17:00" reads like a single one.
  if (dash != std::string::npos) second = range.substr(range.find_first_not_of('-', dash) == std::string::npos
                                                           ? range.size()
                                                           : range.find_first_not_of('-', dash));
  const int from = ReadClock(first).value_or(0);
  // An end that is missing or unreadable takes the value of the start.
  const int to = ReadClock(second).value_or(from);
  // The small addend makes up for rounding in the day fraction: 08:00 may come out as 479.9999999
  // and would otherwise count as minute 479.
  const int now = static_cast<int>(std::floor((Now - std::floor(Now)) * 1440.0 + 1e-6));
  return from <= now && now <= to;
}

std::string DTMFSignal(const std::string& Body) {
  std::string lines = Body;
  // Removing the line feeds leaves a single carriage return as separator, so "Signal=5" followed
  // by a "Duration" line gives "5".
  lines.erase(std::remove(lines.begin(), lines.end(), '\n'), lines.end());
  return Trim(URLParamValue("Signal", lines, '\r', false, std::string(), true));
}

// Runs the rule's action when the digits collected so far end in its DTMFValue. Returns true when
// the action was due, whether fetched or refused, and sets FResult in the same cases; otherwise
// FResult is left alone.
bool ProcessDTMFAction(TSIPCall& Call, const SIPUnit::TSIPRule& Rule, bool& FResult, const std::string& From) {
  if (!Call.HTTPactionData.empty() || Rule.DTMFValue.empty()) return false;
  const std::string& digits = Call.DTMFValue;
  // Compares the tail: with "1*42" collected and "*42" wanted, the comparison starts at 4 - 3 = 1.
  // The size test comes first because the unsigned subtraction would wrap for shorter input.
  if (digits.size() < Rule.DTMFValue.size() ||
      digits.compare(digits.size() - Rule.DTMFValue.size(), std::string::npos, Rule.DTMFValue) != 0)
    return false;
  if (!IsActionURL(Rule.Target)) return false;
  FResult = true;
  const std::string url = ActionURL(Rule.Target, From);
  if (!ActionAllowed(Rule, url)) {
    ActionRefused(url);
    return true;
  }
  int32_t code = 0;
  // A failed fetch leaves the data empty, so the action is not blocked from running again.
  Call.HTTPactionData = FetchAction(url, code);
  if (VoIPSettings().SIPLogLevel == kDebugLogLevelRules)
    SIPDebugLine(kDTMFActionLog + MaskedURL(url) + " " + std::to_string(code) + "\r\n");
  return true;
}

// Handles one key press from the media stream and returns whether the digit is to be passed on.
// One matching rule without DTMFForward is enough to hold it back; rules after the one whose
// action was due are not consulted.
bool ProcessRelayDTMF(const TSIPRules& Main, TSIPCall& Call, bool CallerSlot, char Digit) {
  // The party at the other end of the stream is matched; the one who
  // pressed the key fills "%%from%%".
  const std::string matched = RuleAddress(CallerSlot ? Call.From : Call.To_);
  const std::string pressed = RuleAddress(CallerSlot ? Call.To_ : Call.From);
  bool forward = true, appended = false;
  for (const SIPUnit::TSIPRule& rule : Main.Rules) {
    // A rule switched off acts on no digit, as it does for INFO requests.
    if (rule.Type_ != srdDTMFRelay || !rule.Active) continue;
    if (!MatchRuleNumber(matched, rule.Number, rule.Regex, rule.URINotRegistered)) continue;
    if (!rule.DTMFForward) forward = false;
    // One key is one digit, however many rules see it.
    if (!appended) Call.DTMFValue += Digit;
    appended = true;
    bool started = false;
    if (ProcessDTMFAction(Call, rule, started, pressed)) break;
  }
  return forward;
}

bool ProcessRuleSets(const TSIPRules& Main, const TSIPRules& InCall, TSIPInfo& Message, TSIPServer* Server,
                     int32_t Flags, intptr_t StartIndex, TDateTime Offset) {
  // Responses are not subject to the dial plan.
  if (Message.Response) return true;
  TSIPCallTable* calls = SIPCallTable();
  // Declared before the run so that it is released after it: the call pointer in TRun depends on
  // this lock.
  std::unique_lock<std::recursive_mutex> hold;
  if (calls) hold = std::unique_lock<std::recursive_mutex>(calls->Lock);
  TRun run(Main, Message, Server);
  run.Call = calls ? calls->FindCall(Trim(GetHeader(Message.Data, "Call-ID: "))) : nullptr;
  // RouteInDialog adds the target as it answers, so the in-call rules start with the other party
  // already listed. When it returns false, the request goes through the main rules like one
  // outside a call.
  if (run.Call && run.Call->Status == scsAnswered && RouteInDialog(Message, *run.Call))
    return RunRuleSet(run, InCall.Rules, StartIndex, Offset);
  // Continuations of target resolution come without the flag and belong to the round already
  // counted.
  if (run.Call && (Flags & kDialPlanNewRequest)) {
    run.Call->GroupHop = false;
    ++run.Call->TargetRounds;
  }
  return RunRuleSet(run, Main.Rules, StartIndex, Offset);
}

bool ProcessDialPlan(TSIPInfo& Message, TSIPServer* Server, int32_t Flags, intptr_t StartIndex, TDateTime Offset) {
  const auto main = TSIPRulesObject::MainRules();
  const auto inCall = TSIPRulesObject::InCallRules();
  return ProcessRuleSets(*main, *inCall, Message, Server, Flags, StartIndex, Offset);
}

void InitializeSIPRulesProcess() {
  // The present entries are read, changed and written back, so those installed by other units
  // survive.
  TSIPEntries entries = SIPEntries();
  entries.ProcessRules = ProcessEntry;
  entries.RTPDTMFRelay = RelayDTMFEntry;
  SetSIPEntries(entries);
}

void FinalizeSIPRulesProcess() {
  TSIPEntries entries = SIPEntries();
  // An entry is cleared only if it still points here; one that another unit has put in its place
  // stays.
  if (entries.ProcessRules == ProcessEntry) entries.ProcessRules = nullptr;
  if (entries.RTPDTMFRelay == RelayDTMFEntry) entries.RTPDTMFRelay = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
