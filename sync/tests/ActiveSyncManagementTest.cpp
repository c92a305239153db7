// Device policy records: the provision and settings strings both ways, the
// readers of the administration client's XML with missing, extra and broken
// parts, and the letters the database carries.
#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/XMLUnit.h"
#include "sync/ActiveSyncManagement.h"

namespace gs {
namespace {

using M = TActiveSyncManagement;

// Checks the conversions of TActiveSyncManagement between structures and text, with no database
// involved. Structures are written to strings and read back, then the XML readers are fed tables
// of inputs beside the complete result expected of each. Broken input does not surface as an error
// in these tests: it shows as defaults, as the values read before the break, or as an empty list.
// How strict a reader is with numbers differs from one to the next, so the expectations of one
// cannot be carried over to another. The string here also fixes the order of the items.
constexpr char kDefaultProvisionString[] =
    "Security=0&PWLength=0;4&PWSimple=1&PWAlpha=0&PWCharsets=0;1&PWRecovery=0&PWExpire=0;1&PWHistory=0;1&"
    "Inactivity=0;5&Wipe=0;8&Encryption=0&Refresh=0;24&AllowAll=1&Push=0&MailAge=0;2&MailSize=0;0&HTML=1&"
    "Attach=1&AttachSize=0;0&EventAge=0;1&Protocol=0;3&MaxDevices=0;1&Device=0&Application=0";

// The items go in as they are, so the "&" between them stands unescaped in the element's text and
// the provision reader has to accept that.
std::string ProvisionXML(const std::string& items, const std::string& inherit = "0") {
  return "<provision inherit=\"" + inherit + "\">" + items + "</provision>";
}

TEST(ActiveSyncProvisionTest, StringOfDefaultsAndClampedCopy) {
  EXPECT_EQ(M::ProvisionStructureToString(DefaultProvision), kDefaultProvisionString);

  TActiveSyncProvision p = DefaultProvision;
  // Above the limit of 16 and, on the next line, below the minimum of 1, so the string must show
  // 16 and 1 instead of these values.
  p.PasswordLength = 40;
  p.MaxDevices = 0;
  // With the force flag this is written as "1;2": the flag first, then the number of the version.
  p.Version = ctEAS121;
  p.VersionForce = true;
  const std::string s = M::ProvisionStructureToString(p);
  EXPECT_NE(s.find("&PWLength=0;16&"), std::string::npos) << s;
  EXPECT_NE(s.find("&MaxDevices=0;1&"), std::string::npos) << s;
  EXPECT_NE(s.find("&Protocol=1;2&"), std::string::npos) << s;
  EXPECT_EQ(p.PasswordLength, 40);  // the argument is left as it was
  EXPECT_EQ(p.MaxDevices, 0);
}

// Both bounds are tried for each limited field. For PasswordLength, 1 becomes 2 and 17 becomes 16.
TEST(ActiveSyncProvisionTest, ValidationClampsToTheNearerBound) {
  struct TCase {
    // A pointer to member lets one loop set and read a different field for each row.
    int32_t TActiveSyncProvision::*Field;
    int32_t Low, LowBound, High, HighBound;
  } const kCases[] = {
      {&TActiveSyncProvision::PasswordLength, 1, 2, 17, 16},
      {&TActiveSyncProvision::ExpirationDays, 0, 1, 1000, 999},
      {&TActiveSyncProvision::HistoryItems, -5, 1, 100, 99},
      {&TActiveSyncProvision::InactivityTime, -1, 0, 121, 120},
      {&TActiveSyncProvision::WipeThreshold, 3, 4, 17, 16},
      {&TActiveSyncProvision::RefreshInterval, 0, 1, 10000, 9999},
      {&TActiveSyncProvision::MailSize, -1, 0, 1022977, 1022976},
      {&TActiveSyncProvision::AttachmentSize, -1, 0, 2000000, 1022976},
      {&TActiveSyncProvision::MaxDevices, 0, 1, 100, 99},
  };
  for (const TCase& c : kCases) {
    TActiveSyncProvision p = DefaultProvision;
    p.*c.Field = c.Low;
    // Works on the structure in place, which is why the same p can be given the next value
    // straight away.
    M::ProvisionStructureValidation(p);
    EXPECT_EQ(p.*c.Field, c.LowBound);
    p.*c.Field = c.High;
    M::ProvisionStructureValidation(p);
    EXPECT_EQ(p.*c.Field, c.HighBound);
    p.*c.Field = c.LowBound;  // a value inside stays
    M::ProvisionStructureValidation(p);
    EXPECT_EQ(p.*c.Field, c.LowBound);
  }
  // Numbers without limits are carried unchanged.
  TActiveSyncProvision p = DefaultProvision;
  // Neither field has a range, so a negative and a very large number both have to come through.
  p.Encryption = -7;
  p.Device = 123456;
  M::ProvisionStructureValidation(p);
  EXPECT_EQ(p.Encryption, -7);
  EXPECT_EQ(p.Device, 123456);
}

// Each value lies inside its limits. One outside would be clamped when the string is written and
// the comparison at the end would fail.
TEST(ActiveSyncProvisionTest, RoundTripThroughXML) {
  TActiveSyncProvision p = DefaultProvision;
  p.SecurityEnabled = true;
  p.PasswordForce = true;
  p.PasswordLength = 9;
  p.SimplePassword = false;
  p.CharsetsForce = true;
  p.Charsets = 3;
  p.WipeEnabled = true;
  p.WipeThreshold = 12;
  p.Encryption = 2;
  p.MailsAgeFilterForce = true;
  p.MailsAgeFilter = 5;
  p.AttachmentSize = 1000;
  p.EventsAgeFilter = 4;
  p.Version = ctEAS141;
  p.MaxDevicesForce = true;
  p.MaxDevices = 7;
  p.Application = 3;
  // The string carries no inherit value, so it travels in the attribute: 2 is read as ctDomain.
  TActiveSyncProvision read = M::ProvisionXMLToStructure(ProvisionXML(M::ProvisionStructureToString(p), "2"));
  EXPECT_EQ(read.Inherit, ctDomain);
  // Checked above already, and set equal so that the comparison of whole structures is about the
  // items alone.
  read.Inherit = p.Inherit;
  EXPECT_EQ(read, p);
}

TEST(ActiveSyncProvisionTest, ReadingItems) {
  struct TCase {
    const char* Name;
    std::string XML;
    TActiveSyncProvision Expected;
  };
  // Builds an expected result from the defaults plus the differences a case names. Inherit is
  // ctNone because ProvisionXML writes inherit="0" unless told otherwise. Cases without any
  // element compare with DefaultProvision itself, since no attribute is read there.
  const auto with = [](auto change) {
    TActiveSyncProvision p = DefaultProvision;
    p.Inherit = ctNone;
    change(p);
    return p;
  };
  const TCase kCases[] = {
      {"missing keys keep defaults", ProvisionXML("PWSimple=0"), with([](auto& p) { p.SimplePassword = false; })},
      {"unknown keys and items without = are passed over", ProvisionXML("Bogus=1;2&Security&HTML=0&security=1"),
       with([](auto& p) { p.HTMLMail = false; })},
      {"a Boolean is true only for exactly 1", ProvisionXML("Security=yes&Push=1&AllowAll=2"),
       with([](auto& p) {
         // Security=yes leaves its flag off, and AllowAll=2 turns off one that is on by default: a
         // value other than "1" means false, not "unchanged".
         p.DirectPush = true;
         p.AllowAll = false;
       })},
      {"old protocol item 0 forces 2.5", ProvisionXML("Protocol=0"), with([](auto& p) {
         // In the old form with one number, 0 stands for the version and the force flag together.
         // The next case, 3, sets the version and leaves the flag off.
         p.Version = ctEAS25;
         p.VersionForce = true;
       })},
      {"old protocol item 3", ProvisionXML("Protocol=3"), with([](auto& p) { p.Version = ctEAS140; })},
      {"protocol out of range keeps the version, flag set", ProvisionXML("Protocol=1;9"),
       with([](auto& p) { p.VersionForce = true; })},
      {"charsets out of range keeps the number", ProvisionXML("PWCharsets=1;7"),
       with([](auto& p) { p.CharsetsForce = true; })},
      {"mail and event age ranges", ProvisionXML("MailAge=1;6&EventAge=0;4"),
       with([](auto& p) {
         // The flag of MailAge=1;6 is taken, but 6 is out of range and the age keeps its default
         // 2. These ages are ignored when out of range, not clamped. The 4 for events is still
         // allowed.
         p.MailsAgeFilterForce = true;
         p.EventsAgeFilter = 4;
       })},
      {"out-of-range numbers are clamped", ProvisionXML("PWLength=1;40&Wipe=1;1&Refresh=0;-3"),
       with([](auto& p) {
         // 40 comes down to 16, 1 goes up to 4 and -3 goes up to 1. The flags in front of the
         // numbers are kept as given.
         p.PasswordForce = true;
         p.PasswordLength = 16;
         p.WipeEnabled = true;
         p.WipeThreshold = 4;
         p.RefreshInterval = 1;
       })},
      {"read-only folder items", ProvisionXML("Folders=11&Tasks=6&Notes=14"),
       with([](auto& p) {
         // These three are understood when read, though the string writer leaves them out, as the
         // default string shows.
         p.SelectedFolders = 11;
         p.TasksSync = 6;
         p.NotesSync = 14;
       })},
      // A number that is not whole ends the reading: earlier items stay, the
      // item's flag is set, later items are not read, nothing is clamped.
      {"a broken number stops the reading", ProvisionXML("Security=1&MaxDevices=0;0&PWLength=1;x&HTML=0"),
       with([](auto& p) {
         // MaxDevices stays 0 although its minimum is 1, because clamping comes after a complete
         // reading. PWLength sets its flag before its number fails, so the flag is on and the
         // length is still the default. HTML=0 is not reached.
         p.SecurityEnabled = true;
         p.MaxDevices = 0;
         p.PasswordForce = true;
       })},
      {"an empty second part stops it too", ProvisionXML("Wipe=1;&HTML=0"), with([](auto& p) { p.WipeEnabled = true; })},
      {"a pair without its second part stops it", ProvisionXML("Wipe=1&HTML=0"),
       with([](auto& p) { p.WipeEnabled = true; })},
      {"a one-part number that is not whole", ProvisionXML("Encryption=1.5&HTML=0"), with([](auto&) {})},
      {"an inherit that is no number reads as 0", ProvisionXML("Push=1", "abc"),
       with([](auto& p) { p.DirectPush = true; })},
      {"the element's name does not matter", "<x inherit=\"3\">Push=1</x>", with([](auto& p) {
         // Just the inherit attribute and the text matter; 3 is read as ctServer.
         p.Inherit = ctServer;
         p.DirectPush = true;
       })},
      {"escaped text is decoded", ProvisionXML("Push=1&amp;HTML=0"), with([](auto& p) {
         // Decoding comes before splitting: "&amp;" turns into the separator and gives two items.
         p.DirectPush = true;
         p.HTMLMail = false;
       })},
      {"no element gives the defaults", "just text", DefaultProvision},
      {"an empty text gives the defaults", "", DefaultProvision},
      {"only a closing tag gives the defaults", "</provision>", DefaultProvision},
  };
  // The case name is printed on failure, as the structures alone would not tell which input was
  // read.
  for (const TCase& c : kCases) EXPECT_EQ(M::ProvisionXMLToStructure(c.XML), c.Expected) << c.Name;
}

TEST(ActiveSyncSettingsTest, StringsBothWays) {
  EXPECT_EQ(M::SettingsStructureToString(DefaultSettings), "Folders=9&Mails=0;2&Events=0;1&Tasks=2&Notes=2");
  // An empty string is not an error, it means that nothing differs from the defaults.
  EXPECT_EQ(M::SettingsStringToStructure(""), DefaultSettings);

  TActiveSyncSettings s = DefaultSettings;
  s.SelectedFolders = 63;
  s.MailsAgeFilterForce = true;
  s.MailsAgeFilter = 5;
  s.EventsAgeFilter = 4;
  s.TasksSync = 7;
  s.NotesSync = 14;
  // Reading what was just written must give the same structure, so neither direction may alter a
  // value.
  EXPECT_EQ(M::SettingsStringToStructure(M::SettingsStructureToString(s)), s);

  // Lenient numbers, no ranges, unknown keys passed over, a missing second
  // part keeps the number.
  TActiveSyncSettings read = M::SettingsStringToStructure("Folders=12abc&Mails=1&Events=1;99&Other=5&Tasks=x");
  // Leading digits count and the rest is dropped, so "12abc" is 12; "x" has none and gives 0 for
  // the tasks below. The provision reader would stop at either.
  EXPECT_EQ(read.SelectedFolders, 12);
  EXPECT_TRUE(read.MailsAgeFilterForce);
  // The flag was given without an age, so the age keeps its default 2 and the reading goes on.
  EXPECT_EQ(read.MailsAgeFilter, 2);
  EXPECT_TRUE(read.EventsAgeFilterForce);
  // No range is applied here: 99 is stored as it is.
  EXPECT_EQ(read.EventsAgeFilter, 99);
  EXPECT_EQ(read.TasksSync, 0);
  EXPECT_EQ(read.NotesSync, 2);
}

TEST(ActiveSyncSettingsTest, ReadingXML) {
  struct TCase {
    const char* Name;
    std::string XML;
    // One number per field checked below, in the same order. A row without changes is 9, 0, 2, 0,
    // 1, 0, 2, 2, so whatever differs from that is the effect of the XML.
    int32_t Folders, MailForce, MailFilter, MailMax, EventFilter, EventMax, Tasks, Notes;
  } const kCases[] = {
      {"only groupware 1", "<settings><folders><groupware>1</groupware></folders></settings>", 11, 0, 2, 0, 1, 0, 2,
       2},
      {"all folders", "<settings><folders><groupware>2</groupware><mail>1</mail><archive>1</archive>"
                      "<public>1</public><shared>1</shared></folders></settings>",
       61, 0, 2, 0, 1, 0, 2, 2},
      {"no mail nor archive, odd groupware", "<settings><folders><groupware>7</groupware><mail>0</mail>"
                                             "<archive>0</archive><public>0</public></folders></settings>",
       0, 0, 2, 0, 1, 0, 2, 2},
      {"wrapped in a command element", "<cmd><settings><folders><mail>0</mail></folders></settings></cmd>", 8, 0, 2,
       0, 1, 0, 2, 2},
      {"mail filter", "<settings><mails><enabled>1</enabled><interval>4</interval><maxinterval>5</maxinterval>"
                      "</mails></settings>",
       9, 1, 4, 5, 1, 0, 2, 2},
      {"filters out of range left alone", "<settings><mails><interval>6</interval></mails><events><interval>5"
                                          "</interval><maxinterval>3</maxinterval></events></settings>",
       9, 0, 2, 0, 1, 3, 2, 2},
      {"a broken interval ends the reading", "<settings><mails><enabled>1</enabled><interval>x</interval></mails>"
                                             "<tasks><enabled>1</enabled></tasks></settings>",
       9, 1, 2, 0, 1, 0, 2, 2},
      {"tasks", "<settings><tasks><enabled>1</enabled><incomplete>1</incomplete></tasks></settings>", 9, 0, 2, 0, 1,
       0, 7, 2},
      {"merge 0 counts without groupware",
       "<settings><folders><mail>1</mail></folders><tasks><merge>0</merge></tasks><notes><merge>0</merge></notes>"
       "</settings>",
       9, 0, 2, 0, 1, 0, 2, 2},
      {"merge 0 with groupware", "<settings><folders><groupware>1</groupware></folders><tasks><merge>0</merge>"
                                 "</tasks><notes><enabled>3</enabled><merge>0</merge></notes></settings>",
       11, 0, 2, 0, 1, 0, 0, 12},
      {"notes 2 with tasks on", "<settings><tasks><enabled>1</enabled></tasks><notes><enabled>2</enabled>"
                                "<merge>1</merge></notes></settings>",
       9, 0, 2, 0, 1, 0, 6, 6},
      {"notes 2 with tasks off", "<settings><tasks><enabled>0</enabled></tasks><notes><enabled>2</enabled>"
                                 "<merge>1</merge></notes></settings>",
       9, 0, 2, 0, 1, 0, 2, 7},
      {"notes 1, unknown elements passed over", "<settings><bogus>1</bogus><notes><enabled>1</enabled><x/></notes>"
                                                "</settings>",
       9, 0, 2, 0, 1, 0, 2, 6},
      {"not XML", "folders", 9, 0, 2, 0, 1, 0, 2, 2},
      {"no element", "</settings>", 9, 0, 2, 0, 1, 0, 2, 2},
  };
  for (const TCase& c : kCases) {
    const TActiveSyncSettings s = M::SettingsXMLToStructure(c.XML);
    // The value is a sum of bits. Mail is 1 and archive 8, and both stay on unless switched off,
    // which gives the default 9. Groupware 1 adds 2 and makes 11; an unknown groupware 7 adds
    // nothing. Switching off mail alone leaves 8.
    EXPECT_EQ(s.SelectedFolders, c.Folders) << c.Name;
    EXPECT_EQ(s.MailsAgeFilterForce, c.MailForce != 0) << c.Name;
    EXPECT_EQ(s.MailsAgeFilter, c.MailFilter) << c.Name;
    // Filled from maxinterval, apart from the interval itself. In the out-of-range case the event
    // interval 5 is ignored while its maxinterval 3 is still taken.
    EXPECT_EQ(s.MailsAgeFilterProvision, c.MailMax) << c.Name;
    EXPECT_EQ(s.EventsAgeFilter, c.EventFilter) << c.Name;
    EXPECT_EQ(s.EventsAgeFilterProvision, c.EventMax) << c.Name;
    // Enabled gives 6 and incomplete adds 1, so both make 7. A merge of 0 takes away the 2,
    // turning the default 2 into 0, but just when groupware is selected.
    EXPECT_EQ(s.TasksSync, c.Tasks) << c.Name;
    // Notes set to 2 depend on the tasks: 6 when tasks are enabled, 7 when they are not. With
    // groupware selected, merge 0 takes away the 2 here as well, so enabled 3 ends as 12.
    EXPECT_EQ(s.NotesSync, c.Notes) << c.Name;
  }
}

TEST(ActiveSyncRuleTest, RuleListXML) {
  const TActiveSyncRuleList rules = M::RuleListXMLToArray(
      "<rules>"
      "<rule rule_id=\"12\" active=\"T\"><characteristic>0</characteristic><query>android</query>"
      "<access_level>B</access_level><settings>Folders=1</settings><description>a &amp; b</description></rule>"
      "<rule rule_id=\"x\" active=\"t\"><characteristic>5</characteristic><access_level>Q</access_level>"
      "<extra>1</extra></rule>"
      "<rule active=\"F\"><access_level>Z</access_level><characteristic>1a</characteristic><query>q</query></rule>"
      "</rules>");
  // Stops the test on a wrong count, because the elements are indexed below. A rule with broken
  // parts still has its place in the list.
  ASSERT_EQ(rules.size(), 3u);
  TActiveSyncRule first{12, true, ctOS, "android", ctBlock, "Folders=1", "a & b"};
  EXPECT_EQ(rules[0], first);
  // A bad id reads as 0, "t" is not "T", an out-of-range characteristic is left.
  TActiveSyncRule second{0, false, ctType, "", ctQuarantine, "", ""};
  EXPECT_EQ(rules[1], second);
  // A characteristic that is not whole ends the reading of that rule.
  TActiveSyncRule third = DefaultRule();
  // "1a" ends this rule's reading, so the query after it stays at its default, while the active
  // attribute was read before. The unknown access letter "Z" changes nothing either.
  third.Active = false;
  EXPECT_EQ(rules[2], third);

  // None of these has a rule inside a parsed root element: the last is escaped text and not a tag,
  // and "<rules/>" is well formed but empty.
  for (const char* broken : {"", "text", "</rules>", "<rules/>", "&lt;rules&gt;"})
    EXPECT_TRUE(M::RuleListXMLToArray(broken).empty()) << broken;
}

TEST(ActiveSyncDeviceTest, DeviceListXML) {
  const TActiveSyncDeviceList devices = M::DeviceListXMLToArray(
      "<devices>"
      "<device account_id=\"bob@x.org\" device_id=\"ID1\"><devicetype>phone</devicetype><lastsync>17</lastsync>"
      "<remotewipe>-1</remotewipe><protocolversion>14.1</protocolversion><versionenforcement>F</versionenforcement>"
      "<model>M</model><friendly_name>Bob&apos;s</friendly_name><os>OS 1</os><access_level>Q</access_level>"
      "<registered>99</registered><unknown>z</unknown></device>"
      "<device device_id=\"ID2\"><remotewipe>1x</remotewipe></device>"
      "<device/>"
      "</devices>");
  ASSERT_EQ(devices.size(), 3u);
  // The two times are kept as text, "99" and "17", whereas the wipe value is a signed number, so
  // -1 is possible.
  TActiveSyncDevice first{"bob@x.org", "ID1", "phone", "M", "Bob's", "OS 1", "99", "17", -1, "Q", "14.1", "F"};
  EXPECT_EQ(devices[0], first);
  // Missing elements give "A", "?" and "T" for access level, protocol version and enforcement, and
  // empty text elsewhere. "1x" reads as 1 here, while a rule's "1a" ends the reading.
  TActiveSyncDevice second{"", "ID2", "", "", "", "", "", "", 1, "A", "?", "T"};
  EXPECT_EQ(devices[1], second);
  // An element without attributes or content still makes an entry, filled with defaults.
  EXPECT_EQ(devices[2].RemoteWipe, 0);
  EXPECT_EQ(devices[2].AccessLevel, "A");

  for (const char* broken : {"", "</devices>", "&", "<devices></devices>", "<!-- -->"})
    EXPECT_TRUE(M::DeviceListXMLToArray(broken).empty()) << broken;
  // A document past the size limit is not parsed.
  std::string huge = "<devices><device device_id=\"a\"/>";
  // Padding with spaces keeps the document well formed once the closing tag is added. It holds one
  // device, so an empty list can come just from the size check.
  huge.resize(kMaxActiveSyncXML + 1, ' ');
  EXPECT_TRUE(M::DeviceListXMLToArray(huge + "</devices>").empty());
}

TEST(ActiveSyncLettersTest, BoolAndAccessLevelLetters) {
  // The arrays are indexed by the bool or enum value itself, so the order of the letters must
  // follow the numbering of the enum. A changed order would store wrong letters without failing to
  // compile.
  EXPECT_STREQ(BoolChars[false], "F");
  EXPECT_STREQ(BoolChars[true], "T");
  EXPECT_STREQ(AccessLevelChars[ctAllow], "A");
  EXPECT_STREQ(AccessLevelChars[ctBlock], "B");
  EXPECT_STREQ(AccessLevelChars[ctQuarantine], "Q");
}

}  // namespace
}  // namespace gs
