// Groups and their member files: references, expansion under each flag,
// nested groups with and without the Visited set, domain references,
// membership tests and searches, and rewriting member files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/UserGroupsIndex.h"
#include "accounts/UserGroupsUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "platform/RuntimeFolder.h"

namespace gs {
namespace {

using test::Get;
using test::Put;

class UserGroupsTest : public test::DomainTest {
protected:
  void SetUp() override {
    DomainTest::SetUp();
    savedRuntime = RuntimeFolder();
    SetRuntimeFolder(run.Path());
    Serve({"example.org", "other.org"});
    PutDomainConfig("example.org", TDomainConfig());
    PutDomainConfig("other.org", TDomainConfig());
    Store("example.org", User("anna", "Anna"));
    Store("example.org", User("bob", "Bob Jones"));
    Store("example.org", User("solo", ""));
    Store("example.org", Group(aaGroup, "team", "team.txt"));
    Store("example.org", Group(aaGroup, "inner", "inner.txt"));
    Store("example.org", Group(aaMailingList, "news", "news.txt"));
    TUserSetting gw = Group(aaGroup, "gw", "gw.txt");
    gw.Set(ListFields::GroupwareFlags, 4);
    Store("example.org", gw);
    Store("other.org", User("oscar", ""));
    TUserSetting quiet = User("quiet", "");
    quiet.Set(UserFields::AccountDisabled, usDisabledReceive);
    Store("other.org", quiet);
    PutConfig("team.txt",
              "anna@example.org;lead\r\nBob Jones <bob@example.org>;dev\r\n# a comment\r\n\r\n"
              "[inner@example.org]\r\n[news@example.org]\r\n[gw@example.org]\r\n[other.org]\r\n");
    PutConfig("inner.txt", "zed@example.org;x\r\n");
    PutConfig("news.txt", "reader@remote.net\r\n");
    PutConfig("gw.txt", "gwmember@example.org\r\n");
  }
  void TearDown() override {
    SetRuntimeFolder(savedRuntime);
    DomainTest::TearDown();
  }
  static TUserSetting User(const std::string& alias, const std::string& name) {
    TUserSetting u;
    u.Set(TUserSetting::Attribute, aaUser);
    u.Set(TUserSetting::Alias, alias);
    u.Set(TUserSetting::Name, name);
    u.Set(UserFields::MailBox, alias);
    u.Set(UserFields::Password, "pw");
    return u;
  }
  static TUserSetting Group(TAliasAttribute kind, const std::string& alias, const std::string& file) {
    TUserSetting g;
    g.Set(TUserSetting::Attribute, kind);
    g.Set(TUserSetting::Alias, alias);
    g.Set(ListFields::MailingListFile, file);
    return g;
  }
  static void Store(const std::string& domain, const TUserSetting& account) {
    ASSERT_GE(WriteAccountRecord(domain, account, -1), 0);
  }
  static std::vector<std::string> Expand(const std::string& group, uint32_t flags, bool useVisited = true) {
    TAnsiStringList list;
    TGroupExpansion x;
    x.Group = group;
    x.List = &list;
    x.Flags = flags;
    x.UseVisited = useVisited;
    ExpandGroupMembers(x);
    std::vector<std::string> members;
    for (int32_t i = 0; i < list.Count(); ++i) members.push_back(list[i]);
    return members;
  }

  test::TempDir run;
  std::string savedRuntime;
};

TEST(GroupReferenceTest, ReferencesAndNames) {
  EXPECT_TRUE(IsGroupReference("[]"));
  EXPECT_TRUE(IsGroupReference("[team@example.org]"));
  EXPECT_FALSE(IsGroupReference("["));
  EXPECT_FALSE(IsGroupReference(""));
  EXPECT_FALSE(IsGroupReference("team]"));
  EXPECT_EQ(ExtractGroupName("[team@example.org]"), "team@example.org");
  EXPECT_EQ(ExtractGroupName("plain"), "plain");
  EXPECT_EQ(ExtractGroupName("[open"), "");
  EXPECT_EQ(ExtractGroupName("]x["), "");
  EXPECT_EQ(MakeGroupReference("sales"), "[sales]");
  TUserSetting g;
  g.Set(TUserSetting::Alias, "team;crew");
  EXPECT_TRUE(IsAccountGroupRef(g, "example.org", "[team@example.org]"));
  EXPECT_FALSE(IsAccountGroupRef(g, "example.org", "[crew@example.org]"));
}

TEST_F(UserGroupsTest, ExpansionUnderEachFlag) {
  const std::string anna = "anna@example.org;lead", bob = "Bob Jones <bob@example.org>;dev";
  struct TCase {
    uint32_t Flags;
    std::vector<std::string> Members;
  } const kCases[] = {
      // Whole lines; nested groups and the list expanded by name, the
      // domain reference as its accounts.
      {0, {anna, bob, "zed@example.org;x", "reader@remote.net", "gwmember@example.org", "oscar@other.org",
           "quiet@other.org"}},
      // A group's lines cut to their first field.
      {1, {"anna@example.org", "Bob Jones <bob@example.org>", "zed@example.org", "reader@remote.net",
           "gwmember@example.org", "oscar@other.org", "quiet@other.org"}},
      {1 | 4, {"anna@example.org", "bob@example.org", "zed@example.org", "reader@remote.net", "gwmember@example.org",
               "oscar@other.org", "quiet@other.org"}},
      // Nested groups through their files; gw is one member, itself.
      {32, {anna, bob, "zed@example.org;x", "reader@remote.net", "gw@example.org", "oscar@other.org",
            "quiet@other.org"}},
      // References are plain members.
      {64, {anna, bob, "[inner@example.org]", "[news@example.org]", "[gw@example.org]", "[other.org]"}},
      // Nested domains without receive-disabled users.
      {128, {anna, bob, "zed@example.org;x", "reader@remote.net", "gwmember@example.org", "oscar@other.org"}},
      // Nested lists skipped, or added as themselves.
      {256, {anna, bob, "zed@example.org;x", "gwmember@example.org", "oscar@other.org", "quiet@other.org"}},
      {512, {anna, bob, "zed@example.org;x", "news@example.org", "gwmember@example.org", "oscar@other.org",
             "quiet@other.org"}},
  };
  for (const TCase& c : kCases) EXPECT_EQ(Expand("team@example.org", c.Flags), c.Members) << c.Flags;

  // An address without a member file: itself only with flag 16, and only
  // in a served domain.
  EXPECT_EQ(Expand("solo@example.org", 16), std::vector<std::string>{"solo@example.org"});
  EXPECT_TRUE(Expand("solo@example.org", 0).empty());
  EXPECT_TRUE(Expand("someone@remote.net", 16).empty());
  // Without Visited nested address groups are not expanded.
  EXPECT_EQ(Expand("team@example.org", 0, false),
            (std::vector<std::string>{anna, bob, "oscar@other.org", "quiet@other.org"}));
}

TEST_F(UserGroupsTest, LoopsEndThroughVisited) {
  Store("example.org", Group(aaGroup, "a", "a.txt"));
  Store("example.org", Group(aaGroup, "b", "b.txt"));
  PutConfig("a.txt", "[b@example.org]\r\nalice@remote.net\r\n");
  PutConfig("b.txt", "[a@example.org]\r\nbert@remote.net\r\n");
  EXPECT_EQ(Expand("a@example.org", 0), (std::vector<std::string>{"bert@remote.net", "alice@remote.net"}));
  EXPECT_TRUE(IsGroupMember("bert@remote.net", "a@example.org", true));
  EXPECT_FALSE(IsGroupMember("nobody@remote.net", "a@example.org", true));
  // Without Visited, b is matched by name only.
  EXPECT_FALSE(IsGroupMember("bert@remote.net", "a@example.org", false));
  EXPECT_TRUE(IsGroupMember("alice@remote.net", "a@example.org", false));
}

TEST_F(UserGroupsTest, MembershipSearches) {
  std::string matched;
  // A display-name line counts by its address and reports its field.
  EXPECT_TRUE(IsGroupMember("<Bob@Example.org>", "team@example.org", true, &matched));
  EXPECT_EQ(matched, "dev");
  EXPECT_TRUE(IsGroupMember("zed@example.org", "[team@example.org]", true));
  // A domain reference holds every address of the domain.
  EXPECT_TRUE(IsGroupMember("anyone@other.org", "team@example.org", true));
  EXPECT_FALSE(IsGroupMember("anyone@third.org", "team@example.org", true));

  struct TCase {
    const char* Address;
    const char* List;
    bool In;
  } const kLists[] = {
      {"x@other.org", "friend@remote.net;other.org", true},  // a bare domain is a domain reference
      {"x@third.org", "friend@remote.net;other.org", false},
      {"Friend@Remote.net", "friend@remote.net", true},
      {"zed@example.org", "[team@example.org]", true},
      {"zed@example.org", "", false},
  };
  for (const TCase& c : kLists) EXPECT_EQ(IsAddressInList(c.Address, c.List), c.In) << c.Address << " " << c.List;

  EXPECT_EQ(GetMemberOfGroups("anna@example.org", false, false), "team@example.org;lead\r\n");
  EXPECT_EQ(GetMemberOfGroups("zed@example.org", false, true), "team@example.org;xinner@example.org;x");
  TAnsiStringList aliases, domains;
  EXPECT_EQ(GetMemberOfGroups("reader@remote.net", true, true, &aliases, &domains), "news@example.org;");
  ASSERT_EQ(aliases.Count(), 1);
  EXPECT_EQ(domains[0], "example.org");
}

// A member file that starts with a UTF-8 byte-order mark: its first
// member counts as any other.
TEST_F(UserGroupsTest, AByteOrderMarkHidesNoMember) {
  PutConfig("inner.txt", "\xEF\xBB\xBFzed@example.org;x\r\n");
  std::string matched;
  EXPECT_TRUE(IsGroupMember("zed@example.org", "inner@example.org", true, &matched));
  EXPECT_EQ(matched, "x");
  EXPECT_EQ(Expand("[inner@example.org]", 0), std::vector<std::string>{"zed@example.org;x"});
  // A rename finds it too.
  EXPECT_TRUE(ChangeGroupMember("zed@example.org", "inner@example.org", false, "zoe@example.org", ""));
  EXPECT_TRUE(IsGroupMember("zoe@example.org", "inner@example.org", true));
  // A line break in what is written would add a member of its own.
  const std::string before = Get(config / "inner.txt");
  EXPECT_FALSE(ChangeGroupMember("new@example.org\r\nevil@remote.net", "inner@example.org", false, "", ""));
  EXPECT_FALSE(ChangeGroupMember("zoe@example.org", "inner@example.org", false, "", std::string("x\0y", 3)));
  EXPECT_EQ(Get(config / "inner.txt"), before);
}

// A line holding a NUL or a lone CR inside names no address, and a member
// handed on with it would end a stored line or a header early: the line is
// skipped, its neighbours still count.
TEST_F(UserGroupsTest, LinesWithNulOrInnerCRNameNoMember) {
  PutConfig("inner.txt",
            std::string("zed@example.org;x\r\nL\0\0!\r\nev\ril@remote.net\r\nzoe@example.org\r\n", 60));
  EXPECT_EQ(Expand("[inner@example.org]", 0), (std::vector<std::string>{"zed@example.org;x", "zoe@example.org"}));
  EXPECT_EQ(Expand("[inner@example.org]", kGroupNestedFiles),
            (std::vector<std::string>{"zed@example.org;x", "zoe@example.org"}));
  EXPECT_FALSE(IsGroupMember("ev\ril@remote.net", "inner@example.org", true));
  EXPECT_TRUE(IsGroupMember("zoe@example.org", "inner@example.org", true));
}

// A member file name is a name inside the configuration folder: one that
// climbs out of it or is absolute names no member file, so its lines grant
// nothing.
TEST_F(UserGroupsTest, MemberFilesStayInTheConfigurationFolder) {
  const std::string outside = mail.Path() + "/secret.txt";
  Put(outside, "x@remote.net;granted\r\n");
  const std::string mailName = std::filesystem::path(mail.Path()).filename().string();
  const struct {
    std::string Name;
    bool Read;
  } cases[] = {
      {"../" + mailName + "/secret.txt", false},
      {"lists\\..\\..\\" + mailName + "\\secret.txt", false},
      {outside, false},
      {"lists/leak.txt", true},
  };
  PutConfig("lists/leak.txt", "y@remote.net;fine\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_GE(WriteAccountRecord("example.org", Group(aaGroup, "leak", c.Name),
                                 FindAccountRecordIndex("example.org", "leak")),
              0);
    TUserSetting account;
    EXPECT_EQ(GetGroupMemberFile("[leak@example.org]", account, false).empty(), !c.Read);
    EXPECT_FALSE(IsGroupMember("x@remote.net", "leak@example.org", true));
    EXPECT_EQ(IsGroupMember("y@remote.net", "leak@example.org", true), c.Read);
  }
}

TEST_F(UserGroupsTest, ChangeGroupMemberRenamesRemovesAndAppends) {
  PutConfig("team.txt", "a@old.org;f1;f2\r\n[b@old.org]\r\nc@other.net;keep\r\n");
  const std::string file = config / "team.txt";
  // Every member of the old domain goes to the new one, local parts kept.
  EXPECT_TRUE(ChangeGroupMember("*@old.org", "team@example.org", false, "*@new.org", ""));
  EXPECT_EQ(Get(file), "a@new.org;f1;f2\r\n[b@new.org];\r\nc@other.net;keep\r\n");
  // Fields replaced by position; the rest kept.
  EXPECT_TRUE(ChangeGroupMember("A@NEW.ORG", "team@example.org", false, "", "g1"));
  EXPECT_EQ(Get(file), "a@new.org;g1;f2\r\n[b@new.org];\r\nc@other.net;keep\r\n");
  EXPECT_TRUE(ChangeGroupMember("c@other.net", "team@example.org", true, "", ""));
  EXPECT_FALSE(ChangeGroupMember("c@other.net", "team@example.org", true, "", ""));
  EXPECT_TRUE(ChangeGroupMember("d@x.org", "team@example.org", false, "", "f"));
  EXPECT_EQ(Get(file), "a@new.org;g1;f2\r\n[b@new.org];\r\nd@x.org;f\r\n");
  // A group without a member file changes nothing.
  EXPECT_FALSE(ChangeGroupMember("d@x.org", "anna@example.org", true, "", ""));
}

// GetMemberOfGroups answers from the reverse index while the account list
// cache serves walks, and by expanding every group when the caches are off:
// both must agree, whatever the member files hold and however they change.
class GroupIndexTest : public UserGroupsTest {
protected:
  void SetUp() override {
    UserGroupsTest::SetUp();
    Store("example.org", Group(aaGroup, "plain1", "p1.txt"));
    Store("example.org", Group(aaGroup, "plain2", "p2.txt"));
    Store("example.org", Group(aaGroup, "a", "a.txt"));
    Store("example.org", Group(aaGroup, "b", "b.txt"));
    Store("example.org", Group(aaGroup, "dom", "dom.txt"));
    Store("example.org", Group(aaGroup, "empty", ""));
    Store("example.org", Group(aaGroup, "ghost", "ghost.txt"));
    TUserSetting quiet = Group(aaMailingList, "quietlist", "p2.txt");
    quiet.Set(ListFields::SendAllLists, alDomain);
    Store("example.org", quiet);
    Store("example.org", Group(aaMailingList, "letters", "letters.txt"));
    Store("other.org", Group(aaGroup, "crew;crew2", "crew.txt"));
    // Duplicates with other fields and case, a display name, a literal
    // wildcard member and a comment.
    PutConfig("p1.txt", "Anna@Example.org;first\r\nanna@example.org;second\r\nCarl Doe <carl@example.org>;c\r\n"
                        "sales*@example.org;w\r\n// carl@example.org;commented\r\n");
    PutConfig("p2.txt", "anna@example.org\r\ndora@remote.net;d;e\r\n");
    PutConfig("a.txt", "[b@example.org]\r\nalice@remote.net;fa\r\n");
    PutConfig("b.txt", "[a@example.org]\r\nbert@remote.net;fb\r\n");
    PutConfig("dom.txt", "dora@remote.net;first\r\n[other.org];everyone\r\n");
    PutConfig("crew.txt", "oscar@other.org;o\r\nanna@example.org;x\r\n");
    PutConfig("letters.txt", "anna@example.org;l\r\n[inner@example.org];nested\r\n");
  }

  // Every member file dated an hour back, as those of a running server are.
  void Settle() {
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& entry : std::filesystem::directory_iterator(config.Path()))
      if (entry.path().extension() == ".txt") std::filesystem::last_write_time(entry.path(), past);
  }

  static std::string Answer(const std::string& address, bool lists, bool visited) {
    TAnsiStringList aliases, domains;
    std::string text = GetMemberOfGroups(address, lists, false, &aliases, &domains, visited);
    for (int32_t i = 0; i < aliases.Count(); ++i) text += "|" + aliases[i] + "|" + domains[i];
    return text;
  }
  std::string FullAnswer(const std::string& address, bool lists, bool visited) {
    TDomainSettings off = DomainSettings();
    off.DisableAccountCaches = true;
    SetDomainSettings(off);
    std::string text = Answer(address, lists, visited);
    off.DisableAccountCaches = false;
    SetDomainSettings(off);
    return text;
  }
  // Every address of the table, for groups and lists, with and without
  // Visited.
  void ExpectSameAnswers(const char* when) {
    const char* const kAddresses[] = {
        "anna@example.org", "ANNA@Example.org", "Anna <anna@example.org>", "carl@example.org",
        "karl@example.org", "zed@example.org", "alice@remote.net", "bert@remote.net",
        "anyone@other.org", "oscar@other.org", "dora@third.net", "dorb@third.net",
        "reader@remote.net", "sales*@example.org", "s*@example.org", "gwmember@example.org",
        "nobody@nowhere.net", "", "[inner@example.org]", "inner@example.org",
    };
    for (const char* address : kAddresses)
      for (const bool lists : {false, true})
        for (const bool visited : {true, false})
          EXPECT_EQ(Answer(address, lists, visited), FullAnswer(address, lists, visited))
              << when << ": " << address << (lists ? " lists" : " groups") << (visited ? "" : " without Visited");
  }
};

TEST_F(GroupIndexTest, IndexAnswersAsTheFullExpansion) {
  // Files just written are searched the old way.
  ExpectSameAnswers("fresh files");
  EXPECT_NE(GroupIndexReport(aaGroup).find("plain1@example.org;check"), std::string::npos);

  Settle();
  ExpectSameAnswers("settled files");
  // Plain member lists are indexed; references, loops, domains and a file
  // that cannot be dated are searched each time.
  EXPECT_EQ(GroupIndexReport(aaGroup),
            "team@example.org;check\r\ninner@example.org;plain\r\ngw@example.org;plain\r\n"
            "plain1@example.org;plain\r\nplain2@example.org;plain\r\na@example.org;check\r\nb@example.org;check\r\n"
            "dom@example.org;check\r\nempty@example.org;none\r\nghost@example.org;check\r\n"
            "crew@other.org;plain\r\n");
  EXPECT_EQ(GroupIndexReport(aaMailingList), "news@example.org;plain\r\nletters@example.org;check\r\n");
  EXPECT_EQ(Answer("anna@example.org", false, true),
            "team@example.org;lead\r\nplain1@example.org;first\r\nplain2@example.org;\r\ncrew@other.org;x\r\n"
            "|team|example.org|plain1|example.org|plain2|example.org|crew;crew2|other.org");

  // Rewritten through ChangeGroupMember: seen at once, and indexed again
  // once settled.
  ASSERT_TRUE(ChangeGroupMember("anna@example.org", "plain2@example.org", true, "", ""));
  ASSERT_TRUE(ChangeGroupMember("*<carl@example.org>", "plain1@example.org", false, "karl@example.org", "k"));
  ASSERT_TRUE(ChangeGroupMember("*@remote.net", "plain2@example.org", false, "*@third.net", ""));
  ExpectSameAnswers("after ChangeGroupMember");
  EXPECT_EQ(Answer("anna@example.org", false, true),
            "team@example.org;lead\r\nplain1@example.org;first\r\ncrew@other.org;x\r\n"
            "|team|example.org|plain1|example.org|crew;crew2|other.org");
  Settle();
  ExpectSameAnswers("after ChangeGroupMember, settled");
  EXPECT_NE(GroupIndexReport(aaGroup).find("plain1@example.org;plain"), std::string::npos);

  // Written behind the index's back in place, same size, dated as before.
  const std::filesystem::path p2 = config / "p2.txt";
  const auto dated = std::filesystem::last_write_time(p2);
  const std::string before = Get(p2.string());
  std::string after = before;
  after.replace(after.find("dora@third.net"), 4, "dorb");
  PutConfig("p2.txt", after);
  std::filesystem::last_write_time(p2, dated);
  ExpectSameAnswers("after an outside write");
  EXPECT_EQ(Answer("dorb@third.net", false, true), "plain2@example.org;d\r\n|plain2|example.org");

  // A group file gains a reference, another group comes, a domain moves on.
  PutConfig("crew.txt", "[plain1@example.org];via\r\n");
  Store("example.org", Group(aaGroup, "late", "late.txt"));
  PutConfig("late.txt", "anna@example.org;late\r\n");
  Settle();
  ExpectSameAnswers("after new accounts");
  EXPECT_NE(GroupIndexReport(aaGroup).find("late@example.org;plain"), std::string::npos);
  EXPECT_NE(GroupIndexReport(aaGroup).find("crew@other.org;check"), std::string::npos);
  PutDomainConfig("other.org", TDomainConfig());
  ExpectSameAnswers("after a domain change");
}

TEST_F(GroupIndexTest, ReadersAndAWriterAtOnce) {
  Settle();
  const std::string with = Answer("anna@example.org", false, true);
  ASSERT_TRUE(ChangeGroupMember("anna@example.org", "plain2@example.org", true, "", ""));
  Settle();
  const std::string without = Answer("anna@example.org", false, true);
  ASSERT_NE(with, without);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string seen = Answer("anna@example.org", false, true);
        if (seen != with && seen != without) ++wrong;
      }
    });
  }
  PutConfig("others.txt", "someone@remote.net;s\r\n");
  for (int i = 0; i < 40; ++i) {
    // Put back with its former line, then taken out again.
    ASSERT_TRUE(ChangeGroupMember("anna@example.org", "plain2@example.org", false, "", ""));
    if (i % 2) Settle();
    ASSERT_TRUE(ChangeGroupMember("anna@example.org", "plain2@example.org", true, "", ""));
    if (i % 3) Settle();
    // A new group without her: the index is built again under the readers.
    if (i % 10 == 0) Store("other.org", Group(aaGroup, "more" + std::to_string(i), "others.txt"));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Answer("anna@example.org", false, true), without);
}

}  // namespace
}  // namespace gs
