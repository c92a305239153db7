// A domain's phone-system settings: reading the XML form (switches only on
// for "1", numbers to the first non-digit, stored in one byte), writing it in
// its fixed order, copies, the "anything set" test and the matching key.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "sync/CiscoCUCMSynchronizationUnit.h"

namespace gs {
namespace {

// The settings read from the children given as XML text.
TCiscoDomainSyncSettings Read(const std::string& children) {
  // Wraps the children in the root element and loads that node into fresh settings, so whatever
  // the text leaves out shows as its default.
  TXMLObject doc;
  doc.ParseXML("<CISCOSYNC>" + children + "</CISCOSYNC>");
  TCiscoDomainSyncSettings s;
  // Not fatal, because the fatal form returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(s.LoadFromXML(doc.Child("CISCOSYNC")));
  return s;
}

// Every field away from its default; texts with characters XML escapes.
TCiscoDomainSyncSettings AllSet() {
  // Used where a lost, swapped or unescaped field must show up. A new settings field has to be
  // added here too, or the round trip below would pass without covering it.
  TCiscoDomainSyncSettings s;
  s.Enabled = true;
  s.Host = "https://cucm.example.com:8443";
  s.AdminUsername = "axl<admin>";
  s.AdminPassword = "p&ss\"word'";
  s.SingleInboxEnabled = true;
  s.SyncDBConnection = "sqlite;/var/db/inbox.db";
  s.SingleInboxHost = "cuc.example.com";
  s.SingleInboxPushURL = "https://mail.example.com/ciscopush.php?domain=example.com&x=1";
  s.SingleInboxUser = "vmadmin";
  s.SingleInboxPassword = "vm&pw";
  s.TKSource = tuiALiasOrEmail;
  s.CiscoSource = cuiExtension;
  s.LDAPExportEnabled = true;
  s.LDAPUIDMapping = luiPhoneStripped;
  s.LDAPPhoneMapping = lupPhone;
  s.JabberEnabled = true;
  s.JabberHost = "xmpp.example.com";
  s.JabberDomain = "example.com";
  s.SipEnabled = true;
  return s;
}

TEST(CiscoDomainSettingsTest, MissingNodeOrElementsGiveTheDefaults) {
  const TCiscoDomainSyncSettings defaults;
  // Creating from a null node still gives an object, filled with defaults. Loading from one, as
  // below, returns false and leaves the object as it was.
  EXPECT_EQ(*TCiscoDomainSyncSettings::CreateFromXML(nullptr), defaults);
  // Starts with every field filled, so that both an untouched object and a full reset can be told
  // from the defaults.
  TCiscoDomainSyncSettings s = AllSet();
  EXPECT_FALSE(s.LoadFromXML(nullptr));
  EXPECT_EQ(s, AllSet());
  // A node without children resets every field.
  TXMLObject empty;
  EXPECT_TRUE(s.LoadFromXML(&empty));
  EXPECT_EQ(s, defaults);
  // Element names are matched by exact letter case: ENABLED and Host are not "enabled" and "host",
  // so nothing is read.
  EXPECT_FALSE(Read("<ENABLED>1</ENABLED><Host>x</Host>").IsSet());
  EXPECT_FALSE(defaults.SaveToXML(nullptr));
}

// The text is compared, not parsed as a number: "01", " 1" and "1 " all stay off. Each of the five
// switches is tried with all eight texts.
TEST(CiscoDomainSettingsTest, OnlyTheExactTextOneSwitchesOn) {
  struct TCase {
    const char* Text;
    bool On;
  } const kCases[] = {
      {"1", true}, {"true", false}, {" 1", false}, {"yes", false}, {"01", false}, {"1 ", false}, {"0", false}, {"", false},
  };
  // Pairs each tag with the field it must reach, so a switch read from the wrong element fails
  // under its own tag.
  const std::vector<std::pair<const char*, std::function<bool(const TCiscoDomainSyncSettings&)>>> switches = {
      {kCiscoEnabledTag, [](const auto& s) { return s.Enabled; }},
      {kCiscoSingleInboxEnabledTag, [](const auto& s) { return s.SingleInboxEnabled; }},
      {kCiscoLDAPExportTag, [](const auto& s) { return s.LDAPExportEnabled; }},
      {kCiscoJabberEnabledTag, [](const auto& s) { return s.JabberEnabled; }},
      {kCiscoSipEnabledTag, [](const auto& s) { return s.SipEnabled; }},
  };
  for (const auto& [tag, get] : switches) {
    for (const TCase& c : kCases) {
      const std::string tagName = tag;
      EXPECT_EQ(get(Read("<" + tagName + ">" + c.Text + "</" + tagName + ">")), c.On) << tag << " '" << c.Text << "'";
    }
  }
}

// The number is read first and then cut to one byte: 258 is 256 + 2 and stores 2, and 4294967297
// is 2^32 + 1 and stores 1. Reading stops at the first non-digit, so "3x" gives 3, and a text
// without leading digits gives 0.
TEST(CiscoDomainSettingsTest, MappingsKeepTheLowByteOfTheNumberRead) {
  struct TCase {
    const char* Text;
    uint8_t Stored;
  } const kCases[] = {
      {"7", 7}, {"258", 2}, {"3x", 3}, {"", 0}, {"abc", 0}, {"255", 255}, {"4294967297", 1},
  };
  for (const TCase& c : kCases) {
    // Adds the text to any failure below, as the four checks do not print it themselves.
    SCOPED_TRACE(c.Text);
    const std::string v = c.Text;
    const TCiscoDomainSyncSettings s =
        Read("<ciscosource>" + v + "</ciscosource><tksource>" + v + "</tksource><ldapuidsource>" + v +
             "</ldapuidsource><ldapphonesource>" + v + "</ldapphonesource>");
    EXPECT_EQ(s.CiscoSource, c.Stored);
    EXPECT_EQ(s.TKSource, c.Stored);
    EXPECT_EQ(s.LDAPUIDMapping, c.Stored);
    EXPECT_EQ(s.LDAPPhoneMapping, c.Stored);
  }
  // A number past one byte can land on a real enumerator: 258 becomes 2, which is tuiUserName.
  EXPECT_EQ(Read("<tksource>258</tksource>").TKSource, tuiUserName);
  // A value outside the enumeration matches nothing.
  EXPECT_EQ(Read("<ciscosource>7</ciscosource>").GetCiscoKey("u@x", "e@x", "100"), "");
}

TEST(CiscoDomainSettingsTest, WrittenInOrderAndReadBackWhole) {
  const TCiscoDomainSyncSettings all = AllSet();
  // The caller gives the node its name and owns it.
  const std::unique_ptr<TXMLObject> node = all.GetAsXML(kCiscoSyncTag);
  EXPECT_EQ(node->XMLTagName(), "CISCOSYNC");
  std::vector<std::string> tags;
  for (const TXMLObject* child : std::as_const(*node).Children()) tags.push_back(child->XMLTagName());
  // Comparing the whole list catches a missing, extra or moved element. The mixed letter case is
  // part of the stored form, since reading matches names exactly.
  const std::vector<std::string> kOrder = {
      "enabled",          "host",          "adminusername",    "adminpass",     "singleinboxenabled",
      "SyncDBConnection", "SingleInboxHost", "singleinboxpushurl", "singleinboxuser", "singleinboxpassword",
      "ciscosource",      "tksource",      "ldapexportactive", "ldapuidsource", "ldapphonesource",
      "jabberenabled",    "jabberhost",    "jabberdomain",     "sipenabled"};
  EXPECT_EQ(tags, kOrder);
  EXPECT_EQ(node->XPath("enabled"), "1");
  // Mappings are written as the enumerator's number, here 4 for cuiExtension and 3 for
  // tuiAliasOrEmail. Renumbering the enumerations would change what stored settings mean.
  EXPECT_EQ(node->XPath("ciscosource"), "4");
  EXPECT_EQ(node->XPath("tksource"), "3");
  // A switch that is off is written as "0", not left out.
  EXPECT_EQ(TCiscoDomainSyncSettings().GetAsXML("x")->XPath("sipenabled"), "0");

  // Through the written text, so that escaping is part of the trip.
  const std::string text = node->XML(false, false);
  // The raw password must not appear in the text, because its ampersand has to be escaped.
  EXPECT_EQ(text.find("p&ss\""), std::string::npos) << text;
  TXMLObject doc;
  ASSERT_TRUE(doc.ParseXML(text));
  EXPECT_EQ(*TCiscoDomainSyncSettings::CreateFromXML(doc.Child(kCiscoSyncTag)), all);

  // Duplicate makes a new object and Assign fills an existing one; both must carry all the fields.
  EXPECT_EQ(*all.Duplicate(), all);
  TCiscoDomainSyncSettings assigned;
  assigned.Assign(all);
  EXPECT_EQ(assigned, all);
}

// A mapping has a value in any settings object, so it says nothing about whether somebody
// configured the domain. The other 15 fields count, each on its own.
TEST(CiscoDomainSettingsTest, IsSetIgnoresTheMappings) {
  TCiscoDomainSyncSettings s;
  EXPECT_FALSE(s.IsSet());
  s.TKSource = tuiUserName;
  s.CiscoSource = cuiSMTPAlias;
  s.LDAPUIDMapping = luiPhone;
  s.LDAPPhoneMapping = lupPhoneStripped;
  EXPECT_FALSE(s.IsSet());
  // One setter for each field that counts. A field added to IsSet needs its setter here.
  const std::vector<std::function<void(TCiscoDomainSyncSettings&)>> each = {
      [](auto& x) { x.Enabled = true; },           [](auto& x) { x.Host = "h"; },
      [](auto& x) { x.AdminUsername = "u"; },      [](auto& x) { x.AdminPassword = "p"; },
      [](auto& x) { x.SingleInboxEnabled = true; }, [](auto& x) { x.SyncDBConnection = "c"; },
      [](auto& x) { x.SingleInboxHost = "h"; },    [](auto& x) { x.SingleInboxPushURL = "u"; },
      [](auto& x) { x.SingleInboxUser = "u"; },    [](auto& x) { x.SingleInboxPassword = "p"; },
      [](auto& x) { x.LDAPExportEnabled = true; }, [](auto& x) { x.JabberEnabled = true; },
      [](auto& x) { x.JabberHost = "h"; },         [](auto& x) { x.JabberDomain = "d"; },
      [](auto& x) { x.SipEnabled = true; },
  };
  for (size_t i = 0; i < each.size(); ++i) {
    // Fresh settings for each setter, so an earlier field cannot make the test pass for a later
    // one.
    TCiscoDomainSyncSettings one;
    each[i](one);
    EXPECT_TRUE(one.IsSet()) << i;
  }
}

TEST(CiscoDomainSettingsTest, KeyChosenByTheMatchedValue) {
  // Any account class with these three fields will do.
  struct TAccount {
    std::string UserId, Email, Extension;
  };
  const TAccount withAt{"jdoe@corp.example.com", "john.doe@example.com", "4711"};
  const TAccount plain{"jdoe", "john.doe@example.com", ""};
  struct TCase {
    uint8_t Source;
    const TAccount* Account;
    const char* Key;
  } const kCases[] = {
      {cuiUserID, &withAt, "jdoe@corp.example.com"}, {cuiAliasOfUserID, &withAt, "jdoe"},
      {cuiAliasOfUserID, &plain, "jdoe"},            {cuiSMTPAddress, &withAt, "john.doe@example.com"},
      {cuiSMTPAlias, &withAt, "john.doe"},           {cuiExtension, &withAt, "4711"},
      {cuiExtension, &plain, ""},                    {5, &withAt, ""},
  };
  for (const TCase& c : kCases) {
    TCiscoDomainSyncSettings s;
    // The cast lets the table hold 5, a number outside the enumeration.
    s.CiscoSource = static_cast<TCISCOUidMapping>(c.Source);
    // The source is printed as an int, since a uint8_t would come out as a character.
    EXPECT_EQ(s.GetCiscoKey(*c.Account), c.Key) << int(c.Source) << " " << c.Account->UserId;
  }
}

}  // namespace
}  // namespace gs
