// Login data of clients that register with the phone system, against the
// scripted call-manager stand-in: accounts matched to phone-system users by
// each mapping, an existing provisioned phone (extension cached), a phone
// with another profile, a user without phone or extension (line, phone and
// association made, cache emptied), digest credentials set once per
// password, phone names, host parts and the XMPP user name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "config/ConfigServices.h"
#include "imap/tests/MailboxTestSupport.h"
#include "sync/CiscoCUCMHelper.h"
#include "sync/LDAPSyncUnit.h"
#include "sync/tests/CiscoAnswers.h"
#include "testsupport/PhoneSystemServers.h"
#include "testsupport/TestCertificates.h"

namespace gs {
namespace {

// Gives one member of the reply script, the key "axl " plus the operation and a status 200 answer
// around inner. It has no outer braces or comma, because Replies() adds both.
std::string AXLReplyOf(const std::string& operation, const std::string& inner) {
  return test::JSONText("axl " + operation) + ": {\"status\": 200, \"body\": " +
         test::JSONText(test::AXLAnswer(operation, inner)) + "}";
}
// Only the name, digest user and profile vary, since those decide whose phone it is and whether it
// is used. The values go in unescaped, so they must be plain text.
std::string PhoneOf(const std::string& name, const std::string& user, const std::string& profile) {
  return "<phone><name>" + name + "</name><digestUser>" + user + "</digestUser><securityProfileName>" + profile +
         "</securityProfileName><protocol>SIP</protocol><model>" + kCiscoModelThirdPartyBasic + "</model></phone>";
}

class CiscoProvisioningTest : public test::MailboxTest {
protected:
  // One server serves the whole suite. A failed start is only noted here, and SetUp turns it into
  // a failure or a skip for each test.
  static void SetUpTestSuite() {
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    if (!certs.Ok()) return;
    Peer() = std::make_unique<test::TTestServer>();
    if (!Peer()->Start(test::PhoneSystemPeerConfig(certs.Good))) StartError() = Peer()->Error();
  }
  static void TearDownTestSuite() { Peer().reset(); }
  static std::unique_ptr<test::TTestServer>& Peer() {
    static std::unique_ptr<test::TTestServer> peer;
    return peer;
  }
  static std::string& StartError() {
    static std::string error;
    return error;
  }

  // The checks come before anything uses Peer(), which stays null without certificates. Host is
  // set only after they pass, and TearDown relies on that.
  void SetUp() override {
    GS_REQUIRE_CERTIFICATES(test::TTestCertificates::Get());
    if (!StartError().empty()) {
      // Under CI a server that cannot start must not pass unnoticed, so it fails there and skips
      // elsewhere.
      if (test::UnderCI()) FAIL() << StartError();
      GTEST_SKIP() << StartError();
    }
    MailboxTest::SetUp();
    Host = "127.0.0.1:" + std::to_string(Peer()->Port());
    // The server outlives the single test, so requests left from the previous one would spoil the
    // operation lists compared below.
    test::ClearPhoneSystemRequests(*Peer());
    AddUser("dave@example.org");
    TUserSetting dave;
    // The record's index is kept so that the changed account is written back over the same record.
    const int32_t index = FindAccountRecordIndex("example.org", "dave");
    ASSERT_TRUE(GetAccountSetting("dave@example.org", dave));
    // Two aliases, separated by a semicolon. The second differs in letter case from the ids in the
    // replies, so the matches below also show that case is ignored.
    dave.Set(TUserSetting::Alias, "dave;Ann.Smith");
    dave.Set(UserFields::Password, "Pw 1");
    ASSERT_GE(WriteAccountRecord("example.org", dave, index), 0);
    // Both caches are emptied, or a user list or password remembered from an earlier test would
    // remove requests that a test expects.
    Helper()->RequestCache.Clear();
    Helper()->PasswordCache.Clear();
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too. An empty Host means there is
    // nothing to undo.
    if (Host.empty()) return;
    Helper()->Reinitialize({});
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    MailboxTest::TearDown();
  }
  // syncad.dat with example.org pointing at the stand-in.
  void Domain(const std::string& extra) {
    // The extra elements land inside CISCOSYNC, which is how a test switches SIP or Jabber on and
    // picks the mappings.
    Put(ConfigFolder + "syncad.dat",
        "<DOMAINS><ITEM><DOMAIN>example.org</DOMAIN><CISCOSYNC><enabled>1</enabled><host>https://" + Host +
            "/axl</host><adminusername>axl</adminusername><adminpass>pw</adminpass><cafile>" +
            test::TTestCertificates::Get().CA + "</cafile>" + extra + "</CISCOSYNC></ITEM></DOMAINS>");
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    // A failed ASSERT returns from this helper alone, and the calling test goes on.
    ASSERT_TRUE(LoadADSettings(ConfigFolder + "syncad.dat"));
  }
  static void Replies(const std::vector<std::string>& replies) {
    // A length above 1 means a member already follows the brace, so a comma is due: two replies
    // give "{a, b}", none gives "{}".
    std::string json = "{";
    for (const std::string& r : replies) json += (json.size() > 1 ? ", " : "") + r;
    ASSERT_TRUE(test::SetPhoneSystemReplies(*Peer(), json + "}"));
  }
  // The AXL operations sent since the last look, in order.
  static std::vector<std::string> Ops(size_t atLeast) {
    std::vector<std::string> ops;
    for (const auto& r : test::PhoneSystemRequests(*Peer(), atLeast)) {
      std::string action = r.Header("SOAPAction");
      // Takes the word after the last blank and drops the closing quote. For "X listUser" in
      // quotes, 12 characters with the blank at 2, it takes 12 - 2 - 2 = 8 characters from
      // position 3.
      ops.push_back(action.substr(action.rfind(' ') + 1, action.size() - action.rfind(' ') - 2));
    }
    return ops;
  }
  static TCISCOHelper* Helper() { return CiscoHelper(); }

  std::string Host;
};

TEST_F(CiscoProvisioningTest, AccountsMatchUsersByTheMappings) {
  Domain("");
  TUserSetting dave;
  ASSERT_TRUE(GetAccountSetting("dave@example.org", dave));
  // Set in the local copy only. FindCiscoAccount gets the account as an argument, so the stored
  // record need not change.
  dave.Set(UserFields::MailBox, "mbx");
  // List order matters: {2} and {3} both fit the alias Ann.Smith once the part after the at sign
  // is cut off, and the earlier one has to win.
  Replies({AXLReplyOf("listUser", "<user uuid=\"{1}\"><userid>other</userid></user>"
                             "<user uuid=\"{2}\"><userid>ANN.smith@corp</userid></user>"
                             "<user uuid=\"{3}\"><userid>ann.smith</userid></user>"
                             "<user uuid=\"{4}\"><userid>dave@example.org</userid></user>"
                             "<user uuid=\"{5}\"><userid>MBX</userid></user>")});
  // An empty Found means no match. That is expected for an e-mail compared with the part before
  // the at sign, and for a mapping value outside the enumeration.
  const struct {
    TTKUidMapping TK;
    TCISCOUidMapping Cisco;
    const char* Found;
  } cases[] = {
      {tuiAnyAlias, cuiAliasOfUserID, "ANN.smith@corp"},  // the first in list order
      {tuiAnyAlias, cuiUserID, "ann.smith"},
      {tuiAnyEmail, cuiUserID, "dave@example.org"},
      {tuiALiasOrEmail, cuiUserID, "ann.smith"},
      {tuiUserName, cuiUserID, "MBX"},
      {tuiAnyEmail, cuiAliasOfUserID, ""},
      {TTKUidMapping(9), cuiUserID, ""},
  };
  auto settings = Helper()->GetSettings("example.org");
  ASSERT_TRUE(settings);
  for (const auto& c : cases) {
    // The mappings are changed in place between lookups. They are applied to the cached list, so
    // one listUser request serves all the cases.
    settings->TKSource = c.TK;
    settings->CiscoSource = c.Cisco;
    auto found = Helper()->FindCiscoAccount(*settings, dave, ccCUCM);
    EXPECT_EQ(found ? found->UserId : "", c.Found) << int(c.TK) << " " << int(c.Cisco);
  }
  EXPECT_EQ(Ops(1), std::vector<std::string>{"listUser"});  // the list came from the cache after
}

TEST_F(CiscoProvisioningTest, ExistingPhoneGivesItsExtensionAndCredentialsAreSetOnce) {
  Domain("<sipenabled>1</sipenabled><tksource>1</tksource>");
  // SEPX comes first but has another digest user, so taking simply the first phone would be caught
  // here.
  Replies({AXLReplyOf("listUser", "<user uuid=\"{2}\"><userid>ann.smith</userid></user>"),
           AXLReplyOf("listPhone", PhoneOf("SEPX", "someone", kCiscoSecurityProfileName) +
                                  PhoneOf("SEP1", "ann.smith", kCiscoSecurityProfileName)),
           AXLReplyOf("getPhone", "<phone><lines><line><dirn><pattern>1001</pattern></dirn></line></lines></phone>"),
           AXLReplyOf("executeSQLQuery", "<row><passwordreverse>ENC1</passwordreverse></row>"),
           AXLReplyOf("updateUser", "{2}")});
  std::string host, user, extension, password, realm;
  ASSERT_TRUE(Helper()->GetSIPLoginDetails("dave@example.org", host, user, extension, password, realm));
  EXPECT_EQ(host, Host);  // scheme and path dropped
  EXPECT_EQ(user, "ann.smith");
  EXPECT_EQ(extension, "1001");
  EXPECT_EQ(password, "Pw 1");
  EXPECT_EQ(realm, "unzeqhowyv");
  EXPECT_EQ(Ops(6), (std::vector<std::string>{"listUser", "listPhone", "getPhone", "executeSQLQuery", "updateUser",
                                              "executeSQLQuery"}));
  // Again with the same password: everything from the caches, nothing set.
  const std::string data = TCISCOHelper::GetUSIPData("dave@example.org");
  // The colon between host and port is URL-encoded as %3A, and the port itself differs from run to
  // run.
  EXPECT_NE(data.find("&username=ann.smith&extension=1001&host=127.0.0.1%3A"), std::string::npos) << data;
  // The configuration services must hand out the same text as the helper.
  EXPECT_EQ(data, ConfigPhoneSystem().USIPData("dave@example.org"));
  EXPECT_EQ(test::PhoneSystemRequests(*Peer(), 0).size(), 0u);
  // A new process forgets the passwords it set: they are set once more.
  Helper()->PasswordCache.Clear();
  EXPECT_NE(TCISCOHelper::GetUSIPData("dave@example.org"), "");
  // RequestCache is still filled, so the user, phone and extension lookups and the first query are
  // not repeated.
  EXPECT_EQ(Ops(2), (std::vector<std::string>{"updateUser", "executeSQLQuery"}));
}

TEST_F(CiscoProvisioningTest, PhoneWithAnotherProfileGivesNothing) {
  Domain("<sipenabled>1</sipenabled><tksource>1</tksource>");
  Replies({AXLReplyOf("listUser", "<user uuid=\"{2}\"><userid>ann.smith</userid></user>"),
           AXLReplyOf("listPhone", PhoneOf("SEP1", "ann.smith", "Other Profile"))});
  // The user does have a phone, so no second one is made, and getPhone is not sent for one with a
  // foreign profile.
  EXPECT_EQ(TCISCOHelper::GetUSIPData("dave@example.org"), "");
  EXPECT_EQ(Ops(2), (std::vector<std::string>{"listUser", "listPhone"}));
}

TEST_F(CiscoProvisioningTest, UserWithoutPhoneGetsLineAndPhone) {
  Domain("<sipenabled>1</sipenabled>");
  // SEP1 belongs to someone else, so ann counts as having no phone. Of the three line patterns,
  // abc is not a number.
  Replies({AXLReplyOf("listPhone", PhoneOf("SEP1", "other", kCiscoSecurityProfileName)),
           AXLReplyOf("getPhoneSecurityProfile", "<phoneSecurityProfile><name>x</name></phoneSecurityProfile>"),
           AXLReplyOf("listLine", "<line><pattern>1001</pattern></line><line><pattern>99</pattern></line>"
                             "<line><pattern>abc</pattern></line>"),
           AXLReplyOf("addLine", "{L}"), AXLReplyOf("addPhone", "{P}"),
           AXLReplyOf("getUser", "<user><associatedDevices><device>SEP0</device></associatedDevices></user>"),
           AXLReplyOf("updateUser", "{U}")});
  auto settings = Helper()->GetSettings("example.org");
  TCiscoAccount user;
  user.UserId = "ann";
  std::string extension;
  ASSERT_TRUE(Helper()->EnsurePhone(user, "example.org", *settings, extension));
  // One above 1001, the highest number in the list.
  EXPECT_EQ(extension, "1002");
  const auto requests = test::PhoneSystemRequests(*Peer(), 7);
  ASSERT_EQ(requests.size(), 7u);
  // The fifth request is addPhone and the seventh updateUser, following the order of the replies
  // above.
  const auto& add = requests[4];
  ASSERT_EQ(add.ValuesOf("name").size(), 1u);
  EXPECT_TRUE(add.ValuesOf("name")[0].starts_with("SEPACEF")) << add.Body;
  // SEP and twelve hex digits make 15 characters, of which ACEF are the first four digits.
  EXPECT_EQ(add.ValuesOf("name")[0].size(), 15u);
  EXPECT_EQ(add.ValuesOf("description"), std::vector<std::string>{"Account created by Tarnvek for ann"});
  // The device already associated is sent again beside the new phone, which is why getUser has to
  // come before updateUser.
  EXPECT_EQ(requests[6].ValuesOf("device"), (std::vector<std::string>{"SEP0", add.ValuesOf("name")[0]}));
  // The cached answers were fetched before the new line and phone existed, so they must not be
  // used again.
  EXPECT_EQ(Helper()->RequestCache.Count(), 0u);
}

TEST_F(CiscoProvisioningTest, NamesHostsAndXMPPUser) {
  // The counter fills the last two digits: 255 gives FF, and the next name wraps to 00.
  Helper()->SetNameCounter(255);
  const std::string a = Helper()->NewPhoneName(), b = Helper()->NewPhoneName();
  EXPECT_EQ(a.substr(13), "FF");
  EXPECT_EQ(b.substr(13), "00");
  for (char ch : a.substr(7)) EXPECT_TRUE(std::isxdigit(ch) && !std::islower(ch)) << a;

  // A lower-case scheme and the path are cut off while the port stays. A capital HTTPS is not
  // recognised, and that text comes back whole.
  const std::pair<const char*, const char*> hosts[] = {{"https://cucm.example.com:8443/axl/api", "cucm.example.com:8443"},
                                                       {"http://h", "h"},
                                                       {"HTTPS://h/x", "HTTPS://h/x"},
                                                       {"cucm:8443", "cucm:8443"}};
  for (const auto& [in, out] : hosts) EXPECT_EQ(TCISCOHelper::HostPart(in), out) << in;

  // The user id is ann.smith@corp here, so the alias can match only the part before the at sign.
  Domain("<jabberenabled>1</jabberenabled><jabberhost>https://im.example.com:5222/x</jabberhost>"
         "<jabberdomain>corp</jabberdomain><tksource>1</tksource><ciscosource>1</ciscosource>");
  Replies({AXLReplyOf("listUser", "<user uuid=\"{2}\"><userid>ann.smith@corp</userid></user>")});
  std::string host, alias, domain, password;
  ASSERT_TRUE(Helper()->GetJabberLoginDetails("dave@example.org", host, alias, domain, password));
  EXPECT_EQ(host, "im.example.com:5222");
  // The at sign would split an XMPP address, so it is written as \40. The backslash is doubled
  // only for the C++ literal.
  EXPECT_EQ(alias, "ann.smith\\40corp");
  EXPECT_EQ(domain, "corp");
  EXPECT_EQ(password, "Pw 1");
  // SIP is off for the domain, and an address without an account gets nothing.
  EXPECT_EQ(TCISCOHelper::GetUSIPData("dave@example.org"), "");
  EXPECT_EQ(TCISCOHelper::GetUSIPData("nobody@example.org"), "");
  EXPECT_EQ(TCISCOHelper::GetUXMPPData("nobody@example.org"), "");
}

}  // namespace
}  // namespace gs
