// Part of unit SIPUnit: the extensions of a rule set expanded into plain
// lists, the extension list, the device logins, and what this unit serves to
// the units built before it.
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/DomainUnitCore.h"
#include "config/ConfigServices.h"
#include "crypto/MD5.h"
#include "crypto/SecretBytes.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnitAccess.h"
#include "voip/SIPConference.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitInfo.h"
#include "voip/SIPUnitRules.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

// Turns "101-103" into "101;102;103;", each number closed by ";". Text without a dash comes back
// as it is, with no ";" added.
std::string ExpandRange(const std::string& text) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return text;
  const int64_t first = RuleFileNumber(text.substr(0, dash));
  const int64_t last = RuleFileNumber(text.substr(dash + 1));
  // Both ends count, so "5-5" gives one number and the widest range holds kMaxExtensionRange
  // numbers. A reversed or wider range gives an empty string, which GetExtensionList leaves out.
  if (last < first || last - first >= kMaxExtensionRange) return std::string();
  std::string result;
  for (int64_t n = first; n <= last; ++n) result.append(std::to_string(n)).push_back(';');
  return result;
}

// The state one expansion carries through its recursion. Budget is counted down over the whole
// run, not per level, so it bounds the total work where the level bounds only the depth. Rules is
// a reference and has to outlive the run.
struct TGroupExpansion {
  const TSIPRules& Rules;
  int32_t Flags;
  std::string Domain;  // the first served domain, read once
  int32_t Budget = kMaxGroupExpansions;
};

// Copies plain items and puts a group's members, themselves expanded, in place of "[name]". With a
// group "sales" of "101;102", "[sales];200" gives "101;102;200;": the inner call returns "101;102"
// untouched and the ";" is added here. Under kExpandQualify the inner text already ends in ";", so
// the result can hold ";;".
std::string ExpandGroups(TGroupExpansion& run, const std::string& text, int32_t level) {
  if (run.Rules.Extensions.empty() || (text.find('[') == std::string::npos && !(run.Flags & kExpandQualify)))
    return text;
  std::string result;
  size_t start = 0;
  // The last item ends at the text's size, which puts start one past it and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string item = Trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    if (item[0] != '[') {
      if ((run.Flags & kExpandQualify) && item.find('@') == std::string::npos) {
        // Read at the first item that needs it, then reused by the nested calls through run.
        if (run.Domain.empty()) run.Domain = DomainByIndex(0);
        item += "@" + run.Domain;
      }
      result.append(item).push_back(';');
      continue;
    }
    const size_t close = item.find(']');
    // An item without "]" takes everything after "[" as the name. For "[sales]" close is 6, so 5
    // characters are taken.
    const std::string name = item.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    const TSIPNumber* group = nullptr;
    for (const TSIPNumber& extension : run.Rules.Extensions)
      if (extension.Number == name) {
        group = &extension;
        break;
      }
    if (!group) {
      // An unknown name stays in the list as written, brackets included.
      result.append(item).push_back(';');
    } else if (level < kMaxExtensionGroupLevel && !group->Members.empty() && run.Budget > 0) {
      // Once the level or the budget is used up a group adds nothing, which ends a group that
      // names itself. The level alone would not be enough: a group naming itself twice doubles the
      // calls at each level.
      --run.Budget;
      result.append(ExpandGroups(run, group->Members, level + 1)).push_back(';');
    }
  }
  return result;
}

// The password of Basic credentials: the decoded text after the first ":".
std::string BasicPassword(const std::string& auth) {
  const std::string words = Trim(auth);
  const size_t blank = words.find(' ');
  if (blank == std::string::npos) return std::string();
  std::string encoded = Trim(std::string_view(words).substr(blank + 1));
  encoded = encoded.substr(0, encoded.find(' '));
  const std::string decoded = Base64DecodeStr(encoded);
  // The first colon splits, so a password may hold colons itself: "bob:a:b" gives "a:b".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::string();
  return Trim(std::string_view(decoded).substr(colon + 1));
}

// Checks login, then source address, then credentials, and stops at the first that fails. Logins
// are compared exactly and the caller passes a lower-case one, so device.Login has to be lower
// case too.
bool DeviceAccepts(const TSIPDevice& device, const std::string& login, const TSIPInfo& message,
                   const std::string& auth, const std::string& scheme, TAuthenticationType meth) {
  if (device.Login != login) return false;
  // An empty IP admits any source, kDeviceLocalIP the addresses that count as local, and other
  // text must equal the peer's address exactly.
  const bool source = device.IP.empty() ||
                      (device.IP == kDeviceLocalIP && IsLocalAddressCached(message.RemoteAddress, false)) ||
                      device.IP == message.RemoteAddress;
  if (!source) return false;
  switch (meth) {
    case gmPASS: return ConstantTimeEqual(BasicPassword(auth), device.Pass);
    case gmDIGESTMD5: return DigestAuthVerify(auth, scheme, device.Pass, 0);
    default: return false;
  }
}

// The conference account's device, made when it is asked for.
TSIPDevice BuiltInConferenceDevice() {
  TSIPDevice device;
  // Lower-cased because AuthenticateDevice lower-cases the login it compares with this.
  device.Login = LowerCaseAscii(GetAddressLocalPart(VoIPSettings().ConferenceAddress));
  device.Name = device.Login;
  device.Pass = TSIPRulesObject::BuiltInConferencePassword();
  device.IP = kDeviceLocalIP;
  return device;
}

// ---- what the units built before reach ---------------------------------------------

bool AuthenticateDeviceEntry(TSIPInfo& Message, const std::string& CallID, const std::string& Address,
                             const std::string& Credentials, int32_t Method, bool Proxy, bool AddToLocation) {
  // The extended digest carries its own context (algorithm, method).
  return TSIPRulesObject::AuthenticateDevice(*TSIPRulesObject::MainRules(), Message, CallID, Address, Credentials,
                                             Credentials, Proxy, static_cast<TAuthenticationType>(Method),
                                             AddToLocation);
}

std::string ExpandExtensionGroupsEntry(const std::string& Text, bool NumberInterval, int32_t Level, int32_t Flags) {
  return TSIPRulesObject::ExpandExtensionGroups(*TSIPRulesObject::MainRules(), Text, NumberInterval, Level, Flags);
}

std::shared_ptr<const std::vector<TSIPNumber>> ExtensionsEntry() {
  std::shared_ptr<const TSIPRules> rules = TSIPRulesObject::MainRules();
  // The returned pointer points at the Extensions member but shares ownership of the whole rule
  // set, so a caller's list stays valid even after another main set is loaded.
  return std::shared_ptr<const std::vector<TSIPNumber>>(rules, &rules->Extensions);
}

// The property query's view of a user's call-forwarding rule.
class TSIPConfigCalls final : public IConfigVoIP {
public:
  // The view is filled even when the answer is False; an empty Owner is what marks an address
  // without a rule.
  bool GetUserRule(const std::string& address, gs::TSIPRule& view) override {
    SIPUnit::TSIPRule rule;
    TSIPRulesObject::GetUserObject(address, rule);
    view.Active = rule.Active;
    view.ForwardTime = rule.ForwardTime;
    view.ForwardTimeTarget = rule.ForwardTimeTarget;
    return !rule.Owner.empty();
  }
  std::string GetUserXML(const gs::TSIPRule& view) override {
    // Only three fields come from the view; the rest of the rule, Owner included, keeps its
    // defaults.
    SIPUnit::TSIPRule rule;
    rule.Active = view.Active;
    rule.ForwardTime = view.ForwardTime;
    rule.ForwardTimeTarget = view.ForwardTimeTarget;
    return TSIPRulesObject::GetUserXML(rule);
  }
};

constinit TSIPConfigCalls gConfigCalls;

}  // namespace

std::string TSIPRulesObject::ExpandExtensionGroups(const TSIPRules& Rules, const std::string& Str,
                                                   bool NumberInterval, int32_t Level, int32_t Flags) {
  if (NumberInterval) return ExpandRange(Str);
  // Each call starts with a full budget. Level is the depth already used, so a higher one leaves
  // room for fewer nested groups.
  TGroupExpansion run{Rules, Flags, std::string()};
  return ExpandGroups(run, Str, Level);
}

std::string TSIPRulesObject::GetExtensionList(const TSIPRules& Rules, int32_t Flags) {
  TAnsiStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupIgnore);
  for (const TSIPNumber& extension : Rules.Extensions) {
    if (extension.Type_ == sntGroup) {
      // Flags is compared as a whole value here, not tested as a bit.
      if (Flags != kExtensionListUsersOnly) list.Add("[" + extension.Number + "]");
      continue;
    }
    std::string numbers = ExpandRange(extension.Number);
    // "101-103" arrives as "101;102;103;" and becomes three lines; the Trim below drops the last
    // line break.
    ReplaceInPlace(numbers, ";", "\r\n", true, true);
    numbers = Trim(numbers);
    if (!numbers.empty()) list.Add(numbers);
  }
  return Trim(list.GetTextStr());
}

// Tries the configured devices first and the built-in conference device only when none of them
// accepted. Registration is a side effect of acceptance and does not change the answer.
bool TSIPRulesObject::AuthenticateDevice(const TSIPRules& Rules, TSIPInfo& Message, const std::string& CallID,
                                         const std::string& Email, const std::string& Auth,
                                         const std::string& Scheme, bool IsProxy, TAuthenticationType Meth,
                                         bool AddToLocation) {
  // A password in the clear counts only over TLS.
  if (Meth == gmPASS && Message.Transport != kSIPTransportTLS) return false;
  const std::string login = LowerCaseAscii(GetAddressLocalPart(Email));
  if (login.empty()) return false;
  // Null when no registration is wanted or there is no table; credentials are then still checked.
  TSIPLocationTable* locations = AddToLocation ? SIPLocationTable() : nullptr;
  const std::string domain = DomainByIndex(0);
  bool result = false;
  // The loop does not stop at the first match: devices may share a login, and each one that
  // accepts is registered, told apart by the _User part after "login;".
  for (const TSIPDevice& device : Rules.Devices) {
    if (!DeviceAccepts(device, login, Message, Auth, Scheme, Meth)) continue;
    if (locations)
      locations->RegisterLocation(Message, CallID, login + "@" + domain, login + ";" + device._User, domain, &device,
                                  IsProxy);
    result = true;
  }
  if (result || !IsConferenceConfigured()) return result;
  const TSIPDevice builtIn = BuiltInConferenceDevice();
  if (!DeviceAccepts(builtIn, login, Message, Auth, Scheme, Meth)) return false;
  if (locations)
    locations->RegisterLocation(Message, CallID, Email, login, GetAddressDomain(VoIPSettings().ConferenceAddress),
                                &builtIn, IsProxy);
  return true;
}

// Copies the table, sets three entries and writes it back whole, which keeps what other units
// filled in. An entry set by another thread in between would be lost, so this belongs to start-up.
void InitializeSIPUnitRules() {
  TSIPEntries entries = SIPEntries();
  entries.AuthenticateDevice = AuthenticateDeviceEntry;
  entries.ExpandExtensionGroups = ExpandExtensionGroupsEntry;
  entries.Extensions = ExtensionsEntry;
  SetSIPEntries(entries);
  SetConfigVoIP(&gConfigCalls);
}

void FinalizeSIPUnitRules() {
  // Only what this unit served is taken back.
  if (&ConfigVoIP() == &gConfigCalls) SetConfigVoIP(nullptr);
  // Starts from the table as it is now, so entries other units set since start-up survive.
  TSIPEntries entries = SIPEntries();
  entries.AuthenticateDevice = nullptr;
  entries.ExpandExtensionGroups = nullptr;
  entries.Extensions = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
