// Part of unit SIPUnit: the dial plan's rule sets. The main set comes from
// "siprules.dat" (dial-plan rules for new requests, the extensions and the
// devices), the in-call set from "siprulesex.dat" (rules for requests of an
// answered call); both lie in the configuration folder and share one XML
// format. TSIPRulesObject is never made: its operations are class-level
// functions over the SIP service's two sets (voip/SIPService.h) or over a
// set the caller holds.
//
// The files hold device passwords in plain text (the account interface
// reads them back), so they are written 0600 through a temporary name and a
// rename; a password never reaches a log or a user's own rule text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "platform/VclBase.h"
#include "voip/SIPRuleRecords.h"
#include "voip/SIPUnitEntries.h"

namespace gs {

class TXMLObject;
struct TSIPInfo;

// What a matching rule does.
enum TSIPRuleType : uint8_t {
  srdSimultaneous,
  srdRoundRobin,
  srdCallTransfer,
  srdRedial,
  srdCallPickup,
  srdDTMFRelay
};
// No trunk condition; only calls from a trunk gateway; only calls not from one.
enum TSIPRuleTrunk : uint8_t { srtNone, srtTrunk, srtNotTrunk };
enum TRuleItemAction : uint8_t { itAdd, itRemove };

// The configuration's view of a rule is config's TSIPRule (three fields);
// this is the whole rule.
namespace SIPUnit {

struct TSIPRule {
  bool Active = false;
  TSIPRuleType Type_ = srdSimultaneous;
  TSIPRegex Regex = siprEquals;
  // With siprStarts or siprEnds and no Target: the dialled address less the
  // matched prefix or suffix.
  bool StripNumber = false;
  bool URINotRegistered = false;
  std::string Title;
  std::string Number;  // the pattern: a ";"-list, or one expression
  std::string Owner;   // the account the rule belongs to
  std::string Time;    // day names, a space and HH:MM-HH:MM; empty: always
  std::string Target;  // ";"-separated
  int32_t ForwardTime = 0;
  std::string ForwardTimeTarget;
  TSIPRuleTrunk Trunk = srtNone;
  std::string DTMFValue;
  bool DTMFForward = false;
  // ForwardTime in days, set when the rule is loaded; never stored.
  TDateTime _ForwardDateTime = 0;
};

}  // namespace SIPUnit

using TSIPRulesArray = std::vector<SIPUnit::TSIPRule>;

struct TSIPRules {
  TSIPRulesArray Rules;  // in file order
  std::vector<TSIPDevice> Devices;
  std::vector<TSIPNumber> Extensions;
};

inline constexpr const char* kSIPRulesFileName = "siprules.dat";
inline constexpr const char* kSIPRulesExFileName = "siprulesex.dat";
// Owner tags of numbered thread lock 0.
inline constexpr const char* kSIPRulesLoadTag = "SIPUnit_2603";
inline constexpr const char* kSIPRulesSaveTag = "SIPUnit_2718";
inline constexpr const char* kSIPRulesUpdateTag = "SIPUnit_3058";
inline constexpr int kSIPRulesThreadLock = 0;
// A device that may log in only from the server's own addresses.
inline constexpr const char* kDeviceLocalIP = "LocalIP";
// ExpandExtensionGroups: qualify bare items with the first served domain.
inline constexpr int32_t kExpandQualify = 1;
// GetExtensionList: user extensions only.
inline constexpr int32_t kExtensionListUsersOnly = 1;
// Group references are followed this many levels deep.
inline constexpr int32_t kMaxExtensionGroupLevel = 8;
// Bounds on what one expansion may produce: a range of more numbers than
// this gives nothing, and group references beyond this many in one
// expansion (members that refer to each other many times over) add nothing.
inline constexpr int64_t kMaxExtensionRange = 100000;
inline constexpr int32_t kMaxGroupExpansions = 4096;

// A number of the rule files: the decimal digits at the start (after
// blanks) as far as they go, 0 for none, at most the 32-bit maximum.
int32_t RuleFileNumber(const std::string& Text);

class TSIPRulesObject {
public:
  TSIPRulesObject() = delete;

  // Reads again each file whose stamp changed since it was read; the result
  // of the last load done (the in-call file's when both ran), False when
  // none ran or there is no SIP service.
  static bool CheckRules();
  // Rebuilds Rules from the file; True when at least one element was read.
  // A missing, unreadable or malformed file leaves an empty set (or what
  // was read before the fault).
  static bool Load(const std::string& FileName, TSIPRules& Rules);
  // Writes the set; True when written.
  static bool Save(const std::string& FileName, const TSIPRules& Rules);
  // One "RULE" element for the rule, appended under Node.
  static void GetXML(const SIPUnit::TSIPRule& Rule, TXMLObject& Node);
  // The rule read from the children of a "RULE" element; _ForwardDateTime
  // is left as it is.
  static void SetXML(const TXMLObject& Node, SIPUnit::TSIPRule& Rule);
  // The "RULE" element as one line of XML.
  static std::string GetUserXML(const SIPUnit::TSIPRule& Rule);
  // The rule of the first element of the text (empty fields without one).
  static SIPUnit::TSIPRule SetUserXML(const std::string& XML);
  // The user's rule from "siprules.dat" (the first owned by exactly that
  // address; empty fields when none). Always False.
  static bool GetUserObject(const std::string& User, SIPUnit::TSIPRule& Rule);
  // Sets (or, for an inactive rule without target and without ForceAdd,
  // removes) the user's rule in "siprules.dat". Always True.
  static bool SetUserObject(const std::string& User, const SIPUnit::TSIPRule& Rule, bool ForceAdd);
  // The owner's last rule removed (the array's last rule takes its place),
  // or overwritten with Rule (appended when the owner has none). Always
  // False.
  static bool UpdateItem(TSIPRules& Rules, TRuleItemAction Action, const std::string& Owner,
                         const SIPUnit::TSIPRule* Rule);
  // The password of the conference account's built-in device: the setting
  // when it is set, else derived from the server's settings.
  static std::string BuiltInConferencePassword();

  // Number ranges (NumberInterval) or group references expanded into a
  // ";"-terminated list over the set's extensions.
  static std::string ExpandExtensionGroups(const TSIPRules& Rules, const std::string& Str, bool NumberInterval,
                                           int32_t Level, int32_t Flags);
  // Every user extension's numbers and, unless Flags is
  // kExtensionListUsersOnly, every group as "[number]": sorted, CR LF
  // between entries.
  static std::string GetExtensionList(const TSIPRules& Rules, int32_t Flags);
  // True when at least one device of the set (failing that, the conference
  // account's built-in one) accepts the login of Email with the credentials
  // Auth; each accepting device is registered when AddToLocation. Basic
  // credentials (gmPASS) count only on a TLS connection.
  static bool AuthenticateDevice(const TSIPRules& Rules, TSIPInfo& Message, const std::string& CallID,
                                 const std::string& Email, const std::string& Auth, const std::string& Scheme,
                                 bool IsProxy, TAuthenticationType Meth, bool AddToLocation);

  // The SIP service's sets as the rules check read them last; an empty set
  // outside a SIP service or before the first check.
  static std::shared_ptr<const TSIPRules> MainRules();
  static std::shared_ptr<const TSIPRules> InCallRules();
  // The configuration folder's "siprules.dat" and "siprulesex.dat".
  static std::string RulesFileName();
  static std::string RulesExFileName();
};

// The unit: serves the SIP entries of the extensions and device logins and
// the property query's view of a user's rule; the finalisation takes them
// back.
void InitializeSIPUnitRules();
void FinalizeSIPUnitRules();

}  // namespace gs
