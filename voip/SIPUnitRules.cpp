/*
 * Turns the XML rule files into sets of rules, devices and extensions, writes such sets back, and
 * hands out the SIP service's current sets. CheckRules compares file stamps, parses a changed file
 * into a new set and swaps the service's pointer to it, so a reader that holds the former set can
 * go on using it. A user's own rule takes another path: the file is read, one rule changed and the
 * file written, and the service sees that at its next check. File work runs under numbered thread
 * lock 0, the service's pointers under its RulesLock, which is taken second where both are held.
 */
#include "voip/SIPUnitRules.h"

#include <sys/stat.h>

#include <utility>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/DomainUnitCore.h"
#include "crypto/MD5.h"
#include "mime/MimeUnitAddress.h"
#include "platform/PrivateFile.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitHooks.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kRulesTag = "RULES";
constexpr const char* kRuleTag = "RULE";
constexpr const char* kExtensionTag = "EXTENSION";
constexpr const char* kDeviceTag = "DEVICE";
constexpr const char* kMalformedRulesText = "SIP rules file could not be read, no rules taken from it: ";
// The derived conference password is made from this much of its text.
constexpr size_t kConferencePasswordSeedLength = 190;

// ---- values ------------------------------------------------------------------------

template <class E>
E Ordinal(const std::string& text) {
  // An ordinal the enumeration does not know is kept as read.
  return static_cast<E>(static_cast<uint8_t>(RuleFileNumber(text)));
}

// With found, a caller can tell an absent element from an empty one; SetXML needs that for the
// elements whose absence has a meaning of its own.
std::string Child(const TXMLObject& node, const char* tag, bool* found = nullptr) {
  return XMLChildValue(&node, tag, xetXML, std::string(), false, found);
}

// ---- stamps and files ------------------------------------------------------------------

TSIPRulesFileStamp StampOf(const std::string& fileName) {
  TSIPRulesFileStamp stamp;
  struct stat st{};
  // A failed stat and a name that is not a regular file, such as a folder, both leave the default
  // stamp, so they compare equal to a missing file.
  if (stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A missing file keeps -1 (the file date reader gives 0 for it).
    stamp.Date = FileDateByName(fileName, true);
    // Seconds and nanoseconds go into one integer, 2 s and 5 ns giving 2000000005, so that two
    // writes within the same second can still differ.
    stamp.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A file replaced through a rename has another inode, which shows the change even where the
    // times happen to be equal.
    stamp.Inode = static_cast<int64_t>(st.st_ino);
  }
  return stamp;
}

// SetUserObject depends on the difference: it starts a new file when there is none, but does not
// write over one it could not read.
enum class TLoadState { Missing, Read, Unreadable };

// One immutable set shared by the callers that have nothing else to return, so they need not test
// for null. The static is made on first use, which the language makes safe between threads.
std::shared_ptr<const TSIPRules> EmptyRules() {
  static const auto empty = std::make_shared<const TSIPRules>();
  return empty;
}

// The caller identity as a SIP From value: "display name" <sip:mailbox>,
// a bare mailbox qualified with the first served domain.
std::string NormalizedCallerID(const std::string& value) {
  if (value.empty()) return value;
  std::string mailbox, name;
  SplitAddress(value, mailbox, name, true);
  if (mailbox.find('@') == std::string::npos) mailbox += "@" + DomainByIndex(0);
  const std::string uri = MakeSIPURI(mailbox, true);
  // Without a display name the text starts with the separating space, which Trim takes off.
  return Trim((name.empty() ? std::string() : "\"" + name + "\"") + " " + uri);
}

// Fills the stored fields; the ones with a leading underscore come from DeriveDevice, which has to
// run afterwards because it reads User and CallerID.
void ReadDevice(const TXMLObject& node, TSIPDevice& device) {
  device.Name = Child(node, "TITLE");
  // AnnounceDevices builds its lookup key from this lower-case form.
  device.Login = LowerCaseAscii(Child(node, "LOGIN"));
  device.Pass = Child(node, "PASS");
  device.User = Child(node, "NUMBER");
  device.CallerID = Child(node, "CALLERID");
  device.Location = Child(node, "LOCATION");
  device.IP = Child(node, "IP");
  device.Note = Child(node, "NOTE");
}

void ReadExtension(const TXMLObject& node, TSIPNumber& extension) {
  extension.Name = Child(node, "TITLE");
  // Text without leading digits gives ordinal 0. The number is cut to eight bits, so 257 would be
  // kept as 1.
  extension.Type_ = Ordinal<TSIPNumberType>(Child(node, "TYPE"));
  extension.Number = Child(node, "NUMBER");
  extension.Members = Child(node, "MEMBERS");
  extension.CallerID = Child(node, "CALLERID");
  extension.CallForwarding = Child(node, "CALLFORWARDING");
  extension.Location = Child(node, "LOCATION");
  extension.Email = Child(node, "EMAIL");
}

// The device's derived fields from the extensions read so far (Extensions
// holds Count of them).
void DeriveDevice(const TSIPRules& rules, size_t count, TSIPDevice& device) {
  // The device's own values stand unless an extension matches below; an index of -1 then says that
  // none did.
  device._User = device.User;
  device._SIPURIFrom = device.CallerID;
  device._UserIndex = -1;
  device._CallForwarding.clear();
  for (size_t i = 0; i < count; ++i) {
    const TSIPNumber& extension = rules.Extensions[i];
    // A group has members instead of a phone of its own, so it lends a device neither number nor
    // identity.
    if (extension.Type_ == sntGroup) continue;
    // The extension's ranges are written out before the comparison, so a device whose number lies
    // inside a range is matched as well.
    const std::string numbers = TSIPRulesObject::ExpandExtensionGroups(rules, extension.Number, true, 0, 0);
    if (!ListsIntersect(numbers, device.User, false, false)) continue;
    // The index points into Extensions of this same set and holds as long as that vector is not
    // reordered.
    device._UserIndex = static_cast<intptr_t>(i);
    device._User = extension.Number;
    // An extension without a caller ID leaves the device's own in force, while its forwarding is
    // taken over even when empty. The break below makes the first match in file order win.
    if (!extension.CallerID.empty()) device._SIPURIFrom = extension.CallerID;
    device._CallForwarding = extension.CallForwarding;
    break;
  }
  // Expansion comes after the loop because _User may by now be the extension's number text instead
  // of the device's. Flags of 0 leaves bare numbers without a domain.
  device._User = TSIPRulesObject::ExpandExtensionGroups(rules, device._User, true, 0, 0);
  device._SIPURIFrom = NormalizedCallerID(device._SIPURIFrom);
}

// Phones already registered under a device's login see its changed
// identity and forwarding. Runs without thread lock 0: the location lookup
// reads the domain index, whose lock comes before lock 0.
void AnnounceDevices(const TSIPRules& rules) {
  TSIPLocationTable* table = SIPLocationTable();
  if (!table || rules.Devices.empty()) return;
  const std::string domain = DomainByIndex(0);
  std::lock_guard guard(table->Lock);
  for (const TSIPDevice& device : rules.Devices)
    if (TSIPLocation* location = table->FindLocation(device.Login + "@" + domain)) location->SetDeviceInfo(&device);
}

// Replaces the content of the set with that of the file and reports how the reading went. The
// state and any are separate answers: a well-formed file without known elements gives Read with
// any false, and a fault halfway gives Unreadable with the elements read before it still in the
// set.
TLoadState LoadRules(const std::string& fileName, TSIPRules& rules, bool& any) {
  TThreadLockGuard lock(kSIPRulesThreadLock, kSIPRulesLoadTag);
  any = false;
  // Cleared before the file is touched, so that an early return does not leave the rules of an
  // earlier load behind.
  rules.Rules.clear();
  rules.Devices.clear();
  rules.Extensions.clear();
  try {
    const int64_t size = FileSizeByName(fileName, true);
    // An empty file counts as missing: nothing is logged, and SetUserObject may write to it.
    if (size <= 0) return TLoadState::Missing;
    TXMLObject xml;
    const bool parsed = xml.ParseXMLFile(fileName, false, true);
    // A failed parse and a document without the RULES element end the same way, with a log line
    // and an empty set.
    const TXMLObject* root = parsed ? xml.Child(kRulesTag) : nullptr;
    if (!root) {
      LogError(kMalformedRulesText + fileName);
      return TLoadState::Unreadable;
    }
    const TXMLChildren& children = root->Children();
    // The number of children is an upper bound for the rules, so the vector does not have to grow
    // during the loop.
    rules.Rules.reserve(children.size());
    size_t devices = 0, extensions = 0;
    for (const TXMLObject* child : children) {
      const std::string_view tag = child->XMLTagView();
      if (tag == kRuleTag) {
        SIPUnit::TSIPRule rule;
        TSIPRulesObject::SetXML(*child, rule);
        // SetXML leaves this field alone, so it is derived here. Seconds become a fraction of a
        // day: 43200 gives 0.5.
        rule._ForwardDateTime = rule.ForwardTime / 86400.0;
        rules.Rules.push_back(std::move(rule));
      } else if (tag == kExtensionTag) {
        ReadExtension(*child, rules.Extensions.emplace_back());
        ++extensions;
      } else if (tag == kDeviceTag) {
        // The reference stays valid because nothing else is added to Devices before this element
        // is finished.
        TSIPDevice& device = rules.Devices.emplace_back();
        ReadDevice(*child, device);
        ++devices;
        // Only the extensions that stand before the device in the file.
        DeriveDevice(rules, extensions, device);
      } else {
        // Unknown elements are passed over and do not count towards any.
        continue;
      }
      any = true;
    }
    return TLoadState::Read;
  } catch (const std::exception& e) {
    LogError(kMalformedRulesText + fileName + ": " + e.what());
    return TLoadState::Unreadable;
  } catch (...) {
    LogError(kMalformedRulesText + fileName);
    return TLoadState::Unreadable;
  }
}

// The element is written for 0 too; flags arrive here as 0 or 1.
void AddDigit(TXMLObject& node, const char* tag, int32_t value) { node.AddChild(tag, std::to_string(value)); }

void AddText(TXMLObject& node, const char* tag, const std::string& value) {
  TXMLObject::AddChildIfSet(&node, tag, value);
}

void WriteExtension(const TSIPNumber& extension, TXMLObject& parent) {
  TXMLObject& node = *parent.AddChild(kExtensionTag, std::string());
  AddText(node, "TITLE", extension.Name);
  AddDigit(node, "TYPE", extension.Type_);
  AddText(node, "NUMBER", extension.Number);
  AddText(node, "MEMBERS", extension.Members);
  AddText(node, "CALLERID", extension.CallerID);
  AddText(node, "CALLFORWARDING", extension.CallForwarding);
  AddText(node, "LOCATION", extension.Location);
  AddText(node, "EMAIL", extension.Email);
}

// The derived fields are left out, since DeriveDevice works them out again at the next load.
void WriteDevice(const TSIPDevice& device, TXMLObject& parent) {
  TXMLObject& node = *parent.AddChild(kDeviceTag, std::string());
  AddText(node, "TITLE", device.Name);
  AddText(node, "LOGIN", device.Login);
  AddText(node, "PASS", device.Pass);
  AddText(node, "NUMBER", device.User);
  AddText(node, "CALLERID", device.CallerID);
  AddText(node, "LOCATION", device.Location);
  AddText(node, "IP", device.IP);
  AddText(node, "NOTE", device.Note);
}

// The set of a file read again when its stamp changed (null when it did
// not); the remembered stamp follows. Runs under thread lock 0.
std::shared_ptr<TSIPRules> Refresh(const std::string& fileName, TSIPRulesFileStamp& stamp, bool& result) {
  const TSIPRulesFileStamp now = StampOf(fileName);
  // A file that has gone changes the stamp as well, so its removal leads to a new, empty set.
  if (now == stamp) return nullptr;
  // Taken before the read: a change while it runs is seen next time.
  stamp = now;
  // A new set is built instead of changing the old one, which other threads may be reading without
  // a lock.
  auto rules = std::make_shared<TSIPRules>();
  // The load state is not looked at: an unreadable file also yields a set, and as its stamp is
  // already remembered it is not read again until it changes.
  LoadRules(fileName, *rules, result);
  return rules;
}

// The member pointer picks the main or the in-call set, so both share the same locking and
// fallback.
std::shared_ptr<const TSIPRules> SetOf(std::shared_ptr<const TSIPRules> TSIPService::*set) {
  TSIPService* service = SIPService();
  if (!service) return EmptyRules();
  std::lock_guard guard(service->RulesLock);
  const std::shared_ptr<const TSIPRules>& rules = service->*set;
  // The returned pointer is copied while the guard is still held; from then on the caller's share
  // keeps the set alive, even after CheckRules replaces it.
  return rules ? rules : EmptyRules();
}

}  // namespace

// Stops at the first character that is not a digit: "12abc" gives 12, and "-5" gives 0 because the
// sign already ends it.
int32_t RuleFileNumber(const std::string& Text) {
  int64_t value = 0;
  for (char c : Trim(Text)) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is;
    // "2147483648" returns 2147483647.
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

// ---- files -------------------------------------------------------------------------

std::string TSIPRulesObject::RulesFileName() { return ConfigPath() + kSIPRulesFileName; }
std::string TSIPRulesObject::RulesExFileName() { return ConfigPath() + kSIPRulesExFileName; }

bool TSIPRulesObject::Load(const std::string& FileName, TSIPRules& Rules) {
  bool any = false;
  LoadRules(FileName, Rules, any);
  // LoadRules has released its own hold on thread lock 0 by now, as AnnounceDevices requires; a
  // caller should not hold that lock either.
  AnnounceDevices(Rules);
  return any;
}

bool TSIPRulesObject::Save(const std::string& FileName, const TSIPRules& Rules) {
  TThreadLockGuard lock(kSIPRulesThreadLock, kSIPRulesSaveTag);
  try {
    TXMLObject root;
    TXMLObject& rules = *root.AddChild(kRulesTag, std::string());
    for (const SIPUnit::TSIPRule& rule : Rules.Rules) GetXML(rule, rules);
    // Extensions must go before devices, because LoadRules derives a device from the extensions
    // that precede it. Order within a kind is kept, but a mixture of kinds in the file read is
    // not. A new kind of element has to be added both here and in LoadRules, or the rewrite in
    // SetUserObject would drop it.
    for (const TSIPNumber& extension : Rules.Extensions) WriteExtension(extension, rules);
    for (const TSIPDevice& device : Rules.Devices) WriteDevice(device, rules);
    return WritePrivateFile(FileName, root.XML(true, false, 0));
  } catch (...) {
    return false;
  }
}

bool TSIPRulesObject::CheckRules() {
  TSIPService* service = SIPService();
  if (!service) return false;
  bool result = false;
  std::shared_ptr<TSIPRules> main, inCall;
  {
    // The stamps and the sets change together, so that a newer set is never
    // replaced by an older one.
    TThreadLockGuard lock(kSIPRulesThreadLock, kSIPRulesLoadTag);
    // Both calls share result, and a file that is not read again leaves it untouched.
    main = Refresh(RulesFileName(), service->RulesStamp, result);
    inCall = Refresh(RulesExFileName(), service->RulesExStamp, result);
    // Held just for the two assignments, so readers in SetOf do not wait while files are parsed.
    std::lock_guard guard(service->RulesLock);
    if (main) service->Rules = main;
    if (inCall) service->RulesEx = inCall;
  }
  // Done after thread lock 0 is released. The local pointers keep the sets alive even if another
  // check has replaced them in the service meanwhile.
  if (main) AnnounceDevices(*main);
  if (inCall) AnnounceDevices(*inCall);
  return (main || inCall) && result;
}

std::shared_ptr<const TSIPRules> TSIPRulesObject::MainRules() { return SetOf(&TSIPService::Rules); }
std::shared_ptr<const TSIPRules> TSIPRulesObject::InCallRules() { return SetOf(&TSIPService::RulesEx); }

// ---- one rule as XML ---------------------------------------------------------------

void TSIPRulesObject::GetXML(const SIPUnit::TSIPRule& Rule, TXMLObject& Node) {
  TXMLObject& node = *Node.AddChild(kRuleTag, std::string());
  // Stored inverted: an active rule is written as 0, and SetXML turns it back.
  AddDigit(node, "INACTIVE", !Rule.Active);
  AddText(node, "TITLE", Rule.Title);
  AddText(node, "NUMBER", Rule.Number);
  // Has to be written even when it is 0, since SetXML takes an absent element for siprMatches.
  AddDigit(node, "REGEX", Rule.Regex);
  AddDigit(node, "URINOTREGISTERED", Rule.URINotRegistered);
  AddDigit(node, "STRIPNUMBER", Rule.StripNumber);
  AddText(node, "TARGET", Rule.Target);
  AddText(node, "DTMF", Rule.DTMFValue);
  AddDigit(node, "DTMF_FORWARD", Rule.DTMFForward);
  AddText(node, "OWNER", Rule.Owner);
  AddText(node, "TIME", Rule.Time);
  AddDigit(node, "FORWARDTIME", Rule.ForwardTime);
  AddText(node, "FORWARDTIMETARGET", Rule.ForwardTimeTarget);
  AddDigit(node, "TYPE", Rule.Type_);
  AddDigit(node, "TRUNK", Rule.Trunk);
}

void TSIPRulesObject::SetXML(const TXMLObject& Node, SIPUnit::TSIPRule& Rule) {
  bool found = false;
  const std::string inactive = Child(Node, "INACTIVE", &found);
  // A rule without the element is active, although a newly made TSIPRule is not.
  Rule.Active = !found || !TextToBool(inactive);
  Rule.Title = Child(Node, "TITLE");
  Rule.Number = Child(Node, "NUMBER");
  const std::string regex = Child(Node, "REGEX", &found);
  Rule.Regex = found ? Ordinal<TSIPRegex>(regex) : siprMatches;
  Rule.URINotRegistered = TextToBool(Child(Node, "URINOTREGISTERED"));
  Rule.StripNumber = TextToBool(Child(Node, "STRIPNUMBER"));
  Rule.Target = Child(Node, "TARGET");
  Rule.DTMFValue = Child(Node, "DTMF");
  Rule.DTMFForward = TextToBool(Child(Node, "DTMF_FORWARD"));
  Rule.Owner = Child(Node, "OWNER");
  Rule.Time = Child(Node, "TIME");
  Rule.ForwardTime = RuleFileNumber(Child(Node, "FORWARDTIME"));
  Rule.ForwardTimeTarget = Child(Node, "FORWARDTIMETARGET");
  Rule.Type_ = Ordinal<TSIPRuleType>(Child(Node, "TYPE"));
  Rule.Trunk = Ordinal<TSIPRuleTrunk>(Child(Node, "TRUNK"));
}

std::string TSIPRulesObject::GetUserXML(const SIPUnit::TSIPRule& Rule) {
  // GetXML appends to a parent, so a temporary root holds the single element.
  TXMLObject root;
  GetXML(Rule, root);
  return root.XML(false, false, 0);
}

SIPUnit::TSIPRule TSIPRulesObject::SetUserXML(const std::string& XML) {
  SIPUnit::TSIPRule rule;
  TXMLObject xml;
  // Text that does not parse gives a default rule, which is inactive and has no target;
  // SetUserObject takes such a rule as a removal unless ForceAdd is set.
  if (!xml.ParseXML(XML)) return rule;
  for (const TXMLObject* child : std::as_const(xml).Children()) {
    // Children without a tag name are passed over. The first one with a name is used, whatever
    // that name is.
    if (child->XMLTagView().empty()) continue;
    SetXML(*child, rule);
    break;
  }
  return rule;
}

// ---- a user's own rule -------------------------------------------------------------

bool TSIPRulesObject::GetUserObject(const std::string& User, SIPUnit::TSIPRule& Rule) {
  TSIPRules rules;
  bool any = false;
  // Reads the file instead of the service's set, so a rule just stored by SetUserObject is found
  // before the next CheckRules.
  LoadRules(RulesFileName(), rules, any);
  Rule = SIPUnit::TSIPRule();
  for (const SIPUnit::TSIPRule& rule : rules.Rules)
    if (rule.Owner == User) {
      Rule = rule;
      break;
    }
  return false;
}

bool TSIPRulesObject::SetUserObject(const std::string& User, const SIPUnit::TSIPRule& Rule, bool ForceAdd) {
  // An inactive rule that still has a target is stored, so switching a rule off does not lose its
  // settings.
  const TRuleItemAction action = !ForceAdd && !Rule.Active && Rule.Target.empty() ? itRemove : itAdd;
  // Held from the read to the write, so that a concurrent change of the file
  // (another user's rule, a call transfer) is never written over.
  TThreadLockGuard lock(kSIPRulesThreadLock, kSIPRulesUpdateTag);
  const std::string fileName = RulesFileName();
  TSIPRules rules;
  bool any = false;
  // A file that is there but cannot be read is left alone rather than
  // replaced by this one rule.
  if (LoadRules(fileName, rules, any) == TLoadState::Unreadable) return true;
  // The rule is stored as given: User selects which one to replace, but Rule.Owner is not set from
  // it, so the caller must have filled it in for later lookups to find the rule. The nested calls
  // take thread lock 0 again on the same thread, so it has to be re-entrant.
  UpdateItem(rules, action, User, &Rule);
  Save(fileName, rules);
  return true;
}

bool TSIPRulesObject::UpdateItem(TSIPRules& Rules, TRuleItemAction Action, const std::string& Owner,
                                 const SIPUnit::TSIPRule* Rule) {
  // Rules without an owner share the empty name, so an empty Owner would otherwise change one of
  // them.
  if (Owner.empty()) return false;
  TThreadLockGuard lock(kSIPRulesThreadLock, kSIPRulesUpdateTag);
  try {
    TSIPRulesArray& array = Rules.Rules;
    // Signed, so that the downward loop can end at -1, which also means not found; an empty array
    // starts there.
    intptr_t found = -1;
    for (intptr_t i = static_cast<intptr_t>(array.size()) - 1; i >= 0; --i)
      if (array[static_cast<size_t>(i)].Owner == Owner) {
        found = i;
        break;
      }
    if (Action == itRemove) {
      // Removing B from A, B, C, D leaves A, D, C. An owner without a rule changes nothing.
      if (found >= 0) {
        // The last rule takes the place: order is not kept.
        if (static_cast<size_t>(found) + 1 != array.size()) array[static_cast<size_t>(found)] = array.back();
        array.pop_back();
      }
    } else if (Rule) {
      // Overwriting keeps the rule's position in the file order.
      if (found >= 0) array[static_cast<size_t>(found)] = *Rule;
      else array.push_back(*Rule);
    }
  } catch (...) {
  }
  return false;
}

std::string TSIPRulesObject::BuiltInConferencePassword() {
  const TVoIPSettings& settings = VoIPSettings();
  if (!settings.BuiltInConferencePassword.empty()) return settings.BuiltInConferencePassword;
  // Both settings go into the derived password, so changing either one changes it, and the
  // built-in device then has to log in with the new one.
  std::string seed = ServerSettings().ServerHostSetting + settings.ConferenceAddress;
  // A host name of 20 characters and an address of 200 make 220, of which the last 30 are dropped.
  // Changing the limit would change the password of installations with texts that long.
  if (seed.size() > kConferencePasswordSeedLength) seed.resize(kConferencePasswordSeedLength);
  return MD5String(seed, true);
}

}  // namespace gs
