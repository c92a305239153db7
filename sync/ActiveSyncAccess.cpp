// Provisions set at four levels (server, domain, user, one device of a user)
// resolved to the one that governs a level, the access rules, and the access
// level and settings a registering device gets. Nothing here writes.
#include <algorithm>
#include <exception>
#include <string>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "db/AccountRecords.h"
#include "db/DBInterface.h"
#include "sync/ActiveSyncDatabase.h"
#include "sync/ActiveSyncManagement.h"
#include "sync/SyncSettings.h"

namespace gs {

namespace {

// The levels a provision row can stand for; kLevelDefault: no row at all.
constexpr int32_t kLevelDefault = -1;
// The numbers rise with how specific a level is. The row scan compares them and the inherit
// attribute subtracts them, so both the order and the steps of one must stay.
constexpr int32_t kLevelServer = 0;
constexpr int32_t kLevelDomain = 1;
constexpr int32_t kLevelUser = 2;
constexpr int32_t kLevelDevice = 3;

constexpr const char* kAnyKey = "*";

// An unset or unknown stored value fails this test, and GetAccessLevel then treats the level as
// not set.
bool IsAccessLetter(const std::string& level) {
  return level == AccessLevelChars[ctAllow] || level == AccessLevelChars[ctBlock] ||
         level == AccessLevelChars[ctQuarantine];
}

// A rule's query holds at most this many bytes (its column's width).
constexpr size_t kMaxRuleQuery = 255;

// The lower-cased value and each shorter leading part of it down to its
// first character, longest first, quoted and joined by ",". A part never
// ends inside a UTF-8 sequence (the server would refuse the broken text),
// and none is longer than a query can be, so a long value the device reports
// does not grow the statement by its square.
std::string LeadingParts(TActiveSyncQuery& query, const std::string& value) {
  // Lower-cased to fit the LOWER(query) comparison of the rule statement.
  const std::string lower = LowerCaseLocale(value);
  std::string list;
  // "iOS" gives 'ios','io','i', so a rule whose query is "io" matches it.
  for (size_t n = std::min(lower.size(), kMaxRuleQuery); n > 0; --n) {
    // A byte of the form 10xxxxxx at n means that a cut there would split a character, so that
    // length is skipped. For "é" (C3 A9), n = 1 meets A9 and is passed over, and only the whole
    // value is listed.
    if (n < lower.size() && (static_cast<uint8_t>(lower[n]) & 0xC0) == 0x80) continue;
    if (!list.empty()) list += ",";
    list += "'" + query.Escape(lower.substr(0, n)) + "'";
  }
  return list;
}

}  // namespace

// Selects the rows that can govern the asked level, the general ones marked '*' included, and
// picks one while scanning them. A who without '@' is a domain, and the device counts only
// together with a full address. The connection is a parameter because the sync upgrade asks about
// the database it is upgrading, not the configured one.
std::string TActiveSyncManagement::GetProvisionXMLOn(const std::string& dbConnectionString, const std::string& who,
                                                     const std::string& device) {
  // This may create or upgrade the support tables first, so the provisions table can be read on a
  // new database too. It touches only the support group, so the call from the sync upgrade does
  // not start that upgrade again.
  if (dbConnectionString.empty() || !TActiveSyncDatabase::ForceConsistenceEASSupportTables(dbConnectionString))
    return std::string();
  TActiveSyncQuery query(dbConnectionString);
  if (!query) return std::string();
  try {
    std::string condition;
    // The level the caller asks about; a row found below it is reported as inherited.
    int32_t asked = kLevelServer;
    const size_t at = who.find('@');
    if (who.empty()) {
      condition = "WHERE domain='*' AND user='*' AND device='*'";
    } else if (at == std::string::npos) {
      condition = "WHERE (domain='*' OR domain='" + query.Escape(who) + "') AND user='*' AND device='*'";
      asked = kLevelDomain;
    } else {
      condition = "WHERE (domain='*' OR domain='" + query.Escape(who.substr(at + 1)) + "') AND (user='*' OR user='" +
                  query.Escape(who.substr(0, at)) + "') ";
      if (device.empty()) {
        condition += "AND device='*'";
        asked = kLevelUser;
      } else {
        condition += "AND (device='*' OR device='" + query.Escape(device) + "')";
        asked = kLevelDevice;
      }
    }
    query.OpenRows("SELECT domain,user,device,provision FROM provisions " + condition);
    // The most specific row wins, the first of equal ones; a server row only
    // while nothing more specific was seen, the last of several.
    int32_t best = kLevelServer;
    std::string provision;
    for (; !query->Eof(); query->Next()) {
      // The device column is tested first, then user, then domain, so a device row counts as one
      // whatever its other columns hold.
      int32_t level = kLevelServer;
      if (query->FieldByIndex(2)->AsString() != kAnyKey) level = kLevelDevice;
      else if (query->FieldByIndex(1)->AsString() != kAnyKey) level = kLevelUser;
      else if (query->FieldByIndex(0)->AsString() != kAnyKey) level = kLevelDomain;
      // Rows in the order domain, server, user take best from 0 to 1, leave it at 1, then raise it
      // to 2.
      if (level > best || (level == kLevelServer && best == kLevelServer)) {
        provision = query->FieldByIndex(3)->AsString();
        best = level;
      }
    }
    query->Close();
    // A winning row with an empty text counts as no row: the built-in provision is used, not that
    // of a less specific row.
    if (provision.empty()) {
      provision = ProvisionStructureToString(DefaultProvision);
      // -1 lies below the server level too, so even a question about the server reports the
      // built-in provision as inherited, with 3 - (-1) = 4. A user governed by the domain's row
      // gets 3 - 1 = 2.
      best = kLevelDefault;
    }
    TXMLObject doc;
    TXMLObject* element = doc.AddChild("provision", provision);
    // 4 the built-in one, 3 the server's, 2 the domain's, 1 the user's.
    element->AddAttribute("inherit", best < asked ? std::to_string(kLevelDevice - best) : std::to_string(ctNone));
    return doc.XML(false, false);
  } catch (const std::exception&) {
    // A database error looks the same to the caller as a missing connection: an empty string.
    return std::string();
  }
}

std::string TActiveSyncManagement::GetProvisionXML(const std::string& who, const std::string& device) {
  return GetProvisionXMLOn(TActiveSyncDatabase::ConfiguredConnectionString(), who, device);
}

std::string TActiveSyncManagement::GetRuleListXML() {
  const std::string conn = TActiveSyncDatabase::ConfiguredConnectionString();
  if (conn.empty() || !TActiveSyncDatabase::ForceConsistenceEASSupportTables(conn)) return std::string();
  TActiveSyncQuery query(conn);
  if (!query) return std::string();
  try {
    // The columns are read by position below, so this order, the two attributes and the list of
    // child names must change together.
    query.OpenRows("SELECT rule_id,active,characteristic,query,access_level,settings,description FROM rules");
    TXMLObject doc;
    TXMLObject* rules = doc.AddChild("rules", std::string());
    for (; !query->Eof(); query->Next()) {
      TXMLObject* rule = rules->AddChild("rule", std::string());
      rule->AddAttribute("rule_id", query->FieldByIndex(0)->AsString());
      rule->AddAttribute("active", query->FieldByIndex(1)->AsString());
      // Columns 0 and 1 went into attributes; the children start at the third.
      int32_t column = 2;
      for (const char* name : {"characteristic", "query", "access_level", "settings", "description"})
        rule->AddChild(name, query->FieldByIndex(column++)->AsString());
    }
    query->Close();
    return doc.XML(false, false);
  } catch (const std::exception&) {
    return std::string();
  }
}

// Tells whether the user may get one more allowed device, by counting the allowed ones against the
// limit of the governing provision. Without a database, a provision or a readable count there is
// no limit to apply and the answer is true.
bool TActiveSyncManagement::GetAccessPermission(const std::string& who) {
  if (who.empty()) return true;
  const std::string conn = TActiveSyncDatabase::ConfiguredConnectionString();
  if (conn.empty() || !TActiveSyncDatabase::ForceConsistenceEASSyncTables(conn)) return true;
  // Asked without a device, so the limit comes from the user, domain, server or built-in provision
  // and a device's own row has no part in it.
  const std::string provisionXML = GetProvisionXML(who, std::string());
  if (provisionXML.empty()) return true;
  const TActiveSyncProvision provision = ProvisionXMLToStructure(provisionXML);
  if (!provision.MaxDevicesForce) return true;
  TActiveSyncQuery query(conn);
  if (!query) return true;
  try {
    query.OpenRows("SELECT count(*) FROM devices WHERE user_id='" + query.Escape(who) + "' AND access_level='A'");
    // With MaxDevices 3, a third allowed row makes the user full; with 0 the user is full from the
    // start.
    const bool full = !query->Eof() && AnsiToInt(query->FieldByIndex(0)->AsString()) >= provision.MaxDevices;
    query->Close();
    return !full;
  } catch (const std::exception&) {
    return true;
  }
}

// Looks at one level only: the account, the domain, or for an empty name the server. An empty
// result means that nothing valid is set there or the record was not read, and the caller goes on
// to a wider level. The server level falls back to allow, so that last question yields a letter.
std::string TActiveSyncManagement::GetAccessLevel(const std::string& who) {
  if (who.empty()) {
    const std::string level = SyncSettings().ActiveSyncAccessLevel;
    return IsAccessLetter(level) ? level : AccessLevelChars[ctAllow];
  }
  std::string level;
  if (who.find('@') != std::string::npos) {
    TUserSetting account;
    if (!GetAccountSetting(who, account)) return std::string();
    // A zero character stands for no level of the account's own.
    const char letter = account.Get(TUserSetting::ABQstatus);
    if (letter) level.assign(1, letter);
  } else {
    TDomainConfig config;
    if (!LoadDomainConfig(who, config)) return std::string();
    level = config.Get(TDomainConfig::ABQStatus);
  }
  return IsAccessLetter(level) ? level : std::string();
}

std::string TActiveSyncManagement::GetGlobalSettings() {
  const std::string settings = SyncSettings().ActiveSyncDefaultSettings;
  return settings.empty() ? SettingsStructureToString(DefaultSettings) : settings;
}

// The level comes from the first source that has one: the device limit, the account, the domain,
// the rules, then the server. The settings are looked up on their own, from the rules and then the
// server, so a rule can still supply settings when the level is already decided.
std::string TActiveSyncManagement::GetAccessAndSettings(const std::string& who, const std::string& deviceType,
                                                        const std::string& deviceModel, const std::string& deviceOS) {
  std::string level, settings;
  // A full user is blocked here, and since the level is then filled, no later source replaces it.
  if (!GetAccessPermission(who)) level = AccessLevelChars[ctBlock];
  const size_t at = who.find('@');
  if (level.empty() && at != std::string::npos) level = GetAccessLevel(who);
  // An empty who gets the server's level at this point, so the rules can then add only settings.
  if (level.empty()) level = GetAccessLevel(at == std::string::npos ? who : who.substr(at + 1));

  const std::string conn = TActiveSyncDatabase::ConfiguredConnectionString();
  if (!conn.empty() && TActiveSyncDatabase::ForceConsistenceEASSupportTables(conn)) {
    TActiveSyncQuery query(conn);
    if (query) {
      // The order is the precedence: operating system, model, type. The search ends at the first
      // one that yields settings.
      const struct {
        TCharacteristics Characteristic;
        const std::string& Value;
      } tried[] = {{ctOS, deviceOS}, {ctModel, deviceModel}, {ctType, deviceType}};
      for (const auto& [characteristic, value] : tried) {
        // An empty value has no leading parts, and MySQL refuses an empty IN list.
        if (value.empty()) continue;
        try {
          // The longest matching query sorts first.
          query.OpenRows("SELECT access_level,settings FROM rules WHERE active='T' AND characteristic=" +
                         std::to_string(characteristic) + " AND LOWER(query) IN (" + LeadingParts(query, value) +
                         ") ORDER BY LOWER(query) DESC");
          // The matches are leading parts of one value, and a shorter part sorts before a longer
          // one, hence the descending order. Level and settings may come from different rules: if
          // "iphone 12" has a level but no settings, the settings of "iphone" are taken and the
          // first level stays.
          for (; !query->Eof(); query->Next()) {
            if (level.empty()) level = query->FieldByIndex(0)->AsString();
            settings = query->FieldByIndex(1)->AsString();
            if (!settings.empty()) break;
          }
          query->Close();
        } catch (const std::exception&) {
          // The next characteristic is tried.
        }
        if (!settings.empty()) break;
      }
    }
  }
  // Reached without a level only when the account, the domain and the matching rules gave none.
  if (level.empty()) level = GetAccessLevel(std::string());
  if (settings.empty()) settings = GetGlobalSettings();
  return "Access=" + level + "&" + settings;
}

}  // namespace gs
