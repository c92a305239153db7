// The list server's report messages: header block and recipients, the
// bodies by kind (help, public and subscribed lists, members by source,
// reports with text files), Quiet, and database member sources on SQLite
// and through the ODBC driver manager.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <sstream>

#include "db/AccountRecords.h"
#include "db/DBMainUnit.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitListReplies.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

using test::MakeAccount;

class ListRepliesTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    Entries.OnForward = [this](TSMTPConnection& n) {
      Mail.push_back(test::TTestContentSecurity::LoadFileText(n.FileName));
      Envelope.push_back(n.From);
    };
    Request.ListServer = MakeAccount(aaListServer, "lists@example.org");
    Request.ListServer.Set(TUserSetting::Name, "List Robot;x");
    Request.Address = "lists@example.org";
    Request.Notify = "ann@remote.net";
    Command = Message("<ann@remote.net>", {"<lists@example.org>"});
    Request.Connection = &Command;
  }
  // Stores the account of the address with its display name (the accounts
  // double keeps the address in Name).
  static void Store(TUserSetting account, const std::string& address, const std::string& name) {
    const std::string domain = address.substr(address.find('@') + 1);
    const std::string alias = address.substr(0, address.find('@'));
    account.Set(TUserSetting::Alias, alias);
    account.Set(TUserSetting::Name, name);
    ASSERT_GE(WriteAccountRecord(domain, account, FindAccountRecordIndex(domain, alias)), 0) << address;
  }
  // A mailing list of example.org with a member file of the given lines.
  TUserSetting AddList(const std::string& address, const std::string& members, const std::string& name = "") {
    TUserSetting list = MakeAccount(aaMailingList, address);
    const std::string file = address.substr(0, address.find('@')) + ".txt";
    list.Set(ListFields::MailingListFile, file);
    std::ofstream(ConfigFolder + file, std::ios::binary) << members;
    Store(list, address, name);
    list.Set(TUserSetting::Name, name);
    return list;
  }
  // The body of the only message sent.
  std::string Body() {
    EXPECT_EQ(Mail.size(), 1u);
    if (Mail.empty()) return std::string();
    return Mail[0].substr(Mail[0].find("\r\n\r\n") + 4);
  }
  std::string Header(const std::string& name) {
    if (Mail.empty()) return std::string();
    const size_t at = Mail[0].find("\r\n" + name);
    if (at == std::string::npos) return std::string();
    return Mail[0].substr(at + 2, Mail[0].find("\r\n", at + 2) - at - 2);
  }

  TSMTPConnection Command;
  TListServerRequest Request;
  std::vector<std::string> Mail, Envelope;
};

// Without a help file, HELP answers with exactly the 76 built-in lines, and
// is sent even when replies are quiet.
TEST_F(ListRepliesTest, BuiltInHelpIsSentEvenWhenQuiet) {
  SendListServerReply(Request, lrHelp, "HELP", true);
  const std::vector<std::string>& help = ListServerHelpLines();
  ASSERT_EQ(help.size(), 76u);
  EXPECT_EQ(help[0], "List server commands:");
  EXPECT_EQ(help[2], "JOIN or SUBSCRIBE (JOIN-DIGEST or SUBSCRIBE-DIGEST)");
  EXPECT_EQ(help[13], "");  // the second block's heading stands apart
  EXPECT_EQ(help.back(), "help [password]");
  std::string expected;
  for (const std::string& line : help) expected += line + "\r\n";
  EXPECT_EQ(Body(), expected);
  EXPECT_EQ(Header("Subject: "), "Subject: List server report: HELP");
  EXPECT_EQ(Header("From: "), "From: \"List Robot\" <lists@example.org>");
  EXPECT_EQ(Header("To: "), "To: ann@remote.net");
  EXPECT_EQ(Mail[0].rfind("Received: ", 0), 0u);
  EXPECT_EQ(Envelope[0], "<>");  // lsEmpty
}

// Text files: "%%" variables expanded, a line starting with "." stuffed.
TEST_F(ListRepliesTest, HelpFileIsExpandedAndDotStuffed) {
  std::ofstream(ConfigFolder + "help.txt", std::ios::binary) << "Help for %%domain%%\r\n.hidden\r\n";
  Request.ListServer.Set(ListFields::HelpFile, "help.txt;confirm.txt");
  Request.ListServer.Set(ListFields::SetValue, mhsOn);
  Request.ListServer.Set(ListFields::HeaderValue, "robot@example.org");
  Request.ListServer.Set(ListFields::ListSender, lsSender);
  SendListServerReply(Request, lrHelp, "HELP", false);
  EXPECT_EQ(Body(), "Help for example.org\r\n..hidden\r\n");
  EXPECT_EQ(Header("From: "), "From: <robot@example.org>");
  EXPECT_EQ(Envelope[0], "<ann@remote.net>");
}

// Subscribe and unsubscribe reports: the owner is told when the list's
// ListNotify bit asks, and the list's texts follow the report.
TEST_F(ListRepliesTest, ReportsToOwnerWithListTexts) {
  std::ofstream(ConfigFolder + "welcome.txt", std::ios::binary) << "Welcome!\r\n";
  Request.List = AddList("news@example.org", "");
  Request.List.Set(ListFields::OwnerAddress, "owner@remote.net");
  Request.List.Set(ListFields::SubListFile, "welcome.txt;missing.txt");
  struct TCase {
    uint8_t Kind;
    uint8_t Notify;
    bool Owner;
    const char* Body;
  } const kCases[] = {
      {lrSubscribed, 1, true, "Joined\r\n\r\nWelcome!\r\n"},
      {lrSubscribed, 2, false, "Joined\r\n\r\nWelcome!\r\n"},
      {lrUnsubscribed, 2, true, "Joined\r\n"},  // its text file does not open
      {lrUnsubscribed, 1, false, "Joined\r\n"},
      {lrReport, 3, false, "Joined\r\n"},
      {11, 0, false, ""},
  };
  for (const TCase& c : kCases) {
    Mail.clear();
    Entries.Calls.clear();
    Request.List.Set(ListFields::ListNotify, c.Notify);
    SendListServerReply(Request, c.Kind, "Joined", false);
    EXPECT_EQ(Body(), c.Body) << int(c.Kind);
    ASSERT_EQ(Entries.Only("forward").size(), 1u);
    EXPECT_EQ(Entries.Only("forward")[0].find("<owner@remote.net>") != std::string::npos, c.Owner) << int(c.Kind);
  }
}

// Quiet keeps every reply but the help from being sent; nothing is left.
TEST_F(ListRepliesTest, QuietRepliesAreNotSent) {
  SendListServerReply(Request, lrLists, "LISTS", true);
  SendListServerReply(Request, lrReport, "Unknown", true);
  EXPECT_TRUE(Mail.empty());
  EXPECT_TRUE(Entries.Only("forward").empty());
}

// A confirmation request: the built-in plea, or the list server's text.
TEST_F(ListRepliesTest, ConfirmationRequestText) {
  SendListServerReply(Request, lrConfirmation, "User ann [abc]", false);
  EXPECT_EQ(Body(), std::string("User ann [abc]\r\n") + kConfirmationPlea + "\r\n");
  Mail.clear();
  std::ofstream(ConfigFolder + "confirm.txt", std::ios::binary) << "Reply please\r\n";
  Request.ListServer.Set(ListFields::HelpFile, ";confirm.txt");
  SendListServerReply(Request, lrConfirmation, "User ann [abc]", false);
  EXPECT_EQ(Body(), "Reply please\r\n");
}

// REVIEW of a member-file list lists the addresses and the total; of a
// domain-account list the users, without a total.
TEST_F(ListRepliesTest, MembersBySource) {
  Request.List = AddList("news@example.org", "Ann <ann@remote.net>;4\r\nbob@remote.net\r\n\r\ncy@remote.net;1;&x=y\r\n");
  SendListServerReply(Request, lrMembers, "news@example.org", false);
  EXPECT_EQ(Body(), "All members of the mailing list: news@example.org\r\n\r\n"
                    "Ann <ann@remote.net>\r\nbob@remote.net\r\ncy@remote.net\r\n\r\nMembers total: 3\r\n");

  Store(MakeAccount(aaUser, "zed@example.org"), "zed@example.org", "Zed Zee");
  Store(MakeAccount(aaUser, "yan@other.org"), "yan@other.org", "");
  Request.List.Set(ListFields::SendAllLists, alDomain);
  Mail.clear();
  SendListServerReply(Request, lrMembers, "news@example.org", false);
  EXPECT_EQ(Body(), "All members of the mailing list: news@example.org\r\n\r\n"
                    "Zed Zee <zed@example.org>\r\n");
  Request.List.Set(ListFields::SendAllLists, alAll);
  Mail.clear();
  SendListServerReply(Request, lrMembers, "news@example.org", false);
  const std::string body = Body();
  EXPECT_NE(body.find("Zed Zee <zed@example.org>\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("yan@other.org\r\n"), std::string::npos) << body;
  EXPECT_EQ(body.find(kMembersTotal), std::string::npos);
}

// LISTS and WHICH, from the domain's lists and from the list file; WHICH
// names only lists whose member receives list mail (right 1).
TEST_F(ListRepliesTest, PublicAndSubscribedLists) {
  AddList("news@example.org", "ann@remote.net;5\r\n", "News");
  AddList("digest@example.org", "ann@remote.net;4\r\n", "Digest");
  AddList("other@example.org", "bob@remote.net\r\n", "Other");
  TUserSetting server = MakeAccount(aaMailingList, "lists@example.org");
  server.Set(ListFields::ListServer, true);
  Store(server, "lists@example.org", "Lists");

  SendListServerReply(Request, lrLists, "LISTS", false);
  std::string body = Body();
  EXPECT_EQ(body.rfind("All public mailing lists served by this list server: lists@example.org\r\n\r\n", 0), 0u);
  for (const char* line : {"News <news@example.org>\r\n", "Digest <digest@example.org>\r\n"})
    EXPECT_NE(body.find(line), std::string::npos) << body;
  EXPECT_EQ(body.find("lists@example.org>"), std::string::npos);  // the list server itself

  Mail.clear();
  SendListServerReply(Request, lrWhich, "<ann@remote.net>", false);
  EXPECT_EQ(Body(), "List of all subscribed mailing lists for: <ann@remote.net>\r\n\r\nNews <news@example.org>\r\n");

  std::ofstream(ConfigFolder + "served.txt", std::ios::binary) << "digest@example.org\r\nnews@example.org\r\n";
  Request.ListServer.Set(ListFields::MailingListFile, "served.txt");
  Mail.clear();
  SendListServerReply(Request, lrLists, "LISTS", false);
  EXPECT_EQ(Body(), "All public mailing lists served by this list server: lists@example.org\r\n\r\n"
                    "digest@example.org\r\nnews@example.org\r\n");
  Mail.clear();
  SendListServerReply(Request, lrWhich, "ann@remote.net", false);
  EXPECT_EQ(Body(), "List of all subscribed mailing lists for: ann@remote.net\r\n\r\nNews <news@example.org>\r\n");
}

// Database member sources: REVIEW and WHICH read the rows of the list's
// query, on SQLite and through the ODBC driver manager.
class ListDatabaseTest : public ListRepliesTest, public ::testing::WithParamInterface<TDBKindSetup> {
protected:
  void SetUp() override {
    ListRepliesTest::SetUp();
    if (GetParam().ODBC) {
      GS_REQUIRE_ODBC(test::ODBCSetup(), test::ODBCSetup().Ready);
      // The driver manager's ini cache is a known leak, suppressed by its
      // library's name: kept loaded, the name stays in the report.
      dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
    }
    const std::string text = GetParam().ConnectionText(Dir, "members");
    auto connection = test::OpenConnection(text);
    auto query = test::NewQuery(*connection);
    test::RunSQL(*query, "CREATE TABLE members (email VARCHAR(100), opt VARCHAR(10))");
    test::RunSQL(*query, "INSERT INTO members VALUES ('ann@remote.net', '5')");
    test::RunSQL(*query, "INSERT INTO members VALUES ('bob@remote.net', '4')");
    // "a,b,c,query;unused;d,e,f" from the six connection fields.
    std::vector<std::string> f;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ';');) f.push_back(item);
    f.resize(6);
    Source = f[0] + "," + f[1] + "," + f[2] + ",SELECT email, opt FROM members ORDER BY email;unused;" + f[3] + "," +
             f[4] + "," + f[5];
  }
  void TearDown() override {
    DBCloseAll();  // the pooled connections of the export
    ListRepliesTest::TearDown();
  }
  std::string Source;
};

TEST_P(ListDatabaseTest, MembersFromTheQuery) {
  const std::vector<std::string> before = Files(ServiceTempPath(26, false));
  Request.List = AddList("db@example.org", "", "Database");
  Request.List.Set(ListFields::SendAllLists, alODBC);
  Request.List.Set(ListFields::MailingListFile, Source);
  SendListServerReply(Request, lrMembers, "db@example.org", false);
  EXPECT_EQ(Body(), "All members of the mailing list: db@example.org\r\n\r\n"
                    "ann@remote.net\r\nbob@remote.net\r\n\r\nMembers total: 2\r\n");
  // Bob gets digests only: not a list he receives.
  for (const char* who : {"ann@remote.net", "bob@remote.net"}) {
    std::ostringstream out;
    WriteListLineIfMember(out, Request.List, who, "example.org");
    EXPECT_EQ(out.str(), std::string(who)[0] == 'a' ? "Database <db@example.org>\r\n" : "") << who;
  }
  // No export file is left behind (other processes share the folder).
  const std::string temp = ServiceTempPath(26, false);
  for (const std::string& name : Files(temp))
    if (std::find(before.begin(), before.end(), name) == before.end())
      EXPECT_NE(LoadFileToString(temp + name, false, true, false).rfind("ann@remote.net;", 0), 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListDatabaseTest, ::testing::Values(kSQLite, kODBCSQLite),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace gs
