// Groups and their member files: references, expansion under each flag,
// nested groups with and without the Visited set, domain references,
// membership tests and searches, and rewriting member files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "platform/RuntimeFolder.h"

namespace gs {
namespace {

using test::Get;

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

}  // namespace
}  // namespace gs
