// The dial plan's rule files: their format as written and read, the
// remembered stamps that decide when they are read again, a user's own rule
// as the account interface sets it, and the device logins with the
// registrations they make.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "config/ConfigServices.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "testsupport/XmllintCheck.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitRules.h"
#include "voip/VoIPSettings.h"
#include "voip/tests/SIPCallFixture.h"

namespace gs::test {
namespace {

using SIPUnit::TSIPRule;

// A rule with every field set.
TSIPRule FullRule() {
  // The string fields are filled and the flags switched on, so that a field lost between writing
  // and reading differs from an empty rule. The title holds "&" and "<" to make the writer escape
  // them.
  TSIPRule r;
  r.Active = true;
  r.Type_ = srdRoundRobin;
  r.Regex = siprStarts;
  r.StripNumber = true;
  r.URINotRegistered = true;
  r.Title = "Sales & <support>";
  r.Number = "55;56";
  r.Owner = "alice@example.org";
  r.Time = "Mon Tue 08:00-17:00";
  r.Target = "bob;carol";
  r.ForwardTime = 30;
  r.ForwardTimeTarget = "voicemail@example.org";
  r.Trunk = srtNotTrunk;
  r.DTMFValue = "*9";
  r.DTMFForward = true;
  return r;
}

// _ForwardDateTime is left out: it is derived while loading, so a rule built in a test does not
// have it. A new stored field needs a line here and a value in FullRule, or its loss in the file
// goes unnoticed.
void ExpectSameRule(const TSIPRule& a, const TSIPRule& b) {
  EXPECT_EQ(a.Active, b.Active);
  EXPECT_EQ(a.Type_, b.Type_);
  EXPECT_EQ(a.Regex, b.Regex);
  EXPECT_EQ(a.StripNumber, b.StripNumber);
  EXPECT_EQ(a.URINotRegistered, b.URINotRegistered);
  EXPECT_EQ(a.Title, b.Title);
  EXPECT_EQ(a.Number, b.Number);
  EXPECT_EQ(a.Owner, b.Owner);
  EXPECT_EQ(a.Time, b.Time);
  EXPECT_EQ(a.Target, b.Target);
  EXPECT_EQ(a.ForwardTime, b.ForwardTime);
  EXPECT_EQ(a.ForwardTimeTarget, b.ForwardTimeTarget);
  EXPECT_EQ(a.Trunk, b.Trunk);
  EXPECT_EQ(a.DTMFValue, b.DTMFValue);
  EXPECT_EQ(a.DTMFForward, b.DTMFForward);
}

// The remaining fields keep their defaults, so Owner and Target are enough to recognise a rule
// after it has been moved or saved.
TSIPRule OwnedRule(const std::string& owner, const std::string& target, bool active = true) {
  TSIPRule r;
  r.Active = active;
  r.Owner = owner;
  r.Target = target;
  return r;
}

// Number may be a single number or a range such as "100-102"; Members is used for groups and may
// name other groups in square brackets.
TSIPNumber Extension(TSIPNumberType type, const std::string& number, const std::string& members = "",
                     const std::string& callerID = "") {
  TSIPNumber e;
  e.Type_ = type;
  e.Number = number;
  e.Members = members;
  e.CallerID = callerID;
  return e;
}

// The source condition is in IP: empty accepts any address, kDeviceLocalIP only this machine, and
// a plain address only itself.
TSIPDevice Device(const std::string& login, const std::string& pass, const std::string& ip,
                  const std::string& user = "") {
  TSIPDevice d;
  d.Login = login;
  d.Pass = pass;
  d.IP = ip;
  d.User = user;
  // Loading a file normally derives this list. Tests that hand a device straight to
  // AuthenticateDevice skip that step, so it is built here in the same form, with a semicolon
  // after the number: "100" becomes "100;".
  d._User = user.empty() ? std::string() : user + ";";
  return d;
}

// Each test works on real files in the world's configuration folder: the main rules and the
// in-call rules. The SIP service is not started here, since many of these tests need only the
// files.
class SIPRulesFiles : public SIPCallWorld {
protected:
  void TearDown() override {
    // The service has to end before the world under it is taken down. Tests that did not start it
    // come through here too, so stopping must be harmless then.
    StopSIPService();
    SIPCallWorld::TearDown();
  }
  std::string MainFile() const { return ConfigFolder + kSIPRulesFileName; }
  std::string InCallFile() const { return ConfigFolder + kSIPRulesExFileName; }
  // A file written the way an administrator's tool would: the text as given.
  void Write(const std::string& path, const std::string& xml) { Put(path, xml); }
  // Replaces the main file and reads it back. The result of Load is dropped, so a caller sees a
  // failure only as an empty set and in the log.
  TSIPRules LoadText(const std::string& xml) {
    Write(MainFile(), xml);
    TSIPRules rules;
    TSIPRulesObject::Load(MainFile(), rules);
    return rules;
  }
};

// ---- format -------------------------------------------------------------------------

TEST_F(SIPRulesFiles, RuleFieldsAreReadWithTheirDefaults) {
  struct TCase {
    const char* Xml;
    TSIPRegex Regex;
    bool Active;
    int32_t ForwardTime;
  };
  // A missing element and an empty one differ: without REGEX a rule gets siprMatches, with an
  // empty REGEX siprEquals. FORWARDTIME takes the leading digits, so "30s" is 30 and "0x10" is 0;
  // blanks around the number are ignored and a negative value becomes 0. INACTIVE accepts "yes"
  // and "TRUE" as set.
  const TCase cases[] = {
      {"<RULE><NUMBER>1</NUMBER></RULE>", siprMatches, true, 0},  // no REGEX, no INACTIVE
      {"<RULE><REGEX></REGEX></RULE>", siprEquals, true, 0},      // present but empty
      {"<RULE><REGEX>3</REGEX><INACTIVE>yes</INACTIVE></RULE>", siprEnds, false, 0},
      {"<RULE><INACTIVE>0</INACTIVE><FORWARDTIME>30s</FORWARDTIME></RULE>", siprMatches, true, 30},
      {"<RULE><INACTIVE>TRUE</INACTIVE><FORWARDTIME>0x10</FORWARDTIME></RULE>", siprMatches, false, 0},
      {"<RULE><FORWARDTIME>-5</FORWARDTIME></RULE>", siprMatches, true, 0},
      {"<RULE><FORWARDTIME> 12 </FORWARDTIME></RULE>", siprMatches, true, 12},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Xml);
    // SetUserXML reads one rule without a file, so field parsing can be tested apart from loading.
    const TSIPRule rule = TSIPRulesObject::SetUserXML(c.Xml);
    EXPECT_EQ(rule.Regex, c.Regex);
    EXPECT_EQ(rule.Active, c.Active);
    EXPECT_EQ(rule.ForwardTime, c.ForwardTime);
  }
  // An ordinal the enumeration does not know is kept; text without an
  // element gives an empty rule.
  EXPECT_EQ(static_cast<int>(TSIPRulesObject::SetUserXML("<X><TYPE>9</TYPE></X>").Type_), 9);
  // With no element the result is like a default TSIPRule: inactive and siprEquals. That is the
  // opposite of an element without children, which reads as active and siprMatches.
  const TSIPRule none = TSIPRulesObject::SetUserXML("no element here");
  EXPECT_FALSE(none.Active);
  EXPECT_EQ(none.Regex, siprEquals);
  EXPECT_TRUE(none.Owner.empty());
}

TEST_F(SIPRulesFiles, AnEmptyRuleIsOneLineOfTheEightDigitElements) {
  // Empty strings are left out, but numbers and flags are written even when 0. They have to be: a
  // missing REGEX or INACTIVE would read back as siprMatches and active, not as the 0 and 1 of the
  // empty rule.
  EXPECT_EQ(TSIPRulesObject::GetUserXML(TSIPRule()),
            "<RULE><INACTIVE>1</INACTIVE><REGEX>0</REGEX><URINOTREGISTERED>0</URINOTREGISTERED>"
            "<STRIPNUMBER>0</STRIPNUMBER><DTMF_FORWARD>0</DTMF_FORWARD><FORWARDTIME>0</FORWARDTIME>"
            "<TYPE>0</TYPE><TRUNK>0</TRUNK></RULE>");
}

TEST_F(SIPRulesFiles, ASavedSetIsReadBackWhole) {
  TSIPRules rules;
  rules.Rules.push_back(FullRule());
  // The second rule differs in the empty title only, to show that one missing element does not
  // shift or drop its neighbours.
  TSIPRule untitled = FullRule();
  untitled.Title.clear();
  rules.Rules.push_back(untitled);
  // A range with a caller identity in the "name <number>" form; the device below is meant to take
  // both from it.
  TSIPNumber desk = Extension(sntUser, "100-102", "", "Front Desk <100>");
  desk.Name = "Desk";
  desk.Email = "alice@example.org";
  desk.Location = "Hall";
  desk.CallForwarding = "bob";
  rules.Extensions.push_back(desk);
  rules.Extensions.push_back(Extension(sntGroup, "200", "100;[300]"));
  // The password contains markup characters, so it survives only if it is escaped on writing and
  // unescaped on reading. The number 101 lies inside the range 100-102 of the first extension,
  // which is what links the two.
  TSIPDevice phone = Device("desk", "p<w>d&", "", "101");
  phone.Name = "Phone";
  phone.Note = "n";
  phone.Location = "l";
  phone.CallerID = "c";
  rules.Devices.push_back(phone);
  ASSERT_TRUE(TSIPRulesObject::Save(MainFile(), rules));

  struct stat st{};
  // The mode is masked to the permission bits, as st_mode also carries the file type.
  ASSERT_EQ(stat(MainFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "device passwords are in the file";
  const std::string text = Get(MainFile());
  // Searching backwards from position 0 can match only at the start, so 0 means that the text
  // begins this way. The prefix also fixes the CRLF line ends, the indentation and the escaped
  // title.
  EXPECT_EQ(text.rfind("<RULES>\r\n  <RULE>\r\n    <INACTIVE>0</INACTIVE>\r\n    <TITLE>Sales &amp; &lt;support&gt;", 0),
            0u)
      << text;
  // The untitled rule loses its element only.
  EXPECT_NE(text.find("<RULE>\r\n    <INACTIVE>0</INACTIVE>\r\n    <NUMBER>55;56</NUMBER>"), std::string::npos);
  // Extensions before devices, so that devices find theirs.
  EXPECT_LT(text.find("<EXTENSION>"), text.find("<DEVICE>"));
  // Eight characters of "</RULES>" and the two of CRLF make the ten.
  EXPECT_EQ(text.substr(text.size() - 10), "</RULES>\r\n");

  TSIPRules read;
  ASSERT_TRUE(TSIPRulesObject::Load(MainFile(), read));
  // The sizes are asserted, not just expected, because the following lines index into the lists.
  ASSERT_EQ(read.Rules.size(), 2u);
  ExpectSameRule(read.Rules[0], rules.Rules[0]);
  ExpectSameRule(read.Rules[1], untitled);
  // The delay is also kept as a fraction of a day: 30 seconds are 30 / 86400.
  EXPECT_DOUBLE_EQ(read.Rules[0]._ForwardDateTime, 30 / 86400.0);
  ASSERT_EQ(read.Extensions.size(), 2u);
  EXPECT_EQ(read.Extensions[0].Number, "100-102");
  EXPECT_EQ(read.Extensions[0].CallerID, "Front Desk <100>");
  EXPECT_EQ(read.Extensions[0].Email, "alice@example.org");
  EXPECT_EQ(read.Extensions[0].CallForwarding, "bob");
  EXPECT_EQ(read.Extensions[1].Type_, sntGroup);
  EXPECT_EQ(read.Extensions[1].Members, "100;[300]");
  ASSERT_EQ(read.Devices.size(), 1u);
  const TSIPDevice& d = read.Devices[0];
  EXPECT_EQ(d.Pass, "p<w>d&");
  EXPECT_EQ(d.Name, "Phone");
  // Derived from its extension: the range as single numbers, its caller
  // identity and forwarding.
  EXPECT_EQ(d._UserIndex, 0);
  // The file names only 101 for this device, but the matching extension replaces that with its
  // whole range, written out and closed with a semicolon.
  EXPECT_EQ(d._User, "100;101;102;");
  // "Front Desk <100>" is split into a quoted display name and a number, and the number gets the
  // local domain. The identity is the extension's, so it says 100 and not the device's own 101,
  // and the device's caller ID "c" is not used.
  EXPECT_EQ(d._SIPURIFrom, "\"Front Desk\" <sip:100@example.org>");
  EXPECT_EQ(d._CallForwarding, "bob");

  // An empty set is one self-closing line; a third-party reader takes
  // every file written.
  const std::string emptyFile = ConfigFolder + "empty.dat";
  ASSERT_TRUE(TSIPRulesObject::Save(emptyFile, TSIPRules()));
  EXPECT_EQ(Get(emptyFile), "<RULES/>\r\n");
  // The text of a single rule has no RULES element around it, but is a complete document with RULE
  // as its root.
  ExpectXmllintAccepts({text, Get(emptyFile), TSIPRulesObject::GetUserXML(FullRule())});
}

TEST_F(SIPRulesFiles, ADeviceTakesOnlyTheExtensionsBeforeIt) {
  // The first device stands before the extension it names, the second after it, and the third
  // names a number that no extension has. The unknown OTHER element at the end must be passed over
  // without spoiling the set.
  const TSIPRules rules = LoadText(
      "<RULES>"
      "<DEVICE><LOGIN>Early</LOGIN><NUMBER>100</NUMBER><CALLERID>Front Desk &lt;100&gt;</CALLERID></DEVICE>"
      "<EXTENSION><NUMBER>100</NUMBER><CALLERID>Reception</CALLERID></EXTENSION>"
      "<DEVICE><LOGIN>late</LOGIN><NUMBER>100</NUMBER><CALLERID>sip:alice@example.org</CALLERID></DEVICE>"
      "<DEVICE><LOGIN>bare</LOGIN><NUMBER>7</NUMBER><CALLERID>sip:alice@example.org</CALLERID></DEVICE>"
      "<OTHER/>"
      "</RULES>");
  ASSERT_EQ(rules.Devices.size(), 3u);
  const TSIPDevice& early = rules.Devices[0];
  // Logins are turned to lower case on loading.
  EXPECT_EQ(early.Login, "early");
  EXPECT_EQ(early._UserIndex, -1);
  // Without an extension the number stays as written, with no closing semicolon, and the index is
  // -1.
  EXPECT_EQ(early._User, "100");
  EXPECT_EQ(early._SIPURIFrom, "\"Front Desk\" <sip:100@example.org>");
  const TSIPDevice& late = rules.Devices[1];
  EXPECT_EQ(late._UserIndex, 0);
  EXPECT_EQ(late._SIPURIFrom, "<sip:Reception@example.org>");
  // A bare SIP URI with a domain only gains the angle brackets.
  EXPECT_EQ(rules.Devices[2]._SIPURIFrom, "<sip:alice@example.org>");
}

TEST_F(SIPRulesFiles, AMalformedFileGivesAnEmptySetAndALogLine) {
  // Three ways to be malformed: no markup at all, well-formed markup under the wrong root, and
  // bytes that are not text.
  const char* bad[] = {"garbage without markup", "<OTHER><RULE/></OTHER>", "\x01\x02\xff<<<"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // The capture is created anew for each text, so the single expected line belongs to this load
    // alone.
    TErrorLogCapture log;
    const TSIPRules rules = LoadText(text);
    EXPECT_TRUE(rules.Rules.empty() && rules.Devices.empty() && rules.Extensions.empty());
    ASSERT_EQ(log.Lines().size(), 1u);
    // The line has to name the file, since the main and the in-call rules are read by the same
    // code.
    EXPECT_NE(log.Lines()[0].find(kSIPRulesFileName), std::string::npos);
  }
  // A missing or empty file is no fault.
  TErrorLogCapture log;
  Write(MainFile(), "");
  TSIPRules rules;
  // Load returns false here as well; what sets this case apart from a malformed file is that
  // nothing is logged.
  EXPECT_FALSE(TSIPRulesObject::Load(MainFile(), rules));
  EXPECT_FALSE(TSIPRulesObject::Load(ConfigFolder + "missing.dat", rules));
  EXPECT_TRUE(log.Lines().empty());
}

// ---- a user's own rule ------------------------------------------------------------

TEST_F(SIPRulesFiles, UpdateItemRemovesTheOwnersLastRuleAndMovesTheLastIntoPlace) {
  TSIPRules rules;
  // Owner "a" has two rules, at indexes 0 and 2, with others after them, so it shows which one
  // goes and what fills the gap.
  rules.Rules = {OwnedRule("a", "1"), OwnedRule("b", "2"), OwnedRule("a", "3"), OwnedRule("c", "4"),
                 OwnedRule("d", "5")};
  // The search finds the rule with target "3" at index 2. The last rule, "5", moves there and the
  // list shrinks by one: 1, 2, 5, 4. Order is not kept on removal, so nothing may hold on to an
  // index across this call. No rule is needed to remove one, hence nullptr.
  TSIPRulesObject::UpdateItem(rules, itRemove, "a", nullptr);
  ASSERT_EQ(rules.Rules.size(), 4u);
  EXPECT_EQ(rules.Rules[0].Target, "1");
  EXPECT_EQ(rules.Rules[2].Target, "5");
  EXPECT_EQ(rules.Rules[3].Target, "4");

  const TSIPRule changed = OwnedRule("b", "22");
  // Adding for an owner who already has a rule replaces it where it stands; the count does not
  // grow.
  TSIPRulesObject::UpdateItem(rules, itAdd, "b", &changed);
  EXPECT_EQ(rules.Rules[1].Target, "22");
  const TSIPRule fresh = OwnedRule("e", "6");
  // An owner without a rule gets it at the end.
  TSIPRulesObject::UpdateItem(rules, itAdd, "e", &fresh);
  EXPECT_EQ(rules.Rules.back().Target, "6");
  // Neither an empty owner nor an unknown one may remove anything, so the count stays at the four
  // left after the removal plus the one added.
  TSIPRulesObject::UpdateItem(rules, itRemove, "", nullptr);
  TSIPRulesObject::UpdateItem(rules, itRemove, "nobody", nullptr);
  EXPECT_EQ(rules.Rules.size(), 5u);
}

TEST_F(SIPRulesFiles, SetUserObjectAddsChangesAndRemovesAUsersRule) {
  const std::string alice = "alice@example.org";
  TSIPRules start;
  // A rule of another user and a device are in the file from the start. SetUserObject writes the
  // whole file again, and the end of the test checks that both survive it.
  start.Rules = {OwnedRule("bob@example.org", "x")};
  start.Devices.push_back(Device("desk", "secret", ""));
  ASSERT_TRUE(TSIPRulesObject::Save(MainFile(), start));

  TSIPRule forward = OwnedRule(alice, "carol");
  forward.ForwardTime = 20;
  EXPECT_TRUE(TSIPRulesObject::SetUserObject(alice, forward, false));
  TSIPRule read;
  // The result is false here although the rule is found and filled in, so the fields, and not the
  // result, show whether the user has a rule.
  EXPECT_FALSE(TSIPRulesObject::GetUserObject(alice, read));
  EXPECT_EQ(read.Target, "carol");
  EXPECT_EQ(read.ForwardTime, 20);

  // Inactive without target: removed, unless forced.
  const TSIPRule off = OwnedRule(alice, "", false);
  // The last argument forces the rule to be stored even though it is inactive and has no target.
  TSIPRulesObject::SetUserObject(alice, off, true);
  TSIPRulesObject::GetUserObject(alice, read);
  EXPECT_EQ(read.Owner, alice);
  EXPECT_FALSE(read.Active);
  // The same rule without the force is taken as a wish to have none, and the stored one is
  // removed.
  TSIPRulesObject::SetUserObject(alice, off, false);
  TSIPRulesObject::GetUserObject(alice, read);
  // The variable still held alice's rule from the previous read, so an empty owner proves that the
  // output is reset when nothing is found.
  EXPECT_TRUE(read.Owner.empty());

  TSIPRules left;
  TSIPRulesObject::Load(MainFile(), left);
  ASSERT_EQ(left.Rules.size(), 1u);
  EXPECT_EQ(left.Rules[0].Owner, "bob@example.org");
  ASSERT_EQ(left.Devices.size(), 1u);
  EXPECT_EQ(left.Devices[0].Pass, "secret");

  // A file that is there but cannot be read stays as it is.
  Write(MainFile(), "<broken");
  // The broken file reads as an empty set. Saving that set with alice's rule added would wipe the
  // rules and devices an administrator could still repair by hand, so the change is given up.
  TSIPRulesObject::SetUserObject(alice, forward, false);
  EXPECT_EQ(Get(MainFile()), "<broken");
}

// The account interface's view: three fields of the rule and its text.
TEST_F(SIPRulesFiles, ThePropertyQueryReadsAUsersRule) {
  TSIPRules rules;
  TSIPRule forward = OwnedRule("alice@example.org", "carol");
  forward.ForwardTime = 25;
  forward.ForwardTimeTarget = "bob@example.org";
  rules.Rules.push_back(forward);
  ASSERT_TRUE(TSIPRulesObject::Save(MainFile(), rules));
  // The qualified name is needed: in this namespace the plain TSIPRule means the one of SIPUnit,
  // while the account interface has a smaller type of its own with the same name.
  gs::TSIPRule view;
  EXPECT_TRUE(ConfigVoIP().GetUserRule("alice@example.org", view));
  EXPECT_TRUE(view.Active);
  EXPECT_EQ(view.ForwardTime, 25);
  EXPECT_EQ(view.ForwardTimeTarget, "bob@example.org");
  EXPECT_NE(ConfigVoIP().GetUserXML(view).find("<FORWARDTIMETARGET>bob@example.org</FORWARDTIMETARGET>"),
            std::string::npos);
  gs::TSIPRule none;
  // Here the result does tell whether the user has a rule, unlike that of GetUserObject above.
  EXPECT_FALSE(ConfigVoIP().GetUserRule("carol@example.org", none));
}

// ---- reading again on change ------------------------------------------------------

TEST_F(SIPRulesFiles, CheckRulesReadsAFileAgainOnlyWhenItChanged) {
  // The rules are read on behalf of the running service, so without one there is nothing to update
  // and the answer is false.
  EXPECT_FALSE(TSIPRulesObject::CheckRules()) << "no SIP service";
  ASSERT_NE(StartSIPService(), nullptr);
  EXPECT_FALSE(TSIPRulesObject::CheckRules()) << "no file has ever existed";

  TSIPRules inCall;
  inCall.Rules = {OwnedRule("a", "1")};
  ASSERT_TRUE(TSIPRulesObject::Save(InCallFile(), inCall));
  EXPECT_TRUE(TSIPRulesObject::CheckRules());
  // The reload replaces the set the service works with, which is what InCallRules gives.
  EXPECT_EQ(TSIPRulesObject::InCallRules()->Rules.size(), 1u);
  EXPECT_FALSE(TSIPRulesObject::CheckRules()) << "unchanged";

  // Within the same two seconds: the file dates agree, the file does not.
  inCall.Rules.push_back(OwnedRule("b", "2"));
  ASSERT_TRUE(TSIPRulesObject::Save(InCallFile(), inCall));
  TSIPRulesObject::CheckRules();
  // The size is checked and not the result of CheckRules: what matters is that the second rule
  // arrived, which comparing file dates alone could miss.
  EXPECT_EQ(TSIPRulesObject::InCallRules()->Rules.size(), 2u);

  // Deleted: read once more (empty), then left alone.
  std::filesystem::remove(InCallFile());
  // A vanished file is not reported as a reload, yet the set in memory is emptied. Otherwise
  // deleted rules would stay in force.
  EXPECT_FALSE(TSIPRulesObject::CheckRules());
  EXPECT_TRUE(TSIPRulesObject::InCallRules()->Rules.empty());
  // The missing file is remembered too, so it is not tried again on each check.
  EXPECT_FALSE(TSIPRulesObject::CheckRules());

  // A change on disk is not hidden by a user's rule read in between.
  TSIPRules main;
  main.Rules = {OwnedRule("alice@example.org", "x")};
  ASSERT_TRUE(TSIPRulesObject::Save(MainFile(), main));
  TSIPRule rule;
  // Reads the main file between the change and the check. If it also updated the remembered stamp,
  // CheckRules below would take the file for unchanged and the service would keep its old rules.
  TSIPRulesObject::GetUserObject("alice@example.org", rule);
  EXPECT_TRUE(TSIPRulesObject::CheckRules());
  EXPECT_EQ(TSIPRulesObject::MainRules()->Rules.size(), 1u);
}

// Users set their rules from several threads while the rules are read again:
// every change reaches the file.
TEST_F(SIPRulesFiles, ConcurrentUserRulesAreAllKept) {
  // Without the service CheckRules returns early, and the checker thread would put no load on the
  // files.
  ASSERT_NE(StartSIPService(), nullptr);
  std::atomic<bool> done{false};
  std::thread checker([&] {
    while (!done.load()) TSIPRulesObject::CheckRules();
  });
  std::vector<std::thread> users;
  // Eight users each set their own rule five times, with targets "t0" to "t4". The calls of one
  // user follow one another, so his last target is known; only the order between users is open.
  for (int i = 0; i < 8; ++i)
    users.emplace_back([i] {
      const std::string user = "user" + std::to_string(i) + "@example.org";
      for (int round = 0; round < 5; ++round)
        TSIPRulesObject::SetUserObject(user, OwnedRule(user, "t" + std::to_string(round)), false);
    });
  // The users are joined before the flag is set, so the checker keeps reading for as long as
  // anyone writes.
  for (std::thread& t : users) t.join();
  done = true;
  checker.join();
  TSIPRules rules;
  TSIPRulesObject::Load(MainFile(), rules);
  // Each change reads the file, alters it and saves it. Were two of them to overlap, the later
  // save would drop the other's rule or bring back an older target; eight rules, all at "t4", rule
  // that out.
  ASSERT_EQ(rules.Rules.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    TSIPRule rule;
    TSIPRulesObject::GetUserObject("user" + std::to_string(i) + "@example.org", rule);
    EXPECT_EQ(rule.Target, "t4") << i;
  }
}

// ---- extensions --------------------------------------------------------------------

TEST_F(SIPRulesFiles, ExpansionOfRangesAndGroups) {
  TSIPRules rules;
  // Group 200 mixes a number, a nested group, a group that contains only itself, and a full
  // address. Group 202 has no members.
  rules.Extensions = {Extension(sntUser, "100-103"), Extension(sntGroup, "200", "100;[300];[201];bob@x.org"),
                      Extension(sntGroup, "300", "101"), Extension(sntGroup, "201", "[201]"),
                      Extension(sntGroup, "202", "")};
  // Interval says how the text is read: as one range of numbers, or as a list in which bracketed
  // names are groups.
  struct TCase {
    const char* Text;
    bool Interval;
    int32_t Flags;
    const char* Want;
  };
  // A reversed range and one beyond the bound give nothing, and a start that is not a number
  // counts as 0, so "x-2" runs from 0 to 2. An expanded list ends in a semicolon, while text that
  // needed no expansion comes back unchanged. With kExpandQualify a bare name gets the local
  // domain and an address that has one is left alone.
  const TCase cases[] = {
      {"100-103", true, 0, "100;101;102;103;"},
      {"103-100", true, 0, ""},
      {"105", true, 0, "105"},
      {"x-2", true, 0, "0;1;2;"},
      {"0-99999999", true, 0, ""},  // beyond the bound on a range
      {"[300];alice", false, 0, "101;alice;"},
      {"[999]", false, 0, "[999];"},  // unknown group kept as written
      {"[202]", false, 0, ""},        // a group without members adds nothing
      {"alice;bob@x.org", false, kExpandQualify, "alice@example.org;bob@x.org;"},
      {"alice;bob", false, 0, "alice;bob"},  // nothing to expand
      // Nested groups leave empty items; the self-referencing one stops.
      {"[200]", false, 0, "100;101;;;;;;;;bob@x.org;;"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(rules, c.Text, c.Interval, 0, c.Flags), c.Want);
  }
  // Without any extension a group reference stays.
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(TSIPRules(), "[200];a", false, 0, kExpandQualify), "[200];a");

  // Members that refer to each other many times over: bounded work.
  TSIPRules wide;
  // The group names itself ten times, so unlimited expansion would grow tenfold with each level:
  // three levels are already a thousand references.
  wide.Extensions = {Extension(sntGroup, "1", "[1];[1];[1];[1];[1];[1];[1];[1];[1];[1];x")};
  // The steady clock is used because a change of the system time must not affect the measurement.
  const auto started = std::chrono::steady_clock::now();
  const std::string result = TSIPRulesObject::ExpandExtensionGroups(wide, "[1]", false, 0, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Cutting the recursion short must not lose the real member.
  EXPECT_NE(result.find("x;"), std::string::npos);
}

TEST_F(SIPRulesFiles, TheExtensionListIsSortedWithoutDuplicates) {
  TSIPRules rules;
  rules.Extensions = {Extension(sntUser, "300"), Extension(sntUser, "100-102"), Extension(sntGroup, "500"),
                      Extension(sntUser, "300"), Extension(sntUser, "")};
  // The range is written out, the second 300 and the extension without a number are dropped, and
  // the group stands in brackets after the users. The lines are joined by CRLF with none at the
  // end.
  EXPECT_EQ(TSIPRulesObject::GetExtensionList(rules, 0), "100\r\n101\r\n102\r\n300\r\n[500]");
  EXPECT_EQ(TSIPRulesObject::GetExtensionList(rules, kExtensionListUsersOnly), "100\r\n101\r\n102\r\n300");
}

// ---- device logins -----------------------------------------------------------------

class SIPDeviceLogins : public SIPRulesFiles {
protected:
  void SetUp() override {
    // The world has to exist before the service starts in it.
    SIPRulesFiles::SetUp();
    ASSERT_NE(StartSIPService(), nullptr);
  }
  // The HTTP style Basic form: user and password joined by a colon and encoded in Base64.
  static std::string Basic(const std::string& user, const std::string& password) {
    return "Basic " + Base64EncodeStr(user + ":" + password);
  }
  // A REGISTER for the login from ip over transport, as the server holds it.
  bool Login(const TSIPRules& rules, const std::string& login, const std::string& password, const std::string& ip,
             const std::string& transport = "TLS", bool add = true) {
    // Address and transport are given twice, in the headers and as the source of the message, so
    // that both agree. The source is what a device's IP condition is about.
    TCallMessage message(
        "REGISTER sip:example.org SIP/2.0\n"
        "Via: SIP/2.0/" + transport + " " + ip + ":5061;branch=z9hG4bKr1\n"
        "From: <sip:" + login + "@example.org>;tag=1\n"
        "To: <sip:" + login + "@example.org>\n"
        "Call-ID: reg-" + login + "\n"
        "CSeq: 1 REGISTER\n"
        "Contact: <sip:" + login + "@" + ip + ":5061>\n"
        "Content-Length: 0\n\n",
        ip, 5061, transport);
    const std::string auth = Basic(login, password);
    // Tests that look up a location afterwards leave add on, since it asks for the registration as
    // well as the password check.
    return TSIPRulesObject::AuthenticateDevice(rules, message.Info(), "reg-" + login, login + "@example.org", auth,
                                               auth, false, gmPASS, add);
  }
  TSIPLocation* Location(const std::string& key) { return SIPLocationTable()->FindLocation(key); }
};

TEST_F(SIPDeviceLogins, TheSourceConditionAndThePasswordDecide) {
  TSIPRules rules;
  // One device for each kind of source condition, with the same password on all three, so that a
  // refusal of the right password must come from the source, the transport or the login name.
  rules.Devices = {Device("local", "pw", kDeviceLocalIP), Device("any", "pw", ""),
                   Device("fixed", "pw", "192.0.2.7")};
  struct TCase {
    const char* Login;
    const char* Password;
    const char* IP;
    const char* Transport;
    bool Accepted;
  };
  const TCase cases[] = {
      {"local", "pw", "192.0.2.50", "TLS", false},  // the right password from a remote address
      {"local", "pw", "127.0.0.1", "TLS", true},
      {"any", "pw", "192.0.2.50", "TLS", true},
      {"ANY", "pw", "198.51.100.1", "TLS", true},  // the login in any letter case
      {"any", "wrong", "192.0.2.50", "TLS", false},
      {"any", "pw", "192.0.2.50", "UDP", false},  // a password in the clear only over TLS
      {"fixed", "pw", "192.0.2.7", "TLS", true},
      {"fixed", "pw", "192.0.2.8", "TLS", false},
      {"nobody", "pw", "127.0.0.1", "TLS", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Login) + " from " + c.IP + " over " + c.Transport);
    // The add argument is off, so the rows are about acceptance alone and leave no registrations
    // for one another.
    EXPECT_EQ(Login(rules, c.Login, c.Password, c.IP, c.Transport, false), c.Accepted);
  }
  // A refused login registers nothing.
  EXPECT_FALSE(Login(rules, "local", "pw", "192.0.2.50"));
  EXPECT_EQ(Location("local@example.org"), nullptr);
}

// A phone registered under a device's login takes the identity and
// forwarding the rules give it as soon as they are read again.
TEST_F(SIPDeviceLogins, ARegisteredDeviceFollowsTheRulesFile) {
  TSIPRules rules;
  // The number has no extension yet at login time, so the phone first registers without an
  // identity or forwarding from one.
  rules.Devices = {Device("desk", "pw", "", "100")};
  ASSERT_TRUE(Login(rules, "desk", "pw", "192.0.2.50"));
  TSIPNumber extension = Extension(sntUser, "100", "", "Front Desk <100>");
  extension.CallForwarding = "carol@example.org";
  rules.Extensions = {extension};
  // The location itself is not touched here. Only the file changes, and CheckRules has to carry
  // the new values over to the phone that is already registered.
  ASSERT_TRUE(TSIPRulesObject::Save(MainFile(), rules));
  EXPECT_TRUE(TSIPRulesObject::CheckRules());
  TSIPLocation* desk = Location("desk@example.org");
  ASSERT_NE(desk, nullptr);
  // The device's number 100 leads to the extension, whose caller ID gets the local domain as in
  // the loading tests.
  EXPECT_EQ(desk->CallerID, "\"Front Desk\" <sip:100@example.org>");
  EXPECT_EQ(desk->Forwarding, "carol@example.org");
}

TEST_F(SIPDeviceLogins, EveryAcceptingDeviceRegistersAndTheConferenceDeviceComesLast) {
  TSIPRules rules;
  // Two devices share login and password but have different numbers, so one login is accepted by
  // both.
  TSIPDevice first = Device("desk", "pw", "", "100");
  TSIPDevice second = Device("desk", "pw", "", "200");
  // Set by hand, as the set does not come from a file and nothing derives it.
  second._SIPURIFrom = "<sip:200@example.org>";
  rules.Devices = {first, second};
  ASSERT_TRUE(Login(rules, "desk", "pw", "192.0.2.50"));
  TSIPLocation* desk = Location("desk@example.org");
  ASSERT_NE(desk, nullptr);
  // The device's number is a second key to the very same location, not a copy of it.
  EXPECT_EQ(Location("100@example.org"), desk);
  // The second device registered the same location again.
  EXPECT_EQ(desk->Contacts.size(), 1u);

  // The conference service's account logs in with its built-in device, from
  // this machine only, and is tried only when no device of the table took
  // the login. Its registration lies in the conference account's domain.
  Unrecorded.ConferenceEnabled = true;
  // Written with a capital letter on purpose: the registration is looked up in lower case below.
  Unrecorded.ConferenceAddress = "Conference@meet.example.net";
  MailServer().Set(TMailServer::BuiltInConferencePassword, "conf-secret");
  Publish();
  const std::string builtIn = "conference@meet.example.net";
  EXPECT_EQ(TSIPRulesObject::BuiltInConferencePassword(), "conf-secret");
  // The password is right, but the built-in device takes logins from this machine only.
  EXPECT_FALSE(Login(rules, "conference", "conf-secret", "192.0.2.50"));
  EXPECT_TRUE(Login(rules, "conference", "conf-secret", "127.0.0.1"));
  EXPECT_NE(Location(builtIn), nullptr);

  // Restarting the service drops the registrations, so the checks that follow cannot be met by the
  // login before.
  StopSIPService();
  ASSERT_NE(StartSIPService(), nullptr);
  rules.Devices.push_back(Device("conference", "other", ""));
  EXPECT_TRUE(Login(rules, "conference", "conf-secret", "127.0.0.1"));  // the table's device refused
  EXPECT_NE(Location(builtIn), nullptr);
  StopSIPService();
  ASSERT_NE(StartSIPService(), nullptr);
  // Now the table's own device accepts. The login is registered in the local domain, and the
  // built-in device is not tried any more, so its address stays empty.
  rules.Devices.back().Pass = "conf-secret";
  EXPECT_TRUE(Login(rules, "conference", "conf-secret", "127.0.0.1"));
  EXPECT_NE(Location("conference@example.org"), nullptr);
  EXPECT_EQ(Location(builtIn), nullptr);

  // Without the setting the password is derived from the settings, so it
  // follows them.
  MailServer().Set(TMailServer::BuiltInConferencePassword, "");
  Publish();
  const std::string derived = TSIPRulesObject::BuiltInConferencePassword();
  EXPECT_EQ(derived.size(), 32u);
  // The conference address is one of the settings behind the derived password, so changing it must
  // give another one.
  Unrecorded.ConferenceAddress = "meet@example.org";
  Publish();
  EXPECT_NE(TSIPRulesObject::BuiltInConferencePassword(), derived);
}

// Two phones log in with one device login through the SIP host, each with
// sipp's own digest: both are registered under the login and its number.
class SIPDeviceLoginsOverSIP : public SIPCallWorld {
protected:
  void SetUp() override {
    SetUpWithRealEntries();
    TSIPRules rules;
    rules.Extensions = {Extension(sntUser, "100")};
    // The file holds the login and its number; the phones know only the login and the password.
    TSIPDevice desk = Device("desk", "desk-secret", "", "100");
    rules.Devices = {desk};
    ASSERT_TRUE(TSIPRulesObject::Save(ConfigFolder + kSIPRulesFileName, rules));
    // The host reads the rules before its sockets open.
    StartLoopbackHost(Host, UDPOverIPv4());
    // A fatal failure inside StartLoopbackHost leaves just that function, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) return;
    Publish();
  }
  void TearDown() override {
    // The host uses the world's configuration and has to stop before that is taken down.
    Host.Stop();
    SIPCallWorld::TearDown();
  }
  TSIPTestHost Host;
};

TEST_F(SIPDeviceLoginsOverSIP, TwoPhonesRegisterWithOneDeviceLogin) {
  GS_REQUIRE_TOOL("sipp");
  TempDir work;
  TSpawnOptions inWork;
  // Files that sipp writes land in a temporary folder and not in the source tree.
  inWork.WorkDir = work.Path();
  // Two loopback addresses stand for two phones. The same address twice would not show that
  // contacts from different sources are kept side by side.
  for (const char* phone : {"127.0.0.3", "127.0.0.4"}) {
    SCOPED_TRACE(phone);
    std::string out;
    // One call over one UDP socket, bound to the phone's address. sipp returns 0 only if the
    // scenario succeeded, and its own limit of 20 seconds ends a hanging call well before that of
    // RunProgram.
    EXPECT_EQ(RunProgram({FindTool("sipp"), "127.0.0.1:" + std::to_string(Host.Port()), "-sf",
                          std::string(GS_TEST_DATA_DIR) + "/sipp/register-device.xml", "-t", "u1", "-i", phone, "-p",
                          std::to_string(FreeLoopbackPort()), "-m", "1", "-timeout", "20s", "-nostdin"},
                         &out, 60000, inWork),
              0)
        << out;
  }
  TSIPLocationTable& table = *Host.Service().LocationTable;
  // The host is still running and may change the table from its own threads, so the lock is held
  // for as long as the location pointer is used.
  std::lock_guard guard(table.Lock);
  TSIPLocation* desk = table.FindLocation("desk@example.org");
  ASSERT_NE(desk, nullptr);
  EXPECT_EQ(table.FindLocation("100@example.org"), desk);
  // The second phone must add a contact and not replace the first one's.
  ASSERT_EQ(desk->Contacts.size(), 2u);
  std::vector<std::string> sources{desk->Contacts[0].IP, desk->Contacts[1].IP};
  // The order of the contacts is not part of what is tested, so the addresses are sorted before
  // they are compared.
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));
}

}  // namespace
}  // namespace gs::test
