// What the administrator sees of the registered devices (the list, narrowed
// by the client's filter, and one device's settings against the limits of
// its provision), and the SMS gateway's question whether an account's phone
// sends its texts.
#include <atomic>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/XMLUnit.h"
#include "db/DBInterface.h"
#include "sync/ActiveSyncDatabase.h"
#include "sync/ActiveSyncManagement.h"

namespace gs {

namespace {

// Null means the system time. Constant initialisation lets the pointer be read or swapped before
// any dynamic initialiser has run.
constinit std::atomic<TActiveSyncClock> gSMSClock{nullptr};

// A gateway device counts while its outbox was synchronised this recently.
constexpr int64_t kOutboxFreshSeconds = 900;

// The device the mobile-sync service keeps for its own checks.
constexpr const char* kValidationDevice = "validate";

// The leading decimal digits of a filter value; 0 when there are none.
int32_t LeadingNumber(std::string_view value) {
  int32_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') break;
    // At most 1000 passes this test, so the largest result is 1000 * 10 + 9 = 10009.
    if (n > 1000) return n;  // far past every choice; no overflow
    n = n * 10 + (c - '0');
  }
  return n;
}

// The filter's number is the index here, so "Protocol=3" picks the 14/14.0 condition. Reordering
// the entries would change what existing filters mean; a number past the end adds no condition.
constexpr const char* kProtocolConditions[] = {
    "protocol_version='2.5'",
    "(protocol_version='12' OR protocol_version='12.0')",
    "protocol_version='12.1'",
    "(protocol_version='14' OR protocol_version='14.0')",
    "protocol_version='14.1'",
};
// A pending wipe outweighs the stored level: a row with access_level 'A' and remote_wipe 'T' is
// listed under 1, not under 0.
constexpr const char* kAccessLevelConditions[] = {
    "(access_level='A' AND NOT remote_wipe='T')",
    "(access_level IN ('B','W') or remote_wipe='T')",
    "(access_level='Q' AND NOT remote_wipe='T')",
};

// The condition of one filter item; empty when it adds none.
std::string FilterCondition(TActiveSyncQuery& query, std::string_view key, const std::string& value,
                            bool forAddress) {
  // The two numbered keys come before the test for an empty value, so an empty value counts as 0
  // and picks the first condition.
  if (key == "Protocol") {
    const int32_t n = LeadingNumber(value);
    return n < static_cast<int32_t>(std::size(kProtocolConditions)) ? kProtocolConditions[n] : "";
  }
  if (key == "AccessLevel") {
    const int32_t n = LeadingNumber(value);
    return n < static_cast<int32_t>(std::size(kAccessLevelConditions)) ? kAccessLevelConditions[n] : "";
  }
  // An empty text value drops the condition altogether; a bare "%" pattern would still leave out
  // rows whose column is NULL.
  if (value.empty()) return std::string();
  if (key == "Device") return "uri='" + query.Escape(value) + "'";
  // Prefix matches, compared in lower case.
  const std::string prefix = query.Like("", LowerCaseLocale(value), "%");
  if (key == "Type") return "LOWER(type) LIKE " + prefix;
  if (key == "Model") return "LOWER(model) LIKE " + prefix;
  if (key == "OS") return "LOWER(os) LIKE " + prefix;
  if (key == "Name") return "LOWER(friendly_name) LIKE " + prefix;
  if (key == "Account") return "LOWER(user_id) LIKE " + prefix;
  // The parentheses keep the ORs together once the caller joins this to other conditions with AND.
  // The account is left out of the search when the list is already narrowed to one address.
  if (key == "Search")
    return "(" + (forAddress ? std::string() : "LOWER(user_id) LIKE " + prefix + " OR ") + "LOWER(type) LIKE " +
           prefix + " OR LOWER(model) LIKE " + prefix + " OR LOWER(os) LIKE " + prefix +
           " OR LOWER(friendly_name) LIKE " + prefix + ")";
  return std::string();
}

const char* Flag(bool on) { return on ? "1" : "0"; }

}  // namespace

// Hands back the clock that was in place, so a caller can restore it later.
TActiveSyncClock SetActiveSyncClock(TActiveSyncClock clock) { return gSMSClock.exchange(clock); }

// Builds one WHERE clause from who and the filter, then turns each row into a device element. An
// empty who lists all accounts, one with "@" a single account, and anything else the accounts of
// that domain. Failure gives an empty string, while a query without rows still gives a document
// with a devices element.
std::string TActiveSyncManagement::GetDeviceListXML(const std::string& who, const std::string& filter) {
  const std::string conn = TActiveSyncDatabase::ConfiguredConnectionString();
  // The tables are brought to the current schema first, because the SELECT below names columns
  // that an older or absent table may not have.
  if (conn.empty() || !TActiveSyncDatabase::ForceConsistenceEASSyncTables(conn)) return std::string();
  TActiveSyncQuery query(conn);
  if (!query) return std::string();
  try {
    const bool forAddress = who.find('@') != std::string::npos;
    std::string condition;
    if (!who.empty())
      condition = forAddress ? " WHERE user_id='" + query.Escape(who) + "'"
                             : " WHERE user_id LIKE " + query.Like("%@", who, "");
    std::string_view rest = filter;
    // With an empty who, "Protocol=2&AccessLevel=1" becomes " WHERE protocol_version='12.1' AND
    // (access_level IN ('B','W') or remote_wipe='T')".
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view item = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // Without "=" the whole item is the key and the value is empty. The test for npos is needed
      // because npos + 1 wraps to 0 and would make the key its own value.
      const size_t eq = item.find('=');
      const std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
      const std::string added = FilterCondition(query, item.substr(0, eq), value, forAddress);
      // An unknown key or an empty text value is passed over, and the remaining items still apply.
      if (added.empty()) continue;
      condition += condition.empty() ? " WHERE " : " AND ";
      condition += added;
    }
    query.OpenRows(
        "SELECT user_id,uri,type,last_sync,remote_wipe,protocol_version,version_enforcement,model,friendly_name,os,"
        "access_level,registered FROM devices" +
        condition);
    TXMLObject doc;
    TXMLObject* devices = doc.AddChild("devices", std::string());
    // Next stands in the loop header so that the continue below still moves on to the following
    // row.
    for (; !query->Eof(); query->Next()) {
      // Columns are read by position, so the indexes used below must follow the order of the
      // SELECT list.
      const auto column = [&query](int32_t index) { return query->FieldByIndex(index)->AsString(); };
      if (column(1) == kValidationDevice) continue;
      TXMLObject* device = devices->AddChild("device", std::string());
      device->AddAttribute("account_id", column(0));
      device->AddAttribute("device_id", column(1));
      device->AddChild("devicetype", column(2));
      device->AddChild("lastsync", column(3));
      const std::string wipe = column(4);
      device->AddChild("remotewipe", wipe == "T" ? "1" : wipe == "U" ? "-1" : "0");
      // The names match columns 5 to 10 in order; a column added to the SELECT among them shifts
      // this list and the index of registered.
      int32_t index = 5;
      for (const char* name :
           {"protocolversion", "versionenforcement", "model", "friendly_name", "os", "access_level"})
        TXMLObject::AddChildIfSet(device, name, column(index++));
      const std::string registered = column(11);
      if (!registered.empty() && registered != "0") device->AddChild("registered", registered);
    }
    query->Close();
    return doc.XML(false, false);
  } catch (const std::exception&) {
    return std::string();
  }
}

// Joins two sources: the device's stored settings give the current values, and its provision gives
// the upper limits for the age filters. Without a provision there is no answer, but without stored
// settings the defaults are shown.
std::string TActiveSyncManagement::GetSettingsXML(const std::string& who, const std::string& device) {
  if (who.empty() || device.empty()) return std::string();
  const std::string conn = TActiveSyncDatabase::ConfiguredConnectionString();
  if (conn.empty() || !TActiveSyncDatabase::ForceConsistenceEASSyncTables(conn)) return std::string();
  const std::string provisionXML = GetProvisionXML(who, device);
  if (provisionXML.empty()) return std::string();
  const TActiveSyncProvision provision = ProvisionXMLToStructure(provisionXML);
  std::string stored;
  {
    // The inner block frees this query before the document is built.
    TActiveSyncQuery query(conn);
    if (!query) return std::string();
    try {
      query.OpenRows("SELECT settings FROM devices WHERE user_id='" + query.Escape(who) + "' AND uri='" +
                     query.Escape(device) + "'");
      if (!query->Eof()) stored = query->FieldByIndex(0)->AsString();
      query->Close();
    } catch (const std::exception&) {
      // A failed read is treated like a device without stored settings, so the defaults are used.
      stored.clear();
    }
  }
  const TActiveSyncSettings s = stored.empty() ? DefaultSettings : SettingsStringToStructure(stored);

  TXMLObject doc;
  TXMLObject* settings = doc.AddChild("settings", std::string());
  TXMLObject* folders = settings->AddChild("folders", std::string());
  // The folder bits are 1 mail, 2 and 4 the groupware levels, 8 archive, 16 public and 32 shared.
  // A value of 11 gives groupware "1" with mail and archive on; if both groupware bits are set, 4
  // wins.
  folders->AddChild("groupware", (s.SelectedFolders & 4) ? "2" : (s.SelectedFolders & 2) ? "1" : "0");
  folders->AddChild("mail", Flag(s.SelectedFolders & 1));
  folders->AddChild("archive", Flag(s.SelectedFolders & 8));
  folders->AddChild("public", Flag(s.SelectedFolders & 16));
  folders->AddChild("shared", Flag(s.SelectedFolders & 32));
  const auto ageFilter = [settings](const char* name, bool force, int32_t filter, bool limitForce, int32_t limit) {
    TXMLObject* block = settings->AddChild(name, std::string());
    block->AddChild("enabled", Flag(force));
    block->AddChild("interval", std::to_string(filter));
    // A maxinterval of 0 tells the client that the provision sets no limit.
    block->AddChild("maxinterval", std::to_string(limitForce ? limit : 0));
  };
  ageFilter("mails", s.MailsAgeFilterForce, s.MailsAgeFilter, provision.MailsAgeFilterForce,
            provision.MailsAgeFilter);
  ageFilter("events", s.EventsAgeFilterForce, s.EventsAgeFilter, provision.EventsAgeFilterForce,
            provision.EventsAgeFilter);
  TXMLObject* tasks = settings->AddChild("tasks", std::string());
  tasks->AddChild("enabled", Flag(s.TasksSync & 4));
  tasks->AddChild("merge", Flag(s.TasksSync & 2));
  tasks->AddChild("incomplete", Flag(s.TasksSync & 1));
  TXMLObject* notes = settings->AddChild("notes", std::string());
  const int32_t n = s.NotesSync;
  // Mask 13 covers bits 8, 4 and 1 and leaves out the merge bit 2. So 14 gives 14 & 13 = 12, level
  // "3", with merge on, while 7 gives level "2" and 6 gives level "1".
  notes->AddChild("enabled", (n & 13) == 12 ? "3" : (n & 5) == 5 ? "2" : (n & 13) == 4 ? "1" : "0");
  notes->AddChild("merge", Flag(n & 2));
  return doc.XML(false, false);
}

// True when at least one gateway device of the account is allowed, has outbound texts switched on
// and has a fresh outbox. Every failure on the way counts as no.
bool TActiveSyncManagement::CheckUserSMSSupport(const std::string& email) {
  if (email.empty()) return false;
  const std::string conn = TActiveSyncDatabase::ConfiguredConnectionString();
  if (conn.empty() || !TActiveSyncDatabase::ForceConsistenceEASSyncTables(conn)) return false;
  TActiveSyncQuery query(conn);
  if (!query) return false;
  const TActiveSyncClock clock = gSMSClock.load();
  const int64_t now = clock ? clock() : static_cast<int64_t>(std::time(nullptr));
  // The comparison below is strict: at a time of 1000000 the bound is 999100, and an outbox
  // synchronised at exactly that second no longer counts.
  const uint32_t since = static_cast<uint32_t>(now - kOutboxFreshSeconds);
  try {
    // The conditions on devices columns drop gateway rows without a matching device, since their
    // NULLs fail each comparison; the LEFT JOIN therefore works like an inner one.
    query.OpenRows(
        "SELECT devices.device_id FROM sms_gateways LEFT JOIN devices ON sms_gateways.device_id=devices.device_id "
        "WHERE sms_gateways.user_id='" +
        query.Escape(email) + "' AND devices.access_level='A' AND devices.outbound_sms='T' AND devices.outbox_sync>" +
        std::to_string(since));
    const bool found = !query->Eof();
    query->Close();
    return found;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gs
