// Provisions over their four levels, the rule list, the access level and
// settings a registering device gets, the device list with its filters, one
// device's settings view and the SMS gateway check, on SQLite and MariaDB.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sync/tests/ActiveSyncFixture.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

using M = TActiveSyncManagement;

class ActiveSyncAccessTest : public test::ActiveSyncFixture {
protected:
  // Builds the expected answer. The text goes in as it is, so a caller whose text holds "&" has to
  // escape it first.
  static std::string Provision(const std::string& text, const char* inherit) {
    return std::string("<provision inherit=\"") + inherit + "\">" + text + "</provision>";
  }
};

// The built-in provision as it appears inside the answer: its text form with each "&" written as
// an entity. No other character is escaped, so the comparison relies on the built-in text holding
// no angle brackets.
std::string DefaultProvisionText() {
  std::string text = M::ProvisionStructureToString(DefaultProvision);
  std::string escaped;
  for (const char c : text) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
  return escaped;
}

TEST_P(ActiveSyncAccessTest, ProvisionInheritsOverTheLevels) {
  // No row at all: the built-in provision, inherited from the default.
  for (const auto& [who, device] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"example.org", ""}, {"alice@example.org", ""}, {"alice@example.org", "P1"}})
    EXPECT_EQ(M::GetProvisionXML(who, device), Provision(DefaultProvisionText(), "4")) << who << " " << device;

  // Two rows with the same key, to show which one is used; the rows below go from the widest level
  // to the narrowest.
  AddProvision("*", "*", "*", "Server1");
  AddProvision("*", "*", "*", "Server2");
  AddProvision("example.org", "*", "*", "Domain");
  AddProvision("example.org", "alice", "*", "User");
  AddProvision("example.org", "alice", "P1", "Device");
  AddProvision("*", "carol", "*", "AnyDomainCarol");
  // Inherit tells how far above the level asked for the row was found: 0 is that level itself, 1
  // the user, 2 the domain, 3 the server, and 4 (above) the built-in text. Alice's P2 has no row
  // of its own, so it gets her "User" row with 1; bob has none either and gets "Domain" with 2.
  const struct {
    std::string Who, Device, Text;
    const char* Inherit;
  } cases[] = {
      {"", "", "Server2", "0"},  // the last of several server rows
      {"", "P1", "Server2", "0"},  // a device means nothing above an address
      {"other.net", "", "Server2", "3"},
      {"example.org", "", "Domain", "0"},
      {"bob@example.org", "", "Domain", "2"},
      {"bob@example.org", "P1", "Domain", "2"},  // alice's device row is not bob's
      {"alice@example.org", "", "User", "0"},
      {"alice@example.org", "P2", "User", "1"},
      {"alice@example.org", "P1", "Device", "0"},
      {"carol@other.net", "", "AnyDomainCarol", "0"},  // "*" for the domain, the user named
      {"o'neil@example.org", "", "Domain", "2"},
  };
  // The address with an apostrophe must reach the database as plain text: a statement broken by
  // the quote could not find the domain's row.
  for (const auto& c : cases)
    EXPECT_EQ(M::GetProvisionXML(c.Who, c.Device), Provision(c.Text, c.Inherit)) << c.Who << " " << c.Device;
}

TEST_P(ActiveSyncAccessTest, RuleListInRowOrder) {
  // A reachable database without rules gives an empty root element, not the empty string that an
  // unreachable one gives.
  EXPECT_EQ(M::GetRuleListXML(), "<rules/>");
  // The description carries markup to show both directions: the list holds it escaped, and reading
  // the list back restores it.
  Exec("INSERT INTO rules (active,characteristic,query,access_level,description,settings) VALUES "
       "('T',1,'iphone','B','No <iPhones>','Folders=1')");
  // An inactive rule is listed too, and the columns left out here come back as empty elements
  // rather than being dropped.
  Exec("INSERT INTO rules (active,characteristic,query,access_level) VALUES ('F',0,'android','Q')");
  EXPECT_EQ(M::GetRuleListXML(),
            "<rules><rule rule_id=\"1\" active=\"T\"><characteristic>1</characteristic><query>iphone</query>"
            "<access_level>B</access_level><settings>Folders=1</settings>"
            "<description>No &lt;iPhones&gt;</description></rule>"
            "<rule rule_id=\"2\" active=\"F\"><characteristic>0</characteristic><query>android</query>"
            "<access_level>Q</access_level><settings/><description/></rule></rules>");
  // What the list holds reads back as the rules.
  const TActiveSyncRuleList rules = M::RuleListXMLToArray(M::GetRuleListXML());
  // Fatal on purpose: the lines below index the list and must not run when it is shorter.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Description, "No <iPhones>");
  EXPECT_EQ(rules[1].AccessLevel, ctQuarantine);
}

// An account or a domain answers an empty level when its letter is missing or means nothing, which
// lets a registering device fall through to the next source. The server has nothing above it, so
// there a missing or invalid letter becomes "A".
TEST_P(ActiveSyncAccessTest, StoredAccessLevels) {
  AddUser("alice", 'Q');
  AddUser("bob", 'W');
  SetDomainLevel("example.org", "B");
  SetDomainLevel("other.net", "x");
  const struct {
    std::string Server, Who, Level;
  } cases[] = {
      {"", "alice@example.org", "Q"},
      {"", "bob@example.org", ""},     // a letter that means nothing
      {"", "carol@example.org", ""},   // none set
      {"", "nobody@example.org", ""},  // no such account
      {"", "example.org", "B"},
      {"", "other.net", ""},
      {"", "unknown.org", ""},
      {"", "", "A"},
      {"W", "", "A"},
      {"Q", "", "Q"},
  };
  // The server's values are set again for each case, so no case depends on the one before it.
  for (const auto& c : cases) {
    SetServerValues(c.Server, "");
    EXPECT_EQ(M::GetAccessLevel(c.Who), c.Level) << "server '" << c.Server << "', " << c.Who;
  }
  // The loop left the server's default settings empty, so the built-in settings string is the
  // answer.
  EXPECT_EQ(M::GetGlobalSettings(), "Folders=9&Mails=0;2&Events=0;1&Tasks=2&Notes=2");
  SetServerValues("", "Folders=1");
  EXPECT_EQ(M::GetGlobalSettings(), "Folders=1");
}

// The level comes from the first source that has a valid one: account, domain, rules, server. The
// settings are looked up separately, from the rules and then the server's defaults, so the two
// halves of one answer can come from different places.
TEST_P(ActiveSyncAccessTest, RegisteringDeviceGetsLevelAndSettings) {
  AddUser("alice", 'Q');
  AddUser("bob", 'W');
  SetDomainLevel("example.org", "");
  SetServerValues("", "Folders=99");
  // The second column says what a query is compared with: 0 the operating system, 1 the model, 2
  // the type. A query matches the beginning of the value without regard to case, and a longer one
  // goes first: "iPhone5,1" begins with both "iphone" and "iphone5", and the latter gives Q and
  // Folders=5.
  const std::string rules[] = {
      "('T',0,'ios','B','')",          // operating system, no settings
      "('T',1,'iphone','A','Folders=1')",
      "('T',1,'iphone5','Q','Folders=5')",  // longer: sorts first
      "('T',2,'phone','A','Folders=2')",
      "('F',2,'tablet','B','Folders=3')",  // not active
      "('T',2,'gr\xc3\xbc" "n','B','Folders=4')",  // a query beyond ASCII
  };
  for (const std::string& values : rules)
    Exec("INSERT INTO rules (active,characteristic,query,access_level,settings) VALUES " + values);
  const struct {
    std::string Who, Type, Model, OS, Result;
  } cases[] = {
      // The account's letter, whatever the rules say; settings still from them.
      {"alice@example.org", "Phone", "", "", "Access=Q&Folders=2"},
      // An invalid letter falls through to the domain, then the rules.
      {"bob@example.org", "Phone", "iPhone5,1", "", "Access=Q&Folders=5"},
      {"carol@example.org", "Phone", "iPhone4", "", "Access=A&Folders=1"},
      // The OS rule gives the level, the type rule the settings.
      {"carol@example.org", "Phone", "", "iOS 7", "Access=B&Folders=2"},
      // No rule: the server's level and default settings.
      {"carol@example.org", "tablet", "", "", "Access=A&Folders=99"},
      // Leading parts end between characters, never inside one.
      {"carol@example.org", "Gr\xc3\xbc" "n X", "", "", "Access=B&Folders=4"},
      {"carol@example.org", "x'; DROP TABLE rules; --", "", "", "Access=A&Folders=99"},
      // A value longer than any query still finds the rule by its leading part.
      {"carol@example.org", "Phone" + std::string(5000, 'x'), "", "", "Access=A&Folders=2"},
  };
  // Carol with "iOS 7" shows the split lookup: the operating system rule gives B but has no
  // settings, so the search goes on to the "phone" rule and takes Folders=2. The long "Phone" case
  // runs after the one with SQL in its type and still needs the rules table, so that text must
  // have been treated as data.
  for (const auto& c : cases)
    EXPECT_EQ(M::GetAccessAndSettings(c.Who, c.Type, c.Model, c.OS), c.Result) << c.Who << " " << c.Type;

  // The domain's level comes before the rules.
  SetDomainLevel("example.org", "B");
  // Without a domain level the only matching rule, "phone", would give A; its settings are used
  // all the same.
  EXPECT_EQ(M::GetAccessAndSettings("carol@example.org", "Phone", "", ""), "Access=B&Folders=2");
  SetDomainLevel("example.org", "");
  // The one "tablet" rule is inactive, so the server's Q applies, and with its settings emptied
  // the built-in string follows.
  SetServerValues("Q", "");
  EXPECT_EQ(M::GetAccessAndSettings("carol@example.org", "tablet", "", ""),
            "Access=Q&Folders=9&Mails=0;2&Events=0;1&Tasks=2&Notes=2");
}

TEST_P(ActiveSyncAccessTest, DeviceLimitBlocksANewDevice) {
  // The first number switches the limit on, the second is the limit itself.
  AddProvision("example.org", "carol", "*", "MaxDevices=1;2");
  AddDevice("carol@example.org", "C1", "access_level", "'A'");
  AddDevice("carol@example.org", "C2", "access_level", "'B'");
  // Two devices, one of them blocked, still leave room under the limit of 2; the third row, an
  // allowed one, uses it up.
  EXPECT_TRUE(M::GetAccessPermission("carol@example.org"));
  EXPECT_EQ(M::GetAccessAndSettings("carol@example.org", "", "", ""),
            "Access=A&Folders=9&Mails=0;2&Events=0;1&Tasks=2&Notes=2");
  AddDevice("carol@example.org", "C3", "access_level", "'A'");
  EXPECT_FALSE(M::GetAccessPermission("carol@example.org"));
  // Only the level turns to B when the limit is reached; the settings half of the answer stays as
  // it was.
  EXPECT_EQ(M::GetAccessAndSettings("carol@example.org", "", "", ""),
            "Access=B&Folders=9&Mails=0;2&Events=0;1&Tasks=2&Notes=2");
  // Without the force the number is no limit; no address, no limit.
  Exec("UPDATE provisions SET provision='MaxDevices=0;2'");
  // The same three devices as before, so the changed first number alone makes the difference.
  EXPECT_TRUE(M::GetAccessPermission("carol@example.org"));
  EXPECT_TRUE(M::GetAccessPermission(""));
}

TEST_P(ActiveSyncAccessTest, DeviceListFilters) {
  AddDevice("alice@example.org", "D1",
            "type,model,os,friendly_name,access_level,remote_wipe,protocol_version,registered,last_sync",
            "'iPhone','iPhone5,1','iOS 7','Work phone','A','F','14.1',0,1386000000");
  // The device id "validate" keeps this row out of the lists: neither the unfiltered one nor
  // alice's own shows it.
  AddDevice("alice@example.org", "validate", "type,access_level", "'iPhone','A'");
  AddDevice("bob@example.org", "D2", "type,os,access_level,remote_wipe,protocol_version,registered,last_sync",
            "'Android','Android 4','B','U','2.5',1385000000,1385500000");
  AddDevice("carol@other.net", "D3", "type,access_level,remote_wipe,protocol_version,version_enforcement",
            "'iPad','A','T','12.0','T'");
  // D4 and D5 lie in domains that differ only where one has "_". Taken as a LIKE pattern,
  // "a_b.org" would match both; the type "100%" does the same job for the percent sign.
  AddDevice("x@a_b.org", "D4", "type,access_level,remote_wipe", "'Phone','A','F'");
  AddDevice("y@axb.org", "D5", "type,access_level,remote_wipe", "'100%','Q','F'");
  // Reads the list back and joins the device ids in list order, so the cases check the order of
  // the rows as well as their choice.
  const auto ids = [](const std::string& xml) {
    std::string out;
    for (const TActiveSyncDevice& d : M::DeviceListXMLToArray(xml)) out += (out.empty() ? "" : ",") + d.DeviceId;
    return out;
  };
  // Text filters match the beginning without regard to case, and several must all hold: "i" fits
  // D1 and D3, and "ios" leaves D1. Protocol is a number picking a version: empty counts as 0 and
  // finds 2.5, "1x" is read as 1 and finds 12.0, 4 finds 14.1, and 7 filters nothing. AccessLevel
  // 1 finds the blocked D2 and also D3, whose letter is A but which has remote_wipe and
  // version_enforcement set. Names not recognised, a lower-case "type" among them, are ignored.
  const struct {
    std::string Who, Filter, Ids;
  } cases[] = {
      {"", "", "D1,D2,D3,D4,D5"},
      {"example.org", "", "D1,D2"},
      {"alice@example.org", "", "D1"},
      {"a_b.org", "", "D4"},  // "_" is no wildcard in a domain
      {"", "Type=IPH", "D1"},
      {"", "Type=i&OS=ios", "D1"},
      {"", "Type=", "D1,D2,D3,D4,D5"},
      {"", "Type=100%", "D5"},
      {"", "Type=1%", ""},
      {"", "Model=iphone5,1", "D1"},
      {"", "Name=work", "D1"},
      {"", "Account=BOB", "D2"},
      {"", "Device=D3", "D3"},
      {"", "Search=ali", "D1"},
      {"alice@example.org", "Search=ali", ""},  // user_id is not searched for an address
      {"", "Search=andr", "D2"},
      {"", "Protocol=", "D2"},
      {"", "Protocol=1x", "D3"},
      {"", "Protocol=4", "D1"},
      {"", "Protocol=7", "D1,D2,D3,D4,D5"},
      {"", "AccessLevel=0", "D1,D4"},
      {"", "AccessLevel=1", "D2,D3"},
      {"", "AccessLevel=2", "D5"},
      {"", "AccessLevel=3", "D1,D2,D3,D4,D5"},
      {"", "Unknown=1&type=ipad", "D1,D2,D3,D4,D5"},
      {"", "Type=x' OR 'a'='a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(M::GetDeviceListXML(c.Who, c.Filter)), c.Ids) << c.Who << " " << c.Filter;

  // Unset values drop their element: D1's registration time of 0 is not written, and D2 shows
  // neither model nor friendly name. The wipe letter becomes a number, "F" giving 0 and "U" giving
  // -1.
  EXPECT_EQ(M::GetDeviceListXML("example.org", ""),
            "<devices><device account_id=\"alice@example.org\" device_id=\"D1\"><devicetype>iPhone</devicetype>"
            "<lastsync>1386000000</lastsync><remotewipe>0</remotewipe><protocolversion>14.1</protocolversion>"
            "<model>iPhone5,1</model><friendly_name>Work phone</friendly_name><os>iOS 7</os>"
            "<access_level>A</access_level></device>"
            "<device account_id=\"bob@example.org\" device_id=\"D2\"><devicetype>Android</devicetype>"
            "<lastsync>1385500000</lastsync>"
            "<remotewipe>-1</remotewipe><protocolversion>2.5</protocolversion><os>Android 4</os>"
            "<access_level>B</access_level><registered>1385000000</registered></device></devices>");
  // No match is still an answer, the empty root element.
  EXPECT_EQ(M::GetDeviceListXML("nobody.org", ""), "<devices/>");
}

TEST_P(ActiveSyncAccessTest, SettingsViewAgainstTheProvision) {
  // D1 stores no settings and so shows the defaults, Folders=9 being mail (1) plus archive (8).
  AddDevice("alice@example.org", "D1");
  AddDevice("alice@example.org", "D2", "settings", "'Folders=53&Mails=1;4&Events=0;2&Tasks=7&Notes=14'");
  AddDevice("alice@example.org", "D3", "settings", "'Folders=3&Tasks=0&Notes=5'");
  EXPECT_EQ(M::GetSettingsXML("alice@example.org", "D1"),
            "<settings><folders><groupware>0</groupware><mail>1</mail><archive>1</archive><public>0</public>"
            "<shared>0</shared></folders><mails><enabled>0</enabled><interval>2</interval>"
            "<maxinterval>0</maxinterval></mails><events><enabled>0</enabled><interval>1</interval>"
            "<maxinterval>0</maxinterval></events><tasks><enabled>0</enabled><merge>1</merge>"
            "<incomplete>0</incomplete></tasks><notes><enabled>0</enabled><merge>1</merge></notes></settings>");
  // Added after D1 was read, so D1 shows 0 for both longest intervals. In D2's view the mail limit
  // is in force and shows 3; the event limit is switched off by its leading 0 and shows 0, not 4.
  AddProvision("example.org", "*", "*", "MailAge=1;3&EventAge=0;4");
  EXPECT_EQ(M::GetSettingsXML("alice@example.org", "D2"),
            "<settings><folders><groupware>2</groupware><mail>1</mail><archive>0</archive><public>1</public>"
            "<shared>1</shared></folders><mails><enabled>1</enabled><interval>4</interval>"
            "<maxinterval>3</maxinterval></mails><events><enabled>0</enabled><interval>2</interval>"
            "<maxinterval>0</maxinterval></events><tasks><enabled>1</enabled><merge>1</merge>"
            "<incomplete>1</incomplete></tasks><notes><enabled>3</enabled><merge>1</merge></notes></settings>");
  // The view reads back as the stored settings.
  EXPECT_EQ(M::SettingsStructureToString(M::SettingsXMLToStructure(M::GetSettingsXML("alice@example.org", "D2"))),
            "Folders=53&Mails=1;4&Events=0;2&Tasks=7&Notes=14");
  // Folders=3 is mail (1) plus 2, which is groupware level 1. D2's 53 = 1 + 4 + 16 + 32 has the 4
  // instead, which is level 2, together with the public and shared folders.
  const std::string d3 = M::GetSettingsXML("alice@example.org", "D3");
  EXPECT_NE(d3.find("<groupware>1</groupware>"), std::string::npos) << d3;
  EXPECT_NE(d3.find("<notes><enabled>2</enabled><merge>0</merge></notes>"), std::string::npos) << d3;
  // The view belongs to one device of one address; without either of them the answer is empty.
  EXPECT_EQ(M::GetSettingsXML("", "D1"), "");
  EXPECT_EQ(M::GetSettingsXML("alice@example.org", ""), "");
}

// The clock is a function without arguments, so the time it gives has to be kept outside it.
int64_t gNow = 0;
int64_t TestNow() { return gNow; }

TEST_P(ActiveSyncAccessTest, SMSGatewayCheckWithinFifteenMinutes) {
  gNow = 1700000000;
  // The clock is shared by the whole process: the previous one is kept and put back at the end, or
  // later tests would run at this fixed time.
  const TActiveSyncClock previous = SetActiveSyncClock(TestNow);
  // The device ids are given explicitly because the gateway rows below refer to them.
  AddDevice("alice@example.org", "G1", "device_id,access_level,outbound_sms,outbox_sync", "11,'A','T',0");
  AddDevice("bob@example.org", "G2", "device_id,access_level,outbound_sms,outbox_sync",
            "12,'B','T'," + std::to_string(gNow));
  // Bob's and carol's devices have an outbox time of this very moment, so age cannot be what
  // refuses them.
  AddDevice("carol@example.org", "G3", "device_id,access_level,outbound_sms,outbox_sync",
            "13,'A','F'," + std::to_string(gNow));
  for (const char* row : {"('alice@example.org',11)", "('bob@example.org',12)", "('carol@example.org',13)"})
    Exec(std::string("INSERT INTO sms_gateways (user_id,device_id) VALUES ") + row);
  const struct {
    int64_t Age;
    bool Sends;
  } ages[] = {{0, true}, {899, true}, {900, false}, {901, false}};
  // Fifteen minutes are 900 seconds, and the limit is exclusive: an age of 899 still sends, 900
  // does not.
  for (const auto& a : ages) {
    Exec("UPDATE devices SET outbox_sync=" + std::to_string(gNow - a.Age) + " WHERE device_id=11");
    EXPECT_EQ(M::CheckUserSMSSupport("alice@example.org"), a.Sends) << a.Age;
  }
  EXPECT_FALSE(M::CheckUserSMSSupport("bob@example.org")) << "blocked device";
  EXPECT_FALSE(M::CheckUserSMSSupport("carol@example.org")) << "outbound SMS off";
  EXPECT_FALSE(M::CheckUserSMSSupport("dave@example.org")) << "no gateway";
  EXPECT_FALSE(M::CheckUserSMSSupport(""));
  SetActiveSyncClock(previous);
}

// Runs each test once per database kind and puts the kind's name into the test's name. GoogleTest
// wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ActiveSyncAccessTest, ::testing::Values(kSQLite, kMariaDB),
                         [](const auto& info) { return std::string(info.param.Name); });

// Every operation gives its empty or neutral answer when the configured
// database cannot be reached.
TEST(ActiveSyncAccessReachTest, UnreachableDatabase) {
  test::TempDir tmp;
  test::TScopedSettings settings;
  // A plain file stands where the database path needs a directory, so the database can be neither
  // opened nor created there.
  std::ofstream(tmp / "file") << "x";
  settings->ActiveSyncDBConnection = "sqlite:" + (tmp / "file/sync.db");
  EXPECT_EQ(M::GetProvisionXML("", ""), "");
  EXPECT_EQ(M::GetRuleListXML(), "");
  // A failed lookup does not count as a reached device limit, so the permission stays granted.
  EXPECT_TRUE(M::GetAccessPermission("a@example.org"));
  // Empty text, where a reachable database without devices gives an empty root element.
  EXPECT_EQ(M::GetDeviceListXML("", ""), "");
  EXPECT_EQ(M::GetSettingsXML("a@example.org", "D1"), "");
  EXPECT_FALSE(M::CheckUserSMSSupport("a@example.org"));
  // With no rules to read, the level and the settings both fall back to the server's.
  EXPECT_EQ(M::GetAccessAndSettings("", "Phone", "", ""), "Access=A&" + M::GetGlobalSettings());
}

}  // namespace
}  // namespace gs
