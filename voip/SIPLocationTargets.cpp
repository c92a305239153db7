/*
 * Resolves address lists into the targets of a SIP message and helps the dial plan match numbers
 * and rewrite a Request-URI. AddTargets counts its nesting in the message, looks up the call of
 * the Call-ID and passes both to AddTargetsFor. There ResolveTargets collects URIs and routes in
 * two parallel "|"-lists, and ApplyTargets turns them into message targets and call branches.
 * Forwarding and extensions lead back into AddTargets, so resolution is recursive. The dial plan
 * and the trunks are reached through the hooks in SIPEntries and may add to the message's targets
 * directly.
 */
#include "voip/SIPLocationTargets.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsUnit.h"
#include "crypto/IPPatterns.h"
#include "mime/MimeUnitAddress.h"
#include "net/SocketsUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "sync/RovletUnit.h"
#include "voip/DebugUnit.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitInfo.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

// User groups expanded for target lists: members cut to their first field
// and bare address, names without "@" kept as names.
constexpr uint32_t kTargetGroupOptions = kGroupFirstField | kGroupBareAddress | kGroupNoBareNames;

constexpr const char* kCallingSelf = ", Omitting (Calling to self)";

// The host of a distributed domain's remote server for a SIP route: its host
// entry may name the lookup protocol's port, which is not the SIP one.
std::string RemoteSIPHost(const std::string& Entry) {
  const std::string host = SplitHostPort(Entry, nullptr);
  // An IPv6 literal needs brackets because the caller appends ":" and the SIP port: "2001:db8::1"
  // becomes "[2001:db8::1]", and the port stays apart from the address.
  return LooksLikeIPv6(host) ? "[" + host + "]" : host;
}

// What target resolution takes from a registered location, copied out under
// the table's lock so that nothing of the table is held while the call
// table or the dial plan is asked.
struct TLocationTargets {
  // Tells an account without phones from an unknown address: only the unknown one goes on to
  // distributed domains and extensions. It stays false without a location table too.
  bool Found = false;
  std::string Forwarding;
  // URI and RouteURI become a target and its route; FromFilter and Contact serve to recognise the
  // phone that sent the request.
  struct TContact {
    std::string URI, RouteURI, FromFilter, Contact;
  };
  std::vector<TContact> Contacts;
};

TLocationTargets LookUpLocation(const std::string& address) {
  TLocationTargets result;
  TSIPLocationTable* table = SIPLocationTable();
  if (!table) return result;
  // Held until the copy is complete, since the location pointer is valid only under the lock.
  // FindLocation takes the lock again, which works because it is re-entrant.
  std::lock_guard guard(table->Lock);
  const TSIPLocation* location = table->FindLocation(address);
  if (!location) return result;
  result.Found = true;
  result.Forwarding = location->Forwarding;
  for (const TSIPContact& contact : location->Contacts)
    result.Contacts.push_back({contact.URI, contact.RouteURI, contact.FromFilter, contact.Contact});
  return result;
}

std::string TimeStamp() {
  TDecodedDateTime t{};
  TryDecodeDateTime(NowLocal(), t);
  // "12:34:56:789" takes 12 characters and the terminator; snprintf would cut a longer text, not
  // overrun the buffer.
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d:%03d", t.Hour, t.Minute, t.Second, t.Millisecond);
  return stamp;
}

void LogCallingSelf(const TSIPInfo& message) {
  // Written at level 4 exactly; a higher level does not include it.
  if (VoIPSettings().SIPLogLevel != 4) return;
  TSIPService* service = SIPService();
  if (!service) return;
  // The writer ends the line.
  DebugLog(TimeStamp() + " Target: " + message.From + kCallingSelf, &service->SIPDebugLog);
}

// The single targets of a ";"-list: bracketed extension groups through the
// dial plan, user groups through the accounts.
std::vector<std::string> SingleTargets(const std::string& targets) {
  std::string list = targets;
  // Without the hook a bracketed group goes on to the member expansion as it stands.
  if (list.find('[') != std::string::npos)
    if (const auto expand = SIPEntries().ExpandExtensionGroups) list = expand(list, false, 0, 0);
  TAnsiStringList items;
  // Called for the list it fills; its answer about membership is not used.
  IsInMemberList(list, &items, std::string(), false, kTargetGroupOptions);
  std::vector<std::string> result;
  for (int32_t i = 0; i < items.Count(); ++i) result.push_back(items.Get(i));
  return result;
}

// Takes each address through the stages until one applies: not local, dial plan, trunks,
// forwarding, registered phones, distributed domain, extension. Every URI appended to targets
// comes with one "|" in routes, even for an empty route, so that both lists stay aligned by
// position.
bool ResolveTargets(TSIPInfo& message, int32_t flags, const std::vector<std::string>& list, TSIPGateway* gateway,
                    intptr_t startIndex, TDateTime offset, std::string& targets, std::string& routes) {
  bool result = true;
  const TSIPEntries& entries = SIPEntries();
  for (const std::string& item : list) {
    std::string t = LowerCaseAscii(item);
    // A bare number belongs to the first domain: "200" becomes "200@" and the name of domain 0.
    if (t.find('@') == std::string::npos) t += "@" + DomainByIndex(0);
    // An address elsewhere is passed on unresolved and without a route; ApplyTargets adds the
    // scheme.
    if (!(flags & kTargetAllLocal) && !IsLocalDomain(t)) {
      targets += t + "|";
      routes += "|";
      continue;
    }
    // The hooks add to the message's targets themselves, so growth of the list is the sign that
    // one of them dealt with this address and the location lookup must be left out.
    const size_t before = message.Targets.size();
    {
      // The hooks are given the message, not the address, so the address is lent to URIAddress for
      // the calls and the message's own value is put back afterwards.
      const std::string saved = message.URIAddress;
      message.URIAddress = t;
      if ((flags & kTargetRules) && entries.ProcessRules) result = entries.ProcessRules(message, startIndex, offset);
      if ((flags & kTargetGateways) && message.Targets.size() == before && entries.RouteGatewayRequest)
        result = entries.RouteGatewayRequest(message);
      message.URIAddress = saved;
    }
    if (message.Targets.size() != before) continue;

    const TLocationTargets location = LookUpLocation(t);
    // Forwarding wins over phones: a location with both does not ring its own contacts. The
    // forwarding list is resolved from the start, with the same flags and one nesting level
    // deeper.
    if (location.Found && !location.Forwarding.empty()) {
      result = AddTargets(message, flags, location.Forwarding, std::string(), gateway, startIndex, offset);
    } else if (location.Found && !location.Contacts.empty()) {
      for (const TLocationTargets::TContact& contact : location.Contacts) {
        // Both values must agree for a contact to count as the calling phone. When one of an
        // account's two phones calls the account, only the other one becomes a target.
        if (contact.FromFilter == message.FromFilter && contact.Contact == message.Contact) {
          LogCallingSelf(message);
          continue;
        }
        targets += contact.URI + "|";
        routes += contact.RouteURI + "|";
      }
    } else if (!location.Found) {
      // Reached only without a location; a location with neither forwarding nor contacts adds
      // nothing.
      std::string server;
      if ((flags & kTargetDistributed) && !IsLocalAddress(t) && VerifyDistributedRecipient(t, server) == draRemote) {
        // With SIP port 5060, a server entry "mx.example:4444" gives a route to "mx.example:5060"
        // with ";lr;transport=UDP". The "lr" marks a loose route, so the Request-URI keeps the
        // user's address.
        targets += std::string(kSIPScheme) + t + "|";
        routes += std::string(kSIPScheme) + RemoteSIPHost(server) + ":" + std::to_string(VoIPSettings().SIPPort) +
                  ";lr" + ";transport=UDP" + "|";
      } else {
        // The answer is not used: an address that is no extension simply adds no target.
        ResolveExtension(message, flags, t, gateway, startIndex, offset);
      }
    }
  }
  return result;
}

// The "|"-lists added as message targets and, for a call that is not
// answered, as its branches.
void ApplyTargets(TSIPInfo& message, int32_t flags, const std::string& targets, const std::string& routes,
                  TSIPGateway* gateway, TSIPCallBranches* call) {
  // An answered call stops the whole step, so the message gets no targets either.
  if (call && call->Answered) return;
  const std::vector<std::string> targetItems = SplitText(targets, '|');
  const std::vector<std::string> routeItems = SplitText(routes, '|');
  for (size_t i = 0; i < targetItems.size(); ++i) {
    // An empty item is passed over but still counted, so i keeps pairing a target with its route.
    if (targetItems[i].empty()) continue;
    const std::string target = IsSIPScheme(targetItems[i]) ? targetItems[i] : kSIPScheme + targetItems[i];
    const std::string route = i < routeItems.size() ? routeItems[i] : std::string();
    TSIPCallTarget* branch = nullptr;
    if (call && call->Targets) {
      std::vector<TSIPCallTarget>& branches = *call->Targets;
      for (TSIPCallTarget& existing : branches)
        if (existing.Contact == target) {
          // A known branch keeps the route, gateway and Ignore mark it was created with; the new
          // values are not applied to it.
          branch = &existing;
          break;
        }
      if (!branch) {
        TSIPCallTarget added;
        added.Contact = target;
        added.Route = route;
        added.Gateway = (flags & kTargetStoreGateway) ? gateway : nullptr;
        added.Ignore = (flags & kTargetIgnore) != 0;
        branches.push_back(std::move(added));
        // Taken after push_back, which may move the elements. No further branch is added while
        // this pointer is in use.
        branch = &branches.back();
      }
      // Marks the branch as wanted in the current round. With TargetRounds at 2, a branch left at
      // 1 is one that TSIPServer::ProcessRequest may cancel as outdated.
      if (!(flags & kTargetKeepRounds)) branch->Rounds = call->TargetRounds;
      // A branch that ended in a final error is not tried again within its call, so it does not
      // reach the message; status 495 is the exception.
      if (IsFinalErrorStatus(branch->LastStatus) && branch->LastStatus != 495) continue;
    }
    // Must follow the test above, which needs the old status, and precede the copy below, which
    // carries the new one.
    if (branch && !(flags & kTargetKeepStatus)) branch->LastStatus = 0;
    const intptr_t index = message.AddTarget(target, route);
    // The whole target is replaced by the branch, so for a known branch its stored route counts
    // and not the one just passed to AddTarget.
    if (branch) message.Targets[static_cast<size_t>(index)] = *branch;
    // A request without a call keeps the gateway on its own target.
    else if (flags & kTargetStoreGateway) message.Targets[static_cast<size_t>(index)].Gateway = gateway;
  }
}

bool AddTargetsFor(TSIPInfo& message, int32_t flags, const std::string& targets, const std::string& routes,
                   TSIPGateway* gateway, intptr_t startIndex, TDateTime offset, TSIPCallBranches* call) {
  bool result = true;
  std::string targetList = targets, routeList = routes;
  // Unless the lists are taken as given, Targets is a ";"-list still to be resolved and Routes is
  // ignored; the lists for ApplyTargets then start empty.
  if (!(flags & kTargetAsGiven)) {
    targetList.clear();
    routeList.clear();
    result = ResolveTargets(message, flags, SingleTargets(targets), gateway, startIndex, offset, targetList,
                            routeList);
  }
  ApplyTargets(message, flags, targetList, routeList, gateway, call);
  return result;
}

// The user part of a URI or address: no scheme, nothing from "@".
std::string UserPart(const std::string& uri) {
  std::string text = ExtractSIPAddress(uri, true, true, true);
  return text.substr(0, text.find('@'));
}

// A pattern without "@" is compared with the user part alone, so "12" with siprStarts matches 1234
// in any domain. One with "@" is compared with the URI as passed in.
bool MatchItem(const std::string& uri, const std::string& item, TSIPRegex kind) {
  // Every text starts with, ends with and contains the empty string, so the gap in "100;;200"
  // would match any number.
  if (item.empty()) return false;
  const std::string text = item.find('@') == std::string::npos ? UserPart(uri) : uri;
  switch (kind) {
    case siprEquals:
    case siprMatches:
      return text == item;
    case siprStarts:
      return text.starts_with(item);
    case siprEnds:
      return text.ends_with(item);
    case siprContains:
      return text.find(item) != std::string::npos;
  }
  return false;
}

}  // namespace

bool AddTargets(TSIPInfo& Message, int32_t Flags, const std::string& Targets, const std::string& Routes,
                TSIPGateway* Gateway, intptr_t StartIndex, TDateTime Offset) {
  // The destructor lowers the level on every way out, exceptions included, so Recursive measures
  // depth and not the number of lists handled.
  struct TDepth {
    int32_t& Level;
    explicit TDepth(int32_t& level) : Level(level) { ++Level; }
    ~TDepth() { --Level; }
  } depth(Message.Recursive);
  // Counted from 0, the 31st nested call still works and the 32nd returns True with nothing added.
  if (Message.Recursive >= kMaxTargetRecursion) return true;

  bool result = true;
  bool done = false;
  if (const auto withCall = SIPEntries().WithCall) {
    const std::string callID = GetHeader(Message.Data, "Call-ID: ");
    // A True from the hook is taken to mean that the callback ran. Without a hook or Call-ID, or
    // after a False, only the message gets the targets.
    done = !callID.empty() && withCall(callID, [&](TSIPCallBranches& call) {
      result = AddTargetsFor(Message, Flags, Targets, Routes, Gateway, StartIndex, Offset, &call);
    });
  }
  if (!done) result = AddTargetsFor(Message, Flags, Targets, Routes, Gateway, StartIndex, Offset, nullptr);
  return result;
}

namespace {

// The first entry of List whose numbers (a group's expanded) meet Number.
intptr_t FindExtensionIn(const std::vector<TSIPNumber>& List, const std::string& Number, bool IncludeGroups) {
  const auto expand = SIPEntries().ExpandExtensionGroups;
  for (size_t i = 0; i < List.size(); ++i) {
    const TSIPNumber& entry = List[i];
    if (entry.Type_ == sntGroup && !IncludeGroups) continue;
    const std::string numbers = expand ? expand(entry.Number, true, 0, 0) : entry.Number;
    if (ListsIntersect(numbers, Number, false, false)) return static_cast<intptr_t>(i);
  }
  return -1;
}

// The shared pointer keeps the list alive for as long as the caller searches it. Null when no unit
// serves the entry.
std::shared_ptr<const std::vector<TSIPNumber>> ExtensionList() {
  const auto extensions = SIPEntries().Extensions;
  return extensions ? extensions() : nullptr;
}

}  // namespace

intptr_t FindExtension(const std::string& Number, bool IncludeGroups) {
  const std::shared_ptr<const std::vector<TSIPNumber>> list = ExtensionList();
  return list ? FindExtensionIn(*list, Number, IncludeGroups) : -1;
}

bool ResolveExtension(TSIPInfo& Message, int32_t Flags, const std::string& Number, TSIPGateway* Gateway,
                      intptr_t StartIndex, TDateTime Offset) {
  const std::string local = GetAddressLocalPart(Number);
  // Fetched here and not through FindExtension, because the index is meaningful only in the very
  // list that was searched.
  const std::shared_ptr<const std::vector<TSIPNumber>> list = ExtensionList();
  const intptr_t index = list ? FindExtensionIn(*list, local, true) : -1;
  if (index < 0) return false;
  const TSIPNumber& entry = (*list)[static_cast<size_t>(index)];
  const std::string targets = entry.Type_ == sntGroup ? entry.Members : entry.Email;
  if (targets.empty()) return false;
  return AddTargets(Message, Flags, targets, std::string(), Gateway, StartIndex, Offset);
}

void AppendDefaultDomain(std::string& Target, const TSIPInfo* Message, const std::string& Domain) {
  const size_t first = Target.find('@');
  const size_t last = Target.rfind('@');
  // "a@b@c" becomes "a@c".
  if (first != last) Target.erase(first, last - first);
  if (Target.empty() || first != std::string::npos) return;
  if (!Message) {
    Target += "@" + Domain;
    return;
  }
  const std::string address = GetURIAddress(Message->URI.empty() ? GetRequestURI(Message->Data) : Message->URI);
  // For an address without "@", find gives npos and npos + 1 is 0, so the whole address, a bare
  // host, serves as the domain.
  Target += "@" + address.substr(address.find('@') + 1);
}

std::string RewriteRequestTarget(std::string& Target, TSIPInfo& Message, const std::string& RuleTarget,
                                 const std::string& Pattern, TSIPRegex Kind, bool Strip) {
  Target = RuleTarget;
  if (Target.empty() && Strip) {
    Target = Message.URIAddress;
    const size_t at = Target.find('@');
    // A suffix is looked for at the end of the user part, not of the address: pattern "99" turns
    // "1299@pbx" into "12@pbx". The pattern must be shorter than the user part, which also keeps
    // the subtraction from wrapping.
    const size_t userLength = at == std::string::npos ? Target.size() : at;
    if (Kind == siprStarts && Target.starts_with(Pattern)) {
      Target.erase(0, Pattern.size());
    } else if (Kind == siprEnds && userLength > Pattern.size() &&
               Target.compare(userLength - Pattern.size(), Pattern.size(), Pattern) == 0) {
      Target.erase(userLength - Pattern.size(), Pattern.size());
    }
  }
  // Filled in before the domain is completed, so an "@" that arrives through a reference counts as
  // the target's own.
  if (!Pattern.empty() && Target.find('$') != std::string::npos)
    Target = RegExReplace(Pattern, Message.URIAddress, Target, 0, false, true);
  AppendDefaultDomain(Target, &Message, std::string());
  // The old Request-URI's parameters (";user=phone") stay.
  RewriteRequestURI(Message.Data, Message.SIP + Target, true, &Message);
  // URI and host are read back from the rewritten text, or later routing steps would still follow
  // the old target.
  Message.URI = GetRequestURI(Message.Data);
  Message.UpdateHost();
  return Target;
}

bool MatchRuleNumber(const std::string& URI, const std::string& Patterns, TSIPRegex Kind,
                     bool OnlyIfNotRegistered) {
  bool matched = false;
  if (Kind == siprMatches) {
    matched = !Patterns.empty() && RegExMatch(Patterns, URI, 0);
  } else if (Patterns.find(';') != std::string::npos) {
    // Items are trimmed, so "100; 200" works as expected; a single pattern without ";" is compared
    // with its blanks.
    for (const std::string& item : SplitText(Patterns, ';'))
      if (MatchItem(URI, Trim(item), Kind)) {
        matched = true;
        break;
      }
  } else {
    matched = MatchItem(URI, Patterns, Kind);
  }
  if (matched && OnlyIfNotRegistered) {
    // Asked only after a match, so other numbers cost no table lookup. Without a table the match
    // stands.
    TSIPLocationTable* table = SIPLocationTable();
    if (table && table->FindLocation(ExtractSIPAddress(URI, true, false, true))) matched = false;
  }
  return matched;
}

void InitializeSIPLocationTargets() {
  // The whole set of entries is copied, changed in one place and set again, which leaves the hooks
  // of other units in place.
  TSIPEntries entries = SIPEntries();
  entries.RewriteRequestTarget = RewriteRequestTarget;
  SetSIPEntries(entries);
}

void FinalizeSIPLocationTargets() {
  TSIPEntries entries = SIPEntries();
  entries.RewriteRequestTarget = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
