// The management commands on SQLite and MariaDB: the device commands, the
// provision commands with the devices they mark, access levels on every
// level, the rule commands, bad documents and failing statements; and the
// command documents CreateCommandXML builds.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "sync/tests/ActiveSyncFixture.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

using M = TActiveSyncManagement;
using TRows = std::vector<std::string>;

class ActiveSyncCommandsTest : public test::ActiveSyncFixture {
protected:
  // Gives every test the same five devices, all unmarked and without a wipe, under fixed ids so
  // that results can be compared as plain numbers.
  void SetUp() override {
    ActiveSyncFixture::SetUp();
    // A skip or a fatal failure in the base class only returns from that function. Without this
    // check the inserts would run with no database behind them.
    if (IsSkipped() || HasFatalFailure()) return;
    // The name D1 is used by three different addresses, so a command that matched the device name
    // alone would change too many rows.
    AddDevice("alice@example.org", "D1", "device_id,new_provision,remote_wipe", "11,'F','F'");
    AddDevice("alice@example.org", "D2", "device_id,new_provision,remote_wipe", "12,'F','F'");
    AddDevice("bob@example.org", "D1", "device_id,new_provision,remote_wipe", "13,'F','F'");
    // This domain differs from example.org only at the dot, which catches a comparison that treats
    // the dot as a wildcard.
    AddDevice("x@exampleXorg", "D9", "device_id,new_provision,remote_wipe", "14,'F','F'");
    AddDevice("y@other.net", "D1", "device_id,new_provision,remote_wipe", "15,'F','F'");
  }
  // The devices marked to fetch their provision again.
  TRows Marked() { return Rows("SELECT device_id FROM devices WHERE new_provision='T' ORDER BY device_id"); }
  // Marks stay until they are cleared, so a test with several steps calls this before each one.
  void Unmark() { Exec("UPDATE devices SET new_provision='F'"); }
};

TEST_P(ActiveSyncCommandsTest, DeviceCommands) {
  // Both of alice's devices get a row in each table; only those of D1 may go when it is deleted.
  for (const char* table : {"folders", "dummy_folders", "items", "push"})
    for (const char* id : {"11", "12"})
      Exec(std::string("INSERT INTO ") + table + " (device_id,folder_id) VALUES (" + id + ",'f')");
  Exec("INSERT INTO sms_gateways (user_id,device_id) VALUES ('alice@example.org',11)");
  Exec("INSERT INTO sms_gateways (user_id,device_id) VALUES ('bob@example.org',12)");

  // The address and the device name together choose the row: of the three devices called D1 only
  // id 11 is changed.
  EXPECT_TRUE(M::ProcessCommand("<setwipe account_id=\"alice@example.org\" device_id=\"D1\"/>"));
  EXPECT_EQ(Rows("SELECT device_id FROM devices WHERE remote_wipe='T'"), TRows{"11"});
  // An unknown device: True, nothing changed (the client treats it as sent).
  EXPECT_TRUE(M::ProcessCommand("<setwipe account_id=\"alice@example.org\" device_id=\"D7\"/>"));
  EXPECT_EQ(Rows("SELECT device_id FROM devices WHERE remote_wipe='T'"), TRows{"11"});
  EXPECT_TRUE(M::ProcessCommand("<resetwipe account_id=\"alice@example.org\" device_id=\"D1\"/>"));
  // Taking back the wipe also marks the device to fetch its provision again; the mark was "F"
  // until here.
  EXPECT_EQ(Rows("SELECT remote_wipe,new_provision FROM devices WHERE device_id=11"), TRows{"F|T"});

  // The entities are resolved before storing and the apostrophe arrives unchanged, so the row
  // holds the name as a person would type it.
  EXPECT_TRUE(M::ProcessCommand("<setname account_id=\"alice@example.org\" device_id=\"D2\">Al's &lt;phone&gt;</setname>"));
  EXPECT_EQ(Rows("SELECT friendly_name FROM devices WHERE device_id=12"), TRows{"Al's <phone>"});
  EXPECT_TRUE(M::ProcessCommand("<setsettings account_id=\"alice@example.org\" device_id=\"D2\">Folders=1&amp;Tasks=4</setsettings>"));
  EXPECT_EQ(Rows("SELECT settings FROM devices WHERE device_id=12"), TRows{"Folders=1&Tasks=4"});
  EXPECT_TRUE(M::ProcessCommand(
      "<setsettingsxml account_id=\"alice@example.org\" device_id=\"D2\"><settings><folders><groupware>2</groupware>"
      "<mail>1</mail><archive>0</archive></folders><tasks><enabled>1</enabled></tasks></settings></setsettingsxml>"));
  // Groupware level 2 counts 4 and mail 1, so Folders is 5; archive, part of the default 9, is
  // switched off. Tasks is 4 for enabled plus 2 for the merge flag, which the document leaves out.
  // What is missing comes from the defaults, not from the row: the Tasks=4 stored just before had
  // no merge flag.
  EXPECT_EQ(Rows("SELECT settings FROM devices WHERE device_id=12"),
            TRows{"Folders=5&Mails=0;2&Events=0;1&Tasks=6&Notes=2"});
  EXPECT_TRUE(M::ProcessCommand("<setaccesslevel account_id=\"alice@example.org\" device_id=\"D2\">B</setaccesslevel>"));
  EXPECT_EQ(Rows("SELECT access_level FROM devices WHERE device_id=12"), TRows{"B"});

  // "delete": every device table in order, then the gateway row; only D1's.
  EXPECT_TRUE(M::ProcessCommand("<delete account_id=\"alice@example.org\" device_id=\"D1\"/>"));
  EXPECT_EQ(Rows("SELECT device_id FROM devices WHERE user_id='alice@example.org'"), TRows{"12"});
  for (const char* table : {"folders", "dummy_folders", "items", "push"})
    EXPECT_EQ(Rows(std::string("SELECT device_id FROM ") + table), TRows{"12"}) << table;
  // The gateway row of the other device is kept.
  EXPECT_EQ(Rows("SELECT user_id FROM sms_gateways"), TRows{"bob@example.org"});
  // Deleting what is no longer there succeeds, so a command may be sent twice.
  EXPECT_TRUE(M::ProcessCommand("<delete account_id=\"alice@example.org\" device_id=\"D1\"/>")) << "gone already";
  // Five devices less the one deleted: the second command removed nothing more.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM devices"), TRows{"4"});
}

// A provision command marks the devices below its level, so that they fetch the new text, but only
// when it really changed a row.
TEST_P(ActiveSyncCommandsTest, ProvisionCommandsMarkTheirDevices) {
  // The steps build on each other: each expects the rows the earlier ones left behind, so they
  // cannot be reordered or removed one by one.
  const struct {
    std::string Command;
    bool Result;
    TRows Provisions, Marked;
  } steps[] = {
      // A domain: its addresses' devices, not those of a look-alike domain.
      {"<setprovision account_id=\"example.org\">Push=1</setprovision>", true, {"example.org|*|*|Push=1"},
       {"11", "12", "13"}},
      // The same text again changes nothing and marks nothing.
      {"<setprovision account_id=\"example.org\">Push=1</setprovision>", true, {"example.org|*|*|Push=1"}, {}},
      {"<setprovision account_id=\"example.org\">Push=0</setprovision>", true, {"example.org|*|*|Push=0"},
       {"11", "12", "13"}},
      // One device of a user.
      {"<setprovision account_id=\"alice@example.org\" device_id=\"D1\">Wipe=1;4</setprovision>", true,
       {"example.org|*|*|Push=0", "example.org|alice|D1|Wipe=1;4"}, {"11"}},
      // A level without a row of its own.
      {"<deleteprovision account_id=\"bob@example.org\"/>", true,
       {"example.org|*|*|Push=0", "example.org|alice|D1|Wipe=1;4"}, {}},
      {"<deleteprovision account_id=\"alice@example.org\" device_id=\"D1\"/>", true, {"example.org|*|*|Push=0"},
       {"11"}},
      // The server: every device.
      {"<setprovision>HTML=0</setprovision>", true, {"*|*|*|HTML=0", "example.org|*|*|Push=0"},
       {"11", "12", "13", "14", "15"}},
      {"<setprovision account_id=\"o'neil@example.org\">Push=1</setprovision>", true,
       {"*|*|*|HTML=0", "example.org|*|*|Push=0", "example.org|o'neil|*|Push=1"}, {}},
  };
  // Clearing the marks first leaves just the devices of the current step. Storing "Push=1" a
  // second time therefore expects none, and deleting bob's missing row does not mark his device
  // 13.
  for (const auto& step : steps) {
    Unmark();
    EXPECT_EQ(M::ProcessCommand(step.Command), step.Result) << step.Command;
    // The server's row has "*" as its domain, which sorts before letters, so it is expected first
    // although it is stored later.
    EXPECT_EQ(Rows("SELECT domain,user,device,provision FROM provisions ORDER BY domain,user,device"),
              step.Provisions)
        << step.Command;
    // The server's step marks all five devices, including those of example.org, which has a
    // provision of its own. The address with the apostrophe owns no device, so its row is stored
    // and nothing is marked.
    EXPECT_EQ(Marked(), step.Marked) << step.Command;
  }
  // Alice's device row was deleted and she has no user row, so D2 takes the domain's text; 2 says
  // it came from the domain.
  EXPECT_EQ(M::GetProvisionXML("alice@example.org", "D2"), "<provision inherit=\"2\">Push=0</provision>");
}

// Without a device the command goes by the account id: an address changes the account, a domain
// its configuration, and none at all the server's record. Only the first letter of the text is
// kept.
TEST_P(ActiveSyncCommandsTest, AccessLevelOnEveryLevel) {
  // An account: its record gets the first letter; the device rows stay.
  EXPECT_TRUE(M::ProcessCommand("<setaccesslevel account_id=\"alice@example.org\">Qx</setaccesslevel>"));
  EXPECT_EQ(M::GetAccessLevel("alice@example.org"), "Q");
  TUserSetting alice;
  // The level is saved as part of the whole account record, so another field is read back to show
  // that it survived.
  ASSERT_TRUE(GetAccountSetting("alice@example.org", alice));
  EXPECT_EQ(alice.Get(UserFields::Password), "pw-alice") << "the rest of the record is kept";
  // The five devices still share one empty level: the account's level is not copied to its
  // devices.
  EXPECT_EQ(Rows("SELECT DISTINCT access_level FROM devices"), TRows{""});
  // A command without text clears the level again.
  EXPECT_TRUE(M::ProcessCommand("<setaccesslevel account_id=\"alice@example.org\"/>"));
  EXPECT_EQ(M::GetAccessLevel("alice@example.org"), "");
  // Unknown accounts and domains: True, nothing stored.
  EXPECT_TRUE(M::ProcessCommand("<setaccesslevel account_id=\"nobody@example.org\">B</setaccesslevel>"));
  EXPECT_TRUE(M::ProcessCommand("<setaccesslevel account_id=\"unknown.org\">B</setaccesslevel>"));
  EXPECT_EQ(M::GetAccessLevel("unknown.org"), "");

  EXPECT_TRUE(M::ProcessCommand("<setaccesslevel account_id=\"other.net\">Block</setaccesslevel>"));
  EXPECT_EQ(M::GetAccessLevel("other.net"), "B");
  // Loads the domain's configuration itself, so the check does not rest on GetAccessLevel alone.
  TDomainConfig other;
  ASSERT_TRUE(LoadDomainConfig("other.net", other));
  EXPECT_EQ(other.Get(TDomainConfig::ABQStatus), "B");

  // The server: the record in memory, published at once.
  EXPECT_TRUE(M::ProcessCommand("<setaccesslevel>Quarantine</setaccesslevel>"));
  // Both places matter: the record is what was changed, and GetAccessLevel answers from the
  // published settings.
  EXPECT_EQ(MailServer().Get(TMailServer::ActiveSyncAccessLevel), "Q");
  EXPECT_EQ(M::GetAccessLevel(""), "Q");
  // Without an account and a device the settings become the server's default for devices that no
  // rule gives any.
  EXPECT_TRUE(M::ProcessCommand("<setsettings>Folders=3&amp;Notes=4</setsettings>"));
  EXPECT_EQ(M::GetGlobalSettings(), "Folders=3&Notes=4");
}

TEST_P(ActiveSyncCommandsTest, RuleCommands) {
  const std::string rule =
      "<characteristic>1</characteristic><query>iPhone</query><access_level>Q</access_level>"
      "<settings>Folders=1</settings><description>it's a phone</description>";
  // No rule identifier means a new rule, and the database numbers it; in the empty table it
  // becomes 1.
  EXPECT_TRUE(M::ProcessCommand("<setrulexml active=\"T\">" + rule + "</setrulexml>"));
  const TRows stored = {"1|T|1|iPhone|Q|it's a phone|Folders=1"};
  const std::string all = "SELECT rule_id,active,characteristic,query,access_level,description,settings FROM rules";
  EXPECT_EQ(Rows(all), stored);
  {
    // The same characteristic and query again: refused by the database,
    // logged, and reported (the rule is not stored twice).
    test::TErrorLogCapture log;
    EXPECT_FALSE(M::ProcessCommand("<setrulexml active=\"F\">" + rule + "</setrulexml>"));
    EXPECT_FALSE(log.Lines().empty());
  }
  EXPECT_EQ(Rows(all), stored);
  EXPECT_TRUE(M::ProcessCommand(
      "<setrulexml rule_id=\"1\" active=\"F\"><characteristic>2</characteristic><query>tablet</query>"
      "<access_level>B</access_level></setrulexml>"));
  // With an identifier the command replaces the whole rule: description and settings, left out of
  // the document, end up empty instead of keeping their old text.
  EXPECT_EQ(Rows(all), TRows{"1|F|2|tablet|B||"});
  // A rule identifier must be a number; nothing is run otherwise.
  for (const char* bad : {"1 OR 1=1", "1;DROP TABLE rules", "x", " 1", "1.0"}) {
    EXPECT_FALSE(M::ProcessCommand(std::string("<deleterule rule_id=\"") + bad + "\"/>")) << bad;
    // An identifier that is present but invalid must not turn into an insert; the unchanged table
    // below shows that it did not.
    EXPECT_FALSE(M::ProcessCommand(std::string("<setrulexml rule_id=\"") + bad + "\"/>")) << bad;
  }
  EXPECT_FALSE(M::ProcessCommand("<deleterule/>"));
  EXPECT_EQ(Rows(all), TRows{"1|F|2|tablet|B||"});
  // A well-formed number without a rule is no error, just as with an unknown device.
  EXPECT_TRUE(M::ProcessCommand("<deleterule rule_id=\"7\"/>"));
  EXPECT_TRUE(M::ProcessCommand("<deleterule rule_id=\"1\"/>"));
  EXPECT_TRUE(Rows(all).empty());
}

// A document is refused when it cannot be read, is too long, or lacks the attributes its command
// needs.
TEST_P(ActiveSyncCommandsTest, BadDocumentsChangeNothing) {
  const std::string bad[] = {
      "",
      "not xml at all",
      "<",
      "<!-- only a comment -->",
      "<setwipe/>",                     // no account, no device
      "<delete account_id=\"\"/>",      // empty attributes count as missing
      "<setname>x</setname>",
      "<deleterule rule_id=\"\"/>",
      std::string(kMaxActiveSyncXML + 1, ' '),
  };
  // The message is cut to 40 characters because the last document is longer than the size limit.
  for (const std::string& text : bad) EXPECT_FALSE(M::ProcessCommand(text)) << text.substr(0, 40);
  // An unknown command with a device: recognised as nothing to do.
  EXPECT_TRUE(M::ProcessCommand("<reboot account_id=\"alice@example.org\" device_id=\"D1\"/>"));
  // All five devices are still as SetUp made them, after the refused documents and after the
  // unknown command.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM devices WHERE remote_wipe='F' AND new_provision='F'"), TRows{"5"});
  EXPECT_TRUE(Rows("SELECT * FROM provisions").empty());
}

// A statement that fails ends the command with False; what ran before it
// stays done.
TEST_P(ActiveSyncCommandsTest, FailingStatementIsReported) {
  // The delete goes through devices, folders, dummy_folders and items in that order. With the
  // third table gone it has emptied the first two and never reaches items, whose row must still be
  // there.
  Exec("INSERT INTO folders (device_id,folder_id) VALUES (11,'f')");
  Exec("INSERT INTO items (device_id,folder_id) VALUES (11,'f')");
  Exec("DROP TABLE dummy_folders");  // not counted: the schema stays as it is
  test::TErrorLogCapture log;
  EXPECT_FALSE(M::ProcessCommand("<delete account_id=\"alice@example.org\" device_id=\"D1\"/>"));
  EXPECT_FALSE(log.Lines().empty());
  EXPECT_TRUE(Rows("SELECT device_id FROM devices WHERE device_id=11").empty());
  EXPECT_TRUE(Rows("SELECT device_id FROM folders").empty());
  // This row shows that the command stopped at the failing statement instead of going on to the
  // remaining tables.
  EXPECT_EQ(Rows("SELECT device_id FROM items"), TRows{"11"});
}

// The same tests run against each database kind, with the kind's name in the test's name to tell
// failures apart.
INSTANTIATE_TEST_SUITE_P(Kinds, ActiveSyncCommandsTest, ::testing::Values(kSQLite, kMariaDB),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ActiveSyncCommandsReachTest, UnreachableDatabase) {
  test::TempDir tmp;
  test::TScopedSettings settings;
  // A plain file where the path needs a directory makes the database impossible to open or create.
  std::ofstream(tmp / "file") << "x";
  settings->ActiveSyncDBConnection = "sqlite:" + (tmp / "file/sync.db");
  EXPECT_FALSE(M::ProcessCommand("<setwipe account_id=\"a@example.org\" device_id=\"D1\"/>"));
  // Even a command meant for the server's record answers False here, although on a reachable
  // database it changes that record and no device.
  EXPECT_FALSE(M::ProcessCommand("<setsettings>Folders=1</setsettings>"));
}

// The rule commands have no document of this form, so for them the builder gives a null pointer; a
// caller has to check before using the result.
TEST(ActiveSyncCommandXMLTest, EveryCommand) {
  const struct {
    TActiveSyncCommand Command;
    const char* Element;
  } cases[] = {
      {ascSetProvision, "setprovision"}, {ascDeleteProvision, "deleteprovision"},
      {ascSetAccessLevel, "setaccesslevel"}, {ascAddRule, nullptr},
      {ascUpdateRule, nullptr},          {ascDeleteRule, nullptr},
      {ascSetSettings, "setsettings"},   {ascRemoteWipe, "setwipe"},
      {ascResetWipe, "resetwipe"},       {ascDelete, "delete"},
      {ascSetName, "setname"},           {ascSetSettingsXML, "setsettingsxml"},
  };
  for (const auto& c : cases) {
    const std::unique_ptr<TXMLObject> doc = M::CreateCommandXML(c.Command, "a@x", "D1", "", xetXML);
    // Nothing more can be compared without a document, so the loop goes on to the next command.
    if (!c.Element) {
      EXPECT_EQ(doc, nullptr) << int(c.Command);
      continue;
    }
    ASSERT_NE(doc, nullptr) << c.Element;
    // An empty value gives an element closed in place, with the account before the device.
    EXPECT_EQ(doc->XML(false, false), std::string("<") + c.Element + " account_id=\"a@x\" device_id=\"D1\"/>");
  }
  // With xetXML the value counts as text, so its markup is escaped.
  EXPECT_EQ(M::CreateCommandXML(ascSetName, "a@x", "D1", "My <phone>", xetXML)->XML(false, false),
            "<setname account_id=\"a@x\" device_id=\"D1\">My &lt;phone&gt;</setname>");
  // An empty account or device leaves its attribute out altogether, which is how a command
  // addresses the server.
  EXPECT_EQ(M::CreateCommandXML(ascSetAccessLevel, "", "", "B", xetXML)->XML(false, false),
            "<setaccesslevel>B</setaccesslevel>");
  // xetNone keeps markup: a settings document travels as it is and reads back.
  const std::string settings = "<settings><tasks><enabled>1</enabled></tasks></settings>";
  const std::string command =
      M::CreateCommandXML(ascSetSettingsXML, "a@x", "D1", settings, xetNone)->XML(false, false);
  EXPECT_EQ(command, "<setsettingsxml account_id=\"a@x\" device_id=\"D1\">" + settings + "</setsettingsxml>");
  // The reader accepts the settings inside the command element as well as on their own. Tasks come
  // to 6: enabled is 4, and the merge flag, missing in the document, adds its default 2.
  EXPECT_EQ(M::SettingsXMLToStructure(command).TasksSync, 6);
}

}  // namespace
}  // namespace gs
