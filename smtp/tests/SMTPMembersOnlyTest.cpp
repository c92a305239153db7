// Members-only posting: the member file (rights, patterns, groups, the
// first matching line), the account-based member sources, senders behind
// SRS and BATV rewriting, members from an SQLite database through db/ and
// unixODBC, and which addresses are members-only lists.
#include <gtest/gtest.h>

#include "db/DBInterface.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitListCommands.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitMailingList.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/DBTestServers.h"

namespace gs {
namespace {

TEST(ListMemberLine, AddressAndRights) {
  struct TCase {
    std::string Line;
    bool Bare;
    std::string Address, Rights;
  } const cases[] = {
      {" Ann <ann@remote.net> ; 3 ;&name=x&", true, "ann@remote.net", "3"},
      {" Ann <ann@remote.net> ; 3", false, "Ann <ann@remote.net>", "3"},
      {"bob@remote.net", true, "bob@remote.net", ""},
      {"[team@example.org];2", false, "[team@example.org]", "2"},
      {"", true, "", ""},
  };
  for (const TCase& c : cases) {
    std::string rights = "stale";
    EXPECT_EQ(ParseListMemberLine(c.Line, rights, c.Bare), c.Address) << c.Line;
    EXPECT_EQ(rights, c.Rights) << c.Line;
  }
  // Empty, zero or unreadable rights take the list's default, 3 without one.
  const struct {
    const char* Rights;
    uint8_t Default;
    int32_t Value;
  } rights[] = {{"1", 0, 1}, {" 6 ", 1, 6}, {"", 0, 3}, {"0", 0, 3}, {"", 1, 1}, {"x", 4, 4}, {"-2", 0, 3}};
  for (const auto& r : rights) EXPECT_EQ(ListMemberRights(r.Rights, r.Default), r.Value) << r.Rights;
  EXPECT_FALSE(ListMemberHasRight("1", kMemberRightPost, 3));
  EXPECT_TRUE(ListMemberHasRight("", kMemberRightPost, 0));

  std::string connection, sql;
  ParseListSQLSource("list.db,,,SELECT a, c FROM m WHERE b = 'x|y' ;,7,3", connection, sql);
  EXPECT_EQ(connection, "list.db;;;;7;3");
  EXPECT_EQ(sql, "SELECT a, c FROM m WHERE b = 'x|y'");
}

class MembersOnlyTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    List = test::MakeAccount(aaMailingList, "list@example.org");
    List.Set(ListFields::MembersOnly, true);
    List.Set(ListFields::MailingListFile, "members.txt;extra.txt");
  }
  void Members(const std::string& text) { std::ofstream(ConfigFolder + "members.txt", std::ios::binary) << text; }
  bool May(const std::string& from) {
    TSMTPConnection c = Message(from, {"<list@example.org>"});
    return MayPostToList(c, List, "list@example.org");
  }
  TUserSetting List;
};

TEST_F(MembersOnlyTest, MemberFileRightsPatternsAndGroups) {
  TUserSetting team = test::MakeAccount(aaGroup, "team@example.org");
  team.Set(ListFields::MailingListFile, "team.txt");
  Accounts.Add(team);
  std::ofstream(ConfigFolder + "team.txt", std::ios::binary) << "zed@remote.net\r\n";
  Members(
      "Ann <Ann@Remote.net>;3\r\n"
      "reader@remote.net;1\r\n"
      // The first matching line decides: the pattern below would allow.
      "late@remote.net;1\r\n"
      "*@remote.net;2\r\n"
      "[team@example.org];3\r\n"
      "*@partner.org\r\n");
  struct TCase {
    const char* From;
    bool May;
  } const cases[] = {
      {"<ann@remote.net>", true},
      {"<reader@remote.net>", false},
      {"<late@remote.net>", false},
      {"<other@remote.net>", true},  // the pattern line, rights 2
      {"<zed@REMOTE.net>", true},    // through the pattern before the group
      {"<eve@partner.org>", true},   // no rights given: 3
      {"<eve@elsewhere.org>", false},
      {"<>", false},
      // Behind sender rewriting: the member it stands for.
      {"<SRS0=key=ann@remote.net@example.org>", true},
      {"<SRS0=key=reader@remote.net@example.org>", false},
      {"<prvs=1234abcd=ann@remote.net>", true},
  };
  for (const TCase& c : cases) EXPECT_EQ(May(c.From), c.May) << c.From;

  // A group lets every matching member post, whatever its rights.
  List.Set(TUserSetting::Attribute, aaGroup);
  EXPECT_TRUE(May("<reader@remote.net>"));
  EXPECT_FALSE(May("<eve@elsewhere.org>"));

  // Group references are followed: zed only through the group.
  List.Set(TUserSetting::Attribute, aaMailingList);
  Members("[team@example.org];2\r\n");
  EXPECT_TRUE(May("<zed@remote.net>"));
  EXPECT_FALSE(May("<ann@remote.net>"));

  // The list's default rights apply to lines without any.
  Members("ann@remote.net\r\n");
  List.Set(ListFields::DefaultRights, 1);
  EXPECT_FALSE(May("<ann@remote.net>"));
  List.Set(ListFields::DefaultRights, 2);
  EXPECT_TRUE(May("<ann@remote.net>"));

  // A missing member file refuses everybody.
  List.Set(ListFields::MailingListFile, "gone.txt");
  EXPECT_FALSE(May("<ann@remote.net>"));
}

// A member file saved with a UTF-8 byte-order mark: its first member is
// read as any other, by the posting check, the membership test, the
// member listing and the commands that rewrite the file.
TEST_F(MembersOnlyTest, AByteOrderMarkHidesNoMember) {
  const std::string bom = "\xEF\xBB\xBF";
  Members(bom + "recv@remote.net;1\r\n*@remote.net;3\r\n");
  // Receive only: the wildcard line after it must not let it post.
  EXPECT_FALSE(May("<recv@remote.net>"));
  EXPECT_TRUE(May("<other@remote.net>"));
  int32_t lines = 0;
  EXPECT_TRUE(FindInMemberFile(ConfigFolder + "members.txt", "Recv@remote.net", false, lines));
  // A rewrite keeps the mark and finds the first member behind it.
  bool first = false;
  EXPECT_TRUE(RewriteListMemberFile(ConfigFolder + "members.txt", [&](std::string& line) {
    if (line == "recv@remote.net;1") first = true;
    return !first || line != "recv@remote.net;1";
  }));
  EXPECT_TRUE(first);
  EXPECT_EQ(test::TTestContentSecurity::LoadFileText(ConfigFolder + "members.txt"), bom + "*@remote.net;3\r\n");
}

// A member file named outside the configuration folder is none: nobody
// posts through its lines, and the list server's JOIN writes nothing there.
TEST_F(MembersOnlyTest, MemberFilesOutsideTheConfigurationFolderAreNone) {
  const std::string outside = Dir / "outside.txt";
  Settings.ListServerOptIn = false;
  Apply();
  for (const std::string& name : {std::string("../outside.txt"), outside}) {
    SCOPED_TRACE(name);
    std::ofstream(outside, std::ios::binary) << "ann@remote.net;3\r\n";
    List.Set(ListFields::MailingListFile, name);
    EXPECT_FALSE(May("<ann@remote.net>"));
    Accounts.Add(List);
    TUserSetting server = test::MakeAccount(aaListServer, "lists@example.org");
    server.Set(ListFields::JoinR, true);
    TSMTPConnection c = Message("<dan@remote.net>", {"<lists@example.org>"});
    c.FileName = WriteFile("join.eml", "From: dan@remote.net\r\nSubject: x\r\n\r\nJOIN list\r\n");
    c.Auth = true;
    c.LocalUserEmail = "dan@remote.net";
    HandleListServer(c, server, "lists@example.org");
    EXPECT_EQ(test::TTestContentSecurity::LoadFileText(outside), "ann@remote.net;3\r\n");
  }
}

TEST_F(MembersOnlyTest, ALocalSessionPostsAsItsAccount) {
  Members("bob@example.org;3\r\n");
  TUserSetting bob = test::MakeAccount(aaUser, "bob@example.org");
  Accounts.Add(bob, {"robert@example.org"});
  TSMTPConnection c = Message("<robert@example.org>", {"<list@example.org>"});
  EXPECT_FALSE(MayPostToList(c, List, "list@example.org"));
  c.IsLocalUser = true;
  c.LocalUser = bob;
  c.LocalUser.Set(TUserSetting::Alias, "bob;robert");
  EXPECT_TRUE(MayPostToList(c, List, "list@example.org"));
}

TEST_F(MembersOnlyTest, AccountBasedSources) {
  TUserSetting plain = test::MakeAccount(aaUser, "ann@example.org");
  TUserSetting domainAdmin = test::MakeAccount(aaUser, "dora@example.org");
  domainAdmin.Set(UserFields::DomainAdminType, 1);
  TUserSetting admin = test::MakeAccount(aaUser, "root@other.org");
  admin.Set(UserFields::Admin, true);
  for (const TUserSetting& a : {plain, domainAdmin, admin}) Accounts.Add(a);
  struct TCase {
    TAllList Source;
    const char* From;
    bool May;
  } const cases[] = {
      {alDomain, "<ann@example.org>", true},
      {alDomain, "<Ann@EXAMPLE.org>", true},
      {alDomain, "<root@other.org>", false},      // an account of another domain
      {alDomain, "<nobody@example.org>", false},  // no account
      {alDomain, "<SRS0=key=ann@example.org@other.org>", true},
      {alAll, "<root@other.org>", true},
      {alAll, "<stranger@remote.net>", false},
      {alDomainAdmins, "<dora@example.org>", true},
      {alDomainAdmins, "<ann@example.org>", false},
      {alAdmins, "<root@other.org>", true},
      {alAdmins, "<dora@example.org>", false},
  };
  for (const TCase& c : cases) {
    List.Set(ListFields::SendAllLists, c.Source);
    EXPECT_EQ(May(c.From), c.May) << int(c.Source) << " " << c.From;
  }
}

TEST_F(MembersOnlyTest, MembersOnlyListsAreKnownByAddress) {
  Accounts.Add(List);
  TUserSetting open = test::MakeAccount(aaMailingList, "open@example.org");
  Accounts.Add(open);
  TUserSetting group = test::MakeAccount(aaGroup, "team@example.org");
  group.Set(ListFields::MembersOnly, true);
  Accounts.Add(group);
  Accounts.Add(test::MakeAccount(aaUser, "bob@example.org"));
  struct TCase {
    const char* Address;
    bool MembersOnly;
  } const cases[] = {{"<list@example.org>", true}, {"Team <team@example.org>", true}, {"open@example.org", false},
                     {"bob@example.org", false},   {"list@remote.net", false},        {"", false}};
  for (const TCase& c : cases) EXPECT_EQ(IsMembersOnlyList(c.Address), c.MembersOnly) << c.Address;
}

// Members from an SQLite file reached through the ODBC driver manager.
TEST_F(MembersOnlyTest, DatabaseMembersThroughODBC) {
  GS_REQUIRE_ODBC(test::ODBCSetup(), test::ODBCSetup().Ready);
  const std::string connection = test::ODBCSetup().SQLiteDSN + "?Database=" + (Dir / "members.db");
  {
    TDBConnection db(Dir.Path(), dbtDefault);
    db.SetConnectionString(connection + ";;;;7;1");
    db.Open(true);
    TDBQuery q;
    q.Connection = &db;
    for (const char* sql :
         {"CREATE TABLE m (email VARCHAR(100), rights INTEGER, active INTEGER)",
          "INSERT INTO m VALUES ('ann@remote.net', 3, 1)", "INSERT INTO m VALUES ('reader@remote.net', 1, 1)",
          "INSERT INTO m VALUES ('gone@remote.net', 3, 0)"}) {
      q.SQL().Clear();
      q.SQL().Add(sql);
      q.ExecSQL(false, false, true, false);
    }
  }
  List.Set(ListFields::SendAllLists, alODBC);
  // The list's database source: "name,user,password,query;host,kind,driver".
  List.Set(ListFields::MailingListFile, connection + ",,,SELECT email, rights FROM m WHERE active = 1;unused;,7,1");
  const std::string temp = ServiceTempFileName(".tmp", true);
  const std::string tempFolder = temp.substr(0, temp.find_last_of('/') + 1);
  const size_t before = Files(tempFolder).size();
  struct TCase {
    const char* From;
    bool May;
  } const cases[] = {{"<ann@remote.net>", true}, {"<reader@remote.net>", false}, {"<gone@remote.net>", false}};
  for (const TCase& c : cases) EXPECT_EQ(May(c.From), c.May) << c.From;
  // The export is private to the call: it does not stay behind.
  EXPECT_EQ(Files(tempFolder).size(), before);

  // A query that fails refuses.
  List.Set(ListFields::MailingListFile, connection + ",,,SELECT email FROM missing;unused;,7,1");
  EXPECT_FALSE(May("<ann@remote.net>"));
}

// The list delivery with this unit's posting check and size notice in its
// entries: members post, others do not, and a message over the list's limit
// is answered from the null sender with the "too long" notice.
class TDistributed final : public ISMTPMailFlow {
public:
  bool DistributeListMessage(TSMTPConnection& Connection, const TUserSetting&, const std::string&) override {
    Posted.push_back(Connection.From);
    return true;
  }
  std::vector<std::string> Posted;
};

TEST_F(MembersOnlyTest, ListDeliveryUsesTheCheckAndTheSizeNotice) {
  TDistributed flow;
  test::TServed<ISMTPMailFlow> served(SetSMTPMailFlow, &flow);
  TSMTPDeliveryEntries table = SMTPDeliveryEntries();
  table.MayPostToList = MayPostToList;
  table.SizeNotice = SizeNoticeEntry;
  const TSMTPDeliveryEntries recorder = SetSMTPDeliveryEntries(table);
  std::vector<std::string> notices;
  Entries.OnForward = [&](TSMTPConnection& n) {
    notices.push_back(n.From + " " + test::TTestContentSecurity::LoadFileText(n.FileName));
  };
  Members("ann@remote.net;3\r\nreader@remote.net;1\r\n");
  List.Set(ListFields::MaxList, true);
  List.Set(ListFields::MaxListSize, 10);
  for (const char* from : {"<ann@remote.net>", "<reader@remote.net>", "<eve@remote.net>"}) {
    TSMTPConnection c = Message(from, {"<list@example.org>"});
    c.RemoteAccount = true;
    EXPECT_TRUE(HandleMailingListMail(c, List, "list@example.org"));
  }
  TSMTPConnection big = Message("<ann@remote.net>", {"<list@example.org>"});
  big.RemoteAccount = true;
  big.Size = 11 * 1024 + 1;
  EXPECT_TRUE(HandleMailingListMail(big, List, "list@example.org"));
  SetSMTPDeliveryEntries(recorder);
  EXPECT_EQ(flow.Posted, std::vector<std::string>{"<ann@remote.net>"});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("<> ", 0), 0u);
  EXPECT_NE(notices[0].find("\r\nSubject: Delivery unsuccessful: The message is too long\r\n"), std::string::npos)
      << notices[0];
}

}  // namespace
}  // namespace gs
