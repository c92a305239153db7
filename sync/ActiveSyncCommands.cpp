// The management commands of the mobile-sync administration: one small XML
// document each, run against the mobile-sync database and, for access levels
// and default settings, the account, domain and server settings.
#include <charconv>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "db/AccountRecords.h"
#include "db/DBInterface.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "sync/ActiveSyncDatabase.h"
#include "sync/ActiveSyncManagement.h"
#include "sync/SyncSettings.h"

namespace gs {

namespace {

// These names are both written by CreateCommandXML and matched by ProcessCommand, so changing one
// changes the accepted documents.
constexpr const char* kSetProvision = "setprovision";
constexpr const char* kDeleteProvision = "deleteprovision";
constexpr const char* kSetAccessLevel = "setaccesslevel";
constexpr const char* kSetSettings = "setsettings";
constexpr const char* kSetRuleXML = "setrulexml";
constexpr const char* kDeleteRule = "deleterule";
constexpr const char* kSetWipe = "setwipe";
constexpr const char* kResetWipe = "resetwipe";
constexpr const char* kDeleteDevice = "delete";
constexpr const char* kSetName = "setname";
constexpr const char* kSetSettingsXML = "setsettingsxml";

// The element of each command, nullptr for the rule kinds.
const char* CommandElement(TActiveSyncCommand command) {
  switch (command) {
    case ascSetProvision: return kSetProvision;
    case ascDeleteProvision: return kDeleteProvision;
    case ascSetAccessLevel: return kSetAccessLevel;
    case ascSetSettings: return kSetSettings;
    case ascRemoteWipe: return kSetWipe;
    case ascResetWipe: return kResetWipe;
    case ascDelete: return kDeleteDevice;
    case ascSetName: return kSetName;
    case ascSetSettingsXML: return kSetSettingsXML;
    case ascAddRule:
    case ascUpdateRule:
    case ascDeleteRule: return nullptr;
  }
  // Reached only by a value outside the listed commands; it is treated like the rule kinds and
  // gives no element.
  return nullptr;
}

// A rule identifier: a whole decimal number, or nothing.
bool RuleIdentifier(const std::string& text, int64_t& id) {
  // from_chars skips no blanks and reports overflow, and the end check refuses trailing text: "12"
  // passes, while " 12", "12a" and a number beyond 64 bits do not. A leading minus is accepted.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The server-wide values live in the settings record, changed in memory
// (storing the record is its owner's business) and published again.
template <class TField>
void SetServerValue(TField field, const std::string& value) {
  // The lock spans the change and the publishing, so another command coming through here cannot
  // change the record between the two.
  TThreadLockGuard guard(0, "ActiveSyncCommands_SetServerValue");
  MailServer().Set(field, value);
  PublishSyncSettings(MailServer());
}

// One command on the database; False when a statement or a read failed
// (the statements before it stay done).
class TCommandRun {
public:
  // Keeps the raw values for splitting and comparing, and escaped copies for the statements. Q is
  // only a reference, so the query must outlive the run.
  TCommandRun(TActiveSyncQuery& query, std::string a, std::string d, std::string v)
      : Q(query), A(std::move(a)), D(std::move(d)), V(std::move(v)) {
    EA = Q.Escape(A);
    ED = Q.Escape(D);
    EV = Q.Escape(V);
  }

  // Picks the action by element name. A name that is not known here changes nothing and counts as
  // done. The whole document is passed along because the settings command parses its values out of
  // it again.
  bool Device(const std::string& name, const std::string& sXML) {
    // A missing id is compared as an empty string and does not drop out of the condition, so it
    // cannot widen an update to other devices.
    const std::string where = " WHERE user_id='" + EA + "' AND uri='" + ED + "'";
    if (name == kDeleteDevice) return DeleteDevice();
    if (name == kSetWipe) return Q.Run("UPDATE devices SET remote_wipe='T'" + where);
    if (name == kResetWipe) return Q.Run("UPDATE devices SET new_provision='T',remote_wipe='F'" + where);
    if (name == kSetName) return Q.Run("UPDATE devices SET friendly_name='" + EV + "'" + where);
    if (name == kSetProvision || name == kDeleteProvision) return Provision(name == kSetProvision);
    if (name == kSetSettings) {
      // Only when both ids are empty does the value become the server's default, cut to 255 bytes;
      // otherwise it goes to the device row.
      if (A.empty() && D.empty()) {
        SetServerValue(TMailServer::ActiveSyncDefaultSettings, V.substr(0, 255));
        return true;
      }
      return Q.Run("UPDATE devices SET settings='" + EV + "'" + where);
    }
    if (name == kSetSettingsXML) {
      // The passage through the structure turns the XML into the string form that the settings
      // column holds.
      const std::string s = TActiveSyncManagement::SettingsStructureToString(
          TActiveSyncManagement::SettingsXMLToStructure(sXML));
      return Q.Run("UPDATE devices SET settings='" + Q.Escape(s) + "'" + where);
    }
    if (name == kSetAccessLevel) return AccessLevel(where);
    return true;
  }

private:
  bool DeleteDevice() {
    // The command names a device by user and uri, but the dependent tables refer to it by
    // device_id, so the id is looked up first.
    Q.OpenRows("SELECT device_id FROM devices WHERE user_id='" + EA + "' AND uri='" + ED + "'");
    const bool found = !Q->Eof();
    const std::string id = found ? Q.Escape(Q->FieldByIndex(0)->AsString()) : std::string();
    // The same query object runs the deletes, so its result set is closed before them.
    Q->Close();
    // An unknown device is no failure: there is nothing to delete.
    if (!found) return true;
    for (const char* table : DeviceTables)
      if (!Q.Run(std::string("DELETE FROM ") + table + " WHERE device_id='" + id + "'")) return false;
    return Q.Run("DELETE FROM sms_gateways WHERE device_id='" + id + "'");
  }

  // Sets or deletes the row of exactly the level that the ids name, then flags the devices under
  // it. Wider or narrower rows stay as they are.
  bool Provision(bool set) {
    std::string domain = "*", user = "*";
    const size_t at = A.find('@');
    if (!A.empty()) {
      if (at == std::string::npos) domain = EA;
      else {
        domain = Q.Escape(A.substr(at + 1));
        user = Q.Escape(A.substr(0, at));
      }
    }
    const std::string device = D.empty() ? "*" : ED;
    const std::string key = "domain='" + domain + "' AND user='" + user + "' AND device='" + device + "'";
    Q.OpenRows("SELECT provision FROM provisions WHERE " + key);
    // A row with an empty text is handled like a missing one, as in the lookup of the governing
    // provision.
    const std::string stored = Q->Eof() ? std::string() : Q->FieldByIndex(0)->AsString();
    Q->Close();
    bool changed = true;
    if (stored.empty()) {
      // Deleting what is not stored leaves the devices unflagged.
      if (!set) changed = false;
      else if (!Q.Run("INSERT INTO provisions (domain,user,device,provision) VALUES ('" + domain + "','" + user +
                      "','" + device + "','" + EV + "')"))
        return false;
    } else if (set) {
      // Storing the same text again would only make the devices fetch a provision they already
      // have.
      if (V == stored) changed = false;
      else if (!Q.Run("UPDATE provisions SET provision='" + EV + "' WHERE " + key)) return false;
    } else if (!Q.Run("DELETE FROM provisions WHERE " + key)) {
      return false;
    }
    if (!changed) return true;
    // The devices of the level fetch their provision again.
    std::string where;
    // A domain such as "example.com" becomes LIKE '%@example.com', which reaches the users of that
    // domain. Without an account there is no WHERE at all, and the whole devices table is flagged,
    // even if a device id was given.
    if (!A.empty()) {
      where = at == std::string::npos ? " WHERE user_id LIKE " + Q.Like("%@", A, "") : " WHERE user_id='" + EA + "'";
      if (!D.empty()) where += " AND uri='" + ED + "'";
    }
    return Q.Run("UPDATE devices SET new_provision='T'" + where);
  }

  // The device row takes the value whole; the account, the domain and the
  // server its first character.
  bool AccessLevel(const std::string& where) {
    // A device id decides first: the account and server branches below are reached only without
    // one.
    if (!D.empty()) return Q.Run("UPDATE devices SET access_level='" + EV + "'" + where);
    // An empty value gives an empty letter, which clears the level, so that GetAccessLevel reports
    // none and the next wider level applies.
    const std::string letter = V.substr(0, 1);
    if (A.empty()) {
      SetServerValue(TMailServer::ActiveSyncAccessLevel, letter);
      return true;
    }
    if (A.find('@') != std::string::npos) {
      std::string mailbox, domain;
      SplitMailboxDomain(A, mailbox, domain, false);
      // The record's index is needed to save the account in its place, so it is looked up before
      // the change.
      int32_t index = FindAccountRecordIndex(domain, CutAtSemicolon(mailbox));
      TUserSetting account;
      // An unknown or unreadable account leaves everything as it was and counts as done; the
      // domain branch below does the same.
      if (index < 0 || !GetAccountSetting(A, account)) return true;
      // The field is a single character, so a cleared level is stored as zero, which
      // GetAccessLevel reads as not set.
      account.Set(TUserSetting::ABQstatus, letter.empty() ? '\0' : letter[0]);
      return SaveAccount(domain, account, index, std::string());
    }
    const int32_t index = GetDomainIndex(A);
    TDomainConfig config;
    if (index < 0 || !LoadDomainConfig(A, config)) return true;
    config.Set(TDomainConfig::ABQStatus, letter);
    return SaveDomainConfig(config, index, false, std::string());
  }

  TActiveSyncQuery& Q;
  const std::string A, D, V;
  std::string EA, ED, EV;
};

// The rule commands: the identifier is a number, bound with every value.
bool RunRuleCommand(TActiveSyncQuery& query, const TXMLObject& element, bool set, bool hasId, int64_t id) {
  // Three cases share this function: delete by id, insert when a set command has no id, and update
  // when it has one.
  if (!set)
    return TDBQueryCache::GeneralProcessQueryWithTemplate("DELETE FROM rules WHERE rule_id=%s", {id}, *query, true);
  const TActiveSyncRule rule = TActiveSyncManagement::RuleXMLToStructure(element);
  // Stored as the letter that the rule search of GetAccessAndSettings compares with 'T'.
  const std::string active = BoolChars[rule.Active];
  const std::string level = AccessLevelChars[rule.AccessLevel];
  const int32_t characteristic = rule.Characteristic;
  // No id means a new rule, numbered by the database. The table allows one rule for a pair of
  // characteristic and query, so inserting a second one fails.
  if (!hasId)
    return TDBQueryCache::GeneralProcessQueryWithTemplate(
        "INSERT INTO rules (active,characteristic,query,access_level,description,settings) VALUES "
        "(%s,%s,%s,%s,%s,%s)",
        {active, characteristic, rule.Query, level, rule.Description, rule.Settings}, *query, true);
  return TDBQueryCache::GeneralProcessQueryWithTemplate(
      "UPDATE rules SET active=%s,characteristic=%s,query=%s,access_level=%s,description=%s,settings=%s WHERE "
      "rule_id=%s",
      {active, characteristic, rule.Query, level, rule.Description, rule.Settings, id}, *query, true);
}

}  // namespace

// Checks the whole command before it opens the database, so a refused document has no effect
// there. False stands for a refused document, an unavailable database and a failed statement
// alike.
bool TActiveSyncManagement::ProcessCommand(const std::string& sXML) {
  // The size is checked before parsing, so an oversized document costs no parsing work.
  if (sXML.empty() || sXML.size() > kMaxActiveSyncXML) return false;
  TXMLObject doc;
  try {
    if (!doc.ParseXML(sXML)) return false;
  } catch (const std::exception&) {
    return false;
  }
  const TXMLObject* element = nullptr;
  // The first tagged child of type xtNone is the command; further elements beside it are ignored.
  for (const TXMLObject* child : doc.Children())
    if (!child->XMLTagView().empty() && child->XMLType() == xtNone) {
      element = child;
      break;
    }
  if (!element) return false;
  const std::string name = element->XMLTagName();

  const bool setRule = name == kSetRuleXML, deleteRule = name == kDeleteRule;
  std::string a, d, v;
  int64_t ruleId = 0;
  bool hasId = false;
  if (setRule || deleteRule) {
    const std::string r = element->Attribute("rule_id");
    // A delete must name its rule, while a set command without an id adds a new one.
    if (deleteRule && r.empty()) return false;
    // Placed into the statement as a number, so it must be one.
    if (!r.empty() && !RuleIdentifier(r, ruleId)) return false;
    hasId = !r.empty();
  } else {
    a = element->Attribute("account_id");
    d = element->Attribute("device_id");
    v = element->Value();
    // For these four commands empty ids have a meaning, the server level, so they may come without
    // any. The others act on a device row and need at least one id.
    const bool levelCommand =
        name == kSetProvision || name == kDeleteProvision || name == kSetSettings || name == kSetAccessLevel;
    if (!levelCommand && a.empty() && d.empty()) return false;
  }

  const std::string conn = TActiveSyncDatabase::ConfiguredConnectionString();
  // Both groups are brought up to date because the commands reach into both: devices are in the
  // sync group, provisions and rules in the support group.
  if (conn.empty() || !TActiveSyncDatabase::ForceConsistenceEASSyncTables(conn) ||
      !TActiveSyncDatabase::ForceConsistenceEASSupportTables(conn))
    return false;
  TActiveSyncQuery query(conn);
  if (!query) return false;
  try {
    if (setRule || deleteRule) return RunRuleCommand(query, *element, setRule, hasId, ruleId);
    return TCommandRun(query, a, d, v).Device(name, sXML);
  } catch (const std::exception&) {
    return false;
  }
}

// Builds the document that ProcessCommand reads. The caller owns the result, and the rule commands
// give nullptr because they have no element here. Empty ids are left out instead of being written
// as empty attributes, and the encoding applies to the value only.
std::unique_ptr<TXMLObject> TActiveSyncManagement::CreateCommandXML(TActiveSyncCommand DeviceCommand,
                                                                    const std::string& AccountID,
                                                                    const std::string& DeviceID,
                                                                    const std::string& Value, TXMLEncodeType Encode) {
  const char* name = CommandElement(DeviceCommand);
  if (!name) return nullptr;
  auto doc = std::make_unique<TXMLObject>();
  TXMLObject* element = doc->AddChild(name, std::string());
  if (!AccountID.empty()) element->AddAttribute("account_id", AccountID);
  if (!DeviceID.empty()) element->AddAttribute("device_id", DeviceID);
  if (!Value.empty()) element->SetValue(Value, Encode);
  return doc;
}

}  // namespace gs
